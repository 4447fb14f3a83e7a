// The size-only memory disk: its size is checked against the free physical memory, but no
// memory is taken for it.
#include "libblock/bd_kmem.h"

#include <cstring>
#include <new>

#include "libblock/bd_internal.h"
#include "libblock/bd_mem.h"
#include "libblock/block.h"
#include "liblog/log2.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/utils/url_query.h"

namespace {

const char *const kKmemTag = "bd_kmem";
bdrv g_kmem_drv;

// The handle's sector size if bd_is_valid_sector_size accepts it, else 512; reads must be exactly
// this long.
uint32_t kmem_sector_of(const bd_dev *dev) {
    return bd_is_valid_sector_size(dev->sector_size) ? dev->sector_size : 512;
}

} // namespace

int bdrv_kmem_probe(const char *str, uint32_t, void *) noexcept {
    return bd_mem_probe_host(str, "kmem_disk");
}

void *bdrv_kmem_open(const char *str, bdrv_open_args *args) noexcept {
    bd_dev *dev = args->dev;
    // A missing size, or a size of 0, is refused.
    uint64_t size = url_get_query_size(str, "size", 0);
    if (size == 0) {
        log_err(kKmemTag, "failed to get mem disk size\n");
        BD_ERR(dev, BD_ERR_GENERAL, "failed to get mem disk size");
        return nullptr;
    }
    // What can be had without swapping: MemAvailable on Linux (see os_mem_get_free).
    uint64_t avail = os_mem_get_free();
    if (avail == 0) {
        log_err(kKmemTag, "failed to get phy memory size\n");
        BD_ERR(dev, BD_ERR_GENERAL, "failed to get phy memory size");
        return nullptr;
    }
    // A size below BD_MEM_PERCENT_LIMIT is a share of avail. Writing avail = q*L + r, the result
    // is q*size + r*size/L, which is avail*size/L rounded down, computed without forming
    // avail*size.
    if (size < BD_MEM_PERCENT_LIMIT) {
        log_dbg(kKmemTag, "memory Percentage mode\n");
        size = avail / BD_MEM_PERCENT_LIMIT * size +
               avail % BD_MEM_PERCENT_LIMIT * size / BD_MEM_PERCENT_LIMIT;
    } else if (size > avail) {
        log_err(kKmemTag, "size=%lld avail=%lld size need <= avail\n", static_cast<long long>(size),
                static_cast<long long>(avail));
        BD_ERR(dev, BD_ERR_NO_MEMORY, "%s", verr2str(BD_ERR_NO_MEMORY));
        return nullptr;
    }
    // The private handle only marks the open: read, write and size never look at it.
    auto *p = new (std::nothrow) bdrv_kmem{};
    if (!p) {
        BD_ERR(dev, BD_ERR_NO_MEMORY, "%s", verr2str(BD_ERR_NO_MEMORY));
        return nullptr;
    }
    // Kind 6 makes the layer treat the device as disk-like, read and written in whole sectors.
    dev->size = size;
    dev->kind = BD_KIND_BDEV;
    return p;
}

int bdrv_kmem_close(void *priv) noexcept {
    delete static_cast<bdrv_kmem *>(priv);
    return 0;
}

int32_t bdrv_kmem_read(bd_dev *dev, void *, int64_t off, void *buf, uint32_t len) noexcept {
    // Only the first sector can be read; the device keeps no data, so it reads as zeros
    // rather than as whatever the caller's buffer held.
    if (off != 0 || len != kmem_sector_of(dev)) {
        BD_ERR(dev, BD_ERR_GENERAL, "%s", verr2str(BD_ERR_GENERAL));
        return -1;
    }
    memset(buf, 0, len);
    return static_cast<int32_t>(len);
}

// The write slot is set, so the layer does not treat the device as read-only; instead, every write
// fails with -1.
int32_t bdrv_kmem_write(bd_dev *dev, void *, int64_t, const void *, uint32_t) noexcept {
    BD_ERR(dev, BD_ERR_GENERAL, "%s", verr2str(BD_ERR_GENERAL));
    return -1;
}

// The size set at open, as it stands in the handle.
int64_t bdrv_kmem_size(bd_dev *dev, void *) noexcept {
    return static_cast<int64_t>(dev->size);
}

int bdrv_kmem_ioctl(bd_dev *dev, void *, uint32_t code, void *arg, uint32_t len) noexcept {
    return bd_mem_ioctl_common(dev, code, arg, len, "kmem");
}

bdrv *bdrv_kmem_get() noexcept {
    g_kmem_drv = bdrv{
        .type = BDRV_TYPE_KMEM,
        .name = "kmem",
        .bdrv_probe = bdrv_kmem_probe,
        .bdrv_open = bdrv_kmem_open,
        .bdrv_close = bdrv_kmem_close,
        .bdrv_read = bdrv_kmem_read,
        .bdrv_write = bdrv_kmem_write,
        .bdrv_size = bdrv_kmem_size,
        .bdrv_ioctl = bdrv_kmem_ioctl,
    };
    return &g_kmem_drv;
}

// No exit hook and no role: strings reach this driver only through probing.
const bd_builtin_driver bd_builtin_kmem = {bdrv_kmem_get, nullptr, BD_ROLE_NONE};
