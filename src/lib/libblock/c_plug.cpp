#include "libblock/c_plug.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "libblock/bd_internal.h"
#include "libblock/block.h"
#include "liblog/log2.h"

namespace {

const comm_plugin_ops *ops_of(const void *table) {
    return static_cast<const comm_plugin_ops *>(table);
}

uint32_t table_kind(const void *table) {
    uint32_t k;
    memcpy(&k, table, sizeof k);
    return k;
}

// Disk plug-in tables are served by the plug-in loader; until it is part of the layer no
// such table reaches the adapter.
void *disk_plug_missing(bd_dev *dev) {
    BD_ERR(dev, BD_ERR_NOT_SUPPORTED, "disk plug-ins are not supported");
    return nullptr;
}

int not_supported(bd_dev *dev) {
    BD_ERR(dev, BD_ERR_NOT_SUPPORTED, "%s", verr2str(BD_ERR_NOT_SUPPORTED));
    return BD_ERR_NOT_SUPPORTED;
}

int plug_invalid(bd_dev *dev) {
    BD_ERR(dev, BD_ERR_INVALID_PARAM, "%s", verr2str(BD_ERR_INVALID_PARAM));
    return -1;
}

int dev_info(bd_dev *dev, const comm_plugin *p, void *arg, uint32_t len) {
    if (!arg || len < sizeof(bd_dev_info)) return plug_invalid(dev);
    const comm_plugin_ops *ops = ops_of(p->table);
    auto *info = static_cast<bd_dev_info *>(arg);
    memset(info, 0, sizeof *info);
    info->kind = p->kind;
    int n = snprintf(info->text, sizeof info->text, "bd_type=%s", ops->drv->name);
    if (ops->info && n > 0 && (size_t)n < sizeof info->text) {
        char text[COMM_PLUGIN_INFO_SIZE] = "";
        ops->info(p->h, text, sizeof text);
        text[sizeof text - 1] = 0;
        if (text[0])
            snprintf(info->text + n, sizeof info->text - (size_t)n, ";%s=%s", "info", text);
    }
    return 0;
}

} // namespace

void *comm_plugin_open(const char *str, bdrv_open_args *args) noexcept {
    bd_dev *dev = args->dev;
    const void *table = args->drv_priv;
    if (!table) {
        plug_invalid(dev);
        return nullptr;
    }
    if (table_kind(table) != COMM_PLUGIN_KIND_OPS) return disk_plug_missing(dev);
    const comm_plugin_ops *ops = ops_of(table);
    void *h = ops->open(str, args->flags, args->user_arg, &dev->errp, args->name);
    if (!h) return nullptr;
    comm_plugin *p = new (std::nothrow) comm_plugin{h, BD_KIND_BDEV, table};
    if (!p) {
        ops->close(h);
        BD_ERR(dev, BD_ERR_NO_MEMORY, "%s", verr2str(BD_ERR_NO_MEMORY));
        return nullptr;
    }
    if (ops->dev_kind) {
        p->kind = ops->dev_kind(h);
        dev->kind = p->kind;
    }
    dev->size = ops->size(h);
    dev->sector_size = ops->sector_size(h);
    return p;
}

int comm_plugin_close(void *priv) noexcept {
    auto *p = static_cast<comm_plugin *>(priv);
    if (!p) return -1;
    int r = ops_of(p->table)->close(p->h);
    delete p;
    return r;
}

int32_t comm_plugin_read(bd_dev *dev, void *priv, int64_t off, void *buf, uint32_t len) noexcept {
    auto *p = static_cast<comm_plugin *>(priv);
    if (off < 0) return plug_invalid(dev);
    if ((uint64_t)off >= dev->size) return 0;
    uint64_t n = std::min<uint64_t>(len, dev->size - (uint64_t)off);
    int64_t r = ops_of(p->table)->pread(p->h, buf, (size_t)n, (uint64_t)off);
    return r < 0 ? -1 : (int32_t)r;
}

int32_t comm_plugin_write(bd_dev *dev, void *priv, int64_t off, const void *buf,
                          uint32_t len) noexcept {
    auto *p = static_cast<comm_plugin *>(priv);
    if (off < 0) return plug_invalid(dev);
    uint64_t n = len;
    if (p->kind == BD_KIND_BDEV) {
        if ((uint64_t)off > dev->size) {
            log_err(kBlockTag, "roffset=%ld > fsize=%ld\n", (long)off, (long)dev->size);
            return 0;
        }
        n = std::min<uint64_t>(n, dev->size - (uint64_t)off);
        if (n == 0) return 0;
    }
    int64_t r = ops_of(p->table)->pwrite(p->h, buf, (size_t)n, (uint64_t)off);
    return r < 0 ? -1 : (int32_t)r;
}

int64_t comm_plugin_size(bd_dev *dev, void *priv) noexcept {
    return (int64_t)dev->size;
}

int comm_plugin_ioctl(bd_dev *dev, void *priv, uint32_t code, void *arg, uint32_t len) noexcept {
    auto *p = static_cast<comm_plugin *>(priv);
    const comm_plugin_ops *ops = ops_of(p->table);
    switch (code) {
    case BD_IOCTL_SYNC:
        if (!ops->sync) return not_supported(dev);
        return ops->sync(p->h) < 0 ? -1 : 0;
    case BD_IOCTL_GET_ZMETHOD:
        if (!arg || len < sizeof(uint32_t)) return plug_invalid(dev);
        *static_cast<uint32_t *>(arg) = 0;
        return 0;
    case BD_IOCTL_DEV_INFO:
        return dev_info(dev, p, arg, len);
    default:
        return not_supported(dev);
    }
}
