// The writer against real readers: qemu-img (check, info, compare, convert) and the libvmdk
// Python bindings, plus the suspend/resume cycle and the write-order rules.
#include <gtest/gtest.h>

#include "libvmdk/vmdk.h"
#include "libvmdk/vmdk_test_util.h"

using namespace vmdk_test;
using test_util::log_capture;
using test_util::read_all;
using test_util::temp_dir;

namespace {

// Data sizes in bytes; GRAIN is the 64 KiB unit in which the writer stores data, which is 128
// sectors of 512 bytes.
constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t GRAIN = 64 * KiB;
// Byte offset in the header of the 64-bit count of bytes a suspended image has kept; a finished
// image has zero here.
constexpr size_t RESUME_OFFSET_AT = 79;
// Byte offset in the header of the 32-bit sector where the next stored grain will go;
// SuspendAndFinish checks that this times 512 equals the suspended file's length.
constexpr size_t NEXT_SECTOR_AT = 87;

// One round-trip case: the device size, extra query items appended by dev(), and the chunk sizes
// that write_all cycles through.
struct roundtrip_case {
    const char *name;
    uint64_t fsize;
    const char *query; // extra query items
    std::vector<size_t> chunks;
};

// Makes gtest print a case by its name rather than dumping the struct's bytes.
void PrintTo(const roundtrip_case &c, std::ostream *os) {
    *os << c.name;
}

class VmdkRoundTrip : public ::testing::TestWithParam<roundtrip_case> {};

// Written in ascending chunks, the image reads back as the data (padded with zeros to whole
// sectors) through both readers, and qemu-img finds it consistent.
TEST_P(VmdkRoundTrip, ReadersSeeTheData) {
    const roundtrip_case &c = GetParam();
    temp_dir dir;
    std::string path = dir.file("disk.vmdk");
    // The size doubles as the seed, so each case gets different data.
    std::string data = make_data(c.fsize, (uint32_t)c.fsize);
    verr_info err{};
    vmdk_ctx *h = vmdk_open(dev(path, c.fsize, c.query).c_str(), 0x8 | 0x4, &err);
    ASSERT_NE(h, nullptr) << verr_info_str(&err);
    // A fresh image reports the extensible kind; FinishedImageTakesNoData shows a reopened
    // complete one reports the fixed kind instead.
    EXPECT_EQ(vmdk_kind(h), (uint32_t)VMDK_KIND_EXTENSIBLE);
    EXPECT_EQ(vmdk_sector_size(h), 512u);
    write_all(h, data, 0, c.chunks);
    // vmdk_size is the count of bytes accepted so far, not the size rounded to sectors, so after a
    // full write it is exactly fsize.
    EXPECT_EQ(vmdk_size(h), c.fsize);
    ASSERT_EQ(vmdk_close(h), 0) << verr_info_str(&err);

    std::string img = read_all(path);
    ASSERT_GE(img.size(), 512u);
    EXPECT_EQ(img.substr(0, 4), "KDMV");
    // A completed image clears both resume fields; a suspended one sets them (see
    // SuspendAndFinish).
    EXPECT_EQ(le64(img, RESUME_OFFSET_AT), 0u);
    EXPECT_EQ(le32(img, NEXT_SECTOR_AT), 0u);
    EXPECT_EQ(img.size() % 512, 0u);
    // The end-of-stream marker: a zero sector closes the file.
    EXPECT_EQ(img.substr(img.size() - 512), std::string(512, '\0'));

    EXPECT_EQ(python_layout_check(path), "ok");
    std::string out;
    EXPECT_EQ(qemu_check(path, &out), 0) << out;
    std::string info = test_util::run("qemu-img info --output=json " + test_util::shq(path));
    // Capacity rounds up to whole sectors: for odd_size_level9, 1049576 bytes becomes 2050
    // sectors, or 1049600 bytes, so readers see 24 extra zero bytes.
    uint64_t vsize = (c.fsize + 511) / 512 * 512;
    EXPECT_NE(info.find("\"virtual-size\": " + std::to_string(vsize)), std::string::npos) << info;
    EXPECT_NE(info.find("\"create-type\": \"streamOptimized\""), std::string::npos) << info;
    EXPECT_NE(info.find("\"compressed\": true"), std::string::npos) << info;

    std::string raw = dir.file("disk.raw");
    test_util::write_all(raw, data);
    // The comparison uses the raw file of exactly fsize bytes, while the two full reads below must
    // match the copy padded to vsize.
    EXPECT_EQ(qemu_compare(path, raw), 0);
    std::string padded = data + std::string(vsize - c.fsize, '\0');
    EXPECT_TRUE(qemu_raw(path) == padded);
    EXPECT_TRUE(pyvmdk_raw(path) == padded);

    int st = -1;
    // vmdkinfo is the libvmdk command-line tool, a third reader that must report the
    // stream-optimized type and the padded size.
    std::string vi = test_util::run("vmdkinfo " + test_util::shq(path) + " 2>&1", &st);
    EXPECT_EQ(st, 0) << vi;
    EXPECT_NE(vi.find("Stream optimized"), std::string::npos) << vi;
    EXPECT_NE(vi.find("(" + std::to_string(vsize) + " bytes)"), std::string::npos) << vi;
}

// partial_grain leaves a last grain of 7 sectors, with chunks aligned to neither grains nor
// sectors; default_level sends one 3 MiB chunk that write_all cuts to the data size; one_sector is
// a single partial grain; many_tables has 640 grains, more than one 512-entry table holds, so it
// needs two tables.
INSTANTIATE_TEST_SUITE_P(
    Sizes, VmdkRoundTrip,
    ::testing::Values(roundtrip_case{"one_mib_level0", 1 * MiB, "", {4096}},
                      roundtrip_case{"partial_grain_level6",
                                     3 * MiB + 7 * 512,
                                     "&pack_level=6",
                                     {100000, 777, 65536}},
                      roundtrip_case{"odd_size_level9", 1 * MiB + 1000, "&pack_level=9", {GRAIN}},
                      roundtrip_case{"default_level", 2 * MiB + 512, "&pack_level=-1", {3 * MiB}},
                      roundtrip_case{"one_sector", 512, "&sector_size=512", {512}},
                      roundtrip_case{"many_tables", 40 * MiB, "&pack_level=1", {1 * MiB}}),
    [](const ::testing::TestParamInfo<roundtrip_case> &i) { return i.param.name; });

// Grain table entries of an image written by us, read from the file's own bytes.
std::vector<uint32_t> grain_entries(const std::string &img) {
    // Header fields read at the same offsets the Python layout check unpacks: the directory sector
    // at 56 and the capacity in sectors at 12.
    uint64_t gd = le64(img, 56);
    uint64_t capacity = le64(img, 12);
    // Hard-codes 128 sectors per grain and 512 entries per table, which is what this writer
    // produces; the Python check reads both from the header instead.
    uint64_t grains = (capacity + 127) / 128;
    std::vector<uint32_t> r;
    for (uint64_t g = 0; g < grains; g++) {
        // The directory entry gives the sector of the grain's table; for grain 600 that is
        // directory entry 1 and table entry 88.
        uint32_t table = le32(img, gd * 512 + (g / 512) * 4);
        r.push_back(le32(img, table * 512 + (g % 512) * 4));
    }
    return r;
}

TEST(VmdkWrite, ZerosStoreNoGrains) {
    temp_dir dir;
    std::string path = dir.file("zero.vmdk");
    verr_info err{};
    vmdk_ctx *h = vmdk_open(dev(path, MiB).c_str(), 0x8 | 0x4, &err);
    ASSERT_NE(h, nullptr) << verr_info_str(&err);
    std::string zeros(MiB, '\0');
    // 28 KiB chunks never line up with grain edges, so all-zero grains are detected across chunk
    // boundaries.
    write_all(h, zeros, 0, {7 * 4096});
    ASSERT_EQ(vmdk_close(h), 0);
    // In the size check below, 21 sectors are the header sector plus the 20 descriptor sectors
    // read from sector 1 in LargeCapacityCylinders; one table takes 4 sectors because 512
    // four-byte entries fill 2048 bytes.
    std::string img = read_all(path);
    for (uint32_t e : grain_entries(img))
        EXPECT_EQ(e, 0u);
    // Header, descriptor, directory, one table and the end-of-stream marker only.
    EXPECT_EQ(img.size(), (21u + 1 + 4 + 1) * 512);
    std::string map = test_util::run("qemu-img map --output=json -f vmdk " + test_util::shq(path));
    // qemu-img map must report no extent as data, since every table entry is zero.
    EXPECT_EQ(map.find("\"data\": true"), std::string::npos) << map;
    EXPECT_EQ(qemu_check(path), 0);
    EXPECT_TRUE(qemu_raw(path) == zeros);
}

TEST(VmdkWrite, GapsAreZeroFilled) {
    temp_dir dir;
    std::string path = dir.file("gaps.vmdk");
    // The pieces below touch grain 0, grain 1 (one of them straddling the 0/1 edge at GRAIN - 10)
    // and grain 3, but no byte of grain 2.
    const uint64_t fsize = 4 * GRAIN;
    std::string data(fsize, '\0');
    struct piece {
        uint64_t off;
        size_t len;
    };
    // Gaps at a grain's start, inside grains, across a whole grain and before the end.
    const piece pieces[] = {
        {100, 50}, {1000, 3000}, {GRAIN - 10, 20}, {GRAIN + 5000, 1}, {3 * GRAIN + 7, 100}};
    verr_info err{};
    vmdk_ctx *h = vmdk_open(dev(path, fsize).c_str(), 0x8 | 0x4, &err);
    ASSERT_NE(h, nullptr);
    std::mt19937 rng(7);
    for (const piece &p : pieces) {
        for (size_t i = 0; i < p.len; i++)
            data[p.off + i] = (char)(1 + rng() % 255);
        ASSERT_EQ(vmdk_pwrite(h, data.data() + p.off, p.len, p.off), (int64_t)p.len);
    }
    // Everything between the last piece and fsize is read back as zeros.
    ASSERT_EQ(vmdk_pwrite(h, "", 0, fsize), 0); // nothing more: the image is complete
    ASSERT_EQ(vmdk_close(h), 0) << verr_info_str(&err);
    std::string img = read_all(path);
    EXPECT_EQ(img.substr(0, 4), "KDMV");
    std::vector<uint32_t> e = grain_entries(img);
    ASSERT_EQ(e.size(), 4u);
    EXPECT_NE(e[0], 0u);
    EXPECT_NE(e[1], 0u);
    EXPECT_EQ(e[2], 0u); // never written
    EXPECT_NE(e[3], 0u);
    EXPECT_EQ(python_layout_check(path), "ok");
    std::string raw = dir.file("gaps.raw");
    test_util::write_all(raw, data);
    EXPECT_EQ(qemu_compare(path, raw), 0);
    EXPECT_TRUE(pyvmdk_raw(path) == data);
}

// After 4096 bytes at offset 4096 the accepted position is 8192; the untouched first 4096 bytes
// count as zeros already passed, so offset 0 is rejected.
TEST(VmdkWrite, BackwardWriteFails) {
    temp_dir dir;
    std::string path = dir.file("back.vmdk");
    verr_info err{};
    vmdk_ctx *h = vmdk_open(dev(path, MiB).c_str(), 0x8 | 0x4, &err);
    ASSERT_NE(h, nullptr);
    std::string data(8192, 'x');
    ASSERT_EQ(vmdk_pwrite(h, data.data(), 4096, 4096), 4096);
    log_capture logs;
    EXPECT_EQ(vmdk_pwrite(h, data.data(), 4096, 0), -1);
    // The error code and message are set on the verr_info given at open, and the position pair
    // goes to the log.
    EXPECT_EQ(err.code, -2);
    EXPECT_STREQ(err.msg, "Only supports tail write data");
    EXPECT_TRUE(logs.has_text("pos=0 < w_offset=8192\n"));
    // An overlap with the data already accepted is a backward write too.
    EXPECT_EQ(vmdk_pwrite(h, data.data(), 4096, 8191), -1);
    // Failed writes do not end the session: a write exactly at the accepted position still
    // succeeds.
    EXPECT_EQ(vmdk_pwrite(h, data.data(), 4096, 8192), 4096);
    EXPECT_EQ(vmdk_close(h), 0);
}

TEST(VmdkWrite, BeyondTheEndAcceptsNothing) {
    temp_dir dir;
    std::string path = dir.file("end.vmdk");
    verr_info err{};
    vmdk_ctx *h = vmdk_open(dev(path, 10000).c_str(), 0x8 | 0x4, &err);
    ASSERT_NE(h, nullptr);
    std::string data(20000, 'y');
    log_capture logs;
    // A start beyond fsize returns 0 rather than -1, but still sets the error and logs the
    // positions.
    EXPECT_EQ(vmdk_pwrite(h, data.data(), 100, 10001), 0);
    EXPECT_TRUE(logs.has_text("pos=10001 > fsize=10000\n"));
    EXPECT_EQ(err.code, -2);
    EXPECT_STREQ(err.msg, "pos=10001 > fsize=10000");
    // A write across the end is cut at fsize.
    EXPECT_EQ(vmdk_pwrite(h, data.data(), 20000, 0), 10000);
    EXPECT_EQ(vmdk_size(h), 10000u);
    ASSERT_EQ(vmdk_close(h), 0);
    std::string raw = dir.file("end.raw");
    test_util::write_all(raw, data.substr(0, 10000));
    // Only the first 10000 bytes were kept, so they alone must match.
    EXPECT_EQ(qemu_compare(path, raw), 0);
}

// Closing an unfinished image records where to go on; reopening with the same size and
// sending the rest from there completes it.
TEST(VmdkResume, SuspendAndFinish) {
    temp_dir dir;
    std::string path = dir.file("part.vmdk");
    std::string data = make_data(MiB, 11);
    verr_info err{};
    vmdk_ctx *h = vmdk_open(dev(path, MiB, "&pack_level=6").c_str(), 0x8 | 0x4, &err);
    ASSERT_NE(h, nullptr);
    // Sends 100 KiB: one full grain plus 36 KiB of the second; close then suspends the image.
    write_all(h, data.substr(0, 100 * KiB), 0, {10 * KiB});
    ASSERT_EQ(vmdk_close(h), 0) << verr_info_str(&err);

    std::string img = read_all(path);
    // The lowercase magic marks an unfinished image; completion writes the uppercase one.
    EXPECT_EQ(img.substr(0, 4), "kdmv");
    // Only the complete first grain is kept; the partial 36 KiB of grain 1 is dropped and must be
    // sent again.
    EXPECT_EQ(le64(img, RESUME_OFFSET_AT), 65536u);
    uint32_t next = le32(img, NEXT_SECTOR_AT);
    EXPECT_EQ((uint64_t)next * 512, img.size()); // the next grain goes at the file's end
    EXPECT_EQ(img[91], 0);                       // compression level written as 0
    std::string first_half = img;

    log_capture logs;
    // The reopen passes only 0x4; the stored compression level 0 differs from the requested 6,
    // which is logged.
    h = vmdk_open(dev(path, MiB, "&pack_level=6").c_str(), 0x4, &err);
    ASSERT_NE(h, nullptr) << verr_info_str(&err);
    EXPECT_TRUE(logs.has_text("zflag=6 !=old_zflag=0\n"));
    // The size reports where the caller must resume: the 65536 bytes kept.
    EXPECT_EQ(vmdk_size(h), 65536u);
    EXPECT_EQ(vmdk_kind(h), (uint32_t)VMDK_KIND_EXTENSIBLE);
    std::string tail = data.substr(65536);
    uint64_t off = 65536;
    // Chunk sizes are cut to what remains: after 1000, 50000 and 600000 bytes the offset is
    // 716536, so the last chunk shrinks from 400000 to 332040 and ends at 1 MiB.
    for (size_t n : {1000ul, 50000ul, 600000ul, 400000ul}) {
        size_t k = std::min<uint64_t>(n, MiB - off);
        if (!k) break;
        ASSERT_EQ(vmdk_pwrite(h, data.data() + off, k, off), (int64_t)k);
        off += k;
    }
    ASSERT_EQ(off, MiB);
    ASSERT_EQ(vmdk_close(h), 0) << verr_info_str(&err);

    img = read_all(path);
    EXPECT_EQ(img.substr(0, 4), "KDMV");
    EXPECT_EQ(python_layout_check(path), "ok");
    // The first grain stays where the first session put it.
    EXPECT_EQ(img.substr(512 * 26, 512), first_half.substr(512 * 26, 512));
    EXPECT_EQ(qemu_check(path), 0);
    std::string raw = dir.file("part.raw");
    test_util::write_all(raw, data);
    EXPECT_EQ(qemu_compare(path, raw), 0);
    EXPECT_TRUE(pyvmdk_raw(path) == data);
}

TEST(VmdkResume, WrongSizeFails) {
    temp_dir dir;
    std::string path = dir.file("size.vmdk");
    verr_info err{};
    vmdk_ctx *h = vmdk_open(dev(path, MiB).c_str(), 0x8 | 0x4, &err);
    ASSERT_NE(h, nullptr);
    std::string data(100 * KiB, 'a');
    ASSERT_EQ(vmdk_pwrite(h, data.data(), data.size(), 0), (int64_t)data.size());
    ASSERT_EQ(vmdk_close(h), 0);
    std::string before = read_all(path);

    log_capture logs;
    // A different size on reopen makes vmdk_open return null, with the old and new sizes in the
    // log and the message.
    EXPECT_EQ(vmdk_open(dev(path, 2 * MiB).c_str(), 0x4, &err), nullptr);
    EXPECT_TRUE(logs.has_text("n_fize=2097152 != o_fize=1048576\n"));
    EXPECT_EQ(err.code, -2);
    EXPECT_STREQ(err.msg, "n_fize=2097152 != o_fize=1048576");
    // One byte less still rounds to another capacity.
    EXPECT_EQ(vmdk_open(dev(path, MiB - 512).c_str(), 0x4, &err), nullptr);
    // Neither failed open changed a byte of the file.
    EXPECT_EQ(read_all(path), before);
}

// A size that is not a whole number of sectors rounds up to the capacity and still resumes.
TEST(VmdkResume, OddSizeResumes) {
    temp_dir dir;
    std::string path = dir.file("odd.vmdk");
    const uint64_t fsize = 1000000;
    std::string data = make_data(fsize, 3);
    verr_info err{};
    vmdk_ctx *h = vmdk_open(dev(path, fsize).c_str(), 0x8 | 0x4, &err);
    ASSERT_NE(h, nullptr);
    // 200000 bytes are 3 full grains (196608 bytes) plus a partial one, so the resume offset is 3
    // * GRAIN.
    write_all(h, data.substr(0, 200000), 0, {4096});
    ASSERT_EQ(vmdk_close(h), 0);
    EXPECT_EQ(le64(read_all(path), RESUME_OFFSET_AT), 3 * GRAIN);

    h = vmdk_open(dev(path, fsize).c_str(), 0x4, &err);
    ASSERT_NE(h, nullptr) << verr_info_str(&err);
    ASSERT_EQ(vmdk_size(h), 3 * GRAIN);
    // write_all starts at 3 * GRAIN but indexes the full data by absolute offset, so the bytes
    // sent match their positions.
    write_all(h, data, 3 * GRAIN, {77777});
    ASSERT_EQ(vmdk_close(h), 0) << verr_info_str(&err);
    EXPECT_EQ(qemu_check(path), 0);
    std::string raw = dir.file("odd.raw");
    test_util::write_all(raw, data);
    EXPECT_EQ(qemu_compare(path, raw), 0);
}

// Several suspends in a row, one of them right at a grain boundary.
TEST(VmdkResume, ManySessions) {
    temp_dir dir;
    std::string path = dir.file("many.vmdk");
    const uint64_t fsize = 2 * MiB + 3000;
    std::string data = make_data(fsize, 5);
    const uint64_t stops[] = {4 * GRAIN, 4 * GRAIN + 1, 9 * GRAIN + 12345, 20 * GRAIN, fsize};
    verr_info err{};
    uint64_t from = 0;
    for (uint64_t stop : stops) {
        // Each session opens with the same flags as the first; vmdk_size must report where the
        // previous one stopped.
        vmdk_ctx *h = vmdk_open(dev(path, fsize).c_str(), 0x8 | 0x4, &err);
        ASSERT_NE(h, nullptr) << verr_info_str(&err);
        ASSERT_EQ(vmdk_size(h), from);
        ASSERT_EQ(vmdk_pwrite(h, data.data() + from, stop - from, from), (int64_t)(stop - from));
        ASSERT_EQ(vmdk_close(h), 0) << verr_info_str(&err);
        // A session kept only whole grains: the stop at 4 * GRAIN + 1 resumes at 4 * GRAIN again,
        // and 9 * GRAIN + 12345 resumes at 9 * GRAIN.
        from = stop / GRAIN * GRAIN;
    }
    std::string img = read_all(path);
    EXPECT_EQ(img.substr(0, 4), "KDMV");
    EXPECT_EQ(python_layout_check(path), "ok");
    EXPECT_EQ(qemu_check(path), 0);
    // fsize % 512 is 440, so qemu-img pads the data with 72 zero bytes to the last whole sector.
    EXPECT_TRUE(qemu_raw(path) == data + std::string(512 - fsize % 512, '\0'));
}

// Data before a gap that ends the session is kept even when the session ends mid-grain.
TEST(VmdkResume, EmptyWriteAfterGapKeepsEarlierGrain) {
    temp_dir dir;
    std::string path = dir.file("gap.vmdk");
    std::string data(4 * GRAIN, '\0');
    memset(&data[10], 'q', 100);
    verr_info err{};
    vmdk_ctx *h = vmdk_open(dev(path, data.size()).c_str(), 0x8 | 0x4, &err);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(vmdk_pwrite(h, data.data() + 10, 100, 10), 100);
    // A zero-length write at GRAIN + 500 moves the accepted position past grain 0, completing it
    // with zeros after byte 110, while grain 1 is left partial.
    ASSERT_EQ(vmdk_pwrite(h, "", 0, GRAIN + 500), 0);
    ASSERT_EQ(vmdk_close(h), 0);
    h = vmdk_open(dev(path, data.size()).c_str(), 0x4, &err);
    ASSERT_NE(h, nullptr);
    // The resume point is the end of grain 0, so the grain that held the 100 bytes survived the
    // suspend.
    ASSERT_EQ(vmdk_size(h), GRAIN);
    // An empty write at the end treats everything from GRAIN on as zeros and completes the image.
    ASSERT_EQ(vmdk_pwrite(h, "", 0, data.size()), 0);
    ASSERT_EQ(vmdk_close(h), 0);
    std::string raw = dir.file("gap.raw");
    test_util::write_all(raw, data);
    EXPECT_EQ(qemu_compare(path, raw), 0);
}

// A complete image opens, takes nothing and is left as it was.
TEST(VmdkResume, FinishedImageTakesNoData) {
    temp_dir dir;
    std::string path = dir.file("done.vmdk");
    std::string data = make_data(MiB, 9);
    verr_info err{};
    vmdk_ctx *h = vmdk_open(dev(path, MiB).c_str(), 0x8 | 0x4, &err);
    ASSERT_NE(h, nullptr);
    write_all(h, data, 0, {MiB});
    ASSERT_EQ(vmdk_close(h), 0);
    std::string before = read_all(path);

    h = vmdk_open(dev(path, MiB).c_str(), 0x4, &err);
    ASSERT_NE(h, nullptr) << verr_info_str(&err);
    EXPECT_EQ(vmdk_kind(h), (uint32_t)VMDK_KIND_FIXED);
    EXPECT_EQ(vmdk_size(h), MiB);
    char buf[512];
    // Reading a finished image returns 0 bytes, and sync succeeds without changing it.
    EXPECT_EQ(vmdk_pread(h, buf, sizeof buf, 0), 0);
    EXPECT_EQ(vmdk_sync(h), 0);
    log_capture logs;
    EXPECT_EQ(vmdk_pwrite(h, data.data(), GRAIN, 0), -1);
    EXPECT_STREQ(err.msg, "Only supports tail write data");
    EXPECT_EQ(vmdk_close(h), 0);
    EXPECT_TRUE(read_all(path) == before);
}

// Table entries and the header hold 32-bit sector numbers: a grain that would pass them fails
// the write and leaves the file alone.
TEST(VmdkWrite, SectorPastThirtyTwoBitsFails) {
    temp_dir dir;
    std::string path = dir.file("far.vmdk");
    std::string data = make_data(2 * GRAIN + 10, 21);
    verr_info err{};
    vmdk_ctx *h = vmdk_open(dev(path, 4 * GRAIN).c_str(), 0x8 | 0x4, &err);
    ASSERT_NE(h, nullptr);
    // 100 bytes make only a partial grain, so the suspended image keeps nothing and resumes from
    // 0.
    ASSERT_EQ(vmdk_pwrite(h, data.data(), 100, 0), 100);
    ASSERT_EQ(vmdk_close(h), 0);
    // Move the next grain sector near the end of the range.
    std::string img = read_all(path);
    // 0xFFFFFFF0 leaves 16 sectors below 2^32, far fewer than a grain of this mostly random data
    // needs.
    uint32_t far = 0xFFFFFFF0u;
    memcpy(&img[NEXT_SECTOR_AT], &far, 4);
    test_util::write_all(path, img);

    h = vmdk_open(dev(path, 4 * GRAIN).c_str(), 0x4, &err);
    ASSERT_NE(h, nullptr) << verr_info_str(&err);
    // The whole first grain is still accepted; the failure, with code -42, appears on the next
    // write.
    ASSERT_EQ(vmdk_pwrite(h, data.data(), GRAIN, 0), (int64_t)GRAIN);
    EXPECT_EQ(vmdk_pwrite(h, data.data() + GRAIN, 10, GRAIN), -1);
    EXPECT_EQ(err.code, -42);
    // Close reports the failed session with -1, and the file keeps the length it had before the
    // session.
    EXPECT_EQ(vmdk_close(h), -1);
    EXPECT_EQ(read_all(path).size(), img.size());
}

TEST(VmdkDescriptor, LargeCapacityCylinders) {
    temp_dir dir;
    std::string path = dir.file("big.vmdk");
    // 65535 x 255 x 63 is 1052819775 sectors, so the cylinder count would exceed 65535 and must be
    // capped there.
    const uint64_t sectors = 1052819776; // one above 65535 x 255 x 63
    verr_info err{};
    vmdk_ctx *h = vmdk_open(dev(path, sectors * 512).c_str(), 0x8 | 0x4, &err);
    ASSERT_NE(h, nullptr) << verr_info_str(&err);
    // An empty write at the end completes an all-zero image without storing any grain.
    ASSERT_EQ(vmdk_pwrite(h, "", 0, sectors * 512), 0); // all zeros: complete
    ASSERT_EQ(vmdk_close(h), 0);
    std::string img = read_all(path);
    EXPECT_EQ(img.substr(0, 4), "KDMV");
    // The descriptor is text in the 20 sectors after the header, cut at its first NUL byte.
    std::string desc = img.substr(512, 20 * 512);
    desc.resize(strlen(desc.c_str()));
    EXPECT_NE(desc.find("ddb.geometry.cylinders = \"65535\"\n"), std::string::npos) << desc;
    EXPECT_NE(desc.find("RW 1052819776 SPARSE \"big.vmdk\"\n"), std::string::npos) << desc;
    std::string info = test_util::run("qemu-img info --output=json " + test_util::shq(path));
    EXPECT_NE(info.find("\"virtual-size\": " + std::to_string(sectors * 512)), std::string::npos)
        << info;
}

} // namespace

namespace {

// The level reaches deflate: compressible data shrinks with a higher level, and level 0 only
// stores it.
TEST(VmdkWrite, PackLevelReachesDeflate) {
    temp_dir dir;
    std::string data;
    // The lines repeat every 997 numbers, so deflate finds long matches.
    for (int i = 0; data.size() < MiB; i++)
        data += "line " + std::to_string(i % 997) + " of a compressible text\n";
    data.resize(MiB);
    std::vector<size_t> sizes;
    for (int level : {0, 1, 9}) {
        std::string path = dir.file("l" + std::to_string(level) + ".vmdk");
        verr_info err{};
        vmdk_ctx *h = vmdk_open(dev(path, MiB, "&pack_level=" + std::to_string(level)).c_str(),
                                0x8 | 0x4, &err);
        ASSERT_NE(h, nullptr) << verr_info_str(&err);
        write_all(h, data, 0, {MiB});
        ASSERT_EQ(vmdk_close(h), 0);
        EXPECT_EQ(python_layout_check(path), "ok");
        sizes.push_back(read_all(path).size());
    }
    // Level 0 only stores, so headers, markers and stored blocks make the file larger than the
    // data.
    EXPECT_GT(sizes[0], MiB);
    // Level 1 already brings it under a quarter of the data, and level 9 must do better still.
    EXPECT_LT(sizes[1], MiB / 4);
    EXPECT_LT(sizes[2], sizes[1]);
}

} // namespace
