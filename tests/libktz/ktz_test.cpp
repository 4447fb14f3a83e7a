// The ktz library: round trips against the raw data, images of the independent python3
// writer (both byte orders, both pack types), crash repair, the side file and the tail
// index, and damaged headers and records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/test_util.h"
#include "libktz/ktz_internal.h"
#include "libktz/ktz_ref.h"
#include "libktz/libktz.h"
#include "libpal/memory/mem_core.h"
#include "libpal/os/os_file.h"

namespace {

using test_util::read_all;
using test_util::temp_dir;
using test_util::write_all;

constexpr uint32_t kRW = OS_O_RW | OS_O_CREAT;
constexpr uint32_t kRO = OS_O_RO;

std::string make_data(size_t n, bool compressible, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = compressible ? static_cast<char>("ktbd image "[(i / 7 + rng() % 2) % 11])
                            : static_cast<char>(rng() & 0xFF);
    return s;
}

bool exists(const std::string &p) {
    return access(p.c_str(), F_OK) == 0;
}

// A new image with the given block length holding data, written in block-sized appends.
void write_image(const std::string &path, const std::string &data, uint32_t bl,
                 uint32_t flags = kRW) {
    write_all(path, "");
    verr_info e{};
    ktz *h = ktz_open(path.c_str(), flags, &e);
    ASSERT_NE(h, nullptr) << e.msg;
    ASSERT_TRUE(ktz_is_new(h));
    ASSERT_EQ(ktz_set_block_len(h, bl), 0);
    for (size_t off = 0; off < data.size(); off += bl) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(bl, data.size() - off));
        ASSERT_EQ(ktz_pwrite(h, -1, data.data() + off, n), static_cast<int32_t>(n)) << e.msg;
    }
    ktz_close(h);
}

// Reads the whole image in pieces of random length at random offsets and sequentially.
void check_reads(const std::string &path, const std::string &data, uint32_t seed) {
    verr_info e{};
    ktz *h = ktz_open(path.c_str(), kRO, &e);
    ASSERT_NE(h, nullptr) << e.msg;
    ASSERT_EQ(ktz_size(h), static_cast<int64_t>(data.size()));
    std::string got(data.size(), 0);
    uint64_t off = 0;
    std::mt19937 rng(seed);
    while (off < data.size()) {
        uint32_t n = 1 + rng() % 9000;
        int32_t r = ktz_pread(h, -1, got.data() + off, n);
        ASSERT_GT(r, 0) << e.msg;
        off += static_cast<uint32_t>(r);
    }
    ASSERT_TRUE(got == data);
    for (int i = 0; i < 200 && !data.empty(); i++) {
        uint64_t at = rng() % data.size();
        uint32_t n = 1 + rng() % 20000;
        std::string buf(n, 0);
        int32_t r = ktz_pread(h, static_cast<int64_t>(at), buf.data(), n);
        uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(n, data.size() - at));
        ASSERT_EQ(r, static_cast<int32_t>(want)) << e.msg << " at " << at;
        ASSERT_EQ(0, memcmp(buf.data(), data.data() + at, want)) << "at " << at << " n " << n;
    }
    char c;
    EXPECT_EQ(ktz_pread(h, static_cast<int64_t>(data.size()), &c, 1), 0);
    ktz_close(h);
}

struct rt_case {
    uint32_t bl;
    size_t size;
    bool compressible;
};

class KtzRoundTrip : public ::testing::TestWithParam<rt_case> {};

TEST_P(KtzRoundTrip, WriteReadAndReference) {
    const rt_case c = GetParam();
    temp_dir dir;
    std::string img = dir.file("a.ktz"), out = dir.file("out");
    std::string data = make_data(c.size, c.compressible, static_cast<uint32_t>(c.size));
    write_image(img, data, c.bl);
    if (data.empty()) {
        // No write, no header.
        EXPECT_EQ(read_all(img).size(), 0u);
        return;
    }
    check_reads(img, data, c.bl);
    // The reference reader decodes it to the same bytes and finds a well-formed chain.
    ASSERT_NE(ktz_ref::decode(dir, img, out), "ERROR");
    EXPECT_TRUE(read_all(out) == data);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, KtzRoundTrip,
    ::testing::Values(rt_case{4096, 0, false}, rt_case{4096, 1, false}, rt_case{4096, 4095, true},
                      rt_case{4096, 4096, false}, rt_case{4096, 4097, true},
                      rt_case{4096, 3 * 4096, false}, rt_case{4096, 3 * 4096 + 7, true},
                      rt_case{65536, 65536 * 5 - 1, false}, rt_case{65536, 65536 * 5 + 3, true},
                      rt_case{1000, 12345, false}, rt_case{512, 512 * 40, true},
                      rt_case{512, 512 * 3000 + 1, true}),
    [](const ::testing::TestParamInfo<rt_case> &i) {
        return "bl" + std::to_string(i.param.bl) + "_size" + std::to_string(i.param.size) +
               (i.param.compressible ? "_text" : "_random");
    });

struct ref_case {
    int pack;
    const char *order;
    bool tail;
};

class KtzReference : public ::testing::TestWithParam<ref_case> {};

TEST_P(KtzReference, ReadsPythonImages) {
    const ref_case c = GetParam();
    temp_dir dir;
    std::string raw = dir.file("raw"), img = dir.file("r.ktz");
    const uint32_t bl = 4096;
    std::string data = make_data(bl * 37 + 123, true, 7);
    data.replace(bl * 5, bl * 3, make_data(bl * 3, false, 8));
    write_all(raw, data);
    ASSERT_TRUE(ktz_ref::make(dir, img, raw, bl, c.pack, c.order, bl * 4, c.tail));
    verr_info e{};
    ktz *h = ktz_open(img.c_str(), kRO, &e);
    ASSERT_NE(h, nullptr) << e.msg;
    EXPECT_EQ(h->byte_order, strcmp(c.order, "be") == 0 ? KTZ_ORDER_BE : KTZ_ORDER_LE);
    EXPECT_EQ(ktz_get_pack_type(h), static_cast<uint32_t>(c.pack));
    EXPECT_EQ(ktz_off_cache_has_tail(h), c.tail);
    // The tail record fills the index at open: every step is known.
    if (c.tail) {
        EXPECT_EQ(h->oc.filled, h->oc.count);
    }
    EXPECT_EQ(ktz_off_cache_verify(h), 0);
    ktz_close(h);
    check_reads(img, data, 3);
}

INSTANTIATE_TEST_SUITE_P(Layouts, KtzReference,
                         ::testing::Values(ref_case{1, "be", false}, ref_case{1, "be", true},
                                           ref_case{0, "be", true}, ref_case{1, "le", true},
                                           ref_case{0, "le", false}),
                         [](const ::testing::TestParamInfo<ref_case> &i) {
                             return std::string(i.param.order) + "_pack" +
                                    std::to_string(i.param.pack) +
                                    (i.param.tail ? "_tail" : "_notail");
                         });

// The side file filled while appending becomes the tail index record; both agree with the
// record positions the reference reader walks.
TEST(KtzIndex, SideFileThenTailRecord) {
    temp_dir dir;
    const uint32_t bl = 4096;
    std::string img = dir.file("i.ktz"), side = img + "_off", raw = dir.file("raw");
    // A header-only image with an index step of 4 blocks, from the reference writer.
    write_all(raw, "");
    ASSERT_TRUE(ktz_ref::make(dir, img, raw, bl, 1, "le", bl * 4, false));
    std::string data = make_data(bl * 50 + 99, false, 11);
    verr_info e{};
    ktz *h = ktz_open(img.c_str(), OS_O_RW | OS_O_APPEND, &e);
    ASSERT_NE(h, nullptr) << e.msg;
    for (size_t off = 0; off < data.size(); off += bl) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(bl, data.size() - off));
        ASSERT_EQ(ktz_pwrite(h, static_cast<int64_t>(off), data.data() + off, n),
                  static_cast<int32_t>(n));
    }
    EXPECT_EQ(ktz_dev_kind(h), KTZ_KIND_SEALED);
    // The writer reads back what it appended, at any offset.
    std::mt19937 rng(3);
    for (int i = 0; i < 50; i++) {
        uint64_t at = rng() % data.size();
        char buf[5000];
        uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(sizeof buf, data.size() - at));
        ASSERT_EQ(ktz_pread(h, static_cast<int64_t>(at), buf, sizeof buf),
                  static_cast<int32_t>(want));
        ASSERT_EQ(0, memcmp(buf, data.data() + at, want));
    }
    ktz_close(h);
    ASSERT_TRUE(exists(side));
    std::string s = read_all(side);
    ASSERT_EQ(s.size(), 16u + 8u * 12);
    std::string walked = ktz_ref::decode(dir, img, dir.file("out"));
    ASSERT_NE(walked, "ERROR");
    std::string list;
    for (size_t k = 0; k < 12; k++)
        list += (k ? " " : "") + std::to_string(mem_get_u64(0, s.data(), 16 + 8 * k));
    EXPECT_EQ(walked, list + "|");

    // A read-only open loads the side file.
    h = ktz_open(img.c_str(), kRO, &e);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->oc.filled, 13u);
    ktz_close(h);
    check_reads(img, data, 5);

    // Sealing: the tail record is written, then the side file goes.
    h = ktz_open(img.c_str(), OS_O_RW, &e);
    ASSERT_NE(h, nullptr) << e.msg;
    EXPECT_EQ(ktz_woff_cache_write_to_file(h), 0) << e.msg;
    ktz_close(h);
    EXPECT_FALSE(exists(side));
    EXPECT_EQ(ktz_ref::decode(dir, img, dir.file("out")), list + "|" + list);
    std::string b = read_all(img);
    EXPECT_NE(mem_get_u64(0, b.data(), 40), 0u);
    h = ktz_open(img.c_str(), kRO, &e);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->oc.filled, 13u);
    EXPECT_EQ(ktz_off_cache_verify(h), 0);
    ktz_close(h);
    check_reads(img, data, 6);
}

TEST(KtzIndex, SealRefusedUnlessSealedAndSideFileKeptOnFailure) {
    temp_dir dir;
    std::string img = dir.file("u.ktz");
    write_image(img, make_data(8192, false, 1), 4096);
    verr_info e{};
    ktz *h = ktz_open(img.c_str(), OS_O_RW | OS_O_APPEND, &e);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ktz_woff_cache_write_to_file(h), -1);
    EXPECT_TRUE(exists(img + "_off"));
    ktz_close(h);
    // A sealed image whose side file cannot be read keeps the image unchanged.
    std::string img2 = dir.file("s.ktz");
    write_image(img2, make_data(5000, false, 2), 4096);
    std::string before = read_all(img2);
    write_all(img2 + "_off", "short");
    h = ktz_open(img2.c_str(), OS_O_RW, &e);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ktz_woff_cache_write_to_file(h), -1);
    ktz_close(h);
    EXPECT_TRUE(exists(img2 + "_off"));
    EXPECT_TRUE(read_all(img2) == before);
}

TEST(KtzIndex, SideFileWithOtherGuidIgnored) {
    temp_dir dir;
    const uint32_t bl = 4096;
    std::string img = dir.file("g.ktz"), raw = dir.file("raw");
    std::string data = make_data(bl * 20, false, 3);
    write_all(raw, data);
    ASSERT_TRUE(ktz_ref::make(dir, img, raw, bl, 1, "le", bl * 4, false));
    std::string side(16, 'x');
    side += std::string(8 * 3, '\x01');
    write_all(img + "_off", side);
    verr_info e{};
    ktz *h = ktz_open(img.c_str(), kRO, &e);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->oc.filled, 1u);
    ktz_close(h);
    // A writer refuses it.
    h = ktz_open(img.c_str(), OS_O_RW | OS_O_APPEND, &e);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(e.code, KTZ_ERR_BAD_HEAD);
    check_reads(img, data, 1);
}

// A crash before close leaves the header's length behind the records, possibly with a torn
// record at the end; the next writable open repairs both before appending.
TEST(KtzRepair, LaggingHeaderAndTornTail) {
    struct repair_case {
        const char *name;
        size_t written;  // bytes in the image
        size_t held;     // what the stale header says
        size_t torn;     // bytes of a torn record added at the end
        size_t appended; // bytes appended after the repair
    };
    const uint32_t bl = 4096;
    const repair_case cases[] = {
        {"lag", bl * 6, bl * 2, 0, bl * 3 + 5}, {"lag+torn", bl * 6, bl * 2, 37, bl * 2},
        {"torn", bl * 4, bl * 4, 9, bl},        {"lag short", bl * 5 + 100, bl * 3, 0, 0},
        {"none", bl * 3, bl * 3, 0, bl},
    };
    for (const repair_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        std::string img = dir.file("c.ktz");
        std::string data = make_data(c.written + c.appended, false, 21);
        write_image(img, data.substr(0, c.written), bl);
        std::string b = read_all(img);
        mem_set_u64(0, b.data(), 24, c.held);
        b += make_data(c.torn, false, 5).substr(0, c.torn);
        if (c.torn >= 4) mem_set_u32(0, b.data(), b.size() - c.torn, 600);
        write_all(img, b);
        verr_info e{};
        ktz *h = ktz_open(img.c_str(), OS_O_RW | OS_O_APPEND, &e);
        ASSERT_NE(h, nullptr) << e.msg;
        EXPECT_EQ(ktz_size(h), static_cast<int64_t>(c.written));
        for (size_t off = c.written; off < data.size(); off += bl) {
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(bl, data.size() - off));
            ASSERT_EQ(ktz_pwrite(h, -1, data.data() + off, n), static_cast<int32_t>(n)) << e.msg;
        }
        if (c.written % bl) {
            EXPECT_EQ(ktz_pwrite(h, -1, "x", 1), -1);
        }
        ktz_close(h);
        check_reads(img, data, 2);
        ASSERT_NE(ktz_ref::decode(dir, img, dir.file("out")), "ERROR");
        EXPECT_TRUE(read_all(dir.file("out")) == data);
    }
}

TEST(KtzRepair, MissingRecordsRefuseWritableOpen) {
    temp_dir dir;
    std::string img = dir.file("m.ktz");
    write_image(img, make_data(4096 * 4, false, 1), 4096);
    std::string b = read_all(img);
    b.resize(b.size() - 100);
    write_all(img, b);
    verr_info e{};
    ktz *h = ktz_open(img.c_str(), OS_O_RW | OS_O_APPEND, &e);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(e.code, KTZ_ERR_BAD_DATA);
    EXPECT_TRUE(read_all(img) == b);
    // Read-only: the blocks that are there read, the missing one is an error.
    h = ktz_open(img.c_str(), kRO, &e);
    ASSERT_NE(h, nullptr);
    std::string buf(4096 * 4, 0);
    EXPECT_EQ(ktz_pread(h, 0, buf.data(), 4096 * 3), 4096 * 3);
    EXPECT_EQ(ktz_pread(h, 0, buf.data(), 4096 * 4), -1);
    EXPECT_EQ(e.code, KTZ_ERR_IO);
    ktz_close(h);
}

TEST(KtzWrite, AppendRules) {
    temp_dir dir;
    std::string img = dir.file("w.ktz");
    write_all(img, "");
    verr_info e{};
    ktz *h = ktz_open(img.c_str(), kRW, &e);
    ASSERT_NE(h, nullptr);
    char buf[8192] = {};
    // Block length still 0: every write fails.
    EXPECT_EQ(ktz_pwrite(h, 0, buf, 10), -1);
    EXPECT_EQ(e.code, KTZ_ERR_PARAM);
    EXPECT_EQ(read_all(img).size(), 0u);
    EXPECT_EQ(ktz_set_block_len(h, KTZ_BLOCK_LEN_LIMIT), -1);
    ASSERT_EQ(ktz_set_block_len(h, 4096), 0);
    EXPECT_EQ(ktz_pwrite(h, 0, buf, 4097), -1);
    ASSERT_EQ(ktz_pwrite(h, 0, buf, 4096), 4096);
    EXPECT_EQ(ktz_set_block_len(h, 1024), -1);
    EXPECT_EQ(ktz_pwrite(h, 0, buf, 4096), -1);
    EXPECT_STREQ(e.msg, "Only supports tail write data");
    EXPECT_EQ(ktz_set_offset(h, 8192), -1);
    EXPECT_EQ(ktz_dev_kind(h), KTZ_KIND_GROWING);
    ASSERT_EQ(ktz_pwrite(h, 4096, buf, 100), 100);
    EXPECT_EQ(ktz_dev_kind(h), KTZ_KIND_SEALED);
    EXPECT_EQ(ktz_pwrite(h, -1, buf, 100), -1);
    EXPECT_EQ(e.code, KTZ_ERR_WRITE_PROTECT);
    EXPECT_FALSE(ktz_truncate(h, 5));
    EXPECT_EQ(e.code, KTZ_ERR_NOT_IMPLEMENTED);
    // Truncation to 0 empties the file; the next write puts a header down again.
    ASSERT_TRUE(ktz_truncate(h, 0));
    EXPECT_EQ(read_all(img).size(), 0u);
    EXPECT_EQ(ktz_size(h), 0);
    ASSERT_EQ(ktz_pwrite(h, -1, "hello", 5), 5);
    ktz_close(h);
    h = ktz_open(img.c_str(), kRO, &e);
    ASSERT_NE(h, nullptr) << e.msg;
    char got[5];
    EXPECT_EQ(ktz_pread(h, 0, got, 5), 5);
    EXPECT_EQ(0, memcmp(got, "hello", 5));
    EXPECT_EQ(ktz_pwrite(h, -1, "x", 1), -1);
    ktz_close(h);
}

// Random reads remember the record of every block they pass; blocks appended afterwards, a
// truncation to nothing and new data after it are still read right.
TEST(KtzRead, RandomReadsAcrossAppendsAndTruncation) {
    temp_dir dir;
    const uint32_t bl = 1024;
    std::string img = dir.file("m.ktz");
    std::string data = make_data(bl * 40, false, 21);
    write_all(img, "");
    verr_info e{};
    ktz *h = ktz_open(img.c_str(), kRW, &e);
    ASSERT_NE(h, nullptr) << e.msg;
    ASSERT_EQ(ktz_set_block_len(h, bl), 0);
    auto append = [&](size_t from, size_t to) {
        for (size_t b = from; b < to; b++)
            ASSERT_EQ(ktz_pwrite(h, -1, data.data() + b * bl, bl), static_cast<int32_t>(bl));
    };
    auto check = [&](std::initializer_list<size_t> blocks) {
        std::string got(bl + 10, 0);
        for (size_t b : blocks) {
            // A read across two blocks, starting inside the first.
            uint64_t at = b * bl + 5;
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(bl + 10, data.size() - at));
            ASSERT_EQ(ktz_pread(h, static_cast<int64_t>(at), got.data(), n),
                      static_cast<int32_t>(n))
                << e.msg;
            ASSERT_EQ(0, memcmp(got.data(), data.data() + at, n)) << "block " << b;
        }
    };
    append(0, 20);
    check({17, 3, 11, 0, 18, 7});
    append(20, 40);
    check({38, 2, 25, 19, 12, 30, 0});
    ASSERT_TRUE(ktz_truncate(h, 0));
    // Compressible data now: records of other lengths at other places.
    data = make_data(bl * 12, true, 22);
    append(0, 12);
    check({9, 1, 6, 0, 10});
    ktz_close(h);
}

TEST(KtzRead, CompressedBlocks) {
    temp_dir dir;
    const uint32_t bl = 4096;
    std::string img = dir.file("z.ktz");
    std::string data = make_data(bl * 2 + 300, true, 13);
    write_image(img, data, bl);
    verr_info e{};
    ktz *h = ktz_open(img.c_str(), kRO, &e);
    ASSERT_NE(h, nullptr);
    std::string z(bl * 2, 0);
    uint32_t zlen = 0;
    EXPECT_EQ(ktz_preadz(h, 0, z.data(), 0, &zlen), 0);
    EXPECT_EQ(ktz_preadz(h, 100, z.data(), bl * 2, &zlen), -1);
    EXPECT_EQ(e.code, KTZ_ERR_PARAM);
    EXPECT_EQ(ktz_preadz(h, bl * 3, z.data(), bl * 2, &zlen), 0);
    // Blocks in order through the cursor, the last one short.
    const int32_t want[] = {static_cast<int32_t>(bl), static_cast<int32_t>(bl), 300};
    for (int32_t w : want) {
        ASSERT_EQ(ktz_preadz(h, -1, z.data(), bl * 2, &zlen), w);
        EXPECT_GT(zlen, 0u);
        if (w == static_cast<int32_t>(bl)) {
            EXPECT_LT(zlen, bl); // the text compresses
        }
    }
    EXPECT_EQ(ktz_preadz(h, -1, z.data(), bl * 2, &zlen), 0);
    // A buffer too small for the record is refused, not overrun.
    EXPECT_EQ(ktz_preadz(h, 0, z.data(), 8, &zlen), -1);
    ktz_close(h);
}

TEST(KtzIndex, FixDelRemovesTailRecord) {
    temp_dir dir;
    const uint32_t bl = 4096;
    std::string img = dir.file("f.ktz"), raw = dir.file("raw");
    std::string data = make_data(bl * 10 + 5, false, 14);
    write_all(raw, data);
    ASSERT_TRUE(ktz_ref::make(dir, img, raw, bl, 1, "be", bl * 2, true));
    verr_info e{};
    ktz *h = ktz_open(img.c_str(), OS_O_RW, &e);
    ASSERT_NE(h, nullptr) << e.msg;
    EXPECT_TRUE(ktz_off_cache_has_tail(h));
    EXPECT_EQ(ktz_off_cache_fix_del(h), 0);
    EXPECT_FALSE(ktz_off_cache_has_tail(h));
    ktz_close(h);
    EXPECT_EQ(ktz_ref::decode(dir, img, dir.file("out")).find('|') + 1,
              ktz_ref::decode(dir, img, dir.file("out")).size()); // no tail entries left
    EXPECT_TRUE(read_all(dir.file("out")) == data);
    check_reads(img, data, 9);
}

// Header fields and damage: the open fails with the stated code and nothing is allocated
// from a crafted length.
TEST(KtzCorrupt, Headers) {
    temp_dir dir;
    std::string img = dir.file("h.ktz");
    write_image(img, make_data(4096 * 3 + 10, false, 4), 4096);
    const std::string good = read_all(img);
    struct head_case {
        const char *name;
        size_t at;
        uint64_t value;
        int width;
        verr code; // 0: opens
    };
    const head_case cases[] = {
        {"magic", 0, 0x3958544b, 4, KTZ_ERR_BAD_MAGIC},
        {"block_len 0", 12, 0, 4, KTZ_ERR_BAD_HEAD},
        {"block_len 128M", 12, 0x8000000, 4, KTZ_ERR_BAD_HEAD},
        {"block_len 1G", 12, 0x40000000, 4, KTZ_ERR_BAD_HEAD},
        {"block_len huge", 12, 0xFFFFFFFF, 4, KTZ_ERR_BAD_HEAD},
        {"off_cache past end", 40, 1u << 30, 8, KTZ_ERR_BAD_DATA},
        {"off_cache inside", 40, 68, 8, KTZ_ERR_BAD_DATA},
        {"pack type", 8, 77, 4, 0},
    };
    for (const head_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string b = good;
        if (c.width == 4)
            mem_set_u32(0, b.data(), c.at, static_cast<uint32_t>(c.value));
        else
            mem_set_u64(0, b.data(), c.at, c.value);
        write_all(img, b);
        verr_info e{};
        ktz *h = ktz_open(img.c_str(), kRO, &e);
        if (c.code) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(e.code, c.code);
        } else {
            ASSERT_NE(h, nullptr);
            char buf[16];
            // A pack type the registry does not know fails the first read cleanly.
            int32_t r = ktz_pread(h, 0, buf, sizeof buf);
            EXPECT_EQ(r, c.at == 8 ? -1 : 16);
            ktz_close(h);
        }
    }
    for (size_t n : {1, 10, 63}) {
        write_all(img, good.substr(0, n));
        verr_info e{};
        EXPECT_EQ(ktz_open(img.c_str(), kRO, &e), nullptr);
        EXPECT_EQ(e.code, KTZ_ERR_BAD_HEAD);
    }
}

TEST(KtzCorrupt, Records) {
    temp_dir dir;
    std::string img = dir.file("r.ktz");
    const uint32_t bl = 4096;
    // Compressible data, so that the damaged bytes hold lengths and offsets, not literals.
    std::string data = make_data(bl * 3, true, 9);
    write_image(img, data, bl);
    const std::string good = read_all(img);
    const uint32_t z0 = mem_get_u32(0, good.data(), 64);
    const size_t rec1 = 64 + ktz_rec_size(z0);
    struct rec_case {
        const char *name;
        size_t at;
        uint32_t value;
        verr code;
    };
    const rec_case cases[] = {
        {"zlen 0", rec1, 0, KTZ_ERR_IO},
        {"zlen above twice block_len", rec1, bl * 2 + 1, KTZ_ERR_BAD_DATA},
        {"zlen huge", rec1, 0x7FFFFFF0, KTZ_ERR_BAD_DATA},
        {"data damaged", rec1 + 4, 0xFFFFFFFF, KTZ_ERR_IO},
        // The leading word no longer matches the trailing one: no record starts there.
        {"zlen shorter", rec1, 100, KTZ_ERR_BAD_DATA},
    };
    for (const rec_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string b = good;
        mem_set_u32(0, b.data(), c.at, c.value);
        write_all(img, b);
        verr_info e{};
        ktz *h = ktz_open(img.c_str(), kRO, &e);
        ASSERT_NE(h, nullptr);
        std::string buf(bl * 3, 0);
        EXPECT_EQ(ktz_pread(h, 0, buf.data(), bl), static_cast<int32_t>(bl));
        EXPECT_EQ(ktz_pread(h, bl, buf.data(), bl), -1);
        EXPECT_EQ(e.code, c.code);
        // Block 2 lies behind the damage.
        int32_t r = ktz_pread(h, bl * 2, buf.data(), bl);
        EXPECT_TRUE(r == -1 || (r == static_cast<int32_t>(bl) &&
                                memcmp(buf.data(), data.data() + bl * 2, bl) == 0));
        ktz_close(h);
    }
}

TEST(KtzCorrupt, TailRecords) {
    temp_dir dir;
    const uint32_t bl = 4096;
    std::string img = dir.file("t.ktz"), raw = dir.file("raw");
    write_all(raw, make_data(bl * 12 + 1, false, 12));
    ASSERT_TRUE(ktz_ref::make(dir, img, raw, bl, 1, "le", bl * 4, true));
    const std::string good = read_all(img);
    const uint64_t oc = mem_get_u64(0, good.data(), 40);
    ASSERT_NE(oc, 0u);
    struct tail_case {
        const char *name;
        std::string (*mutate)(std::string, uint64_t);
        const char *why; // what the refusal names
    };
    const tail_case cases[] = {
        {"words differ",
         [](std::string b, uint64_t) {
             mem_set_u32(0, b.data(), b.size() - 4, 0x80000010);
             return b;
         },
         "length words"},
        {"bit 31 clear",
         [](std::string b, uint64_t o) {
             mem_set_u32(0, b.data(), o, 16);
             mem_set_u32(0, b.data(), b.size() - 4, 16);
             return b;
         },
         "lacks the index flag"},
        {"not at end", [](std::string b, uint64_t) { return b + std::string(8, '\0'); },
         "length words"}, // the word at the file's end is not the trailing one
        {"entry off a record boundary",
         [](std::string b, uint64_t o) {
             mem_set_u64(0, b.data(), o + 4, 66);
             return b;
         },
         "entry 0 (file position 66) is not a record position"},
        {"entry past the chain",
         [](std::string b, uint64_t o) {
             mem_set_u64(0, b.data(), o + 4, o + 8);
             return b;
         },
         "is not a record position"},
    };
    for (const tail_case &c : cases) {
        SCOPED_TRACE(c.name);
        write_all(img, c.mutate(good, oc));
        verr_info e{};
        ktz *h = ktz_open(img.c_str(), kRO, &e);
        EXPECT_EQ(h, nullptr);
        if (h) ktz_close(h);
        // The refusal says what is damaged, not that memory ran out.
        EXPECT_EQ(e.code, KTZ_ERR_BAD_DATA);
        EXPECT_NE(strstr(e.msg, "tail index record at "), nullptr) << e.msg;
        EXPECT_NE(strstr(e.msg, c.why), nullptr) << e.msg;
    }
    // Reading up to the end meets the tail record only as the end of data.
    write_all(img, good);
    check_reads(img, make_data(bl * 12 + 1, false, 12), 4);
}

// A tail index entry that passes the index's own checks but points inside a record (here at
// the previous record's trailing word, which looks like a length): the read at that block
// fails, the walk from the first record disproving the entry, instead of returning shifted bytes,
// and reads that walk on from it never return wrong bytes. A sequential read of the same image
// answers each block as a read on a handle of its own does: the step that needs the entry fails,
// even reached from the records before it, and every other block is right.
TEST(KtzCorrupt, IndexEntryInsideARecord) {
    temp_dir dir;
    const uint32_t bl = 512;
    std::string img = dir.file("i.ktz"), raw = dir.file("raw");
    const std::string data = make_data(bl * 12 + 100, false, 21);
    write_all(raw, data);
    // Stored blocks (pack type 0): any bytes decode, so only the length words can tell.
    ASSERT_TRUE(ktz_ref::make(dir, img, raw, bl, 0, "le", bl * 4, true));
    std::string b = read_all(img);
    const uint64_t oc = mem_get_u64(0, b.data(), 40);
    ASSERT_NE(oc, 0u);
    const uint64_t entry0 = mem_get_u64(0, b.data(), oc + 4); // the record of block 4
    mem_set_u64(0, b.data(), oc + 4, entry0 - 4);
    write_all(img, b);
    verr_info e{};
    ktz *h = ktz_open(img.c_str(), kRO, &e);
    ASSERT_NE(h, nullptr) << e.msg;
    std::string buf(bl, 0);
    for (uint32_t blk : {4u, 5u, 7u}) {
        SCOPED_TRACE(blk);
        int32_t r = ktz_pread(h, static_cast<int64_t>(blk) * bl, buf.data(), bl);
        if (blk == 4) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(e.code, KTZ_ERR_BAD_DATA);
            EXPECT_NE(strstr(e.msg, "disagrees with the record chain"), nullptr) << e.msg;
        }
        EXPECT_TRUE(r == -1 || (r == static_cast<int32_t>(bl) && buf == data.substr(blk * bl, bl)));
    }
    ktz_close(h);
    // Sequentially from the start: the blocks of the entry's step (4 to 7) fail, every other
    // block is right.
    h = ktz_open(img.c_str(), kRO, &e);
    ASSERT_NE(h, nullptr) << e.msg;
    for (size_t off = 0; off < data.size(); off += bl) {
        SCOPED_TRACE(off);
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(bl, data.size() - off));
        std::string got(n, 0);
        const int32_t r = ktz_pread(h, static_cast<int64_t>(off), got.data(), n);
        if (off / bl / 4 == 1) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(e.code, KTZ_ERR_BAD_DATA) << e.msg;
        } else {
            ASSERT_EQ(r, static_cast<int32_t>(n)) << e.msg;
            EXPECT_TRUE(got == data.substr(off, n));
        }
    }
    ktz_close(h);
}

} // namespace
