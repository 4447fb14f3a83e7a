// Index entries of ktz images are claims the record chain must prove: an entry moved onto
// another record, or a header whose index step differs from the one the entries were written
// with, never makes a read return another block's bytes (through the library, and over NBD from
// the ktbd program to qemu-io); a damaged tail pointer refuses the image whatever its damage.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/ktbd_child.h"
#include "common/test_util.h"
#include "libktz/ktz_blocks.h"
#include "libktz/ktz_format.h"
#include "libktz/ktz_internal.h"
#include "libktz/ktz_ref.h"
#include "libktz/libktz.h"
#include "libpal/memory/mem_core.h"
#include "libpal/os/os_file.h"

namespace {

using ktz_blocks::block_word;
using ktz_blocks::expect_block_or_damage;
using ktz_blocks::write_block_numbers;
using test_util::read_all;
using test_util::run;
using test_util::shq;
using test_util::temp_dir;
using test_util::write_all;

constexpr uint32_t kBlock = 65536; // bench/ktz_make's block length
// Over one default index step (128 MiB), so that bench/ktz_make writes one tail index entry.
constexpr uint64_t kMovedSize = (130ull << 20) + 1000;
constexpr uint64_t kIndexedBlock = (128ull << 20) / kBlock; // 2048

struct moved_image {
    temp_dir dir{"ktz_moved"};
    std::string raw = dir.file("disk.raw"), img = dir.file("disk.ktz");
    uint64_t entry_at = 0; // file position of the tail's one entry
    uint64_t claimed = 0;  // where it points after the move
};

// bench/ktz_make's image of kMovedSize bytes, its one tail index entry (128 MiB) moved onto the
// next record's start: a genuine record, both length words agreeing, of block 2049.
void make_moved_image(moved_image &m) {
    ASSERT_NO_FATAL_FAILURE(write_block_numbers(m.raw, kMovedSize, kBlock));
    int st = -1;
    const std::string out = run(std::string(KTBD_BUILD_DIR) + "/bench/ktz_make " + shq(m.raw) +
                                    " " + shq(m.img) + " 2>&1",
                                &st);
    ASSERT_EQ(st, 0) << out;
    std::string b = read_all(m.img);
    const uint64_t oc = mem_get_u64(0, b.data(), KTZ_HEAD_OFF_CACHE_OFF);
    ASSERT_NE(oc, 0u);
    ASSERT_EQ(b.size() - oc, KTZ_REC_OVERHEAD + KTZ_INDEX_ENTRY) << "one entry";
    m.entry_at = oc + KTZ_ZLEN_WORD;
    const uint64_t p = mem_get_u64(0, b.data(), m.entry_at);
    const uint32_t z = mem_get_u32(0, b.data(), p);
    m.claimed = p + ktz_rec_size(z);
    const uint32_t z2 = mem_get_u32(0, b.data(), m.claimed);
    ASSERT_EQ(mem_get_u32(0, b.data(), m.claimed + ktz_rec_size(z2) - KTZ_ZLEN_WORD), z2);
    mem_set_u64(0, b.data(), m.entry_at, m.claimed);
    write_all(m.img, b);
}

TEST(KtzIndexProof, MovedEntryNeverGivesTheNextBlock) {
    moved_image m;
    ASSERT_NO_FATAL_FAILURE(make_moved_image(m));
    // First reads on fresh handles at the entry, after it, at the last block, and before it.
    for (uint64_t blk : {kIndexedBlock, kIndexedBlock + 1, kMovedSize / kBlock, kIndexedBlock - 1})
        expect_block_or_damage(m.img, blk * kBlock, kBlock, kMovedSize);
    // A handle that has read past the entry in order meets it too.
    verr_info e{};
    ktz *h = ktz_open(m.img.c_str(), OS_O_RO, &e);
    ASSERT_NE(h, nullptr) << e.msg;
    std::vector<uint8_t> buf(1 << 20);
    for (uint64_t off = 0; off < kMovedSize; off += buf.size()) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(buf.size(), kMovedSize - off));
        const int32_t r = ktz_pread(h, static_cast<int64_t>(off), buf.data(), n);
        if (r < 0) {
            EXPECT_EQ(e.code, KTZ_ERR_BAD_DATA) << e.msg;
            EXPECT_GE(off + n, kIndexedBlock * kBlock) << "a read before the entry failed";
            continue;
        }
        ASSERT_EQ(r, static_cast<int32_t>(n));
        for (uint32_t i = 0; i + 4 <= n; i += 4)
            ASSERT_EQ(mem_get_u32(0, buf.data(), i), block_word(off + i, kBlock)) << off + i;
    }
    ktz_close(h);
}

// A header whose off_blksize no longer matches the step the tail entries were written with
// (2048 made 1792, which the block length rounds to 1536): every block's first read on a
// fresh handle is its own or fails. Lengths where the entry counts of both steps agree (the
// chain must disprove the entry) and where they differ (the count gives it away).
TEST(KtzIndexProof, ChangedIndexStepNeverGivesOtherBlocks) {
    constexpr uint32_t bl = 512;
    for (uint64_t size : {uint64_t{2600}, uint64_t{3000}, uint64_t{6244}, uint64_t{12345}}) {
        SCOPED_TRACE(size);
        temp_dir dir("ktz_step");
        std::string raw = dir.file("raw"), img = dir.file("i.ktz");
        ASSERT_NO_FATAL_FAILURE(write_block_numbers(raw, size, bl));
        ASSERT_TRUE(ktz_ref::make(dir, img, raw, bl, 1, "le", 2048, true));
        std::string b = read_all(img);
        ASSERT_NE(mem_get_u64(0, b.data(), KTZ_HEAD_OFF_CACHE_OFF), 0u);
        ASSERT_EQ(mem_get_u32(0, b.data(), offsetof(ktz_disk_head, off_blksize)), 2048u);
        mem_set_u32(0, b.data(), offsetof(ktz_disk_head, off_blksize), 1792);
        write_all(img, b);
        for (uint64_t off = 0; off < size; off += bl)
            expect_block_or_damage(img, off, bl, size);
    }
}

// A tail pointer that cannot name a tail record, whatever is wrong with it, refuses a read-only
// open naming the damage; a writable open still opens (it drops the pointer).
TEST(KtzIndexProof, DamagedTailPointerIsOneRule) {
    constexpr uint32_t bl = 4096;
    temp_dir dir("ktz_tailptr");
    std::string raw = dir.file("raw"), img = dir.file("t.ktz");
    const uint64_t size = bl * 12 + 1;
    ASSERT_NO_FATAL_FAILURE(write_block_numbers(raw, size, bl));
    ASSERT_TRUE(ktz_ref::make(dir, img, raw, bl, 1, "le", bl * 4, true));
    const std::string good = read_all(img);
    const uint64_t oc = mem_get_u64(0, good.data(), KTZ_HEAD_OFF_CACHE_OFF);
    ASSERT_NE(oc, 0u);
    struct ptr_case {
        const char *name;
        uint64_t value;
        const char *why;
    };
    const ptr_case cases[] = {
        {"not a multiple of 8 from the end", oc + 4, "not a whole number of entries"},
        {"one byte on", oc + 1, "not a whole number of entries"},
        {"past the end", good.size() + 64, "lies outside the file"},
        {"at the end", good.size(), "lies outside the file"},
        {"inside the header", 8, "lies outside the file"},
        {"negative", 0x8000000000000008ull, "lies outside the file"},
    };
    for (const ptr_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string b = good;
        mem_set_u64(0, b.data(), KTZ_HEAD_OFF_CACHE_OFF, c.value);
        write_all(img, b);
        verr_info e{};
        ktz *h = ktz_open(img.c_str(), OS_O_RO, &e);
        EXPECT_EQ(h, nullptr);
        if (h) ktz_close(h);
        EXPECT_EQ(e.code, KTZ_ERR_BAD_DATA) << e.msg;
        EXPECT_NE(strstr(e.msg, "tail index record at "), nullptr) << e.msg;
        EXPECT_NE(strstr(e.msg, c.why), nullptr) << e.msg;
        EXPECT_TRUE(read_all(img) == b) << "a refused open changed the image";
        // A writer drops the pointer (appends would walk the chain from the header on).
        verr_info w{};
        h = ktz_open(img.c_str(), OS_O_RW | OS_O_APPEND, &w);
        EXPECT_NE(h, nullptr) << w.msg;
        if (h) ktz_close(h);
        std::remove((img + "_off").c_str());
    }
}

// Sealing writes a tail record only from a side file with an entry for every step: one that
// lacks its last entry is refused (the reader would refuse the record), image and side file kept.
TEST(KtzIndexProof, SealNeedsEveryEntry) {
    constexpr uint32_t bl = 4096;
    temp_dir dir("ktz_seal");
    std::string img = dir.file("s.ktz"), side = img + "_off", raw = dir.file("raw");
    write_all(raw, "");
    ASSERT_TRUE(ktz_ref::make(dir, img, raw, bl, 1, "le", bl * 4, false));
    const uint64_t size = bl * 13 + 5;
    ASSERT_NO_FATAL_FAILURE(write_block_numbers(raw, size, bl));
    const std::string data = read_all(raw);
    verr_info e{};
    ktz *h = ktz_open(img.c_str(), OS_O_RW | OS_O_APPEND, &e);
    ASSERT_NE(h, nullptr) << e.msg;
    for (uint64_t off = 0; off < size; off += bl) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(bl, size - off));
        ASSERT_EQ(ktz_pwrite(h, -1, data.data() + off, n), static_cast<int32_t>(n)) << e.msg;
    }
    ktz_close(h);
    const std::string whole = read_all(side);
    ASSERT_EQ(whole.size(), KTZ_GUID_SIZE + 3 * KTZ_INDEX_ENTRY);
    write_all(side, whole.substr(0, whole.size() - KTZ_INDEX_ENTRY));
    const std::string before = read_all(img);
    h = ktz_open(img.c_str(), OS_O_RW | OS_O_APPEND, &e);
    ASSERT_NE(h, nullptr) << e.msg;
    EXPECT_EQ(ktz_woff_cache_write_to_file(h), -1);
    EXPECT_EQ(e.code, KTZ_ERR_BAD_DATA);
    ktz_close(h);
    EXPECT_TRUE(read_all(img) == before);
    EXPECT_EQ(read_all(side).size(), whole.size() - KTZ_INDEX_ENTRY);
    // With every entry the record is written and read back.
    write_all(side, whole);
    h = ktz_open(img.c_str(), OS_O_RW | OS_O_APPEND, &e);
    ASSERT_NE(h, nullptr) << e.msg;
    EXPECT_EQ(ktz_woff_cache_write_to_file(h), 0) << e.msg;
    ktz_close(h);
    for (uint64_t off = 0; off < size; off += bl)
        expect_block_or_damage(img, off, bl, size, false);
    h = ktz_open(img.c_str(), OS_O_RO, &e);
    ASSERT_NE(h, nullptr) << e.msg;
    EXPECT_EQ(h->oc.filled, 4u);
    ktz_close(h);
}

// The moved entry served by the ktbd program: qemu-io, one connection per read, gets the block
// it asks for or an error, never block 2049's bytes at 128 MiB.
TEST(KtzIndexProof, MovedEntryOverNbd) {
    moved_image m;
    ASSERT_NO_FATAL_FAILURE(make_moved_image(m));
    ktz_blocks::served srv(m.dir);
    ASSERT_TRUE(srv.up()) << read_all(m.dir.file("ktbd.log"));
    for (uint64_t blk : {kIndexedBlock, kIndexedBlock + 1, kIndexedBlock - 1}) {
        SCOPED_TRACE(blk);
        const std::string out = srv.qemu_reads(m.img, {blk * kBlock}, 16);
        const std::string want = ktz_blocks::dumped_word(block_word(blk * kBlock, kBlock));
        if (out.find("read 16/16 bytes") != std::string::npos)
            EXPECT_NE(out.find(want), std::string::npos) << out;
        else
            EXPECT_NE(out.find("read failed"), std::string::npos) << out;
        if (blk < kIndexedBlock) {
            EXPECT_NE(out.find("read 16/16 bytes"), std::string::npos) << out;
        }
    }
}

} // namespace
