// Partition lists of device strings, read through the block layer.
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "libblock/bd_dev.h"
#include "libpart/part.h"

namespace {

class PartDev : public ::testing::Test {
  protected:
    // The fixture builds a 32 MiB image with a DOS label: a primary partition at 2048, an extended
    // one at 8192 spanning 16384 sectors, and a logical one at 10240 inside it.
    void SetUp() override {
        ASSERT_EQ(0, bd_init());
        img_ = dir_.file("disk.img");
        int fd = open(img_.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // 32 << 20 bytes is 65536 sectors of 512 bytes.
        ASSERT_EQ(0, ftruncate(fd, 32 << 20));
        close(fd);
        int st = -1;
        test_util::run("printf 'label: dos\\nstart=2048,size=4096,type=83\\nstart=8192,size=16384,"
                       "type=5\\nstart=10240,size=2048,type=7\\n' | sfdisk --no-reread " +
                           test_util::shq(img_) + " >/dev/null 2>&1",
                       &st);
        ASSERT_EQ(0, st);
    }
    test_util::temp_dir dir_{"ktbd_partdev"};
    std::string img_;
};

TEST_F(PartDev, ListAndVolumesOfAnImageFile) {
    part_list l;
    char err[PART_ERR_TEXT_SIZE];
    ASSERT_EQ(0, libpart_get(img_.c_str(), &l, err)) << err;
    EXPECT_EQ((uint32_t)PART_SCHEME_MBR, l.scheme);
    EXPECT_EQ(32ull << 20, l.dev_size);
    EXPECT_EQ(512u, l.sector_bytes);
    // Only two entries are listed: the primary and the logical partition, with the extended
    // container left out.
    ASSERT_EQ(2u, l.count);
    EXPECT_EQ(10240u, l.entries[1]->start);
    libpart_free(&l);
    part_vol v;
    ASSERT_EQ(0, libpart_get_vol(img_.c_str(), 2, &v, err)) << err;
    // Volumes are in bytes: 10240 × 512 = 5242880.
    EXPECT_EQ(10240ull * 512, v.start);
    EXPECT_EQ(2048ull * 512, v.size);
    // Volume indexes run from 1 to count, so 3 is refused and the valid range is written to err.
    EXPECT_EQ(-1, libpart_get_vol(img_.c_str(), 3, &v, err));
    EXPECT_STREQ("vol_idx=3 valid values: 1-2", err);
}

TEST_F(PartDev, OpenFailureLogsTheStringMasked) {
    const std::string secret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    std::string str = dir_.file("missing.img") + "?alg=aes&key=" + secret;
    test_util::log_capture log;
    part_list l;
    char err[PART_ERR_TEXT_SIZE];
    // After a failed open, the list still reads as empty and err holds text.
    EXPECT_EQ(-1, libpart_get(str.c_str(), &l, err));
    EXPECT_EQ(0u, l.count);
    EXPECT_NE(0, err[0]);
    EXPECT_TRUE(log.has_fmt("open [%s] error: %s\n"));
    // The logged string must not show the key value.
    EXPECT_FALSE(log.any_contains(secret));
}

} // namespace
