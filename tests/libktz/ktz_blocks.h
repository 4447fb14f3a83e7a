// Images whose blocks say which block they are, for the ktz tests: every 4-byte word of a block
// holds the block's number (little-endian), so a read shows which block it came from.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/ktbd_child.h"
#include "common/test_util.h"
#include "libktz/ktz_format.h"
#include "libktz/libktz.h"
#include "libpal/memory/mem_core.h"
#include "libpal/os/os_file.h"

namespace ktz_blocks {

inline uint32_t block_word(uint64_t off, uint32_t bl) {
    return static_cast<uint32_t>(off / bl);
}

// A raw file of size bytes whose blocks of bl bytes hold their numbers.
inline void write_block_numbers(const std::string &path, uint64_t size, uint32_t bl) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> b(bl);
    for (uint64_t off = 0; off < size; off += bl) {
        for (uint32_t i = 0; i < bl; i += 4)
            mem_set_u32(0, b.data(), i, block_word(off, bl));
        const size_t n = static_cast<size_t>(std::min<uint64_t>(bl, size - off));
        ASSERT_EQ(fwrite(b.data(), 1, n, f), n);
    }
    ASSERT_EQ(fclose(f), 0);
}

// Whether the n bytes read at off are those of the blocks holding their numbers.
inline bool holds_block_numbers(const uint8_t *buf, uint64_t off, uint32_t n, uint32_t bl) {
    for (uint32_t i = 0; i + 4 <= n; i += 4)
        if (mem_get_u32(0, buf, i) != block_word(off + i, bl)) return false;
    return true;
}

// A read of the block at off on a handle of its own: it fails naming damage (only when the
// image is damaged), or returns the block's own bytes. Fresh handles start from nothing the
// chain has proven.
inline void expect_block_or_damage(const std::string &img, uint64_t off, uint32_t bl, uint64_t size,
                                   bool damaged = true) {
    SCOPED_TRACE("block at " + std::to_string(off));
    verr_info e{};
    ktz *h = ktz_open(img.c_str(), OS_O_RO, &e);
    if (!h) {
        EXPECT_TRUE(damaged) << e.msg;
        EXPECT_EQ(e.code, KTZ_ERR_BAD_DATA) << e.msg;
        return;
    }
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(bl, size - off));
    std::vector<uint8_t> buf(n);
    const int32_t r = ktz_pread(h, static_cast<int64_t>(off), buf.data(), n);
    if (r < 0) {
        EXPECT_TRUE(damaged) << e.msg;
        EXPECT_EQ(e.code, KTZ_ERR_BAD_DATA) << e.msg;
    } else {
        ASSERT_EQ(r, static_cast<int32_t>(n));
        EXPECT_TRUE(holds_block_numbers(buf.data(), off, n, bl)) << "another block's bytes";
    }
    ktz_close(h);
}

// The head of a stored image (blocks of bl bytes, size bytes in all) whose index has
// off_blksize's step and starts at off_cache, written at the file's start.
inline bool write_stored_head(int fd, uint32_t bl, uint64_t size, uint32_t off_blksize,
                              uint64_t off_cache) {
    ktz_disk_head head{};
    uint8_t *h = reinterpret_cast<uint8_t *>(&head);
    memcpy(head.magic, KTZ_MAGIC_LE, 4);
    mem_set_u16(0, h, offsetof(ktz_disk_head, major_ver), KTZ_MAJOR_VER);
    mem_set_u32(0, h, offsetof(ktz_disk_head, pack_type), KTZ_PACK_NONE);
    mem_set_u32(0, h, offsetof(ktz_disk_head, block_len), bl);
    mem_set_u32(0, h, offsetof(ktz_disk_head, sector_size), KTZ_DEF_SECTOR_SIZE);
    mem_set_u64(0, h, offsetof(ktz_disk_head, file_len), size);
    mem_set_u32(0, h, offsetof(ktz_disk_head, off_blksize), off_blksize);
    mem_set_u64(0, h, offsetof(ktz_disk_head, off_cache), off_cache);
    return pwrite(fd, &head, sizeof head, 0) == static_cast<ssize_t>(sizeof head);
}

// A stored (pack type 0) image of size bytes written sparse: each record's data starts with
// its block's number and is a hole after it, so that an image of many GiB whose every record
// needs a read of its own takes a few MiB of disk. Sealed with a tail index of off_blksize's
// step when size is not a multiple of bl.
inline void make_sparse_image(const std::string &path, uint64_t size, uint32_t bl,
                              uint32_t off_blksize) {
    ASSERT_EQ(bl % 4, 0u);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const uint64_t step = ktz_index_step(off_blksize, bl);
    std::vector<uint8_t> entries;
    uint64_t pos = KTZ_HEAD_SIZE;
    bool ok = true;
    for (uint64_t off = 0; off < size && ok; off += bl) {
        const uint32_t z = static_cast<uint32_t>(std::min<uint64_t>(bl, size - off));
        if (off && off % step == 0) {
            entries.resize(entries.size() + KTZ_INDEX_ENTRY);
            mem_set_u64(0, entries.data(), entries.size() - KTZ_INDEX_ENTRY, pos);
        }
        uint8_t lead[8], trail[4];
        mem_set_u32(0, lead, 0, z);
        mem_set_u32(0, lead, 4, block_word(off, bl));
        mem_set_u32(0, trail, 0, z);
        ok = pwrite(fd, lead, std::min<uint32_t>(8, z + 4), static_cast<off_t>(pos)) > 0 &&
             pwrite(fd, trail, 4, static_cast<off_t>(pos + ktz_rec_size(z) - 4)) == 4;
        pos += ktz_rec_size(z);
    }
    uint64_t off_cache = 0;
    if (ok && size % bl != 0 && !entries.empty()) {
        off_cache = pos;
        uint8_t t[4];
        mem_set_u32(0, t, 0, static_cast<uint32_t>(entries.size()) | KTZ_TAIL_FLAG);
        ok = pwrite(fd, t, 4, static_cast<off_t>(pos)) == 4 &&
             pwrite(fd, entries.data(), entries.size(), static_cast<off_t>(pos + 4)) ==
                 static_cast<ssize_t>(entries.size()) &&
             pwrite(fd, t, 4, static_cast<off_t>(pos + 4 + entries.size())) == 4;
    }
    ok = ok && write_stored_head(fd, bl, size, off_blksize, off_cache);
    EXPECT_EQ(close(fd), 0);
    ASSERT_TRUE(ok) << path;
}

// A stored, sealed image of size bytes (blocks of bl bytes, a multiple of 4) with a tail index of
// off_blksize's step, of which only the records of index step `step_no` are written: every other
// record is a hole. Its records start with their block's number and are a hole after it, so an
// image of hundreds of GiB takes a few MiB of disk; reads inside that step (and the step's own
// proof) touch nothing else.
inline void make_one_step_image(const std::string &path, uint64_t size, uint32_t bl,
                                uint32_t off_blksize, uint64_t step_no) {
    ASSERT_EQ(bl % 4, 0u);
    const uint64_t step = ktz_index_step(off_blksize, bl);
    ASSERT_GT(step, 0u);
    const uint64_t blocks = (size + bl - 1) / bl;
    ASSERT_EQ(size % bl == 0, false) << "a sealed image ends in a short block";
    auto rec_at = [&](uint64_t b) { return KTZ_HEAD_SIZE + b * ktz_rec_size(bl); };
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    bool ok = true;
    auto put_record = [&](uint64_t b) {
        const uint32_t z = static_cast<uint32_t>(std::min<uint64_t>(bl, size - b * bl));
        uint8_t lead[8], trail[4];
        mem_set_u32(0, lead, 0, z);
        mem_set_u32(0, lead, 4, block_word(b * bl, bl));
        mem_set_u32(0, trail, 0, z);
        const uint64_t pos = rec_at(b);
        ok = ok && pwrite(fd, lead, std::min<uint32_t>(8, z + 4), static_cast<off_t>(pos)) > 0 &&
             pwrite(fd, trail, 4, static_cast<off_t>(pos + ktz_rec_size(z) - 4)) == 4;
    };
    const uint64_t per_step = step / bl;
    for (uint64_t b = step_no * per_step; b < std::min(blocks, (step_no + 1) * per_step); b++)
        put_record(b);
    put_record(blocks - 1);
    const uint64_t tail = rec_at(blocks - 1) + ktz_rec_size(static_cast<uint32_t>(size % bl));
    const uint64_t n = ktz_index_entries(static_cast<int64_t>(size), step);
    std::vector<uint8_t> t(n * KTZ_INDEX_ENTRY + KTZ_REC_OVERHEAD);
    mem_set_u32(0, t.data(), 0, static_cast<uint32_t>(n * KTZ_INDEX_ENTRY) | KTZ_TAIL_FLAG);
    for (uint64_t i = 0; i < n; i++)
        mem_set_u64(0, t.data(), KTZ_ZLEN_WORD + i * KTZ_INDEX_ENTRY, rec_at((i + 1) * per_step));
    mem_set_u32(0, t.data(), t.size() - KTZ_ZLEN_WORD,
                static_cast<uint32_t>(n * KTZ_INDEX_ENTRY) | KTZ_TAIL_FLAG);
    ok = ok &&
         pwrite(fd, t.data(), t.size(), static_cast<off_t>(tail)) == static_cast<ssize_t>(t.size());
    ok = ok && write_stored_head(fd, bl, size, off_blksize, tail);
    EXPECT_EQ(close(fd), 0);
    ASSERT_TRUE(ok) << path;
}

// The ktbd program serving images over NBD on a port of its own, for real clients.
struct served {
    test_util::temp_dir &dir;
    int port = test_util::free_port();
    test_util::ktbd_child srv{test_util::nbd_readonly_args(port), dir.file("ktbd.log")};
    explicit served(test_util::temp_dir &d) : dir(d) {}
    bool up() { return srv.wait_port(port); }
    std::string uri(const std::string &img) const {
        return "nbd://127.0.0.1:" + std::to_string(port) + "/" + test_util::pct_quote(img);
    }
    // qemu-io's output for its reads of n bytes at each offset, all on one connection.
    std::string qemu_reads(const std::string &img, const std::vector<uint64_t> &offs,
                           uint32_t n) const {
        std::string cmd = "qemu-io -r -f raw";
        for (uint64_t off : offs)
            cmd += " -c 'read -v " + std::to_string(off) + " " + std::to_string(n) + "'";
        return test_util::run(cmd + " " + test_util::shq(uri(img)) + " 2>&1");
    }
};

// qemu-io's dump of a word as it shows the first bytes read: ":  01 08 00 00".
inline std::string dumped_word(uint32_t w) {
    char s[32];
    snprintf(s, sizeof s, ":  %02x %02x %02x %02x", w & 0xFF, (w >> 8) & 0xFF, (w >> 16) & 0xFF,
             w >> 24);
    return s;
}

} // namespace ktz_blocks
