// Compressed-copy pairing between a plain device and a compressed image, compressed reads and
// writes once paired, and the extension test.
#include <gtest/gtest.h>

#include <string>

#include "common/test_util.h"
#include "libblock/bd_dev.h"
#include "libblock/block.h"
#include "libblock/test_disk.h"

namespace {

// A stand-in for a compressed image: driver type 6, its parameters in ioctls 14 and 15.
struct fake_ktz {
    // Returned whole by the GET_KTZ_INFO ioctl and replaced by SET_KTZ_INFO, which also copies its
    // pack_type into method, so a pairing that configures a new destination shows up in both
    // fields.
    bd_ktz_info info{};
    uint32_t method = 0;
    // These count only calls to the compressed slots, so a test can tell a compressed read or
    // write from one that fell back to the plain read or write.
    uint32_t readz_calls = 0, writez_calls = 0;
};
// Every handle opened through this driver gets this one object as its private pointer, so two
// handles of the driver share one state.
fake_ktz g_ktz;

int ktz_probe(const char *str, uint32_t, void *) {
    // Returns 0 to claim the string and 1 to decline it; 10 is the length of the scheme prefix
    // compared.
    return strncmp(str, "fakektz://", 10) == 0 ? 0 : 1;
}
void *ktz_open(const char *, bdrv_open_args *a) {
    a->dev->size = 1 << 20;
    a->dev->kind = BD_KIND_FILE;
    // A sector size the caller already asked for is kept; otherwise 512.
    if (!a->dev->sector_size) a->dev->sector_size = 512;
    return &g_ktz;
}
int ktz_close(void *) {
    return 0;
}
// No bytes are moved: the tests check only which slot was called and what length came back.
int32_t ktz_read(bd_dev *, void *, int64_t, void *, uint32_t len) {
    return (int32_t)len;
}
// Reports half the length as the compressed size, so a 1024-byte read yields a zlen of 512.
int32_t ktz_readz(bd_dev *, void *, int64_t, void *, uint32_t len, uint32_t *zlen) {
    g_ktz.readz_calls++;
    *zlen = len / 2;
    return (int32_t)len;
}
int32_t ktz_write(bd_dev *, void *, int64_t, const void *, uint32_t len) {
    return (int32_t)len;
}
int32_t ktz_writez(bd_dev *, void *, int64_t, const void *, uint32_t len, uint32_t *) {
    g_ktz.writez_calls++;
    return (int32_t)len;
}
int64_t ktz_size(bd_dev *, void *) {
    return 1 << 20;
}
// The zmethod ioctl reports method, the KTZ ioctls read and write info, and DEV_INFO fills only
// kind and size; every other code fails as not supported.
int ktz_ioctl(bd_dev *dev, void *, uint32_t code, void *arg, uint32_t) {
    switch (code) {
    case BD_IOCTL_GET_ZMETHOD:
        *static_cast<uint32_t *>(arg) = g_ktz.method;
        return 0;
    case BD_IOCTL_GET_KTZ_INFO:
        *static_cast<bd_ktz_info *>(arg) = g_ktz.info;
        return 0;
    case BD_IOCTL_SET_KTZ_INFO:
        g_ktz.info = *static_cast<bd_ktz_info *>(arg);
        g_ktz.method = g_ktz.info.pack_type;
        return 0;
    case BD_IOCTL_DEV_INFO: {
        auto *i = static_cast<bd_dev_info *>(arg);
        i->kind = BD_KIND_FILE;
        i->size = 1 << 20;
        return 0;
    }
    default:
        VERR_SET(&dev->errp, BD_ERR_NOT_SUPPORTED, "Not supported.");
        return -1;
    }
}

void register_ktz() {
    static bdrv d{BDRV_TYPE_KTZ, nullptr,  "fakektz", nullptr,   0,          ktz_probe, ktz_open,
                  ktz_close,     ktz_read, ktz_readz, ktz_write, ktz_writez, ktz_size,  ktz_ioctl};
    bd_init();
    bd_add_plugin_drv(&d); // listed once however often it is added
}

struct pair_case {
    bool src_ktz, dst_ktz, dst_new;
    uint32_t src_method, dst_method;
    uint32_t want_result, want_block_len, want_dst_method;
};

TEST(BdZcopy, PairingCases) {
    register_ktz();
    const pair_case cases[] = {
        // neither is a compressed image: equal, non-zero methods pair
        {false, false, false, 3, 3, 1, 777, 3},
        {false, false, false, 0, 0, 0, 777, 0},
        // only the source: equal methods; block length from the source
        {true, false, false, 2, 2, 1, 65536, 2},
        // only the destination, new: takes the source's method
        {false, true, true, 5, 0, 1, 777, 5},
        {false, true, true, 0, 0, 0, 777, 0},
        // only the destination, existing: equal methods; its block length
        {false, true, false, 5, 5, 1, 32768, 5},
        // both, new destination: takes the source's parameters
        {true, true, true, 2, 0, 1, 65536, 2},
    };
    for (const pair_case &c : cases) {
        test_disk::reset(1 << 20);
        g_ktz = fake_ktz();
        bd_dev *src = nullptr, *dst = nullptr;
        verr_info err{};
        // With both ends compressed images, the one stand-in serves both.
        src = bd_open2(c.src_ktz ? "fakektz://s" : "testdisk://s", OS_O_RO | OS_O_BDEV, &err);
        dst = bd_open2(c.dst_ktz ? "fakektz://d" : "testdisk://d", OS_O_RW | OS_O_BDEV, &err);
        ASSERT_NE(src, nullptr);
        ASSERT_NE(dst, nullptr);
        // Both ends share g_ktz, so a single info record carries the destination's new flag and
        // the source's method.
        if (c.src_ktz && c.dst_ktz) {
            g_ktz.info = {c.dst_new, c.src_method, 512, 65536};
            g_ktz.method = c.src_method;
        } else if (c.src_ktz) {
            g_ktz.info = {0, c.src_method, 512, 65536};
            g_ktz.method = c.src_method;
            test_disk::st().zmethod = c.dst_method;
        } else if (c.dst_ktz) {
            g_ktz.info = {c.dst_new, c.dst_method, 512, 32768};
            g_ktz.method = c.dst_method;
            test_disk::st().zmethod = c.src_method;
        } else {
            test_disk::st().zmethod = c.src_method; // one disk serves both ends
        }
        // 777 survives as the block length wherever no compressed image supplies one; a new paired
        // destination is expected to end up with 4096 as its sector size.
        bd_zcopy_param p{0, 4096, 777};
        ASSERT_EQ(bd_zcopy_pair(src, dst, &p), 0);
        EXPECT_EQ(p.result, c.want_result);
        EXPECT_EQ(p.block_len, c.want_block_len);
        EXPECT_EQ(src->use_readz, c.want_result);
        EXPECT_EQ(dst->use_writez, c.want_result);
        if (c.dst_ktz) {
            EXPECT_EQ(g_ktz.method, c.want_dst_method);
        }
        if (c.dst_ktz && c.dst_new && c.want_result) {
            EXPECT_EQ(g_ktz.info.sector_size, 4096u);
        }
        // Unpairing clears the compressed flags on both handles, whatever the result of the
        // pairing was.
        bd_zcopy_unpair(src, dst);
        EXPECT_EQ(src->use_readz, 0);
        EXPECT_EQ(dst->use_writez, 0);
        bd_close(src);
        bd_close(dst);
    }
}

TEST(BdZcopy, PairedHandlesUseTheCompressedSlots) {
    register_ktz();
    g_ktz = fake_ktz();
    verr_info err{};
    bd_dev *k = bd_open2("fakektz://k", OS_O_RW | OS_O_BDEV, &err);
    ASSERT_NE(k, nullptr);
    char buf[1024];
    uint32_t zlen = 0;
    // Without use_readz, preadz still returns the full length but goes through the plain read,
    // which leaves readz_calls at 0.
    EXPECT_EQ(bd_preadz(k, buf, 1024, &zlen, 0), 1024);
    EXPECT_EQ(g_ktz.readz_calls, 0u) << "unpaired: a plain read";
    // Setting the flags by hand has the effect of a pairing without running one.
    k->use_readz = 1;
    k->use_writez = 1;
    EXPECT_EQ(bd_preadz(k, buf, 1024, &zlen, 0), 1024);
    EXPECT_EQ(zlen, 512u);
    EXPECT_EQ(bd_pwritez(k, buf, 1024, &zlen, 0), 1024);
    EXPECT_EQ(g_ktz.readz_calls, 1u);
    EXPECT_EQ(g_ktz.writez_calls, 1u);
    bd_close(k);
    // A read-only handle refuses a compressed write with access denied even when its flag is set.
    bd_dev *ro = bd_open2("fakektz://k", OS_O_RO | OS_O_BDEV, &err);
    ASSERT_NE(ro, nullptr);
    ro->use_writez = 1;
    EXPECT_EQ(bd_pwritez(ro, buf, 1024, &zlen, 0), -1);
    EXPECT_EQ(bd_get_last_errno(ro), BD_ERR_ACCESS_DENIED);
    bd_close(ro);
}

TEST(BdZcopy, ExtensionTest) {
    test_util::temp_dir t;
    test_util::write_all(t.file("e"), std::string(6000, 'e'));
    verr_info err{};
    bd_dev *d = bd_open2(t.file("e").c_str(), OS_O_RW, &err);
    ASSERT_NE(d, nullptr);
    // The offset is set first so the test can check that the extension test leaves it at 123.
    ASSERT_EQ(bd_set_offset(d, 123), 0);
    EXPECT_EQ(bd_extend_test(d, 5000, 3000), 0);
    // The extension test must leave the file with its original 6000 bytes.
    EXPECT_EQ(test_util::read_all(t.file("e")), std::string(6000, 'e')) << "size restored";
    EXPECT_EQ(bd_tell(d), 123);
    EXPECT_EQ(bd_extend_test(d, 0, 100), 0);
    bd_close(d);
    test_disk::reset(4096);
    d = bd_open2("testdisk://x", OS_O_RW | OS_O_BDEV, &err);
    ASSERT_NE(d, nullptr);
    // For a test disk the call just succeeds, and no extension is tried.
    EXPECT_EQ(bd_extend_test(d, 4000, 200), 0) << "other drivers are not tested";
    bd_close(d);
}

} // namespace
