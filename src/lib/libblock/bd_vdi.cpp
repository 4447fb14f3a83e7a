// The VDI driver: local ".vdi" paths opened read-only through the VDI reader, which the
// driver's read, size and control slots call.

#include "libblock/bd_vdi.h"

#include <cstdio>
#include <cstring>

#include "libblock/bd_internal.h"
#include "libblock/bd_path_ext.h"
#include "libblock/block.h"
#include "libpal/string/str_path.h"
#include "libpal/utils/url_parser.h"
#include "libvdi/vdi.h"

namespace {

constexpr const char VDI_EXT[] = ".vdi";

vdi_file *vdi_of(void *priv) {
    return static_cast<vdi_file *>(priv);
}

int vdi_fail(bd_dev *dev, verr code) {
    BD_ERR(dev, code, "%s", verr2str(code));
    // The handle's error record always gets the code; only the not-supported code is also
    // returned, so a write hands it back to the caller, while every other failure answers -1.
    return code == BD_ERR_NOT_SUPPORTED ? code : -1;
}

// Filled by each call of bdrv_vdi_get; bdrv_vdi_ioctl passes its name, so the table must be
// fetched before any control request.
bdrv g_vdi_drv;

} // namespace

int bdrv_vdi_probe(const char *str, uint32_t flags, void *priv) noexcept {
    return bd_local_path_has_ext(str, VDI_EXT) ? 0 : -1;
}

void *bdrv_vdi_open(const char *str, bdrv_open_args *args) noexcept {
    bd_dev *dev = args->dev;
    // Any write or read-write flag refuses the open before the path is parsed, since the write
    // slot always fails.
    if (args->flags & (OS_O_WO | OS_O_RW)) {
        BD_ERR(dev, BD_ERR_WRITE_PROTECT, "oflag=0x%x Only read-only open files are supported",
               args->flags);
        return nullptr;
    }
    char path[URL_BUF_SIZE];
    // A null string, a path that does not parse or an empty path is an invalid parameter.
    if (!str || url_get_path(str, path, sizeof path) != 0 || !path[0]) {
        vdi_fail(dev, BD_ERR_INVALID_PARAM);
        return nullptr;
    }
    path_clean(path);
    vdi_file *h = vdi_open(path, args->flags, &dev->errp);
    // vdi_open records its own failure in dev->errp, so nothing more is recorded here.
    if (!h) return nullptr;
    uint64_t size = vdi_size(h);
    // bdrv_vdi_size returns the size signed, so a size above INT64_MAX is refused, with the reader
    // closed first so the handle does not leak.
    if (size > static_cast<uint64_t>(INT64_MAX)) {
        vdi_close(h);
        BD_ERR(dev, BD_ERR_GENERAL, "failed to get VDI file size");
        return nullptr;
    }
    // Cached at open: reads treat it as the end, and the size slot returns it without asking the
    // reader again.
    dev->size = size;
    dev->kind = BD_KIND_BDEV;
    return h;
}

int bdrv_vdi_close(void *priv) noexcept {
    return priv ? vdi_close(vdi_of(priv)) : -1;
}

int32_t bdrv_vdi_read(bd_dev *dev, void *priv, int64_t off, void *buf, uint32_t len) noexcept {
    if (off < 0) return vdi_fail(dev, BD_ERR_INVALID_PARAM);
    // A read at or past the end moves nothing and returns 0 instead of failing.
    if (static_cast<uint64_t>(off) >= dev->size) return 0;
    // The reader is positioned before each read; any returned position other than off counts as an
    // invalid parameter.
    if (vdi_seek(vdi_of(priv), off, 0) != off) return vdi_fail(dev, BD_ERR_INVALID_PARAM);
    int64_t r = vdi_read(vdi_of(priv), buf, len);
    return r < 0 ? -1 : static_cast<int32_t>(r);
}

int32_t bdrv_vdi_write(bd_dev *dev, void *priv, int64_t off, const void *buf,
                       uint32_t len) noexcept {
    return vdi_fail(dev, BD_ERR_NOT_SUPPORTED);
}

int64_t bdrv_vdi_size(bd_dev *dev, void *priv) noexcept {
    return static_cast<int64_t>(dev->size);
}

int bdrv_vdi_ioctl(bd_dev *dev, void *priv, uint32_t code, void *arg, uint32_t len) noexcept {
    return bd_plain_drv_ioctl(dev, code, arg, len, g_vdi_drv.name, true);
}

bdrv *bdrv_vdi_get() noexcept {
    g_vdi_drv = bdrv{
        .type = BDRV_TYPE_VDI,
        .name = "vdi",
        .bdrv_probe = bdrv_vdi_probe,
        .bdrv_open = bdrv_vdi_open,
        .bdrv_close = bdrv_vdi_close,
        .bdrv_read = bdrv_vdi_read,
        .bdrv_write = bdrv_vdi_write,
        .bdrv_size = bdrv_vdi_size,
        .bdrv_ioctl = bdrv_vdi_ioctl,
    };
    return &g_vdi_drv;
}

const bd_builtin_driver bd_builtin_vdi = {bdrv_vdi_get, nullptr, BD_ROLE_NONE};
