// The ktbd program end to end: options, the configuration dump, serving a temporary file to
// nbdinfo, nbdcopy and qemu-img, the debug web routes over curl, the instance check and the
// stop by SIGTERM.
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/ktbd_child.h"
#include "common/test_util.h"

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
    EXPECT_NE(list.find("support the following key settings\nnbd_server_port\nnbd_readonly_flag\n"
                        "http_server_port\ndebug_server_port\ndaemon_close_all_fd\n"),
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
    EXPECT_EQ(k.stop(SIGTERM), 0) << read_all(d.file("ktbd.log"));
    EXPECT_FALSE(answers(nbd));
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
    run(bin() + ports + " -e exit 2>/dev/null", &st);
    int wst = 0;
    ASSERT_EQ(waitpid(k.pid, &wst, 0), k.pid);
    k.pid = -1;
    EXPECT_TRUE(WIFEXITED(wst));
    EXPECT_EQ(WEXITSTATUS(wst), 0);
}

TEST(KtbdProgram, BadPortAndBusyPort) {
    temp_dir d;
    int st = -1;
    run(bin() + " -q -s nbd_server_port=75345 -s http_server_port=0 -s debug_server_port=0 "
                "2>/dev/null",
        &st);
    EXPECT_EQ(st, 255);
    // With a configuration file that names no debug port, no web server starts.
    int nbd = free_port();
    write_all(d.file("k.ini"), "[ktbd]\nnbd_server_port = " + std::to_string(nbd) + "\n");
    ktbd_child k({"-q", "-c", d.file("k.ini")}, d.file("ktbd.log"));
    ASSERT_TRUE(k.wait_port(nbd));
    EXPECT_EQ(read_all(d.file("ktbd.log")).find("dbg_http"), std::string::npos);
    EXPECT_EQ(k.stop(SIGINT), 0);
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

} // namespace
