// Later reads inside an index step a handle has proven start from the records the proof passed,
// at every image size: 1,000 random reads inside one step of images of 60, 70, 200 and 1,024
// GiB of 64 KiB blocks (sparse: only that step's records are written) read the file a few
// times each, counted through a file layer that counts reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/counted_reads.h"
#include "common/test_util.h"
#include "libktz/ktz_blocks.h"
#include "libktz/ktz_format.h"
#include "libktz/libktz.h"
#include "libpal/memory/mem_core.h"
#include "libpal/os/os_file.h"

namespace ktz_map_test {
namespace {

using ktz_blocks::block_word;
using test_util::g_counted_reads;
using test_util::temp_dir;

constexpr uint32_t kBl = 65536;
constexpr uint64_t kGiB = 1ull << 30;

// The reads of one 4 KiB ktz_pread at block-aligned off; the block's first word must be its
// number.
uint64_t counted_block_read(ktz *h, uint64_t off) {
    uint8_t buf[4096];
    const uint64_t before = g_counted_reads.load();
    const int32_t r = ktz_pread(h, static_cast<int64_t>(off), buf, sizeof buf);
    const uint64_t reads = g_counted_reads.load() - before;
    EXPECT_EQ(r, static_cast<int32_t>(sizeof buf)) << "read at " << off;
    if (r == static_cast<int32_t>(sizeof buf)) {
        EXPECT_EQ(mem_get_u32(0, buf, 0), block_word(off, kBl)) << "read at " << off;
    }
    return reads;
}

struct map_case {
    uint64_t gib;
    uint64_t spacing; // blocks between two records the map holds
};

TEST(KtzBlockMap, LaterReadsInAProvenStepReadAFewTimesAtAnySize) {
    ASSERT_TRUE(test_util::counted_reads_on());
    // The map holds every block's record up to 1M blocks (64 GiB), then every 2nd, 4th, ...:
    // a later read walks at most that many records less one (one read each here, plus one to
    // start), then reads the record's length word and its data. The first read proves the step
    // and starts from the record its proof passed.
    const map_case cases[] = {{60, 1}, {70, 2}, {200, 4}, {1024, 32}};
    const uint64_t step = KTZ_DEF_OFF_BLKSIZE, per_step = step / kBl;
    constexpr int kReads = 1000;
    for (const map_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.gib) + " GiB");
        temp_dir dir("ktz_map");
        const std::string img = dir.file("counted.image.ktz");
        const uint64_t size = c.gib * kGiB + 1000;
        const uint64_t k = size / 10 * 9 / step;
        ASSERT_NO_FATAL_FAILURE(
            ktz_blocks::make_one_step_image(img, size, kBl, KTZ_DEF_OFF_BLKSIZE, k));
        verr_info e{};
        ktz *h = ktz_open(img.c_str(), OS_O_RO, &e);
        ASSERT_NE(h, nullptr) << e.msg;
        std::mt19937_64 rng(c.gib);
        auto block_in_step = [&] { return (k * per_step + rng() % per_step) * kBl; };
        const uint64_t first = counted_block_read(h, block_in_step());
        EXPECT_LE(first, per_step + 4) << "the proof walks one step";
        uint64_t total = 0, worst = 0;
        for (int i = 0; i < kReads; i++) {
            const uint64_t n = counted_block_read(h, block_in_step());
            total += n;
            worst = std::max(worst, n);
        }
        printf("%4llu GiB: first read %llu file reads, %d later reads %llu (at most %llu each)\n",
               static_cast<unsigned long long>(c.gib), static_cast<unsigned long long>(first),
               kReads, static_cast<unsigned long long>(total),
               static_cast<unsigned long long>(worst));
        EXPECT_LE(worst, c.spacing == 1 ? 2 : c.spacing + 2);
        ktz_close(h);
    }
}

} // namespace
} // namespace ktz_map_test
