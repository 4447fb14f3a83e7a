// A ktz read answers alike whatever the handle read before it: on images whose tail index has one
// entry moved (into the record it names, one record on or back, onto the trailing word before
// it) or whose header lags behind the records, the same ranges read twice in one order and
// twice in the other on one handle each give what a handle of its own gives, and where they give
// bytes, the disk's. Through the library, and from the ktbd program to python3-libnbd on one
// connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "libktz/ktz_blocks.h"
#include "libktz/ktz_format.h"
#include "libktz/ktz_ref.h"
#include "libktz/libktz.h"
#include "libpal/memory/mem_core.h"
#include "libpal/os/os_file.h"

namespace ktz_order_test {
namespace {

using test_util::read_all;
using test_util::temp_dir;
using test_util::write_all;

// An image of 3 blocks of 4096 bytes (pack none, a step of 8192 bytes) whose only tail entry is
// moved 20 bytes into the record it names, and the disk it was made from.
const std::string kFixture = std::string(KTBD_TEST_DATA) + "/ktz/tail_entry_inside_block";

struct range {
    uint64_t off;
    uint32_t len;
};

// Around every block boundary a few bytes either side and a block's length with a piece of the
// block before; every block; the whole image.
std::vector<range> ranges_of(uint64_t size, uint32_t bl) {
    std::vector<range> v;
    for (uint64_t b = 0; b * bl < size; b++) {
        const uint64_t at = b * bl;
        if (at > 0) {
            v.push_back({at - 7, static_cast<uint32_t>(std::min<uint64_t>(bl + 7, size - at + 7))});
            v.push_back({at - 3, static_cast<uint32_t>(std::min<uint64_t>(8, size - at + 3))});
        }
        v.push_back({at, static_cast<uint32_t>(std::min<uint64_t>(bl, size - at))});
    }
    v.push_back({0, static_cast<uint32_t>(size)});
    return v;
}

// What a read gave: -1, or the bytes.
struct answer {
    int32_t r;
    std::string bytes;
    bool operator==(const answer &o) const { return r == o.r && bytes == o.bytes; }
};

answer read_range(ktz *h, const range &g) {
    std::string b(g.len, '\0');
    const int32_t r = ktz_pread(h, static_cast<int64_t>(g.off), b.data(), g.len);
    b.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return {r < 0 ? -1 : r, b};
}

// Reads every range on a handle of its own, then on one handle forward twice and on another
// backward twice: each read gives what the handle of its own gave, and bytes given are the
// disk's. The count of ranges that failed.
size_t expect_order_free(const std::string &img, const std::string &disk, uint32_t bl) {
    const std::vector<range> rs = ranges_of(disk.size(), bl);
    std::vector<answer> alone;
    size_t failed = 0;
    for (const range &g : rs) {
        verr_info e{};
        ktz *h = ktz_open(img.c_str(), OS_O_RO, &e);
        EXPECT_NE(h, nullptr) << e.msg;
        if (!h) return 0;
        alone.push_back(read_range(h, g));
        ktz_close(h);
        const answer &a = alone.back();
        if (a.r < 0) {
            failed++;
            EXPECT_EQ(e.code, KTZ_ERR_BAD_DATA) << e.msg;
        } else {
            EXPECT_EQ(a.r, static_cast<int32_t>(g.len)) << "at " << g.off;
            EXPECT_TRUE(a.bytes == disk.substr(g.off, a.bytes.size()))
                << "other bytes than the disk's at " << g.off << " (" << g.len << ")";
        }
    }
    for (bool backward : {false, true}) {
        verr_info e{};
        ktz *h = ktz_open(img.c_str(), OS_O_RO, &e);
        EXPECT_NE(h, nullptr) << e.msg;
        if (!h) return failed;
        for (int pass = 0; pass < 2; pass++) {
            for (size_t n = 0; n < rs.size(); n++) {
                const size_t i = backward ? rs.size() - 1 - n : n;
                const answer got = read_range(h, rs[i]);
                EXPECT_TRUE(got == alone[i])
                    << (backward ? "backward" : "forward") << " pass " << pass << ": read at "
                    << rs[i].off << " of " << rs[i].len << " gave " << got.r << ", on a handle of "
                    << "its own " << alone[i].r;
            }
        }
        ktz_close(h);
    }
    return failed;
}

TEST(KtzReadOrder, AFixtureImageAnswersAlikeInAnyOrder) {
    const std::string disk = read_all(kFixture + ".raw");
    ASSERT_EQ(disk.size(), 12288u);
    // Block 2, the step of the moved entry, fails; so at least its reads did.
    EXPECT_GT(expect_order_free(kFixture + ".ktz", disk, 4096), 0u);
}

constexpr uint32_t kBl = 512;
constexpr uint64_t kPerStep = 4;                           // off_blksize 2048
constexpr uint64_t kSize = kBl * (kPerStep * 5 + 2) + 100; // 23 blocks, steps 0-5
constexpr uint64_t kBlocks = (kSize + kBl - 1) / kBl;

// The reference writer's stored image (pack none: any bytes decode, only the chain can tell) of
// block numbers, with a tail entry every 4 blocks or, without one, a side file of them.
struct made_image {
    temp_dir dir{"ktz_order"};
    std::string raw = dir.file("raw"), img = dir.file("o.ktz");
    std::string good, disk;
    std::vector<uint64_t> pos; // record position of each block
    uint64_t tail = 0;         // the tail record's position, or 0
    void make(bool with_tail) {
        ASSERT_NO_FATAL_FAILURE(ktz_blocks::write_block_numbers(raw, kSize, kBl));
        ASSERT_TRUE(ktz_ref::make(dir, img, raw, kBl, 0, "le", kBl * kPerStep, with_tail));
        good = read_all(img);
        disk = read_all(raw);
        tail = mem_get_u64(0, good.data(), KTZ_HEAD_OFF_CACHE_OFF);
        for (uint64_t p = KTZ_HEAD_SIZE, i = 0; i < kBlocks; i++) {
            pos.push_back(p);
            p += ktz_rec_size(mem_get_u32(0, good.data(), p));
        }
    }
};

// Each tail entry moved each way: reads answer alike in any order, and the image reads
// right where its entries are right.
TEST(KtzReadOrder, OneMovedTailEntryAnswersAlikeInAnyOrder) {
    made_image m;
    ASSERT_NO_FATAL_FAILURE(m.make(true));
    ASSERT_NE(m.tail, 0u);
    EXPECT_EQ(expect_order_free(m.img, m.disk, kBl), 0u) << "the writer's image";
    struct move {
        const char *name;
        int64_t by; // bytes
    };
    const move moves[] = {{"20 bytes into the record it names", 20},
                          {"one record on", static_cast<int64_t>(ktz_rec_size(kBl))},
                          {"one record back", -static_cast<int64_t>(ktz_rec_size(kBl))},
                          {"onto the trailing word before it", -4}};
    for (uint64_t i = 0; i + 1 < (kBlocks + kPerStep - 1) / kPerStep; i++) {
        for (const move &mv : moves) {
            SCOPED_TRACE("entry " + std::to_string(i) + " moved " + mv.name);
            std::string b = m.good;
            const uint64_t at = m.tail + KTZ_ZLEN_WORD + i * KTZ_INDEX_ENTRY;
            mem_set_u64(0, b.data(), at, mem_get_u64(0, b.data(), at) + mv.by);
            write_all(m.img, b);
            EXPECT_GT(expect_order_free(m.img, m.disk, kBl), 0u);
        }
    }
}

// A header whose length lags one block behind the records, read through the writer's side
// file: the last step's entry is not confirmed, whether a read reaches it from the records
// before or not.
TEST(KtzReadOrder, RecordsPastTheHeadersLengthAnswerAlikeInAnyOrder) {
    made_image m;
    ASSERT_NO_FATAL_FAILURE(m.make(false));
    ASSERT_EQ(m.tail, 0u);
    std::string side = m.good.substr(offsetof(ktz_disk_head, guid), KTZ_GUID_SIZE);
    for (uint64_t blk = kPerStep; blk < kBlocks; blk += kPerStep) {
        char e[KTZ_INDEX_ENTRY];
        mem_set_u64(0, e, 0, m.pos[blk]);
        side.append(e, sizeof e);
    }
    write_all(m.img + "_off", side);
    std::string b = m.good;
    const uint64_t lagging = (kBlocks - 1) * kBl;
    mem_set_u64(0, b.data(), KTZ_HEAD_FILE_LEN_OFF, lagging);
    write_all(m.img, b);
    EXPECT_GT(expect_order_free(m.img, m.disk.substr(0, lagging), kBl), 0u);
}

// Served by the ktbd program, the fixture image read by python3-libnbd on one connection: the
// ranges forward twice, then backward twice. Every range answers alike each time: the reads of
// blocks 0 and 1 give the disk's bytes, every read that needs block 2 fails.
TEST(KtzReadOrder, OverNbdOnOneConnection) {
    temp_dir dir("ktz_order_nbd");
    const std::string img = dir.file("fixture.ktz"), raw = kFixture + ".raw";
    write_all(img, read_all(kFixture + ".ktz"));
    const std::string disk = read_all(raw);
    ktz_blocks::served srv(dir);
    ASSERT_TRUE(srv.up()) << read_all(dir.file("ktbd.log"));
    const std::vector<range> rs = ranges_of(disk.size(), 4096);
    std::string list;
    for (const range &g : rs)
        list += "(" + std::to_string(g.off) + "," + std::to_string(g.len) + "),";
    int st = -1;
    const std::string out = test_util::py(
        "import nbd\n"
        "disk = open(" +
            test_util::shq(raw) +
            ", 'rb').read()\n"
            "rs = [" +
            list +
            "]\n"
            "h = nbd.NBD()\n"
            "h.connect_uri('" +
            srv.uri(img) +
            "')\n"
            "for order in (rs, rs, rs[::-1], rs[::-1]):\n"
            "    for off, n in order:\n"
            "        try:\n"
            "            got = 'right' if h.pread(n, off) == disk[off:off + n] else 'wrong'\n"
            "        except nbd.Error:\n"
            "            got = 'failed'\n"
            "        print(off, n, got)\n",
        &st);
    ASSERT_EQ(st, 0) << out;
    size_t lines = 0;
    for (size_t at = 0; at < out.size(); lines++) {
        const size_t nl = std::min(out.find('\n', at), out.size());
        const std::string line = out.substr(at, nl - at);
        at = nl + 1;
        unsigned long long off = 0, n = 0;
        char got[16] = {};
        ASSERT_EQ(sscanf(line.c_str(), "%llu %llu %15s", &off, &n, got), 3) << line;
        const bool needs_block_2 = off + n > 8192;
        EXPECT_STREQ(got, needs_block_2 ? "failed" : "right") << line;
    }
    EXPECT_EQ(lines, 4 * rs.size()) << out;
}

} // namespace
} // namespace ktz_order_test
