// Reads and writes on a handle: offset translation into the volume window, whole-sector
// pieces for disk-like devices, and the sector cipher. No allocation, lock or copy of the
// middle piece per request (it waits only for patches of its bytes by other handles); only
// partial head and tail sectors pass through a stack buffer, under the lock of their sector
// that every handle of the device shares.
#include <cinttypes>
#include <cstring>

#include "libblock/bd_deps.h"
#include "libblock/bd_internal.h"
#include "libblock/bd_lock.h"
#include "libblock/bd_thread_io.h"
#include "libblock/block.h"
#include "libblock/sector_span.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/pl_assert.h"

namespace {

constexpr size_t kDirectAlign = 4096;   // O_DIRECT buffers align to the largest sector size
constexpr uint32_t kMaxLen = INT32_MAX; // results are byte counts in 32 bits

uint32_t sector_of(const bd_dev *dev) {
    return bd_is_valid_sector_size(dev->sector_size) ? dev->sector_size : 512;
}

// Where a request lands. abs is -1 only for a seekable handle whose request needs no offset
// arithmetic: the driver then works at its own position.
struct io_pos {
    int64_t abs;
    bool from_cur; // -1 was resolved from a seekable driver's position
};

// The request needs an absolute offset: sector pieces, cipher units or a bounded window.
bool needs_abs(const bd_dev *dev) {
    return bd_kind_is_disk(dev->kind) || dev->cipher || dev->vol_fixed;
}

int translate(bd_dev *dev, int64_t off, uint32_t len, io_pos *pos) {
    pos->from_cur = false;
    if (len > kMaxLen) {
        BD_ERR(dev, BD_ERR_INVALID_PARAM, "len=%u too large", len);
        return -1;
    }
    uint64_t rel;
    if (off == -1) {
        if (dev->seekable) {
            if (!needs_abs(dev)) {
                pos->abs = -1;
                return 0;
            }
            // The driver's own position, resolved before any sector or cipher arithmetic.
            bd_seek_param sp{0, 0, 1};
            if (dev->drv->bdrv_ioctl(dev, dev->priv, BD_IOCTL_SEEK, &sp, sizeof sp) < 0) return -1;
            if (sp.result < dev->vol_start) {
                BD_ERR(dev, BD_ERR_INVALID_PARAM, "position %" PRIu64 " before the volume",
                       sp.result);
                return -1;
            }
            rel = sp.result - dev->vol_start;
            pos->from_cur = true;
        } else {
            rel = dev->offset;
        }
    } else if (off < 0) {
        BD_ERR(dev, BD_ERR_INVALID_PARAM, "%s", verr2str(BD_ERR_INVALID_PARAM));
        return -1;
    } else {
        rel = static_cast<uint64_t>(off);
    }
    if (dev->vol_fixed && (rel > dev->vol_size || len > dev->vol_size - rel)) {
        BD_ERR(dev, BD_ERR_INVALID_PARAM,
               "offset=%" PRIu64 " len=%u beyond the volume size %" PRIu64, rel, len,
               dev->vol_size);
        return -1;
    }
    if (rel > static_cast<uint64_t>(INT64_MAX) - dev->vol_start ||
        rel + dev->vol_start > static_cast<uint64_t>(INT64_MAX) - len) {
        BD_ERR(dev, BD_ERR_INVALID_PARAM, "offset=%" PRIu64 " len=%u out of range", rel, len);
        return -1;
    }
    pos->abs = static_cast<int64_t>(rel + dev->vol_start);
    return 0;
}

// A request that resolved -1 moves the driver's position past what it moved, as a driver
// working at its own position would have done.
int advance(bd_dev *dev, const io_pos &pos, int32_t count) {
    if (!pos.from_cur || count <= 0) return 0;
    uint64_t to = static_cast<uint64_t>(pos.abs) + static_cast<uint32_t>(count);
    return dev->drv->bdrv_ioctl(dev, dev->priv, BD_IOCTL_SET_OFFSET, &to, sizeof to) < 0 ? -1 : 0;
}

int crypt_check(bd_dev *dev, int64_t abs, uint32_t len) {
    if (len % BD_CRYPT_UNIT) {
        BD_ERR(dev, BD_ERR_INVALID_PARAM, "len=%u crypt must 512 alignment", len);
        return -1;
    }
    if (abs % BD_CRYPT_UNIT) {
        BD_ERR(dev, BD_ERR_INVALID_PARAM, "offset=%lld crypt must 512 alignment",
               static_cast<long long>(abs));
        return -1;
    }
    return 0;
}

// One driver read that must move exactly n bytes. A short read keeps the status the driver
// recorded for it; one that recorded none is an I/O error (the device ended early).
int read_exact(bd_dev *dev, int64_t at, void *buf, uint32_t n, const char *what) {
    int32_t r = dev->drv->bdrv_read(dev, dev->priv, at, buf, n);
    if (r < 0) return -1;
    if (static_cast<uint32_t>(r) != n) {
        if (dev->errp.code == VERR_OK)
            BD_ERR(dev, VERR_DEV_IO_ERROR, "%s: offset=%lld exp=%d got=%d", what,
                   static_cast<long long>(at), static_cast<int>(n), static_cast<int>(r));
        return -1;
    }
    return 0;
}

// Likewise for writes: a short write that recorded no status found no room for the rest.
int write_exact(bd_dev *dev, int64_t at, const void *buf, uint32_t n, const char *what) {
    int32_t r = dev->drv->bdrv_write(dev, dev->priv, at, buf, n);
    if (r < 0) return -1;
    if (static_cast<uint32_t>(r) != n) {
        if (dev->errp.code == VERR_OK)
            BD_ERR(dev, VERR_DISK_FULL, "%s: offset=%lld exp=%d got=%d", what,
                   static_cast<long long>(at), static_cast<int>(n), static_cast<int>(r));
        return -1;
    }
    return 0;
}

// The device's sectors as the span split sees them: the handle's sector size, and the
// device's size so that a short last sector is moved up to the end and no further.
span_req span_of(const bd_dev *dev, int64_t abs, uint32_t len) {
    return {static_cast<uint64_t>(abs), len, sector_of(dev), dev->size ? dev->size : SPAN_NO_END};
}

const char *read_failure(span_step step) {
    switch (step) {
    case span_step::head:
        return "head read failed";
    case span_step::middle:
        return "middle read failed";
    case span_step::short_last:
        return "last sector read failed";
    case span_step::tail:
        break;
    }
    return "tail read failed";
}

const char *rmw_read_failure(span_step step) {
    return step == span_step::head ? "head r-m-w read failed" : "tail r-m-w read failed";
}

const char *write_failure(span_step step) {
    switch (step) {
    case span_step::head:
        return "head r-m-w write failed";
    case span_step::middle:
        return "middle write failed";
    case span_step::short_last:
        return "last sector write failed";
    case span_step::tail:
        break;
    }
    return "tail r-m-w write failed";
}

// Disk-like read: a partial head sector, the whole middle sectors straight into the caller's
// buffer, a partial tail sector. At most three driver calls.
int32_t read_sectors(bd_dev *dev, int64_t abs, uint8_t *p, uint32_t len) {
    alignas(kDirectAlign) uint8_t sbuf[BD_SECTOR_SIZE_MAX];
    auto rd = [dev](span_step step, uint64_t at, uint8_t *buf, uint32_t n, uint32_t) {
        return read_exact(dev, static_cast<int64_t>(at), buf, n, read_failure(step));
    };
    return span_read(span_of(dev, abs, len), p, sbuf, rd) ? -1 : static_cast<int32_t>(len);
}

// Disk-like write: read-modify-write of partial head and tail sectors, each under the locks of
// its bytes on the device, the middle sectors (and a short last sector written whole) straight
// from the caller's buffer once no other handle is patching their bytes. At most five driver
// calls.
int32_t write_sectors(bd_dev *dev, int64_t abs, const uint8_t *p, uint32_t len) {
    alignas(kDirectAlign) uint8_t sbuf[BD_SECTOR_SIZE_MAX];
    auto rd = [dev](span_step step, uint64_t at, uint8_t *buf, uint32_t n, uint32_t) {
        return read_exact(dev, static_cast<int64_t>(at), buf, n, rmw_read_failure(step));
    };
    auto wr = [dev](span_step step, uint64_t at, const uint8_t *buf, uint32_t n) {
        if (!span_step_whole(step))
            return write_exact(dev, static_cast<int64_t>(at), buf, n, write_failure(step));
        bd_whole_write guard(dev->locks, at, n);
        return write_exact(dev, static_cast<int64_t>(at), buf, n, write_failure(step));
    };
    const uint32_t sector = sector_of(dev);
    auto lock = [dev, sector](uint64_t at) { return bd_patch_lock(dev->locks, at, sector); };
    return span_write(span_of(dev, abs, len), p, sbuf, rd, wr, lock) ? -1
                                                                     : static_cast<int32_t>(len);
}

// A write of a byte device (a file) that shares its table with disk-like handles of the same
// bytes: it writes whole bytes, so it waits only for their patches.
int32_t write_bytes(bd_dev *dev, int64_t abs, const uint8_t *p, uint32_t len) {
    if (!dev->locks || abs < 0) return dev->drv->bdrv_write(dev, dev->priv, abs, p, len);
    bd_whole_write guard(dev->locks, static_cast<uint64_t>(abs), len);
    return dev->drv->bdrv_write(dev, dev->priv, abs, p, len);
}

// Checks common to every write: a write slot, and write access granted at open.
int write_allowed(bd_dev *dev) {
    if (!dev->drv->bdrv_write) {
        BD_ERR(dev, BD_ERR_NOT_IMPLEMENTED, "%s", verr2str(BD_ERR_NOT_IMPLEMENTED));
        return -1;
    }
    if (!(dev->open_flags & (OS_O_WO | OS_O_RW))) {
        BD_ERR(dev, BD_ERR_ACCESS_DENIED, "%s", verr2str(BD_ERR_ACCESS_DENIED));
        return -1;
    }
    return 0;
}

// The per-handle scratch that ciphered writes encrypt into; grows only when a request is
// larger than every one before.
uint8_t *crypt_scratch(bd_dev *dev, uint32_t len) {
    if (dev->crypt_buf_size < len) {
        size_t size = (static_cast<size_t>(len) + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
        void *p = os_malloc_align(size, kDirectAlign);
        if (!p) {
            BD_ERR(dev, BD_ERR_NO_MEMORY, "%s", verr2str(BD_ERR_NO_MEMORY));
            return nullptr;
        }
        os_free_align(dev->crypt_buf);
        dev->crypt_buf = static_cast<uint8_t *>(p);
        dev->crypt_buf_size = size;
    }
    return dev->crypt_buf;
}

int32_t pwrite_common(bd_dev *dev, const void *buf, uint32_t len, int64_t off, bool cipher) {
    BD_CHECK(dev, -1);
    if (write_allowed(dev)) return -1;
    io_pos pos;
    if (translate(dev, off, len, &pos)) return -1;
    if (len == 0) return 0;
    const uint8_t *src = static_cast<const uint8_t *>(buf);
    if (cipher && dev->cipher) {
        if (crypt_check(dev, pos.abs, len)) return -1;
        uint8_t *scratch = crypt_scratch(dev, len);
        if (!scratch) return -1;
        // Into the handle's scratch: the caller's buffer keeps its plain text (a zero
        // buffer reused for several pieces stays zero).
        if (bdx_cipher_encrypt(dev->cipher, static_cast<uint64_t>(pos.abs), buf, scratch, len)) {
            BD_ERR(dev, BD_ERR_GENERAL, "encrypt failed");
            return -1;
        }
        src = scratch;
    }
    int32_t r = bd_kind_is_disk(dev->kind) ? write_sectors(dev, pos.abs, src, len)
                                           : write_bytes(dev, pos.abs, src, len);
    if (r > 0 && advance(dev, pos, r)) return -1;
    return r;
}

} // namespace

int32_t bd_pread_imp(bd_dev *dev, void *buf, uint32_t len, int64_t off) noexcept {
    BD_CHECK(dev, -1);
    bd_read_mark reading(dev);
    io_pos pos;
    if (translate(dev, off, len, &pos)) return -1;
    if (len == 0) return 0;
    if (dev->cipher && crypt_check(dev, pos.abs, len)) return -1;
    int32_t r = bd_kind_is_disk(dev->kind)
                    ? read_sectors(dev, pos.abs, static_cast<uint8_t *>(buf), len)
                    : dev->drv->bdrv_read(dev, dev->priv, pos.abs, buf, len);
    if (r > 0 && dev->cipher) {
        // Whole units only: a short read's partial unit stays as read.
        uint32_t whole = static_cast<uint32_t>(r) - static_cast<uint32_t>(r) % BD_CRYPT_UNIT;
        if (whole && bdx_cipher_decrypt(dev->cipher, static_cast<uint64_t>(pos.abs), buf, whole)) {
            BD_ERR(dev, BD_ERR_GENERAL, "decrypt failed");
            return -1;
        }
    }
    if (r > 0 && advance(dev, pos, r)) return -1;
    return r;
}

int32_t bd_pread(bd_dev *dev, void *buf, uint32_t len, int64_t off) noexcept {
    return bd_pread_imp(dev, buf, len, off);
}

int32_t bd_pwrite(bd_dev *dev, const void *buf, uint32_t len, int64_t off) noexcept {
    return pwrite_common(dev, buf, len, off, true);
}

int32_t bd_pwrite_imp(bd_dev *dev, const void *buf, uint32_t len, int64_t off) noexcept {
    return pwrite_common(dev, buf, len, off, false);
}

int32_t bd_preadz(bd_dev *dev, void *buf, uint32_t len, uint32_t *zlen, int64_t off) noexcept {
    BD_CHECK(dev, -1);
    if (!dev->use_readz) return bd_pread_imp(dev, buf, len, off);
    pl_assert(dev->drv->bdrv_readz != NULL);
    bd_read_mark reading(dev);
    io_pos pos;
    if (translate(dev, off, len, &pos)) return -1;
    return dev->drv->bdrv_readz(dev, dev->priv, pos.abs, buf, len, zlen);
}

int32_t bd_pwritez(bd_dev *dev, const void *buf, uint32_t len, uint32_t *zlen,
                   int64_t off) noexcept {
    BD_CHECK(dev, -1);
    if (write_allowed(dev)) return -1;
    if (!dev->use_writez) return bd_pwrite(dev, buf, len, off);
    pl_assert(dev->drv->bdrv_writez != NULL);
    io_pos pos;
    if (translate(dev, off, len, &pos)) return -1;
    return dev->drv->bdrv_writez(dev, dev->priv, pos.abs, buf, len, zlen);
}

namespace {
int32_t advance_cur(bd_dev *dev, int32_t r) {
    if (r > 0) dev->offset += static_cast<uint32_t>(r);
    return r;
}
} // namespace

int32_t bd_read_cur(bd_dev *dev, void *buf, uint32_t len) noexcept {
    return advance_cur(dev, bd_pread_imp(dev, buf, len, -1));
}
int32_t bd_readz_cur(bd_dev *dev, void *buf, uint32_t len, uint32_t *zlen) noexcept {
    return advance_cur(dev, bd_preadz(dev, buf, len, zlen, -1));
}
int32_t bd_write_cur(bd_dev *dev, const void *buf, uint32_t len) noexcept {
    return advance_cur(dev, bd_pwrite(dev, buf, len, -1));
}
int32_t bd_writez_cur(bd_dev *dev, const void *buf, uint32_t len, uint32_t *zlen) noexcept {
    return advance_cur(dev, bd_pwritez(dev, buf, len, zlen, -1));
}

int32_t bd_pread_buf(bd_dev *dev, void *buf, uint32_t len, int64_t off) noexcept {
    BD_CHECK(dev, -1);
    if (off == -1) {
        BD_ERR(dev, BD_ERR_INVALID_PARAM, "%s", verr2str(BD_ERR_INVALID_PARAM));
        return -1;
    }
    bd_read_mark reading(dev);
    io_pos pos;
    if (translate(dev, off, len, &pos)) return -1;
    // Any device kind, through whole sectors; a sector that ends early is enough when it
    // holds the bytes wanted from it. Ciphered sectors are deciphered as they arrive.
    alignas(kDirectAlign) uint8_t sbuf[BD_SECTOR_SIZE_MAX];
    auto rd = [dev](span_step, uint64_t at, uint8_t *to, uint32_t n, uint32_t need) {
        int32_t r = dev->drv->bdrv_read(dev, dev->priv, static_cast<int64_t>(at), to, n);
        if (r < 0) return -1;
        const uint32_t got = static_cast<uint32_t>(r);
        if (got < need) {
            BD_ERR(dev, BD_ERR_GENERAL, "read failed: offset=%lld exp=%d got=%d",
                   static_cast<long long>(at), static_cast<int>(n), static_cast<int>(r));
            return -1;
        }
        if (dev->cipher && got >= BD_CRYPT_UNIT &&
            bdx_cipher_decrypt(dev->cipher, at, to, got - got % BD_CRYPT_UNIT)) {
            BD_ERR(dev, BD_ERR_GENERAL, "decrypt failed");
            return -1;
        }
        return 0;
    };
    span_req req = span_of(dev, pos.abs, len);
    req.end = SPAN_NO_END; // a short sector is taken as the driver gives it
    if (span_read(req, static_cast<uint8_t *>(buf), sbuf, rd)) return -1;
    return static_cast<int32_t>(len);
}
