// The user-memory disk: a sparse paged disk (pages allocated zero-filled on their first write)
// whose size is a byte count with a unit, or a percentage of the free physical memory.
#include "libblock/bd_mem.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "libblock/bd_internal.h"
#include "libblock/block.h"
#include "liblog/log2.h"
#include "libpal/memory/mem_disk.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/utils/url_parser.h"
#include "libpal/utils/url_query.h"

namespace {

bdrv g_mem_drv;

// The count a request may move at off: 0 at or beyond the end, else cut at the end.
uint32_t clamp_len(uint64_t size, int64_t off, uint32_t len) {
    if (off < 0 || static_cast<uint64_t>(off) >= size) return 0;
    uint64_t left = size - static_cast<uint64_t>(off);
    return left < len ? static_cast<uint32_t>(left) : len;
}

} // namespace

int bd_mem_probe_host(const char *str, const char *host) noexcept {
    if (!str || url_get_proto_id(str) != URL_PROTO_DEV) return -1;
    char h[URL_PART_SIZE];
    if (url_get_host(str, h) != 0) return -1;
    return strcasecmp(h, host) == 0 ? 0 : -1;
}

int bd_mem_ioctl_common(bd_dev *dev, uint32_t code, void *arg, uint32_t len,
                        const char *type_name) noexcept {
    return bd_plain_drv_ioctl(dev, code, arg, len, type_name, false);
}

int bdrv_mem_probe(const char *str, uint32_t, void *) noexcept {
    return bd_mem_probe_host(str, "umem_disk");
}

void *bdrv_mem_open(const char *str, bdrv_open_args *args) noexcept {
    bd_dev *dev = args->dev;
    uint64_t size = url_get_query_size(str, "size", 0);
    if (size == 0) {
        BD_ERR(dev, BD_ERR_GENERAL, "failed to get mem disk size");
        return nullptr;
    }
    if (size < BD_MEM_PERCENT_LIMIT) {
        // Free memory is the platform's figure of what can be had without swapping (on Linux
        // MemAvailable, not the much smaller MemFree).
        uint64_t free_b = os_mem_get_free();
        if (free_b > UINT64_MAX / size || free_b * size < BD_MEM_PERCENT_LIMIT) {
            BD_ERR(dev, BD_ERR_GENERAL, "failed to get kmem disk size");
            return nullptr;
        }
        size = free_b * size / BD_MEM_PERCENT_LIMIT;
    }
    auto *p = new (std::nothrow) bdrv_mem{};
    if (!p) {
        BD_ERR(dev, BD_ERR_NO_MEMORY, "%s", verr2str(BD_ERR_NO_MEMORY));
        return nullptr;
    }
    p->disk = mem_disk_alloc(size);
    if (!p->disk) {
        delete p;
        BD_ERR(dev, BD_ERR_NO_MEMORY, "%s", verr2str(BD_ERR_NO_MEMORY));
        return nullptr;
    }
    dev->size = size;
    dev->kind = BD_KIND_BDEV;
    return p;
}

int bdrv_mem_close(void *priv) noexcept {
    auto *p = static_cast<bdrv_mem *>(priv);
    if (!p) return 0;
    mem_disk_free(p->disk);
    delete p;
    return 0;
}

int32_t bdrv_mem_read(bd_dev *dev, void *priv, int64_t off, void *buf, uint32_t len) noexcept {
    mem_disk *d = static_cast<bdrv_mem *>(priv)->disk;
    uint32_t n = clamp_len(d->size, off, len);
    if (n == 0) return 0;
    return static_cast<int32_t>(mem_disk_read(d, buf, n, static_cast<uint64_t>(off)));
}

int32_t bdrv_mem_write(bd_dev *dev, void *priv, int64_t off, const void *buf,
                       uint32_t len) noexcept {
    mem_disk *d = static_cast<bdrv_mem *>(priv)->disk;
    uint32_t n = clamp_len(d->size, off, len);
    if (n == 0) return 0;
    int64_t r = mem_disk_write(d, buf, n, static_cast<uint64_t>(off));
    if (r == MEM_DISK_FULL) {
        // The memory disks of the process hold all the memory they may.
        BD_ERR(dev, VERR_DISK_FULL, "%s", verr2str(VERR_DISK_FULL));
        return -1;
    }
    if (r < 0) {
        BD_ERR(dev, BD_ERR_NO_MEMORY, "%s", verr2str(BD_ERR_NO_MEMORY));
        return -1;
    }
    return static_cast<int32_t>(r);
}

int64_t bdrv_mem_size(bd_dev *, void *priv) noexcept {
    return static_cast<int64_t>(static_cast<bdrv_mem *>(priv)->disk->size);
}

int bdrv_mem_ioctl(bd_dev *dev, void *, uint32_t code, void *arg, uint32_t len) noexcept {
    // The pages are the storage: a write is as stable as it gets once it returns, so a flush
    // has nothing left to do and succeeds.
    if (code == BD_IOCTL_SYNC) return 0;
    return bd_mem_ioctl_common(dev, code, arg, len, "mem");
}

bdrv *bdrv_mem_get() noexcept {
    g_mem_drv = bdrv{
        .type = BDRV_TYPE_MEM,
        .name = "mem",
        .bdrv_probe = bdrv_mem_probe,
        .bdrv_open = bdrv_mem_open,
        .bdrv_close = bdrv_mem_close,
        .bdrv_read = bdrv_mem_read,
        .bdrv_write = bdrv_mem_write,
        .bdrv_size = bdrv_mem_size,
        .bdrv_ioctl = bdrv_mem_ioctl,
    };
    return &g_mem_drv;
}

const bd_builtin_driver bd_builtin_mem = {bdrv_mem_get, nullptr, BD_ROLE_NONE};
