// Control requests on a handle: the layer's own codes, device information, and the codes
// handed to the driver.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "libblock/bd_deps.h"
#include "libblock/bd_internal.h"
#include "libblock/block.h"

namespace {

const char *const kSectorSizeList = "512 1024 2048 4096";
constexpr uint32_t kSectorSizes[] = {512, 1024, 2048, 4096};
const char *const kBdTypePrefix = "bd_type=";

// Succeeds only when the caller's buffer is present and at least `need` bytes long. Otherwise it
// records an invalid-parameter error on the handle, so each case below only has to return -1.
bool arg_ok(bd_dev *dev, const void *arg, uint32_t len, size_t need) {
    if (arg && len >= need) return true;
    BD_ERR(dev, BD_ERR_INVALID_PARAM, "%s", verr2str(BD_ERR_INVALID_PARAM));
    return false;
}

// Hands a code to the driver unchanged. A driver with no ioctl slot gets a not-supported error
// recorded and -1, so every code this layer does not answer itself fails the same way.
int32_t drv_ioctl(bd_dev *dev, uint32_t code, void *arg, uint32_t len) {
    if (!dev->drv->bdrv_ioctl) {
        BD_ERR(dev, BD_ERR_NOT_SUPPORTED, "%s", verr2str(BD_ERR_NOT_SUPPORTED));
        return -1;
    }
    return dev->drv->bdrv_ioctl(dev, dev->priv, code, arg, len);
}

// Codes that change the device are refused on a handle opened without write access. The error is
// recorded on the handle.
bool can_write(bd_dev *dev) {
    if (dev->open_flags & (OS_O_WO | OS_O_RW)) return true;
    BD_ERR(dev, BD_ERR_ACCESS_DENIED, "%s", verr2str(BD_ERR_ACCESS_DENIED));
    return false;
}

// A window narrower than the device: requests in absolute device terms would reach outside.
bool windowed(const bd_dev *dev) {
    // A zero vol_size means the whole device from vol_start. So start 0 with size 0 is not a
    // window, while start 0 with vol_size 4096 on an 8192-byte device is one.
    return dev->vol_start != 0 || (dev->vol_size != 0 && dev->vol_size < dev->size);
}

// The value of key among ";"-separated key=value items, both sides trimmed; "" when absent.
std::string info_item(const char *text, const char *key) {
    // The first matching item wins. For "bd_type=x; info = y" and key "info" the result is "y". An
    // item without "=" is skipped. A trailing ";" gives one more, empty item. p then ends at
    // size()+1, which stops the loop.
    std::string s(text);
    auto trim = [](std::string v) {
        size_t b = v.find_first_not_of(" \t\r\n"), e = v.find_last_not_of(" \t\r\n");
        return b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
    };
    size_t p = 0;
    while (p <= s.size()) {
        size_t e = s.find(';', p);
        if (e == std::string::npos) e = s.size();
        std::string item = s.substr(p, e - p);
        size_t eq = item.find('=');
        if (eq != std::string::npos && trim(item.substr(0, eq)) == key)
            return trim(item.substr(eq + 1));
        p = e + 1;
    }
    return std::string();
}

void copy_text(char *dst, size_t size, const std::string &s) {
    // At most size-1 bytes are copied so the terminator fits. A 10-byte buffer keeps 9 characters.
    // size must be at least 1.
    size_t n = s.size() < size - 1 ? s.size() : size - 1;
    memcpy(dst, s.data(), n);
    dst[n] = 0;
}

// The driver's record with the layer's sector size, position and size; text untouched.
int32_t dev_info_raw(bd_dev *dev, bd_dev_info *info) {
    // Zeroed first so any field the driver leaves unset reads as 0.
    memset(info, 0, sizeof *info);
    if (drv_ioctl(dev, BD_IOCTL_DEV_INFO, info, sizeof *info) < 0) return -1;
    // Terminated here in case the driver filled the text to its last byte.
    info->text[BD_DEV_INFO_TEXT_SIZE - 1] = 0;
    info->sector_size = dev->sector_size;
    // A seekable device's driver reports an absolute position, so the volume start is taken off; a
    // position before the window becomes 0. Otherwise the layer's own offset is used, which
    // bd_set_offset keeps relative to the window already.
    if (dev->seekable)
        info->pos = info->pos > dev->vol_start ? info->pos - dev->vol_start : 0;
    else
        info->pos = dev->offset;
    // The window's size when one is set, else the whole device's.
    info->size = dev->vol_size ? dev->vol_size : dev->size;
    return 0;
}

int32_t dev_info(bd_dev *dev, bd_dev_info *info) {
    if (dev_info_raw(dev, info)) return -1;
    // Keyed text is cut down to its "info" value: "bd_type=file;info=abc" becomes "abc", and
    // "bd_type=file" alone becomes "". info_item has already copied the text into a string, so
    // writing over info->text is done after the read.
    if (strncmp(info->text, kBdTypePrefix, strlen(kBdTypePrefix)) == 0)
        copy_text(info->text, sizeof info->text, info_item(info->text, "info"));
    return 0;
}

int32_t dev_info_ex(bd_dev *dev, bd_dev_info_ex *ex) {
    bd_dev_info info;
    if (dev_info_raw(dev, &info)) return -1;
    memset(ex, 0, sizeof *ex);
    ex->kind = info.kind;
    ex->size_type = bd_size_type_of_kind(info.kind);
    // A sector size other than 512, 1024, 2048 or 4096 is reported as 512.
    ex->sector_size = bd_is_valid_sector_size(info.sector_size) ? info.sector_size : 512;
    ex->vol_start = dev->vol_start;
    ex->size = info.size;
    ex->pos = info.pos;
    ex->size_type_name = bd_size_type_name(ex->size_type);
    // Keyed text is split into its bd_type and info values. Text without the prefix is all info,
    // and bd_type is then named from the device kind.
    if (strncmp(info.text, kBdTypePrefix, strlen(kBdTypePrefix)) == 0) {
        copy_text(ex->bd_type, sizeof ex->bd_type, info_item(info.text, "bd_type"));
        copy_text(ex->info, sizeof ex->info, info_item(info.text, "info"));
    } else {
        copy_text(ex->info, sizeof ex->info, info.text);
        copy_text(ex->bd_type, sizeof ex->bd_type, bd_kind_name(info.kind));
    }
    return 0;
}

} // namespace

// Set by the cached-image layer when it is built: its cache-file naming.
int32_t (*bd_kti_cache_name_fn)(const char *str, char *buf, uint32_t size) noexcept = nullptr;

// Gives -1 for a null string, a null buffer or a zero size, and BD_ERR_NOT_IMPLEMENTED while the
// hook is unset.
int32_t bd_kti_cache_name(const char *str, char *buf, uint32_t size) noexcept {
    if (!str || !buf || !size) return -1;
    if (!bd_kti_cache_name_fn) return BD_ERR_NOT_IMPLEMENTED;
    return bd_kti_cache_name_fn(str, buf, size);
}

int32_t bd_ioctl(bd_dev *dev, uint32_t code, void *arg, uint32_t len) noexcept {
    // Handled before the handle is checked, because the name needs no device.
    if (code == BD_IOCTL_KTI_CACHE_NAME) {
        auto *p = static_cast<bd_kti_name_param *>(arg);
        if (!p || len < sizeof *p) return -1;
        return bd_kti_cache_name(p->str, p->buf, p->size);
    }
    BD_CHECK(dev, -1);
    // The remote file server runs these itself.
    if (dev->drv->type == BDRV_TYPE_KTSD &&
        (code == BD_IOCTL_IS_FILE_DRV || code == BD_IOCTL_PWRITEX ||
         code == BD_IOCTL_PWRITEX_INIT || code == BD_IOCTL_HASH_ALGS))
        return drv_ioctl(dev, code, arg, len);
    switch (code) {
    case BD_IOCTL_SET_OFFSET:
        // The offset is relative to the volume; bd_set_offset adds the volume start.
        if (!arg_ok(dev, arg, len, sizeof(uint64_t))) return -1;
        return bd_set_offset(dev, *static_cast<int64_t *>(arg));
    case BD_IOCTL_GET_OFFSET:
    case BD_IOCTL_GET_SECTOR_SIZE:
    case BD_IOCTL_GET_SIZE_TYPE: {
        // GET_OFFSET needs 8 bytes and the other two need 4. All three are read through
        // dev_info_ex, so they match the extended record: the position relative to the window, the
        // sector size defaulted to 512, and the size type taken from the kind.
        if (!arg_ok(dev, arg, len, code == BD_IOCTL_GET_OFFSET ? 8 : 4)) return -1;
        bd_dev_info_ex ex;
        if (dev_info_ex(dev, &ex)) return -1;
        if (code == BD_IOCTL_GET_OFFSET)
            *static_cast<uint64_t *>(arg) = ex.pos;
        else
            *static_cast<uint32_t *>(arg) =
                code == BD_IOCTL_GET_SECTOR_SIZE ? ex.sector_size : ex.size_type;
        return 0;
    }
    case BD_IOCTL_GET_VOLUME: {
        if (!arg_ok(dev, arg, len, sizeof(bd_volume))) return -1;
        auto *v = static_cast<bd_volume *>(arg);
        // Start 0 with size 0 is the whole device.
        v->start = dev->vol_start;
        v->size = dev->vol_size;
        return 0;
    }
    // Gives 1 only for the file driver type. Remote file server handles were already sent to their
    // driver above.
    case BD_IOCTL_IS_FILE_DRV:
        if (!arg_ok(dev, arg, len, sizeof(uint32_t))) return -1;
        *static_cast<uint32_t *>(arg) = dev->drv->type == BDRV_TYPE_FILE ? 1 : 0;
        return 0;
    case BD_IOCTL_PWRITEX: {
        if (!arg_ok(dev, arg, len, sizeof(bd_pwritex_param))) return -1;
        auto *p = static_cast<bd_pwritex_param *>(arg);
        if (!can_write(dev)) return -1;
        // BD_IOCTL_PWRITEX_INIT must have prepared the writer first; without it the write is
        // refused.
        if (!dev->pwritex) {
            BD_ERR(dev, BD_ERR_INVALID_PARAM, "pattern writer not prepared");
            return -1;
        }
        // The writer goes through bd_pwrite, which adds the volume start itself.
        return bdx_pwritex_exec(dev, p->length, p->offset);
    }
    case BD_IOCTL_PWRITEX_INIT: {
        if (!arg_ok(dev, arg, len, sizeof(bd_pwritex_init_param))) return -1;
        auto *p = static_cast<bd_pwritex_init_param *>(arg);
        return bdx_pwritex_init(dev, p->pattern, p->buf_size);
    }
    // Reports every algorithm the layer offers. Remote file server handles asked their own driver
    // above instead.
    case BD_IOCTL_HASH_ALGS:
        if (!arg_ok(dev, arg, len, sizeof(uint64_t))) return -1;
        *static_cast<uint64_t *>(arg) = BD_HASH_ALGS_ALL;
        return 0;
    case BD_IOCTL_DEV_INFO:
        if (!arg_ok(dev, arg, len, sizeof(bd_dev_info))) return -1;
        return dev_info(dev, static_cast<bd_dev_info *>(arg));
    case BD_IOCTL_GET_DEV_INFO:
        if (!arg_ok(dev, arg, len, sizeof(bd_dev_info_ex))) return -1;
        return dev_info_ex(dev, static_cast<bd_dev_info_ex *>(arg));
    case BD_IOCTL_COPY_ERROR:
        if (!arg_ok(dev, arg, len, sizeof(verr_info))) return -1;
        verr_info_copy(static_cast<verr_info *>(arg), &dev->errp);
        return 0;
    case BD_IOCTL_GET_NAME:
        // The caller receives dev->name itself, not a copy of its characters.
        if (!arg_ok(dev, arg, len, sizeof(const char *))) return -1;
        *static_cast<const char **>(arg) = dev->name;
        return 0;
    // Driver codes that change the device: only on a handle opened for writing. Absolute
    // device terms (length, packed extents) would reach past a volume's window.
    case BD_IOCTL_SET_LENGTH:
    // Setting the length, the KTZ info and chain writes need write access and then fall through to
    // the window check. SET_KTZ_INFO is exempt from that check, and a chain read gets only the
    // window check.
    case BD_IOCTL_SET_KTZ_INFO:
    case BD_IOCTL_CHAIN_WRITE:
        if (!can_write(dev)) return -1;
        [[fallthrough]];
    case BD_IOCTL_CHAIN_READ:
        if (code != BD_IOCTL_SET_KTZ_INFO && windowed(dev)) {
            BD_ERR(dev, BD_ERR_ACCESS_DENIED, "code %u not allowed inside a volume window", code);
            return -1;
        }
        return drv_ioctl(dev, code, arg, len);
    // Every other code, such as sync or reading KTZ info, goes to the driver untouched.
    default:
        return drv_ioctl(dev, code, arg, len);
    }
}

int64_t bd_size(bd_dev *dev) noexcept {
    BD_CHECK(dev, -1);
    // A window's size is used before asking the driver. A driver with no size slot gives -1.
    if (dev->vol_size) return static_cast<int64_t>(dev->vol_size);
    return dev->drv->bdrv_size ? dev->drv->bdrv_size(dev, dev->priv) : -1;
}

int32_t bd_ftruncate(bd_dev *dev, uint64_t len) noexcept {
    // Passing through bd_ioctl applies the write-access and window checks. len is an absolute
    // device length.
    return bd_ioctl(dev, BD_IOCTL_SET_LENGTH, &len, sizeof len);
}

int32_t bd_sync(bd_dev *dev) noexcept {
    return bd_ioctl(dev, BD_IOCTL_SYNC, nullptr, 0);
}

int64_t bd_tell(bd_dev *dev) noexcept {
    uint64_t pos = 0;
    // The position is relative to the window start.
    if (bd_ioctl(dev, BD_IOCTL_GET_OFFSET, &pos, sizeof pos) < 0) return -1;
    return static_cast<int64_t>(pos);
}

int32_t bd_get_sector_size(bd_dev *dev) noexcept {
    uint32_t ss = 0;
    int32_t r = bd_ioctl(dev, BD_IOCTL_GET_SECTOR_SIZE, &ss, sizeof ss);
    // A negative status passes through; otherwise the result is the sector size.
    return r < 0 ? r : static_cast<int32_t>(ss);
}

int32_t bd_get_dev_info(bd_dev *dev, bd_dev_info *info) noexcept {
    return bd_ioctl(dev, BD_IOCTL_DEV_INFO, info, sizeof *info);
}

int32_t bd_get_dev_info_ex(bd_dev *dev, bd_dev_info_ex *info) noexcept {
    return bd_ioctl(dev, BD_IOCTL_GET_DEV_INFO, info, sizeof *info);
}

int32_t bd_get_volume(bd_dev *dev, bd_volume *vol) noexcept {
    return bd_ioctl(dev, BD_IOCTL_GET_VOLUME, vol, sizeof *vol);
}

int32_t bd_is_file_drv(bd_dev *dev) noexcept {
    uint32_t v = 0;
    int32_t r = bd_ioctl(dev, BD_IOCTL_IS_FILE_DRV, &v, sizeof v);
    // Only the low byte of the driver's answer is returned.
    return r < 0 ? r : static_cast<int32_t>(v & 0xFF);
}

int32_t bd_chain_pread(bd_dev *dev, const void *list, uint32_t list_bytes, void *buf,
                       uint32_t buf_size) noexcept {
    bd_chain_param p{list, list_bytes, buf, buf_size};
    return bd_ioctl(dev, BD_IOCTL_CHAIN_READ, &p, sizeof p);
}

int32_t bd_chain_pwrite(bd_dev *dev, const void *list, uint32_t list_bytes, void *buf,
                        uint32_t buf_size) noexcept {
    bd_chain_param p{list, list_bytes, buf, buf_size};
    return bd_ioctl(dev, BD_IOCTL_CHAIN_WRITE, &p, sizeof p);
}

// Must come before bd_pwritex on the same handle.
int32_t bd_pwritex_init(bd_dev *dev, uint32_t pattern, uint32_t buf_size) noexcept {
    bd_pwritex_init_param p{pattern, buf_size};
    return bd_ioctl(dev, BD_IOCTL_PWRITEX_INIT, &p, sizeof p);
}

int32_t bd_pwritex(bd_dev *dev, uint32_t word, uint32_t len, int64_t off) noexcept {
    BD_CHECK(dev, -1);
    // A negative offset is refused here because the parameter carries it unsigned. The offset is
    // relative to the volume.
    if (off < 0) {
        BD_ERR(dev, BD_ERR_INVALID_PARAM, "%s", verr2str(BD_ERR_INVALID_PARAM));
        return -1;
    }
    bd_pwritex_param p{word, static_cast<uint64_t>(off), len};
    return bd_ioctl(dev, BD_IOCTL_PWRITEX, &p, sizeof p);
}

int32_t bd_get_dev_id(const bd_dev *dev, bd_dev_id *out) noexcept {
    BD_CHECK(dev, -1);
    *out = dev->dev_id;
    return 0;
}

int32_t bd_get_drv_type(const bd_dev *dev) noexcept {
    BD_CHECK(dev, -1);
    return static_cast<int32_t>(dev->drv->type);
}

const char *bd_get_drv_name(const bd_dev *dev) noexcept {
    BD_CHECK(dev, nullptr);
    return dev->drv->name;
}

int32_t bd_get_zmethod(bd_dev *dev) noexcept {
    uint32_t m = 0;
    if (bd_ioctl(dev, BD_IOCTL_GET_ZMETHOD, &m, sizeof m) < 0) return -1;
    return static_cast<int32_t>(m);
}

int32_t bd_get_ktz_info(bd_dev *dev, bd_ktz_info *info) noexcept {
    return bd_ioctl(dev, BD_IOCTL_GET_KTZ_INFO, info, sizeof *info);
}

int32_t bd_set_ktz_info(bd_dev *dev, bd_ktz_info *info) noexcept {
    return bd_ioctl(dev, BD_IOCTL_SET_KTZ_INFO, info, sizeof *info);
}

int32_t bd_copy_error(bd_dev *dev, verr_info *out) noexcept {
    return bd_ioctl(dev, BD_IOCTL_COPY_ERROR, out, sizeof *out);
}

const char *bd_kind_name(uint32_t kind) noexcept {
    switch (kind) {
    case BD_KIND_DEV:
        return "dev";
    case BD_KIND_NAMED_FILE:
        return "file";
    case BD_KIND_DISK:
        return "disk";
    case BD_KIND_BDEV:
        return "bdev";
    default:
        // An unknown kind is named "file", the same as a named file.
        return "file";
    }
}

uint32_t bd_size_type_of_kind(uint32_t kind) noexcept {
    // Disk kinds have a fixed size, a plain file can be extended, and anything else is unlimited.
    if (bd_kind_is_disk(kind)) return BLOCK_SIZE_FIXED;
    if (kind == BD_KIND_FILE) return BLOCK_SIZE_EXTENSIBLE;
    return BLOCK_SIZE_UNLIMITED;
}

const char *bd_size_type_name(uint32_t size_type) noexcept {
    switch (size_type) {
    case BLOCK_SIZE_FIXED:
        return "fixed size type";
    case BLOCK_SIZE_EXTENSIBLE:
        return "extensible size type";
    case BLOCK_SIZE_UNLIMITED:
        return "unlimited size type";
    default:
        return "error size type";
    }
}

bool bd_is_valid_sector_size(uint32_t size) noexcept {
    for (uint32_t s : kSectorSizes)
        if (s == size) return true;
    return false;
}

const char *bd_sector_size_list() noexcept {
    return kSectorSizeList;
}

uint32_t bd_sector_size_at(int32_t pos) noexcept {
    // Positions are 1-based: 1 gives 512 and 4 gives 4096. Any other position gives 0.
    return pos >= 1 && pos <= 4 ? kSectorSizes[pos - 1] : 0;
}

// A minimal ioctl for drivers with no codes of their own. It reports zmethod 0, and device info as
// kind bdev with "bd_type=<name>". With image set it zeroes the record first and answers unknown
// codes with BD_ERR_NOT_SUPPORTED rather than -1. Without image the record is not cleared here.
int bd_plain_drv_ioctl(bd_dev *dev, uint32_t code, void *arg, uint32_t len, const char *name,
                       bool image) noexcept {
    switch (code) {
    case BD_IOCTL_GET_ZMETHOD:
        if (!arg || len < sizeof(uint32_t)) break;
        *static_cast<uint32_t *>(arg) = 0;
        return 0;
    case BD_IOCTL_DEV_INFO: {
        if (!arg || len < sizeof(bd_dev_info)) break;
        auto *info = static_cast<bd_dev_info *>(arg);
        if (image) memset(info, 0, sizeof *info);
        info->kind = BD_KIND_BDEV;
        snprintf(info->text, sizeof info->text, "%s%s", kBdTypePrefix, name);
        return 0;
    }
    default:
        BD_ERR(dev, BD_ERR_NOT_SUPPORTED, "%s", verr2str(BD_ERR_NOT_SUPPORTED));
        return image ? BD_ERR_NOT_SUPPORTED : -1;
    }
    // Reached only from the two cases whose argument check failed.
    BD_ERR(dev, BD_ERR_INVALID_PARAM, "%s", verr2str(BD_ERR_INVALID_PARAM));
    return -1;
}
