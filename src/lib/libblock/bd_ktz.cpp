// The compressed image driver: ".ktz" paths are opened through the ktz library, whose handle
// reads any range itself; the size follows the image while appends grow it.

#include "libblock/bd_ktz.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "libblock/bd_internal.h"
#include "libblock/block.h"
#include "libktz/libktz.h"
#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/string/str_path.h"
#include "libpal/utils/url_parser.h"

namespace {

// Compared without regard to case against the end of the path in bdrv_ktz_probe; sizeof counts the
// terminating zero, so the probe subtracts one to get 4.
constexpr const char KTZ_EXT[] = ".ktz";
// Text that DEV_INFO copies into the caller's description field.
constexpr const char KTZ_BD_TYPE[] = "bd_type=ktz";

// The driver's private handle: one word holding the image.
struct ktz_holder {
    ktz *h;
};

// Every entry point except probe and open reaches the library handle through this, so priv must be
// the holder that open returned.
ktz *img(void *priv) {
    return static_cast<ktz_holder *>(priv)->h;
}

// The size follows the image as appends grow it. The handle's kind stays that of a file even
// once the image is sealed: the library reads any range itself, so the layer's sector
// splitting is not wanted; ioctl 29 reports the image's own kind.
void track(bd_dev *dev, ktz *h) {
    // A negative size from the library leaves dev->size as it was.
    int64_t n = ktz_size(h);
    if (n >= 0) dev->size = static_cast<uint64_t>(n);
}

int invalid(bd_dev *dev) {
    BD_ERR(dev, BD_ERR_INVALID_PARAM, "%s", verr2str(BD_ERR_INVALID_PARAM));
    return -1;
}

} // namespace

// Claims only file strings whose path can be read now and ends in .ktz in any case: a readable
// a.KTZ matches, while a.ktz.bak or a path that access() cannot read does not.
int bdrv_ktz_probe(const char *str, uint32_t, void *) noexcept {
    if (!str || url_get_proto_id(str) != URL_PROTO_FILE) return -1;
    char path[URL_BUF_SIZE];
    if (url_get_path(str, path, sizeof path) != 0) return -1;
    if (access(path, R_OK) != 0) return -1;
    size_t n = strlen(path);
    const size_t ext = sizeof KTZ_EXT - 1;
    return n >= ext && strcasecmp(path + n - ext, KTZ_EXT) == 0 ? 0 : -1;
}

void *bdrv_ktz_open(const char *str, bdrv_open_args *args) noexcept {
    bd_dev *dev = args->dev;
    char path[URL_BUF_SIZE];
    if (url_get_path(str, path, sizeof path) != 0) {
        invalid(dev);
        return nullptr;
    }
    // The library is given the cleaned path.
    path_clean(path);
    ktz *h = ktz_open(path, args->flags, &dev->errp);
    if (!h) return nullptr;
    // The size is checked before the holder is allocated, so each failure after ktz_open only has
    // to close the image.
    int64_t size = ktz_size(h);
    if (size < 0) {
        log_err(kBlockTag, "ktz_size failed\n");
        ktz_close(h);
        return nullptr;
    }
    // os_malloc0 here pairs with os_free in bdrv_ktz_close.
    auto *p = static_cast<ktz_holder *>(os_malloc0(sizeof(ktz_holder)));
    if (!p) {
        ktz_close(h);
        BD_ERR(dev, BD_ERR_NO_MEMORY, "%s", verr2str(BD_ERR_NO_MEMORY));
        return nullptr;
    }
    p->h = h;
    dev->size = static_cast<uint64_t>(size);
    dev->kind = BD_KIND_FILE;
    // The image's sector size is taken only when the opener left none and bd_is_valid_sector_size
    // accepts it; otherwise sector_size stays 0.
    if (dev->sector_size == 0 && bd_is_valid_sector_size(ktz_get_sector_size(h)))
        dev->sector_size = ktz_get_sector_size(h);
    dev->seekable = 1;
    return p;
}

int bdrv_ktz_close(void *priv) noexcept {
    if (!priv) return 0;
    ktz_close(img(priv));
    os_free(priv);
    return 0;
}

int32_t bdrv_ktz_read(bd_dev *, void *priv, int64_t off, void *buf, uint32_t len) noexcept {
    ktz *h = img(priv);
    // An offset of -1 means the image's current offset: ktz_get_offset supplies it, and the
    // positional read is made there. The other three read and write entry points do the same.
    return ktz_pread(h, off == -1 ? ktz_get_offset(h) : off, buf, len);
}

int32_t bdrv_ktz_readz(bd_dev *, void *priv, int64_t off, void *buf, uint32_t len,
                       uint32_t *zlen) noexcept {
    ktz *h = img(priv);
    return ktz_preadz(h, off == -1 ? ktz_get_offset(h) : off, buf, len, zlen);
}

int32_t bdrv_ktz_write(bd_dev *dev, void *priv, int64_t off, const void *buf,
                       uint32_t len) noexcept {
    ktz *h = img(priv);
    // track runs after every write, whether or not it succeeded, so that dev->size follows
    // appends.
    int32_t r = ktz_pwrite(h, off == -1 ? ktz_get_offset(h) : off, buf, len);
    track(dev, h);
    return r;
}

int32_t bdrv_ktz_writez(bd_dev *dev, void *priv, int64_t off, const void *buf, uint32_t len,
                        uint32_t *zlen) noexcept {
    ktz *h = img(priv);
    // A null zlen is passed on as compressed length 0 rather than refused.
    int32_t r = ktz_pwritez(h, off == -1 ? ktz_get_offset(h) : off, buf, len, zlen ? *zlen : 0);
    track(dev, h);
    return r;
}

int64_t bdrv_ktz_size(bd_dev *, void *priv) noexcept {
    return ktz_size(img(priv));
}

int bdrv_ktz_ioctl(bd_dev *dev, void *priv, uint32_t code, void *arg, uint32_t len) noexcept {
    ktz *h = img(priv);
    switch (code) {
    case BD_IOCTL_SYNC:
        // The truth value from ktz_sync becomes 0 or -1.
        return ktz_sync(h) ? 0 : -1;
    case BD_IOCTL_SET_OFFSET:
        if (!arg || len < sizeof(uint64_t)) return invalid(dev);
        return ktz_set_offset(h, *static_cast<int64_t *>(arg));
    case BD_IOCTL_SEEK: {
        // The layer asks a seekable disk-like device for its position before sector work.
        if (!arg || len < sizeof(bd_seek_param)) return invalid(dev);
        auto *sp = static_cast<bd_seek_param *>(arg);
        // Example: whence SEEK_END, offset 16 and an image of 4096 bytes give base 4096 and to
        // 4112. An unknown whence gives base -1 and an invalid-parameter error.
        int64_t base = sp->whence == SEEK_SET   ? 0
                       : sp->whence == SEEK_CUR ? ktz_get_offset(h)
                       : sp->whence == SEEK_END ? ktz_size(h)
                                                : -1;
        int64_t to = base + static_cast<int64_t>(sp->offset);
        if (base < 0 || to < 0 || ktz_set_offset(h, to) != 0) return invalid(dev);
        sp->result = static_cast<uint64_t>(to);
        return 0;
    }
    case BD_IOCTL_SET_LENGTH: {
        if (!arg || len < sizeof(uint64_t)) return invalid(dev);
        // track follows the truncate so that dev->size shows the new length.
        int r = ktz_truncate(h, *static_cast<int64_t *>(arg)) ? 0 : -1;
        track(dev, h);
        return r;
    }
    case BD_IOCTL_FLUSH_STATE:
        // Returns the result of writing the library's offset cache, as it is.
        return ktz_woff_cache_write_to_file(h);
    case BD_IOCTL_GET_ZMETHOD:
        if (!arg || len < sizeof(uint32_t)) return invalid(dev);
        *static_cast<uint32_t *>(arg) = ktz_get_pack_type(h);
        return 0;
    case BD_IOCTL_GET_KTZ_INFO: {
        if (!arg || len < sizeof(bd_ktz_info)) return invalid(dev);
        auto *info = static_cast<bd_ktz_info *>(arg);
        info->new_image = ktz_is_new(h) ? 1 : 0;
        info->pack_type = ktz_get_pack_type(h);
        info->sector_size = dev->sector_size;
        info->block_len = ktz_get_block_len(h);
        return 0;
    }
    case BD_IOCTL_SET_KTZ_INFO: {
        if (!arg || len < sizeof(bd_ktz_info)) return invalid(dev);
        auto *info = static_cast<bd_ktz_info *>(arg);
        // The pack type is set before the block length. If the block length is refused, the pack
        // type stays changed while both sector sizes keep their old values.
        ktz_set_pack_type(h, info->pack_type);
        if (ktz_set_block_len(h, info->block_len) != 0) return invalid(dev);
        ktz_set_sector_size(h, info->sector_size);
        dev->sector_size = info->sector_size;
        return 0;
    }
    case BD_IOCTL_DEV_INFO: {
        if (!arg || len < sizeof(bd_dev_info)) return invalid(dev);
        auto *info = static_cast<bd_dev_info *>(arg);
        int64_t pos = ktz_get_offset(h);
        if (pos < 0) return invalid(dev);
        // Unlike dev->kind, the kind here is the image's own, from ktz_dev_kind; size is not
        // filled in.
        info->kind = static_cast<uint32_t>(ktz_dev_kind(h));
        info->pos = static_cast<uint64_t>(pos);
        strncpy(info->text, KTZ_BD_TYPE, sizeof info->text - 1);
        return 0;
    }
    default:
        BD_ERR(dev, BD_ERR_NOT_SUPPORTED, "%s", verr2str(BD_ERR_NOT_SUPPORTED));
        return -1;
    }
}

namespace {
// Driver table that bdrv_ktz_get rewrites and returns on each call.
bdrv g_ktz_drv;
}

bdrv *bdrv_ktz_get() noexcept {
    g_ktz_drv = bdrv{
        .type = BDRV_TYPE_KTZ,
        .name = "ktz",
        .bdrv_probe = bdrv_ktz_probe,
        .bdrv_open = bdrv_ktz_open,
        .bdrv_close = bdrv_ktz_close,
        .bdrv_read = bdrv_ktz_read,
        .bdrv_readz = bdrv_ktz_readz,
        .bdrv_write = bdrv_ktz_write,
        .bdrv_writez = bdrv_ktz_writez,
        .bdrv_size = bdrv_ktz_size,
        .bdrv_ioctl = bdrv_ktz_ioctl,
    };
    return &g_ktz_drv;
}

// Listed without an exit hook.
const bd_builtin_driver bd_builtin_ktz = {bdrv_ktz_get, nullptr, BD_ROLE_NONE};
