// The memory disks through the block layer: the sparse user-memory disk (write, read back,
// holes, the disk's end, percentage sizes against /proc/meminfo) and the size-only disk
// (first sector only, as zeros; sizes checked against the free memory).
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "libblock/bd_dev.h"
#include "libblock/bd_kmem.h"
#include "libblock/bd_mem.h"
#include "libblock/block.h"

namespace {

constexpr uint32_t kRw = OS_O_RW | OS_O_BDEV;
constexpr uint32_t kMemRo = OS_O_RO | OS_O_BDEV;

struct mem_dev_closer {
    void operator()(bd_dev *d) const { bd_close(d); }
};
using mem_dev_ptr = std::unique_ptr<bd_dev, mem_dev_closer>;

mem_dev_ptr open_dev(const std::string &s, uint32_t flags, verr_info *e) {
    *e = verr_info{};
    return mem_dev_ptr(bd_open2(s.c_str(), flags, e));
}

// MemAvailable of /proc/meminfo in bytes, read here independently of the platform layer.
uint64_t mem_available() {
    std::ifstream f("/proc/meminfo");
    std::string key, unit;
    uint64_t kb = 0;
    while (f >> key >> kb) {
        std::getline(f, unit);
        if (key == "MemAvailable:") return kb * 1024;
    }
    return 0;
}

TEST(MemDisk, ProbeTakesOnlyItsHost) {
    ASSERT_EQ(bd_init(), 0);
    struct {
        const char *str;
        const char *drv;
    } cases[] = {
        {"dev://umem_disk?size=1M", "mem"},  {"dev://UMem_Disk?size=1M", "mem"},
        {"dev://kmem_disk?size=1M", "kmem"}, {"DEV://KMEM_DISK?size=1M", "kmem"},
        {"dev://umem_disk2?size=1M", ""},    {"mem://umem_disk?size=1M", ""},
    };
    for (auto &c : cases) {
        EXPECT_EQ(bdrv_mem_probe(c.str, 0, nullptr) == 0, std::string(c.drv) == "mem") << c.str;
        EXPECT_EQ(bdrv_kmem_probe(c.str, 0, nullptr) == 0, std::string(c.drv) == "kmem") << c.str;
        if (*c.drv) {
            EXPECT_STREQ(bd_probe_drv_name(c.str), c.drv) << c.str;
        }
    }
}

TEST(MemDisk, WriteReadBackHolesAndEnd) {
    verr_info e;
    mem_dev_ptr d = open_dev("dev://umem_disk?size=64M", kRw, &e);
    ASSERT_TRUE(d) << verr_info_str(&e);
    const uint64_t size = 64ull << 20;
    ASSERT_EQ(bd_size(d.get()), static_cast<int64_t>(size));
    EXPECT_EQ(bd_get_drv_type(d.get()), static_cast<int32_t>(BDRV_TYPE_MEM));

    // A model of the disk: writes at random sector-aligned and unaligned places, including
    // the last sector, then every written range and the holes between them read back.
    std::vector<uint8_t> model(size, 0);
    std::mt19937_64 rng(7);
    std::vector<uint8_t> buf(300000);
    auto put = [&](uint64_t off, uint32_t n) {
        for (uint32_t i = 0; i < n; i++)
            buf[i] = static_cast<uint8_t>(rng());
        ASSERT_EQ(bd_pwrite(d.get(), buf.data(), n, static_cast<int64_t>(off)),
                  static_cast<int32_t>(n))
            << bd_get_last_error_str(d.get()) << " at " << off;
        std::copy(buf.begin(), buf.begin() + n, model.begin() + static_cast<ptrdiff_t>(off));
    };
    put(0, 4096);
    put(size - 512, 512);
    put(size - 70000, 1000); // unaligned: the layer splits it into sectors
    for (int i = 0; i < 40; i++) {
        uint32_t n = 1 + static_cast<uint32_t>(rng() % 200000);
        put(rng() % (size - n), n);
    }
    std::vector<uint8_t> got(1 << 20);
    for (uint64_t off = 0; off < size; off += got.size()) {
        ASSERT_EQ(bd_pread(d.get(), got.data(), static_cast<uint32_t>(got.size()),
                           static_cast<int64_t>(off)),
                  static_cast<int32_t>(got.size()));
        ASSERT_EQ(memcmp(got.data(), model.data() + off, got.size()), 0) << "at " << off;
    }
    // The last sector reads; one beyond the end is refused by the layer (a fixed-size disk).
    ASSERT_EQ(bd_pread(d.get(), got.data(), 512, static_cast<int64_t>(size - 512)), 512);
    EXPECT_EQ(memcmp(got.data(), model.data() + size - 512, 512), 0);
    EXPECT_LT(bd_pread(d.get(), got.data(), 512, static_cast<int64_t>(size)), 0);
    EXPECT_LT(bd_pwrite(d.get(), got.data(), 1024, static_cast<int64_t>(size - 512)), 0);

    // The driver itself cuts at the end and answers 0 beyond it.
    EXPECT_EQ(bdrv_mem_read(d.get(), d->priv, static_cast<int64_t>(size - 100), got.data(), 512),
              100);
    EXPECT_EQ(bdrv_mem_read(d.get(), d->priv, static_cast<int64_t>(size), got.data(), 512), 0);
    EXPECT_EQ(bdrv_mem_write(d.get(), d->priv, static_cast<int64_t>(size + 512), got.data(), 512),
              0);
    EXPECT_EQ(bdrv_mem_write(d.get(), d->priv, static_cast<int64_t>(size - 10), got.data(), 512),
              10);
}

TEST(MemDisk, ControlCodes) {
    verr_info e;
    mem_dev_ptr d = open_dev("dev://umem_disk?size=1M&sector_size=4096", kRw, &e);
    ASSERT_TRUE(d) << verr_info_str(&e);
    EXPECT_EQ(bd_get_sector_size(d.get()), 4096);
    EXPECT_EQ(bd_get_zmethod(d.get()), 0);
    bd_dev_info_ex ex{};
    ASSERT_EQ(bd_get_dev_info_ex(d.get(), &ex), 0);
    EXPECT_EQ(ex.kind, static_cast<uint32_t>(BD_KIND_BDEV));
    EXPECT_STREQ(ex.bd_type, "mem");
    EXPECT_EQ(ex.size, 1u << 20);
    // The pages are the storage: a flush has nothing to do and succeeds, through the layer too.
    d->errp = {};
    EXPECT_EQ(bdrv_mem_ioctl(d.get(), d->priv, BD_IOCTL_SYNC, nullptr, 0), 0);
    EXPECT_EQ(bd_sync(d.get()), 0);
    EXPECT_EQ(d->errp.code, 0);
    for (uint32_t code : {BD_IOCTL_SET_LENGTH, BD_IOCTL_SEEK}) {
        uint64_t arg[4] = {};
        EXPECT_EQ(bdrv_mem_ioctl(d.get(), d->priv, code, arg, sizeof arg), -1) << code;
        EXPECT_EQ(d->errp.code, BD_ERR_NOT_SUPPORTED) << code;
    }
}

TEST(MemDisk, SizeErrors) {
    struct {
        const char *str;
        verr code;
        const char *text;
    } cases[] = {
        {"dev://umem_disk", BD_ERR_GENERAL, "failed to get mem disk size"},
        {"dev://umem_disk?size=0", BD_ERR_GENERAL, "failed to get mem disk size"},
        {"dev://umem_disk?size=junk", BD_ERR_GENERAL, "failed to get mem disk size"},
        // Beyond what a page table can describe.
        {"dev://umem_disk?size=8E", BD_ERR_NO_MEMORY, nullptr},
        {"dev://kmem_disk", BD_ERR_GENERAL, "failed to get mem disk size"},
        {"dev://kmem_disk?size=1E", BD_ERR_NO_MEMORY, nullptr},
    };
    for (auto &c : cases) {
        verr_info e;
        mem_dev_ptr d = open_dev(c.str, kRw, &e);
        EXPECT_FALSE(d) << c.str;
        EXPECT_EQ(e.code, c.code) << c.str << ": " << verr_info_str(&e);
        if (c.text) {
            EXPECT_STREQ(e.msg, c.text) << c.str;
        }
    }
}

// Sizes below 100 are percentages of MemAvailable; memory moves while the test runs, so the
// size must lie between the shares of the lowest and highest figure seen around the open.
TEST(MemDisk, PercentOfAvailableMemory) {
    for (const char *host : {"umem_disk", "kmem_disk"}) {
        for (int pct : {1, 10, 50}) {
            uint64_t before = mem_available();
            verr_info e;
            mem_dev_ptr d =
                open_dev(std::string("dev://") + host + "?size=" + std::to_string(pct), kMemRo, &e);
            uint64_t after = mem_available();
            ASSERT_TRUE(d) << host << " " << pct << ": " << verr_info_str(&e);
            uint64_t lo = std::min(before, after), hi = std::max(before, after);
            uint64_t slack = 64ull << 20; // other processes of the machine allocate meanwhile
            int64_t size = bd_size(d.get());
            EXPECT_GE(static_cast<uint64_t>(size) + slack * pct / 100, lo / 100 * pct)
                << host << " " << pct;
            EXPECT_LE(static_cast<uint64_t>(size), (hi + slack) / 100 * pct) << host << " " << pct;
        }
    }
}

TEST(KmemDisk, FirstSectorOnlyAsZeros) {
    verr_info e;
    mem_dev_ptr d = open_dev("dev://kmem_disk?size=1M", kMemRo, &e);
    ASSERT_TRUE(d) << verr_info_str(&e);
    EXPECT_EQ(bd_size(d.get()), 1 << 20);
    EXPECT_EQ(bd_get_drv_type(d.get()), static_cast<int32_t>(BDRV_TYPE_KMEM));
    std::vector<uint8_t> buf(4096, 0xAA);
    ASSERT_EQ(bd_pread(d.get(), buf.data(), 512, 0), 512);
    // What the caller's buffer held must not go out as the disk's content.
    EXPECT_EQ(std::count(buf.begin(), buf.begin() + 512, 0), 512);
    EXPECT_EQ(buf[512], 0xAA);
    EXPECT_LT(bd_pread(d.get(), buf.data(), 512, 512), 0);
    EXPECT_LT(bd_pread(d.get(), buf.data(), 1024, 0), 0);
    // Straight to the driver: only exactly one sector at 0.
    EXPECT_EQ(bdrv_kmem_read(d.get(), d->priv, 0, buf.data(), 100), -1);
    EXPECT_EQ(bdrv_kmem_read(d.get(), d->priv, 512, buf.data(), 512), -1);
    bd_dev_info_ex ex{};
    ASSERT_EQ(bd_get_dev_info_ex(d.get(), &ex), 0);
    EXPECT_STREQ(ex.bd_type, "kmem");
    EXPECT_EQ(bd_get_zmethod(d.get()), 0);

    mem_dev_ptr w = open_dev("dev://kmem_disk?size=1M", kRw, &e);
    ASSERT_TRUE(w) << verr_info_str(&e);
    EXPECT_LT(bd_pwrite(w.get(), buf.data(), 512, 0), 0);
}

TEST(KmemDisk, LargerThanFreeMemoryAndCipher) {
    verr_info e;
    uint64_t avail = mem_available();
    ASSERT_GT(avail, 0u);
    std::string big = "dev://kmem_disk?size=" + std::to_string(avail * 4);
    mem_dev_ptr d = open_dev(big, kMemRo, &e);
    EXPECT_FALSE(d);
    EXPECT_EQ(e.code, BD_ERR_NO_MEMORY) << verr_info_str(&e);

    d = open_dev("dev://kmem_disk?size=1M&alg=aes-xts&key=" + std::string(64, '1'), kMemRo, &e);
    EXPECT_FALSE(d);
    EXPECT_STREQ(e.msg, "KMEM_DISK Unsupported encryption");
}

} // namespace
