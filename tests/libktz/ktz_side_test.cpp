// The `_off` side file of an unsealed ktz image is a claim like the tail index: a single entry
// one record off, whichever it is (the last one, and the one entry of a side file that stops
// short of the image's end, included), fails the reads of the steps that need it, and no read
// ever returns another block's bytes: on a handle per read, on one handle in any order, and
// from the ktbd program to qemu-io on one connection. The last step's records end only at
// exactly the end of the file, so an entry moved onto record-shaped bytes inside a block, or
// one record back in a file that lacks its last record, is never proven.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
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
    // whose records must lead to it fail (the first step needs no entry); the last step, whose
    // entry the step before it must lead to, fails with the entry before the last.
    for (uint64_t e = 0; e < kEntries; e++) {
        for (int by : {1, -1}) {
            std::set<uint64_t> f{e + 1};
            if (e > 0) f.insert(e);
            if (e + 2 == kEntries) f.insert(kSteps - 1);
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
// confirmed and reads that need it fail; every other block reads right. A handle that reaches
// the last step in order, from the records before it, fails it alike: a read answers as it does
// on a handle of its own.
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
        EXPECT_EQ(read_block(h, e, blk), blk / kPerStep == kSteps - 1 ? -1 : 1)
            << "block " << blk << " read in order";
    ktz_close(h);
}

// An image without a tail record whose chain does not end where its header says: the last step's
// records, counted from its entry, end only at exactly the end of the file, and its entry must
// be where the records of the step before lead. Read through the writer's side file and through
// one whose last entry is one record back, a block reads right or fails; none gives the block
// before it. What fails is logged once per handle, however often it is read.
struct end_case {
    const char *name;
    void (*damage)(const side_image &, std::string &);
    bool last_back;             // the side file's last entry one record back
    std::set<uint64_t> failing; // steps whose reads fail
};

TEST(KtzSideFile, TheLastStepEndsOnlyAtTheEndOfTheFile) {
    side_image s;
    ASSERT_NO_FATAL_FAILURE(s.make());
    const std::string good = read_all(s.img);
    auto last_word_flagged = [](const side_image &m, std::string &b) {
        mem_set_u32(0, b.data(), m.pos[kBlocks - 1],
                    mem_get_u32(0, b.data(), m.pos[kBlocks - 1]) | KTZ_TAIL_FLAG);
    };
    auto last_record_cut = [](const side_image &m, std::string &b) {
        b.resize(m.pos[kBlocks - 1]);
    };
    const end_case cases[] = {
        {"the last record's leading word with bit 31 set", last_word_flagged, false, {kSteps - 1}},
        {"the last record's leading word with bit 31 set, the last entry one record back",
         last_word_flagged,
         true,
         {kSteps - 2, kSteps - 1}},
        {"the last record cut off", last_record_cut, false, {kSteps - 1}},
        {"the last record cut off, the last entry one record back",
         last_record_cut,
         true,
         {kSteps - 2, kSteps - 1}},
        {"three bytes after the last record",
         [](const side_image &, std::string &b) { b.append("\x08\x00\x00", 3); },
         false,
         {kSteps - 1}},
        {"a word with bit 31 set after the last record",
         [](const side_image &, std::string &b) {
             char w[4];
             mem_set_u32(0, w, 0, KTZ_TAIL_FLAG | KTZ_INDEX_ENTRY);
             b.append(w, sizeof w);
         },
         false,
         {kSteps - 1}},
    };
    for (const end_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string b = good;
        c.damage(s, b);
        write_all(s.img, b);
        s.write_side(full_side(kEntries - 1, c.last_back ? -1 : 0));
        for (uint64_t blk = 0; blk < kBlocks; blk++) {
            SCOPED_TRACE("block " + std::to_string(blk) + " on a handle of its own");
            verr_info e{};
            ktz *h = ktz_open(s.img.c_str(), OS_O_RO, &e);
            ASSERT_NE(h, nullptr) << e.msg;
            const bool fails = c.failing.count(blk / kPerStep) != 0;
            for (int again = 0; again < 2; again++)
                EXPECT_EQ(read_block(h, e, blk), fails ? -1 : 1) << "read " << again;
            ktz_close(h);
        }
        // One handle, backward and then the last step again: each entry the chain disproves is
        // logged once, not at every read it fails.
        test_util::log_capture logs;
        verr_info e{};
        ktz *h = ktz_open(s.img.c_str(), OS_O_RO, &e);
        ASSERT_NE(h, nullptr) << e.msg;
        for (uint64_t blk = kBlocks; blk-- > 0;) {
            SCOPED_TRACE("block " + std::to_string(blk) + " on one handle");
            EXPECT_EQ(read_block(h, e, blk), c.failing.count(blk / kPerStep) ? -1 : 1);
        }
        for (uint64_t blk = (kSteps - 1) * kPerStep; blk < kBlocks; blk++)
            EXPECT_EQ(read_block(h, e, blk), -1) << "block " << blk << " again";
        ktz_close(h);
        std::map<std::string, int> told; // per entry
        for (const auto &m : logs.messages()) {
            const size_t at = m.text.find("index entry ");
            if (at != std::string::npos &&
                m.text.find("disagrees with the record chain") != std::string::npos)
                told[m.text.substr(at, m.text.find(' ', at + 12) - at)]++;
        }
        EXPECT_FALSE(told.empty());
        for (const auto &t : told)
            EXPECT_EQ(t.second, 1) << t.first;
    }
}

// A block of the imaged disk may hold any bytes, records included: a disk of 128 MiB of zeros, a
// block of random bytes holding a chain of two record-shaped pieces (15 bytes of LZ4 that decode
// to 512 bytes, then 8 bytes) and a word with bit 31 set, and one more block, which
// bench/ktz_make makes into an unsealed image with a side file of one entry; that entry moved
// onto the planted chain. A read of the block at 128 MiB, through the library and from the ktbd
// program to qemu-io, fails; it never gives the planted bytes. With the writer's entry it reads
// the disk's bytes.
TEST(KtzSideFile, RecordShapedBytesInsideABlockAreNoEndOfTheChain) {
    constexpr uint64_t zeros = 128ull << 20;
    temp_dir dir("ktz_planted");
    std::mt19937 rng(88);
    auto random_bytes = [&](size_t n) {
        std::string r(n, '\0');
        for (char &ch : r)
            ch = static_cast<char>(rng() & 0xFF);
        return r;
    };
    std::string block = random_bytes(kBl), next = random_bytes(kBl);
    // 4 literals, a match of 503 bytes at distance 1, 5 literals: 512 bytes from 15.
    const std::string lit = random_bytes(4), last_lit = random_bytes(5);
    const std::string lz4 =
        std::string("\x4f", 1) + lit + std::string("\x01\x00\xff\xe5\x50", 5) + last_lit;
    ASSERT_EQ(lz4.size(), 15u);
    const std::string planted = lit + std::string(503, lit[3]) + last_lit;
    auto word = [](uint32_t w) {
        char b[4];
        mem_set_u32(0, b, 0, w);
        return std::string(b, 4);
    };
    const std::string chain = word(15) + lz4 + std::string(1, '\0') + word(15) + word(8) +
                              random_bytes(8) + word(8) + word(KTZ_TAIL_FLAG | 8);
    ASSERT_EQ(chain.size(), 44u);
    // Where the chain lies in the block so that the compressor keeps it whole, 4-aligned in the
    // record (records start 4-aligned): tried on an image of the block alone.
    const std::string probe = dir.file("probe.ktz");
    bool placed = false;
    for (size_t at = 400; at < 460 && !placed; at++) {
        std::string b = block;
        b.replace(at, chain.size(), chain);
        unlink(probe.c_str());
        verr_info e{};
        ktz *h = ktz_open(probe.c_str(), OS_O_RW | OS_O_CREAT, &e);
        ASSERT_NE(h, nullptr) << e.msg;
        ASSERT_EQ(ktz_set_block_len(h, kBl), 0);
        ASSERT_EQ(ktz_pwrite(h, -1, b.data(), kBl), static_cast<int32_t>(kBl)) << e.msg;
        ktz_close(h);
        const size_t found = read_all(probe).find(chain);
        if (found != std::string::npos && found % 4 == 0) {
            block = b;
            placed = true;
        }
    }
    ASSERT_TRUE(placed) << "no place where the compressor keeps the chain whole";
    const std::string raw = dir.file("disk.raw"), img = dir.file("victim.ktz"), side = img + "_off";
    {
        const int fd = open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const std::string tail = block + next;
        const bool ok = pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(zeros)) ==
                        static_cast<ssize_t>(tail.size());
        ASSERT_EQ(close(fd), 0);
        ASSERT_TRUE(ok);
    }
    int st = -1;
    const std::string out =
        test_util::run(std::string(KTBD_BUILD_DIR) + "/bench/ktz_make " + test_util::shq(raw) +
                           " " + test_util::shq(img) + " " + std::to_string(kBl) + " 2>&1",
                       &st);
    ASSERT_EQ(st, 0) << out;
    const std::string b = read_all(img), writers = read_all(side);
    ASSERT_EQ(mem_get_u64(0, b.data(), KTZ_HEAD_OFF_CACHE_OFF), 0u) << "no tail record";
    ASSERT_EQ(writers.size(), KTZ_GUID_SIZE + KTZ_INDEX_ENTRY) << "one entry";
    const uint64_t entry = mem_get_u64(0, writers.data(), KTZ_GUID_SIZE);
    const uint64_t moved = b.find(chain, entry);
    ASSERT_NE(moved, std::string::npos);
    ASSERT_LT(moved, entry + ktz_rec_size(mem_get_u32(0, b.data(), entry)));
    ASSERT_EQ(moved % 4, 0u);
    auto read_at = [&](uint64_t off, std::string &got, verr_info &e) {
        ktz *h = ktz_open(img.c_str(), OS_O_RO, &e);
        EXPECT_NE(h, nullptr) << e.msg;
        if (!h) return -2;
        got.assign(kBl, '\0');
        const int32_t r = ktz_pread(h, static_cast<int64_t>(off), got.data(), kBl);
        ktz_close(h);
        return r;
    };
    std::string got;
    verr_info e{};
    ASSERT_EQ(read_at(zeros, got, e), static_cast<int32_t>(kBl)) << e.msg;
    EXPECT_EQ(got, block) << "the writer's entry reads the disk's block";
    std::string s = writers;
    mem_set_u64(0, s.data(), KTZ_GUID_SIZE, moved);
    write_all(side, s);
    for (uint64_t off : {zeros, zeros + kBl}) {
        SCOPED_TRACE(off);
        verr_info e2{};
        EXPECT_EQ(read_at(off, got, e2), -1);
        EXPECT_EQ(e2.code, KTZ_ERR_BAD_DATA) << e2.msg;
        EXPECT_NE(strstr(e2.msg, "not at the end of the file"), nullptr) << e2.msg;
        EXPECT_NE(got, planted);
    }
    verr_info e3{};
    ASSERT_EQ(read_at(zeros - kBl, got, e3), static_cast<int32_t>(kBl)) << e3.msg;
    EXPECT_EQ(got, std::string(kBl, '\0'));
    ktz_blocks::served srv(dir);
    ASSERT_TRUE(srv.up()) << read_all(dir.file("ktbd.log"));
    const std::string q = srv.qemu_reads(img, {zeros, zeros - kBl}, kBl);
    EXPECT_EQ(test_util::count_of(q, "read failed"), 1u) << q;
    EXPECT_EQ(test_util::count_of(q, "read 512/512 bytes at offset 134217216"), 1u) << q;
    EXPECT_EQ(q.find("read 512/512 bytes at offset 134217728"), std::string::npos) << q;
}

// The first read in a step costs one step's records when its entry has a next one, and up to two
// steps' when its entry is the last of a side file that stops short of the image's end, or the
// last step's of an image without a tail record (the step before it is counted too); counted
// through a file layer that counts reads, on an image of 4 KiB records (one read each) with 256
// blocks per step, whose side file names steps 1-8 of 16, or all of them.
TEST(KtzSideFile, FirstReadCostAtTheEndOfAShortSideFile) {
    ASSERT_TRUE(test_util::counted_reads_on());
    constexpr uint32_t bl = 4096, ob = 1 << 20;
    constexpr uint64_t per = ob / bl, steps = 16, size = uint64_t{ob} * steps, part = 8;
    temp_dir dir("ktz_side_cost");
    const std::string img = dir.file("counted.side.ktz");
    ASSERT_NO_FATAL_FAILURE(ktz_blocks::make_sparse_image(img, size, bl, ob));
    struct cost_case {
        uint64_t named; // steps the side file names, from step 1 on
        uint64_t step;
        uint64_t least, most; // reads of the first read there
    };
    constexpr uint64_t kFew = 8;
    const cost_case cases[] = {{part, 4, 1, per + kFew},
                               {part, part - 1, 1, per + kFew},
                               {part, part, per, 2 * per + kFew},
                               {steps - 1, steps / 2, 1, per + kFew},
                               {steps - 1, steps - 1, per, 2 * per + kFew}};
    for (const cost_case &c : cases) {
        SCOPED_TRACE("step " + std::to_string(c.step) + " of a side file naming " +
                     std::to_string(c.named));
        std::string side(KTZ_GUID_SIZE, '\0'); // the sparse image's guid is zeros
        for (uint64_t k = 1; k <= c.named; k++) {
            char e[KTZ_INDEX_ENTRY];
            mem_set_u64(0, e, 0, KTZ_HEAD_SIZE + k * per * ktz_rec_size(bl));
            side.append(e, sizeof e);
        }
        write_all(img + "_off", side);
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
        printf("first read in step %llu of %llu named: %llu file reads\n",
               static_cast<unsigned long long>(c.step), static_cast<unsigned long long>(c.named),
               static_cast<unsigned long long>(reads));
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
