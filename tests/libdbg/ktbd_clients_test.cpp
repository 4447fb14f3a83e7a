// The ktbd program under client load and hostile clients: a burst of clients connecting at
// once, a stop while an open waits on a network server that never answers, and export names
// that try to forge log lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ktbd_child.h"
#include "common/tcp_peer.h"
#include "common/test_util.h"

using namespace test_util;

namespace {

constexpr int BURST_CLIENTS = 256;
// "A couple of seconds" for a burst, taken very generously: on a loaded machine with the
// sanitizers 256 client threads have taken over 30 s. The clients that a short accept queue
// loses never get their greeting at all, so the limit only decides when to stop waiting.
constexpr int BURST_LIMIT_S = 120;
// The README's limit of a handshake, the opens it asks for included: an open still running then
// is stopped there.
constexpr int OPEN_DEADLINE_MS = 10000;
constexpr int ACCEPT_WAIT_MS = 30000;

// ktbd serving on a free port, with a settings file (so that no debug server starts).
struct served {
    temp_dir dir;
    int port = free_port();
    std::unique_ptr<ktbd_child> k;
    explicit served(const std::string &extra = "") {
        write_all(dir.file("k.ini"),
                  "[ktbd]\nnbd_server_port = " + std::to_string(port) + "\n" + extra);
        k = std::make_unique<ktbd_child>(std::vector<std::string>{"-q", "-c", dir.file("k.ini")},
                                         dir.file("ktbd.log"));
    }
    std::string log() { return read_all(dir.file("ktbd.log")); }
};

// The export name in an nbd:// URI path.
std::string uri_of(int port, const std::string &name) {
    return "nbd://127.0.0.1:" + std::to_string(port) + "/" +
           rtrim(run(python() + " -c " +
                     shq("import urllib.parse,sys;print(urllib.parse.quote(sys.argv[1],safe=''))") +
                     " " + shq(name)));
}

// A listening socket on 127.0.0.1 whose connections are accepted and never answered.
struct silent_server {
    int fd = -1;
    int port = 0;
    silent_server() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, (sockaddr *)&a, sizeof a) == 0 && listen(fd, 16) == 0 &&
            getsockname(fd, (sockaddr *)&a, &len) == 0)
            port = ntohs(a.sin_port);
    }
    // The first connection (kept open, never answered), or -1 when none came in time.
    int accept_one() {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ACCEPT_WAIT_MS) != 1) return -1;
        return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~silent_server() { close(fd); }
};

// A raw client that sends NBD_OPT_GO for name and leaves it waiting; the socket, or -1.
int ask_go(int port, const std::string &name) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char greeting[18];
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0 || !fd_read_n(fd, greeting, sizeof greeting) ||
        std::string(greeting, 8) != "NBDMAGIC") {
        close(fd);
        return -1;
    }
    constexpr uint32_t FIXED_NEWSTYLE = 1, OPT_GO = 7;
    std::string data = be32((uint32_t)name.size()) + name + std::string(2, '\0');
    fd_write(fd,
             be32(FIXED_NEWSTYLE) + "IHAVEOPT" + be32(OPT_GO) + be32((uint32_t)data.size()) + data);
    return fd;
}

// Where a client pauses in its handshake.
enum class pause_at { after_greeting, inside_option, between_options };

// A raw client that pauses pause_ms at where, then finishes its handshake with NBD_OPT_GO for
// name: true once NBD_REP_ACK came. *closed_after_ms is how long after its connect the program
// closed the connection, or -1 when it stayed open through the pause.
bool paused_handshake(int port, const std::string &name, pause_at where, int pause_ms,
                      int64_t *closed_after_ms) {
    using clock = std::chrono::steady_clock;
    *closed_after_ms = -1;
    const auto t0 = clock::now();
    const int fd = tcp_connect_loopback(port);
    if (fd < 0) return false;
    // The pause is a wait on the socket, so that a close during it is seen when it comes.
    auto pause = [&] {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (poll(&p, 1, pause_ms) == 1)
            *closed_after_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t0).count();
    };
    constexpr uint32_t FIXED_NEWSTYLE = 1, OPT_LIST = 3, OPT_GO = 7, REP_ACK = 1;
    const std::string go_data = be32((uint32_t)name.size()) + name + std::string(2, '\0');
    const std::string go = "IHAVEOPT" + be32(OPT_GO) + be32((uint32_t)go_data.size()) + go_data;
    // Reads option replies up to NBD_REP_ACK; false when the connection ends first.
    auto until_ack = [&] {
        for (;;) {
            char h[20];
            if (!fd_read_n(fd, h, sizeof h)) return false;
            uint32_t type, len;
            memcpy(&type, h + 12, 4);
            memcpy(&len, h + 16, 4);
            std::string data(ntohl(len), '\0');
            if (!data.empty() && !fd_read_n(fd, data.data(), data.size())) return false;
            if (ntohl(type) == REP_ACK) return true;
        }
    };
    char greeting[18];
    bool ok = fd_read_n(fd, greeting, sizeof greeting);
    switch (where) {
    case pause_at::after_greeting:
        pause();
        ok = ok && fd_write(fd, be32(FIXED_NEWSTYLE) + go);
        break;
    case pause_at::inside_option:
        ok = ok && fd_write(fd, be32(FIXED_NEWSTYLE) + go.substr(0, 20));
        pause();
        ok = ok && fd_write(fd, go.substr(20));
        break;
    case pause_at::between_options:
        ok = ok && fd_write(fd, be32(FIXED_NEWSTYLE) + "IHAVEOPT" + be32(OPT_LIST) + be32(0)) &&
             until_ack();
        pause();
        ok = ok && fd_write(fd, go);
        break;
    }
    ok = ok && until_ack();
    close(fd);
    return ok;
}

} // namespace

// The handshake's limit is one deadline, README's 10 seconds, whatever the client does with
// them: a client that pauses 4 s after the greeting, inside an option or between options
// finishes its handshake; one that pauses 11 s there is closed, and not before the deadline.
TEST(KtbdClients, HandshakeGetsItsWholeTenSeconds) {
    constexpr int kLimitMs = 10000;
    served s;
    std::string img = s.dir.file("disk.img");
    run("head -c 1048576 /dev/urandom > " + shq(img));
    ASSERT_TRUE(s.k->wait_port(s.port)) << s.log();
    struct pause_case {
        const char *name;
        pause_at where;
        int pause_ms;
        bool finishes;
    };
    const pause_case cases[] = {
        {"4 s after the greeting", pause_at::after_greeting, 4000, true},
        {"4 s inside an option", pause_at::inside_option, 4000, true},
        {"4 s between options", pause_at::between_options, 4000, true},
        {"11 s after the greeting", pause_at::after_greeting, 11000, false},
        {"11 s inside an option", pause_at::inside_option, 11000, false},
        {"11 s between options", pause_at::between_options, 11000, false},
    };
    // All at once: the clients wait in parallel.
    constexpr size_t kCases = sizeof cases / sizeof cases[0];
    bool finished[kCases] = {};
    int64_t closed_after[kCases] = {};
    std::vector<std::thread> clients;
    for (size_t i = 0; i < kCases; i++)
        clients.emplace_back([&, i] {
            finished[i] =
                paused_handshake(s.port, img, cases[i].where, cases[i].pause_ms, &closed_after[i]);
        });
    for (std::thread &t : clients)
        t.join();
    for (size_t i = 0; i < kCases; i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(finished[i], cases[i].finishes);
        if (cases[i].finishes) {
            EXPECT_EQ(closed_after[i], -1) << "closed during the pause";
        } else {
            EXPECT_GE(closed_after[i], kLimitMs) << "closed before the deadline";
        }
    }
    EXPECT_EQ(s.k->stop(), 0) << s.log();
}

// Every one of many clients connecting at the same moment (machines booting from one server)
// gets its greeting and its data.
TEST(KtbdClients, BurstOfClientsAllGreetedAndServed) {
    served s;
    std::string img = s.dir.file("disk.img");
    run("head -c 1048576 /dev/urandom > " + shq(img));
    ASSERT_TRUE(s.k->wait_port(s.port)) << s.log();
    // python3-libnbd clients, each in a thread, released together; each reads its own block
    // and compares it with the file. Threads still waiting at the limit count as failures.
    std::string script = R"(
import nbd, os, sys, threading, time
uri, path, n, limit = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
data = open(path, 'rb').read()
ok = [False] * n
go = threading.Barrier(n)
def client(i):
    try:
        h = nbd.NBD()
        go.wait()
        h.connect_uri(uri)
        off = (i * 4096) % len(data)
        ok[i] = h.pread(4096, off) == data[off:off + 4096]
        h.shutdown()
    except Exception as e:
        print(e, file=sys.stderr)
threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(n)]
for t in threads: t.start()
end = time.time() + limit
for t in threads: t.join(max(0, end - time.time()))
print(sum(ok))
sys.stdout.flush()
os._exit(0)
)";
    write_all(s.dir.file("burst.py"), script);
    std::string served_count =
        rtrim(run(python() + " " + shq(s.dir.file("burst.py")) + " " + shq(uri_of(s.port, img)) +
                  " " + shq(img) + " " + std::to_string(BURST_CLIENTS) + " " +
                  std::to_string(BURST_LIMIT_S) + " 2>/dev/null"));
    EXPECT_EQ(served_count, std::to_string(BURST_CLIENTS));
    // The same with bare sockets opened back to back, reading only the greeting.
    std::string greet = R"(
import socket, selectors, sys, time
port, n, limit = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
sel = selectors.DefaultSelector()
for _ in range(n):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(('127.0.0.1', port))
    sel.register(s, selectors.EVENT_READ, b'')
greeted, end = 0, time.time() + limit
while greeted < n and time.time() < end:
    for key, _ in sel.select(0.5):
        try:
            got = key.data + key.fileobj.recv(18)
        except BlockingIOError:
            continue
        sel.unregister(key.fileobj)
        if len(got) < 18 and got:
            sel.register(key.fileobj, selectors.EVENT_READ, got)
        elif got.startswith(b'NBDMAGIC'):
            greeted += 1
print(greeted)
)";
    write_all(s.dir.file("greet.py"), greet);
    std::string greeted =
        rtrim(run(python() + " " + shq(s.dir.file("greet.py")) + " " + std::to_string(s.port) +
                  " " + std::to_string(BURST_CLIENTS) + " " + std::to_string(BURST_LIMIT_S)));
    EXPECT_EQ(greeted, std::to_string(BURST_CLIENTS));
    EXPECT_EQ(s.k->stop(), 0) << s.log();
}

// Connections from one address that finish the handshake and then stay idle, as many as the
// whole connection cap: the address keeps only its share of the places (README: 2048, a quarter
// for one address), enough for a burst of clients, and a client from another address
// (127.0.0.2; all of 127/8 is loopback) is still greeted and served.
TEST(KtbdClients, OneAddressCannotTakeEveryPlace) {
    constexpr int kCap = 2048;
    constexpr int kShare = kCap / 4;
    served s;
    std::string img = s.dir.file("disk.img");
    run("head -c 1048576 /dev/urandom > " + shq(img));
    ASSERT_TRUE(s.k->wait_port(s.port)) << s.log();
    // Prints how many of n clients from 127.0.0.1 got into transmission, then "served" when a
    // client from 127.0.0.2 read its block right. Every socket stays open until the end.
    std::string script = R"(
import os, resource, socket, struct, sys
port, n, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
name = path.encode()
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if hard != resource.RLIM_INFINITY and hard < n + 64:
    print('skip: open-file limit %d' % hard); sys.exit(0)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
def recv_n(s, k):
    b = b''
    while len(b) < k:
        d = s.recv(k - len(b))
        if not d: return None
        b += d
    return b
def transmission(src):
    s = socket.socket()
    s.settimeout(120)
    s.bind((src, 0))
    s.connect(('127.0.0.1', port))
    if not recv_n(s, 18): return s, False
    data = struct.pack('>I', len(name)) + name + struct.pack('>H', 0)
    s.sendall(struct.pack('>I', 3) + b'IHAVEOPT' + struct.pack('>II', 7, len(data)) + data)
    while True:
        h = recv_n(s, 20)
        if not h: return s, False
        _, _, typ, ln = struct.unpack('>QIII', h)
        if ln and not recv_n(s, ln): return s, False
        if typ == 1: return s, True
        if typ != 3: return s, False
held, keep = 0, []
for _ in range(n):
    c, ok = transmission('127.0.0.1')
    keep.append(c)
    held += ok
print(held)
c, ok = transmission('127.0.0.2')
c.sendall(struct.pack('>IHHQQI', 0x25609513, 0, 0, 1, 4096, 4096))
r = recv_n(c, 16)
ok = ok and r is not None and r[4:8] == b'\0' * 4
print('served' if ok and recv_n(c, 4096) == open(path, 'rb').read()[4096:8192] else 'not served')
sys.stdout.flush()
os._exit(0)
)";
    write_all(s.dir.file("idle.py"), script);
    std::string out = run(python() + " " + shq(s.dir.file("idle.py")) + " " +
                          std::to_string(s.port) + " " + std::to_string(kCap) + " " + shq(img));
    if (out.rfind("skip", 0) == 0) GTEST_SKIP() << out;
    std::istringstream in(out);
    int held = -1;
    std::string served_text;
    in >> held >> served_text;
    static_assert(kShare >= BURST_CLIENTS, "a burst from one address is still served");
    EXPECT_EQ(held, kShare) << out;
    EXPECT_EQ(served_text, "served") << out;
    EXPECT_EQ(s.k->stop(), 0) << s.log();
}

// SIGTERM while a client's open waits on a server that accepted the connection and never
// answers: the program ends at once with status 0 instead of waiting for the open to end, which
// the handshake's deadline would do 10 s after the connect (before the driver's own limit, 20 s
// here). So the end must come before that deadline, counted from before the connect: what tells
// the two apart, where a limit of the stop's own was a guess at the machine's pace.
TEST(KtbdClients, StopDuringAnOpenOnASilentServer) {
    const char *const schemes[] = {"http://%s/disk.img?read_timeout=20",
                                   "ktp://user:pw@%s/disk.img?read_timeout=20&connect_timeout=20"};
    for (const char *scheme : schemes) {
        SCOPED_TRACE(scheme);
        served s;
        ASSERT_TRUE(s.k->wait_port(s.port)) << s.log();
        silent_server silent;
        ASSERT_NE(silent.port, 0);
        char name[256];
        std::string host = "127.0.0.1:" + std::to_string(silent.port);
        snprintf(name, sizeof name, scheme, host.c_str());
        const auto connected = std::chrono::steady_clock::now(); // or a little before
        int client = ask_go(s.port, name);
        ASSERT_GE(client, 0) << s.log();
        int conn = silent.accept_one(); // the open is now waiting on the silent server
        ASSERT_GE(conn, 0) << s.log();
        int status = s.k->stop();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - connected)
                      .count();
        EXPECT_EQ(status, 0) << s.log();
        EXPECT_LT(ms, OPEN_DEADLINE_MS) << "the stop waited for the open's deadline\n" << s.log();
        close(conn);
        close(client);
    }
}

// An export name is the client's text: its control characters never reach the log raw, so
// it can neither start a forged line nor steer the terminal that shows the log.
TEST(KtbdClients, ExportNamesCannotForgeLogLines) {
    served s;
    ASSERT_TRUE(s.k->wait_port(s.port)) << s.log();
    const std::string name = "data.img\nFAKE LOG LINE\r\x1b[31mred";
    std::string code = "import nbd,sys\nh=nbd.NBD()\nh.set_export_name(sys.argv[1])\ntry:\n"
                       " h.connect_tcp('127.0.0.1',sys.argv[2])\nexcept nbd.Error:\n"
                       " print('refused')";
    std::string out =
        rtrim(run(python() + " -c " + shq(code) + " " + shq(name) + " " + std::to_string(s.port)));
    EXPECT_EQ(out, "refused");
    EXPECT_EQ(s.k->stop(), 0);
    std::string log = s.log();
    EXPECT_NE(log.find("data.img\\nFAKE LOG LINE\\r\\x1b[31mred]"), std::string::npos) << log;
    EXPECT_EQ(log.find("\nFAKE"), std::string::npos) << log;
    EXPECT_EQ(log.find("\x1b[31mred"), std::string::npos) << log;
}
