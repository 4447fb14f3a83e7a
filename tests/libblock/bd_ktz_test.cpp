// The ktz driver through the block layer: probing, writing a new image, reading it back at
// random offsets, the compressed copy between two images, the tail index through ioctl 12,
// and images of the reference python3 writer.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unistd.h>

#include "common/test_util.h"
#include "libblock/bd_dev.h"
#include "libblock/block.h"
#include "libktz/ktz_ref.h"

namespace {

using test_util::read_all;
using test_util::temp_dir;
using test_util::write_all;

// Both open modes carry OS_O_BDEV, and the two differ only in read-write versus read-only access;
// kBlock is both the block length given to new images and the size of each write in write_blocks.
constexpr uint32_t kWrite = OS_O_RW | OS_O_BDEV;
constexpr uint32_t kRead = OS_O_RO | OS_O_BDEV;
constexpr uint32_t kBlock = 65536;

// Alternates 4096-byte runs: a run with an even index holds i / 100 cut to a char (byte 250 is 2),
// and a run with an odd index holds bytes from the seeded generator (bytes 4096 to 8191 are
// random). The same n and seed always give the same string, so each image is compared against data
// rebuilt exactly.
std::string make_data(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = (i / 4096) % 2 ? static_cast<char>(rng() & 0xFF) : static_cast<char>(i / 100);
    return s;
}

// A failed open is a non-fatal failure with the error text, and nullptr comes back, so every
// caller must ASSERT on the result itself.
bd_dev *open_dev(const std::string &path, uint32_t flags) {
    verr_info e{};
    bd_dev *d = bd_open2(path.c_str(), flags, &e);
    EXPECT_NE(d, nullptr) << path << ": " << verr_info_str(&e);
    return d;
}

// Writes at increasing offsets, with only the last piece short: 9 * 65536 + 1234 bytes gives nine
// full writes and one of 1234. The ASSERT leaves only this helper, not the test.
void write_blocks(bd_dev *d, const std::string &data) {
    for (size_t off = 0; off < data.size(); off += kBlock) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(kBlock, data.size() - off));
        ASSERT_EQ(bd_pwrite(d, data.data() + off, n, static_cast<int64_t>(off)),
                  static_cast<int32_t>(n))
            << bd_get_last_error_str(d);
    }
}

// Each of the 300 reads may span several blocks or run past the end, so the expected count is cut
// to what remains. For example, at = size - 10 and n = 500 give want = 10, and only those 10 bytes
// are compared.
void check_random_reads(bd_dev *d, const std::string &data, uint32_t seed) {
    ASSERT_EQ(bd_size(d), static_cast<int64_t>(data.size()));
    std::mt19937 rng(seed);
    for (int i = 0; i < 300; i++) {
        uint64_t at = rng() % data.size();
        uint32_t n = 1 + rng() % 200000;
        uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(n, data.size() - at));
        std::string buf(n, 0);
        ASSERT_EQ(bd_pread(d, buf.data(), n, static_cast<int64_t>(at)), static_cast<int32_t>(want))
            << bd_get_last_error_str(d) << " at " << at << " n " << n;
        ASSERT_EQ(0, memcmp(buf.data(), data.data() + at, want)) << "at " << at;
    }
}

// Claiming goes by extension, in either case. The empty files show that no content is needed. A
// name that only contains ".ktz", or one that does not exist, is not given to this driver.
TEST(BdKtz, Probe) {
    temp_dir dir;
    write_all(dir.file("a.ktz"), "");
    write_all(dir.file("b.KTZ"), "");
    write_all(dir.file("c.ktz.raw"), "");
    ASSERT_EQ(bd_init(), 0);
    EXPECT_STREQ(bd_probe_drv_name(dir.file("a.ktz").c_str()), "ktz");
    EXPECT_STREQ(bd_probe_drv_name(dir.file("b.KTZ").c_str()), "ktz");
    EXPECT_STRNE(bd_probe_drv_name(dir.file("c.ktz.raw").c_str()), "ktz");
    EXPECT_STRNE(bd_probe_drv_name(dir.file("missing.ktz").c_str()), "ktz");
}

TEST(BdKtz, WriteSealIndexAndRead) {
    ASSERT_EQ(bd_init(), 0);
    temp_dir dir;
    const std::string img = dir.file("d.ktz");
    const std::string data = make_data(kBlock * 9 + 1234, 1);
    write_all(img, "");
    bd_dev *d = open_dev(img, kWrite);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(bd_get_drv_name(d), "ktz");
    bd_ktz_info info{};
    ASSERT_EQ(bd_get_ktz_info(d, &info), 0);
    // An empty file opened for writing counts as a new image without a block length, and the
    // geometry must be set before the first write.
    EXPECT_EQ(info.new_image, 1u);
    EXPECT_EQ(info.block_len, 0u);
    info.block_len = kBlock;
    info.pack_type = 1;
    info.sector_size = 512;
    ASSERT_EQ(bd_set_ktz_info(d, &info), 0);
    EXPECT_EQ(bd_get_zmethod(d), 1);
    // Ioctl 12 is refused while the image can still grow.
    EXPECT_EQ(bd_ioctl(d, BD_IOCTL_FLUSH_STATE, nullptr, 0), -1);
    write_blocks(d, data);
    EXPECT_EQ(bd_size(d), static_cast<int64_t>(data.size()));
    char x = 0;
    // Once all the data is in, a write at its end is refused, and the device keeps the error code
    // pinned here.
    EXPECT_EQ(bd_pwrite(d, &x, 1, static_cast<int64_t>(data.size())), -1);
    EXPECT_EQ(bd_get_last_errno(d), -113);
    EXPECT_EQ(bd_ioctl(d, BD_IOCTL_FLUSH_STATE, nullptr, 0), 0);
    EXPECT_EQ(bd_close(d), 0);
    // The flush seals the image, and after closing it no "_off" file is left beside it; access
    // returns nonzero when the file is absent.
    EXPECT_NE(access((img + "_off").c_str(), F_OK), 0);

    d = open_dev(img, kRead);
    ASSERT_NE(d, nullptr);
    bd_dev_info_ex ex{};
    ASSERT_EQ(bd_ioctl(d, BD_IOCTL_GET_DEV_INFO, &ex, sizeof ex), 0);
    EXPECT_STREQ(ex.bd_type, "ktz");
    EXPECT_EQ(ex.kind, static_cast<uint32_t>(BD_KIND_DISK)); // sealed: fixed size
    check_random_reads(d, data, 2);
    // Sequential reads at the current position.
    ASSERT_EQ(bd_set_offset(d, 0), 0);
    std::string all(data.size(), 0);
    size_t got = 0;
    while (got < all.size()) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(kBlock, all.size() - got));
        // An offset of -1 reads at the current position, which each read advances by its count, so
        // the loop depends on bd_set_offset(d, 0) above.
        int32_t r = bd_pread(d, all.data() + got, n, -1);
        ASSERT_GT(r, 0) << bd_get_last_error_str(d);
        got += static_cast<size_t>(r);
    }
    EXPECT_TRUE(all == data);
    EXPECT_EQ(bd_close(d), 0);

    // The reference reader agrees, and finds the tail record where the header says.
    temp_dir rd;
    // The reference decoder must succeed and write exactly the bytes that went in.
    EXPECT_NE(ktz_ref::decode(rd, img, rd.file("out")), "ERROR");
    EXPECT_TRUE(read_all(rd.file("out")) == data);
}

// Blocks copied compressed from one image to a new one stay byte for byte the same.
TEST(BdKtz, CompressedCopy) {
    ASSERT_EQ(bd_init(), 0);
    temp_dir dir;
    const std::string a = dir.file("a.ktz"), b = dir.file("b.ktz"), raw = dir.file("raw");
    const std::string data = make_data(kBlock * 4 + 77, 3);
    write_all(raw, data);
    // The source image comes from the reference writer, and the target is an empty file that the
    // paired copy fills.
    ASSERT_TRUE(ktz_ref::make(dir, a, raw, kBlock, 1, "be", kBlock * 2, true));
    write_all(b, "");
    bd_dev *s = open_dev(a, kRead);
    bd_dev *t = open_dev(b, kWrite);
    ASSERT_TRUE(s && t);
    bd_zcopy_param p{0, 512, 0};
    ASSERT_EQ(bd_zcopy_pair(s, t, &p), 0) << bd_get_last_error_str(t);
    // Pairing must report result 1 and the source's block length before any compressed transfer.
    ASSERT_EQ(p.result, 1u);
    ASSERT_EQ(p.block_len, kBlock);
    std::string zbuf(kBlock * 2, 0);
    for (uint64_t off = 0; off < data.size(); off += kBlock) {
        uint32_t zlen = 0;
        // Each step moves one block still compressed: n compressed bytes plus zlen, in a buffer of
        // two blocks, and the target must take all n. The last block holds 77 bytes.
        int32_t n = bd_preadz(s, zbuf.data(), kBlock * 2, &zlen, static_cast<int64_t>(off));
        ASSERT_GT(n, 0) << bd_get_last_error_str(s);
        ASSERT_EQ(
            bd_pwritez(t, zbuf.data(), static_cast<uint32_t>(n), &zlen, static_cast<int64_t>(off)),
            n)
            << bd_get_last_error_str(t);
    }
    // The pair is undone before either device closes.
    bd_zcopy_unpair(s, t);
    EXPECT_EQ(bd_close(s), 0);
    EXPECT_EQ(bd_close(t), 0);
    bd_dev *d = open_dev(b, kRead);
    ASSERT_NE(d, nullptr);
    check_random_reads(d, data, 4);
    EXPECT_EQ(bd_close(d), 0);
}

TEST(BdKtz, BigEndianReferenceImage) {
    ASSERT_EQ(bd_init(), 0);
    temp_dir dir;
    const std::string img = dir.file("be.ktz"), raw = dir.file("raw");
    const std::string data = make_data(kBlock * 6 + 4097, 5);
    write_all(raw, data);
    ASSERT_TRUE(ktz_ref::make(dir, img, raw, kBlock, 1, "be", kBlock * 2, false));
    bd_dev *d = open_dev(img, kRead);
    ASSERT_NE(d, nullptr);
    check_random_reads(d, data, 6);
    EXPECT_EQ(bd_close(d), 0);
    // Damaged headers fail the open with the library's code.
    std::string b = read_all(img);
    // Corrupting one header byte must make the open fail and report -3 in the error record.
    b[3] = '7';
    write_all(img, b);
    verr_info e{};
    EXPECT_EQ(bd_open2(img.c_str(), kRead, &e), nullptr);
    EXPECT_EQ(e.code, -3);
}

} // namespace
