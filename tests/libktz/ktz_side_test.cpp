// The `_off` side file of an unsealed ktz image is a claim like the tail index: a single entry
// one record off, whichever it is (the last one, and the one entry of a side file that stops
// short of the image's end, included), fails the reads of the steps that need it, and no read
// ever returns another block's bytes: on a handle per read, on one handle in any order, and
// from the ktbd program to qemu-io on one connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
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

namespace ktz_side_test {
namespace {

using ktz_blocks::block_word;
using ktz_blocks::holds_block_numbers;
using test_util::read_all;
using test_util::temp_dir;
using test_util::write_all;

constexpr uint32_t kBl = 512;
constexpr uint64_t kPerStep = 4; // off_blksize 2048
constexpr uint64_t kBlocks = 22; // steps 0-5, the last of 2 blocks; a whole number of blocks
constexpr uint64_t kSize = kBl * kBlocks;
constexpr uint64_t kSteps = (kBlocks + kPerStep - 1) / kPerStep;
constexpr uint64_t kEntries = kSteps - 1; // a full side file: blocks 4, 8, ..., 20

// The reference writer's unsealed image of block numbers, with no tail record.
struct side_image {
    temp_dir dir{"ktz_side"};
    std::string raw = dir.file("raw"), img = dir.file("u.ktz"), side = img + "_off";
    std::string guid;
    std::vector<uint64_t> pos; // record position of each block
    void make() {
        ASSERT_NO_FATAL_FAILURE(ktz_blocks::write_block_numbers(raw, kSize, kBl));
        ASSERT_TRUE(ktz_ref::make(dir, img, raw, kBl, 1, "le", kBl * kPerStep, false));
        const std::string b = read_all(img);
        ASSERT_EQ(mem_get_u64(0, b.data(), KTZ_HEAD_OFF_CACHE_OFF), 0u);
        guid = b.substr(offsetof(ktz_disk_head, guid), KTZ_GUID_SIZE);
        uint64_t p = KTZ_HEAD_SIZE;
        for (uint64_t i = 0; i < kBlocks; i++) {
            pos.push_back(p);
            p += ktz_rec_size(mem_get_u32(0, b.data(), p));
        }
        ASSERT_EQ(p, b.size());
    }
    // A side file whose entries name the records of these blocks.
    void write_side(const std::vector<uint64_t> &blocks) const {
        std::string s = guid;
        for (uint64_t blk : blocks) {
            char e[KTZ_INDEX_ENTRY];
            mem_set_u64(0, e, 0, pos[blk]);
            s.append(e, sizeof e);
        }
        write_all(side, s);
    }
};

// The blocks a full side file names, entry `wrong` moved by `by` records.
std::vector<uint64_t> full_side(uint64_t wrong, int by) {
    std::vector<uint64_t> v;
    for (uint64_t i = 0; i < kEntries; i++)
        v.push_back((i + 1) * kPerStep + (i == wrong ? by : 0));
    return v;
}

struct side_case {
    std::string name;
    std::vector<uint64_t> entries; // blocks whose records the side file names
    std::set<uint64_t> failing;    // steps whose reads fail on a handle of their own
    bool others_right;             // every other step reads right
};

std::vector<side_case> side_cases() {
    std::vector<side_case> v;
    // Right entries: every block reads right, from a full side file and from one that stops
    // short of the image's end.
    v.push_back({"a full side file", full_side(kEntries, 0), {}, true});
    v.push_back({"a side file of two entries", {kPerStep, 2 * kPerStep}, {}, true});
    // One entry of a full side file one record on or back: the step it starts and the step
    // whose records must lead to it fail (the first step needs no entry).
    for (uint64_t e = 0; e < kEntries; e++) {
        for (int by : {1, -1}) {
            std::set<uint64_t> f{e + 1};
            if (e > 0) f.insert(e);
            v.push_back(
                {"entry " + std::to_string(e) + (by > 0 ? " one record on" : " one record back"),
                 full_side(e, by), f, true});
        }
    }
    std::set<uint64_t> after_first;
    for (uint64_t s = 1; s < kSteps; s++)
        after_first.insert(s);
    // A side file that stops short of the image's end: its last entry is checked by the
    // records of the step before it; the steps from it on start from it.
    v.push_back({"the one entry one record on", {kPerStep + 1}, after_first, true});
    v.push_back({"the one entry one record back", {kPerStep - 1}, after_first, true});
    v.push_back({"the last of two entries one record back",
                 {kPerStep, 2 * kPerStep - 1},
                 after_first,
                 true});
    v.push_back({"the first of two entries one record on",
                 {kPerStep + 1, 2 * kPerStep},
                 after_first,
                 true});
    // Every entry one record back: the steps in between agree with their entries (a crafted
    // index), the last step's records do not end at the end of the chain.
    std::vector<uint64_t> back;
    for (uint64_t i = 1; i <= kEntries; i++)
        back.push_back(i * kPerStep - 1);
    v.push_back({"every entry one record back", back, {kSteps - 1}, false});
    return v;
}

// A read of block blk on h: a failure naming bad data, or the block's own bytes.
// -1 failed, 1 right, 0 another block's bytes.
int read_block(ktz *h, const verr_info &e, uint64_t blk) {
    std::vector<uint8_t> buf(kBl);
    const int32_t r = ktz_pread(h, static_cast<int64_t>(blk * kBl), buf.data(), kBl);
    if (r < 0) {
        EXPECT_EQ(e.code, KTZ_ERR_BAD_DATA) << e.msg;
        return -1;
    }
    EXPECT_EQ(r, static_cast<int32_t>(kBl));
    return holds_block_numbers(buf.data(), blk * kBl, kBl, kBl) ? 1 : 0;
}

TEST(KtzSideFile, OneWrongEntryNeverServesAnotherBlock) {
    side_image s;
    ASSERT_NO_FATAL_FAILURE(s.make());
    for (const side_case &c : side_cases()) {
        SCOPED_TRACE(c.name);
        s.write_side(c.entries);
        // A handle per block, each read made twice.
        for (uint64_t blk = 0; blk < kBlocks; blk++) {
            SCOPED_TRACE("block " + std::to_string(blk) + " on a handle of its own");
            verr_info e{};
            ktz *h = ktz_open(s.img.c_str(), OS_O_RO, &e);
            ASSERT_NE(h, nullptr) << e.msg;
            const bool fails = c.failing.count(blk / kPerStep) != 0;
            for (int again = 0; again < 2; again++) {
                const int got = read_block(h, e, blk);
                if (fails) {
                    EXPECT_EQ(got, -1) << "read " << again;
                } else if (c.others_right) {
                    EXPECT_EQ(got, 1) << "read " << again;
                }
            }
            ktz_close(h);
        }
        // One handle per order: backward, by strides of 7 and 5, shuffled, forward. Reads in
        // order may pass a wrong entry from the records before it and read right.
        std::vector<std::vector<uint64_t>> orders(5);
        for (uint64_t i = 0; i < kBlocks; i++) {
            orders[0].push_back(kBlocks - 1 - i);
            orders[1].push_back(i * 7 % kBlocks);
            orders[2].push_back(i * 5 % kBlocks);
            orders[3].push_back(i);
            orders[4].push_back(i);
        }
        std::shuffle(orders[3].begin(), orders[3].end(), std::mt19937(7));
        for (const auto &order : orders) {
            verr_info e{};
            ktz *h = ktz_open(s.img.c_str(), OS_O_RO, &e);
            ASSERT_NE(h, nullptr) << e.msg;
            for (uint64_t blk : order) {
                SCOPED_TRACE("block " + std::to_string(blk) + " on one handle");
                const int got = read_block(h, e, blk);
                if (c.failing.count(blk / kPerStep) == 0 && c.others_right) {
                    EXPECT_EQ(got, 1);
                } else if (c.failing.count(blk / kPerStep)) {
                    EXPECT_NE(got, 0) << "another block's bytes";
                }
            }
            ktz_close(h);
        }
    }
}

// A header whose length lags one block behind the records (a writer still appending): from one
// record back the last step's records would lead to the last record alike, so its entry is not
// confirmed and reads that need it fail; every other block reads right, and so does the last
// step on a handle that reaches it in order.
TEST(KtzSideFile, RecordsPastTheHeadersLengthFailTheLastStep) {
    side_image s;
    ASSERT_NO_FATAL_FAILURE(s.make());
    std::string b = read_all(s.img);
    mem_set_u64(0, b.data(), KTZ_HEAD_FILE_LEN_OFF, kSize - kBl);
    write_all(s.img, b);
    s.write_side(full_side(kEntries, 0));
    for (uint64_t blk = 0; blk + 1 < kBlocks; blk++) {
        SCOPED_TRACE("block " + std::to_string(blk));
        verr_info e{};
        ktz *h = ktz_open(s.img.c_str(), OS_O_RO, &e);
        ASSERT_NE(h, nullptr) << e.msg;
        EXPECT_EQ(read_block(h, e, blk), blk / kPerStep == kSteps - 1 ? -1 : 1);
        ktz_close(h);
    }
    verr_info e{};
    ktz *h = ktz_open(s.img.c_str(), OS_O_RO, &e);
    ASSERT_NE(h, nullptr) << e.msg;
    for (uint64_t blk = 0; blk + 1 < kBlocks; blk++)
        EXPECT_EQ(read_block(h, e, blk), 1) << "block " << blk << " read in order";
    ktz_close(h);
}

// The first read in a step costs one step's records when its entry has a next one, and up to two
// steps' when its entry is the last of a side file that stops short of the image's end (the
// step before it is counted too); counted through a file layer that counts reads, on an image
// of 4 KiB records (one read each) with 256 blocks per step, whose side file names steps 1-8
// of 16.
TEST(KtzSideFile, FirstReadCostAtTheEndOfAShortSideFile) {
    ASSERT_TRUE(test_util::counted_reads_on());
    constexpr uint32_t bl = 4096, ob = 1 << 20;
    constexpr uint64_t per = ob / bl, steps = 16, size = uint64_t{ob} * steps, named = 8;
    temp_dir dir("ktz_side_cost");
    const std::string img = dir.file("counted.side.ktz");
    ASSERT_NO_FATAL_FAILURE(ktz_blocks::make_sparse_image(img, size, bl, ob));
    std::string side(KTZ_GUID_SIZE, '\0'); // the sparse image's guid is zeros
    for (uint64_t k = 1; k <= named; k++) {
        char e[KTZ_INDEX_ENTRY];
        mem_set_u64(0, e, 0, KTZ_HEAD_SIZE + k * per * ktz_rec_size(bl));
        side.append(e, sizeof e);
    }
    write_all(img + "_off", side);
    struct cost_case {
        uint64_t step;
        uint64_t least, most; // reads of the first read there
    };
    constexpr uint64_t kFew = 8;
    const cost_case cases[] = {
        {4, 1, per + kFew}, {named - 1, 1, per + kFew}, {named, per, 2 * per + kFew}};
    for (const cost_case &c : cases) {
        SCOPED_TRACE("step " + std::to_string(c.step));
        verr_info e{};
        ktz *h = ktz_open(img.c_str(), OS_O_RO, &e);
        ASSERT_NE(h, nullptr) << e.msg;
        const uint64_t off = (c.step * per + per - 1) * bl;
        uint8_t buf[16];
        const uint64_t before = test_util::g_counted_reads.load();
        ASSERT_EQ(ktz_pread(h, static_cast<int64_t>(off), buf, sizeof buf), 16) << e.msg;
        const uint64_t reads = test_util::g_counted_reads.load() - before;
        EXPECT_EQ(mem_get_u32(0, buf, 0), block_word(off, bl));
        EXPECT_GE(reads, c.least);
        EXPECT_LE(reads, c.most);
        printf("first read in step %llu: %llu file reads\n",
               static_cast<unsigned long long>(c.step), static_cast<unsigned long long>(reads));
        ktz_close(h);
    }
}

// Served by the ktbd program, an image whose side file has one entry one record back, and one
// whose only entry is one record on: qemu-io, reading every block backward and then forward by
// strides on one connection, gets each block's own first bytes or an error.
TEST(KtzSideFile, OneWrongEntryOverNbd) {
    side_image s;
    ASSERT_NO_FATAL_FAILURE(s.make());
    ktz_blocks::served srv(s.dir);
    ASSERT_TRUE(srv.up()) << read_all(s.dir.file("ktbd.log"));
    const std::vector<std::vector<uint64_t>> sides = {full_side(2, -1), {kPerStep + 1}};
    for (const auto &side : sides) {
        s.write_side(side);
        std::vector<uint64_t> offs;
        for (uint64_t i = kBlocks; i-- > 0;)
            offs.push_back(i * kBl);
        for (uint64_t i = 0; i < kBlocks; i++)
            offs.push_back(i * 7 % kBlocks * kBl);
        const std::string out = srv.qemu_reads(s.img, offs, 16);
        // Each read either dumps its bytes ("00000a00:  05 00 00 00 ...") or fails.
        size_t dumped = 0, failed = 0;
        for (size_t at = 0; at < out.size();) {
            const size_t nl = std::min(out.find('\n', at), out.size());
            const std::string line = out.substr(at, nl - at);
            at = nl + 1;
            unsigned long long off = 0;
            char colon = 0;
            if (sscanf(line.c_str(), "%llx%c", &off, &colon) == 2 && colon == ':' &&
                line.size() > 9 && line[8] == ':') {
                dumped++;
                EXPECT_EQ(line.substr(8, 14), ktz_blocks::dumped_word(block_word(off, kBl)))
                    << line;
            } else if (line.find("read failed") != std::string::npos) {
                failed++;
            }
        }
        EXPECT_EQ(dumped + failed, offs.size()) << out;
        EXPECT_GT(failed, 0u) << out;
        EXPECT_GE(dumped, kPerStep) << out;
    }
}

} // namespace
} // namespace ktz_side_test
