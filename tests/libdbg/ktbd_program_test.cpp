// The ktbd program end to end: options, the configuration dump, serving a temporary file to
// nbdinfo, nbdcopy and qemu-img, the debug web routes over curl, the instance check and the
// stop by SIGTERM.
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/ktbd_child.h"
#include "libpal/os/os_test_hook.h"
#include "common/test_util.h"
#include "ktbd_drivers.h"
#include "../../src/opt/ktbd/ktbd.h"

using namespace test_util;

namespace {

std::string bin() {
    return shq(KTBD_BIN);
}

TEST(KtbdProgram, OptionsAndDump) {
    int st = -1;
    EXPECT_EQ(run(bin() + " -v 2>/dev/null", &st), "1.2.6.0\n");
    EXPECT_EQ(st, 0);
    std::string list = run(bin() + " -s list 2>&1 >/dev/null", &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(
        list.find("support the following key settings\nnbd_server_port\nnbd_readonly_flag\n"
                  "http_server_port\ndebug_server_port\ndebug_server_addr\ndaemon_close_all_fd\n"),
        std::string::npos)
        << list;
    std::string help = run(bin() + " -h 2>&1", &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(help.find("Usage: ktbd [opt] [arguments] ...\n\t-c [config_file]  set config file\n"),
              std::string::npos);
    run(bin() + " -w 2>&1", &st);
    EXPECT_EQ(st, 1);
    run(bin() + " -z 2>&1", &st);
    EXPECT_EQ(st, 1);
    temp_dir d;
    write_all(d.file("k.ini"), "[ktbd]\nnbd_server_port = 12345\n[debug]\n"
                               "http_server_addr = my addr\n");
    std::string dump = run(bin() + " -q -p -c " + d.file("k.ini") + " 2>/dev/null", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(dump.rfind("nbd_server_port=12345\nnbd_server_address=''\nhttp_server_port=0\n"
                         "http_server_addr='my addr'\ndebug_server_port=0\ndebug_server_addr=''\n"
                         "panic_dump_dir=''\nlog_level=",
                         0),
              0u)
        << dump;
    // -s wins over the file.
    dump = run(bin() + " -q -p -c " + d.file("k.ini") + " -s nbd_server_port=777 2>/dev/null");
    EXPECT_EQ(dump.rfind("nbd_server_port=777\n", 0), 0u);
}

TEST(KtbdProgram, ServesAFileAndTheWebRoutes) {
    temp_dir d;
    std::string img = d.file("disk.img");
    run("head -c 4194304 /dev/urandom > " + img);
    int nbd = free_port(), web = free_port();
    write_all(d.file("k.ini"),
              "[ktbd]\nnbd_server_port = " + std::to_string(nbd) +
                  "\nnbd_readonly = maybe\n[debug]\nhttp_server_port = " + std::to_string(web) +
                  "\nhttp_server_user = op\nhttp_server_pwd = pw\n");
    ktbd_child k({"-q", "-c", d.file("k.ini")}, d.file("ktbd.log"));
    ASSERT_TRUE(k.wait_port(nbd)) << read_all(d.file("ktbd.log"));
    ASSERT_TRUE(k.wait_port(web));
    std::string uri = "nbd://127.0.0.1:" + std::to_string(nbd) + "/" +
                      rtrim(run(python() +
                                " -c 'import urllib.parse,sys;print(urllib.parse.quote(sys.argv[1],"
                                "safe=\"\"))' " +
                                shq(img)));
    int st = -1;
    std::string info = run("nbdinfo " + shq(uri) + " 2>&1", &st);
    EXPECT_EQ(st, 0) << info;
    EXPECT_NE(info.find("export-size: 4194304"), std::string::npos) << info;
    // An unknown read-only word keeps the exports read-only.
    EXPECT_NE(info.find("is_read_only: true"), std::string::npos);
    run("qemu-img compare -f raw -F raw " + img + " " + shq(uri) + " 2>&1", &st);
    EXPECT_EQ(st, 0);
    run("nbdcopy " + shq(uri) + " " + d.file("copy.img") + " 2>&1", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(read_all(d.file("copy.img")), read_all(img));
    // The web routes ask for the configured credentials, on the loopback address.
    std::string base = "http://127.0.0.1:" + std::to_string(web);
    std::string out = run("curl -s -i " + base + "/config");
    EXPECT_EQ(out.rfind("HTTP/1.1 401 Please Authenticate", 0), 0u) << out;
    EXPECT_NE(out.find("realm=\"kolte\""), std::string::npos);
    out = run("curl -s -u op:pw " + base + "/config");
    EXPECT_NE(out.find("\"name\":\"nbd_readonly_flag\""), std::string::npos) << out;
    out = run("curl -s -u op:pw " +
              shq(base + "/update?token=47365174&name=nbd_readonly_flag&value=0"));
    EXPECT_NE(out.find("\"success\" : true"), std::string::npos) << out;
    info = run("nbdinfo " + shq(uri) + " 2>&1");
    EXPECT_NE(info.find("is_read_only: false"), std::string::npos) << info;
    EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' " + base + "/favicon.ico"), "200");
    // Commands run through the shell; the answer is one JSON object.
    out = run("curl -s -u op:pw " + shq(base + "/cmd?token=47365174&command=help"));
    EXPECT_NE(out.find("Show the status of the program"), std::string::npos) << out;
    EXPECT_EQ(out.rfind("[{\"resp\":\"", 0), 0u);
    // A second instance finds the first on its NBD port.
    run(bin() + " -q -c " + d.file("k.ini") + " 2>/dev/null", &st);
    EXPECT_EQ(st, 1);
    // SIGUSR1 is logged outside a signal handler (a sanitizer build that saw the logger run
    // inside one would end with its own status) and the service runs on to the stop below.
    const std::string usr1 = "signo=" + std::to_string(SIGUSR1) + " [USR1] unprocessed";
    kill(k.pid, SIGUSR1);
    EXPECT_TRUE(wait_file_written(
        d.file("ktbd.log"), [&] { return count_of(read_all(d.file("ktbd.log")), usr1) == 1; },
        k.pid));
    EXPECT_EQ(k.stop(SIGTERM), 0) << read_all(d.file("ktbd.log"));
    EXPECT_FALSE(tcp_port_answers(nbd));
}

TEST(KtbdProgram, WebExitStopsTheService) {
    temp_dir d;
    int nbd = free_port(), web = free_port();
    ktbd_child k({"-q", "-s", "nbd_server_port=" + std::to_string(nbd), "-s",
                  "http_server_port=" + std::to_string(web), "-s", "debug_server_port=0"},
                 d.file("ktbd.log"));
    ASSERT_TRUE(k.wait_port(nbd));
    ASSERT_TRUE(k.wait_port(web));
    run("curl -s " +
        shq("http://127.0.0.1:" + std::to_string(web) + "/cmd?token=47365174&command=exit"));
    int st = 0;
    ASSERT_EQ(waitpid(k.pid, &st, 0), k.pid);
    k.pid = -1;
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

// The debug shell serves the running instance, and -e is its client: a command's reply comes
// back from the instance, and "exit" sent that way stops it.
TEST(KtbdProgram, DebugShellAndItsClient) {
    temp_dir d;
    int nbd = free_port(), dbg = free_port();
    std::string ports = " -q -s nbd_server_port=" + std::to_string(nbd) +
                        " -s http_server_port=0 -s debug_server_port=" + std::to_string(dbg);
    ktbd_child k({"-q", "-s", "nbd_server_port=" + std::to_string(nbd), "-s", "http_server_port=0",
                  "-s", "debug_server_port=" + std::to_string(dbg)},
                 d.file("ktbd.log"));
    ASSERT_TRUE(k.wait_port(nbd));
    ASSERT_TRUE(k.wait_port(dbg));
    int st = -1;
    std::string out = run(bin() + ports + " -e help 2>/dev/null", &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(out.find("Show the status of the program"), std::string::npos) << out;
    // The show item "config" gives the settings in force.
    out = run(bin() + ports + " -e " + shq("show config") + " 2>/dev/null", &st);
    EXPECT_NE(out.find("nbd_server_port=" + std::to_string(nbd) + "\n"), std::string::npos) << out;
    // "exit" ends the session under the client: that is its work, not a failure.
    run(bin() + ports + " -e exit 2>/dev/null", &st);
    EXPECT_EQ(st, 0);
    int wst = 0;
    ASSERT_EQ(waitpid(k.pid, &wst, 0), k.pid);
    k.pid = -1;
    EXPECT_TRUE(WIFEXITED(wst));
    EXPECT_EQ(WEXITSTATUS(wst), 0);
}

TEST(KtbdProgram, BadPortAndBusyPort) {
    temp_dir d;
    int st = -1;
    // A port out of range is a setting no server can use: refused before anything starts.
    std::string err = run(bin() + " -q -s nbd_server_port=75345 -s http_server_port=0 -s "
                                  "debug_server_port=0 2>&1",
                          &st);
    EXPECT_EQ(st, 1);
    EXPECT_NE(err.find("[75345] for nbd_server_port"), std::string::npos) << err;
    // With a configuration file that names no debug port, no web server starts.
    int nbd = free_port();
    write_all(d.file("k.ini"), "[ktbd]\nnbd_server_port = " + std::to_string(nbd) + "\n");
    ktbd_child k({"-q", "-c", d.file("k.ini")}, d.file("ktbd.log"));
    ASSERT_TRUE(k.wait_port(nbd));
    EXPECT_EQ(read_all(d.file("ktbd.log")).find("dbg_http"), std::string::npos);
    EXPECT_EQ(k.stop(SIGINT), 0);
}

// SIGTERM while the start is under way (the web server, the first one started, answers): the
// stop procedure waits for the start, stops every server it made, NBD included, and runs to its
// end (the web server's stop is its last step) before the process ends with status 0.
TEST(KtbdProgram, StopDuringTheStart) {
    constexpr int RUNS = 20;
    temp_dir d;
    for (int i = 0; i < RUNS; i++) {
        int nbd = free_port(), web = free_port();
        const std::string log = d.file("ktbd" + std::to_string(i) + ".log");
        ktbd_child k({"-q", "-l", "verb", "-s", "nbd_server_port=" + std::to_string(nbd), "-s",
                      "http_server_port=" + std::to_string(web), "-s", "debug_server_port=0"},
                     log);
        // Polled without a pause, to come as close as can be to the web server's start.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!tcp_port_answers(web)) {
            int st;
            ASSERT_NE(waitpid(k.pid, &st, WNOHANG), k.pid) << read_all(log);
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << read_all(log);
        }
        ASSERT_EQ(k.stop(SIGTERM), 0) << "run " << i << "\n" << read_all(log);
        const std::string text = read_all(log);
        const size_t started = text.find("servers: NBD on port " + std::to_string(nbd));
        const size_t stopped = text.find("nbd_stop_server(): ==>");
        ASSERT_NE(started, std::string::npos) << "run " << i << "\n" << text;
        ASSERT_NE(stopped, std::string::npos) << "run " << i << "\n" << text;
        ASSERT_LT(started, stopped) << "run " << i << "\n" << text;
        ASSERT_NE(text.find("dbg_http_server_stop(): ==>", stopped), std::string::npos)
            << "run " << i << "\n"
            << text;
    }
}

// SIGTERM at each point of a start at the most verbose level, up to the web server's start:
// the signal's thread logs while the start opens the web log's record reader, which must not
// deadlock. Each start ends within a generous limit, as the signal asks.
TEST(KtbdProgram, StopAtEachPointOfAVerboseStart) {
    constexpr int LINES = 14; // a verbose start logs about 10 lines before its web log reader
    temp_dir d;
    for (int lines = 1; lines <= LINES; lines++) {
        int nbd = free_port(), web = free_port();
        const std::string log = d.file("ktbd" + std::to_string(lines) + ".log");
        ktbd_child k({"-q", "-l", "verb", "-s", "nbd_server_port=" + std::to_string(nbd), "-s",
                      "http_server_port=" + std::to_string(web), "-s", "debug_server_port=0"},
                     log);
        auto logged = [&] {
            const std::string text = read_all(log);
            return std::count(text.begin(), text.end(), '\n') >= lines;
        };
        ASSERT_TRUE(wait_file_written(log, logged, k.pid)) << read_all(log);
        const pid_t pid = k.pid;
        kill(pid, SIGTERM);
        int st = -1;
        bool ended = wait_file_written(
            log, [&] { return waitpid(pid, &st, WNOHANG) == pid; }, pid, 60000);
        ASSERT_TRUE(ended) << "no end after " << lines << " lines\n" << read_all(log);
        k.pid = -1;
        ASSERT_TRUE(WIFEXITED(st)) << read_all(log);
        // Before the program's own signal handling is set up, the framework's status of a stop
        // signal; after it, the stop procedure's 0.
        EXPECT_TRUE(WEXITSTATUS(st) == 0 || WEXITSTATUS(st) == 253)
            << WEXITSTATUS(st) << " after " << lines << " lines\n"
            << read_all(log);
    }
}

// Cached exports through the program: a write cache in a file leaves the raw image as it was
// and reads give the written data; a memory cache stops at the configured limit.
TEST(KtbdProgram, CachedExports) {
    temp_dir d;
    std::string raw = d.file("disk.raw"), src = d.file("src"), back = d.file("back");
    run("head -c 3153920 /dev/urandom > " + raw);
    run("head -c 3153920 /dev/urandom > " + src);
    const std::string raw_sum = run("sha256sum < " + raw);
    mkdir(d.file("cache").c_str(), 0755);
    setenv("KT_CACHE", d.file("cache").c_str(), 1);
    int nbd = free_port();
    write_all(d.file("k.ini"), "[ktbd]\nnbd_server_port = " + std::to_string(nbd) +
                                   "\nnbd_readonly = false\nkti_memory_limit = 2M\n");
    ktbd_child k({"-q", "-c", d.file("k.ini")}, d.file("ktbd.log"));
    unsetenv("KT_CACHE");
    ASSERT_TRUE(k.wait_port(nbd)) << read_all(d.file("ktbd.log"));
    auto uri = [&](const std::string &name) {
        return "nbd://127.0.0.1:" + std::to_string(nbd) + "/" +
               rtrim(run(python() +
                         " -c 'import urllib.parse,sys;print(urllib.parse.quote(sys.argv[1],"
                         "safe=\"\"))' " +
                         shq(name)));
    };
    int st = -1;
    std::string out =
        run("nbdcopy --connections=1 " + src + " " + shq(uri(raw + "?wcache=")) + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    out = run("nbdcopy --connections=1 " + shq(uri(raw + "?wcache=")) + " " + back + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(run("sha256sum < " + back), run("sha256sum < " + src));
    EXPECT_EQ(run("sha256sum < " + raw), raw_sum);
    // Two blocks fit in 2 MiB of memory, four do not.
    run("head -c 2097152 " + src + " > " + d.file("src2"));
    out = run("nbdcopy --connections=1 " + d.file("src2") + " " + shq(uri(raw + "?wcache=memory")) +
                  " 2>&1",
              &st);
    EXPECT_EQ(st, 0) << out;
    out = run("nbdcopy --connections=1 " + src + " " + shq(uri(raw + "?wcache=memory")) + " 2>&1",
              &st);
    EXPECT_NE(st, 0) << out;
    EXPECT_EQ(run("sha256sum < " + raw), raw_sum);
    EXPECT_EQ(k.stop(), 0);
}

// Disk plug-ins listed in the settings file load when serving starts and take the device
// strings they probe for.
TEST(KtbdProgram, DiskPlugInsFromTheSettingsFile) {
    temp_dir d;
    int nbd = free_port();
    write_all(d.file("k.ini"), "[ktbd]\nnbd_server_port = " + std::to_string(nbd) +
                                   "\n[bd_plugins_load]\n0 = " KTBD_PLUGIN_DIR "/plug_full.so\n" +
                                   "1 = " + d.file("missing.so") + "\n");
    ktbd_child k({"-q", "-c", d.file("k.ini")}, d.file("ktbd.log"));
    ASSERT_TRUE(k.wait_port(nbd)) << read_all(d.file("ktbd.log"));
    const std::string uri = "nbd://127.0.0.1:" + std::to_string(nbd) + "/stubplug%3A%2F%2F12345";
    int st = -1;
    std::string out = run("nbdinfo --size " + shq(uri) + " 2>&1", &st);
    ASSERT_EQ(st, 0) << out << read_all(d.file("ktbd.log"));
    EXPECT_EQ(rtrim(out), "12345");
    out = run("nbdcopy " + shq(uri) + " " + d.file("back") + " 2>&1", &st);
    ASSERT_EQ(st, 0) << out;
    std::string back = read_all(d.file("back"));
    ASSERT_EQ(back.size(), 12345u);
    for (size_t i = 0; i < back.size(); i++)
        ASSERT_EQ(back[i], static_cast<char>('a' + i % 26)) << "at " << i;
    EXPECT_EQ(k.stop(), 0);
}

// What a driver script printed: key -> JSON value text.
std::map<std::string, std::string> drive(const char *script, const std::string &args,
                                         std::string *all = nullptr) {
    temp_dir d;
    write_all(d.file("driver.py"), std::string(DRIVER_COMMON) + script);
    std::string out = run(python() + " " + d.file("driver.py") + " " + args + " 2>&1");
    if (all) *all = out;
    std::map<std::string, std::string> m;
    size_t p = 0;
    for (size_t e; (e = out.find('\n', p)) != std::string::npos; p = e + 1) {
        std::string line = out.substr(p, e - p);
        size_t eq = line.find('=');
        if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
}

// The debug web page in a real browser: the prompt and a token with quote and "<" arrive intact,
// an assignment gets a reply the page shows, and the settings view lists every variable of
// "set" with its choices, the current one selected, and applies a change.
TEST(KtbdPerson, WebPageInChromium) {
    ASSERT_EQ(system("command -v chromium >/dev/null"), 0) << "tools/install-deps installs it";
    temp_dir d;
    int nbd = free_port(), web = free_port();
    setenv("KTBD_WEB_TOKEN", "a\"b<", 1);
    ktbd_child k({"-q", "-s", "nbd_server_port=" + std::to_string(nbd), "-s",
                  "http_server_port=" + std::to_string(web), "-s", "debug_server_port=0"},
                 d.file("ktbd.log"));
    unsetenv("KTBD_WEB_TOKEN");
    ASSERT_TRUE(k.wait_port(web)) << read_all(d.file("ktbd.log"));
    const std::string base = "http://127.0.0.1:" + std::to_string(web);
    std::string all;
    auto m = drive(PAGE_DRIVER,
                   shq(base + "/") + " " + shq(R"({"nbd_readonly_flag":"0","log.level":"warn"})") +
                       " 'echo hi' 'x=1'",
                   &all);
    EXPECT_EQ(m["prompt"], "\"ktbd>\"") << all;
    EXPECT_EQ(m["cmd1"], R"(["ktbd> echo hi", "hi\n"])") << all;
    EXPECT_EQ(m["cmd2"], R"(["ktbd> x=1", ""])") << all;
    EXPECT_NE(m["settings"].find(R"({"name": "nbd_readonly_flag", "value": "1", )"
                                 R"("options": ["0", "1"], "selected": "1"})"),
              std::string::npos)
        << all;
    EXPECT_NE(m["settings"].find(R"({"name": "log.level", "value": "dbg", "options": ["verb", )"
                                 R"("dbg", "info", "noti", "warn", "err", "crit"], )"
                                 R"("selected": "dbg"})"),
              std::string::npos)
        << all;
    EXPECT_EQ(m["change nbd_readonly_flag"], "\"ok\"") << all;
    EXPECT_EQ(m["change log.level"], "\"ok\"") << all;
    EXPECT_EQ(m["alerts"], "[]") << all;
    // The changes took: the shell sees them.
    std::string conf = run("curl -s " + shq(base + "/config"));
    EXPECT_NE(conf.find(R"("name":"nbd_readonly_flag","value":"0")"), std::string::npos) << conf;
    EXPECT_NE(conf.find(R"("name":"log.level","value":"warn")"), std::string::npos) << conf;
    // The web route sets what "set" sets, and refuses what it refuses.
    std::string out =
        run("curl -s " + shq(base + "/update?token=a%22b%3C&name=log.level&value=info"));
    EXPECT_NE(out.find("\"success\" : true"), std::string::npos) << out;
    out = run("curl -s " + shq(base + "/update?token=a%22b%3C&name=log.level&value=loud"));
    EXPECT_NE(out.find("\"success\" : false"), std::string::npos) << out;
    EXPECT_EQ(k.stop(), 0);
}

// The console in a terminal: long listings stop at each screenful.
TEST(KtbdPerson, ConsoleListingsArePaged) {
    temp_dir d;
    std::string all;
    auto m = drive(CONSOLE_DRIVER,
                   bin() + " " + std::to_string(free_port()) + " " + d.file("ktbd.log") + " paging",
                   &all);
    // 24 rows: 23 lines, then the pause line.
    EXPECT_EQ(m["help_lines_before_pause"], "23") << all;
    EXPECT_EQ(m["history_lines_before_pause"], "23") << all;
    EXPECT_EQ(m["search_lines_before_pause"], "23") << all;
    EXPECT_EQ(m["status"], "0") << all;
}

// The console driven in mode ends the program with status 0 and gives the terminal its mode
// back.
void expect_console_ends(const char *mode) {
    temp_dir d;
    std::string all;
    auto m = drive(
        CONSOLE_DRIVER,
        bin() + " " + std::to_string(free_port()) + " " + d.file("ktbd.log") + " " + mode, &all);
    EXPECT_EQ(m["status"], "0") << all << read_all(d.file("ktbd.log"));
    EXPECT_EQ(m["mode_restored"], "true") << all;
}

// SIGTERM ends a console-run program with status 0 and gives the terminal its mode back.
TEST(KtbdPerson, ConsoleEndsOnSigterm) {
    expect_console_ends("stop");
}

// Ctrl-C at the console's prompt stops the service as "exit" does: the process ends with status
// 0 once the stop is done, and the terminal has its mode back.
TEST(KtbdPerson, ConsoleEndsOnCtrlC) {
    expect_console_ends("ctrlc");
}

// A command's reply on the console's screen holds its text and no end-of-reply byte.
TEST(KtbdPerson, ConsoleRepliesShowNoEndMark) {
    temp_dir d;
    std::string all;
    auto m = drive(CONSOLE_DRIVER,
                   bin() + " " + std::to_string(free_port()) + " " + d.file("ktbd.log") + " reply",
                   &all);
    for (const char *key : {"reply1", "reply2"}) {
        ASSERT_NE(m[key], "") << key << ": " << all;
        EXPECT_EQ(m[key].find("\\u0000"), std::string::npos) << key << ": " << all;
    }
    EXPECT_EQ(m["reply1"].rfind("\"\\nhi", 0), 0u) << all;
    EXPECT_EQ(m["status"], "0") << all;
}

// A daemon ends on SIGTERM as the program run in the foreground does: the servers stop and the
// process ends with status 0. The process that started it returns once the servers listen, with
// status 0 and the line that names them.
TEST(KtbdPerson, DaemonEndsOnSigterm) {
    if (THREAD_SANITIZER) GTEST_SKIP() << "a daemon cannot run under ThreadSanitizer";
    temp_dir d;
    std::string all;
    const int nbd = free_port();
    auto m =
        drive(DAEMON_DRIVER, bin() + " " + std::to_string(nbd) + " " + d.file("ktbd.log"), &all);
    EXPECT_EQ(m["start"], "0") << all;
    EXPECT_EQ(m["answers_at_return"], "true") << all;
    EXPECT_NE(m["stderr"].find("servers: NBD on port " + std::to_string(nbd)), std::string::npos)
        << all;
    EXPECT_EQ(m["daemons"], "1") << all;
    EXPECT_EQ(m["status"], "0") << all << read_all(d.file("ktbd.log"));
    EXPECT_EQ(m["port_closed"], "true") << all;
}

// A daemon ignores SIGHUP: one sent just before SIGTERM (and so taken first) stops nothing, and
// SIGTERM then stops the daemon with status 0.
TEST(KtbdPerson, DaemonIgnoresSighup) {
    if (THREAD_SANITIZER) GTEST_SKIP() << "a daemon cannot run under ThreadSanitizer";
    temp_dir d;
    std::string all;
    auto m =
        drive(DAEMON_DRIVER,
              bin() + " " + std::to_string(free_port()) + " " + d.file("ktbd.log") + " hup", &all);
    EXPECT_EQ(m["status"], "0") << all;
    const std::string log = read_all(d.file("ktbd.log"));
    EXPECT_EQ(log.find("SIGHUP received"), std::string::npos) << log;
    EXPECT_NE(log.find("SIGTERM received: stopping"), std::string::npos) << log;
}

// A daemon whose NBD server cannot listen: the process that started it says so on standard
// error and ends with the daemon's status, and the daemon ends too.
TEST(KtbdPerson, DaemonStartFailureReachesItsStarter) {
    if (THREAD_SANITIZER) GTEST_SKIP() << "a daemon cannot run under ThreadSanitizer";
    temp_dir d;
    std::string all;
    const int nbd = free_port();
    auto m = drive(DAEMON_DRIVER,
                   bin() + " " + std::to_string(nbd) + " " + d.file("ktbd.log") + " busy", &all);
    EXPECT_EQ(m["start"], "255") << all << read_all(d.file("ktbd.log"));
    EXPECT_NE(m["stderr"].find("error: servers: NBD off (port " + std::to_string(nbd) +
                               " cannot be bound)"),
              std::string::npos)
        << all;
    EXPECT_EQ(m["daemon_status"], "255") << all;
}

// The -e client against a real debug shell: every command's output, in order, even after one
// that writes two end marks; "system2" runs the parts that are commands of this shell through
// this program's own client.
TEST(KtbdPerson, ClientPrintsEveryReplyAndPipelinesWork) {
    temp_dir d;
    int nbd = free_port(), dbg = free_port();
    ktbd_child k({"-q", "-s", "nbd_server_port=" + std::to_string(nbd), "-s", "http_server_port=0",
                  "-s", "debug_server_port=" + std::to_string(dbg)},
                 d.file("ktbd.log"));
    ASSERT_TRUE(k.wait_port(dbg)) << read_all(d.file("ktbd.log"));
    const std::string cli = bin() + " -q -s debug_server_port=" + std::to_string(dbg) + " -e ";
    int st = -1;
    std::string out = run(cli + shq("call tlog;echo AAA;echo BBB") + " 2>/dev/null", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(out, "AAA\nBBB\n");
    out = run(cli + shq("x=1;echo CCC;# note;echo DDD") + " 2>/dev/null", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(out, "CCC\nDDD\n");
    out = run(cli + shq("system2 \"echo hi | tr a-z A-Z\"") + " 2>/dev/null", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(out, "HI\n") << out;
    EXPECT_EQ(out.find("not found"), std::string::npos) << out;
    out = run(cli + shq("system2 \"echo hi | pwd\"") + " 2>&1", &st);
    EXPECT_EQ(out.find("not found"), std::string::npos) << out;
    EXPECT_EQ(k.stop(), 0);
}

// -e and the pipelines of "system2" reach the debug shell where its settings file says it listens:
// an any-address through its own family's loopback address, another address as it is.
TEST(KtbdPerson, ClientReachesTheShellWhereItListens) {
    const struct {
        const char *listen, *reached_at;
    } cases[] = {
        {"::", "::1"},  {"0.0.0.0", "127.0.0.1"}, {"127.0.0.2", "127.0.0.2"},
        {"::1", "::1"}, {"::, 0.0.0.0", "::1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.listen);
        temp_dir d;
        int nbd = free_port(), dbg = free_port();
        write_all(d.file("k.ini"), "[ktbd]\nnbd_server_port = " + std::to_string(nbd) +
                                       "\n[debug]\nshell_server_port = " + std::to_string(dbg) +
                                       "\nshell_server_addr = " + c.listen + "\n");
        ktbd_child k({"-q", "-c", d.file("k.ini")}, d.file("ktbd.log"));
        ASSERT_TRUE(k.wait_port(dbg, c.reached_at)) << read_all(d.file("ktbd.log"));
        int st = -1;
        std::string out = run(bin() + " -q -c " + shq(d.file("k.ini")) + " -e " +
                                  shq("echo mine;system2 \"echo hi | tr a-z A-Z\"") + " 2>" +
                                  shq(d.file("e.err")),
                              &st);
        EXPECT_EQ(st, 0) << out << read_all(d.file("e.err"));
        EXPECT_EQ(out, "mine\nHI\n") << read_all(d.file("e.err"));
        EXPECT_EQ(k.stop(), 0);
    }
}

// The -e client splits its text as the console splits a line, runs every command, and ends with
// status 1 when any of them failed (as a ";"-list in the shell stops at a failed command).
TEST(KtbdPerson, ClientStatusAndQuoting) {
    temp_dir d;
    int nbd = free_port(), dbg = free_port();
    ktbd_child k({"-q", "-s", "nbd_server_port=" + std::to_string(nbd), "-s", "http_server_port=0",
                  "-s", "debug_server_port=" + std::to_string(dbg)},
                 d.file("ktbd.log"));
    ASSERT_TRUE(k.wait_port(dbg)) << read_all(d.file("ktbd.log"));
    const std::string cli = bin() + " -q -s debug_server_port=" + std::to_string(dbg) + " -e ";
    struct row {
        std::string cmds;
        int status;
        std::vector<std::string> printed; // in this order
    };
    const std::vector<row> rows = {
        {"show nosuchitem", 1, {"error: The show variable 'nosuchitem' does not exist\n"}},
        {"bogus", 1, {"command not found: [bogus]\n"}},
        {"show nosuchitem;echo after", 1, {"does not exist\n", "after\n"}},
        {"echo \"a;b\"", 0, {"a;b\n"}},
        {"system2 \"echo hi; id -un\"", 0, {"hi\n"}},
        {"help show", 0, {"show info -- View program running global info\n"}},
        {"help call", 0, {"call tlog -- Test All log level output\n"}},
        {"show memory", 0, {"rss=", "virtual=", "system_available="}},
    };
    for (const row &r : rows) {
        int st = -1;
        std::string out = run(cli + shq(r.cmds) + " 2>/dev/null", &st);
        EXPECT_EQ(st, r.status) << r.cmds << ": " << out;
        size_t at = 0;
        for (const std::string &p : r.printed) {
            size_t f = out.find(p, at);
            EXPECT_NE(f, std::string::npos) << r.cmds << ": [" << p << "] in " << out;
            if (f != std::string::npos) at = f + p.size();
        }
        EXPECT_EQ(out.find("'-h' does not exist"), std::string::npos) << r.cmds << ": " << out;
    }
    // Text that does not split is refused before anything is sent, with the reason.
    int st = -1;
    std::string err = run(cli + shq("echo \"open") + " 2>&1 >/dev/null", &st);
    EXPECT_EQ(st, 1);
    EXPECT_NE(err.find("unbalanced quotes"), std::string::npos) << err;
    EXPECT_EQ(k.stop(), 0);
}

// With every place of the debug shell taken, the client fails, and says why on standard error:
// the server's notice, which arrives just before the connection is reset.
TEST(KtbdPerson, ClientRefusedByABusyShell) {
    temp_dir d;
    int nbd = free_port(), dbg = free_port();
    ktbd_child k({"-q", "-s", "nbd_server_port=" + std::to_string(nbd), "-s", "http_server_port=0",
                  "-s", "debug_server_port=" + std::to_string(dbg)},
                 d.file("ktbd.log"));
    ASSERT_TRUE(k.wait_port(dbg)) << read_all(d.file("ktbd.log"));
    std::vector<int> held;
    for (int i = 0; i < 16; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(dbg));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        // Answered once its session runs: every place is taken before the client comes.
        ASSERT_EQ(send(fd, "echo held\n", 10, 0), 10);
        char c = 1;
        while (c != 0)
            ASSERT_EQ(recv(fd, &c, 1, 0), 1);
        held.push_back(fd);
    }
    const std::string cli =
        bin() + " -q -s debug_server_port=" + std::to_string(dbg) + " -e 'show info'";
    for (int i = 0; i < 3; i++) {
        int st = -1;
        std::string out = run(cli + " 2>" + d.file("err"), &st);
        const std::string err = read_all(d.file("err"));
        EXPECT_EQ(st, 1) << out << err;
        EXPECT_EQ(out, "") << err;
        EXPECT_NE(err.find("error: too many debug shell connections"), std::string::npos) << err;
    }
    for (int fd : held)
        close(fd);
    EXPECT_EQ(k.stop(), 0);
}

// A stop ends the commands that shell sessions started, with what they started: the service
// does not wait for them, and ends with status 0.
TEST(KtbdPerson, StopEndsTheSessionsCommands) {
    temp_dir d;
    int nbd = free_port(), dbg = free_port();
    ktbd_child k({"-q", "-s", "nbd_server_port=" + std::to_string(nbd), "-s", "http_server_port=0",
                  "-s", "debug_server_port=" + std::to_string(dbg)},
                 d.file("ktbd.log"));
    ASSERT_TRUE(k.wait_port(dbg)) << read_all(d.file("ktbd.log"));
    // The command says which process it is, then waits (a child of its own, as "sleep" started
    // by a script would be). Its first word is no command of the shell: it runs in the system
    // shell.
    const std::string pid_file = d.file("cmd.pid");
    ktbd_child client({"-q", "-s", "debug_server_port=" + std::to_string(dbg), "-e",
                       "system2 \"printf $$ > " + pid_file + "; sleep 100000 & wait\""},
                      d.file("client.log"));
    ASSERT_TRUE(wait_file_written(pid_file, [&] { return rtrim(read_all(pid_file)) != ""; }))
        << read_all(d.file("client.log"));
    const pid_t cmd = std::stoi(read_all(pid_file));
    const pid_t service = k.pid;
    kill(service, SIGTERM);
    int st = -1;
    // Generous, and far below the command's own time.
    const bool ended = wait_file_written(
        d.file("ktbd.log"), [&] { return waitpid(service, &st, WNOHANG) == service; }, service,
        60000);
    if (!ended) kill(-cmd, SIGKILL);
    ASSERT_TRUE(ended) << read_all(d.file("ktbd.log"));
    k.pid = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    // Its process group is gone: the command and the sleep it started (an ended one that waits
    // for the system to reap it does not count).
    std::string left;
    std::istringstream group(run("pgrep -g " + std::to_string(cmd)));
    for (std::string p; group >> p;)
        if (read_all("/proc/" + p + "/stat").find(") Z ") == std::string::npos) left += p + " ";
    EXPECT_EQ(left, "");
}

// With nothing listening the client says so on standard error and fails.
TEST(KtbdPerson, ClientWithoutAServerFails) {
    int st = -1;
    int port = free_port(); // free and locked for this process: nobody listens there
    std::string err = run(bin() + " -q -s debug_server_port=" + std::to_string(port) +
                              " -e 'show info' 2>&1 >/dev/null",
                          &st);
    EXPECT_NE(st, 0);
    EXPECT_NE(err.find("could not connect"), std::string::npos) << err;
    EXPECT_NE(err.find(std::to_string(port)), std::string::npos) << err;
}

// A setting that does not parse is refused at once, naming key and value, from -s and from the
// settings file alike.
TEST(KtbdPerson, UnparsableSettingsAreRefused) {
    temp_dir d;
    const std::vector<std::string> bad = {"nbd_server_port=abc", "http_server_port=abc",
                                          "debug_server_port=12x",
                                          "nbd_readonly_flag=", "daemon_close_all_fd=yes"};
    for (const std::string &kv : bad) {
        int st = -1;
        std::string err = run(bin() + " -q -s " + shq(kv) + " -p 2>&1 >/dev/null", &st);
        EXPECT_EQ(st, 1) << kv;
        std::string key = kv.substr(0, kv.find('=')), value = kv.substr(kv.find('=') + 1);
        EXPECT_NE(err.find(key), std::string::npos) << kv << ": " << err;
        EXPECT_NE(err.find("[" + value + "]"), std::string::npos) << kv << ": " << err;
    }
    const std::vector<std::pair<std::string, std::string>> file_bad = {
        {"[ktbd]\nnbd_server_port = abc\n", "ktbd:nbd_server_port"},
        {"[debug]\nhttp_server_port = 67a\n", "debug:http_server_port"},
        {"[debug]\nshell_server_port = x\n", "debug:shell_server_port"}};
    for (auto &[text, key] : file_bad) {
        write_all(d.file("k.ini"), text);
        int st = -1;
        std::string err = run(bin() + " -q -p -c " + d.file("k.ini") + " 2>&1 >/dev/null", &st);
        EXPECT_EQ(st, 1) << text;
        EXPECT_NE(err.find(key), std::string::npos) << text << err;
    }
}

// A port that no server can use, from -s or from the settings file, stops the start with
// status 1 and a message that names the key, the value and where it came from.
TEST(KtbdPerson, OutOfRangePortsAreRefused) {
    temp_dir d;
    const std::vector<std::string> bad = {"nbd_server_port=99999", "nbd_server_port=0",
                                          "nbd_server_port=-1", "http_server_port=65536",
                                          "debug_server_port=-5"};
    for (const std::string &kv : bad) {
        int st = -1;
        std::string err = run(bin() + " -q -s " + shq(kv) + " -p 2>&1 >/dev/null", &st);
        EXPECT_EQ(st, 1) << kv;
        std::string key = kv.substr(0, kv.find('=')), value = kv.substr(kv.find('=') + 1);
        EXPECT_NE(err.find("[" + value + "] for " + key + " given with -s"), std::string::npos)
            << kv << ": " << err;
    }
    const std::vector<std::tuple<std::string, std::string, std::string>> file_bad = {
        {"[ktbd]\nnbd_server_port = 99999\n", "ktbd:nbd_server_port", "99999"},
        {"[ktbd]\nnbd_server_port = 0\n", "ktbd:nbd_server_port", "0"},
        {"[debug]\nhttp_server_port = 70000\n", "debug:http_server_port", "70000"},
        {"[debug]\nshell_server_port = -1\n", "debug:shell_server_port", "-1"}};
    for (auto &[text, key, value] : file_bad) {
        write_all(d.file("k.ini"), text);
        int st = -1;
        std::string err = run(bin() + " -q -p -c " + d.file("k.ini") + " 2>&1 >/dev/null", &st);
        EXPECT_EQ(st, 1) << text;
        EXPECT_NE(err.find("[" + value + "] for " + key + " in " + d.file("k.ini")),
                  std::string::npos)
            << text << err;
        EXPECT_EQ(err.find("keeping"), std::string::npos) << err;
    }
    // Port 0 turns a debug server off, and the highest port is a port.
    write_all(d.file("k.ini"), "[ktbd]\nnbd_server_port = 65535\n[debug]\nhttp_server_port = 0\n");
    int st = -1;
    std::string dump = run(bin() + " -q -p -c " + d.file("k.ini") + " 2>/dev/null", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(dump.rfind("nbd_server_port=65535\n", 0), 0u) << dump;
}

// Start-up of a plain run: absent optional files and a free port are no errors; lambdas are
// named by their enclosing function; one line names every server and where it listens.
TEST(KtbdPerson, StartUpMessages) {
    temp_dir d;
    int st = -1;
    // Nothing is said about the absent kt_client.ini and ktbd.ini but at level "dbg".
    std::string err = run(bin() + " -q -l info -s list 2>&1 >/dev/null", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(err.find("cannot open"), std::string::npos) << err;
    EXPECT_EQ(err.find("error"), std::string::npos) << err;
    EXPECT_NE(err.find("support the following key settings\n"), std::string::npos) << err;
    // A settings file that is there but cannot be read is an error.
    mkdir(d.file("dir.ini").c_str(), 0755);
    err = run(bin() + " -q -l info -p -c " + d.file("dir.ini") + " 2>&1 >/dev/null", &st);
    EXPECT_NE(err.find("load [" + d.file("dir.ini") + "] error"), std::string::npos) << err;
    int nbd = free_port(), web = free_port();
    ktbd_child k({"-q", "-s", "nbd_server_port=" + std::to_string(nbd), "-s",
                  "http_server_port=" + std::to_string(web), "-s", "debug_server_port=0"},
                 d.file("ktbd.log"));
    ASSERT_TRUE(k.wait_port(nbd));
    EXPECT_EQ(k.stop(), 0) << read_all(d.file("ktbd.log"));
    std::string log = read_all(d.file("ktbd.log"));
    EXPECT_EQ(log.find("cannot open"), std::string::npos) << log;
    EXPECT_EQ(log.find("operator()"), std::string::npos) << log;
    EXPECT_NE(log.find("server_bind(): name=[nbd]"), std::string::npos) << log;
    EXPECT_NE(log.find("servers: NBD on port " + std::to_string(nbd) +
                       " of every address; web page on http://127.0.0.1:" + std::to_string(web) +
                       "/; debug shell off ("),
              std::string::npos)
        << log;
    // With a settings file that names no debug port, the line says why they are off.
    nbd = free_port();
    write_all(d.file("k.ini"),
              "[ktbd]\nnbd_server_port = " + std::to_string(nbd) + "\nnbd_readonly = false\n");
    ktbd_child k2({"-q", "-c", d.file("k.ini")}, d.file("ktbd2.log"));
    ASSERT_TRUE(k2.wait_port(nbd));
    EXPECT_EQ(k2.stop(), 0) << read_all(d.file("ktbd2.log"));
    log = read_all(d.file("ktbd2.log"));
    EXPECT_NE(log.find("web page off (with a settings file"), std::string::npos) << log;
    EXPECT_NE(log.find("http_server_port in " + d.file("k.ini")), std::string::npos) << log;
    EXPECT_NE(log.find("debug shell off (with a settings file"), std::string::npos) << log;
}

// A listening socket of this test on a loopback address and port, closed at the end.
struct held_port {
    int fd = -1;
    held_port(int family, int port) {
        fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(static_cast<uint16_t>(port));
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<uint16_t>(port));
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        }
        if (fd >= 0 &&
            (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, 4) != 0)) {
            close(fd);
            fd = -1;
        }
    }
    ~held_port() {
        if (fd >= 0) close(fd);
    }
    held_port(const held_port &) = delete;
    held_port &operator=(const held_port &) = delete;
};

// Another program holding the NBD port on [::1]: the NBD server listens on every IPv4 address
// only, and the servers line says so and why. Another program answering on 127.0.0.1 at the
// port is taken for a running instance: the start ends with status 1.
TEST(KtbdPerson, ServersLineNamesTheFamiliesThatListen) {
    temp_dir d;
    const int nbd = free_port();
    held_port v6(AF_INET6, nbd);
    ASSERT_GE(v6.fd, 0) << strerror(errno);
    ktbd_child k({"-q", "-s", "nbd_server_port=" + std::to_string(nbd), "-s", "http_server_port=0",
                  "-s", "debug_server_port=0"},
                 d.file("ktbd.log"));
    ASSERT_TRUE(k.wait_port(nbd)) << read_all(d.file("ktbd.log"));
    const std::string line = "servers: NBD on port " + std::to_string(nbd) +
                             " of every IPv4 address (IPv6 not listening: Address already in "
                             "use); web page off";
    EXPECT_TRUE(wait_file_written(
        d.file("ktbd.log"),
        [&] { return read_all(d.file("ktbd.log")).find("servers: ") != std::string::npos; },
        k.pid));
    EXPECT_EQ(k.stop(), 0);
    const std::string log = read_all(d.file("ktbd.log"));
    EXPECT_NE(log.find(line), std::string::npos) << log;

    const int other = free_port();
    held_port v4(AF_INET, other);
    ASSERT_GE(v4.fd, 0) << strerror(errno);
    int st = -1;
    const std::string err = run(bin() + " -q -s nbd_server_port=" + std::to_string(other) +
                                    " -s http_server_port=0 -s debug_server_port=0 2>&1 </dev/null",
                                &st);
    EXPECT_EQ(st, 1);
    EXPECT_NE(err.find("Can only run one instance"), std::string::npos) << err;
}

} // namespace

// A daemon stopped at each step of its start (SIGTERM sent by a test hook): before its fork (to
// the process that starts it, which passes the stop on to the daemon), in the daemon just after
// the fork, once the servers listen, and in the starter once it has the daemon's report (the
// stop is then the daemon's all the same). The fork leaves no thread or lock behind, so both
// processes end: the starter with the status that says how the start ended (253 with the reason
// when the stop came before the servers started, 0 with the servers' line after), and the
// daemon by its stop, with status 0.
TEST(KtbdDaemonStop, SigtermAtEachStepOfTheStartEndsBothProcesses) {
    if (THREAD_SANITIZER) GTEST_SKIP() << "a daemon cannot run under ThreadSanitizer";
    const std::string stopped = std::to_string(KTBD_EXIT_START_STOPPED);
    const struct {
        const char *step;
        std::string start;
    } cases[] = {{"fork", stopped}, {"daemon", stopped}, {"servers", "0"}, {"report", "0"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        temp_dir d;
        std::string all;
        const int nbd = free_port();
        auto m = drive(DAEMON_DRIVER,
                       bin() + " " + std::to_string(nbd) + " " + d.file("ktbd.log") +
                           " term_at=" + c.step,
                       &all);
        const std::string log = read_all(d.file("ktbd.log"));
        EXPECT_EQ(m["start"], c.start) << all << log;
        EXPECT_NE(m["stderr"].find(c.start == "0" ? "servers: NBD on port " + std::to_string(nbd)
                                                  : "error: stopped before the start was complete"),
                  std::string::npos)
            << all;
        EXPECT_EQ(m["daemon_statuses"], "[0]") << all << log;
        EXPECT_EQ(m["port_closed"], "true") << all;
        EXPECT_NE(log.find("SIGTERM received: stopping"), std::string::npos) << log;
    }
}

// A daemon whose settings name a binary UDP log sink forks while the sink's opener still runs
// (a test hook holds it, as a slow name server would): the fork waits for the opener, so the
// daemon has its sink open and nothing waits for a thread it lacks. It serves, and SIGTERM ends
// it with status 0.
TEST(KtbdDaemonStop, LogSinkStillOpeningAtTheFork) {
    if (THREAD_SANITIZER) GTEST_SKIP() << "a daemon cannot run under ThreadSanitizer";
    temp_dir d;
    const std::string conf = d.file("ktbd.ini");
    write_all(conf, "[log]\nbsvlog=udp://127.0.0.1:" + std::to_string(free_port()) + "\n");
    std::string all;
    const int nbd = free_port();
    auto m = drive(DAEMON_DRIVER,
                   bin() + " " + std::to_string(nbd) + " " + d.file("ktbd.log") + " conf=" + conf +
                       " hooks=" + OS_TEST_HOOK_BSV_OPEN_DELAY_MS + "=1000",
                   &all);
    const std::string log = read_all(d.file("ktbd.log"));
    EXPECT_EQ(m["start"], "0") << all << log;
    EXPECT_EQ(m["daemons"], "1") << all;
    EXPECT_EQ(m["status"], "0") << all << log;
    EXPECT_EQ(m["port_closed"], "true") << all;
}

// Started with standard output and error closed (as some service managers start a program),
// the service has /dev/null on descriptors 1 and 2: none of its sockets or files takes their
// place to receive what is written there, and it serves as usual.
TEST(KtbdStdFds, ClosedOutputAndErrorBecomeDevNull) {
    temp_dir d;
    const std::string log = d.file("ktbd.log"), disk = d.file("disk.img");
    write_all(disk, std::string(65536, 'k'));
    const int nbd = free_port(), web = free_port(), shell = free_port();
    ktbd_child k("/bin/sh",
                 {"-c", "exec \"$@\" >&- 2>&-", "sh", KTBD_BIN, "-q", "-o", log, "-s",
                  "nbd_server_port=" + std::to_string(nbd), "-s",
                  "http_server_port=" + std::to_string(web), "-s",
                  "debug_server_port=" + std::to_string(shell)},
                 log);
    ASSERT_TRUE(k.wait_port(nbd) && k.wait_port(web) && k.wait_port(shell)) << read_all(log);
    for (const int fd : {1, 2}) {
        SCOPED_TRACE("descriptor " + std::to_string(fd));
        const std::string link = "/proc/" + std::to_string(k.pid) + "/fd/" + std::to_string(fd);
        char target[256] = "";
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        ASSERT_GT(n, 0) << link;
        target[n] = 0;
        EXPECT_STREQ(target, "/dev/null");
    }
    EXPECT_EQ(nbd_ask(nbd, disk, 60).text, "65536") << read_all(log);
    EXPECT_EQ(k.stop(), 0) << read_all(log);
}
