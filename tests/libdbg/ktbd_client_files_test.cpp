// Files a client names, or that a file a client named names, hold nothing in the ktbd program:
// a FIFO another user made at such a name (a project, a VMDK descriptor's extent, the second
// segment of a split raw image) is refused naming it, at once, and SIGTERM still stops the
// program; a huge sparse project is refused within the handshake's deadline in bounded memory;
// a time limit in an export name beyond its range is refused naming the key, with no
// sanitizer report.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ktbd_child.h"
#include "common/test_util.h"

namespace {

using namespace test_util;

// Generous limits that tell "answered" and "ended" from "held for ever".
constexpr int CF_ANSWER_LIMIT_S = 30;
constexpr int CF_STOP_LIMIT_MS = 30000;
// What the program holds without the file, with room to spare: far below a 64 GiB project.
constexpr long CF_MEMORY_BOUND_KIB = 256 * 1024;

// ktbd serving read-only exports on a free port, with a folder another user can write.
struct cf_program {
    temp_dir dir{"ktbd_client_files"};
    int port = free_port();
    std::unique_ptr<ktbd_child> k;
    cf_program() {
        chmod(dir.path().c_str(), 01777);
        k = std::make_unique<ktbd_child>(
            std::vector<std::string>{"-q", "-l", "info", "-s",
                                     "nbd_server_port=" + std::to_string(port), "-s",
                                     "http_server_port=0", "-s", "debug_server_port=0"},
            dir.file("stderr.log"));
    }
    std::string log() const { return read_all(dir.file("stderr.log")); }
};

using cf_answer = nbd_answer;

cf_answer cf_ask(int port, const std::string &name) {
    return nbd_ask(port, name, CF_ANSWER_LIMIT_S);
}

void cf_as_nobody_mkfifo(const std::string &path) {
    int st = 0;
    run(as_nobody("mkfifo " + shq(path)), &st);
    ASSERT_EQ(st, 0) << path;
}

// A FIFO another user made, at a name an open reads: what the client names, and the FIFO.
struct cf_fifo_case {
    const char *what;
    // Makes the files in dir; gives the export name and the FIFO's path.
    void (*plant)(const std::string &dir, std::string *name, std::string *fifo);
};

const std::vector<cf_fifo_case> &cf_fifo_cases() {
    static const std::vector<cf_fifo_case> cases = {
        {"a project",
         [](const std::string &dir, std::string *name, std::string *fifo) {
             *name = *fifo = dir + "/x.kti";
             cf_as_nobody_mkfifo(*fifo);
         }},
        {"the extent a VMDK descriptor names",
         [](const std::string &dir, std::string *name, std::string *fifo) {
             *name = dir + "/d.vmdk";
             *fifo = dir + "/d-flat.vmdk";
             int st = 0;
             run("qemu-img create -q -f vmdk -o subformat=monolithicFlat " + shq(*name) + " 1M",
                 &st);
             ASSERT_EQ(st, 0);
             ASSERT_EQ(unlink(fifo->c_str()), 0);
             cf_as_nobody_mkfifo(*fifo);
         }},
        {"the second segment of a split raw image",
         [](const std::string &dir, std::string *name, std::string *fifo) {
             *name = dir + "/s.raw.000";
             *fifo = dir + "/s.raw.001";
             write_all(*name, std::string(1 << 20, 's'));
             cf_as_nobody_mkfifo(*fifo);
         }},
    };
    return cases;
}

TEST(KtbdClientFiles, FifoAnOpenReadsIsRefusedNamingIt) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    for (const cf_fifo_case &c : cf_fifo_cases()) {
        SCOPED_TRACE(c.what);
        cf_program p;
        std::string name, fifo;
        c.plant(p.dir.path(), &name, &fifo);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(p.k->wait_port(p.port)) << p.log();
        const cf_answer a = cf_ask(p.port, name);
        EXPECT_FALSE(a.timed_out) << "the open still waits on the FIFO";
        EXPECT_NE(a.text.find(fifo + " is a FIFO"), std::string::npos) << a.text;
        EXPECT_EQ(stop_in_time(*p.k, CF_STOP_LIMIT_MS), 0) << "SIGTERM did not end the program";
        struct stat st {};
        ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
}

// A project of 64 GiB (sparse, another user's) is refused at once, naming the bound, and the
// program never holds more than a little memory for it.
TEST(KtbdClientFiles, HugeProjectIsRefusedInBoundedMemory) {
    if (THREAD_SANITIZER) GTEST_SKIP() << "the sanitizer's shadow memory says nothing here";
    cf_program p;
    const std::string project = p.dir.file("big.kti");
    int st = 0;
    run(as_nobody("truncate -s 64G " + shq(project)), &st);
    ASSERT_EQ(st, 0);
    ASSERT_TRUE(p.k->wait_port(p.port)) << p.log();
    const auto t0 = std::chrono::steady_clock::now();
    const cf_answer a = cf_ask(p.port, project);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    const long peak = process_peak_rss_kib(p.k->pid);
    RecordProperty("answered_ms", std::to_string(ms));
    RecordProperty("peak_rss_kib", std::to_string(peak));
    EXPECT_FALSE(a.timed_out);
    EXPECT_NE(a.text.find(project + " is larger than 2097152 bytes"), std::string::npos) << a.text;
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, CF_MEMORY_BOUND_KIB);
    EXPECT_EQ(stop_in_time(*p.k, CF_STOP_LIMIT_MS), 0);
}

// A time limit that does not fit its range (milliseconds beyond 32 bits, negative, past 64
// bits, not a number) is refused naming the key and the range, on a file as on a URL; the
// program goes on serving, and the sanitizer build reports nothing.
TEST(KtbdClientFiles, TimeLimitOutOfRangeIsRefusedNamingTheKey) {
    cf_program p;
    const std::string img = p.dir.file("disk.img");
    write_all(img, std::string(65536, 'k'));
    ASSERT_TRUE(p.k->wait_port(p.port)) << p.log();
    const struct {
        std::string base, query, key;
    } cases[] = {
        {img, "read_timeout=3000000", "read_timeout=3000000"},
        {img, "write_timeout=2147484", "write_timeout=2147484"},
        {img, "connect_timeout=-1", "connect_timeout=-1"},
        {img, "read_timeout=99999999999999999999", "read_timeout=99999999999999999999"},
        {img, "read_timeout=12s", "read_timeout=12s"},
        {"http://127.0.0.1:9/disk.img", "read_timeout=3000000", "read_timeout=3000000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.base + "?" + c.query);
        const cf_answer a = cf_ask(p.port, c.base + "?" + c.query);
        EXPECT_FALSE(a.timed_out);
        EXPECT_NE(a.text.find(c.key + " refused"), std::string::npos) << a.text;
        EXPECT_NE(a.text.find("0..2147483"), std::string::npos) << a.text;
    }
    // The largest limit of the range is taken.
    EXPECT_EQ(cf_ask(p.port, img + "?read_timeout=2147483").text, "65536");
    EXPECT_EQ(stop_in_time(*p.k, CF_STOP_LIMIT_MS), 0);
    const std::string log = p.log();
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
}

} // namespace
