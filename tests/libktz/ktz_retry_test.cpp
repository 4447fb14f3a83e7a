// A read that meets a damaged ktz record fails each time it is made again: the cursor never
// points into the damaged record, so the bytes there are never read as a record of their own.
// The damage hides a genuine record (another image's) 4 bytes into the damaged one, where a
// cursor moved past the length word would find it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "libktz/ktz_blocks.h"
#include "libktz/ktz_format.h"
#include "libktz/ktz_ref.h"
#include "libktz/libktz.h"
#include "libpal/memory/mem_core.h"
#include "libpal/os/os_file.h"

namespace {

using ktz_blocks::holds_block_numbers;
using test_util::read_all;
using test_util::temp_dir;
using test_util::write_all;

constexpr uint32_t kRetryBl = 4096;
constexpr uint64_t kRetryBlocks = 12;
constexpr uint64_t kDamaged = 5;
constexpr uint32_t kForeign = 99; // the word of the hidden record's block

enum class damage { zero_length, cut_short };

// The reference writer's LZ4 image of kRetryBlocks blocks holding their numbers, but block 5 holds
// random bytes so that its record has room for another; the default index step gives no entry.
// Block 5 damaged: its length word 0 with another image's record of a block of 99s after it,
// or the file cut short inside it with that record just after its length word.
struct retry_image {
    temp_dir dir{"ktz_retry"};
    std::string img = dir.file("r.ktz");
    uint64_t pos5 = 0;

    void make(damage d) {
        std::string raw = dir.file("raw"), fraw = dir.file("fraw"), fimg = dir.file("f.ktz");
        ASSERT_NO_FATAL_FAILURE(
            ktz_blocks::write_block_numbers(raw, kRetryBl * kRetryBlocks, kRetryBl));
        std::string data = read_all(raw);
        std::mt19937 rng(5);
        for (uint32_t i = 0; i < kRetryBl; i++)
            data[kDamaged * kRetryBl + i] = static_cast<char>(rng());
        write_all(raw, data);
        ASSERT_TRUE(ktz_ref::make(dir, img, raw, kRetryBl, 1, "le", KTZ_DEF_OFF_BLKSIZE, false));
        std::string f(kRetryBl, '\0');
        for (uint32_t i = 0; i < kRetryBl; i += 4)
            mem_set_u32(0, f.data(), i, kForeign);
        write_all(fraw, f);
        ASSERT_TRUE(ktz_ref::make(dir, fimg, fraw, kRetryBl, 1, "le", KTZ_DEF_OFF_BLKSIZE, false));
        const std::string fb = read_all(fimg);
        const std::string foreign = fb.substr(KTZ_HEAD_SIZE);
        std::string b = read_all(img);
        uint64_t pos = KTZ_HEAD_SIZE;
        for (uint64_t i = 0; i < kDamaged; i++)
            pos += ktz_rec_size(mem_get_u32(0, b.data(), pos));
        pos5 = pos;
        const uint64_t rec5 = ktz_rec_size(mem_get_u32(0, b.data(), pos5));
        ASSERT_LT(foreign.size() + KTZ_ZLEN_WORD, rec5);
        b.replace(pos5 + KTZ_ZLEN_WORD, foreign.size(), foreign);
        if (d == damage::zero_length)
            mem_set_u32(0, b.data(), pos5, 0);
        else
            b.resize(pos5 + KTZ_ZLEN_WORD + foreign.size());
        write_all(img, b);
    }
};

struct retry_case {
    const char *name;
    damage d;
};

const retry_case kRetryCases[] = {
    {"length word 0", damage::zero_length},
    {"record cut short by the file's end", damage::cut_short},
};

// Reads of block 5 on one handle, made again and again in different ways (alone, after the
// block before it, spanning both, for its compressed bytes): each fails with an I/O error or
// damage, never with bytes; the block before it still reads right in between.
TEST(KtzRetry, DamagedRecordFailsEveryTime) {
    for (const retry_case &c : kRetryCases) {
        SCOPED_TRACE(c.name);
        retry_image m;
        ASSERT_NO_FATAL_FAILURE(m.make(c.d));
        verr_info e{};
        ktz *h = ktz_open(m.img.c_str(), OS_O_RO, &e);
        ASSERT_NE(h, nullptr) << e.msg;
        std::vector<uint8_t> buf(2 * kRetryBl);
        auto fails = [&](int64_t off, uint32_t n) {
            SCOPED_TRACE("read of " + std::to_string(n) + " at " + std::to_string(off));
            e = verr_info{};
            EXPECT_EQ(ktz_pread(h, off, buf.data(), n), -1);
            EXPECT_TRUE(e.code == KTZ_ERR_IO || e.code == KTZ_ERR_BAD_DATA) << e.code << e.msg;
        };
        auto reads_right = [&](uint64_t off) {
            ASSERT_EQ(ktz_pread(h, static_cast<int64_t>(off), buf.data(), kRetryBl),
                      static_cast<int32_t>(kRetryBl))
                << e.msg;
            EXPECT_TRUE(holds_block_numbers(buf.data(), off, kRetryBl, kRetryBl));
        };
        const int64_t at5 = kDamaged * kRetryBl;
        for (int i = 0; i < 3; i++)
            fails(at5, kRetryBl);
        reads_right((kDamaged - 1) * kRetryBl);
        fails(at5, kRetryBl);
        fails(at5, kRetryBl);
        fails(at5 + 100, 16);
        fails(at5 - 100, 200);
        fails(at5 - 100, 200);
        uint32_t zlen = 0;
        EXPECT_EQ(ktz_preadz(h, at5, buf.data(), 2 * kRetryBl, &zlen), -1);
        EXPECT_EQ(ktz_preadz(h, at5, buf.data(), 2 * kRetryBl, &zlen), -1);
        reads_right(0);
        fails(at5, kRetryBl);
        ktz_close(h);
    }
}

// The ktbd program serving the damaged images: qemu-io reads block 5 twice on one connection
// and both reads fail; the 99s hidden in the record are never answered.
TEST(KtzRetry, DamagedRecordOverNbdFailsTwice) {
    for (const retry_case &c : kRetryCases) {
        SCOPED_TRACE(c.name);
        retry_image m;
        ASSERT_NO_FATAL_FAILURE(m.make(c.d));
        ktz_blocks::served srv(m.dir);
        ASSERT_TRUE(srv.up()) << read_all(m.dir.file("ktbd.log"));
        const uint64_t at5 = kDamaged * kRetryBl;
        const std::string out =
            srv.qemu_reads(m.img, {at5, at5, (kDamaged - 1) * kRetryBl, at5}, kRetryBl);
        size_t failed = 0;
        for (size_t p = out.find("read failed"); p != std::string::npos;
             p = out.find("read failed", p + 1))
            failed++;
        EXPECT_EQ(failed, 3u) << out;
        EXPECT_EQ(out.find(ktz_blocks::dumped_word(kForeign)), std::string::npos) << out;
        EXPECT_NE(out.find(ktz_blocks::dumped_word(kDamaged - 1)), std::string::npos) << out;
    }
}

} // namespace
