// Memory disk, difference recorder, speed limiter, column summer and file-chain run buffers.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "libpal/env/os_time.h"
#include "libpal/memory/file_chain_runs.h"
#include "libpal/memory/lbuf.h"
#include "libpal/memory/mem_add.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/memory/mem_disk.h"

// Pages are 64 KiB below 1 GiB, 256 KiB at 1 GiB, 1 MiB at 1 TiB and 16 MiB at 1 PiB; the count is
// the size divided by the page size, rounded up, so 2^30 - 1 bytes give 16384 pages and 1 byte
// gives 1.
TEST(MemDisk, PageSizeByDiskSize) {
    struct {
        uint64_t size;
        uint32_t page;
        uint64_t count;
    } cases[] = {
        {(1ull << 30) - 1, 64 << 10, 16384},
        {1ull << 30, 256 << 10, 4096},
        {1ull << 40, 1 << 20, 1 << 20},
        {1ull << 50, 16 << 20, 1ull << 26},
        {1, 64 << 10, 1},
        // 2^28 pages of 16 MiB are not enough: the page size doubles.
        {1ull << 53, 32 << 20, 1ull << 28},
    };
    for (auto &c : cases) {
        mem_disk *d = mem_disk_alloc(c.size);
        ASSERT_NE(d, nullptr) << c.size;
        EXPECT_EQ(d->page_size, c.page) << c.size;
        EXPECT_EQ(d->page_count, c.count) << c.size;
        mem_disk_free(d);
    }
    test_util::log_capture cap;
    // 2^60 bytes cannot get a page size and the failure is logged.
    EXPECT_EQ(mem_disk_alloc(1ull << 60), nullptr);
    EXPECT_TRUE(cap.has_fmt("size=%lld page_size overflow\n"));
}

TEST(MemDisk, SparseReadWrite) {
    mem_disk *d = mem_disk_alloc(1 << 20);
    ASSERT_NE(d, nullptr);
    // Unwritten ranges read back as zeros and allocate no pages.
    std::vector<uint8_t> buf(3 * d->page_size, 0xAA);
    EXPECT_EQ(mem_disk_read(d, buf.data(), buf.size(), 0), (int64_t)buf.size());
    EXPECT_EQ(buf, std::vector<uint8_t>(buf.size(), 0));
    for (uint64_t i = 0; i < d->page_count; i++)
        EXPECT_EQ(d->pages[i], nullptr);

    // One byte allocates one whole page.
    uint8_t one = 0x5C;
    // Offset page_size + 7 falls in page 1, so only pages[1] is allocated.
    EXPECT_EQ(mem_disk_write(d, &one, 1, d->page_size + 7), 1);
    int allocated = 0;
    for (uint64_t i = 0; i < d->page_count; i++)
        allocated += d->pages[i] != nullptr;
    EXPECT_EQ(allocated, 1);
    EXPECT_NE(d->pages[1], nullptr);

    // A write across a page boundary reads back whole.
    std::string text(1000, 0);
    for (size_t i = 0; i < text.size(); i++)
        text[i] = (char)(i * 7);
    // 300 bytes land at the end of page 1 and 700 at the start of page 2.
    uint64_t at = 2 * d->page_size - 300;
    EXPECT_EQ(mem_disk_write(d, text.data(), text.size(), at), (int64_t)text.size());
    std::string back(text.size(), 0);
    EXPECT_EQ(mem_disk_read(d, back.data(), back.size(), at), (int64_t)back.size());
    EXPECT_EQ(back, text);
    mem_disk_free(d);
}

TEST(MemDisk, EndOfDisk) {
    const uint64_t size = 100000;
    mem_disk *d = mem_disk_alloc(size);
    ASSERT_NE(d, nullptr);
    uint8_t data[100];
    memset(data, 0x11, sizeof data);
    // The range is cut at the end; the count copied comes back.
    EXPECT_EQ(mem_disk_write(d, data, sizeof data, size - 10), 10);
    uint8_t back[100];
    memset(back, 0xEE, sizeof back);
    EXPECT_EQ(mem_disk_read(d, back, sizeof back, size - 10), 10);
    EXPECT_EQ(back[9], 0x11);
    EXPECT_EQ(back[10], 0xEE); // nothing past the cut is touched
    // Starting at or past the end of the disk fails with -1.
    EXPECT_EQ(mem_disk_read(d, back, 1, size), -1);
    EXPECT_EQ(mem_disk_write(d, back, 1, size + 5), -1);
    mem_disk_free(d);
}

namespace {
// Copies each record of the diff's pool in walk order.
std::vector<mem_diff_byte_rec> byte_records(mem_diff *d) {
    std::vector<mem_diff_byte_rec> out;
    lbuf_iter it;
    lbuf_iter_init(mem_diff_get_pool(d), &it);
    while (void *p = lbuf_iter_next(&it))
        out.push_back(*static_cast<mem_diff_byte_rec *>(p));
    return out;
}
} // namespace

TEST(MemDiff, ByteMode) {
    mem_diff *d = mem_diff_new(0, 100);
    ASSERT_NE(d, nullptr);
    const uint8_t a[4] = {1, 2, 3, 4}, b[4] = {1, 9, 3, 8};
    // Equal ranges give status SAME, and the end moves to offset + length = 1004.
    EXPECT_EQ(mem_diff_cmp(d, 1000, a, 4, a, 4), 0);
    EXPECT_EQ(mem_diff_get_status(d), MDIFF_SAME);
    EXPECT_EQ(mem_diff_end(d), 1004u);
    // Bytes 1 and 3 differ, giving records at 2001 and 2003, each holding both bytes.
    EXPECT_EQ(mem_diff_cmp(d, 2000, a, 4, b, 4), 0);
    EXPECT_EQ(mem_diff_get_status(d), MDIFF_RECORDED);
    auto recs = byte_records(d);
    ASSERT_EQ(recs.size(), 2u);
    // Fields of the packed records are copied out before they are compared.
    uint64_t off0 = recs[0].offset, off1 = recs[1].offset;
    uint8_t a0 = recs[0].a, b0 = recs[0].b;
    EXPECT_EQ(off0, 2001u);
    EXPECT_EQ(a0, 2);
    EXPECT_EQ(b0, 9);
    EXPECT_EQ(off1, 2003u);
    EXPECT_EQ(mem_diff_count(d), 2u);
    // Lengths 4 and 3 give LEN_DIFFER, both returned and kept as the status.
    EXPECT_EQ(mem_diff_cmp(d, 0, a, 4, b, 3), MDIFF_LEN_DIFFER);
    EXPECT_EQ(mem_diff_get_status(d), MDIFF_LEN_DIFFER);
    mem_diff_free(d);
}

TEST(MemDiff, LimitStopsOrKeepsCounting) {
    const uint8_t a[5] = {0, 0, 0, 0, 0}, b[5] = {1, 0, 1, 0, 1};
    mem_diff *d = mem_diff_new(MDIFF_STOP_AT_LIMIT, 2);
    // b differs at 0, 2 and 4; with STOP_AT_LIMIT and a limit of 2, recording stops after two and
    // LIMIT is returned.
    EXPECT_EQ(mem_diff_cmp_all(d, 0, a, 5, b, 5), MDIFF_LIMIT);
    EXPECT_EQ(mem_diff_record_count(d), 2u);
    EXPECT_EQ(mem_diff_get_status(d), MDIFF_LIMIT);
    mem_diff_free(d);

    // Without the stop flag the records still cap at 2, but the count reaches all 3 differences.
    d = mem_diff_new(0, 2);
    EXPECT_EQ(mem_diff_cmp(d, 0, a, 5, b, 5), 0);
    EXPECT_EQ(mem_diff_record_count(d), 2u);
    EXPECT_EQ(mem_diff_count(d), 3u);
    EXPECT_EQ(mem_diff_end(d), 5u);
    mem_diff_free(d);
}

TEST(MemDiff, BlockMode) {
    // In block mode each differing block gives one record holding its offset, up to the limit of
    // 2.
    mem_diff *d = mem_diff_new(MDIFF_BS_MODE | MDIFF_STOP_AT_LIMIT, 2);
    const uint8_t a[8] = {0}, b[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(mem_diff_cmp(d, 0, a, 8, a, 8), 0);
    EXPECT_EQ(mem_diff_record_count(d), 0u);
    EXPECT_EQ(mem_diff_cmp(d, 8, a, 8, b, 8), 0);
    EXPECT_EQ(mem_diff_get_status(d), MDIFF_RECORDED);
    EXPECT_EQ(mem_diff_cmp(d, 16, a, 8, b, 8), MDIFF_LIMIT);
    // Blocks at 8, 16 and 24 are counted, but only the first two are recorded; the end is 24 + 8 =
    // 32.
    EXPECT_EQ(mem_diff_add_bs(d, 24, 8), 0); // full: counted only
    EXPECT_EQ(mem_diff_count(d), 3u);
    EXPECT_EQ(mem_diff_record_count(d), 2u);
    EXPECT_EQ(mem_diff_end(d), 32u);
    lbuf_iter it;
    lbuf_iter_init(mem_diff_get_pool(d), &it);
    EXPECT_EQ(static_cast<mem_diff_bs_rec *>(lbuf_iter_next(&it))->offset, 8u);
    EXPECT_EQ(static_cast<mem_diff_bs_rec *>(lbuf_iter_next(&it))->offset, 16u);
    mem_diff_free(d);
}

TEST(MemDiffDeath, BlockRecordOutsideBlockMode) {
    // A block record on a diff made without block mode ends the process.
    EXPECT_DEATH(
        {
            mem_diff *d = mem_diff_new(0, 2);
            mem_diff_add_bs(d, 0, 1);
        },
        "");
}

TEST(SpeedLimit, HoldsTheRate) {
    speed_limit s;
    // A rate of 0 returns 0 at once for any byte count.
    speed_limit_init(&s, 0);
    EXPECT_EQ(speed_limit_wait(&s, 1 << 30), 0);
    // 1000 bytes at 10000 bytes/s take at least 100 ms, even just under twice the rate.
    speed_limit_init(&s, 10000);
    uint64_t t0 = os_get_tick_ms();
    speed_limit_wait(&s, 1000);
    EXPECT_GE(os_get_tick_ms() - t0, 99u);
}

TEST(MemAdd, SumsRecordsAndCrc) {
    // Two 2-byte records at indexes 0 and 1: the column sums are 1 + 3 = 4 and 2 + 4 = 6, and the
    // records come back as hex joined by '|'.
    mem_add *a = mem_add_malloc(2, 4, nullptr);
    ASSERT_NE(a, nullptr);
    const uint8_t b1[2] = {1, 2}, b2[2] = {3, 4};
    mem_add_buf(a, b1, 0);
    mem_add_buf(a, b2, 1);
    char out[64];
    mem_add_get_sum(a, out, sizeof out);
    EXPECT_STREQ(out, "4,6");
    mem_add_get_record(a, out, sizeof out);
    EXPECT_STREQ(out, "0102|0304");
    EXPECT_EQ(mem_add_total(a), 2u);

    // The sums are set as hex per column; each CRC-8 is taken over the sum as 4 little-endian
    // bytes and compared with crcmod's crc-8, and an output shorter than the 2 columns gives -1.
    EXPECT_EQ(mem_add_set_sum(a, "ff0,1a2b3c4d"), 0);
    uint8_t crc[2];
    EXPECT_EQ(mem_add_get_crc8(a, crc, 1), -1);
    EXPECT_EQ(mem_add_get_crc8(a, crc, 2), 2);
    std::string want = test_util::py(
        "import crcmod.predefined,struct\n"
        "f=crcmod.predefined.mkCrcFun('crc-8')\n"
        "print('%d,%d'%(f(struct.pack('<I',0xff0)),f(struct.pack('<I',0x1a2b3c4d))))");
    EXPECT_EQ(std::to_string(crc[0]) + "," + std::to_string(crc[1]), want);
    // Three values for two columns are refused.
    EXPECT_EQ(mem_add_set_sum(a, "1,2,3"), -1);
    mem_add_reset(a);
    mem_add_get_sum(a, out, sizeof out);
    EXPECT_STREQ(out, "0,0");
    mem_add_free(a);

    test_util::log_capture cap;
    // Two initial sums for three columns fail to set, which is logged.
    a = mem_add_malloc(3, 0, "1,2");
    EXPECT_TRUE(cap.has_text("set_sum [1,2] failed\n"));
    mem_add_free(a);
}

// The disks of the process share one limit, a quarter of the physical memory (MemTotal of
// /proc/meminfo); a page beyond it is refused with MEM_DISK_FULL, its neighbours stay readable,
// and a freed disk gives its pages back.
TEST(MemDisk, DisksShareOneLimit) {
    std::string meminfo = test_util::read_all("/proc/meminfo");
    ASSERT_EQ(meminfo.compare(0, 9, "MemTotal:"), 0);
    // MemTotal is in kB: times 1024 for bytes, then a quarter.
    const uint64_t quarter = std::stoull(meminfo.substr(9)) * 1024 / 4;
    EXPECT_EQ(mem_disk_limit(), quarter);
    mem_disk_set_limit(UINT64_MAX); // never raised
    EXPECT_EQ(mem_disk_limit(), quarter);

    const uint64_t before = mem_disk_used();
    // Room for four more 64 KiB pages, the page size of the 1 MiB disks below.
    mem_disk_set_limit(before + (256u << 10)); // four 64 KiB pages more
    mem_disk *a = mem_disk_alloc(1 << 20);
    mem_disk *b = mem_disk_alloc(1 << 20);
    ASSERT_TRUE(a && b);
    std::vector<uint8_t> page(64 << 10, 0x5a), out(64 << 10);
    // Each disk takes one page: 2 of the 4.
    EXPECT_EQ(mem_disk_write(a, page.data(), page.size(), 0), (int64_t)page.size());
    EXPECT_EQ(mem_disk_write(b, page.data(), page.size(), 0), (int64_t)page.size());
    // New pages up to the limit.
    EXPECT_EQ(mem_disk_write(a, page.data(), 100, (128 << 10) - 50), (int64_t)100);
    // A write over a written page and a new one: the first part is written, then refused.
    std::vector<uint8_t> other(100, 0x11);
    // The first 50 bytes go to b's page 0, already present; page 1 would be new and is refused,
    // yet those 50 bytes stay written.
    EXPECT_EQ(mem_disk_write(b, other.data(), other.size(), (64 << 10) - 50), MEM_DISK_FULL);
    EXPECT_EQ(mem_disk_read(b, out.data(), 50, (64 << 10) - 50), 50);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 50), std::vector<uint8_t>(50, 0x11));
    // A whole new page at 512 KiB is refused, and use stays at the limit.
    EXPECT_EQ(mem_disk_write(a, page.data(), page.size(), 1 << 19), MEM_DISK_FULL);
    EXPECT_EQ(mem_disk_used(), before + (256u << 10));
    // Written pages take writes and reads as before.
    EXPECT_EQ(mem_disk_write(a, page.data(), 4096, 8192), 4096);
    EXPECT_EQ(mem_disk_read(a, out.data(), out.size(), 0), (int64_t)out.size());
    EXPECT_EQ(out, page);
    EXPECT_EQ(mem_disk_read(a, out.data(), out.size(), 1 << 19), (int64_t)out.size());
    // The refused page was never allocated and reads as zeros.
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0));
    // Freeing b gives back its page, so a can now take the page at 512 KiB.
    mem_disk_free(b);
    EXPECT_EQ(mem_disk_write(a, page.data(), page.size(), 1 << 19), (int64_t)page.size());
    mem_disk_free(a);
    EXPECT_EQ(mem_disk_used(), before);
    // A limit of 0 restores the quarter default.
    mem_disk_set_limit(0);
    EXPECT_EQ(mem_disk_limit(), quarter);
}

TEST(FileChainRuns, RunsMergeCloseAndSort) {
    file_chain_runs c{};
    // Two-sided runs make file_chain_sides_new fill side[1] as well, and each add goes to both
    // sides.
    c.two_sided = 1;
    c.block_size = 512;
    ASSERT_EQ(file_chain_sides_new(&c), 0);
    ASSERT_NE(c.side[1], nullptr);
    ASSERT_EQ(file_chain_runs_reset(&c), 0);
    uint64_t l100 = 100, l10 = 10, l50 = 50;
    file_chain_run_add(&c, 0, &l100);
    // A run starting where the last one ends is merged into {0, 200}.
    file_chain_run_add(&c, 100, &l100); // extends to {0, 200}
    file_chain_run_add(&c, 1000, &l10);
    file_chain_run_add(&c, 5000, &l50);
    // The call with a NULL length orders the runs: the 10-byte run at 1000 ends up first and the
    // 200-byte run at 0 last.
    file_chain_run_add(&c, 0, nullptr);
    for (auto *side : c.side) {
        ASSERT_EQ(side->runs.count, 3u);
        auto *r0 = static_cast<file_chain_run *>(side->runs.items[0]);
        auto *r2 = static_cast<file_chain_run *>(side->runs.items[2]);
        EXPECT_EQ(r0->start, 1000u);
        EXPECT_EQ(r0->len, 10u);
        EXPECT_EQ(r2->start, 0u);
        EXPECT_EQ(r2->len, 200u);
    }
    file_chain_sides_free(&c);
}
