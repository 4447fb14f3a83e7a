/*
 * Checks the OS helpers against the running Linux host and against each other. Colour output and
 * assertion text are captured through a temporary FILE and gtest's stderr capture. CPU count, MAC
 * addresses and memory figures are compared with nproc, /sys/class/net and /proc/meminfo. The
 * machine key is compared with an MD5 worked out in Python, and the fact texts are read from two
 * threads at once. UDP sending is checked against a loopback socket, and shell commands against
 * their known exit codes and output.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/test_util.h"
#include "libpal/os/os_cmd.h"
#include "libpal/os/os_console.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/os/os_udp.h"
#include "libpal/os/pl_assert.h"

namespace {
using test_util::run;

// Writes through os_color_puts into a tmpfile, rewinds it and reads back up to 127 bytes, so the
// escape sequences are compared exactly as written.
std::string colour_text(uint32_t colour, const char *text) {
    FILE *f = tmpfile();
    os_color_puts(f, colour, text);
    rewind(f);
    char buf[128] = {0};
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    return std::string(buf, n);
}

// chk_assert returns its second argument from the function when the condition is false, and
// reports the failure on stderr. When the condition is true, execution falls through to the
// doubling.
int guarded(int x) {
    chk_assert(x > 0, -1);
    return x * 2;
}
} // namespace

TEST(Diag, ColourEscapes) {
    // Colour 0 adds no escapes. Each other value wraps the text in its colour code and a closing
    // reset, and 1 and 10 give the same code.
    EXPECT_EQ(colour_text(0, "t"), "t");
    EXPECT_EQ(colour_text(1, "t"), "\033[37mt\033[0m");
    EXPECT_EQ(colour_text(10, "t"), "\033[37mt\033[0m");
    EXPECT_EQ(colour_text(9, "t"), "\033[01;07;31mt\033[0m");
    EXPECT_EQ(colour_text(3, "t"), "\033[32mt\033[0m");
    // A format that fails (no multibyte form in the C locale) prints an empty text.
    FILE *f = tmpfile();
    const wchar_t bad[] = {(wchar_t)0x20AC, 0};
    // The format fails, so the call returns 0, but the colour code and the reset are still written
    // around the empty text.
    EXPECT_EQ(os_color_printf(f, 3, "%ls", bad), 0);
    rewind(f);
    char buf[64] = {0};
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    EXPECT_EQ(std::string(buf, n), "\033[32m\033[0m");
}

TEST(Diag, AssertionsHardAndSoft) {
    EXPECT_EQ(guarded(3), 6);
    testing::internal::CaptureStderr();
    EXPECT_EQ(guarded(0), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("expr[x > 0]: chk_assert failed"),
              std::string::npos);
    // The death message holds the expression's source text. The brackets and the plus are escaped
    // because EXPECT_DEATH takes a regular expression.
    EXPECT_DEATH(pl_assert(1 + 1 == 3), "expr\\[1 \\+ 1 == 3\\]: assert failed");
    EXPECT_DEATH(pl_assert_crash(), ""); // SIGSEGV, or the sanitizer's report of it
}

TEST(Diag, CpuCountMatchesNproc) {
    EXPECT_EQ(os_get_cpu_num(), std::stoi(run("nproc")));
    // The trailing newline of nproc's output is cut off before it is placed in the expected text.
    EXPECT_EQ(std::string(os_get_cpu_str()),
              "unkown cpu [" + run("nproc").substr(0, run("nproc").size() - 1) + " Core]");
}

TEST(Diag, MacAddressesMatchSysfs) {
    std::set<uint64_t> sys;
    DIR *d = opendir("/sys/class/net");
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d)) {
        // Skips "." and ".." and any other hidden entry.
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/sys/class/net/") + e->d_name + "/address");
        std::string text;
        if (!(f >> text)) continue;
        uint8_t b[6];
        if (os_mac_parse(text.c_str(), b) != 0) continue;
        uint64_t v = os_mac_from_bytes(b, 6);
        // Addresses that read, parse or convert to 0 are left out, so the library's list must skip
        // them too.
        if (v) sys.insert(v);
    }
    closedir(d);
    std::vector<uint64_t> ours = os_mac_list();
    // Compared as sets, so the order and any duplicates in os_mac_list do not matter.
    EXPECT_EQ(std::set<uint64_t>(ours.begin(), ours.end()), sys);
    if (sys.empty()) {
        EXPECT_EQ(os_machine_id(), 0u);
        EXPECT_STREQ(os_machine_id_str(), "0");
    } else {
        // The minimum and maximum machine IDs must be the smallest and largest interface values.
        EXPECT_EQ(os_machine_id_min(), *sys.begin());
        EXPECT_EQ(os_machine_id_max(), *sys.rbegin());
        char hex[32];
        snprintf(hex, sizeof(hex), "%llx", (unsigned long long)os_machine_id());
        // The ID text is the ID in unpadded lowercase hex.
        EXPECT_STREQ(os_machine_id_str(), hex);
    }
}

// Two shell sessions showing the system's facts at once: each thread gets its own answers
// whole, never the other's or a mix of both (the key against Python's MD5).
TEST(Diag, FactTextsAskedFromTwoThreadsAtOnce) {
    constexpr int ROUNDS = 500;
    const std::string id = os_machine_id_str(), mem = os_mem_str();
    // The reference key is the MD5 hex of the text, a tab, and the MD5 hex of the machine ID text.
    // It is worked out once for each text, before the threads start.
    auto key_of = [&](const std::string &text) {
        return run(test_util::python() +
                   " -c 'import hashlib,sys;m=lambda t:hashlib.md5(t.encode()).hexdigest();"
                   "print(m(sys.argv[1]+chr(9)+m(sys.argv[2])),end=\"\")' " +
                   test_util::shq(text) + " " + test_util::shq(id));
    };
    const std::vector<std::string> texts = {"first session", "second session"};
    std::vector<std::string> keys, wrong(texts.size());
    for (const std::string &t : texts)
        keys.push_back(key_of(t));
    ASSERT_EQ(keys[0].size(), 32u);
    std::vector<std::thread> sessions;
    for (size_t n = 0; n < texts.size(); n++)
        sessions.emplace_back([&, n] {
            // Each thread stops at its first mismatch and records the key, ID and memory text it
            // saw, which the EXPECT below prints.
            for (int i = 0; i < ROUNDS && wrong[n].empty(); i++) {
                const std::string key = os_machine_key(texts[n].c_str());
                const std::string id_now = os_machine_id_str(), mem_now = os_mem_str();
                if (key != keys[n] || id_now != id || mem_now != mem)
                    wrong[n] = key + " " + id_now + " " + mem_now;
            }
        });
    for (std::thread &t : sessions)
        t.join();
    for (size_t n = 0; n < texts.size(); n++)
        EXPECT_EQ(wrong[n], "") << "wanted " << keys[n] << " " << id << " " << mem;
}

TEST(Diag, MacBytes) {
    const uint8_t b[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    // Six or eight bytes are read big-endian, e.g. 00 11 22 33 44 55 gives 0x001122334455, and any
    // other count gives 0.
    EXPECT_EQ(os_mac_from_bytes(b, 6), 0x001122334455ull);
    EXPECT_EQ(os_mac_from_bytes(b, 8), 0x0011223344556677ull);
    EXPECT_EQ(os_mac_from_bytes(b, 5), 0u);
    uint8_t out[6];
    EXPECT_EQ(os_mac_parse("0a:1b:2c:3d:4e:5f", out), 0);
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(out[5], 0x5f);
    EXPECT_EQ(os_mac_parse("zz", out), -1);
}

TEST(Diag, MemoryFiguresMatchProc) {
    std::ifstream f("/proc/meminfo");
    std::string key;
    uint64_t kb = 0, total_kb = 0, avail_kb = 0;
    std::string unit;
    // Each line is read as key and number, and getline discards the unit so the next read starts
    // on a new line.
    while (f >> key >> kb) {
        if (key == "MemTotal:") total_kb = kb;
        if (key == "MemAvailable:") avail_kb = kb;
        std::getline(f, unit);
    }
    // The total must be within 1% of MemTotal.
    EXPECT_NEAR((double)os_mem_get_total(), (double)total_kb * 1024,
                (double)total_kb * 1024 * 0.01);
    // Available memory changes between the two reads, so a fixed 256 MiB of slack is allowed.
    EXPECT_NEAR((double)os_mem_get_free(), (double)avail_kb * 1024, 256.0 * 1024 * 1024);
    EXPECT_LE(os_mem_usage(), 100u);
}

TEST(Diag, ThrottleDelays) {
    // At the limit the delay is already nonzero (200), one below it is 0, and the delay grows with
    // usage: 250 at 85 and 1000 at 100 for a limit of 80, and 2000 at 100 for a limit of 60.
    EXPECT_EQ(os_mem_throttle_delay(85, 80), 250);
    EXPECT_EQ(os_mem_throttle_delay(100, 80), 1000);
    EXPECT_EQ(os_mem_throttle_delay(0, 80), 0);
    EXPECT_EQ(os_mem_throttle_delay(79, 80), 0);
    EXPECT_EQ(os_mem_throttle_delay(80, 80), 200);
    EXPECT_EQ(os_mem_throttle_delay(100, 60), 2000);
    os_mem_throttle t{};
    // Usage reported as at most 100 can never reach 101, so the call returns at once. It still
    // fills the zero intervals with 500 and 15000.
    t.usage_limit = 101; // never reached: no sleep, defaults filled in
    EXPECT_EQ(os_mem_check_usage_sleep(&t), 0);
    EXPECT_EQ(t.check_interval, 500);
    EXPECT_EQ(t.log_interval, 15000);
    os_usage_counter u{50, 100};
    EXPECT_DOUBLE_EQ(os_usage_percent(&u), 50.0);
    // A value above the counter's second field gives 0% and leaves lowest at 100.
    u = {200, 100};
    EXPECT_DOUBLE_EQ(os_usage_percent(&u), 0.0);
    EXPECT_EQ(u.lowest, 100u);
}

TEST(Diag, UdpSenderDeliversDatagrams) {
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, and getsockname then reads it back for
    // os_udp_open.
    ASSERT_EQ(bind(rx, (sockaddr *)&a, sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(rx, (sockaddr *)&a, &len);
    int32_t h = os_udp_open("127.0.0.1", ntohs(a.sin_port));
    // A valid handle is positive. A host that cannot be resolved gives 0, as the last check shows.
    ASSERT_GT(h, 0);
    EXPECT_EQ(os_udp_send(h, "ping", 4), 4);
    char buf[16] = {0};
    timeval tv{5, 0};
    // The five-second receive timeout makes a lost datagram fail the test instead of hanging it.
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    EXPECT_EQ(recv(rx, buf, sizeof(buf), 0), 4);
    EXPECT_STREQ(buf, "ping");
    os_udp_close(h);
    close(rx);
    EXPECT_EQ(os_udp_open("no-such-host.invalid", 9), 0);
}

TEST(Diag, CapturedCommands) {
    char out[64], err[4096];
    uint32_t out_len = sizeof(out);
    // out_len goes in as the buffer's size and comes back as 6 for the five bytes of "hello".
    EXPECT_EQ(os_system_out("printf hello", 0, out, &out_len, err), 0);
    EXPECT_STREQ(out, "hello");
    EXPECT_EQ(out_len, 6u);
    // os_system returns the shell's exit status.
    EXPECT_EQ(os_system("exit 3"), 3);
    EXPECT_EQ(os_system_ex("true"), -1);
}
