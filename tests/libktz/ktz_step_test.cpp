// Index entries of ktz images are proven by the records of their own step: a first read far
// into a large image reads no more than one step's records (counted through a file layer that
// counts reads), and damage to a record or an entry fails only the reads of the steps that need
// it, through the library and from the ktbd program to qemu-io.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/counted_reads.h"
#include "common/test_util.h"
#include "libktz/ktz_blocks.h"
#include "libktz/ktz_format.h"
#include "libktz/ktz_ref.h"
#include "libktz/libktz.h"
#include "libpal/memory/mem_core.h"
#include "libpal/os/os_file.h"

namespace {

using ktz_blocks::block_word;
using ktz_blocks::holds_block_numbers;
using test_util::g_counted_reads;
using test_util::read_all;
using test_util::temp_dir;
using test_util::write_all;

// The reads of one ktz_pread of up to 4 KiB at off on h; a block's first word must be its
// number.
uint64_t counted_read(ktz *h, uint64_t off, uint64_t size, uint32_t bl) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(4096, size - off));
    std::vector<uint8_t> buf(n);
    const uint64_t before = g_counted_reads.load();
    const int32_t r = ktz_pread(h, static_cast<int64_t>(off), buf.data(), n);
    const uint64_t reads = g_counted_reads.load() - before;
    EXPECT_EQ(r, static_cast<int32_t>(n)) << "read at " << off;
    // Sparse images hold the block's number in the first word of each block only.
    if (r == static_cast<int32_t>(n) && off % bl == 0) {
        EXPECT_EQ(mem_get_u32(0, buf.data(), 0), block_word(off, bl)) << "read at " << off;
    }
    return reads;
}

struct cost_case {
    const char *name;
    uint64_t size;
    uint32_t bl;
    uint32_t off_blksize;
};

// A first read anywhere in an image, on a handle of its own, reads at most the records of one
// index step (one read each, as every record here is larger than the walk's window) and a few
// more; a later read in a step already proven reads a few words (in the first step, which has
// no entry to prove, it walks on from the nearest block read before); a read in another step
// pays that step once. A walk from the first record would read every record before the offset.
TEST(KtzStepProof, FirstFarReadReadsAtMostOneStep) {
    ASSERT_TRUE(test_util::counted_reads_on());
    const cost_case cases[] = {
        {"4 GiB of 64 KiB blocks, 128 MiB steps", (4ull << 30) + 1000, 65536, KTZ_DEF_OFF_BLKSIZE},
        {"64 MiB of 4 KiB blocks, 64 KiB steps", (64ull << 20) + 1000, 4096, 65536},
    };
    constexpr uint64_t kFew = 8;
    for (const cost_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir("ktz_cost");
        const std::string img = dir.file("counted.image.ktz");
        ASSERT_NO_FATAL_FAILURE(ktz_blocks::make_sparse_image(img, c.size, c.bl, c.off_blksize));
        const uint64_t step = ktz_index_step(c.off_blksize, c.bl);
        const uint64_t per_step = step / c.bl;
        const uint64_t last_block = (c.size - 1) / c.bl * c.bl;
        const uint64_t at90 = c.size / 10 * 9 / c.bl * c.bl;
        for (uint64_t off :
             {at90, last_block, c.size / 2 / c.bl * c.bl, step * 3, uint64_t{c.bl} * 5}) {
            SCOPED_TRACE(off);
            verr_info e{};
            ktz *h = ktz_open(img.c_str(), OS_O_RO, &e);
            ASSERT_NE(h, nullptr) << e.msg;
            EXPECT_LE(counted_read(h, off, c.size, c.bl), per_step + kFew);
            // Another block of the same step, the same block again, and the next step.
            const uint64_t in_step = off / step * step + (off % step + step / 2) % step;
            if (in_step < c.size) {
                EXPECT_LE(counted_read(h, in_step, c.size, c.bl),
                          off < step ? per_step + kFew : kFew);
            }
            EXPECT_LE(counted_read(h, off, c.size, c.bl), kFew);
            const uint64_t next = (off / step + 1) * step;
            if (next < c.size) {
                EXPECT_LE(counted_read(h, next, c.size, c.bl), per_step + kFew);
            }
            ktz_close(h);
        }
    }
}

// The record positions of an image's chain, block by block.
std::vector<uint64_t> record_positions(const std::string &b, uint64_t blocks) {
    std::vector<uint64_t> p;
    uint64_t pos = KTZ_HEAD_SIZE;
    for (uint64_t i = 0; i < blocks; i++) {
        p.push_back(pos);
        pos += ktz_rec_size(mem_get_u32(0, b.data(), pos));
    }
    return p;
}

constexpr uint32_t kStepBl = 512;
constexpr uint32_t kStepBlocks = 4; // off_blksize 2048
constexpr uint64_t kSteps = 6;
constexpr uint64_t kStepImageSize = kStepBl * (kStepBlocks * (kSteps - 1) + 2) + 100; // 23 blocks

// The python reference writer's image of block numbers, with a tail entry every 4 blocks.
struct step_image {
    temp_dir dir{"ktz_steps"};
    std::string raw = dir.file("raw"), img = dir.file("s.ktz");
    std::string good;
    std::vector<uint64_t> pos; // record position of each block
    uint64_t tail = 0;         // file position of the tail record
    void make() {
        ASSERT_NO_FATAL_FAILURE(ktz_blocks::write_block_numbers(raw, kStepImageSize, kStepBl));
        ASSERT_TRUE(ktz_ref::make(dir, img, raw, kStepBl, 1, "le", kStepBl * kStepBlocks, true));
        good = read_all(img);
        pos = record_positions(good, (kStepImageSize + kStepBl - 1) / kStepBl);
        tail = mem_get_u64(0, good.data(), KTZ_HEAD_OFF_CACHE_OFF);
        ASSERT_EQ(tail, pos.back() + ktz_rec_size(mem_get_u32(0, good.data(), pos.back())));
        ASSERT_EQ(good.size() - tail, KTZ_REC_OVERHEAD + (kSteps - 1) * KTZ_INDEX_ENTRY);
    }
    // Tail entry i (of the file: the record of block 4(i+1)) made to name block blk's record.
    void set_entry(std::string &b, uint64_t i, uint64_t blk) const {
        mem_set_u64(0, b.data(), tail + KTZ_ZLEN_WORD + i * KTZ_INDEX_ENTRY, pos[blk]);
    }
};

struct damage_case {
    const char *name;
    void (*damage)(const step_image &, std::string &);
    std::set<uint64_t> failing; // blocks whose reads fail
    const char *names;          // what a failure of a step's read names, if anything
    bool others_right;          // every other block reads right
};

// Damage to one record or one entry fails the reads of the steps that need it, and every other
// block reads right on a handle of its own and on one handle reading in any order. Entries
// shifted alike from some step on are seen by the step where the shift starts and the last one.
TEST(KtzStepProof, DamageFailsOnlyTheStepsThatNeedIt) {
    step_image s;
    ASSERT_NO_FATAL_FAILURE(s.make());
    auto blocks_of = [](std::initializer_list<uint64_t> steps) {
        std::set<uint64_t> r;
        for (uint64_t st : steps)
            for (uint64_t b = st * kStepBlocks;
                 b < (st + 1) * kStepBlocks && b * kStepBl < kStepImageSize; b++)
                r.insert(b);
        return r;
    };
    const damage_case cases[] = {
        {"block 1's length word is 0",
         [](const step_image &m, std::string &b) { mem_set_u32(0, b.data(), m.pos[1], 0); },
         {1, 2, 3},
         nullptr,
         true},
        {"a record of step 4 whose length words differ",
         [](const step_image &m, std::string &b) {
             const uint32_t z = mem_get_u32(0, b.data(), m.pos[18]);
             mem_set_u32(0, b.data(), m.pos[18] + ktz_rec_size(z) - 4, z + 4);
         },
         blocks_of({4}), "index entry 3 ", true},
        {"entry 0 moved one record on",
         [](const step_image &m, std::string &b) { m.set_entry(b, 0, 5); }, blocks_of({1}),
         "index entry 0 ", true},
        {"entry 2 moved one record on",
         [](const step_image &m, std::string &b) { m.set_entry(b, 2, 13); }, blocks_of({2, 3}),
         "index entry ", true},
        {"entry 2 moved one record back",
         [](const step_image &m, std::string &b) { m.set_entry(b, 2, 11); }, blocks_of({2, 3}),
         "index entry ", true},
        {"the last entry moved one record on",
         [](const step_image &m, std::string &b) { m.set_entry(b, 4, 21); }, blocks_of({4, 5}),
         "index entry ", true},
        {"entries 1 to 4 shifted alike one record on",
         [](const step_image &m, std::string &b) {
             for (uint64_t i = 1; i < kSteps - 1; i++)
                 m.set_entry(b, i, (i + 1) * kStepBlocks + 1);
         },
         blocks_of({1, 5}), "index entry ", false},
    };
    for (const damage_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string b = s.good;
        c.damage(s, b);
        write_all(s.img, b);
        auto check = [&](ktz *h, verr_info &e, uint64_t blk) {
            SCOPED_TRACE("block " + std::to_string(blk));
            const uint64_t off = blk * kStepBl;
            const uint32_t n =
                static_cast<uint32_t>(std::min<uint64_t>(kStepBl, kStepImageSize - off));
            std::vector<uint8_t> buf(n);
            const int32_t r = ktz_pread(h, static_cast<int64_t>(off), buf.data(), n);
            if (c.failing.count(blk)) {
                EXPECT_EQ(r, -1);
                EXPECT_TRUE(e.code == KTZ_ERR_BAD_DATA || e.code == KTZ_ERR_IO) << e.code;
                if (c.names) {
                    EXPECT_NE(strstr(e.msg, c.names), nullptr) << e.msg;
                }
            } else if (c.others_right) {
                ASSERT_EQ(r, static_cast<int32_t>(n)) << e.msg;
                EXPECT_TRUE(holds_block_numbers(buf.data(), off, n, kStepBl));
            }
        };
        const uint64_t blocks = s.pos.size();
        for (uint64_t blk = 0; blk < blocks; blk++) {
            verr_info e{};
            ktz *h = ktz_open(s.img.c_str(), OS_O_RO, &e);
            ASSERT_NE(h, nullptr) << e.msg;
            check(h, e, blk);
            ktz_close(h);
        }
        // One handle, backward then forward by odd strides.
        verr_info e{};
        ktz *h = ktz_open(s.img.c_str(), OS_O_RO, &e);
        ASSERT_NE(h, nullptr) << e.msg;
        for (uint64_t blk = blocks; blk-- > 0;)
            check(h, e, blk);
        for (uint64_t i = 0; i < blocks; i++)
            check(h, e, i * 7 % blocks);
        ktz_close(h);
    }
}

// With a tail record, the last step's records end only at that record, whole (both length words
// alike) and ending exactly at the end of the file: a handle that opened the image while that
// held, reading after the file changed (8 bytes appended behind the record, or its trailing
// word changed), fails the reads of the last step and reads every other step right.
TEST(KtzStepProof, TheLastStepEndsOnlyAtAWholeTailRecord) {
    step_image s;
    ASSERT_NO_FATAL_FAILURE(s.make());
    struct change {
        const char *name;
        uint64_t at; // where bytes of 1 are written over the file
        size_t len;
    };
    const change changes[] = {{"8 bytes appended after the tail record", s.good.size(), 8},
                              {"the tail record's trailing word changed", s.good.size() - 4, 4}};
    const uint64_t blocks = s.pos.size();
    for (const change &c : changes) {
        SCOPED_TRACE(c.name);
        for (uint64_t blk = 0; blk < blocks; blk++) {
            SCOPED_TRACE("block " + std::to_string(blk));
            write_all(s.img, s.good);
            verr_info e{};
            ktz *h = ktz_open(s.img.c_str(), OS_O_RO, &e);
            ASSERT_NE(h, nullptr) << e.msg;
            ASSERT_TRUE(test_util::write_at(s.img, c.at, std::string(c.len, '\x01')));
            const uint64_t off = blk * kStepBl;
            const uint32_t n =
                static_cast<uint32_t>(std::min<uint64_t>(kStepBl, kStepImageSize - off));
            std::vector<uint8_t> buf(n);
            const int32_t r = ktz_pread(h, static_cast<int64_t>(off), buf.data(), n);
            if (blk / kStepBlocks == kSteps - 1) {
                EXPECT_EQ(r, -1);
                EXPECT_EQ(e.code, KTZ_ERR_BAD_DATA) << e.msg;
                EXPECT_NE(strstr(e.msg, "no whole tail record"), nullptr) << e.msg;
            } else {
                ASSERT_EQ(r, static_cast<int32_t>(n)) << e.msg;
                EXPECT_TRUE(holds_block_numbers(buf.data(), off, n, kStepBl));
            }
            ktz_close(h);
        }
    }
}

// Served by the ktbd program, the image whose block 1 is damaged still gives qemu-io, on a
// connection of its own, a block two steps on and the last block; the blocks after the damage
// in its step fail.
TEST(KtzStepProof, DamagedBlockOneOverNbd) {
    step_image s;
    ASSERT_NO_FATAL_FAILURE(s.make());
    std::string b = s.good;
    mem_set_u32(0, b.data(), s.pos[1], 0);
    write_all(s.img, b);
    ktz_blocks::served srv(s.dir);
    ASSERT_TRUE(srv.up()) << read_all(s.dir.file("ktbd.log"));
    for (uint64_t blk : {uint64_t{2} * kStepBlocks, uint64_t{2} * kStepBlocks + 3,
                         uint64_t{kStepImageSize / kStepBl - 1}, uint64_t{0}}) {
        SCOPED_TRACE(blk);
        const std::string out = srv.qemu_reads(s.img, {blk * kStepBl}, 16);
        EXPECT_NE(out.find("read 16/16 bytes"), std::string::npos) << out;
        EXPECT_NE(out.find(ktz_blocks::dumped_word(block_word(blk * kStepBl, kStepBl))),
                  std::string::npos)
            << out;
    }
    const std::string out = srv.qemu_reads(s.img, {2 * kStepBl}, 16);
    EXPECT_NE(out.find("read failed"), std::string::npos) << out;
}

} // namespace
