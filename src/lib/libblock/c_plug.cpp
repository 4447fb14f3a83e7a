// The comm-plugin adapter's driver slots: each call looks at the table's kind and forwards to
// a driver's operation record or to a loaded disk plug-in, turning its failures into statuses.

#include "libblock/c_plug.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "libblock/bd_internal.h"
#include "libblock/bd_plug.h"
#include "libblock/block.h"
#include "liblog/log2.h"

namespace {

const comm_plugin_ops *ops_of(const void *table) {
    return static_cast<const comm_plugin_ops *>(table);
}

// The first word is read by memcpy, so either kind of table can be told apart without knowing
// which struct it is.
uint32_t table_kind(const void *table) {
    uint32_t k;
    memcpy(&k, table, sizeof k);
    return k;
}

const kt_disk_plug *plug_of(const void *table) {
    return static_cast<const kt_disk_plug *>(table);
}

bool is_plug(const comm_plugin *p) {
    return table_kind(p->table) == COMM_PLUGIN_KIND_DISK_PLUG;
}

// A plug-in's failure: the status of its last errno, with that status's text.
int plug_error(bd_dev *dev, const comm_plugin *p) {
    // Always returns -1. A last errno of 0 or below is reported as EIO's status.
    int32_t eno = plug_of(p->table)->kt_disk_plug_last_errno(p->h);
    // A failure is never reported as success, whatever the plug-in says.
    verr code = eno > 0 ? os_verr_get(eno) : 0;
    if (code == 0) code = os_verr_get(EIO);
    BD_ERR(dev, code, "%s", verr2str(code));
    return -1;
}

// Opens a plug-in's device; the plug-in's text is the failure's text.
void *disk_plug_open(const char *str, bdrv_open_args *args) {
    bd_dev *dev = args->dev;
    const kt_disk_plug *dp = plug_of(args->drv_priv);
    // The plug-in writes its failure text here. It is terminated in case the text fills the
    // buffer.
    char text[KT_DISK_PLUG_ERR_SIZE] = "";
    void *h = dp->kt_disk_plug_open(str, args->flags, text);
    if (!h) {
        text[sizeof text - 1] = 0;
        BD_ERR(dev, BD_ERR_GENERAL, "%s", text);
        return nullptr;
    }
    // The device starts as an extensible file and becomes a bdev only when the plug-in says its
    // size is fixed. Being a bdev also turns on the write clamping in comm_plugin_write.
    comm_plugin *p = new (std::nothrow) comm_plugin{h, BD_KIND_FILE, dp};
    if (!p) {
        dp->kt_disk_plug_close(h);
        BD_ERR(dev, BD_ERR_NO_MEMORY, "%s", verr2str(BD_ERR_NO_MEMORY));
        return nullptr;
    }
    if (dp->kt_disk_plug_is_fixed_size(h)) {
        p->kind = BD_KIND_BDEV;
        dev->kind = p->kind;
    }
    // Size and sector size are read once at open. Reads clamp to dev->size, and plug-in writes to
    // a growing device raise it through grow_to.
    dev->size = dp->kt_disk_plug_fsize(h);
    dev->sector_size = dp->kt_disk_plug_sector_size(h);
    return p;
}

// After a write past the end of a device that grows, the device is as large as what was
// written; a window that followed the device's end follows it still.
void grow_to(bd_dev *dev, uint64_t end) {
    // With vol_start 100, size 1000 and vol_size 900 (a window to the end), a write ending at 1500
    // gives vol_size 1400 and size 1500. A fixed window, or one that stops short of the end, keeps
    // its size.
    if (end <= dev->size) return;
    if (!dev->vol_fixed && dev->vol_start <= dev->size &&
        dev->vol_size == dev->size - dev->vol_start)
        dev->vol_size = end - dev->vol_start;
    dev->size = end;
}

int not_supported(bd_dev *dev) {
    BD_ERR(dev, BD_ERR_NOT_SUPPORTED, "%s", verr2str(BD_ERR_NOT_SUPPORTED));
    // Returns the status itself, unlike plug_invalid, which returns -1.
    return BD_ERR_NOT_SUPPORTED;
}

int plug_invalid(bd_dev *dev) {
    BD_ERR(dev, BD_ERR_INVALID_PARAM, "%s", verr2str(BD_ERR_INVALID_PARAM));
    return -1;
}

// Writes "bd_type=<name>". For an ops table whose info gives non-empty text it appends
// ";info=<text>", the keyed form the block layer's device info splits apart.
int dev_info(bd_dev *dev, const comm_plugin *p, void *arg, uint32_t len) {
    if (!arg || len < sizeof(bd_dev_info)) return plug_invalid(dev);
    const comm_plugin_ops *ops = ops_of(p->table);
    auto *info = static_cast<bd_dev_info *>(arg);
    memset(info, 0, sizeof *info);
    info->kind = p->kind;
    const char *name = is_plug(p) ? plug_of(p->table)->name : ops->drv->name;
    int n = snprintf(info->text, sizeof info->text, "bd_type=%s", name);
    // n is the length snprintf wanted. n smaller than the buffer means the prefix fit whole, so
    // info->text+n stays inside the buffer.
    if (!is_plug(p) && ops->info && n > 0 && (size_t)n < sizeof info->text) {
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
    if (table_kind(table) == COMM_PLUGIN_KIND_DISK_PLUG) return disk_plug_open(str, args);
    if (table_kind(table) != COMM_PLUGIN_KIND_OPS) {
        plug_invalid(dev);
        return nullptr;
    }
    const comm_plugin_ops *ops = ops_of(table);
    // On failure the table's open fills the handle's error record itself, so nothing more is
    // recorded here.
    void *h = ops->open(str, args->flags, args->user_arg, &dev->errp, args->name);
    if (!h) return nullptr;
    // An ops device is a bdev unless the table's dev_kind says otherwise.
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
    // A failing dev_id leaves the id all zero rather than partly filled.
    if (ops->dev_id && ops->dev_id(h, &dev->dev_id) < 0) dev->dev_id = bd_dev_id{};
    return p;
}

int comm_plugin_close(void *priv) noexcept {
    auto *p = static_cast<comm_plugin *>(priv);
    if (!p) return -1;
    // The adapter handle is freed whatever the table's close returns, and that result is passed
    // on.
    int r =
        is_plug(p) ? plug_of(p->table)->kt_disk_plug_close(p->h) : ops_of(p->table)->close(p->h);
    delete p;
    return r;
}

int32_t comm_plugin_read(bd_dev *dev, void *priv, int64_t off, void *buf, uint32_t len) noexcept {
    auto *p = static_cast<comm_plugin *>(priv);
    if (off < 0) return plug_invalid(dev);
    // Reads at or past dev->size give 0 bytes, and longer reads are cut at the end. For example,
    // size 1000, off 900 and len 512 read 100 bytes.
    if ((uint64_t)off >= dev->size) return 0;
    uint64_t n = std::min<uint64_t>(len, dev->size - (uint64_t)off);
    if (is_plug(p)) {
        int64_t r = plug_of(p->table)->kt_disk_plug_pread(p->h, buf, (size_t)n, (uint64_t)off);
        // A plug-in that claims more bytes than were asked for is capped at n.
        return r < 0 ? plug_error(dev, p) : (int32_t)std::min<uint64_t>((uint64_t)r, n);
    }
    int64_t r = ops_of(p->table)->pread(p->h, buf, (size_t)n, (uint64_t)off);
    // An ops failure gives -1, with no error recorded here.
    return r < 0 ? -1 : (int32_t)r;
}

int32_t comm_plugin_write(bd_dev *dev, void *priv, int64_t off, const void *buf,
                          uint32_t len) noexcept {
    auto *p = static_cast<comm_plugin *>(priv);
    if (off < 0) return plug_invalid(dev);
    uint64_t n = len;
    // Only a bdev has a fixed end. A write that starts past it is logged and gives 0, and one that
    // crosses it is cut at the end. Other kinds may write past dev->size.
    if (p->kind == BD_KIND_BDEV) {
        if ((uint64_t)off > dev->size) {
            log_err(kBlockTag, "roffset=%ld > fsize=%ld\n", (long)off, (long)dev->size);
            return 0;
        }
        n = std::min<uint64_t>(n, dev->size - (uint64_t)off);
        if (n == 0) return 0;
    }
    if (is_plug(p)) {
        int64_t r = plug_of(p->table)->kt_disk_plug_pwrite(p->h, buf, (size_t)n, (uint64_t)off);
        if (r < 0) return plug_error(dev, p);
        r = (int64_t)std::min<uint64_t>((uint64_t)r, n);
        // Growth is tracked only for plug-in writes to a device that is not a bdev; ops writes
        // leave dev->size as it was.
        if (p->kind != BD_KIND_BDEV) grow_to(dev, (uint64_t)off + (uint64_t)r);
        return (int32_t)r;
    }
    int64_t r = ops_of(p->table)->pwrite(p->h, buf, (size_t)n, (uint64_t)off);
    return r < 0 ? -1 : (int32_t)r;
}

int64_t comm_plugin_size(bd_dev *dev, void *priv) noexcept {
    // The size cached at open or raised by writes; the table is not asked.
    return (int64_t)dev->size;
}

int comm_plugin_ioctl(bd_dev *dev, void *priv, uint32_t code, void *arg, uint32_t len) noexcept {
    auto *p = static_cast<comm_plugin *>(priv);
    const comm_plugin_ops *ops = ops_of(p->table);
    switch (code) {
    case BD_IOCTL_SYNC:
        if (is_plug(p)) {
            const kt_disk_plug *dp = plug_of(p->table);
            if (!dp->kt_disk_plug_sync) return not_supported(dev);
            return dp->kt_disk_plug_sync(p->h) < 0 ? plug_error(dev, p) : 0;
        }
        if (!ops->sync) return not_supported(dev);
        return ops->sync(p->h) < 0 ? -1 : 0;
    case BD_IOCTL_GET_ZMETHOD:
        // The method is always reported as 0 here.
        if (!arg || len < sizeof(uint32_t)) return plug_invalid(dev);
        *static_cast<uint32_t *>(arg) = 0;
        return 0;
    case BD_IOCTL_DEV_INFO:
        return dev_info(dev, p, arg, len);
    default:
        // Any other code gives the not-supported status, not -1.
        return not_supported(dev);
    }
}

bdrv comm_plugin_drv(uint32_t type, void *priv, const char *name, const char *const *exts,
                     uint32_t open_modes,
                     int (*probe)(const char *str, uint32_t flags, void *priv)) noexcept {
    return bdrv{
        .type = type,
        .priv = priv,
        .name = name,
        .exts = exts,
        .open_modes = open_modes,
        .bdrv_probe = probe,
        .bdrv_open = comm_plugin_open,
        .bdrv_close = comm_plugin_close,
        .bdrv_read = comm_plugin_read,
        .bdrv_readz = nullptr,
        .bdrv_write = comm_plugin_write,
        .bdrv_writez = nullptr,
        .bdrv_size = comm_plugin_size,
        .bdrv_ioctl = comm_plugin_ioctl,
    };
}
