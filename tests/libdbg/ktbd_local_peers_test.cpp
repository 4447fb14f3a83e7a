// The debug servers against other local accounts wherever they listen: a peer with one of this
// host's addresses is judged by who holds its socket, even when its socket is bound to a device
// or reaches a link-local address through another interface; another account's failed logins
// and connection floods never shut the operator out and leave a bounded log; the -e client
// sends nothing to a port another account holds; SIGHUP stops a foreground service in order.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/ktbd_child.h"
#include "common/own_netns.h"
#include "common/tcp_peer.h"
#include "common/test_util.h"
#include "liblog/log_burst.h"
#include "libdbg/dbgsrv.h"

using namespace test_util;

namespace {

const std::string WEB_TOKEN = "47365174";

// Connects to host (an IPv6 one through the interface named by scope) from a socket bound to
// the device dev when one is named and to the address src when one is named (IP_FREEBIND, which
// needs no privilege, lets any address be taken), sends text, ends its sending side and prints all
// it got, each NUL byte as "<NUL>" and a reset as "<RST>" (a server that refuses at once may close
// before the text arrives).
const char *const DEVICE_PEER =
    "import os,socket,sys\n"
    "host,port,dev,scope,src,text=sys.argv[1:7]\n"
    "v6=':' in host\n"
    "s=socket.socket(socket.AF_INET6 if v6 else socket.AF_INET)\n"
    "if dev: s.setsockopt(socket.SOL_SOCKET,socket.SO_BINDTODEVICE,dev.encode())\n"
    "if src:\n"
    "  s.setsockopt(*((41,78) if v6 else (0,15)),1)\n" // IPV6_FREEBIND, IP_FREEBIND
    "  s.bind((src,0))\n"
    "s.settimeout(120)\n"
    "s.connect((host,int(port),0,socket.if_nametoindex(scope) if scope else 0) if v6 else "
    "(host,int(port)))\n"
    "d=b''\n"
    "try:\n"
    "  s.sendall(os.fsencode(text))\n"
    "  s.shutdown(socket.SHUT_WR)\n"
    "except OSError:\n"
    "  d=b'<RST>'\n"
    "try:\n"
    "  while True:\n"
    "    c=s.recv(65536)\n"
    "    if not c: break\n"
    "    d+=c\n"
    "except OSError:\n"
    "  d+=b'<RST>'\n"
    "sys.stdout.write(d.replace(b'\\0',b'<NUL>').decode('latin-1'))\n";

bool was_made(const std::string &path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

struct device_case {
    const char *name;
    const char *host;  // the server's address the peer connects to
    const char *dev;   // the device the peer's socket is bound to ("" none)
    const char *scope; // the interface a link-local address is reached through
    const char *src;   // the address the peer's socket is bound to ("" any)
    const char *setup; // ip commands run in the namespace first ("" none)
};

class KtbdLocalPeers : public ::testing::TestWithParam<device_case> {};

// With both servers on every address, another account's socket bound to a device (which needs
// no privilege), reaching a link-local address of this host through the other end of the pair,
// or coming from an address the kernel keeps here without an interface listing it (a prefix's
// subnet-router anycast address, a locally routed range) is refused by the shell and by every
// route of the web page but its icon; the operator's own such socket is served.
TEST_P(KtbdLocalPeers, DeviceBoundPeersAreRefusedBeyondLoopback) {
    const device_case &c = GetParam();
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    own_netns ns;
    if (!ns.why_not().empty()) GTEST_SKIP() << ns.why_not();
    if (*c.setup) {
        int st = -1;
        const std::string out = run(std::string(c.setup) + " 2>&1", &st);
        ASSERT_EQ(st, 0) << out;
    }
    temp_dir d;
    chmod(d.path().c_str(), 0755);
    const std::string log_file = d.file("ktbd.log");
    int nbd = free_port(), web = free_port(), shell = free_port();
    write_all(d.file("k.ini"), "[ktbd]\nnbd_server_port = " + std::to_string(nbd) +
                                   "\n[debug]\nhttp_server_port = " + std::to_string(web) +
                                   "\nhttp_server_addr = 0.0.0.0,::\nshell_server_port = " +
                                   std::to_string(shell) + "\nshell_server_addr = 0.0.0.0,::\n");
    ktbd_child k({"-q", "-c", d.file("k.ini")}, log_file);
    ASSERT_TRUE(k.wait_port(shell)) << read_all(log_file);
    ASSERT_TRUE(k.wait_port(web)) << read_all(log_file);
    auto peer = [&](const std::string &runner, int port, const std::string &text) {
        return run(runner + python() + " -c " + shq(DEVICE_PEER) + " " + c.host + " " +
                   std::to_string(port) + " " + shq(c.dev) + " " + shq(c.scope) + " " + shq(c.src) +
                   " " + shq(text) + " 2>&1");
    };
    const std::string shell_mark = d.file("shell_ran"), web_mark = d.file("web_ran");
    std::string out = peer(as_nobody(""), shell, "system2 \"touch " + shell_mark + "\"\n");
    EXPECT_TRUE(out.rfind(DBGSRV_USER_TEXT, 0) == 0 || out.find("<RST>") != std::string::npos)
        << out;
    for (const std::string &route :
         {std::string("/"),
          "/cmd?token=" + WEB_TOKEN + "&command=" + pct_quote("system2 \"touch " + web_mark + "\""),
          std::string("/log"), std::string("/config"),
          "/update?token=" + WEB_TOKEN + "&name=log_level&value=verb", std::string("/metrics")}) {
        out = peer(as_nobody(""), web, "GET " + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(out.rfind("HTTP/1.1 403 ", 0), 0u) << route << ": " << out;
    }
    // The operator's own socket, bound the same way, is served.
    EXPECT_EQ(peer("", shell, "echo mine\n"), "mine\r\n<NUL>");
    out = peer("", web,
               "GET /cmd?token=" + WEB_TOKEN +
                   "&command=echo%20mine HTTP/1.1\r\nHost: "
                   "127.0.0.1\r\n\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 200 ", 0), 0u) << out;
    EXPECT_EQ(k.stop(), 0);
    EXPECT_FALSE(was_made(shell_mark));
    EXPECT_FALSE(was_made(web_mark));
    const std::string log = read_all(log_file);
    EXPECT_NE(log.find("debug shell connection from "), std::string::npos) << log;
    EXPECT_NE(log.find("refused: uid 65534 is not the service's user"), std::string::npos) << log;
    EXPECT_NE(log.find("[/cmd] from "), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Peers, KtbdLocalPeers,
    ::testing::Values(
        device_case{"bound_to_device", own_netns::V4, own_netns::END_A, "", "", ""},
        device_case{"link_local_through_other_end", own_netns::LINK_A, "", own_netns::END_B, "",
                    ""},
        device_case{"from_anycast_bound_to_device", own_netns::PREFIX_A, own_netns::END_A, "",
                    own_netns::ANYCAST_A, ""},
        device_case{"from_local_range_bound_to_loopback", own_netns::V4, "lo", "",
                    own_netns::LOCAL_RANGE_V4, ""},
        // A range kept on this host for TCP only, by a rule that a lookup of the address alone
        // does not match (as a transparent proxy sets up): the main table sends it away.
        device_case{"from_range_local_by_rule_bound_to_loopback", "::1", "lo", "", "2001:db8:77::5",
                    "ip -6 route add default dev kt56a && ip -6 rule add ipproto tcp lookup 100 "
                    "&& ip -6 route add local 2001:db8:77::/48 dev lo table 100"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// A peer on another host is not judged by who holds its socket (this host's kernel has none):
// any of its accounts is served by the shell, as README warns; such peers hold at most
// DBGSRV_MAX_CONN - DBGSRV_KEEP_FOR_OPERATOR places, and the operator on this host is still
// served while they hold them all.
TEST(KtbdRemotePeers, PeersOnAnotherHostLeavePlacesToTheOperator) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    own_netns ns;
    if (!ns.why_not().empty()) GTEST_SKIP() << ns.why_not();
    if (std::string why = ns.make_remote(); !why.empty()) GTEST_SKIP() << why;
    temp_dir d;
    chmod(d.path().c_str(), 0777);
    const std::string log_file = d.file("ktbd.log"), stop = d.file("stop");
    int nbd = free_port(), shell = free_port();
    write_all(d.file("k.ini"), "[ktbd]\nnbd_server_port = " + std::to_string(nbd) +
                                   "\n[debug]\nshell_server_port = " + std::to_string(shell) +
                                   "\nshell_server_addr = 0.0.0.0\n");
    ktbd_child k({"-q", "-c", d.file("k.ini")}, log_file);
    ASSERT_TRUE(k.wait_port(shell)) << read_all(log_file);
    // Opens n connections one after the other, prints each one's first reply on a line
    // ("\r\n" as "|", NUL as "<NUL>") and holds them until the stop file appears.
    const std::string holder =
        python() + " -c " +
        shq("import os,socket,sys,time\n"
            "host,port,n,stop=sys.argv[1],int(sys.argv[2]),int(sys.argv[3]),sys.argv[4]\n"
            "held=[]\n"
            "for i in range(n):\n"
            "  s=socket.create_connection((host,port))\n"
            "  s.settimeout(120)\n"
            "  s.sendall(b'echo in\\0')\n"
            "  d=b''\n"
            "  while not d.endswith(b'\\0'):\n"
            "    c=s.recv(4096)\n"
            "    if not c: break\n"
            "    d+=c\n"
            "  print(d.replace(b'\\r\\n',b'|').replace(b'\\0',b'<NUL>').decode(),flush=True)\n"
            "  held.append(s)\n"
            "while not os.path.exists(stop): time.sleep(0.01)\n") +
        " " + own_netns::V4 + " " + std::to_string(shell);
    const int far_places = DBGSRV_MAX_CONN - DBGSRV_KEEP_FOR_OPERATOR;
    FILE *p = popen(
        ns.on_remote(as_nobody(holder + " " + std::to_string(far_places + 1) + " " + shq(stop)))
            .c_str(),
        "r");
    ASSERT_NE(p, nullptr);
    char line[256];
    for (int i = 0; i < far_places; i++) {
        ASSERT_NE(fgets(line, sizeof line, p), nullptr) << i;
        EXPECT_STREQ(line, "in|<NUL>\n") << i;
    }
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    EXPECT_EQ(std::string(line).rfind("error: too many debug shell connections", 0), 0u) << line;
    int st = -1;
    EXPECT_EQ(run(shq(KTBD_BIN) + " -q -s debug_server_port=" + std::to_string(shell) + " -e " +
                      shq("echo mine") + " 2>/dev/null",
                  &st),
              "mine\n");
    EXPECT_EQ(st, 0);
    write_all(stop, "");
    pclose(p);
    EXPECT_EQ(k.stop(), 0);
}

// The {SHA} hash text of a password, made by python.
std::string sha_text(const std::string &pw) {
    return rtrim(run(python() +
                     " -c 'import hashlib,base64,sys;print(\"{SHA}\"+base64.b64encode(hashlib."
                     "sha1(sys.argv[1].encode()).digest()).decode())' " +
                     shq(pw)));
}

// Writes k.ini in d: the web page on every IPv4 address of a free port, with the login "op" and
// the password "right"; returns the page's port.
int write_login_settings(const temp_dir &d) {
    const int nbd = free_port(), web = free_port();
    write_all(d.file("k.ini"),
              "[ktbd]\nnbd_server_port = " + std::to_string(nbd) +
                  "\n[debug]\nhttp_server_port = " + std::to_string(web) +
                  "\nhttp_server_addr = 0.0.0.0\nhttp_server_user = op\nhttp_server_pwd = " +
                  sha_text("right") + "\n");
    return web;
}

// Wrong passwords from another host lock out that host's address, whichever of its accounts
// gives them next, and nobody on this host.
TEST(KtbdRemotePeers, WrongPasswordsLockTheRemoteAddressOut) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    constexpr int FAILS = 10; // the web server's limit
    own_netns ns;
    if (!ns.why_not().empty()) GTEST_SKIP() << ns.why_not();
    if (std::string why = ns.make_remote(); !why.empty()) GTEST_SKIP() << why;
    temp_dir d;
    const int web = write_login_settings(d);
    ktbd_child k({"-q", "-c", d.file("k.ini")}, d.file("ktbd.log"));
    ASSERT_TRUE(k.wait_port(web)) << read_all(d.file("ktbd.log"));
    const std::string url =
        std::string("http://") + own_netns::V4 + ":" + std::to_string(web) + "/config";
    std::string urls, all401;
    for (int i = 0; i < FAILS; i++) {
        urls += " -o /dev/null " + url;
        all401 += "401 ";
    }
    EXPECT_EQ(run(ns.on_remote(as_nobody("curl -s -w '%{http_code} ' -u op:wrong" + urls))),
              all401);
    const std::string right = "curl -s -o /dev/null -w '%{http_code}' -u op:right " + url;
    EXPECT_EQ(run(ns.on_remote(right)), "401");
    EXPECT_EQ(run(right), "200");
    EXPECT_EQ(run(as_nobody(right)), "200");
    EXPECT_EQ(k.stop(), 0);
}

// Another account's wrong passwords lock out that account (from any loopback address) but never
// the operator, whose right password still opens the page.
TEST(KtbdLocalUsers, AnotherUsersWrongPasswordsLeaveTheOperatorIn) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    constexpr int FAILS = 10; // the web server's limit
    temp_dir d;
    const int web = write_login_settings(d);
    ktbd_child k({"-q", "-c", d.file("k.ini")}, d.file("ktbd.log"));
    ASSERT_TRUE(k.wait_port(web)) << read_all(d.file("ktbd.log"));
    auto url = [&](const char *host) {
        return std::string("http://") + host + ":" + std::to_string(web) + "/config";
    };
    std::string urls, all401;
    for (int i = 0; i < FAILS; i++) {
        urls += " -o /dev/null " + url("127.0.0.1");
        all401 += "401 ";
    }
    EXPECT_EQ(run(as_nobody("curl -s -w '%{http_code} ' -u op:wrong" + urls)), all401);
    const std::string right = "curl -s -o /dev/null -w '%{http_code}' -u op:right ";
    EXPECT_EQ(run(right + url("127.0.0.1")), "200");
    EXPECT_EQ(run(right + url("127.0.0.2")), "200");
    // The account that failed is locked out, whatever loopback address it comes from.
    EXPECT_EQ(run(as_nobody(right + url("127.0.0.1"))), "401");
    EXPECT_EQ(run(as_nobody(right + url("127.0.0.3"))), "401");
    EXPECT_EQ(k.stop(), 0);
    EXPECT_NE(read_all(d.file("ktbd.log")).find("err: Login failed 10 times"), std::string::npos);
}

// Lines of text holding both words.
size_t lines_holding(const std::string &text, const std::string &a, const std::string &b) {
    size_t n = 0;
    for (size_t p = 0; p < text.size();) {
        size_t e = text.find('\n', p);
        std::string line = text.substr(p, e == std::string::npos ? std::string::npos : e - p);
        if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) n++;
        p = e == std::string::npos ? text.size() : e + 1;
    }
    return n;
}

// Failed logins are refusals too: a stream of wrong passwords (and the lockout that follows)
// leaves a few lines per reason and interval with counts, not a line per attempt, and the
// operator's right password still opens the page.
TEST(KtbdLocalUsers, WrongPasswordsLeaveABoundedLog) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    constexpr int TRIES = 120;
    temp_dir d;
    const int web = write_login_settings(d);
    ktbd_child k({"-q", "-c", d.file("k.ini")}, d.file("ktbd.log"));
    ASSERT_TRUE(k.wait_port(web)) << read_all(d.file("ktbd.log"));
    const std::string url = "http://127.0.0.1:" + std::to_string(web) + "/config";
    const auto started = std::chrono::steady_clock::now();
    std::string urls, all401;
    for (int i = 0; i < TRIES; i++) {
        urls += " -o /dev/null " + url;
        all401 += "401 ";
    }
    EXPECT_EQ(run(as_nobody("curl -s -w '%{http_code} ' -u op:wrong" + urls)), all401);
    EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' -u op:right " + url), "200");
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    EXPECT_EQ(k.stop(), 0);
    const std::string log = read_all(d.file("ktbd.log"));
    // Two reasons: the wrong password itself, and the lockout after the first ten.
    const size_t lines = lines_holding(log, "user=[op]", "err:");
    const size_t bound = 2 * LOG_BURST_LINES * (elapsed / LOG_BURST_EVERY_MS + 1);
    EXPECT_GE(lines, 2u) << log;
    EXPECT_LE(lines, bound) << TRIES << " failures in " << elapsed << " ms\n" << log;
}

// The command line of another account's flood of the debug shell at host:port: threads
// threads each connect (from a socket bound to the device dev when one is named), send a
// command, read the refusal and close, again and again. It prints "flooding" once warm
// connections were made, and at its end "stopped N" (the stop file appeared) or "ran out N"
// (limit_s seconds went by, when not 0), N the connections made.
std::string shell_flood(const std::string &dev, const std::string &host, int port,
                        const std::string &stop, int threads, int warm, int limit_s) {
    return python() + " -c " +
           shq("import os,socket,sys,threading,time\n"
               "dev,host,port,stop,threads,warm,limit=sys.argv[1],sys.argv[2],int(sys.argv[3]),"
               "sys.argv[4],int(sys.argv[5]),int(sys.argv[6]),float(sys.argv[7])\n"
               "end=time.monotonic()+limit if limit else None\n"
               "n=0\nlock=threading.Lock()\nsaid=threading.Event()\n"
               "def one():\n"
               "  global n\n"
               "  while not os.path.exists(stop) and (end is None or time.monotonic()<end):\n"
               "    try:\n"
               "      s=socket.socket()\n"
               "      if dev: s.setsockopt(socket.SOL_SOCKET,socket.SO_BINDTODEVICE,dev.encode())\n"
               "      s.settimeout(60)\n"
               "      s.connect((host,port))\n"
               "      s.sendall(b'system2 \"id\"\\n')\n"
               "      s.recv(256)\n"
               "      s.close()\n"
               "    except OSError:\n"
               "      continue\n"
               "    with lock:\n"
               "      n+=1\n"
               "      if n==warm: said.set()\n"
               "ts=[threading.Thread(target=one) for _ in range(threads)]\n"
               "[t.start() for t in ts]\n"
               "said.wait(limit or None)\nprint('flooding',flush=True)\n"
               "[t.join() for t in ts]\n"
               "print('stopped' if os.path.exists(stop) else 'ran out',n,flush=True)\n") +
           " " + shq(dev) + " " + host + " " + std::to_string(port) + " " + shq(stop) + " " +
           std::to_string(threads) + " " + std::to_string(warm) + " " + std::to_string(limit_s);
}

// While another account opens debug shell connections as fast as it can from many threads,
// the operator's -e is served every time, and the log holds a few refusal lines per interval
// with counts instead of a line per refusal.
TEST(KtbdLocalUsers, OperatorServedWhileAnotherUserFloodsTheShell) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    constexpr int THREADS = 32, TRIES = 12, WARMUP = 200;
    temp_dir d;
    chmod(d.path().c_str(), 0777);
    const std::string log_file = d.file("ktbd.log"), stop = d.file("stop");
    int nbd = free_port(), shell = free_port();
    ktbd_child k({"-q", "-s", "nbd_server_port=" + std::to_string(nbd), "-s", "http_server_port=0",
                  "-s", "debug_server_port=" + std::to_string(shell)},
                 log_file);
    ASSERT_TRUE(k.wait_port(shell)) << read_all(log_file);
    const auto started = std::chrono::steady_clock::now();
    const std::string flood = shell_flood("", "127.0.0.1", shell, stop, THREADS, WARMUP, 0);
    FILE *p = popen(as_nobody(flood).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[64] = "";
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    EXPECT_STREQ(line, "flooding\n");
    int served = 0;
    std::string failures;
    for (int i = 0; i < TRIES; i++) {
        int st = -1;
        std::string out = run(shq(KTBD_BIN) + " -q -s debug_server_port=" + std::to_string(shell) +
                                  " -e " + shq("echo mine") + " 2>" + shq(d.file("e.err")),
                              &st);
        if (st == 0 && out == "mine\n")
            served++;
        else
            failures += out + read_all(d.file("e.err"));
    }
    write_all(stop, "");
    std::string count;
    while (fgets(line, sizeof line, p))
        count += line;
    pclose(p);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    EXPECT_EQ(served, TRIES) << failures;
    EXPECT_EQ(count.rfind("stopped ", 0), 0u) << count;
    const long refused = atol(count.c_str() + count.find(' ') + 1);
    EXPECT_GE(refused, WARMUP) << count;
    EXPECT_EQ(k.stop(), 0);
    const std::string log = read_all(log_file);
    // A few lines per reason (the flood's sockets may be closed by the time they are judged)
    // and interval.
    const size_t lines = lines_holding(log, "debug shell connection from", "refused");
    size_t reasons = 0;
    for (const char *why :
         {"refused: uid 65534 is not", "refused: no process holds",
          "refused: the peer's socket is not found", "refused: the kernel does not say"})
        reasons += lines_holding(log, "debug shell connection from", why) > 0;
    const size_t bound = reasons * LOG_BURST_LINES * (elapsed / LOG_BURST_EVERY_MS + 1);
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, bound) << refused << " refusals in " << elapsed << " ms";
    EXPECT_EQ(log.find("uid=0"), std::string::npos);
}

// Another account floods the web port with connections it resets at once, faster than they
// can be accepted: the NBD port, on the same event loop, still takes its clients while the
// flood goes on, and nbdinfo of a memory disk is served every time.
TEST(KtbdLocalUsers, NbdClientServedWhileAnotherUserFloodsTheWebPort) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    constexpr int THREADS = 6, TRIES = 3, WARMUP = 20000;
    // Generous limits: the answers take milliseconds; the flood outlasts the wait for them.
    constexpr int ANSWER_LIMIT_S = 30, FLOOD_LIMIT_S = 120;
    temp_dir d;
    chmod(d.path().c_str(), 0777);
    const std::string log_file = d.file("ktbd.log"), stop = d.file("stop");
    const int nbd = free_port(), web = free_port();
    ktbd_child k({"-q", "-s", "nbd_server_port=" + std::to_string(nbd), "-s",
                  "http_server_port=" + std::to_string(web), "-s", "debug_server_port=0"},
                 log_file);
    ASSERT_TRUE(k.wait_port(nbd)) << read_all(log_file);
    ASSERT_TRUE(k.wait_port(web)) << read_all(log_file);
    const std::string flood = std::string(KTBD_BUILD_DIR) + "/tests/conn_flood 127.0.0.1 " +
                              std::to_string(web) + " " + std::to_string(THREADS) + " " +
                              shq(stop) + " " + std::to_string(WARMUP) + " " +
                              std::to_string(FLOOD_LIMIT_S);
    FILE *p = popen(as_nobody(flood).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[64] = "";
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    EXPECT_STREQ(line, "flooding\n");
    const std::string uri =
        "nbd://127.0.0.1:" + std::to_string(nbd) + "/" + pct_quote("dev://umem_disk?size=1M");
    int served = 0;
    std::string failures;
    for (int i = 0; i < TRIES; i++) {
        int st = -1;
        const std::string out = run("timeout " + std::to_string(ANSWER_LIMIT_S) +
                                        " nbdinfo --size " + shq(uri) + " 2>&1",
                                    &st);
        if (st == 0 && out == "1048576\n")
            served++;
        else
            failures += "status " + std::to_string(st) + ": " + out;
    }
    write_all(stop, "");
    std::string end;
    while (fgets(line, sizeof line, p))
        end += line;
    pclose(p);
    EXPECT_EQ(served, TRIES) << failures;
    // Every try was answered while the flood went on.
    EXPECT_EQ(end.rfind("stopped ", 0), 0u) << end;
    EXPECT_GE(atol(end.c_str() + end.find(' ') + 1), WARMUP) << end;
    EXPECT_EQ(k.stop(), 0);
}

// Another account flooding the shell (on every IPv4 address) from sockets bound to the last of
// many interfaces, which no lookup of the address pair alone finds, holds up neither the
// operator's -e nor a new NBD client's handshake: both are answered while the flood goes on.
TEST(KtbdLocalUsers, FloodFromALateInterfaceStallsNoClient) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    constexpr int DEVICES = 80, THREADS = 32, WARMUP = 200;
    // Generous limits: the answers take milliseconds; the flood outlasts the wait for them.
    constexpr int ANSWER_LIMIT_S = 30, FLOOD_LIMIT_S = 90;
    own_netns ns;
    if (!ns.why_not().empty()) GTEST_SKIP() << ns.why_not();
    temp_dir d;
    chmod(d.path().c_str(), 0777);
    const std::string late = "ktd" + std::to_string(DEVICES), late_addr = "198.18.80.1";
    std::string batch;
    for (int i = 1; i < DEVICES; i += 2)
        batch += "link add ktd" + std::to_string(i) + " type veth peer name ktd" +
                 std::to_string(i + 1) + "\n";
    for (int i = 1; i <= DEVICES; i++)
        batch += "link set ktd" + std::to_string(i) + " up\n";
    batch += "addr add " + late_addr + "/32 dev " + late + "\n";
    write_all(d.file("devices"), batch);
    int st = -1;
    std::string out = run("ip -batch " + shq(d.file("devices")) + " 2>&1", &st);
    ASSERT_EQ(st, 0) << out;
    const std::string log_file = d.file("ktbd.log"), stop = d.file("stop");
    const int nbd = free_port(), shell = free_port();
    write_all(d.file("k.ini"), "[ktbd]\nnbd_server_port = " + std::to_string(nbd) +
                                   "\n[debug]\nhttp_server_port = 0\nshell_server_port = " +
                                   std::to_string(shell) + "\nshell_server_addr = 0.0.0.0\n");
    ktbd_child k({"-q", "-c", d.file("k.ini")}, log_file);
    ASSERT_TRUE(k.wait_port(shell)) << read_all(log_file);
    ASSERT_TRUE(k.wait_port(nbd)) << read_all(log_file);
    const std::string flood =
        shell_flood(late, late_addr, shell, stop, THREADS, WARMUP, FLOOD_LIMIT_S);
    FILE *p = popen(as_nobody(flood).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[64] = "";
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    EXPECT_STREQ(line, "flooding\n");
    using clock = std::chrono::steady_clock;
    auto ms_since = [](clock::time_point t) {
        return (long)std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t)
            .count();
    };
    // A new NBD client's greeting.
    auto started = clock::now();
    int fd = tcp_connect_loopback(nbd);
    ASSERT_GE(fd, 0);
    timeval limit{ANSWER_LIMIT_S, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char greeting[18] = {};
    EXPECT_TRUE(fd_read_n(fd, greeting, sizeof greeting));
    EXPECT_EQ(std::string(greeting, 8), "NBDMAGIC");
    const long nbd_ms = ms_since(started);
    close(fd);
    // The operator's command.
    started = clock::now();
    out = run("timeout " + std::to_string(ANSWER_LIMIT_S) + " " + shq(KTBD_BIN) +
                  " -q -s debug_server_port=" + std::to_string(shell) + " -e " + shq("echo hi") +
                  " 2>" + shq(d.file("e.err")),
              &st);
    const long shell_ms = ms_since(started);
    EXPECT_EQ(out, "hi\n") << read_all(d.file("e.err"));
    EXPECT_EQ(st, 0);
    write_all(stop, "");
    std::string end;
    while (fgets(line, sizeof line, p))
        end += line;
    pclose(p);
    // Both were answered while the flood went on.
    EXPECT_EQ(end.rfind("stopped ", 0), 0u) << end;
    EXPECT_GE(atol(end.c_str() + end.find(' ') + 1), WARMUP) << end;
    std::cout << "NBD greeting after " << nbd_ms << " ms, -e after " << shell_ms
              << " ms, during a flood of " << end;
    EXPECT_EQ(k.stop(), 0);
    EXPECT_EQ(read_all(log_file).find("uid=0"), std::string::npos);
}

// Queues n connections to host:port (each is judged and refused: they only put the next one
// later in the line), then connects from src with the shortest FIN_WAIT2 time (TCP_LINGER2 = 1,
// which any user may set), sends text and closes: its socket leaves the table about a second
// after the server acknowledges the close, while the server's end waits in CLOSE_WAIT with the
// text. Prints the closing socket's port, then holds the queued ones until the stop file
// appears.
const char *const LINGERING_PEER =
    "import os,socket,sys,time\n"
    "host,port,n,src,text,stop=sys.argv[1],int(sys.argv[2]),int(sys.argv[3]),sys.argv[4],"
    "sys.argv[5],sys.argv[6]\n"
    "q=[]\n"
    "for i in range(n):\n"
    "  s=socket.socket()\n"
    "  s.setblocking(False)\n"
    "  try: s.connect((host,port))\n"
    "  except BlockingIOError: pass\n"
    "  q.append(s)\n"
    "s=socket.socket()\n"
    "s.bind((src,0))\n"
    "s.setsockopt(socket.IPPROTO_TCP,socket.TCP_LINGER2,1)\n"
    "s.connect((host,port))\n"
    "print(s.getsockname()[1],flush=True)\n"
    "s.sendall(os.fsencode(text))\n"
    "s.close()\n"
    "while not os.path.exists(stop): time.sleep(0.05)\n";

// Another account's connection from one of this host's addresses beyond loopback to the shell on
// 127.0.0.1, closed at once with the shortest FIN_WAIT2 time behind a queue of connections that
// puts off its turn: by the time the shell judges it, its socket may have left this host's table.
// It is never taken for a peer on another host: its line does not run.
TEST(KtbdLocalUsers, PeerThatLeftTheTableWhileClosingIsRefused) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    constexpr int QUEUED = 1000;
    constexpr int CLOSE_LIMIT_S = 120; // generous: the judging takes a few seconds at most
    own_netns ns;
    if (!ns.why_not().empty()) GTEST_SKIP() << ns.why_not();
    temp_dir d;
    chmod(d.path().c_str(), 0777);
    const std::string log_file = d.file("ktbd.log"), stop = d.file("stop"), mark = d.file("ran");
    const int nbd = free_port(), shell = free_port();
    ktbd_child k({"-q", "-s", "nbd_server_port=" + std::to_string(nbd), "-s", "http_server_port=0",
                  "-s", "debug_server_port=" + std::to_string(shell)},
                 log_file);
    ASSERT_TRUE(k.wait_port(shell)) << read_all(log_file);
    const std::string peer = python() + " -c " + shq(LINGERING_PEER) + " 127.0.0.1 " +
                             std::to_string(shell) + " " + std::to_string(QUEUED) + " " +
                             own_netns::V4 + " " + shq("system2 \"id > " + mark + "\"\n") + " " +
                             shq(stop);
    FILE *p = popen(as_nobody(peer).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[64] = "";
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    const std::string from = std::to_string(atoi(line));
    // The service's end of that connection closes once the shell has judged it (and refused it,
    // or run its line and read its end).
    const std::string still_open =
        "ss -Htan '( sport = :" + std::to_string(shell) + " and dport = :" + from + " )'";
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(CLOSE_LIMIT_S);
    bool closed = false;
    while (!(closed = run(still_open).empty()) && std::chrono::steady_clock::now() < limit)
        usleep(50000);
    write_all(stop, "");
    pclose(p);
    EXPECT_TRUE(closed) << still_open;
    EXPECT_EQ(k.stop(), 0);
    EXPECT_FALSE(was_made(mark)) << read_all(mark);
    const std::string log = read_all(log_file);
    EXPECT_EQ(log.find("uid=0"), std::string::npos);
    EXPECT_NE(log.find("debug shell connection from " + std::string(own_netns::V4) + ":" + from +
                       " refused"),
              std::string::npos)
        << log;
}

// While the service is down, another account listening on the debug shell port gets nothing
// from -e, whether it accepts the connection or leaves it in its queue: -e names who holds the
// port and fails.
TEST(KtbdLocalUsers, ClientSendsNothingToAPortOfAnotherUser) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    for (const char *accepts : {"accept", "queue"}) {
        temp_dir d;
        chmod(d.path().c_str(), 0777);
        const std::string got = d.file("got"), stop = d.file("stop");
        int port = free_port();
        // Listens, says so, and (when it accepts) writes all it receives to a file while it
        // answers with a reply of its own; ends when the stop file appears.
        const std::string fake =
            python() + " -c " +
            shq("import os,socket,sys,time\n"
                "port,got,stop,mode=int(sys.argv[1]),sys.argv[2],sys.argv[3],sys.argv[4]\n"
                "l=socket.socket()\n"
                "l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                "l.bind(('127.0.0.1',port))\nl.listen(8)\n"
                "print('listening',flush=True)\n"
                "open(got,'wb').close()\n"
                "l.settimeout(0.05)\n"
                "while not os.path.exists(stop):\n"
                "  if mode!='accept':\n"
                "    time.sleep(0.05)\n"
                "    continue\n"
                "  try:\n"
                "    c,_=l.accept()\n"
                "  except socket.timeout:\n"
                "    continue\n"
                "  c.settimeout(2)\n"
                "  c.sendall(b'fake reply\\0')\n"
                "  try:\n"
                "    d=c.recv(65536)\n"
                "  except OSError:\n"
                "    d=b''\n"
                "  with open(got,'ab') as f: f.write(d)\n"
                "  c.close()\n") +
            " " + std::to_string(port) + " " + shq(got) + " " + shq(stop) + " " + accepts;
        FILE *p = popen(as_nobody(fake).c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[64] = "";
        ASSERT_NE(fgets(line, sizeof line, p), nullptr);
        EXPECT_STREQ(line, "listening\n");
        int st = -1;
        std::string out = run(shq(KTBD_BIN) + " -q -s debug_server_port=" + std::to_string(port) +
                                  " -e " + shq("show info") + " 2>&1",
                              &st);
        write_all(stop, "");
        pclose(p);
        EXPECT_NE(st, 0) << accepts << ": " << out;
        EXPECT_NE(out.find("held by uid 65534"), std::string::npos) << accepts << ": " << out;
        EXPECT_EQ(out.find("fake reply"), std::string::npos) << accepts << ": " << out;
        EXPECT_EQ(read_all(got), "") << accepts;
    }
}

// Without a terminal, a foreground service stops in order on SIGHUP as on SIGTERM.
TEST(KtbdLocalUsers, SighupStopsAForegroundService) {
    temp_dir d;
    int nbd = free_port(), shell = free_port();
    ktbd_child k({"-q", "-s", "nbd_server_port=" + std::to_string(nbd), "-s", "http_server_port=0",
                  "-s", "debug_server_port=" + std::to_string(shell)},
                 d.file("ktbd.log"));
    ASSERT_TRUE(k.wait_port(shell)) << read_all(d.file("ktbd.log"));
    EXPECT_EQ(k.stop(SIGHUP), 0);
    EXPECT_NE(read_all(d.file("ktbd.log")).find("SIGHUP received: stopping"), std::string::npos)
        << read_all(d.file("ktbd.log"));
}

} // namespace
