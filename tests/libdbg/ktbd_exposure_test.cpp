// What the running ktbd gives away or accepts before anyone has proved to be its operator: the
// web password kept only as its hash (and never shown), commands from pages of other sites and
// from foreign host names refused (curl and a real headless Chromium), a header flood held
// under a memory bound, slow senders, other local users, guessed passwords, and the warning
// given for servers reachable from other hosts.
#include <chrono>
#include <cstring>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/http_flood.h"
#include "common/ktbd_child.h"
#include "common/tcp_peer.h"
#include "common/test_util.h"
#include "libdbg/dbgsrv.h"

using namespace test_util;

namespace {

const std::string TOKEN = "47365174";

std::string ktbd_bin() {
    return shq(KTBD_BIN);
}

// The {SHA} hash text of a password, made by python.
std::string py_hash(const std::string &pw) {
    return rtrim(run(python() +
                     " -c 'import hashlib,base64,sys;print(\"{SHA}\"+base64.b64encode(hashlib."
                     "sha1(sys.argv[1].encode()).digest()).decode())' " +
                     shq(pw)));
}

// -P reads the password without it reaching the command line, the shell history or the screen,
// and prints the line for the settings file.
TEST(KtbdExposure, PasswordLineFromStdinAndTerminal) {
    const std::string pw = "s3cret pass";
    int st = -1;
    std::string out =
        run("printf '%s\\n' " + shq(pw) + " | " + ktbd_bin() + " -P 2>/dev/null", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(out, "http_server_pwd = " + py_hash(pw) + "\n");
    run("printf '' | " + ktbd_bin() + " -P 2>/dev/null", &st);
    EXPECT_NE(st, 0);
    run("printf '\\n' | " + ktbd_bin() + " -P 2>/dev/null", &st);
    EXPECT_NE(st, 0);
    // On a terminal: asked twice, nothing typed is echoed.
    temp_dir d;
    write_all(d.file("pw_term.py"),
              "import os,pty,sys\n"
              "pid,fd=pty.fork()\n"
              "if pid==0:\n"
              "    os.execv(sys.argv[1],[sys.argv[1],'-P'])\n"
              "out=b''\n"
              "def until(t):\n"
              "    global out\n"
              "    while t not in out:\n"
              "        try: d=os.read(fd,4096)\n"
              "        except OSError: d=b''\n"
              "        if not d: return\n"
              "        out+=d\n"
              "until(b'Password: '); os.write(fd,sys.argv[2].encode()+b'\\n')\n"
              "until(b'Again: '); os.write(fd,sys.argv[3].encode()+b'\\n')\n"
              "until(b'\\xff')\n"
              "_,st=os.waitpid(pid,0)\n"
              "sys.stdout.write(out.decode(errors='replace')+'\\nstatus=%d\\n'%"
              "os.waitstatus_to_exitcode(st))\n");
    out =
        run(python() + " " + d.file("pw_term.py") + " " + ktbd_bin() + " TypedSecret TypedSecret");
    EXPECT_NE(out.find("http_server_pwd = " + py_hash("TypedSecret")), std::string::npos) << out;
    EXPECT_EQ(out.find("TypedSecret"), std::string::npos) << out;
    EXPECT_NE(out.find("status=0"), std::string::npos) << out;
    out = run(python() + " " + d.file("pw_term.py") + " " + ktbd_bin() + " TypedSecret Other");
    EXPECT_NE(out.find("differ"), std::string::npos) << out;
    EXPECT_NE(out.find("status=1"), std::string::npos) << out;
}

struct web_case {
    const char *name;
    bool hashed; // the file holds the hash text, else the password itself
};

class KtbdWebPassword : public ::testing::TestWithParam<web_case> {};

// The password works in either form; neither form appears in -p, "show config", the settings
// view or the log (at the most verbose level); a clear one gets exactly one warning.
TEST_P(KtbdWebPassword, NeverShown) {
    const web_case &c = GetParam();
    const std::string pw = "Pw4Web", hash = py_hash(pw);
    temp_dir d;
    int nbd = free_port(), web = free_port();
    write_all(d.file("k.ini"),
              "[ktbd]\nnbd_server_port = " + std::to_string(nbd) +
                  "\n[debug]\nhttp_server_port = " + std::to_string(web) +
                  "\nhttp_server_user = op\nhttp_server_pwd = " + (c.hashed ? hash : pw) + "\n");
    std::string dump = run(ktbd_bin() + " -q -p -c " + d.file("k.ini") + " 2>&1");
    EXPECT_EQ(dump.find(pw), std::string::npos) << dump;
    EXPECT_EQ(dump.find("{SHA}"), std::string::npos) << dump;
    {
        ktbd_child k(KTBD_BIN, {"-q", "-l", "verb", "-c", d.file("k.ini")}, d.file("ktbd.log"));
        ASSERT_TRUE(k.wait_port(web)) << read_all(d.file("ktbd.log"));
        const std::string base = "http://127.0.0.1:" + std::to_string(web);
        auto code = [&](const std::string &args) {
            return run("curl -s -o /dev/null -w '%{http_code}' " + args);
        };
        EXPECT_EQ(code("-u op:" + pw + " " + base + "/config"), "200");
        EXPECT_EQ(code("-u " + shq("op:" + hash) + " " + base + "/config"), "401");
        EXPECT_EQ(code("-u op:wrong " + base + "/config"), "401");
        std::string view = run("curl -s -u op:" + pw + " " + base + "/config");
        std::string shown = run("curl -s -u op:" + pw + " " +
                                shq(base + "/cmd?token=" + TOKEN + "&command=show%20config"));
        EXPECT_NE(shown.find("http_server_port="), std::string::npos) << shown;
        for (const std::string &text : {view, shown}) {
            EXPECT_EQ(text.find(pw), std::string::npos) << text;
            EXPECT_EQ(text.find("SHA"), std::string::npos) << text;
        }
        EXPECT_EQ(k.stop(), 0);
    }
    std::string log = read_all(d.file("ktbd.log"));
    EXPECT_EQ(log.find(pw), std::string::npos);
    EXPECT_EQ(log.find(hash), std::string::npos);
    EXPECT_EQ(count_of(log, "http_server_pwd holds a clear password"), c.hashed ? 0u : 1u) << log;
}

INSTANTIATE_TEST_SUITE_P(Forms, KtbdWebPassword,
                         ::testing::Values(web_case{"hash", true}, web_case{"clear", false}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// A running instance with only its web server, no credentials (the compiled defaults).
struct web_instance {
    temp_dir d;
    int nbd = free_port(), web = free_port();
    std::string base = "http://127.0.0.1:" + std::to_string(web);
    ktbd_child k{KTBD_BIN,
                 {"-q", "-s", "nbd_server_port=" + std::to_string(nbd), "-s",
                  "http_server_port=" + std::to_string(web), "-s", "debug_server_port=0"},
                 d.file("ktbd.log")};
    // The cmd route's query for a command that creates a file.
    std::string touch_query(const std::string &file) {
        return "/cmd?token=" + TOKEN + "&command=" +
               rtrim(run(python() +
                         " -c 'import urllib.parse,sys;print(urllib.parse.quote(sys.argv[1],"
                         "safe=\"\"))' " +
                         shq("system2 \"touch " + file + "\"")));
    }
};

bool exists(const std::string &path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

// curl with and without the headers a browser adds: only requests a browser marks as coming
// from elsewhere, or sent under a foreign host name, are refused, and they run nothing.
TEST(KtbdExposure, CrossSiteCommandsFromCurl) {
    web_instance w;
    ASSERT_TRUE(w.k.wait_port(w.web)) << read_all(w.d.file("ktbd.log"));
    const struct {
        const char *headers;
        const char *status;
    } cases[] = {
        {"", "200"},
        {"-H 'Origin: http://evil.example'", "403"},
        {"-H 'Sec-Fetch-Site: cross-site'", "403"},
        {"-H 'Sec-Fetch-Site: same-site'", "403"},
        {"-H 'Host: rebound.evil.example'", "403"},
        {"-H 'Sec-Fetch-Site: same-origin'", "200"},
        {"-H 'Host: localhost'", "200"},
    };
    int i = 0;
    for (const auto &c : cases) {
        std::string file = w.d.file("made" + std::to_string(i++));
        std::string got = run(std::string("curl -s -o /dev/null -w '%{http_code}' ") + c.headers +
                              " " + shq(w.base + w.touch_query(file)));
        EXPECT_EQ(got, c.status) << c.headers;
        EXPECT_EQ(exists(file), std::string(c.status) == "200") << c.headers;
    }
    EXPECT_EQ(w.k.stop(), 0);
}

// The attack as a browser makes it: a page of another origin fetching the command route in
// no-cors mode runs nothing, while the server's own page still runs commands.
TEST(KtbdExposure, CrossSiteCommandsFromChromium) {
    web_instance w;
    ASSERT_TRUE(w.k.wait_port(w.web)) << read_all(w.d.file("ktbd.log"));
    const std::string evil = w.d.file("evil.html"), attacked = w.d.file("attacked"),
                      accented = w.d.file("accented"), own = w.d.file("own");
    write_all(evil, "<html><body>another site</body></html>\n");
    mkdir(w.d.file("profile").c_str(), 0700);
    // Next to this file: the tests' folder is the parent of their data folder.
    std::string tests = KTBD_TEST_DATA;
    std::string script = tests.substr(0, tests.rfind('/')) + "/libdbg/cdp_eval.py";
    int st = -1;
    std::string out = run(python() + " " + shq(script) + " " + shq(w.d.file("profile")) + " " +
                              shq("file://" + evil) + " " +
                              shq("fetch('" + w.base + w.touch_query(attacked) +
                                  "', {mode: 'no-cors'}).then(r => r.type)") +
                              " " + shq("file://" + evil) + " " +
                              // A header Chromium counts as safe (no question asked first) whose
                              // value is a byte from 0x80 on, placed before its own "Origin".
                              shq("fetch('" + w.base + w.touch_query(accented) +
                                  "', {mode: 'no-cors', headers: {Accept: '\\u00e9'}})"
                                  ".then(r => r.type)") +
                              " " + shq(w.base + "/") + " " +
                              shq("fetch('" + w.touch_query(own) +
                                  "').then(r => r.status + ' ' + r.headers.get("
                                  "'content-type'))") +
                              " 2>&1",
                          &st);
    ASSERT_EQ(st, 0) << out;
    // The foreign page's requests went out (opaque answers) and were refused.
    EXPECT_EQ(count_of(out, "{\"value\": \"opaque\"}"), 2u) << out;
    EXPECT_FALSE(exists(attacked));
    EXPECT_FALSE(exists(accented));
    EXPECT_NE(out.find("{\"value\": \"200 application/json\"}"), std::string::npos) << out;
    EXPECT_TRUE(exists(own));
    EXPECT_EQ(w.k.stop(), 0);
}

// Header lines without end before any authentication: refused at the cap, and the service's
// memory does not follow what was sent.
TEST(KtbdExposure, HeaderFloodHeldUnderAMemoryBound) {
    web_instance w;
    ASSERT_TRUE(w.k.wait_port(w.web)) << read_all(w.d.file("ktbd.log"));
    constexpr size_t FLOOD = 64u << 20;
    constexpr int CONNECTIONS = 4;
    constexpr long GROWTH_MAX_KIB = 32 * 1024;
    long before = process_rss_kib(w.k.pid);
    ASSERT_GT(before, 0);
    for (int i = 0; i < CONNECTIONS; i++) {
        flood_result f = http_header_flood(w.web, FLOOD);
        EXPECT_EQ(f.answer.rfind("HTTP/1.1 431 ", 0), 0u) << f.answer.substr(0, 100);
        EXPECT_LT(f.sent, FLOOD);
    }
    long after = process_rss_kib(w.k.pid);
    EXPECT_LT(after - before, GROWTH_MAX_KIB) << before << " -> " << after << " KiB";
    // Still serving.
    EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' " + w.base + "/config"), "200");
    EXPECT_EQ(w.k.stop(), 0);
}

// Many clients sending their requests slowly (a byte every half second, never finishing) hold
// no connection thread: requests that arrive whole meanwhile are all answered.
TEST(KtbdExposure, SlowSendersDoNotStarveRequests) {
    constexpr int SLOW = 100, REQUESTS = 5;
    constexpr auto TRICKLE = std::chrono::milliseconds(500);
    web_instance w;
    ASSERT_TRUE(w.k.wait_port(w.web)) << read_all(w.d.file("ktbd.log"));
    std::vector<int> slow;
    {
        trickler pace(TRICKLE);
        for (int i = 0; i < SLOW; i++) {
            int fd = tcp_connect_loopback(w.web);
            ASSERT_GE(fd, 0) << i;
            fd_write(fd, "GET /config HTTP/1.1\r\nX-Slow: ");
            slow.push_back(fd);
            pace.add(fd);
        }
        for (int i = 0; i < REQUESTS; i++)
            EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' " + w.base + "/config"), "200")
                << i;
    }
    for (int fd : slow)
        close(fd);
    EXPECT_EQ(w.k.stop(), 0);
}

// Another local user reaches neither the debug shell nor the page's commands without the login;
// the service's own user (root here) still does, "-e" included.
TEST(KtbdExposure, OtherLocalUsersAreRefused) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    temp_dir d;
    int nbd = free_port(), web = free_port(), shell = free_port();
    ktbd_child k({"-q", "-s", "nbd_server_port=" + std::to_string(nbd), "-s",
                  "http_server_port=" + std::to_string(web), "-s",
                  "debug_server_port=" + std::to_string(shell)},
                 d.file("ktbd.log"));
    ASSERT_TRUE(k.wait_port(shell)) << read_all(d.file("ktbd.log"));
    ASSERT_TRUE(k.wait_port(web));
    std::string out = tcp_exchange_as(as_nobody(""), shell, "system2 \"id\"\n");
    EXPECT_EQ(out, "error: the debug shell serves only the user running ktbd and root\r\n<NUL>");
    EXPECT_EQ(out.find("uid=0"), std::string::npos);
    out = tcp_exchange_as("", shell, "system2 \"id -u\"\n");
    EXPECT_EQ(out, "0\r\n<NUL>");
    int st = -1;
    out = run(ktbd_bin() + " -q -s debug_server_port=" + std::to_string(shell) + " -e " +
                  shq("echo mine") + " 2>/dev/null",
              &st);
    EXPECT_EQ(out, "mine\n");
    EXPECT_EQ(st, 0);
    const std::string cmd =
        shq("http://127.0.0.1:" + std::to_string(web) + "/cmd?token=" + TOKEN + "&command=echo");
    EXPECT_EQ(run(as_nobody("curl -s -o /dev/null -w '%{http_code}' " + cmd)), "403");
    EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' " + cmd), "200");
    EXPECT_EQ(k.stop(), 0);
    std::string log = read_all(d.file("ktbd.log"));
    EXPECT_NE(log.find("debug shell connection from 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("refused: uid 65534 is not the service's user"), std::string::npos) << log;
    EXPECT_NE(log.find("[/cmd] from 127.0.0.1 refused: uid 65534"), std::string::npos) << log;
}

// ktbd held stopped (until it has stopped) while the test acts, and let go at the end of the
// scope: what a peer does meanwhile is all done before any of ktbd's threads looks at it.
class held_still {
  public:
    explicit held_still(pid_t pid) : pid_(pid) {
        int st = 0;
        if (kill(pid_, SIGSTOP) != 0 || waitpid(pid_, &st, WUNTRACED) != pid_ || !WIFSTOPPED(st))
            ADD_FAILURE() << "ktbd could not be stopped";
    }
    ~held_still() { kill(pid_, SIGCONT); }
    held_still(const held_still &) = delete;
    held_still &operator=(const held_still &) = delete;

  private:
    pid_t pid_;
};

// Lines of text holding both words.
size_t lines_with(const std::string &text, const std::string &a, const std::string &b) {
    size_t n = 0;
    for (size_t p = 0; p < text.size();) {
        size_t e = text.find('\n', p);
        std::string line = text.substr(p, e == std::string::npos ? std::string::npos : e - p);
        if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) n++;
        p = e == std::string::npos ? text.size() : e + 1;
    }
    return n;
}

// Another user's peer that has sent its line or its whole request and closed is still refused
// when the servers look at it only afterwards: its socket, held by no process any more, is
// nobody's (the kernel shows it with uid 0), and one whose sending side alone is shut is still
// its user's. ktbd is held stopped while the peer connects, sends and closes.
TEST(KtbdExposure, PeersThatCloseBeforeTheCheckAreRefused) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    temp_dir d;
    const std::string log_file = d.file("ktbd.log");
    int nbd = free_port(), web = free_port(), shell = free_port();
    ktbd_child k({"-q", "-s", "nbd_server_port=" + std::to_string(nbd), "-s",
                  "http_server_port=" + std::to_string(web), "-s",
                  "debug_server_port=" + std::to_string(shell)},
                 log_file);
    ASSERT_TRUE(k.wait_port(shell)) << read_all(log_file);
    ASSERT_TRUE(k.wait_port(web));
    // Sends its text and shuts its sending side; once the server's kernel has acknowledged that
    // (FIN_WAIT2), closes, or says so and prints the answer.
    const std::string peer =
        python() + " -c " +
        shq("import os,socket,sys,time\n"
            "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
            "s.sendall(os.fsencode(sys.argv[2]))\n"
            "s.shutdown(socket.SHUT_WR)\n"
            "limit=time.monotonic()+150\n"
            "while s.getsockopt(socket.IPPROTO_TCP,socket.TCP_INFO,1)!=b'\\x05':\n"
            "  if time.monotonic()>limit: sys.exit('no FIN_WAIT2')\n"
            "  time.sleep(0.005)\n"
            "if sys.argv[3]=='close':\n"
            "  s.close()\n"
            "  sys.exit()\n"
            "print('sent',flush=True)\n"
            "s.settimeout(150)\n"
            "d=b''\n"
            "while True:\n"
            "  c=s.recv(65536)\n"
            "  if not c: break\n"
            "  d+=c\n"
            "sys.stdout.write(d.replace(b'\\0',b'<NUL>').decode('latin-1'))\n");
    const std::string no_owner = "refused: no process holds the peer's socket";
    const std::string nobody = "refused: uid 65534 is not the service's user";
    const struct {
        bool web;
        const char *end;
        const std::string &why;
        const char *answer; // the start of what a half-closed peer reads
    } cases[] = {
        {false, "close", no_owner, ""},
        {false, "shut", nobody, DBGSRV_USER_TEXT},
        {true, "close", no_owner, ""},
        {true, "shut", nobody, "HTTP/1.1 403 "},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string mark = d.file("ran" + std::to_string(n++));
        const std::string line = "system2 \"touch " + mark + "\"";
        const std::string text = c.web ? "GET /cmd?token=" + TOKEN + "&command=" + pct_quote(line) +
                                             " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                       : line + "\n";
        const std::string server = c.web ? "[/cmd] from 127.0.0.1 " : "debug shell connection";
        const std::string what = std::string(c.web ? "web " : "shell ") + c.end;
        const size_t before = lines_with(read_all(log_file), server, c.why);
        const std::string cmd = as_nobody(peer) + " " + std::to_string(c.web ? web : shell) + " " +
                                shq(text) + " " + c.end;
        FILE *p = nullptr;
        {
            held_still hold(k.pid);
            if (strcmp(c.end, "close") == 0) {
                EXPECT_EQ(run(cmd + " 2>&1"), "")
                    << what; // the peer has exited: its socket is closed
            } else {
                p = popen(cmd.c_str(), "r");
                ASSERT_NE(p, nullptr);
                char said[16] = "";
                EXPECT_STREQ(fgets(said, sizeof said, p), "sent\n") << what;
            }
        }
        if (p) {
            std::string answer;
            char buf[4096];
            for (size_t got; (got = fread(buf, 1, sizeof buf, p)) > 0;)
                answer.append(buf, got);
            pclose(p);
            EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << what << ": " << answer;
        }
        struct stat sb;
        EXPECT_TRUE(wait_file_written(log_file, [&] {
            return lines_with(read_all(log_file), server, c.why) > before ||
                   stat(mark.c_str(), &sb) == 0;
        })) << what;
        EXPECT_NE(stat(mark.c_str(), &sb), 0) << what << ": the line ran";
        EXPECT_GT(lines_with(read_all(log_file), server, c.why), before)
            << what << read_all(log_file);
    }
    // The operator's own peers are still served, a half-closed one and the -e client.
    EXPECT_EQ(tcp_exchange_as("", shell, "echo mine\n"), "mine\r\n<NUL>");
    int st = -1;
    EXPECT_EQ(run(ktbd_bin() + " -q -s debug_server_port=" + std::to_string(shell) + " -e " +
                      shq("echo mine") + " 2>/dev/null",
                  &st),
              "mine\n");
    EXPECT_EQ(st, 0);
    EXPECT_EQ(k.stop(), 0);
}

// Wrong web passwords from one address lock it out, the right one included.
TEST(KtbdExposure, WrongWebPasswordsLockTheAddressOut) {
    constexpr int FAILS = 10; // the web server's limit
    temp_dir d;
    int nbd = free_port(), web = free_port();
    write_all(d.file("k.ini"),
              "[ktbd]\nnbd_server_port = " + std::to_string(nbd) +
                  "\n[debug]\nhttp_server_port = " + std::to_string(web) +
                  "\nhttp_server_user = op\nhttp_server_pwd = " + py_hash("right") + "\n");
    ktbd_child k({"-q", "-c", d.file("k.ini")}, d.file("ktbd.log"));
    ASSERT_TRUE(k.wait_port(web)) << read_all(d.file("ktbd.log"));
    const std::string url = "http://127.0.0.1:" + std::to_string(web) + "/config";
    EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' -u op:right " + url), "200");
    std::string urls, all401;
    for (int i = 0; i < FAILS; i++) {
        urls += " -o /dev/null " + url;
        all401 += "401 ";
    }
    EXPECT_EQ(run("curl -s -w '%{http_code} ' -u op:wrong" + urls), all401);
    EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' -u op:right " + url), "401");
    EXPECT_EQ(k.stop(), 0);
    EXPECT_NE(read_all(d.file("ktbd.log")).find("err: Login failed 10 times, Please try again in"),
              std::string::npos);
}

// A debug server listening beyond the loopback address is named at start with what protects it.
TEST(KtbdExposure, ListeningBeyondLoopbackIsWarned) {
    const struct {
        const char *addr;
        bool warned;
    } cases[] = {{"0.0.0.0", true}, {"127.0.0.1", false}, {"", false}};
    for (const auto &c : cases) {
        temp_dir d;
        int nbd = free_port(), web = free_port(), shell = free_port();
        write_all(d.file("k.ini"), "[ktbd]\nnbd_server_port = " + std::to_string(nbd) +
                                       "\n[debug]\nhttp_server_port = " + std::to_string(web) +
                                       "\nhttp_server_addr = " + c.addr +
                                       "\nshell_server_port = " + std::to_string(shell) +
                                       "\nshell_server_addr = " + c.addr + "\n");
        ktbd_child k({"-q", "-c", d.file("k.ini")}, d.file("ktbd.log"));
        ASSERT_TRUE(k.wait_port(nbd)) << read_all(d.file("ktbd.log"));
        EXPECT_EQ(k.stop(), 0);
        std::string log = read_all(d.file("ktbd.log"));
        EXPECT_EQ(log.find("the web page listens on 0.0.0.0, beyond the loopback address, without "
                           "a login") != std::string::npos,
                  c.warned)
            << c.addr << log;
        EXPECT_EQ(log.find("the debug shell listens on 0.0.0.0, beyond the loopback address") !=
                      std::string::npos,
                  c.warned)
            << c.addr << log;
    }
}

} // namespace
