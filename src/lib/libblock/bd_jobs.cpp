// Jobs over a handle: hashing and counting (here, or forwarded to the remote file server),
// compressed-copy pairing and the extension test.
#include <cstring>

#include "libblock/bd_deps.h"
#include "libblock/bd_internal.h"
#include "libblock/block.h"
#include "liblog/log2.h"

namespace {

// A handle counts as remote when its driver is of type KTSD; its jobs then go to the server
// through the driver's control call unless the job's local flag is set.
bool remote(const bd_dev *dev) {
    return dev->drv->type == BDRV_TYPE_KTSD;
}

// A volume-relative offset as an absolute one; -1 and values past the range are refused.
int abs_offset(bd_dev *dev, int64_t off, uint64_t *abs) {
    // Negative offsets, -1 included, are refused, and the second test keeps off + vol_start from
    // passing 2^64: with vol_start 1000, any off above UINT64_MAX - 1000 fails with -2.
    if (off < 0 || static_cast<uint64_t>(off) > UINT64_MAX - dev->vol_start) {
        BD_ERR(dev, BD_ERR_INVALID_PARAM, "%s", verr2str(BD_ERR_INVALID_PARAM));
        return -1;
    }
    *abs = static_cast<uint64_t>(off) + dev->vol_start;
    return 0;
}

// Passes a control request to the driver and returns its result unchanged; a driver without a
// control slot fails with -37 in the handle's record.
int32_t fwd(bd_dev *dev, uint32_t code, void *arg, uint32_t len) {
    if (!dev->drv->bdrv_ioctl) {
        BD_ERR(dev, BD_ERR_NOT_SUPPORTED, "%s", verr2str(BD_ERR_NOT_SUPPORTED));
        return -1;
    }
    return dev->drv->bdrv_ioctl(dev, dev->priv, code, arg, len);
}

// What tells the hashing job and the counting job apart where one is opened or given a range:
// the handle's fields, the remote device's codes and the local job's calls.
template <class P> struct job_kind {
    // Member pointers let one template reach either hash_local and hash or bcount_local and bcount
    // on the same handle.
    uint8_t bd_dev::*local;
    void *bd_dev::*job;
    uint32_t open_code, cal_code;
    int32_t (*open)(bd_dev *, const P *) noexcept;
    int32_t (*cal)(bd_dev *, uint64_t, uint32_t, char *, uint32_t) noexcept;
    void (*close)(bd_dev *) noexcept;
};

constexpr job_kind<bd_hash_param> kHashJob = {
    .local = &bd_dev::hash_local,
    .job = &bd_dev::hash,
    .open_code = BD_IOCTL_HASH_OPEN,
    .cal_code = BD_IOCTL_HASH_CAL,
    .open = bdx_hash_open,
    .cal = bdx_hash_cal,
    .close = bdx_hash_close,
};

constexpr job_kind<bd_bcount_param> kCountJob = {
    .local = &bd_dev::bcount_local,
    .job = &bd_dev::bcount,
    .open_code = BD_IOCTL_BCOUNT_OPEN,
    .cal_code = BD_IOCTL_BCOUNT_CAL,
    .open = bdx_bcount_open,
    .cal = bdx_bcount_cal,
    .close = bdx_bcount_close,
};

// Opens the job on the server for a remote device (unless asked to run it here), else here,
// in place of one opened before.
template <class P> int32_t job_open(bd_dev *dev, P *param, const job_kind<P> &k) {
    // A null record is refused before anything is read from it, and the local flag stays as it
    // was.
    if (!param) {
        BD_ERR(dev, BD_ERR_INVALID_PARAM, "%s", verr2str(BD_ERR_INVALID_PARAM));
        return -1;
    }
    // The flag is stored before either path is taken, so the later range, digest and list calls on
    // this handle go to the same side as the open.
    dev->*k.local = param->local;
    if (remote(dev) && !param->local) return fwd(dev, k.open_code, param, sizeof *param);
    // Only one local job of each kind lives on a handle: an earlier one is closed first. A
    // forwarded open leaves any local job in place.
    if (dev->*k.job) k.close(dev);
    // Any negative result of the local open becomes -1, any other becomes 0.
    return k.open(dev, param) < 0 ? -1 : 0;
}

// Runs the job over a volume-relative range; the server takes the absolute offset.
template <class P>
int32_t job_cal(bd_dev *dev, int64_t off, uint32_t len, char *buf, uint32_t size,
                const job_kind<P> &k) {
    uint64_t abs;
    if (abs_offset(dev, off, &abs)) return -1;
    // Both job kinds send the same bd_hash_cal_param record. With vol_start 1048576 and off 4096,
    // the server is given 1052672.
    if (remote(dev) && !(dev->*k.local)) {
        bd_hash_cal_param p{abs, len, buf, size};
        return fwd(dev, k.cal_code, &p, sizeof p);
    }
    // The local job reads through the handle, which adds the volume start itself.
    return k.cal(dev, static_cast<uint64_t>(off), len, buf, size) < 0 ? -1 : 0;
}

} // namespace

int32_t bd_hash_open(bd_dev *dev, bd_hash_param *param) noexcept {
    BD_CHECK(dev, -1);
    return job_open(dev, param, kHashJob);
}

int32_t bd_hash_cal(bd_dev *dev, int64_t off, uint32_t len, char *buf, uint32_t size) noexcept {
    BD_CHECK(dev, -1);
    return job_cal(dev, off, len, buf, size, kHashJob);
}

int32_t bd_hash_get_digest(bd_dev *dev, uint32_t alg, void *buf, uint32_t size) noexcept {
    BD_CHECK(dev, -1);
    // The digest is read from the side the hashing job was opened on; the local path reduces the
    // result to 0 or -1.
    if (remote(dev) && !dev->hash_local) {
        bd_hash_get_param p{alg, buf, size};
        return fwd(dev, BD_IOCTL_HASH_DIGEST, &p, sizeof p);
    }
    return bdx_hash_digest(dev, alg, buf, size) < 0 ? -1 : 0;
}

int32_t bd_hash_get_plist(bd_dev *dev, char *buf, uint32_t size) noexcept {
    BD_CHECK(dev, -1);
    if (remote(dev) && !dev->hash_local) {
        bd_hash_get_param p{0, buf, size};
        return fwd(dev, BD_IOCTL_HASH_PLIST, &p, sizeof p);
    }
    // On the local path a null buffer returns 0 without asking the job; the remote path forwards
    // it as it is.
    if (!buf) return 0;
    return bdx_hash_plist(dev, buf, size) < 0 ? -1 : 0;
}

int32_t bd_bcount_open(bd_dev *dev, bd_bcount_param *param) noexcept {
    BD_CHECK(dev, -1);
    return job_open(dev, param, kCountJob);
}

int32_t bd_count_cal(bd_dev *dev, int64_t off, uint32_t len, char *buf, uint32_t size) noexcept {
    BD_CHECK(dev, -1);
    return job_cal(dev, off, len, buf, size, kCountJob);
}

// Decides whether a copy from src to dst may move compressed blocks, and sets src's readz flag and
// dst's writez flag to the same answer, so that one side never uses compression without the other.
int32_t bd_zcopy_pair(bd_dev *src, bd_dev *dst, bd_zcopy_param *param) noexcept {
    BD_CHECK(src, -1);
    BD_CHECK(dst, -1);
    if (!param) return -1;
    // If either method cannot be read, the call fails before any flag or record is changed.
    int32_t sm = bd_get_zmethod(src), dm = bd_get_zmethod(dst);
    if (sm < 0 || dm < 0) return -1;
    const bool sk = src->drv->type == BDRV_TYPE_KTZ, dk = dst->drv->type == BDRV_TYPE_KTZ;
    uint32_t result = 0;
    bd_ktz_info si{}, di{};
    // KTZ information is read only for KTZ handles; for the others si and di stay zero.
    if (sk && bd_get_ktz_info(src, &si) < 0) return -1;
    if (dk && bd_get_ktz_info(dst, &di) < 0) return -1;
    if (!sk && !dk) {
        // Two plain handles pair only on the same non-zero method: 2 and 2 give 1, 0 and 0 give 0.
        result = sm == dm && sm != 0;
    } else if (sk && !dk) {
        result = static_cast<uint32_t>(sm) == static_cast<uint32_t>(dm);
        param->block_len = si.block_len;
    } else if (!sk && dk) {
        // A new KTZ destination takes the source's method as its pack type, and the sector size
        // and block length come from the caller's record; a source with method 0 leaves the image
        // unchanged and unpaired.
        if (di.new_image) {
            result = sm != 0;
            if (sm != 0) {
                bd_ktz_info ni = di;
                ni.pack_type = static_cast<uint32_t>(sm);
                ni.sector_size = param->sector_size;
                ni.block_len = param->block_len;
                if (bd_set_ktz_info(dst, &ni) < 0) return -1;
            }
        } else {
            result = sm == dm && sm != 0;
            param->block_len = di.block_len;
        }
    } else {
        // A new KTZ destination copies the source image's pack type and block length, is always
        // paired, and reports the source's block length back.
        if (di.new_image) {
            bd_ktz_info ni = di;
            ni.pack_type = si.pack_type;
            ni.block_len = si.block_len;
            ni.sector_size = param->sector_size;
            if (bd_set_ktz_info(dst, &ni) < 0) return -1;
            result = 1;
            param->block_len = si.block_len;
        } else {
            result = sm == dm;
            param->block_len = di.block_len;
        }
    }
    param->result = result;
    src->use_readz = static_cast<uint8_t>(result & 0xFF);
    dst->use_writez = static_cast<uint8_t>(result & 0xFF);
    return 0;
}

// Each side is cleared on its own; null or closed handles are skipped, and the call always returns
// 0.
int32_t bd_zcopy_unpair(bd_dev *src, bd_dev *dst) noexcept {
    if (src && !bd_is_invalid_handle(src)) src->use_readz = 0;
    if (dst && !bd_is_invalid_handle(dst)) dst->use_writez = 0;
    return 0;
}

// Returns 0 when [off, off+len) fits or the device has no size limit, 1 when the device cannot
// reach that end, and -1 on failure. Drivers other than file and KTSD are not tested and report 0.
int32_t bd_extend_test(bd_dev *dev, int64_t off, uint32_t len) noexcept {
    BD_CHECK(dev, -1);
    if (dev->drv->type != BDRV_TYPE_FILE && dev->drv->type != BDRV_TYPE_KTSD) {
        log_dbg(kBlockTag, "not support\n");
        return 0;
    }
    bd_dev_info_ex ex;
    if (bd_get_dev_info_ex(dev, &ex) < 0) {
        log_dbg(kBlockTag, "bd_ioctl GET_DEV_INFO failed\n");
        return -1;
    }
    if (ex.size_type == BLOCK_SIZE_UNLIMITED) return 0;
    if (off == -1) off = static_cast<int64_t>(ex.pos);
    if (off < 0) return -1;
    // For example, with size 1000, off 900 and len 200, end is 1100, so the device has to grow.
    const uint64_t end = static_cast<uint64_t>(off) + len;
    if (end <= ex.size) return 0;
    if (ex.size_type == BLOCK_SIZE_FIXED) {
        log_dbg(kBlockTag, "type==BLOCK_SIZE_FIXED failed\n");
        return 1;
    }
    const uint64_t former = ex.size, pos = ex.pos;
    // Growth is tried by truncating up to end. The former size and position are then put back
    // whatever the outcome, and only the growth attempt decides the answer.
    int32_t grown = bd_ftruncate(dev, end);
    bd_ftruncate(dev, former);
    bd_set_offset(dev, static_cast<int64_t>(pos));
    return grown < 0 ? 1 : 0;
}
