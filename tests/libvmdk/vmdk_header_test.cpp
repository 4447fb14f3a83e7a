// Header layout, header checks, geometry and descriptor text of the VMDK writer, and the
// failures of opening.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "libvmdk/vmdk.h"
#include "libvmdk/vmdk_desc.h"
#include "libvmdk/vmdk_header.h"
#include "libvmdk/vmdk_test_util.h"

using test_util::log_capture;
using test_util::temp_dir;

namespace {

// Writes two lowercase hex digits per byte, high nibble first (0x1f gives "1f"), the same form as
// Python's bytes.hex(), so the check further down is a plain string comparison.
std::string hex(const void *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        uint8_t b = static_cast<const uint8_t *>(p)[i];
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// The new header's bytes against the layout packed by Python's struct module.
TEST(VmdkHeader, NewHeaderBytes) {
    vmdk_header h;
    // 1000000 bytes is 1953.125 sectors, so the capacity in the packed layout is 1954, rounded up
    // to whole 512-byte sectors.
    vmdk_header_new(&h, 1000 * 1000);
    // These three fields are set to values the constructor would not choose, so the test can see
    // where each one lands in the encoding; resume_offset is above 32 bits and checks that all
    // eight bytes are written.
    h.overhead = 26;
    h.resume_offset = 0x123456789;
    h.next_sector = 0xABCDEF;
    vmdk_disk_header raw;
    vmdk_header_encode(&h, &raw);
    // The '<' format packs little-endian with no padding, and the result is zero-filled to 512
    // bytes. The strings match only if the encoded header is exactly 512 bytes and every byte
    // after the fields is zero.
    std::string want = test_util::py(
        "import struct\n"
        "b = struct.pack('<4sIIQQQQIQQQB4sHQIB', b'kdmv', 3, 0x30001, 1954, 128, 1, 20, 512, 0, "
        "21, 26, 0, b'\\n \\r\\n', 1, 0x123456789, 0xABCDEF, 0)\n"
        "print((b + bytes(512 - len(b))).hex())");
    EXPECT_EQ(hex(&raw, sizeof raw), want);

    vmdk_header back;
    // Decoding the encoded bytes must give back the fields set above, and the result must still
    // pass the header check.
    vmdk_header_decode(&raw, &back);
    EXPECT_EQ(memcmp(back.magic, "kdmv", 4), 0);
    EXPECT_EQ(back.capacity, 1954u);
    EXPECT_EQ(back.resume_offset, 0x123456789u);
    EXPECT_EQ(back.next_sector, 0xABCDEFu);
    EXPECT_EQ(vmdk_header_check(&back, nullptr), 0);
    EXPECT_FALSE(vmdk_header_is_done(&back));
}

TEST(VmdkHeader, ChecksRejectBadFields) {
    struct bad_case {
        const char *name;
        void (*edit)(vmdk_header *);
    };
    // Each case changes one field of a header that passes the check, so a -147 result comes from
    // that field alone. Grains of 0, 96 and 256 sectors are refused here, while 8 is accepted
    // below.
    const bad_case cases[] = {
        {"magic", [](vmdk_header *h) { memcpy(h->magic, "KDMW", 4); }},
        {"version", [](vmdk_header *h) { h->version = 4; }},
        {"flags", [](vmdk_header *h) { h->flags = 0x40000; }},
        {"newline", [](vmdk_header *h) { h->nl_test[2] = '\n'; }},
        {"markers without compression", [](vmdk_header *h) { h->flags = 0x20001; }},
        {"grain 0", [](vmdk_header *h) { h->grain_size = 0; }},
        {"grain 256", [](vmdk_header *h) { h->grain_size = 256; }},
        {"grain 96", [](vmdk_header *h) { h->grain_size = 96; }},
        {"table 64", [](vmdk_header *h) { h->gtes_per_gt = 64; }},
        {"table 1000", [](vmdk_header *h) { h->gtes_per_gt = 1000; }},
    };
    // A failure must show in the return value, in err.code and in a non-empty message.
    for (const bad_case &c : cases) {
        vmdk_header h;
        vmdk_header_new(&h, 1 << 20);
        c.edit(&h);
        verr_info err{};
        EXPECT_EQ(vmdk_header_check(&h, &err), -147) << c.name;
        EXPECT_EQ(err.code, -147) << c.name;
        EXPECT_NE(err.msg[0], 0) << c.name;
    }
    // Accepted variations: older versions, no newline test, small grains, big tables.
    vmdk_header h;
    vmdk_header_new(&h, 1 << 20);
    h.version = 1;
    h.flags = 0;
    h.nl_test[0] = 0;
    h.grain_size = 8;
    h.gtes_per_gt = 4096;
    EXPECT_EQ(vmdk_header_check(&h, nullptr), 0);
}

TEST(VmdkHeader, Geometry) {
    struct geo_case {
        uint64_t fsize;
        uint64_t grains, tables, dir_sectors;
        uint32_t partial;
    };
    // The default grain is 128 sectors (65536 bytes), and each table holds 512 entries in 4
    // sectors. For 1000000 bytes, 1954 sectors make 16 grains (15 × 128 = 1920, leaving 34), and
    // 34 × 512 = 17408 partial bytes. For 2^40 bytes there are 2^24 grains, 32768 tables, and a
    // directory of 32768 × 4 bytes, which is 256 sectors.
    const geo_case cases[] = {
        {512, 1, 1, 1, 512},
        {65536, 1, 1, 1, 0},
        {65536 + 1, 2, 1, 1, 512},
        {1000000, 16, 1, 1, 17408}, // 1954 sectors: 34 in the last grain
        {32ull << 20, 512, 1, 1, 0},
        {(32ull << 20) + 512, 513, 2, 1, 512},
        {1ull << 40, 1ull << 24, 32768, 256, 0},
    };
    for (const geo_case &c : cases) {
        vmdk_header h;
        vmdk_header_new(&h, c.fsize);
        vmdk_geometry g;
        ASSERT_EQ(vmdk_geometry_calc(&h, &g, nullptr), 0);
        EXPECT_EQ(g.grains, c.grains) << c.fsize;
        EXPECT_EQ(g.tables, c.tables) << c.fsize;
        EXPECT_EQ(g.table_sectors, 4u);
        EXPECT_EQ(g.dir_sectors, c.dir_sectors) << c.fsize;
        // For 2^40 bytes this is 256 + 4 × 32768 = 131328 sectors.
        EXPECT_EQ(g.meta_sectors, c.dir_sectors + 4 * c.tables);
        EXPECT_EQ(g.grain_bytes, 65536u);
        EXPECT_EQ(g.partial_bytes, c.partial) << c.fsize;
        uint64_t last = g.grains - 1;
        // A partial_bytes of 0 means the last grain is full. An index one past the last grain has
        // length 0.
        EXPECT_EQ(vmdk_grain_length(&g, last), c.partial ? c.partial : 65536u);
        EXPECT_EQ(vmdk_grain_length(&g, g.grains), 0u);
    }
    // Tables past the 32-bit sector range cannot be addressed by the directory.
    vmdk_header h;
    vmdk_header_new(&h, UINT64_MAX / 2);
    vmdk_geometry g;
    verr_info err{};
    EXPECT_EQ(vmdk_geometry_calc(&h, &g, &err), -1);
    EXPECT_EQ(err.code, -42);
}

TEST(VmdkDescriptor, Cylinders) {
    // 16065 is 255 heads × 63 sectors. A capacity one sector over that rounds up to 2 cylinders.
    // 16065 × 65535 = 1052819775, and anything above that stays at 65535.
    const std::pair<uint64_t, uint32_t> cases[] = {
        {1, 1},
        {2048, 1},
        {16065, 1},
        {16066, 2},
        {1052819775, 65535},
        {1052819776, 65535},
        {1ull << 40, 65535},
    };
    for (auto [capacity, cylinders] : cases)
        EXPECT_EQ(vmdk_cylinders(capacity), cylinders) << capacity;
}

TEST(VmdkDescriptor, Text) {
    // The longContentID in the text is extra[0], extra[1] and extra[2], then cid, each as eight
    // hex digits. The extent line keeps the space in the file name inside the quotes.
    vmdk_desc_ids ids{0x1234abcd, {1, 0xfffffffe, 0x80000000}};
    char out[VMDK_DESC_SECTORS * VMDK_SECTOR_SIZE];
    int32_t n = vmdk_desc_format(out, sizeof out, 2048, "a b.vmdk", &ids);
    const char *want = "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=1234abcd\n"
                       "parentCID=ffffffff\ncreateType=\"streamOptimized\"\n\n"
                       "# Extent description\nRW 2048 SPARSE \"a b.vmdk\"\n\n"
                       "# The Disk Data Base\n#DDB\n\n"
                       "ddb.longContentID = \"00000001fffffffe800000001234abcd\"\n"
                       "ddb.virtualHWVersion = \"4\"\nddb.geometry.cylinders = \"1\"\n"
                       "ddb.geometry.heads = \"255\"\nddb.geometry.sectors = \"63\"\n"
                       "ddb.adapterType = \"lsilogic\"\nddb.toolsInstallType = \"4\"\n"
                       "ddb.toolsVersion = \"2147483647\"";
    // The text has no final newline, and the returned length leaves out the terminating zero.
    EXPECT_STREQ(out, want);
    EXPECT_EQ(n, (int32_t)strlen(want));
    // A 100-byte buffer cannot hold the text, so formatting fails rather than cutting it short.
    EXPECT_EQ(vmdk_desc_format(out, 100, 2048, "x", &ids), -1);
}

TEST(VmdkDescriptor, IdsAreRandomAndValid) {
    vmdk_desc_ids a, b;
    vmdk_desc_ids_new(&a);
    vmdk_desc_ids_new(&b);
    // 0xffffffff is the parentCID written in the text, and neither it nor 0xfffffffe may come out
    // as a cid.
    EXPECT_NE(a.cid, 0xFFFFFFFFu);
    EXPECT_NE(a.cid, 0xFFFFFFFEu);
    // Two fresh id sets must differ in at least one of the three values compared.
    EXPECT_FALSE(a.cid == b.cid && a.extra[0] == b.extra[0] && a.extra[1] == b.extra[1]);
}

// Each test gets a fresh temporary directory. The path inside it does not exist until a test
// creates it.
class VmdkOpen : public ::testing::Test {
  protected:
    temp_dir dir;
    verr_info err{};
    std::string path = dir.file("o.vmdk");
};

// 0x8 | 0x4 equals the 0xC used below. Without fsize, or with fsize=0, open refuses with -113. An
// empty path before the '?' gives -2 instead. None of these failures creates the file.
TEST_F(VmdkOpen, NeedsSize) {
    EXPECT_EQ(vmdk_open(path.c_str(), 0x8 | 0x4, &err), nullptr);
    EXPECT_EQ(err.code, -113);
    EXPECT_STREQ(err.msg, "Only supports read-only");
    EXPECT_EQ(vmdk_open((path + "?fsize=0").c_str(), 0x8 | 0x4, &err), nullptr);
    EXPECT_STREQ(err.msg, "Only supports read-only");
    EXPECT_EQ(vmdk_open("?fsize=1M", 0x8 | 0x4, &err), nullptr);
    EXPECT_EQ(err.code, -2);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(VmdkOpen, SizeWithUnit) {
    // "1M" is taken as 1 << 20 bytes, so a one-byte write at the last offset fits, and qemu-img
    // must then accept the closed image.
    vmdk_ctx *h = vmdk_open((path + "?fsize=1M").c_str(), 0x8 | 0x4, &err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(vmdk_pwrite(h, "x", 1, (1 << 20) - 1), 1);
    EXPECT_EQ(vmdk_close(h), 0);
    EXPECT_EQ(vmdk_test::qemu_check(path), 0);
}

TEST_F(VmdkOpen, PackLevelRange) {
    // pack_level 10 and -2 are both refused; only the first also has its code checked.
    EXPECT_EQ(vmdk_open(vmdk_test::dev(path, 1 << 20, "&pack_level=10").c_str(), 0xC, &err),
              nullptr);
    EXPECT_EQ(err.code, -2);
    EXPECT_EQ(vmdk_open(vmdk_test::dev(path, 1 << 20, "&pack_level=-2").c_str(), 0xC, &err),
              nullptr);
}

TEST_F(VmdkOpen, OtherSectorSizeIsIgnored) {
    log_capture logs;
    // The other sector size is logged and open still succeeds, reporting 512.
    vmdk_ctx *h = vmdk_open(vmdk_test::dev(path, 1 << 20, "&sector_size=4096").c_str(), 0xC, &err);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(logs.has_text("sector_size=4096 vmdk Only supports 512\n"));
    EXPECT_EQ(vmdk_sector_size(h), 512u);
    EXPECT_EQ(vmdk_close(h), 0);
}

TEST_F(VmdkOpen, MissingDirectory) {
    std::string p = dir.file("none/x.vmdk");
    // A missing parent directory fails with the mapped ENOENT, so open does not create
    // directories.
    EXPECT_EQ(vmdk_open(vmdk_test::dev(p, 1 << 20).c_str(), 0xC, &err), nullptr);
    EXPECT_EQ(err.code, os_verr_get(ENOENT));
}

TEST_F(VmdkOpen, ForeignFilesFail) {
    struct file_case {
        const char *name;
        std::string content;
    };
    std::string zeros(4096, '\0');
    std::string text = "# Disk DescriptorFile\n" + std::string(2000, 'x');
    // An empty content marks the case that is replaced by an encoded header for a 1 MiB disk, with
    // nothing after it.
    const file_case cases[] = {
        {"short", std::string(100, 'K')},
        {"zeros", zeros},
        {"descriptor only", text},
        {"header only", ""}, // filled below: a good header without its tables
    };
    for (const file_case &c : cases) {
        std::string content = c.content;
        if (content.empty()) {
            vmdk_header h;
            vmdk_header_new(&h, 1 << 20);
            vmdk_disk_header raw;
            vmdk_header_encode(&h, &raw);
            content.assign(reinterpret_cast<const char *>(&raw), sizeof raw);
        }
        test_util::write_all(path, content);
        err = verr_info{};
        EXPECT_EQ(vmdk_open(vmdk_test::dev(path, 1 << 20).c_str(), 0xC, &err), nullptr) << c.name;
        EXPECT_EQ(err.code, -147) << c.name;
        EXPECT_NE(err.msg[0], 0) << c.name;
        // A failed open must leave the existing file's bytes exactly as they were.
        EXPECT_EQ(test_util::read_all(path), content) << c.name;
    }
}

} // namespace
