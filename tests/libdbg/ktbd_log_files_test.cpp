// The program's log files are its own: another user's file, a FIFO or a hard link at the name
// given with -o never gets a line, and the console says why; a damaged or huge pcap log never
// holds the logger, so clients are served and SIGTERM stops the program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ktbd_child.h"
#include "common/test_util.h"

namespace {

using namespace test_util;

constexpr uid_t LF_OTHER_USER = 65534; // nobody
// Generous limits for what must happen at all: a client's answer and the end after SIGTERM.
constexpr int LF_SERVED_LIMIT_S = 120;
constexpr int LF_STOP_LIMIT_MS = 120000;

int lf_stop_in_time(ktbd_child &k) {
    return stop_in_time(k, LF_STOP_LIMIT_MS);
}

// The size nbdinfo reads of the export at path, or "" when the program does not serve it.
std::string lf_served_size(int port, const std::string &path) {
    std::string url = "nbd://127.0.0.1:" + std::to_string(port) + "/" +
                      run("python3 -c 'import sys,urllib.parse;"
                          "print(urllib.parse.quote(sys.argv[1], safe=\"\"), end=\"\")' " +
                          shq(path));
    return rtrim(run("timeout " + std::to_string(LF_SERVED_LIMIT_S) + " nbdinfo --size " +
                     shq(url) + " 2>&1"));
}

std::vector<std::string> lf_service_args(int port, const std::string &log) {
    std::vector<std::string> args = nbd_writable_args(port);
    args.insert(args.end(), {"-o", log});
    return args;
}

// What another user may put at the log's name before the start.
struct lf_foreign_case {
    const char *what;
    const char *why;
    void (*plant)(const std::string &at, const std::string &victim, int *reader);
};

const std::vector<lf_foreign_case> &lf_foreign_cases() {
    static const std::vector<lf_foreign_case> cases = {
        {"another user's file", "owned by user 65534",
         [](const std::string &at, const std::string &, int *) {
             write_all(at, "nobody's own\n");
             ASSERT_EQ(chown(at.c_str(), LF_OTHER_USER, LF_OTHER_USER), 0);
             ASSERT_EQ(chmod(at.c_str(), 0666), 0);
         }},
        {"a FIFO another user reads", "a FIFO, not a regular file",
         [](const std::string &at, const std::string &, int *reader) {
             ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
             ASSERT_EQ(chown(at.c_str(), LF_OTHER_USER, LF_OTHER_USER), 0);
             *reader = open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(*reader, 0);
         }},
        {"a hard link to a file of the service's user", "2 links to it",
         [](const std::string &at, const std::string &victim, int *) {
             ASSERT_EQ(link(victim.c_str(), at.c_str()), 0);
         }},
    };
    return cases;
}

TEST(KtbdLogFiles, WhatIsNotTheServicesOwnNeverGetsTheLog) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    for (const char *name : {"k.log", "k.pcap"}) {
        for (const lf_foreign_case &c : lf_foreign_cases()) {
            SCOPED_TRACE(std::string(name) + ", " + c.what);
            temp_dir d;
            const std::string at = d.file(name), victim = d.file("victim");
            write_all(victim, "root's own\n");
            write_all(d.file("disk.img"), std::string(65536, 'k'));
            int reader = -1;
            c.plant(at, victim, &reader);
            struct stat before {};
            ASSERT_EQ(lstat(at.c_str(), &before), 0);
            const std::string content = S_ISREG(before.st_mode) ? read_all(at) : "";
            const int port = free_port();
            ktbd_child k(lf_service_args(port, at), d.file("stderr.log"));
            ASSERT_TRUE(k.wait_port(port)) << read_all(d.file("stderr.log"));
            EXPECT_EQ(lf_served_size(port, d.file("disk.img")), "65536");
            EXPECT_EQ(lf_stop_in_time(k), 0);
            const std::string err = read_all(d.file("stderr.log"));
            const std::string said = "log file " + at + " is not written: ";
            const size_t where = err.find(said);
            EXPECT_NE(where, std::string::npos) << err;
            if (where != std::string::npos) {
                EXPECT_NE(err.find(c.why, where), std::string::npos) << err.substr(where, 200);
            }
            EXPECT_EQ(read_all(victim), "root's own\n");
            struct stat after {};
            ASSERT_EQ(lstat(at.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_uid, before.st_uid);
            if (S_ISREG(after.st_mode)) {
                EXPECT_EQ(read_all(at), content);
            }
            if (reader >= 0) {
                char buf[64];
                EXPECT_LE(read(reader, buf, sizeof buf), 0);
                close(reader);
            }
        }
    }
}

// The settings of a pcap log appended to, capped at cap bytes.
std::string lf_pcap_ini(int64_t cap) {
    return "[log]\nfile_mode = a\nfile_size = " + std::to_string(cap) + "\n";
}

// A little-endian pcap file head of the log's link type.
std::string lf_pcap_head() {
    std::string h(24, '\0');
    const uint8_t bytes[] = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0};
    memcpy(h.data(), bytes, sizeof bytes);
    const uint32_t snap = 65536, link = 147;
    memcpy(h.data() + 16, &snap, 4);
    memcpy(h.data() + 20, &link, 4);
    return h;
}

// A record's length in the service's own pcap log is the file's bytes: whatever it says (past
// the end by far, or wrapping past 2^32 with the record's head added), the trim at the cap
// neither loops nor gives up, the file comes back within its cap, a client is served and SIGTERM
// stops the program.
TEST(KtbdLogFiles, DamagedPcapRecordLengthsHoldNothing) {
    constexpr int64_t CAP = 65536;
    // Zero bytes after the damaged record: the file held at the start stays within the cap, so
    // the first trim walks it.
    constexpr size_t FILLER = 65000;
    const uint32_t lengths[] = {0xFFFFFFF0u, 0xFFFFFFFFu, 0xFFFFFFF1u,
                                0x80000000u, 0x7FFFFFFFu, 0x00100000u};
    for (uint32_t len : lengths) {
        SCOPED_TRACE("record length " + std::to_string(len));
        temp_dir d;
        const std::string log = d.file("k.pcap");
        std::string file = lf_pcap_head() + std::string(16, '\0') + std::string(FILLER, '\0');
        memcpy(file.data() + 24 + 8, &len, 4);
        memcpy(file.data() + 24 + 12, &len, 4);
        write_all(log, file);
        ASSERT_EQ(chmod(log.c_str(), 0600), 0);
        write_all(d.file("k.ini"), lf_pcap_ini(CAP));
        write_all(d.file("disk.img"), std::string(65536, 'k'));
        const int port = free_port();
        std::vector<std::string> args = lf_service_args(port, log);
        args.insert(args.end(), {"-c", d.file("k.ini")});
        ktbd_child k(args, d.file("stderr.log"));
        ASSERT_TRUE(k.wait_port(port)) << read_all(d.file("stderr.log"));
        EXPECT_EQ(lf_served_size(port, d.file("disk.img")), "65536");
        EXPECT_EQ(lf_stop_in_time(k), 0) << read_all(d.file("stderr.log"));
        struct stat st {};
        ASSERT_EQ(stat(log.c_str(), &st), 0);
        EXPECT_LE(st.st_size, 24 + CAP / 2); // cut at the cap
        const std::string out = run("tcpdump -r " + shq(log) + " -n 2>&1 >/dev/null");
        EXPECT_EQ(out.find("truncated"), std::string::npos) << out;
    }
}

// A pcap log of 1 GiB (sparse) at the start: the first trim reads and keeps at most half the
// cap, so the program is served at once and its memory stays far below the file's size.
TEST(KtbdLogFiles, HugePcapLogIsCutInBoundedMemory) {
    if (THREAD_SANITIZER) GTEST_SKIP() << "the sanitizer's shadow memory says nothing here";
    constexpr int64_t HUGE_LOG = int64_t(1) << 30;
    // What the program holds without the file, with room to spare: far below the file's size.
    constexpr long MEMORY_BOUND_KIB = 256 * 1024;
    temp_dir d;
    const std::string log = d.file("k.pcap");
    write_all(log, lf_pcap_head());
    ASSERT_EQ(chmod(log.c_str(), 0600), 0);
    ASSERT_EQ(truncate(log.c_str(), HUGE_LOG), 0);
    write_all(d.file("k.ini"), lf_pcap_ini(2 << 20));
    write_all(d.file("disk.img"), std::string(65536, 'k'));
    const int port = free_port();
    std::vector<std::string> args = lf_service_args(port, log);
    args.insert(args.end(), {"-c", d.file("k.ini")});
    const auto started = std::chrono::steady_clock::now();
    ktbd_child k(args, d.file("stderr.log"));
    ASSERT_TRUE(k.wait_port(port)) << read_all(d.file("stderr.log"));
    EXPECT_EQ(lf_served_size(port, d.file("disk.img")), "65536");
    const auto served_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - started)
                               .count();
    const long peak = process_peak_rss_kib(k.pid);
    EXPECT_EQ(lf_stop_in_time(k), 0);
    RecordProperty("served_ms", std::to_string(served_ms));
    RecordProperty("lf_peak_rss_kib", std::to_string(peak));
    printf("first client served after %lld ms, peak resident memory %ld KiB\n",
           (long long)served_ms, peak);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, MEMORY_BOUND_KIB);
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_LT(st.st_size, 2 << 20);
}

} // namespace
