// The debug shell server on 127.0.0.1 with a free port, spoken to by a plain socket client with
// NUL-terminated requests and replies, by the client routine of "-e", and over a named pipe.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/own_netns.h"
#include "common/test_util.h"
#include "libdbg/dbgcli.h"
#include "libdbg/dbgsrv.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/posix/name_pipe_srv.h"
#include "libpal/value/rvar.h"
#include "libsh/libsh/libsh.h"

namespace {

constexpr size_t BIG_REPLY = 100000;

char *show_big() {
    std::string s(BIG_REPLY, 'x');
    s += "\nend";
    return static_cast<char *>(os_memdup(s.c_str(), s.size() + 1));
}

rvar_item g_big = {"big", "A long reply", show_big};

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

void send_all(int fd, const std::string &s) {
    ASSERT_EQ(send(fd, s.data(), s.size(), 0), (ssize_t)s.size());
}

// One reply up to its NUL; "<eof>" when the server closed first.
std::string reply(int fd) {
    std::string r;
    char c;
    for (;;) {
        ssize_t n = recv(fd, &c, 1, 0);
        if (n <= 0) return r + "<eof>";
        if (c == 0) return r;
        r += c;
    }
}

class DebugShell : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        libsh_init("t>");
        libsh_reg_rvar(&g_big);
    }
    void SetUp() override {
        port = 0;
        ASSERT_EQ(debug_shell_server_init(nullptr, &port), 0);
        ASSERT_GT(port, 0);
    }
    void TearDown() override { debug_shell_server_exit(); }
    int32_t port = 0;
};

TEST_F(DebugShell, ListensOnLoopbackOnly) {
    std::string ss = test_util::run("ss -ltnH 'sport = :" + std::to_string(port) + "'");
    EXPECT_NE(ss.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << ss;
    EXPECT_EQ(ss.find("0.0.0.0:" + std::to_string(port)), std::string::npos) << ss;
    EXPECT_EQ(ss.find("*:" + std::to_string(port)), std::string::npos) << ss;
}

TEST_F(DebugShell, RepliesEndWithNulAndUseCrLf) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    send_all(fd, std::string("show info\0", 10));
    std::string r = reply(fd);
    EXPECT_NE(r.find("ver="), std::string::npos);
    EXPECT_NE(r.find("\r\nver_date="), std::string::npos);
    EXPECT_EQ(r.find("\n", 0), r.find("\r\n") + 1);
    // Two commands, two replies; an assignment none; a line may also end with "\n".
    send_all(fd, "echo a; echo b\n");
    EXPECT_EQ(reply(fd), "a\r\n");
    EXPECT_EQ(reply(fd), "b\r\n");
    send_all(fd, std::string("dbgx=12\0env\0", 12));
    EXPECT_NE(reply(fd).find("dbgx=12\r\n"), std::string::npos);
    // Trailing blanks go; blanks before a final line break stay.
    send_all(fd, std::string("echo -n 'a  '\0echo 'b  '\0", 25));
    EXPECT_EQ(reply(fd), "a");
    EXPECT_EQ(reply(fd), "b  \r\n");
    // "q" over the debug shell ends only this session.
    // "quit" writes its mark, and so does the executor after it.
    send_all(fd, std::string("q\0", 2));
    EXPECT_EQ(reply(fd), "");
    EXPECT_EQ(reply(fd), "");
    EXPECT_EQ(reply(fd), "<eof>");
    close(fd);
    fd = connect_to(port);
    ASSERT_GE(fd, 0);
    send_all(fd, std::string("echo still\0", 11));
    EXPECT_EQ(reply(fd), "still\r\n");
    close(fd);
}

// A line runs whole or not at all: one longer than a command line is refused with a message,
// nothing of it runs, and the connection goes on.
TEST_F(DebugShell, OverLongLinesAreRefusedWhole) {
    const size_t longest = LIBSH_CMD_SIZE - 1;
    const struct {
        size_t length;
        bool runs;
    } cases[] = {
        {100, true},     {longest, true},          {longest + 1, false},
        {5000, false},   {LIBSH_LINE_SIZE, false}, {9000, false},
        {100000, false},
    };
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    for (const auto &c : cases) {
        // "echo" and a word that fills the line to its length.
        std::string word(c.length - 5, 'a');
        send_all(fd, "echo " + word + "\n");
        std::string r = reply(fd);
        if (c.runs) {
            EXPECT_EQ(r, word + "\r\n") << c.length;
        } else {
            char want[256];
            snprintf(want, sizeof want, DBGSRV_LONG_TEXT, c.length, (unsigned)longest);
            EXPECT_EQ(r, want) << c.length;
        }
        // The connection still serves the next line.
        send_all(fd, std::string("echo next\0", 10));
        EXPECT_EQ(reply(fd), "next\r\n") << c.length;
    }
    close(fd);
}

// At most DBGSRV_MAX_CONN connections are served; the next one is told so and closed, and a
// place that frees up is taken again.
TEST_F(DebugShell, ConnectionsAreCapped) {
    std::vector<int> open_fds;
    for (int i = 0; i < DBGSRV_MAX_CONN; i++) {
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        send_all(fd, std::string("echo in\0", 8));
        ASSERT_EQ(reply(fd), "in\r\n") << i;
        open_fds.push_back(fd);
    }
    char busy[256];
    snprintf(busy, sizeof busy, DBGSRV_BUSY_TEXT, DBGSRV_MAX_CONN);
    int extra = connect_to(port);
    ASSERT_GE(extra, 0);
    EXPECT_EQ(reply(extra), busy);
    EXPECT_EQ(reply(extra), "<eof>");
    close(extra);
    // The server's end of a connection we end: its session closes the socket, which our read
    // sees, and then gives up its place.
    shutdown(open_fds.back(), SHUT_WR);
    EXPECT_EQ(reply(open_fds.back()), "<eof>");
    close(open_fds.back());
    open_fds.pop_back();
    // The place is given up just after the socket closes and nothing tells of it: a refused
    // try (answered "busy", a full round trip) is tried again after a pause, bounded.
    bool served = false;
    for (int tries = 0; tries < 3000 && !served; tries++) {
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        send_all(fd, std::string("echo again\0", 11));
        std::string r = reply(fd);
        served = r == "again\r\n";
        if (!served) {
            EXPECT_EQ(r, busy);
            usleep(10000);
        }
        close(fd);
    }
    EXPECT_TRUE(served);
    for (int fd : open_fds)
        close(fd);
}

// Every local account reaches the loopback address: a connection from another user is told why,
// closed with nothing run and logged; the service's own user (root here) is served.
TEST_F(DebugShell, OtherLocalUsersAreRefused) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    test_util::log_capture cap;
    std::string out = test_util::tcp_exchange_as(test_util::as_nobody(""), port, "echo ran\n");
    EXPECT_EQ(out, std::string(DBGSRV_USER_TEXT) + "<NUL>");
    EXPECT_TRUE(cap.any_contains("refused: uid 65534 is not the service's user")) << out;
    EXPECT_EQ(test_util::tcp_exchange_as("", port, "echo ran\n"), "ran\r\n<NUL>");
}

// A connection that sends nothing past the idle limit is told so and closed; one that keeps
// sending stays.
TEST_F(DebugShell, IdleConnectionsAreClosed) {
    constexpr int32_t IDLE_MS = 1500;
    dbgsrv_set_idle_ms(IDLE_MS);
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    auto t0 = std::chrono::steady_clock::now();
    char idle[256];
    snprintf(idle, sizeof idle, DBGSRV_IDLE_TEXT, IDLE_MS / 1000);
    EXPECT_EQ(reply(fd), idle);
    EXPECT_EQ(reply(fd), "<eof>");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(IDLE_MS));
    close(fd);
    dbgsrv_set_idle_ms(0);
    // The default limit is minutes.
    EXPECT_GE(DBGSRV_IDLE_MS, 60 * 1000);
}

// What fn returns, run in a child process: the client routine runs in a process of its own
// ("-e"), as a connection this process opened itself is not served.
std::string in_child(const std::function<std::string()> &fn) {
    int p[2];
    if (pipe(p) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string out = fn();
        ssize_t n = write(p[1], out.data(), out.size());
        _exit(n == (ssize_t)out.size() ? 0 : 1);
    }
    close(p[1]);
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        out.append(buf, (size_t)n);
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return out;
}

TEST_F(DebugShell, ClientRoutineSendsEveryItem) {
    static std::vector<std::string> got;
    int32_t p = port;
    // Results as lines: return codes, then the replies' count and sizes or texts.
    std::string out = in_child([p] {
        std::string r;
        got.clear();
        dbgcli_req req{};
        req.cmd = "q"; // ends before anything is sent
        req.writer = [](const char *t) { got.emplace_back(t); };
        int rc = debug_shell_connet_exec_cmd("127.0.0.1", p, &req);
        r += std::to_string(rc) + " " + std::to_string(got.size()) + "\n";
        req.cmd = "echo one;show big; echo three";
        rc = debug_shell_connet_exec_cmd("127.0.0.1", p, &req);
        r += std::to_string(rc) + " " + std::to_string(got.size()) + "\n";
        for (const std::string &g : got)
            r += (g.size() > 100 ? std::to_string(g.size()) : g) + "\n";
        char first[64] = "";
        std::string url = "tcp://127.0.0.1:" + std::to_string(p);
        rc = dbgcli_exec_cmd(url.c_str(), "echo first;echo second", first, sizeof first);
        r += std::to_string(rc) + " " + first + "\n";
        return r;
    });
    // Carriage returns dropped from the long reply.
    EXPECT_EQ(out, "0 0\n0 3\none\n" + std::to_string(BIG_REPLY + 4) + "\nthree\n0 first\n");
}

// The same client routine in this process, which made the connection itself: the server
// refuses it unserved, with a log line.
TEST_F(DebugShell, OwnConnectionsAreNotServed) {
    test_util::log_capture cap;
    char first[64] = "";
    std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    EXPECT_NE(dbgcli_exec_cmd(url.c_str(), "echo first", first, sizeof first), 0);
    EXPECT_STREQ(first, "");
    EXPECT_TRUE(cap.any_contains("refused: this service opened it itself"));
    // Another program's connection is served.
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    send_all(fd, "echo other\n");
    EXPECT_EQ(reply(fd), "other\r\n");
    close(fd);
}

// The client splits its text as the shell splits a line, runs every command whatever the ones
// before gave, and fails when any of them failed, when the text does not split, or when the
// server refuses the connection.
TEST_F(DebugShell, ClientRunsEveryCommandAndTellsFailures) {
    static std::vector<std::string> got;
    struct row {
        const char *cmds;
        int rc;
        std::vector<std::string> replies;
    };
    const std::vector<row> rows = {
        {"show nosuch;echo after",
         -1,
         {"error: The show variable 'nosuch' does not exist", "after"}},
        {"bogus; echo z",
         -1,
         {"command not found: [bogus]\nType `help` to learn how to use prompt", "z"}},
        {"echo \"a;b\"", 0, {"a;b"}},
        {"echo 'c;d';echo e", 0, {"c;d", "e"}},
        {"x=1;# note;echo f", 0, {"f"}},
        {"echo a;;echo b", 0, {"a", "b"}},
        {"echo \"open", -1, {}},
    };
    // The client's result and its replies as one text, each reply on a line of its own with
    // its newlines escaped; the client runs in a process of its own.
    static auto as_lines = [](int rc, const std::vector<std::string> &replies) {
        std::string out = std::to_string(rc);
        for (std::string g : replies) {
            for (size_t at = 0; (at = g.find('\n', at)) != std::string::npos; at += 2)
                g.replace(at, 1, "\\n");
            out += "\n" + g;
        }
        return out;
    };
    const int32_t p = port;
    auto client = [p](const char *cmds) {
        return in_child([p, cmds] {
            got.clear();
            dbgcli_req req{};
            req.cmd = cmds;
            req.writer = [](const char *t) { got.emplace_back(t); };
            int rc = debug_shell_connet_exec_cmd("127.0.0.1", p, &req);
            return as_lines(rc, got);
        });
    };
    for (const row &r : rows)
        EXPECT_EQ(client(r.cmds), as_lines(r.rc, r.replies)) << r.cmds;
    std::vector<int> held;
    for (int i = 0; i < DBGSRV_MAX_CONN; i++) {
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        send_all(fd, std::string("echo in\0", 8));
        ASSERT_EQ(reply(fd), "in\r\n") << i;
        held.push_back(fd);
    }
    EXPECT_EQ(client("echo refused"), "-1");
    for (int fd : held)
        close(fd);
}

TEST_F(DebugShell, ClientFailures) {
    EXPECT_EQ(debug_shell_connect_cmd(nullptr, nullptr, 0, "show info"), -1);
    // A port nobody listens on: bind one, then close it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    EXPECT_EQ(debug_shell_connect_cmd(nullptr, nullptr, ntohs(a.sin_port), "show info"), -1);
    EXPECT_EQ(dbgcli_exec_cmd("ftp://127.0.0.1:1", "x", nullptr, 0), -1);
}

std::mutex g_mx;
std::condition_variable g_cv;
bool g_stopped = false;

// A line meant for another protocol (an HTTP request a relay sends on, binary data through a
// tunnel) never runs, and neither does anything after it: the connection is closed at once. A
// person's lines (nc, telnet with CR LF, tabs, UTF-8 text) run as before.
TEST_F(DebugShell, LinesOfOtherProtocolsCloseTheConnection) {
    const std::string longest(LIBSH_CMD_SIZE, 'a');
    const struct {
        std::string name, sent;
        bool runs;
    } cases[] = {
        {"plain", "echo ran\n", true},
        {"tab", "echo\tran\n", true},
        {"telnet CR LF", "echo ran\r\n", true},
        {"NUL end", std::string("echo ran\0", 9), true},
        {"UTF-8", "echo h\xc3\xa9llo \xe2\x82\xac ran\n", true},
        {"request line words inside", "echo GET /x HTTP/1.1 ran\n", true},
        {"lower-case request line", "echo ran; get /x http/1.1\n", true},
        {"HTTP request line", "GET /;echo ran HTTP/1.1\r\n", false},
        {"HTTP/1.0 request line", "POST /x;echo ran HTTP/1.0\n", false},
        {"HTTP request line, long target", "GET /" + longest + ";echo ran HTTP/1.1\r\n", false},
        {"control byte", "echo ran\x01\n", false},
        {"CR inside the line", "echo x\recho ran\n", false},
        {"ESC", "echo \x1b[2J ran\n", false},
        {"DEL", "echo ran\x7f\n", false},
        {"TLS record", "\x16\x03\x01\x02;echo ran\n", false},
        {"not UTF-8", "echo \xff ran\n", false},
        {"overlong UTF-8", "echo \xc0\xaf ran\n", false},
        {"surrogate", "echo \xed\xa0\x80 ran\n", false},
        {"cut UTF-8", "echo ran \xe2\x82\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        // The line, a line after it, then the end of what the client sends.
        send_all(fd, c.sent + "echo after\n");
        shutdown(fd, SHUT_WR);
        std::string out;
        for (std::string r; (r = reply(fd)) != "<eof>";)
            out += r;
        close(fd);
        EXPECT_EQ(out.find("ran") != std::string::npos, c.runs) << out;
        EXPECT_EQ(out.find("after") != std::string::npos, c.runs) << out;
    }
}

TEST_F(DebugShell, ExitStopsTheServerFromItsOwnConnection) {
    libsh_set_exit_proc([] {
        debug_shell_server_exit(); // waits for every connection, the one that ran "exit" too
        std::lock_guard<std::mutex> lk(g_mx);
        g_stopped = true;
        g_cv.notify_all();
    });
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    send_all(fd, std::string("exit\0", 5));
    // "exit" writes its mark before the stop starts; the executor's own mark races with the
    // stop shutting the connection down, so it may or may not arrive before the end.
    EXPECT_EQ(reply(fd), "");
    std::string next = reply(fd);
    if (next == "") next = reply(fd);
    EXPECT_EQ(next, "<eof>");
    close(fd);
    std::unique_lock<std::mutex> lk(g_mx);
    EXPECT_TRUE(g_cv.wait_for(lk, std::chrono::seconds(60), [] { return g_stopped; }));
    lk.unlock();
    // The thread that ran the stop is joined, as the shell's exit does.
    libsh_join_stoppers();
    libsh_set_exit_proc(nullptr);
}

// Connects a non-blocking socket owned by uid (its creator's file system uid is the socket's
// owner) and bound to the device dev to ip:port; -1 when it cannot.
int connect_bound(const char *dev, const char *ip, int port, uid_t uid) {
    setfsuid(uid);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    setfsuid(0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, strlen(dev)) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS)) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// A peer that the kernel's exact lookup of its pair finds is judged at once, never behind the
// peers that need a read of the whole socket table (sockets bound to a device): while another
// account's device-bound connections, all queued before the operator's, wait for theirs, the
// operator is answered; they are all refused after.
TEST(DebugShellJudge, ExactlyFoundPeersDoNotWaitBehindTableReads) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    constexpr int WAITING = (int)DBGSRV_JUDGE_WAITING / 2; // every one of them waits
    constexpr int LIMIT_MS = 120000;                       // generous: the judging takes ms
    const uid_t nobody = (uid_t)std::stoul(test_util::run("id -u nobody"));
    test_util::own_netns ns;
    if (!ns.why_not().empty()) GTEST_SKIP() << ns.why_not();
    libsh_init("t>");
    dbgsrv_handle *h = dbgsrv_open("tcp://0.0.0.0:0");
    ASSERT_NE(h, nullptr);
    const int port = dbgsrv_port(h);
    std::vector<pollfd> theirs;
    for (int i = 0; i < WAITING; i++) {
        int fd = connect_bound(test_util::own_netns::END_A, test_util::own_netns::V4, port, nobody);
        ASSERT_GE(fd, 0) << i << ": " << strerror(errno);
        theirs.push_back({fd, POLLOUT, 0});
    }
    // Every one of them is in the listener's queue once connected.
    for (pollfd &p : theirs) {
        ASSERT_EQ(poll(&p, 1, LIMIT_MS), 1);
        int err = -1;
        socklen_t n = sizeof err;
        ASSERT_EQ(getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &n), 0);
        ASSERT_EQ(err, 0);
        p.events = POLLIN;
    }
    int mine = connect_to((int)port);
    ASSERT_GE(mine, 0);
    send_all(mine, "echo mine\n");
    EXPECT_EQ(reply(mine), "mine\r\n");
    std::vector<pollfd> now = theirs;
    const int answered = poll(now.data(), now.size(), 0);
    EXPECT_LT(answered, WAITING) << "every device-bound peer was judged before the operator";
    for (const pollfd &p : theirs) {
        timeval tv{LIMIT_MS / 1000, 0};
        setsockopt(p.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int flags = fcntl(p.fd, F_GETFL);
        fcntl(p.fd, F_SETFL, flags & ~O_NONBLOCK);
        EXPECT_EQ(reply(p.fd), std::string(DBGSRV_USER_TEXT));
        close(p.fd);
    }
    close(mine);
    EXPECT_EQ(dbgsrv_close(h), 0);
}

TEST(DebugShellHandle, TcpAndPipeHandles) {
    libsh_init("t>");
    dbgsrv_handle *h = dbgsrv_open("tcp://127.0.0.1:0");
    ASSERT_NE(h, nullptr);
    char buf[128];
    std::string url = "tcp://127.0.0.1:" + std::to_string(dbgsrv_port(h));
    EXPECT_EQ(in_child([&url] {
                  char got[128] = "";
                  int r = dbgcli_exec_cmd(url.c_str(), "echo via tcp", got, sizeof got);
                  return std::to_string(r) + " " + got;
              }),
              "0 via tcp");
    EXPECT_EQ(dbgsrv_close(h), 0);

    test_util::temp_dir d;
    chmod(d.path().c_str(), 0700);
    os_name_pipe_set_dir(d.path().c_str());
    std::string name = "dbgt" + std::to_string(getpid());
    h = dbgsrv_open(("pipe://./" + name).c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(dbgcli_exec_cmd(("pipe://./" + name).c_str(), "echo via pipe", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "via pipe");
    EXPECT_EQ(dbgsrv_close(h), 0);
    os_name_pipe_set_dir(nullptr);
    EXPECT_EQ(dbgsrv_open("bogus://x"), nullptr);
}

} // namespace

namespace {

TEST(DebugShellPipe, ShellPipeLoopServesClientsUntilQuit) {
    // As in the service (the platform's start ignores it): a client that leaves early must
    // not end the process when the session still writes its marks.
    signal(SIGPIPE, SIG_IGN);
    libsh_init("t>");
    test_util::temp_dir d;
    chmod(d.path().c_str(), 0700);
    os_name_pipe_set_dir(d.path().c_str());
    std::string name = "shp" + std::to_string(getpid());
    std::atomic<int> rc{99};
    std::thread t([&] { rc = libsh_pipe_loop(name.c_str()); });
    char buf[64];
    // The server end exists once its request fifo does.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (access(d.file(name + "_1").c_str(), F_OK) != 0 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    std::string url = "pipe://./" + name;
    EXPECT_EQ(dbgcli_exec_cmd(url.c_str(), "echo x; echo y", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "x");
    // The pipe outlives its clients: a second client ends the session with "quit" (sent
    // under an alias, since the client keeps "quit" for itself).
    alias_set("pq", "quit");
    EXPECT_EQ(dbgcli_exec_cmd(url.c_str(), "pq", buf, sizeof buf), 0);
    t.join();
    EXPECT_EQ(rc.load(), 0);
    libsh_pipe_close();
    os_name_pipe_set_dir(nullptr);
    EXPECT_EQ(libsh_pipe_loop("bad/name"), -1);
}

} // namespace
