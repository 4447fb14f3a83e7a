// The control requests the simple drivers answer themselves, called directly on a handle: no
// compression, device information naming the driver, and the failures of a short record or an
// unknown code, as each driver gives them.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "libblock/bd_aff4.h"
#include "libblock/bd_curl.h"
#include "libblock/bd_dev.h"
#include "libblock/bd_kmem.h"
#include "libblock/bd_mem.h"
#include "libblock/bd_vdi.h"
#include "libblock/block.h"

namespace {

TEST(DriverIoctl, SimpleDriversAnswerTheSameRequests) {
    verr_info e{};
    bd_dev *d = bd_open2("dev://umem_disk?size=1M", OS_O_RW, &e);
    ASSERT_NE(d, nullptr) << verr_info_str(&e);
    struct row {
        const char *name;
        int (*ioctl)(bd_dev *, void *, uint32_t, void *, uint32_t) noexcept;
        bool clears_info; // the information record is zeroed before it is filled
        int unknown;      // the result for a code the driver does not take
        bool syncs;       // a flush succeeds (nothing is held back from the storage)
    } rows[] = {
        {"mem", bdrv_mem_ioctl, false, -1, true},
        {"kmem", bdrv_kmem_ioctl, false, -1, false},
        {"curl", bdrv_curl_ioctl, false, -1, false},
        {"vdi", bdrv_vdi_ioctl, true, BD_ERR_NOT_SUPPORTED, false},
        {"aff4", bdrv_aff4_ioctl, true, BD_ERR_NOT_SUPPORTED, false},
    };
    for (const row &r : rows) {
        uint32_t z = 7;
        EXPECT_EQ(r.ioctl(d, nullptr, BD_IOCTL_GET_ZMETHOD, &z, sizeof z), 0) << r.name;
        EXPECT_EQ(z, 0u) << r.name;
        d->errp = {};
        EXPECT_EQ(r.ioctl(d, nullptr, BD_IOCTL_GET_ZMETHOD, &z, 2), -1) << r.name;
        EXPECT_EQ(d->errp.code, BD_ERR_INVALID_PARAM) << r.name;
        bd_dev_info info;
        memset(&info, 0xAB, sizeof info);
        EXPECT_EQ(r.ioctl(d, nullptr, BD_IOCTL_DEV_INFO, &info, sizeof info), 0) << r.name;
        EXPECT_EQ(info.kind, static_cast<uint32_t>(BD_KIND_BDEV)) << r.name;
        EXPECT_EQ(std::string(info.text), std::string("bd_type=") + r.name);
        EXPECT_EQ(info.size, r.clears_info ? 0u : 0xABABABABABABABABull) << r.name;
        d->errp = {};
        EXPECT_EQ(r.ioctl(d, nullptr, BD_IOCTL_DEV_INFO, nullptr, sizeof info), -1) << r.name;
        EXPECT_EQ(d->errp.code, BD_ERR_INVALID_PARAM) << r.name;
        d->errp = {};
        EXPECT_EQ(r.ioctl(d, nullptr, BD_IOCTL_SYNC, nullptr, 0), r.syncs ? 0 : r.unknown)
            << r.name;
        EXPECT_EQ(d->errp.code, r.syncs ? 0 : BD_ERR_NOT_SUPPORTED) << r.name;
        d->errp = {};
        EXPECT_EQ(r.ioctl(d, nullptr, BD_IOCTL_SET_LENGTH, nullptr, 0), r.unknown) << r.name;
        EXPECT_EQ(d->errp.code, BD_ERR_NOT_SUPPORTED) << r.name;
    }
    bd_close(d);
}

} // namespace
