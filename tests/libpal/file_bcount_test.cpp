/*
 * Checks the byte-count job against Python's collections.Counter over the same byte ranges. It
 * covers both the threaded and the unthreaded mode, counts that build up over consecutive calls,
 * and resuming a job from its saved counts text. An in-memory source records each read length so
 * the block split can be checked, and it can be made to end early or fail at a chosen offset. The
 * last two tests cover the text helpers that turn counts text or a whole file into a table and
 * stats arrays.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_file.h"
#include "libpal/tframe/file_bcount.h"

namespace {

using test_util::log_capture;
using test_util::py;
using test_util::shq;
using test_util::temp_dir;

constexpr uint32_t kMiB = 1u << 20;

// A file of skewed random bytes (python writes it, so the reference has its own copy).
std::string make_file(const temp_dir &d, uint32_t size) {
    // Python writes the file with a fixed seed, so the reference reads the same bytes from disk.
    // Capping expovariate at 255 makes small byte values common and high ones rare, so counts
    // differ widely between values.
    std::string path = d.file("data");
    py("import random\nrandom.seed(7)\nopen(" + shq(path) +
       ",'wb').write(bytes(min(255,int(random.expovariate(0.05))) for _ in range(" +
       std::to_string(size) + ")))");
    return path;
}

// Python's counts of [off, off + len) in the counts-text form.
std::string python_ctx(const std::string &path, uint64_t off, uint64_t len) {
    // Formats the counts as 256 lowercase hex numbers for byte values 0 to 255, joined by commas.
    // job_ctx output is compared to this string as it stands.
    return py("import collections\nd=open(" + shq(path) + ",'rb').read()[" + std::to_string(off) +
              ":" + std::to_string(off + len) +
              "]\nc=collections.Counter(d)\nprint(','.join('%x'%c[i] for i in range(256)))");
}

// The buffer is FILE_BCOUNT_CTX_TEXT_SIZE bytes, and the result is taken up to the first NUL that
// file_bcount_get_ctx wrote.
std::string job_ctx(file_bcount *b) {
    std::vector<char> out(FILE_BCOUNT_CTX_TEXT_SIZE);
    file_bcount_get_ctx(b, out.data(), uint32_t(out.size()));
    return out.data();
}

// Opens read-only and closes on scope exit; f is null when the open fails, which the tests assert
// on.
struct open_file {
    os_file *f;
    explicit open_file(const std::string &p) : f(os_file_open(p.c_str(), OS_O_RO)) {}
    ~open_file() { os_file_close(f); }
};

class FileBcountModes : public ::testing::TestWithParam<int> {};

TEST_P(FileBcountModes, CountsMatchPythonAndResume) {
    temp_dir d;
    // 5 MiB plus 12345 gives a partial final block at the 256 KiB block size.
    const uint32_t size = 5 * kMiB + 12345;
    std::string path = make_file(d, size);
    open_file f(path);
    ASSERT_NE(f.f, nullptr);
    file_bcount_param p{};
    p.user = f.f;
    p.threaded = uint8_t(GetParam());
    p.block_size = 256 * 1024;
    verr_info err{};
    file_bcount *b = file_bcount_open(&p, &err);
    ASSERT_NE(b, nullptr);
    // Two calls over consecutive ranges, the second starting inside a block.
    ASSERT_EQ(file_bcount_cal(b, 1000, 3 * kMiB), 0) << b->err.msg;
    // This text holds the counts of [1000, 1000 + 3 MiB) only, and it is what the resumed job
    // starts from below.
    std::string half = job_ctx(b);
    EXPECT_EQ(half, python_ctx(path, 1000, 3 * kMiB));
    // 3 MiB is 12 whole blocks, so adding 1000 puts the start 1000 bytes into block 12. Counts
    // must add onto the first call's, giving the Counter of [1000, size).
    ASSERT_EQ(file_bcount_cal(b, 1000 + 3 * kMiB, size - 1000 - 3 * kMiB), 0);
    EXPECT_EQ(job_ctx(b), python_ctx(path, 1000, size - 1000));
    file_bcount_close(b);

    // The saved text resumes in a new job.
    p.ctx = half.c_str();
    // The new job starts from the first call's counts, so counting only the second range must give
    // the same text as the single job did.
    b = file_bcount_open(&p, &err);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(file_bcount_cal(b, 1000 + 3 * kMiB, size - 1000 - 3 * kMiB), 0);
    EXPECT_EQ(job_ctx(b), python_ctx(path, 1000, size - 1000));
    file_bcount_close(b);
}

INSTANTIATE_TEST_SUITE_P(Threaded, FileBcountModes, ::testing::Values(0, 1));

// Feeds the job from memory and logs the length of each read, so tests can check the block split.
struct mem_source {
    std::vector<uint8_t> data;
    // Guards reads, since in threaded mode mem_read may run on another thread while others call
    // it.
    std::mutex mx;
    std::vector<uint32_t> reads;
    int64_t fail_at = -1; // reads from here fail
    int64_t end = -1;     // reads from here return 0
};

// fail_at is checked before end, so a failing offset returns -1 with errno EIO even past the end.
// At or past end, or past the data, the read returns 0. Otherwise it copies up to len bytes.
int32_t mem_read(void *user, void *buf, uint32_t len, uint64_t off) {
    auto *m = static_cast<mem_source *>(user);
    {
        std::lock_guard<std::mutex> g(m->mx);
        m->reads.push_back(len);
    }
    if (m->fail_at >= 0 && int64_t(off) >= m->fail_at) {
        errno = EIO;
        return -1;
    }
    if (m->end >= 0 && int64_t(off) >= m->end) return 0;
    if (off >= m->data.size()) return 0;
    uint32_t n = uint32_t(std::min<uint64_t>(len, m->data.size() - off));
    memcpy(buf, m->data.data() + off, n);
    return int32_t(n);
}

// Gives the job a fixed error code and message, so the test can see that a read failure reports
// the source's own error.
void mem_vperror(void *, verr_info *errp) {
    VERR_SET(errp, -35, "device gone");
}

TEST(FileBcount, BlocksOfTwoTwoAndOneMiB) {
    for (int threaded : {0, 1}) {
        mem_source m;
        m.data.assign(5 * kMiB, 0x5A);
        // A block size of 0 is passed, and the job is expected to pick 2 MiB itself. 5 MiB then
        // splits into reads of 2, 2 and 1 MiB.
        file_bcount_param p{&m, mem_read, mem_vperror, 0, uint8_t(threaded), nullptr, 0};
        file_bcount *b = file_bcount_open(&p, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->block_size, 2 * kMiB);
        ASSERT_EQ(file_bcount_cal(b, 0, 5 * kMiB), 0);
        std::vector<uint32_t> want = {2 * kMiB, 2 * kMiB, kMiB};
        EXPECT_EQ(m.reads, want);
        uint64_t sum = 0;
        for (uint64_t c : b->counts)
            sum += c;
        // Every byte is 0x5A, so all 5 MiB land in one slot, and the 256 counts sum to the bytes
        // read.
        EXPECT_EQ(sum, 5u * kMiB);
        EXPECT_EQ(b->counts[0x5A], 5u * kMiB);
        file_bcount_close(b);
    }
}

TEST(FileBcount, ReadFailuresWaitAndReport) {
    for (int threaded : {0, 1}) {
        mem_source m;
        m.data.assign(8 * kMiB, 1);
        // With 1 MiB blocks, blocks 0 to 2 read fully and the read at 3 MiB returns 0, which the
        // job reports as code -110.
        m.end = 3 * kMiB;
        file_bcount_param p{&m, mem_read, mem_vperror, kMiB, uint8_t(threaded), nullptr, 0};
        file_bcount *b = file_bcount_open(&p, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(file_bcount_cal(b, 0, 8 * kMiB), -1);
        EXPECT_EQ(b->err.code, -110);
        // The blocks read before the end were all counted before the call returned.
        EXPECT_EQ(b->counts[1], 3u * kMiB);
        m.end = -1;
        // Over [0, 4 MiB), only block 0 reads. counts[1] goes from 3 MiB to 4 MiB, so exactly that
        // block was added before the failure at 1 MiB.
        m.fail_at = kMiB;
        EXPECT_EQ(file_bcount_cal(b, 0, 4 * kMiB), -1);
        EXPECT_EQ(b->err.code, -35);
        EXPECT_STREQ(b->err.msg, "device gone");
        EXPECT_EQ(b->counts[1], 4u * kMiB);
        file_bcount_close(b);
    }
}

TEST(FileBcount, TextsTableAndStats) {
    // 255 items resume nothing.
    std::string t255;
    for (int i = 0; i < 255; i++)
        t255 += "5,";
    t255.pop_back();
    file_bcount_param p{};
    p.ctx = t255.c_str();
    // A counts text with fewer than 256 items is not used, so the job starts from zero instead of
    // failing to open.
    file_bcount *b = file_bcount_open(&p, nullptr);
    ASSERT_NE(b, nullptr);
    for (uint64_t c : b->counts)
        EXPECT_EQ(c, 0u);
    file_bcount_close(b);
    // The table and stats helpers refuse the same 255-item text: nullptr and -1.
    EXPECT_EQ(file_bcount_text_table(t255.c_str()), nullptr);
    uint64_t counts[FILE_BCOUNT_STATS_COUNTS];
    double pct[FILE_BCOUNT_STATS_PERCENTS];
    EXPECT_EQ(file_bcount_text_stats(t255.c_str(), counts, pct), -1);

    std::string t;
    // Byte 'A' gets 3 and byte 0 gets 1, for a total of 4, so 'A' is 75% and byte 0 is 25%.
    for (int i = 0; i < 256; i++)
        t += i == 'A' ? "3," : i == 0 ? "1," : "0,";
    t.pop_back();
    char *table = file_bcount_text_table(t.c_str());
    ASSERT_NE(table, nullptr);
    std::string s = table;
    os_free(table);
    // Each row is hex, decimal, a character, the count and a percent with two decimals. Byte 0
    // shows as '.'.
    EXPECT_EQ(s.substr(0, 17), "Hex\tDec\tChr\tNo\t%\n");
    EXPECT_NE(s.find("\n41\t65\tA\t3\t75.00%\n"), std::string::npos);
    EXPECT_NE(s.find("\n00\t0\t.\t1\t25.00%\n"), std::string::npos);
    ASSERT_EQ(file_bcount_text_stats(t.c_str(), counts, pct), 0);
    // Slot 256 holds the total of all 256 counts: 3 + 1 = 4.
    EXPECT_EQ(counts[256], 4u);
    EXPECT_DOUBLE_EQ(pct[static_cast<unsigned char>('A')], 75.0);
    EXPECT_DOUBLE_EQ(pct[256], 0.0);
    EXPECT_DOUBLE_EQ(pct[257], 75.0);
    EXPECT_DOUBLE_EQ(pct[258], 75.0);
}

TEST(FileBcount, FileStatsOfZeros) {
    temp_dir d;
    std::string path = d.file("z");
    test_util::write_all(path, std::string(300000, '\0'));
    uint64_t counts[FILE_BCOUNT_STATS_COUNTS];
    double pct[FILE_BCOUNT_STATS_PERCENTS];
    // 300000 zero bytes are read in 65536-byte blocks, so the last block is partial. The total in
    // counts[256] must still equal the file size.
    ASSERT_EQ(file_bcount_file_stats(path.c_str(), 65536, counts, pct), 0);
    EXPECT_EQ(counts[0], 300000u);
    EXPECT_EQ(counts[256], 300000u);
    EXPECT_DOUBLE_EQ(pct[0], 100.0);
    EXPECT_DOUBLE_EQ(pct[256], 0.0);
    EXPECT_DOUBLE_EQ(pct[258], 0.0);
    // A path that cannot be opened returns -1.
    EXPECT_EQ(file_bcount_file_stats(d.file("missing").c_str(), 65536, counts, pct), -1);
}

} // namespace
