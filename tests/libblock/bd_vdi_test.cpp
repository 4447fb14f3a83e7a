// The "vdi" driver through the block layer, over images made by qemu-img and compared with
// qemu-img's raw conversion.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/test_util.h"
#include "libblock/bd_dev.h"
#include "libblock/bd_vdi.h"
#include "libblock/block.h"

namespace {

using test_util::read_all;
using test_util::shq;
using test_util::temp_dir;

// As the NBD server opens its read-only exports.
constexpr uint32_t VDI_OPEN_READ = OS_O_RO | OS_O_POPEN | OS_O_BDEV;

// Runs a shell command with stderr folded into stdout, so a nonzero exit fails the test and shows
// both the command and its output; the ASSERT only returns from sh itself, so callers keep going
// after a failed command.
void sh(const std::string &cmd) {
    int st = -1;
    std::string out = test_util::run(cmd + " 2>&1", &st);
    ASSERT_EQ(st, 0) << cmd << "\n" << out;
}

TEST(BdVdi, Probe) {
    struct probe_case {
        const char *str;
        int want;
    } cases[] = {
        {"/img/disk.vdi", 0},      {"/img/DISK.VDI", 0},
        {"file:///img/a.vdi", 0},  {"/img/a.vdi?sector_size=512", 0},
        {"/img/a.vdi.raw", -1},    {"/img/vdi", -1},
        {"http://host/a.vdi", -1}, {"", -1},
    };
    for (const probe_case &c : cases)
        EXPECT_EQ(bdrv_vdi_probe(c.str, OS_O_RO, nullptr), c.want) << c.str;
    EXPECT_STREQ(bd_probe_drv_name("/img/disk.Vdi"), "vdi");
    EXPECT_EQ(bd_probe_type("/img/disk.vdi"), (uint32_t)BDRV_TYPE_VDI);
}

TEST(BdVdi, ReadsMatchQemu) {
    temp_dir dir;
    const std::string img = dir.file("d.vdi");
    // A 5000k image with three patterned runs, at 1000, 2097000 and 5119000; qemu-img's raw
    // conversion of it is the reference for every byte the driver returns.
    sh("qemu-img create -f vdi " + shq(img) + " 5000k");
    sh("qemu-io -f vdi -c 'write -P 0x3c 1000 70000' -c 'write -P 0xa5 2097000 1000' "
       "-c 'write -P 0x7e 5119000 1000' " +
       shq(img));
    sh("qemu-img convert -f vdi -O raw " + shq(img) + " " + shq(dir.file("d.raw")));
    const std::string reference = read_all(dir.file("d.raw"));

    verr_info err{};
    // Opened with the flags the NBD server uses for its read-only exports, so the driver is tested
    // on that path.
    bd_dev *d = bd_open2(img.c_str(), VDI_OPEN_READ, &err);
    ASSERT_NE(d, nullptr) << verr_info_str(&err);
    EXPECT_STREQ(bd_get_drv_name(d), "vdi");
    EXPECT_EQ(d->kind, (uint32_t)BD_KIND_BDEV);
    EXPECT_EQ(d->size, reference.size());
    EXPECT_EQ(bd_get_zmethod(d), 0);
    bd_dev_info_ex ex{};
    ASSERT_EQ(bd_ioctl(d, BD_IOCTL_GET_DEV_INFO, &ex, sizeof ex), 0);
    EXPECT_STREQ(ex.bd_type, "vdi");
    EXPECT_EQ(ex.size_type, (uint32_t)BLOCK_SIZE_FIXED);
    EXPECT_EQ(ex.size, reference.size());

    // Unaligned pieces go through whole sectors of the layer.
    std::string got(reference.size(), 'x');
    // Seed 5 makes the piece lengths reproducible; each piece is 1 to 300000 bytes, clipped at the
    // end, so most offsets fall off sector boundaries.
    std::mt19937 rng(5);
    for (size_t off = 0; off < got.size();) {
        size_t n = std::min<size_t>(1 + rng() % 300000, got.size() - off);
        // Every call must return exactly n; the offset in the message shows which piece came back
        // short.
        ASSERT_EQ(bd_pread(d, got.data() + off, (uint32_t)n, (int64_t)off), (int32_t)n) << off;
        off += n;
    }
    EXPECT_TRUE(got == reference);

    // The driver itself: nothing at or beyond the end; no writes.
    char buf[16];
    // This calls the driver's table directly, bypassing the layer; a read starting at d->size
    // returns 0 bytes.
    EXPECT_EQ(d->drv->bdrv_read(d, d->priv, (int64_t)d->size, buf, sizeof buf), 0);
    // The driver refuses the write with -37, while the layer reports the same refusal as -1.
    EXPECT_EQ(d->drv->bdrv_write(d, d->priv, 0, buf, sizeof buf), -37);
    EXPECT_EQ(bd_pwrite(d, buf, sizeof buf, 0), -1);
    EXPECT_EQ(bd_ioctl(d, BD_IOCTL_SYNC, nullptr, 0), -37);
    EXPECT_EQ(bd_close(d), 0);
}

TEST(BdVdi, OpenFailures) {
    temp_dir dir;
    const std::string img = dir.file("r.vdi");
    sh("qemu-img create -f vdi " + shq(img) + " 1M");
    verr_info err{};
    // A read-write open is refused with BD_ERR_WRITE_PROTECT, and the message includes the open
    // flags in hex.
    EXPECT_EQ(bd_open2(img.c_str(), OS_O_RW | OS_O_BDEV, &err), nullptr);
    EXPECT_EQ(err.code, BD_ERR_WRITE_PROTECT);
    EXPECT_STREQ(err.msg, "oflag=0x8004 Only read-only open files are supported");

    // A 4096-byte file of 'j' has the .vdi name, so it passes probing, but the open then fails
    // with -147.
    test_util::write_all(dir.file("junk.vdi"), std::string(4096, 'j'));
    err = {};
    EXPECT_EQ(bd_open2(dir.file("junk.vdi").c_str(), VDI_OPEN_READ, &err), nullptr);
    EXPECT_EQ(err.code, -147);

    err = {};
    // A missing file's error code is ENOENT mapped through os_verr_get.
    EXPECT_EQ(bd_open2(dir.file("none.vdi").c_str(), VDI_OPEN_READ, &err), nullptr);
    EXPECT_EQ(err.code, os_verr_get(ENOENT));
}

} // namespace
