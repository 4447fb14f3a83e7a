// Opening a device string into a handle, closing it, and the handle's last error.
#include <cstring>
#include <memory>
#include <string.h>

#include "libblock/bd_deps.h"
#include "libblock/bd_dev.h"
#include "libblock/bd_internal.h"
#include "libblock/bd_thread_io.h"
#include "libblock/block.h"
#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_file_flags.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/url_parser.h"
#include "libpal/utils/url_query.h"
#include "libpal/utils/url_time.h"

const char *const kBlockTag = "block2";

namespace {

// Flags that give access; the query may only repeat those the caller already gave.
constexpr uint32_t kAccessFlags =
    OS_O_WO | OS_O_RW | OS_O_CREAT | OS_O_TRUNC | OS_O_APPEND | OS_O_EXCL;
// Flags that change how the path text is read: never taken from the query.
constexpr uint32_t kPathFlags = OS_O_NAME_ZZ_END | OS_O_ARGS | OS_O_NAME_NO_FMT;

// A zeroing buffer for secret texts and keys: wiped when it goes out of scope.
template <size_t N> struct secret_buf {
    alignas(16) char data[N];
    secret_buf() { data[0] = 0; }
    ~secret_buf() { explicit_bzero(data, N); }
    secret_buf(const secret_buf &) = delete;
    secret_buf &operator=(const secret_buf &) = delete;
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly 64 hexadecimal digits (either case) into 32 bytes of key; anything else is refused,
// so there is no all-zero or zero-padded key.
bool decode_key(const char *text, uint8_t *key) {
    if (strlen(text) != 2 * BD_KEY_BYTES) return false;
    for (uint32_t i = 0; i < BD_KEY_BYTES; i++) {
        int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        key[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// The query's cipher: the algorithm named by "alg", keyed by "key". Never inlined, as the
// helpers below: their buffers leave the stack before the driver opens, which may open
// further devices inside, one level of many.
[[gnu::noinline]] int attach_cipher(bd_dev *dev, const char *str, const char *url,
                                    verr_info *errp) {
    char alg[BD_URL_SIZE];
    url_get_query_str(url, "alg", "", alg, sizeof alg);
    if (!alg[0]) return 0;
    if (bd_probe_type(str) == BDRV_TYPE_KMEM) {
        VERR_SET(errp, BD_ERR_INVALID_PARAM, "KMEM_DISK Unsupported encryption");
        return -1;
    }
    dev->cipher = bdx_cipher_open(alg);
    if (!dev->cipher) {
        VERR_SET(errp, BD_ERR_INVALID_PARAM, "Unsupported encryption algorithm: %.64s", alg);
        return -1;
    }
    secret_buf<BD_URL_SIZE> text;
    url_get_query_str(url, "key", "", text.data, BD_URL_SIZE);
    secret_buf<BD_KEY_BUF_SIZE> key;
    memset(key.data, 0, BD_KEY_BUF_SIZE);
    if (!decode_key(text.data, reinterpret_cast<uint8_t *>(key.data)) ||
        bdx_cipher_setkey(dev->cipher, reinterpret_cast<const uint8_t *>(key.data)) != 0) {
        // The key text itself never goes into a message.
        VERR_SET(errp, BD_ERR_INVALID_PARAM, "invalid encryption key: %s",
                 text.data[0] ? "64 hexadecimal digits required" : "no key given");
        return -1;
    }
    return 0;
}

// The query's flags the driver gets beside the caller's: never more access than the caller
// asked for, nor a change to how the path is read.
[[gnu::noinline]] uint32_t query_flags(const char *url, uint32_t flags) {
    char ftext[BD_URL_SIZE];
    url_get_query_str(url, "flags", "", ftext, sizeof ftext);
    if (!ftext[0]) return flags;
    uint32_t extra = os_sflag2pf(ftext);
    uint32_t denied = kAccessFlags & ~flags;
    if (!(flags & (OS_O_WO | OS_O_RW))) denied |= OS_O_WO | OS_O_RW;
    return flags | (extra & ~(denied | kPathFlags));
}

// The query's volume: the window of partition vol_idx, read from the whole device's table.
int read_volume(char *url, int32_t vol_idx, uint64_t *start, uint64_t *size, verr_info *errp) {
    // The table is read through the string itself, start offset included: a disk embedded at
    // an offset of a larger device keeps its table at the start of that window.
    url_set_query_int(url, "vol_idx", 0, URL_QUERY_SET_EXIST);
    // On the heap: the device opens again for its table while this frame is on the stack.
    std::unique_ptr<char[]> textp(new (std::nothrow) char[BD_ERR_TEXT_SIZE]);
    if (!textp) {
        VERR_SET(errp, BD_ERR_NO_MEMORY, "%s", verr2str(BD_ERR_NO_MEMORY));
        return -1;
    }
    char *text = textp.get();
    text[0] = 0;
    int32_t r = bdx_part_get_vol(url, vol_idx, start, size, text);
    if (r != 0) {
        log_err(kBlockTag, "libpart_get_vol vol_idx=%d error: %s\n", vol_idx, text);
        VERR_SET(errp, r == BD_ERR_NOT_IMPLEMENTED ? BD_ERR_NOT_IMPLEMENTED : BD_ERR_INVALID_PARAM,
                 "%s", text);
        return -1;
    }
    url_set_query_int(url, "vol_idx", vol_idx, URL_QUERY_SET_EXIST);
    return 0;
}

// Steps 10 and 11: start offset and volume window, then the position at the volume start.
int set_window(bd_dev *dev, const char *url, bool have_vol, uint64_t pstart, uint64_t psize,
               verr_info *errp) {
    const uint64_t dsize = dev->size;
    const int64_t so = url_get_query_int64(url, "sector_offset", 0);
    uint64_t start = 0;
    if (so != 0) {
        const uint64_t ss = dev->sector_size;
        // so <= dsize / ss keeps the product inside 64 bits.
        if (so < 0 || static_cast<uint64_t>(so) > dsize / ss ||
            static_cast<uint64_t>(so) * ss >= dsize) {
            VERR_SET(errp, BD_ERR_INVALID_PARAM,
                     "Sector offset (%llu sectors) exceeds device size (%llu sectors)",
                     static_cast<unsigned long long>(so),
                     static_cast<unsigned long long>(dsize / ss));
            return -1;
        }
        start = static_cast<uint64_t>(so) * ss;
    }
    if (have_vol) {
        uint64_t vs = pstart + start;
        uint64_t vsize = 0;
        if (vs >= pstart && vs < dsize) vsize = psize < dsize - vs ? psize : dsize - vs;
        if (vsize == 0) {
            VERR_SET(errp, BD_ERR_GENERAL, "volume size error [start=%llu size=%llu]",
                     static_cast<unsigned long long>(vs), 0ULL);
            return -1;
        }
        dev->vol_start = vs;
        dev->vol_size = vsize;
    } else {
        dev->vol_start = start;
        dev->vol_size = dsize - start;
    }
    dev->vol_fixed = have_vol || bd_kind_is_disk(dev->kind);
    dev->offset = 0;
    if (dev->seekable) {
        uint64_t pos = dev->vol_start;
        if (dev->drv->bdrv_ioctl(dev, dev->priv, BD_IOCTL_SET_OFFSET, &pos, sizeof pos) < 0) {
            verr_info_copy(errp, &dev->errp);
            return -1;
        }
    }
    return 0;
}

struct dev_releaser {
    void operator()(bd_dev *d) const { bd_dev_release(d); }
};

} // namespace

// Set by the cached-image layer when it is built.
int32_t (*bd_kti_window_fn)(char *url, verr_info *errp) noexcept = nullptr;

void bd_dev_release(bd_dev *dev) noexcept {
    if (!dev) return;
    if (dev->hash) bdx_hash_close(dev);
    if (dev->bcount) bdx_bcount_close(dev);
    if (dev->cipher) bdx_cipher_close(dev->cipher);
    dev->cipher = nullptr;
    if (dev->pwritex) bdx_pwritex_close(dev);
    os_free_align(dev->crypt_buf);
    bd_lock_tab_put(dev->locks);
    os_free(dev->name);
    dev->magic = 0;
    os_free(dev);
}

bd_dev *bd_open2s(const char *str, uint32_t flags, uintptr_t user_arg, verr_info *errp) noexcept {
    if (!str) {
        VERR_SET(errp, BD_ERR_INVALID_PARAM, "%s", verr2str(BD_ERR_INVALID_PARAM));
        return nullptr;
    }
    bd_init();
    // The open's abort record, or else the one of the open this one is made inside: every
    // device it opens, and every read of them, waits no longer than its owner may.
    if (!user_arg) user_arg = bd_open_user_current();
    bd_open_user_scope user_scope(user_arg);
    // Every open made inside an open passes here, whatever its kind: the bounds on how deep
    // and how many, and the abort record, are asked before it starts.
    bd_open_nest nest(str);
    if (nest.admit(user_arg, errp) != 0) return nullptr;
    // A session path becomes its URL, and the client settings' time limits join its query.
    std::unique_ptr<char[]> urlp(new (std::nothrow) char[BD_URL_SIZE]);
    if (!urlp) {
        VERR_SET(errp, BD_ERR_NO_MEMORY, "%s", verr2str(BD_ERR_NO_MEMORY));
        return nullptr;
    }
    char *url = urlp.get();
    if (bdx_session_path_to_url(str, url, errp) != 0) return nullptr;
    bdx_add_url_times(url, nest.url_times());
    // Every time limit the string or the settings give, read once for every driver: one out of
    // range is refused here, before any driver turns it into milliseconds.
    if (url_query_times_check(url, errp) != 0) return nullptr;

    // The zero-filled handle, with the caller's flags and 512-byte sectors until the device
    // answers.
    std::unique_ptr<bd_dev, dev_releaser> dev(static_cast<bd_dev *>(os_malloc0(sizeof(bd_dev))));
    if (!dev) {
        VERR_SET(errp, BD_ERR_NO_MEMORY, "%s", verr2str(BD_ERR_NO_MEMORY));
        return nullptr;
    }
    dev->magic = BD_DEV_MAGIC;
    dev->sector_size = 512;
    dev->open_flags = flags;

    // Drivers are probed for URLs and block-device opens, else the default one opens.
    const bool probed = (flags & OS_O_BDEV) || strstr(url, "://");
    // A write cache's project serves the window of the name that made the cache, as if its own
    // name gave it.
    if (probed && bd_kti_window_fn && bd_kti_window_fn(url, errp) != 0) return nullptr;

    // The query: cipher, extra open flags, sector size and partition volume.
    uint32_t drv_flags = flags;
    int32_t vol_idx = 0;
    bool have_vol = false;
    uint64_t pstart = 0, psize = 0;
    // The device's own sector size unless the query names one (an invalid one reads as 512
    // after the open). Every string reaching a driver carries a query (the time limits), so
    // a plain string is treated alike.
    int32_t sector_size = 0;
    if (strchr(url, '?')) {
        if (attach_cipher(dev.get(), str, url, errp) != 0) return nullptr;
        drv_flags = query_flags(url, flags);
        sector_size = url_get_query_int(url, "sector_size", 0);
        vol_idx = url_get_query_int(url, "vol_idx", 0);
        if (vol_idx != 0) {
            if (read_volume(url, vol_idx, &pstart, &psize, errp) != 0) return nullptr;
            have_vol = true;
        }
    }
    dev->sector_size = static_cast<uint32_t>(sector_size);
    // Time limits neither the string nor the settings gave take their defaults.
    url_set_query_int(url, "connect_timeout", BD_DEF_CONNECT_TIMEOUT, URL_QUERY_SET_NOT_EXIST);
    url_set_query_int(url, "read_timeout", BD_DEF_READ_TIMEOUT, URL_QUERY_SET_NOT_EXIST);
    url_set_query_int(url, "write_timeout", BD_DEF_WRITE_TIMEOUT, URL_QUERY_SET_NOT_EXIST);

    // The driver opens the device.
    const bdrv *drv = probed ? bd_probe(url, flags) : bd_default_drv();
    if (!drv || !drv->bdrv_open) {
        VERR_SET(errp, BD_ERR_NOT_SUPPORTED, "no driver for the device");
        return nullptr;
    }
    dev->drv = drv;
    bdrv_open_args args{user_arg, drv_flags, vol_idx, dev.get(), drv->priv, str};
    dev->priv = drv->bdrv_open(url, &args);
    if (!dev->priv) {
        verr_info_copy(errp, &dev->errp);
        if (!errp || errp->code == 0)
            VERR_SET(errp, BD_ERR_GENERAL, "%s", verr2str(BD_ERR_GENERAL));
        return nullptr;
    }
    // From here on the driver's handle is open: failures close through bd_close.
    bd_dev *d = dev.release();
    auto fail = [&]() -> bd_dev * {
        verr_info_copy(errp, &d->errp);
        bd_close(d);
        return nullptr;
    };
    // The sector size the device answers (an invalid one reads as 512).
    uint32_t ss = 0;
    if (bd_ioctl(d, BD_IOCTL_GET_SECTOR_SIZE, &ss, sizeof ss) < 0) return fail();
    d->sector_size = ss;
    // A writable handle joins its device's locks now, before its first write.
    if (flags & (OS_O_WO | OS_O_RW)) d->locks = bd_lock_tab_get(d->dev_id);
    // The start offset, the volume window and the position.
    if (set_window(d, url, have_vol, pstart, psize, &d->errp) != 0) return fail();
    // The handle keeps the name as the caller gave it.
    d->name = os_strdup(str);
    if (!d->name) {
        VERR_SET(&d->errp, BD_ERR_NO_MEMORY, "%s", verr2str(BD_ERR_NO_MEMORY));
        return fail();
    }
    return d;
}

bd_dev *bd_open_arg(const char *str, uint32_t flags, uintptr_t user_arg, char *err_text) noexcept {
    // On the heap: a partition table's open runs inside the open of its window.
    std::unique_ptr<verr_info> err(new (std::nothrow) verr_info{});
    if (!err) {
        if (err_text) str_safecopy2(err_text, BD_ERR_TEXT_SIZE, verr2str(BD_ERR_NO_MEMORY));
        return nullptr;
    }
    bd_dev *d = bd_open2s(str, flags, user_arg, err.get());
    if (!d && err_text) str_safecopy2(err_text, BD_ERR_TEXT_SIZE, verr_info_str(err.get()));
    return d;
}

bd_dev *bd_open(const char *str, uint32_t flags, char *err_text) noexcept {
    return bd_open_arg(str, flags, 0, err_text);
}

bd_dev *bd_open2(const char *str, uint32_t flags, verr_info *errp) noexcept {
    return bd_open2s(str, flags, 0, errp);
}

int32_t bd_close(bd_dev *dev) noexcept {
    BD_CHECK(dev, -1);
    int32_t r = 0;
    if (dev->hash) bdx_hash_close(dev);
    if (dev->bcount) bdx_bcount_close(dev);
    if (dev->cipher) bdx_cipher_close(dev->cipher);
    dev->cipher = nullptr;
    if (dev->pwritex) bdx_pwritex_close(dev);
    if (dev->drv && dev->drv->bdrv_close && dev->priv) r = dev->drv->bdrv_close(dev->priv);
    dev->priv = nullptr;
    bd_dev_release(dev);
    return r;
}

bool bd_is_invalid_handle(const bd_dev *dev) noexcept {
    pl_assert_tag_msg(kBlockTag, dev != nullptr, "ctx!=NULL");
    if (dev->magic != BD_DEV_MAGIC) {
        log_err(kBlockTag, "invalid_handle=%zx\n", reinterpret_cast<size_t>(dev));
        return true;
    }
    return false;
}

verr bd_get_last_errno(const bd_dev *dev) noexcept {
    BD_CHECK(dev, -1);
    return dev->errp.code;
}

const char *bd_get_last_error_str(const bd_dev *dev) noexcept {
    BD_CHECK(dev, nullptr);
    return verr_info_str(&dev->errp);
}

int32_t bd_is_optical_image(const char *str) noexcept {
    static const uint8_t kIso[7] = {0x01, 'C', 'D', '0', '0', '1', 0x01};
    static const uint8_t kUdf[7] = {0x00, 'B', 'E', 'A', '0', '1', 0x01};
    constexpr uint32_t kDescSize = 2048;
    constexpr int64_t kDescOffset = 32768;
    bd_dev *d = bd_open(str, OS_O_POPEN | OS_O_RO, nullptr);
    if (!d) return 0;
    alignas(4096) uint8_t buf[kDescSize];
    int32_t r = bd_pread(d, buf, kDescSize, kDescOffset);
    bd_close(d);
    if (r != static_cast<int32_t>(kDescSize)) return 0;
    return memcmp(buf, kIso, 7) == 0 || memcmp(buf, kUdf, 7) == 0 ? 1 : 0;
}
