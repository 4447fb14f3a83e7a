// The program's stop with work in flight: web requests and shell sessions running scripts, NBD
// clients reading files, memory disks and URLs whose server holds or trickles its answer. The
// stop ends them all and frees nothing they still use: the service ends with status 0, and
// under ThreadSanitizer without a report.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/ktbd_child.h"
#include "common/test_util.h"
#include "common/url_slow_server.h"
#include "libdbg/http/dbg_http.h"
#include "../../src/opt/ktbd/ktbd.h"

using namespace test_util;

namespace ktbd_stop_test {

// Generous: far beyond what a stop takes, and far below what a held URL read would hold it.
constexpr int EXIT_LIMIT_MS = 60000;
// Commands in each script: thousands, so that a script still runs long after a stop that does
// not end it.
constexpr int SCRIPT_COMMANDS = 30000;

// argv: NBD port, export name, file made once the first read is answered. Reads the export
// over and over until the connection ends.
constexpr const char NBD_READER[] = R"PY(
import nbd, sys
h = nbd.NBD()
h.set_export_name(sys.argv[2])
h.connect_tcp("127.0.0.1", sys.argv[1])
h.pread(4096, 0)
open(sys.argv[3], "w").close()
try:
    while True:
        h.pread(65536, 0)
except Exception:
    pass
)PY";

// argv: NBD port, "held" or "trickle", file made once the read reaches the URL server, file made
// once the service has given that request up, and "gone" to end the NBD connection then (or
// "stay"). Serves a 1 MiB object over HTTP whose ranged reads are held or trickled
// (URL_SLOW_SERVER_PY), and reads 4 KiB of it through the NBD server (a URL export that allows
// 600 s of silence). Holds until it is killed.
const std::string URL_READER = std::string(URL_SLOW_SERVER_PY) + R"PY(
import subprocess, sys
port, mode, reached, ended, gone = sys.argv[1:6]
url_port = serve_url(mode, reached, ended)
# The NBD client is a process of its own, so that it can go as a client does.
client = subprocess.Popen([sys.executable, "-c", """
import nbd, sys
h = nbd.NBD()
h.set_export_name(sys.argv[2])
h.connect_tcp("127.0.0.1", sys.argv[1])
h.pread(4096, 4096)
""", port, "http://127.0.0.1:%d/disk.img?read_timeout=600" % url_port],
    stderr=subprocess.DEVNULL)
if gone == "gone":
    at_server.wait()
    client.kill()
threading.Event().wait()
)PY";

// argv: NBD port, "held" or "trickle", "vol_idx" or "raid", and a folder. Serves the URL of
// URL_SLOW_SERVER_PY (its reads made and given up mark "reached" and "ended" in the folder), and
// asks the NBD server for an export whose open opens that URL inside it: with "vol_idx" a volume
// of it, whose partition table is read; with "raid" an md set (a kti project in the folder) of
// which it is the member, whose superblocks are read. A held URL allows 100000 s of silence; a
// trickled one keeps the default limit, which a byte every 300 ms never reaches. How the
// handshake ended ("served" or "refused") is then written to "outcome" in the folder.
const std::string NESTED_OPENER = std::string(URL_SLOW_SERVER_PY) + R"PY(
import nbd, os, sys
port, mode, kind, d = sys.argv[1:5]
url_port = serve_url(mode, d + "/reached", d + "/ended")
member = "http://127.0.0.1:%d/disk.img" % url_port
if mode == "held": member += "?read_timeout=100000"
if kind == "vol_idx":
    name = member + ("&" if "?" in member else "?") + "vol_idx=1"
else:
    name = d + "/set.kti"
    with open(name, "w") as f:
        f.write("[base]\ntype=raid_mdadm\n\n[raid_dlist]\n0=%s\n" % member)
h = nbd.NBD()
h.set_export_name(name)
try:
    h.connect_tcp("127.0.0.1", port)
    outcome = "served"
except nbd.Error:
    outcome = "refused"
with open(d + "/outcome.tmp", "w") as f:
    f.write(outcome)
os.rename(d + "/outcome.tmp", d + "/outcome")
threading.Event().wait()
)PY";

// argv: NBD port, "held" or "trickle", and a folder. Writes 4 KiB through a write cache in memory
// over the URL of URL_SLOW_SERVER_PY (600 s of silence allowed), whose block the cache first
// fills from the URL: that read is held or trickled ("reached" and "ended" in the folder).
const std::string CACHE_WRITER = std::string(URL_SLOW_SERVER_PY) + R"PY(
import nbd, sys
port, mode, d = sys.argv[1:4]
url_port = serve_url(mode, d + "/reached", d + "/ended")
h = nbd.NBD()
h.set_export_name("http://127.0.0.1:%d/disk.img?wcache=memory&read_timeout=600" % url_port)
h.connect_tcp("127.0.0.1", port)
try:
    h.pwrite(b"w" * 4096, 4096)
except nbd.Error:
    pass
threading.Event().wait()
)PY";

// argv: NBD port and a folder. A client of its own making asks for 4 KiB of the URL of
// URL_SLOW_SERVER_PY, then ends its sending side (a half-close) and reads its reply; the URL
// server answers the read only then, in pieces over two seconds. What came is written to
// "result" in the folder: "read" for the 4 KiB, or what came instead.
const std::string HALF_CLOSER = std::string(URL_SLOW_SERVER_PY) + R"PY(
import os, socket, struct, sys
port, d = sys.argv[1:3]
gate = threading.Event()
url_port = serve_url("gated", d + "/reached", d + "/ended", gate)
name = ("http://127.0.0.1:%d/disk.img?read_timeout=600" % url_port).encode()
c = socket.create_connection(("127.0.0.1", int(port)))
def recv_n(n):
    b = b""
    while len(b) < n:
        p = c.recv(n - len(b))
        if not p: return None
        b += p
    return b
def result(text):
    with open(d + "/result.tmp", "w") as f:
        f.write(text)
    os.rename(d + "/result.tmp", d + "/result")
    threading.Event().wait()
if recv_n(18) is None: result("no greeting")
c.sendall(struct.pack(">I", 1))
data = struct.pack(">I", len(name)) + name + struct.pack(">H", 0)
c.sendall(b"IHAVEOPT" + struct.pack(">II", 7, len(data)) + data)
while True:
    h = recv_n(20)
    if h is None: result("no export")
    typ, ln = struct.unpack(">II", h[12:20])
    if ln and recv_n(ln) is None: result("no export")
    if typ == 1: break
    if typ >= 0x80000000: result("no export")
c.sendall(struct.pack(">IHHQQI", 0x25609513, 0, 0, 7, 4096, 4096))
c.shutdown(socket.SHUT_WR)
gate.set()
r = recv_n(16)
if r is None: result("no reply")
err = struct.unpack(">I", r[4:8])[0]
if err: result("error %d" % err)
data = recv_n(4096)
result("read" if data == b"k" * 4096 else "data cut short")
)PY";

// Whether file exists, once it does (or false when it does not within the wait's limit).
bool wait_made(const std::string &file) {
    return wait_file_written(file, [&] { return access(file.c_str(), F_OK) == 0; });
}

std::string py_bin() {
    return python();
}

// A script of first_line, then SCRIPT_COMMANDS commands that read the shell's registries and the
// program's settings.
std::string write_script(temp_dir &d, const std::string &name, const std::string &first_line) {
    static const char *const commands[] = {"show dvar", "show config", "show info"};
    std::string text = first_line + "\n";
    for (int i = 0; i < SCRIPT_COMMANDS; i++)
        text += std::string(commands[i % 3]) + "\n";
    write_all(d.file(name), text);
    return d.file(name);
}

// A web request that runs command, as a child (its answer is not waited for).
std::vector<std::string> web_cmd_args(int web, const std::string &command) {
    return {"-s",
            "-o",
            "/dev/null",
            "-m",
            "600",
            "http://127.0.0.1:" + std::to_string(web) + "/cmd?token=" + DBG_HTTP_TOKEN_DEF +
                "&command=" + pct_quote(command)};
}

// Waits for the service to end by itself (a stop that it runs, or one that a signal asked for);
// its exit status, or -1 when it had not ended within EXIT_LIMIT_MS.
int wait_exit(ktbd_child &k, const std::string &log) {
    int st = 0;
    const pid_t pid = k.pid;
    if (!wait_file_written(
            log, [&] { return waitpid(pid, &st, WNOHANG) == pid; }, pid, EXIT_LIMIT_MS))
        return -1;
    k.pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// What a sanitizer said in the log, or "".
std::string sanitizer_reports(const std::string &log) {
    const std::string text = read_all(log);
    for (const char *mark : {"ThreadSanitizer", "AddressSanitizer", "runtime error:"})
        if (text.find(mark) != std::string::npos) return text;
    return "";
}

// "exit" sent as the first line of a script that the web page sources: the stop that it runs
// ends the script too, and frees the shell only once the request has ended.
TEST(KtbdStop, WebScriptThatExitsEndsBeforeTheShellIsFreed) {
    temp_dir d;
    const std::string log = d.file("ktbd.log");
    const std::string script = write_script(d, "exit.sh", "exit");
    const int nbd = free_port(), web = free_port();
    ktbd_child k({"-q", "-s", "nbd_server_port=" + std::to_string(nbd), "-s",
                  "http_server_port=" + std::to_string(web), "-s", "debug_server_port=0"},
                 log);
    ASSERT_TRUE(k.wait_port(web)) << read_all(log);
    ktbd_child request("/usr/bin/curl", web_cmd_args(web, "source " + script), d.file("curl.log"));
    EXPECT_EQ(wait_exit(k, log), 0) << read_all(log);
    EXPECT_EQ(sanitizer_reports(log), "");
}

// Starts the service, its scripts in flight (and its NBD reads with nbd_reads), then SIGTERM.
void stop_with_requests(bool nbd_reads) {
    temp_dir d;
    const std::string log = d.file("ktbd.log");
    write_all(d.file("disk.img"), std::string(1 << 20, 'f'));
    const int nbd = free_port(), web = free_port(), shell = free_port();
    ktbd_child k({"-q", "-s", "nbd_server_port=" + std::to_string(nbd), "-s",
                  "http_server_port=" + std::to_string(web), "-s",
                  "debug_server_port=" + std::to_string(shell)},
                 log);
    ASSERT_TRUE(k.wait_port(web)) << read_all(log);
    ASSERT_TRUE(k.wait_port(shell)) << read_all(log);
    ASSERT_TRUE(k.wait_port(nbd)) << read_all(log);
    // Each script says it runs, then waits in a command that the stop ends; its thousands of
    // commands come after that.
    constexpr int WEB_SCRIPTS = 4;
    std::vector<std::unique_ptr<ktbd_child>> peers;
    std::vector<std::string> marks;
    for (int i = 0; i <= WEB_SCRIPTS; i++) {
        const std::string mark = d.file("script" + std::to_string(i) + ".runs");
        const std::string script = write_script(d, "script" + std::to_string(i) + ".sh",
                                                "system2 \"touch " + mark + "; sleep 1000\"");
        marks.push_back(mark);
        if (i < WEB_SCRIPTS)
            peers.push_back(
                std::make_unique<ktbd_child>("/usr/bin/curl", web_cmd_args(web, "source " + script),
                                             d.file("curl" + std::to_string(i) + ".log")));
        else
            peers.push_back(std::make_unique<ktbd_child>(
                std::vector<std::string>{"-q", "-s", "debug_server_port=" + std::to_string(shell),
                                         "-e", "source " + script},
                d.file("shell.log")));
    }
    const std::vector<std::string> exports = {d.file("disk.img"), "dev://umem_disk?size=16M"};
    for (size_t i = 0; nbd_reads && i < exports.size(); i++) {
        marks.push_back(d.file("nbd" + std::to_string(i) + ".reads"));
        peers.push_back(std::make_unique<ktbd_child>(
            py_bin(),
            std::vector<std::string>{"-c", NBD_READER, std::to_string(nbd), exports[i],
                                     marks.back()},
            d.file("nbd" + std::to_string(i) + ".log")));
    }
    if (nbd_reads) {
        marks.push_back(d.file("url.held"));
        peers.push_back(std::make_unique<ktbd_child>(
            py_bin(),
            std::vector<std::string>{"-c", URL_READER, std::to_string(nbd), "held", marks.back(),
                                     d.file("url.ended"), "stay"},
            d.file("url.log")));
    }
    for (const std::string &mark : marks)
        ASSERT_TRUE(wait_made(mark)) << mark << "\n" << read_all(log);
    kill(k.pid, SIGTERM);
    EXPECT_EQ(wait_exit(k, log), 0) << read_all(log);
    EXPECT_EQ(sanitizer_reports(log), "");
}

// SIGTERM while web requests and a debug shell session run scripts, alone and beside NBD clients
// reading a file, a memory disk and a URL whose server holds its answer: every one of them ends,
// and the service with status 0.
TEST(KtbdStop, SigtermWithEveryKindOfRequestInFlight) {
    for (const bool nbd_reads : {false, true}) {
        SCOPED_TRACE(nbd_reads ? "scripts and NBD reads" : "scripts");
        stop_with_requests(nbd_reads);
    }
}

// A URL export's read in progress follows the stop, whatever its server does: one that never
// answers (held until the test ends) and one that sends a byte every 300 ms would otherwise
// hold the stop for the export's 600 s of allowed silence, or for the 20 minutes of the
// trickle.
TEST(KtbdStop, UrlReadInProgressFollowsTheStop) {
    for (const char *mode : {"held", "trickle"}) {
        SCOPED_TRACE(mode);
        temp_dir d;
        const std::string log = d.file("ktbd.log");
        const int nbd = free_port();
        ktbd_child k(nbd_readonly_args(nbd), log);
        ASSERT_TRUE(k.wait_port(nbd)) << read_all(log);
        const std::string reached = d.file("url.reached");
        ktbd_child reader(
            py_bin(),
            {"-c", URL_READER, std::to_string(nbd), mode, reached, d.file("url.ended"), "stay"},
            d.file("reader.log"));
        ASSERT_TRUE(wait_made(reached)) << read_all(d.file("reader.log")) << read_all(log);
        const auto asked = std::chrono::steady_clock::now();
        kill(k.pid, SIGTERM);
        EXPECT_EQ(wait_exit(k, log), 0) << read_all(log);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - asked)
                              .count();
        RecordProperty(std::string("stop_ms_") + mode, std::to_string(took));
        EXPECT_EQ(sanitizer_reports(log), "");
    }
}

// The same reads end when their NBD client goes: the service closes its request to the URL
// server instead of holding it (and the connection's place) for as long as that server does.
TEST(KtbdStop, UrlReadEndsWithItsClient) {
    for (const char *mode : {"held", "trickle"}) {
        SCOPED_TRACE(mode);
        temp_dir d;
        const std::string log = d.file("ktbd.log");
        const int nbd = free_port();
        ktbd_child k(nbd_readonly_args(nbd), log);
        ASSERT_TRUE(k.wait_port(nbd)) << read_all(log);
        const std::string ended = d.file("url.ended");
        ktbd_child reader(
            py_bin(),
            {"-c", URL_READER, std::to_string(nbd), mode, d.file("url.reached"), ended, "gone"},
            d.file("reader.log"));
        const bool given_up = wait_file_written(
            ended, [&] { return access(ended.c_str(), F_OK) == 0; }, -1, EXIT_LIMIT_MS);
        EXPECT_TRUE(given_up) << read_all(d.file("reader.log")) << read_all(log);
        // A service still in the read would hold a stop as long: it is killed instead.
        if (!given_up) continue;
        EXPECT_EQ(k.stop(), 0) << read_all(log);
        EXPECT_EQ(sanitizer_reports(log), "");
    }
}

// Opens made inside an open wait on a server no longer than the open itself may: the partition
// table that vol_idx reads and the md superblocks of a RAID set's member, each on a URL whose
// server holds or trickles its answer. The handshake ends at its deadline (10 s), refused, and
// the service gives its request to the URL server up; a stop during such opens ends the service
// at once. Without that, each would wait for the URL's own limit (100000 s, or the minutes of a
// trickled sector), so ending within EXIT_LIMIT_MS tells the two apart.
TEST(KtbdStop, NestedOpensEndWithTheHandshakeAndTheStop) {
    struct opener_case {
        const char *kind;
        const char *mode;
    };
    const opener_case cases[] = {
        {"vol_idx", "held"}, {"vol_idx", "trickle"}, {"raid", "held"}, {"raid", "trickle"}};
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop" : "handshake deadline");
        temp_dir d;
        const std::string log = d.file("ktbd.log");
        const int nbd = free_port();
        ktbd_child k(nbd_readonly_args(nbd), log);
        ASSERT_TRUE(k.wait_port(nbd)) << read_all(log);
        std::vector<std::unique_ptr<ktbd_child>> openers;
        std::vector<std::string> dirs;
        for (const opener_case &c : cases) {
            dirs.push_back(d.file(std::string(c.kind) + "_" + c.mode));
            ASSERT_EQ(mkdir(dirs.back().c_str(), 0700), 0);
            openers.push_back(std::make_unique<ktbd_child>(
                py_bin(),
                std::vector<std::string>{"-c", NESTED_OPENER, std::to_string(nbd), c.mode, c.kind,
                                         dirs.back()},
                dirs.back() + "/opener.log"));
        }
        for (size_t i = 0; i < dirs.size(); i++) {
            SCOPED_TRACE(dirs[i]);
            ASSERT_TRUE(wait_made(dirs[i] + "/reached"))
                << read_all(dirs[i] + "/opener.log") << read_all(log);
            if (stop) continue;
            const std::string outcome = dirs[i] + "/outcome";
            EXPECT_TRUE(wait_file_written(
                outcome, [&] { return access(outcome.c_str(), F_OK) == 0; }, -1, EXIT_LIMIT_MS))
                << "the handshake did not end";
            EXPECT_EQ(read_all(outcome), "refused");
            EXPECT_TRUE(wait_made(dirs[i] + "/ended")) << "the URL request was not given up";
        }
        kill(k.pid, SIGTERM);
        EXPECT_EQ(wait_exit(k, log), 0) << read_all(log);
        EXPECT_EQ(sanitizer_reports(log), "");
    }
}

// A write through a write cache over a URL first fills its block from the URL; that read of a
// device opened read-only follows the stop as a read request does, whether the URL server holds
// it (600 s allowed) or trickles it (the 1 MiB block at a byte every 300 ms).
TEST(KtbdStop, CacheFillOfAWriteFollowsTheStop) {
    for (const char *mode : {"held", "trickle"}) {
        SCOPED_TRACE(mode);
        temp_dir d;
        const std::string log = d.file("ktbd.log");
        const int nbd = free_port();
        ktbd_child k(nbd_writable_args(nbd), log);
        ASSERT_TRUE(k.wait_port(nbd)) << read_all(log);
        ktbd_child writer(py_bin(), {"-c", CACHE_WRITER, std::to_string(nbd), mode, d.path()},
                          d.file("writer.log"));
        ASSERT_TRUE(wait_made(d.file("reached")))
            << read_all(d.file("writer.log")) << read_all(log);
        kill(k.pid, SIGTERM);
        EXPECT_EQ(wait_exit(k, log), 0) << read_all(log);
        EXPECT_EQ(sanitizer_reports(log), "");
    }
}

// A client that ends its sending side after its read request still waits for the reply, and
// gets it: a half-close is not the client's end, so the URL read it waits for goes on.
TEST(KtbdStop, HalfClosedClientGetsItsUrlRead) {
    temp_dir d;
    const std::string log = d.file("ktbd.log");
    const int nbd = free_port();
    ktbd_child k({"-q", "-s", "nbd_server_port=" + std::to_string(nbd), "-s", "http_server_port=0",
                  "-s", "debug_server_port=0"},
                 log);
    ASSERT_TRUE(k.wait_port(nbd)) << read_all(log);
    ktbd_child client(py_bin(), {"-c", HALF_CLOSER, std::to_string(nbd), d.path()},
                      d.file("client.log"));
    const std::string result = d.file("result");
    ASSERT_TRUE(wait_file_written(
        result, [&] { return access(result.c_str(), F_OK) == 0; }, -1, EXIT_LIMIT_MS))
        << read_all(d.file("client.log")) << read_all(log);
    EXPECT_EQ(read_all(result), "read") << read_all(log);
    EXPECT_EQ(k.stop(), 0) << read_all(log);
    EXPECT_EQ(sanitizer_reports(log), "");
}

// One debug shell session shows the last log lines over and over while clients connect and
// other threads log: the reader copies the lines under the logger's lock.
TEST(KtbdStop, LastLogLinesReadWhileOthersLog) {
    temp_dir d;
    const std::string log = d.file("ktbd.log");
    std::string text;
    for (int i = 0; i < 2000; i++)
        text += "show llog\n";
    write_all(d.file("llog.sh"), text);
    const int nbd = free_port(), web = free_port(), shell = free_port();
    ktbd_child k({"-q", "-l", "verb", "-s", "nbd_server_port=" + std::to_string(nbd), "-s",
                  "http_server_port=" + std::to_string(web), "-s",
                  "debug_server_port=" + std::to_string(shell)},
                 log);
    ASSERT_TRUE(k.wait_port(shell)) << read_all(log);
    ASSERT_TRUE(k.wait_port(web)) << read_all(log);
    ktbd_child reader({"-q", "-s", "debug_server_port=" + std::to_string(shell), "-e",
                       "source " + d.file("llog.sh")},
                      d.file("reader.log"));
    // Connections to the NBD port and web requests, each logged by threads of their own, for as
    // long as the session reads.
    int st = 0;
    int rounds = 0;
    while (waitpid(reader.pid, &st, WNOHANG) != reader.pid) {
        tcp_port_answers(nbd);
        run("curl -s -o /dev/null " +
            shq("http://127.0.0.1:" + std::to_string(web) + "/cmd?token=" + DBG_HTTP_TOKEN_DEF +
                "&command=show%20info"));
        rounds++;
    }
    reader.pid = -1;
    EXPECT_GT(rounds, 0);
    EXPECT_EQ(k.stop(), 0) << read_all(log);
    EXPECT_EQ(sanitizer_reports(log), "");
}

} // namespace ktbd_stop_test

namespace ktbd_stop_test {

// The ports of a service with the web page and the debug shell on ports of their own, the
// arguments that start it logging at level verb, and its clients.
struct service_ports {
    int nbd = free_port(), web = free_port(), shell = free_port();

    std::vector<std::string> args() const {
        return {"-q",
                "-l",
                "verb",
                "-s",
                "nbd_server_port=" + std::to_string(nbd),
                "-s",
                "http_server_port=" + std::to_string(web),
                "-s",
                "debug_server_port=" + std::to_string(shell)};
    }
    // A client that runs command through the web page or the debug shell (-e), as a child.
    std::unique_ptr<ktbd_child> ask(bool web_page, const std::string &command,
                                    const std::string &log) const {
        if (web_page)
            return std::make_unique<ktbd_child>("/usr/bin/curl", web_cmd_args(web, command), log);
        return std::make_unique<ktbd_child>(
            std::vector<std::string>{"-q", "-s", "debug_server_port=" + std::to_string(shell), "-e",
                                     command},
            log);
    }
    // What command answers through the web page or the debug shell, run to its end.
    std::string answer(bool web_page, const std::string &command) const {
        if (web_page)
            return run("curl -s -m 60 " +
                       shq("http://127.0.0.1:" + std::to_string(web) +
                           "/cmd?token=" + DBG_HTTP_TOKEN_DEF + "&command=" + pct_quote(command)));
        return run(shq(KTBD_BIN) + " -q -s debug_server_port=" + std::to_string(shell) + " -e " +
                   shq(command) + " 2>&1");
    }
};

// Such a service, its standard error in log.
struct served : service_ports {
    std::unique_ptr<ktbd_child> k;

    explicit served(const std::string &log) { k = std::make_unique<ktbd_child>(args(), log); }
    bool up() { return k->wait_port(web) && k->wait_port(shell) && k->wait_port(nbd); }
};

// The environment variable of the program's test hooks, set for the services a test starts.
struct test_hooks {
    explicit test_hooks(const char *words) { setenv("KT_TEST_HOOKS", words, 1); }
    ~test_hooks() { unsetenv("KT_TEST_HOOKS"); }
};

// A command that waits on what only the stop ends: a script read from a FIFO that nobody writes,
// and a command whose child left for a session of its own, keeping the output pipe. Asked through
// the debug shell and through the web page, each ends with the service at SIGTERM.
TEST(KtbdStopWaits, CommandsThatWaitFollowTheStop) {
    for (const bool fifo : {true, false}) {
        for (const bool web_page : {false, true}) {
            SCOPED_TRACE(std::string(fifo ? "source of a FIFO" : "system2 of an escaped child") +
                         (web_page ? " from the web page" : " from the debug shell"));
            temp_dir d;
            const std::string log = d.file("ktbd.log");
            const std::string pipe = d.file("script.fifo"), mark = d.file("escaped.runs"),
                              pid_file = d.file("escaped.pid");
            ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
            write_all(d.file("escape.sh"), "setsid sh -c 'echo $$ > " + pid_file +
                                               "; exec sleep 100000' &\ntouch " + mark + "\n");
            const std::string command =
                fifo ? "source " + pipe : "system2 \"sh " + d.file("escape.sh") + "\"";
            served s(log);
            ASSERT_TRUE(s.up()) << read_all(log);
            auto peer = s.ask(web_page, command, d.file("peer.log"));
            if (fifo)
                ASSERT_TRUE(wait_file_written(log, [&] {
                    return read_all(log).find("[" + command + "]") != std::string::npos;
                })) << read_all(log);
            else
                ASSERT_TRUE(wait_made(mark) && wait_made(pid_file)) << read_all(log);
            kill(s.k->pid, SIGTERM);
            EXPECT_EQ(wait_exit(*s.k, log), 0) << read_all(log);
            EXPECT_EQ(sanitizer_reports(log), "");
            if (!fifo) kill(atoi(read_all(pid_file).c_str()), SIGKILL);
        }
    }
}

// "exit" whose stop cannot have a thread of its own (thread creation refused) says so and fails:
// the stop never runs on the session's own thread, which it would wait for, and the service
// goes on serving both its pages and its shell until SIGTERM stops it.
TEST(KtbdStopExit, ExitWithoutItsStopThreadFailsAndServiceGoesOn) {
    test_hooks hooks("refuse_thread=sh_stop");
    for (const bool web_page : {false, true}) {
        SCOPED_TRACE(web_page ? "from the web page" : "from the debug shell");
        temp_dir d;
        const std::string log = d.file("ktbd.log");
        served s(log);
        ASSERT_TRUE(s.up()) << read_all(log);
        EXPECT_NE(s.answer(web_page, "exit").find("the service goes on"), std::string::npos)
            << read_all(log);
        for (const bool page : {false, true})
            EXPECT_NE(s.answer(page, "show info").find("ver="), std::string::npos) << read_all(log);
        EXPECT_TRUE(tcp_port_answers(s.nbd));
        kill(s.k->pid, SIGTERM);
        EXPECT_EQ(wait_exit(*s.k, log), 0) << read_all(log);
        EXPECT_EQ(sanitizer_reports(log), "");
    }
}

// argv: port, file made once 200 exchanges were made, "web" or "shell". Threads open
// connections as fast as they can: to the web page each sends a header block that is no request
// (read whole, refused, then handed to the drain), to the debug shell each runs one command and
// ends. Runs until it is killed.
constexpr const char FLOOD[] = R"PY(
import socket, sys, threading
port, mark, kind = int(sys.argv[1]), sys.argv[2], sys.argv[3]
if kind == "web":
    payload = b"NOT A REQUEST\r\n" + (b"X-Pad: " + b"p" * 1000 + b"\r\n") * 40 + b"\r\n"
else:
    payload = b"show info\n"
lock = threading.Lock()
done = [0]
def run():
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(payload)
            s.shutdown(socket.SHUT_WR)
            while s.recv(4096):
                pass
            s.close()
        except OSError:
            pass
        with lock:
            done[0] += 1
            if done[0] == 200:
                open(mark, "w").close()
for _ in range(32):
    threading.Thread(target=run, daemon=True).start()
threading.Event().wait()
)PY";

// Stops in the middle of floods of refused web requests and of debug shell sessions: every
// handle the stop ends (a request's channel, a session's) is one that its owner set or cleared
// under the lock the stop reads it with; ThreadSanitizer says so over several stops.
TEST(KtbdStopFloods, StopDuringFloodsOfRequestsAndSessions) {
    constexpr int ROUNDS = 4;
    for (const bool web_page : {true, false}) {
        for (int round = 0; round < ROUNDS; round++) {
            SCOPED_TRACE(std::string(web_page ? "refused web requests" : "debug shell sessions") +
                         ", round " + std::to_string(round));
            temp_dir d;
            const std::string log = d.file("ktbd.log");
            served s(log);
            ASSERT_TRUE(s.up()) << read_all(log);
            const std::string mark = d.file("flooding");
            ktbd_child flood(py_bin(),
                             {"-c", FLOOD, std::to_string(web_page ? s.web : s.shell), mark,
                              web_page ? "web" : "shell"},
                             d.file("flood.log"));
            ASSERT_TRUE(wait_made(mark)) << read_all(d.file("flood.log")) << read_all(log);
            kill(s.k->pid, SIGTERM);
            EXPECT_EQ(wait_exit(*s.k, log), 0) << read_all(log);
            EXPECT_EQ(sanitizer_reports(log), "");
        }
    }
}

// Holds a debug shell session in the test function hold (one of the "hold" hook's), stops the
// service with SIGTERM and checks that the stop's bound (bound_ms) ended it: the exit status, the
// time, and the report of the threads still running with what they wait on.
void stop_held_past_its_bound(const char *hold, int32_t bound_ms) {
    temp_dir d;
    const std::string log = d.file("ktbd.log");
    served s(log);
    ASSERT_TRUE(s.up()) << read_all(log);
    auto peer = s.ask(false, std::string("call ") + hold, d.file("peer.log"));
    ASSERT_TRUE(wait_file_written(log, [&] {
        return read_all(log).find(std::string(hold) + ": holds") != std::string::npos;
    })) << read_all(log);
    const auto asked = std::chrono::steady_clock::now();
    kill(s.k->pid, SIGTERM);
    EXPECT_EQ(wait_exit(*s.k, log), KTBD_EXIT_STOP_FORCED) << read_all(log);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - asked)
                          .count();
    EXPECT_GE(took, bound_ms);
    const std::string text = read_all(log);
    EXPECT_NE(text.find("stop not done after " + std::to_string(bound_ms) + " ms"),
              std::string::npos)
        << text;
    // The session's thread and what it waits on, and the stop waiting for the debug shell.
    EXPECT_NE(text.find("netsh_srv"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("waits on: the test function ") + hold), std::string::npos)
        << text;
    EXPECT_NE(text.find("waits on: the stop: debug shell sessions"), std::string::npos) << text;
}

// A stop held by a wait that the orderly stop cannot end (the test function "hold", which
// ignores every stop) ends at the stop's bound: the log names the threads still running and what
// they wait on, and the exit status says that the stop was forced.
TEST(KtbdStopBound, StopHeldPastItsBoundEndsTheProcess) {
    test_hooks hooks("hold");
    stop_held_past_its_bound("hold", KTBD_STOP_BOUND_MS);
}

} // namespace ktbd_stop_test

namespace ktbd_stop_test {

// The service with its console on a pseudo-terminal (TERM as given) and its log (standard
// error) in a file; what it draws on the terminal is read all along, so that it never waits on
// a full terminal.
struct console_service {
    service_ports ports;
    pid_t pid = -1;
    int master = -1;
    int wake[2] = {-1, -1};
    std::thread reader;
    std::mutex mx;
    std::condition_variable cv;
    std::string screen; // under mx

    console_service(const std::string &term, const std::string &log) {
        if (pipe(wake) != 0) return;
        std::vector<std::string> args = ports.args();
        args.insert(args.begin(), KTBD_BIN);
        winsize ws{};
        ws.ws_row = 24;
        ws.ws_col = 120;
        pid = forkpty(&master, nullptr, nullptr, &ws);
        if (pid == 0) {
            setenv("TERM", term.c_str(), 1);
            if (!freopen(log.c_str(), "w", stderr)) _exit(126);
            std::vector<char *> av;
            for (const std::string &a : args)
                av.push_back(const_cast<char *>(a.c_str()));
            av.push_back(nullptr);
            execv(av[0], av.data());
            _exit(127);
        }
        reader = std::thread([this] {
            for (;;) {
                pollfd p[2] = {{master, POLLIN, 0}, {wake[0], POLLIN, 0}};
                if (poll(p, 2, -1) < 0 && errno != EINTR) return;
                if (p[1].revents) return;
                if (!p[0].revents) continue;
                char b[4096];
                const ssize_t n = read(master, b, sizeof b);
                if (n <= 0) return; // the terminal's last user ended
                std::lock_guard<std::mutex> lk(mx);
                screen.append(b, (size_t)n);
                cv.notify_all();
            }
        });
    }
    console_service(const console_service &) = delete;
    console_service &operator=(const console_service &) = delete;
    ~console_service() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (wake[1] >= 0) (void)!write(wake[1], "x", 1);
        if (reader.joinable()) reader.join();
        for (int fd : {master, wake[0], wake[1]})
            if (fd >= 0) close(fd);
    }
    // Whether the console shows its prompt (it reads a line then) within EXIT_LIMIT_MS.
    bool prompt_shown() {
        std::unique_lock<std::mutex> lk(mx);
        return cv.wait_for(lk, std::chrono::milliseconds(EXIT_LIMIT_MS),
                           [&] { return screen.find(KTBD_PROMPT) != std::string::npos; });
    }
    // The exit status once the service has ended by itself, or -1 when it had not within
    // EXIT_LIMIT_MS.
    int wait_exit(const std::string &log) {
        int st = 0;
        const pid_t p = pid;
        if (!wait_file_written(
                log, [&] { return waitpid(p, &st, WNOHANG) == p; }, p, EXIT_LIMIT_MS))
            return -1;
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
};

// A stop from any door ends the console too, in every terminal mode: SIGTERM, and "exit" over
// the web page and over the debug shell. The console then gives the terminal back and the
// service ends with status 0, long before the stop's bound (whose end is status 252).
TEST(KtbdStopConsole, EveryDoorEndsTheConsoleInEveryTerminalMode) {
    enum door { sigterm, web_exit, shell_exit };
    for (const char *term : {"xterm", "dumb"}) {
        for (const door how : {sigterm, web_exit, shell_exit}) {
            SCOPED_TRACE(std::string("TERM=") + term + ", " +
                         (how == sigterm    ? "SIGTERM"
                          : how == web_exit ? "exit over the web page"
                                            : "exit over the debug shell"));
            temp_dir d;
            const std::string log = d.file("ktbd.log");
            console_service c(term, log);
            ASSERT_GT(c.pid, 0);
            ASSERT_TRUE(c.prompt_shown()) << c.screen << read_all(log);
            ASSERT_TRUE(tcp_port_answers(c.ports.web) && tcp_port_answers(c.ports.shell))
                << read_all(log);
            if (how == sigterm)
                kill(c.pid, SIGTERM);
            else
                c.ports.answer(how == web_exit, "exit");
            EXPECT_EQ(c.wait_exit(log), 0) << read_all(log);
            EXPECT_EQ(sanitizer_reports(log), "");
        }
    }
}

// A job of "system2" that asks for a command during the stop. argv: "web" or "shell", its port,
// a file made once it is ready, the command, a file for the answer, the web page's token. It
// connects first and sends all of its request but the end (the web request's last line end, the
// shell line's "\n"); the stop's SIGTERM, which the job outlives, sends the end at once, and the
// job ends. A child in a session of its own, out of the stop's reach, says that they are ready
// and reads the answer (whatever came before the connection ended, or the reply mark) into the
// file.
constexpr const char IN_STOP[] = R"PY(
import os, signal, socket, sys, urllib.parse
kind, port, ready, command, out, token = sys.argv[1:7]
s = socket.create_connection(("127.0.0.1", int(port)))
if kind == "web":
    s.sendall(("GET /cmd?token=%s&command=%s HTTP/1.0\r\nHost: 127.0.0.1\r\n" %
               (token, urllib.parse.quote(command))).encode())
    end = b"\r\n"
else:
    s.sendall(command.encode())
    end = b"\n"
termed = []
signal.signal(signal.SIGTERM, lambda *a: termed.append(1))
if os.fork() == 0:
    os.setsid()
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    open(ready, "w").close()
    got = b""
    s.settimeout(120)
    try:
        while True:
            b = s.recv(4096)
            got += b
            if not b or (kind == "shell" and b"\0" in b):
                break
    except OSError:
        pass
    with open(out + ".tmp", "wb") as f:
        f.write(got)
    os.rename(out + ".tmp", out)
    os._exit(0)
while not termed:
    signal.pause()
s.sendall(end)
)PY";

// A script read from a FIFO that nobody writes, asked for from the web page or the debug shell
// once the stop has begun (its request ends while the stop gives the job that asks its grace):
// no command starts then, so it never runs, the web page says why, and the service ends with
// status 0 (a script started then would hold the stop until its bound, status 252).
TEST(KtbdStopGrace, ScriptAskedForDuringTheStopIsRefused) {
    for (const bool web_page : {false, true}) {
        SCOPED_TRACE(web_page ? "from the web page" : "from the debug shell");
        temp_dir d;
        const std::string log = d.file("ktbd.log");
        const std::string pipe = d.file("script.fifo"), ready = d.file("job.ready"),
                          answer = d.file("answer");
        ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
        write_all(d.file("job.py"), IN_STOP);
        served s(log);
        ASSERT_TRUE(s.up()) << read_all(log);
        const std::string job =
            shq(py_bin()) + " " + shq(d.file("job.py")) + " " + (web_page ? "web " : "shell ") +
            std::to_string(web_page ? s.web : s.shell) + " " + shq(ready) + " " +
            shq("source " + pipe) + " " + shq(answer) + " " + DBG_HTTP_TOKEN_DEF;
        auto asker = s.ask(false, "system2 " + shq(job), d.file("job.log"));
        ASSERT_TRUE(wait_made(ready)) << read_all(d.file("job.log")) << read_all(log);
        kill(s.k->pid, SIGTERM);
        EXPECT_EQ(wait_exit(*s.k, log), 0) << read_all(log);
        const std::string text = read_all(log);
        EXPECT_EQ(text.find("func=[source]"), std::string::npos) << text;
        ASSERT_TRUE(wait_made(answer)) << text;
        if (web_page)
            EXPECT_NE(read_all(answer).find("the service is stopping"), std::string::npos)
                << read_all(answer) << "\n"
                << text;
        EXPECT_EQ(sanitizer_reports(log), "");
    }
}

// A script read from a FIFO whose writer sends blank lines, or lines of blanks, without end:
// the script asks the stop at every line, so SIGTERM ends it, and the service with status 0.
TEST(KtbdStopBlankLines, ScriptOfEndlessBlankLinesFollowsTheStop) {
    for (const char *blank : {"", "   "}) {
        SCOPED_TRACE(std::string("lines of \"") + blank + "\"");
        temp_dir d;
        const std::string log = d.file("ktbd.log");
        const std::string pipe = d.file("script.fifo");
        ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
        served s(log);
        ASSERT_TRUE(s.up()) << read_all(log);
        auto peer = s.ask(false, "source " + pipe, d.file("peer.log"));
        // One command first, seen in the log once the script runs; the blank lines follow.
        ktbd_child writer("/bin/sh",
                          {"-c", "exec > \"$2\"; echo 'echo blank-lines-begin'; exec yes \"$1\"",
                           "sh", blank, pipe},
                          d.file("writer.log"));
        ASSERT_TRUE(wait_file_written(log, [&] {
            return read_all(log).find("cmd=[echo blank-lines-begin]") != std::string::npos;
        })) << read_all(log);
        kill(s.k->pid, SIGTERM);
        EXPECT_EQ(wait_exit(*s.k, log), 0) << read_all(log);
        EXPECT_EQ(sanitizer_reports(log), "");
    }
}

// The stop's bound ends the process at its time (a short one here) whatever a stuck thread
// holds, standard input's stream lock included: its report is written with plain writes, and the
// process ends without flushing a stream.
TEST(KtbdStopBoundLocks, BoundEndsTheProcessWhateverAThreadHolds) {
    constexpr int32_t kBoundMs = 3000;
    test_hooks hooks(
        ("hold," + std::string(KTBD_STOP_BOUND_HOOK) + "=" + std::to_string(kBoundMs)).c_str());
    for (const char *hold : {"hold_stdin", "hold"}) {
        SCOPED_TRACE(hold);
        stop_held_past_its_bound(hold, kBoundMs);
    }
}

} // namespace ktbd_stop_test

namespace ktbd_stop_test {

// Ctrl-C typed into the console's line editor asks the one stop and the process ends through it
// with status 0: alone, and while another door's stop (SIGTERM) runs, which the test hook holds
// until the console has ended, so that the key surely meets that stop in progress. Nothing is
// freed that the stop still uses (no sanitizer report).
TEST(KtbdStopCtrlC, CtrlCInTheEditorEndsThroughTheOneStop) {
    test_hooks hooks(KTBD_HOLD_STOP_HOOK);
    for (const bool stop_first : {false, true}) {
        SCOPED_TRACE(stop_first ? "while a SIGTERM's stop runs" : "alone");
        temp_dir d;
        const std::string log = d.file("ktbd.log");
        console_service c("xterm", log);
        ASSERT_GT(c.pid, 0);
        ASSERT_TRUE(c.prompt_shown()) << c.screen << read_all(log);
        if (stop_first) {
            kill(c.pid, SIGTERM);
            ASSERT_TRUE(wait_file_written(log, [&] {
                return read_all(log).find("the stop is held until the console ends") !=
                       std::string::npos;
            })) << read_all(log);
        }
        ASSERT_EQ(write(c.master, "\x03", 1), 1);
        EXPECT_EQ(c.wait_exit(log), 0) << read_all(log);
        EXPECT_EQ(sanitizer_reports(log), "");
    }
}

} // namespace ktbd_stop_test
