// Block I/O and control requests on an open handle: offset translation into the volume window,
// whole-sector reads and writes of disk-like devices, the sector cipher, the layer's ioctls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libblock/bd_dev.h"

// Control codes of bd_ioctl (record lengths are those of the records below).
enum : uint32_t {
    BD_IOCTL_SYNC = 5,             // driver, no record
    BD_IOCTL_SET_OFFSET = 6,       // layer, uint64 volume-relative position
    BD_IOCTL_SEEK = 7,             // driver, bd_seek_param (absolute)
    BD_IOCTL_GET_OFFSET = 8,       // layer, uint64 out
    BD_IOCTL_SET_LENGTH = 9,       // driver, uint64 absolute device length
    BD_IOCTL_GET_SECTOR_SIZE = 10, // layer, uint32 out
    BD_IOCTL_GET_SIZE_TYPE = 11,   // layer, uint32 out
    BD_IOCTL_FLUSH_STATE = 12,     // driver, no record
    BD_IOCTL_GET_ZMETHOD = 13,     // driver, uint32 out
    BD_IOCTL_GET_KTZ_INFO = 14,    // driver, bd_ktz_info out
    BD_IOCTL_SET_KTZ_INFO = 15,    // driver, bd_ktz_info in
    BD_IOCTL_GET_VOLUME = 16,      // layer, bd_volume out
    BD_IOCTL_IS_FILE_DRV = 17,     // layer, uint32 out
    BD_IOCTL_CHAIN_READ = 18,      // driver, bd_chain_param
    BD_IOCTL_CHAIN_WRITE = 19,     // driver, bd_chain_param
    BD_IOCTL_PWRITEX = 20,         // layer, bd_pwritex_param
    BD_IOCTL_HASH_OPEN = 21,       // driver (remote), bd_hash_param
    BD_IOCTL_HASH_CAL = 22,        // driver (remote), bd_hash_cal_param
    BD_IOCTL_HASH_DIGEST = 23,     // driver (remote), bd_hash_get_param
    BD_IOCTL_HASH_PLIST = 24,      // driver (remote), bd_hash_get_param
    BD_IOCTL_BCOUNT_OPEN = 25,     // driver (remote), bd_bcount_param
    BD_IOCTL_BCOUNT_CAL = 26,      // driver (remote), bd_hash_cal_param
    BD_IOCTL_PWRITEX_INIT = 27,    // layer, bd_pwritex_init_param
    BD_IOCTL_HASH_ALGS = 28,       // layer, uint64 out: BD_HASH_ALGS_ALL
    BD_IOCTL_DEV_INFO = 29,        // layer and driver, bd_dev_info
    BD_IOCTL_GET_DEV_INFO = 30,    // layer, bd_dev_info_ex ("GET_DEV_INFO")
    BD_IOCTL_COPY_ERROR = 31,      // layer, verr_info out
    BD_IOCTL_GET_NAME = 32,        // layer, const char * out
    BD_IOCTL_KTI_CACHE_NAME = 33,  // layer, no handle needed, bd_kti_name_param
};

// Hash algorithms the layer offers (ioctl 28).
enum : uint64_t { BD_HASH_ALGS_ALL = 0x1FFF };

// Device information of ioctl 29. Text: free text, or ";"-separated items "bd_type=name" and
// "info=text".
enum : uint32_t { BD_DEV_INFO_TEXT_SIZE = 128, BD_TYPE_NAME_SIZE = 64 };
struct bd_dev_info {
    uint32_t kind;
    uint64_t size;
    uint64_t pos;
    uint32_t sector_size;
    char text[BD_DEV_INFO_TEXT_SIZE];
};
static_assert(sizeof(bd_dev_info) == 160, "bd_dev_info is 160 bytes on 64-bit");
static_assert(offsetof(bd_dev_info, size) == 8 && offsetof(bd_dev_info, pos) == 16 &&
                  offsetof(bd_dev_info, sector_size) == 24 && offsetof(bd_dev_info, text) == 28,
              "bd_dev_info layout");

// "GET_DEV_INFO" (ioctl 30).
struct bd_dev_info_ex {
    uint32_t kind;
    uint32_t size_type;
    uint32_t sector_size;
    uint64_t vol_start;
    uint64_t size;
    uint64_t pos;
    const char *size_type_name; // static text
    char bd_type[BD_TYPE_NAME_SIZE];
    char info[BD_DEV_INFO_TEXT_SIZE];
};
static_assert(sizeof(bd_dev_info_ex) == 240, "bd_dev_info_ex is 240 bytes on 64-bit");
static_assert(offsetof(bd_dev_info_ex, vol_start) == 16 && offsetof(bd_dev_info_ex, size) == 24 &&
                  offsetof(bd_dev_info_ex, pos) == 32 &&
                  offsetof(bd_dev_info_ex, size_type_name) == 40 &&
                  offsetof(bd_dev_info_ex, bd_type) == 48 && offsetof(bd_dev_info_ex, info) == 112,
              "bd_dev_info_ex layout");

// Ioctl 7: driver-level seek; the new absolute position comes back in result.
struct bd_seek_param {
    uint64_t result;
    uint64_t offset;
    uint32_t whence; // 0 start, 1 current, 2 end
};
static_assert(sizeof(bd_seek_param) == 24, "bd_seek_param is 24 bytes on 64-bit");

// Ioctl 16: the volume window (size 0 = to the end).
struct bd_volume {
    uint64_t start;
    uint64_t size;
};
static_assert(sizeof(bd_volume) == 16, "bd_volume is 16 bytes");

// Ioctls 18 and 19: packed extent request and its answer buffer.
struct bd_chain_param {
    const void *list;
    uint32_t list_bytes;
    void *buf;
    uint32_t buf_size;
};
static_assert(sizeof(bd_chain_param) == 32, "bd_chain_param is 32 bytes on 64-bit");

// Ioctl 20: pattern write of length bytes at a volume-relative offset.
struct bd_pwritex_param {
    uint32_t word;
    uint64_t offset;
    uint32_t length;
};
static_assert(sizeof(bd_pwritex_param) == 24, "bd_pwritex_param is 24 bytes on 64-bit");

// Ioctl 27: prepares the pattern writer (pattern 0-255 a byte value, 256 random data).
struct bd_pwritex_init_param {
    uint32_t pattern;
    uint32_t buf_size;
};
static_assert(sizeof(bd_pwritex_init_param) == 8, "bd_pwritex_init_param is 8 bytes");

// Ioctls 14 and 15 (compressed images).
struct bd_ktz_info {
    uint32_t new_image;
    uint32_t pack_type;
    uint32_t sector_size;
    uint32_t block_len;
};
static_assert(sizeof(bd_ktz_info) == 16, "bd_ktz_info is 16 bytes");

// Compressed-copy pairing record.
struct bd_zcopy_param {
    uint32_t result;
    uint32_t sector_size;
    uint32_t block_len;
};
static_assert(sizeof(bd_zcopy_param) == 12, "bd_zcopy_param is 12 bytes");

// Ioctl 21: hashing job.
enum : uint32_t { BD_HASH_CTX_SIZE = 8192, BD_BCOUNT_CTX_SIZE = 4096 };
struct bd_hash_param {
    uint32_t alg_mask;
    uint32_t block_size;
    uint8_t threaded;
    uint8_t local;
    char ctx[BD_HASH_CTX_SIZE];
};
static_assert(sizeof(bd_hash_param) == 8204, "bd_hash_param is 8204 bytes");

// Ioctl 25: byte-counting job.
struct bd_bcount_param {
    uint32_t server_word;
    uint32_t block_size;
    uint8_t threaded;
    uint8_t local;
    char ctx[BD_BCOUNT_CTX_SIZE];
};
static_assert(sizeof(bd_bcount_param) == 4108, "bd_bcount_param is 4108 bytes");

// Ioctls 22 and 26: range to hash or count, with the context text out.
struct bd_hash_cal_param {
    uint64_t offset; // absolute
    uint32_t length;
    char *buf;
    uint32_t size;
};

// Ioctls 23 and 24: digest of one algorithm, or the per-block list (algorithm 0).
struct bd_hash_get_param {
    uint32_t alg;
    void *buf;
    uint32_t size;
};

// Ioctl 33: cache-file name of the cached-image layer for a device string.
struct bd_kti_name_param {
    const char *str;
    char *buf;
    uint32_t size;
};

// Reads and writes: the byte count, or -1 with the handle's error record filled. Offset -1 is
// the current position.
int32_t bd_pread(bd_dev *dev, void *buf, uint32_t len, int64_t off) noexcept;
int32_t bd_pread_imp(bd_dev *dev, void *buf, uint32_t len, int64_t off) noexcept;
int32_t bd_pwrite(bd_dev *dev, const void *buf, uint32_t len, int64_t off) noexcept;
int32_t bd_pwrite_imp(bd_dev *dev, const void *buf, uint32_t len, int64_t off) noexcept;
int32_t bd_preadz(bd_dev *dev, void *buf, uint32_t len, uint32_t *zlen, int64_t off) noexcept;
int32_t bd_pwritez(bd_dev *dev, const void *buf, uint32_t len, uint32_t *zlen,
                   int64_t off) noexcept;
int32_t bd_read_cur(bd_dev *dev, void *buf, uint32_t len) noexcept;
int32_t bd_readz_cur(bd_dev *dev, void *buf, uint32_t len, uint32_t *zlen) noexcept;
int32_t bd_write_cur(bd_dev *dev, const void *buf, uint32_t len) noexcept;
int32_t bd_writez_cur(bd_dev *dev, const void *buf, uint32_t len, uint32_t *zlen) noexcept;
int32_t bd_pread_buf(bd_dev *dev, void *buf, uint32_t len, int64_t off) noexcept;

// Size and control.
int64_t bd_size(bd_dev *dev) noexcept;
int32_t bd_ftruncate(bd_dev *dev, uint64_t len) noexcept;
int32_t bd_sync(bd_dev *dev) noexcept;
int32_t bd_ioctl(bd_dev *dev, uint32_t code, void *arg, uint32_t len) noexcept;
int32_t bd_set_offset(bd_dev *dev, int64_t off) noexcept;
int64_t bd_seek2(bd_dev *dev, int64_t off, int32_t whence) noexcept;
int64_t bd_tell(bd_dev *dev) noexcept;
int32_t bd_get_sector_size(bd_dev *dev) noexcept;
int32_t bd_get_dev_info(bd_dev *dev, bd_dev_info *info) noexcept;
int32_t bd_get_dev_info_ex(bd_dev *dev, bd_dev_info_ex *info) noexcept;
int32_t bd_get_volume(bd_dev *dev, bd_volume *vol) noexcept;
int32_t bd_is_file_drv(bd_dev *dev) noexcept;
int32_t bd_chain_pread(bd_dev *dev, const void *list, uint32_t list_bytes, void *buf,
                       uint32_t buf_size) noexcept;
int32_t bd_chain_pwrite(bd_dev *dev, const void *list, uint32_t list_bytes, void *buf,
                        uint32_t buf_size) noexcept;
int32_t bd_pwritex_init(bd_dev *dev, uint32_t pattern, uint32_t buf_size) noexcept;
int32_t bd_pwritex(bd_dev *dev, uint32_t word, uint32_t len, int64_t off) noexcept;
int32_t bd_get_drv_type(const bd_dev *dev) noexcept;
const char *bd_get_drv_name(const bd_dev *dev) noexcept;
int32_t bd_get_zmethod(bd_dev *dev) noexcept;
int32_t bd_get_ktz_info(bd_dev *dev, bd_ktz_info *info) noexcept;
int32_t bd_set_ktz_info(bd_dev *dev, bd_ktz_info *info) noexcept;
int32_t bd_zcopy_pair(bd_dev *src, bd_dev *dst, bd_zcopy_param *param) noexcept;
int32_t bd_zcopy_unpair(bd_dev *src, bd_dev *dst) noexcept;
int32_t bd_copy_error(bd_dev *dev, verr_info *out) noexcept;
// What the handle opened (bd_dev_id, BD_ID_NONE when the driver cannot name it): 0, or -1
// for an invalid handle.
int32_t bd_get_dev_id(const bd_dev *dev, bd_dev_id *out) noexcept;
int32_t bd_extend_test(bd_dev *dev, int64_t off, uint32_t len) noexcept;
int32_t bd_kti_cache_name(const char *str, char *buf, uint32_t size) noexcept;
// The cached-image layer's cache-file naming behind ioctl 33; set by that layer when it is
// built. Without it ioctl 33 answers -12.
extern int32_t (*bd_kti_cache_name_fn)(const char *str, char *buf, uint32_t size) noexcept;
// The cached-image layer's window of a write cache's project, set by that layer when it is
// built: adds to a string its driver opens the window keys (vol_idx, sector_offset) the
// project recorded, before they are read. 0, or -1 with errp filled.
extern int32_t (*bd_kti_window_fn)(char *url, verr_info *errp) noexcept;

// Hashing and counting jobs over a handle (run here, or by the remote server).
int32_t bd_hash_open(bd_dev *dev, bd_hash_param *param) noexcept;
int32_t bd_hash_cal(bd_dev *dev, int64_t off, uint32_t len, char *buf, uint32_t size) noexcept;
int32_t bd_hash_get_digest(bd_dev *dev, uint32_t alg, void *buf, uint32_t size) noexcept;
int32_t bd_hash_get_plist(bd_dev *dev, char *buf, uint32_t size) noexcept;
int32_t bd_bcount_open(bd_dev *dev, bd_bcount_param *param) noexcept;
int32_t bd_count_cal(bd_dev *dev, int64_t off, uint32_t len, char *buf, uint32_t size) noexcept;

// Names of kinds and size types, and the valid sector sizes.
const char *bd_kind_name(uint32_t kind) noexcept; // "dev", "file", "disk", "bdev"; else "file"
uint32_t bd_size_type_of_kind(uint32_t kind) noexcept;
const char *bd_size_type_name(uint32_t size_type) noexcept; // "fixed size type", ...
bool bd_is_valid_sector_size(uint32_t size) noexcept;       // 512, 1024, 2048, 4096
const char *bd_sector_size_list() noexcept;                 // "512 1024 2048 4096"
uint32_t bd_sector_size_at(int32_t pos) noexcept;           // 1-4 give the sizes, else 0
