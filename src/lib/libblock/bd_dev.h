// Block-device handles and drivers: the handle record (bd_dev), the driver record (bdrv) with
// its operation slots, the driver registry, and opening and closing of device strings.
// Reads, writes and control requests on an open handle are declared in block.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libblock/bd_lock.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_file.h"

struct bdrv;
struct pwritex;

// Status codes the layer itself reports (the texts are those of verr2str).
enum : verr {
    BD_ERR_GENERAL = -1,
    BD_ERR_INVALID_PARAM = -2,
    BD_ERR_NO_MEMORY = -8,
    BD_ERR_NOT_IMPLEMENTED = -12,
    BD_ERR_CANCELLED = -14, // the opener's abort record asked to stop
    BD_ERR_NOT_SUPPORTED = -37,
    BD_ERR_ACCESS_DENIED = -38,
    // The device cannot be written: an image format that is only read, or a read-only file
    // system (EROFS). Openers that may fall back to reading tell it from other failures by it.
    BD_ERR_WRITE_PROTECT = -113,
};

// Marks an open handle; the bytes "BDMG" in memory.
enum : uint32_t { BD_DEV_MAGIC = 0x474D4442 };

// Device kinds reported by drivers. Kinds 5 and 6 are disk-like: read and written in whole
// sectors.
enum : uint32_t {
    BD_KIND_DIR = 1,
    BD_KIND_FILE = 2, // regular file or appendable image
    BD_KIND_DEV = 3,
    BD_KIND_NAMED_FILE = 4,
    BD_KIND_DISK = 5,
    BD_KIND_BDEV = 6,
};

// Size types (ioctl 11, and the size_type of bd_dev_info_ex).
enum : uint32_t {
    BLOCK_SIZE_FIXED = 1,      // kinds 5 and 6
    BLOCK_SIZE_EXTENSIBLE = 2, // kind 2
    BLOCK_SIZE_UNLIMITED = 3,  // every other kind
};

// Driver type ids (bdrv.type).
enum : uint32_t {
    BDRV_TYPE_FILE = 1,
    BDRV_TYPE_KMEM = 2,
    BDRV_TYPE_MEM = 3,
    BDRV_TYPE_KTSD = 4,
    BDRV_TYPE_CURL = 5,
    BDRV_TYPE_KTZ = 6,
    BDRV_TYPE_KTI = 7,
    BDRV_TYPE_VDI = 8,
    BDRV_TYPE_VMDK2 = 9,
    BDRV_TYPE_SMIF = 10,
    BDRV_TYPE_AFF4 = 11,
    BDRV_TYPE_PLUGIN = 12,
};

// Limits of the open path.
enum : uint32_t {
    BD_URL_SIZE = 8192,        // rewritten device strings and decoded query values
    BD_ERR_TEXT_SIZE = 4096,   // error text buffers of bd_open and bd_open_arg
    BD_KEY_BYTES = 32,         // AES-256 key of the sector cipher
    BD_KEY_BUF_SIZE = 64,      // decoded key buffer handed to the cipher
    BD_SECTOR_SIZE_MAX = 4096, // largest valid sector size (sector buffers)
    BD_CRYPT_UNIT = 512,       // cipher unit: offsets and lengths of ciphered I/O align to it
};

// Default time limits (seconds) added to every opened string's query when absent.
enum : int32_t {
    BD_DEF_CONNECT_TIMEOUT = 6,
    BD_DEF_READ_TIMEOUT = 15,
    BD_DEF_WRITE_TIMEOUT = 8,
};

// The handle. Zero-filled at open, owned by the caller of bd_open2s until bd_close; used by
// one thread at a time.
struct bd_dev {
    uint32_t magic; // BD_DEV_MAGIC while open; 0 after close
    void *priv;     // the driver's private handle (bdrv_open's result)
    uint64_t size;  // device size in bytes, set by the driver
    uint32_t kind;  // BD_KIND_*
    uint32_t sector_size;
    char *name;       // the string as the caller gave it
    uint8_t seekable; // the driver keeps its own position; -1 offsets go through it
    uint64_t offset;  // current position, relative to vol_start
    uint64_t vol_start;
    uint64_t vol_size;    // 0: up to the end of the device
    void *cipher;         // sector cipher context, or NULL
    void *hash;           // hashing job of ioctl 21, or NULL
    uint8_t hash_local;   // the hashing job runs in this process even for a remote device
    void *bcount;         // counting job of ioctl 25, or NULL
    uint8_t bcount_local; // as hash_local, for counting
    ::pwritex *pwritex;   // pattern writer of ioctls 27 and 20, or NULL
    const bdrv *drv;      // the driver
    uint8_t use_readz;    // compressed-copy pairing (bd_zcopy_pair)
    uint8_t use_writez;
    uint32_t open_flags; // the caller's flags: access beyond them is refused
    // Reads and writes must stay inside the window: a volume of a partition table, or a
    // device of fixed size.
    uint8_t vol_fixed;
    uint8_t *crypt_buf; // per-handle scratch that ciphered writes encrypt into
    size_t crypt_buf_size;
    // What the driver opened, when it can be named (bd_lock.h): the handles of one device
    // share the table that orders its partial-sector and whole-sector writes. A writable
    // handle takes the table at its open, before any write of any handle can need it.
    bd_dev_id dev_id;
    bd_lock_tab *locks;
    verr_info errp; // the handle's own error record
};

// Arguments of bdrv_open, built on the opener's stack.
struct bdrv_open_args {
    uintptr_t user_arg; // from bd_open2s, or the open's this one is made inside (bd_thread_io.h)
    uint32_t flags;     // the caller's flags with the query's flags added (never more access)
    int32_t vol_idx;    // the query's vol_idx, 0 when none
    bd_dev *dev;        // the handle being opened: the driver sets size, kind, sector size,
                        // seekable and writes its failures into dev->errp
    void *drv_priv;     // the driver's priv word
    const char *name;   // the string as the caller passed it
};

// A driver: 14 words. Static for built-in drivers, heap for disk plug-ins. A built-in
// driver's record names only what it has: a field left out is zero (no driver-wide data,
// extensions or open modes; no optional operation).
struct bdrv {
    uint32_t type;           // BDRV_TYPE_*
    void *priv;              // driver-wide data for probe and open
    const char *name;        // "file", "mem", ...; a plug-in's own name
    const char *const *exts; // file-name extensions served (NULL for built-in drivers)
    uint32_t open_modes;     // 0 for built-in drivers
    // 0 when the driver takes the string.
    int (*bdrv_probe)(const char *str, uint32_t flags, void *priv);
    // The private handle, or NULL with the failure in args->dev->errp.
    void *(*bdrv_open)(const char *str, bdrv_open_args *args);
    int (*bdrv_close)(void *priv);
    // Offsets are absolute device offsets, or -1 for the driver's own position.
    int32_t (*bdrv_read)(bd_dev *dev, void *priv, int64_t off, void *buf, uint32_t len);
    // Compressed read: the compressed length goes to *zlen. Optional.
    int32_t (*bdrv_readz)(bd_dev *dev, void *priv, int64_t off, void *buf, uint32_t len,
                          uint32_t *zlen);
    // Optional: NULL makes the device read-only.
    int32_t (*bdrv_write)(bd_dev *dev, void *priv, int64_t off, const void *buf, uint32_t len);
    // Compressed write of a block of decoded length len and compressed length *zlen. Optional.
    int32_t (*bdrv_writez)(bd_dev *dev, void *priv, int64_t off, const void *buf, uint32_t len,
                           uint32_t *zlen);
    int64_t (*bdrv_size)(bd_dev *dev, void *priv);
    // 0 or a result, -1 on failure; unknown codes fail with -37.
    int (*bdrv_ioctl)(bd_dev *dev, void *priv, uint32_t code, void *arg, uint32_t len);
};

// A built-in driver's entry in the layer's list (bd_builtin.def): its registration function,
// its exit hook (or NULL) and its role.
enum : uint32_t {
    BD_ROLE_NONE = 0,
    BD_ROLE_DEFAULT = 1,     // strings without "://" and without BDEV go straight to it
    BD_ROLE_FIRST_PROBE = 2, // probed before every other driver
};
struct bd_builtin_driver {
    bdrv *(*get)() noexcept;
    void (*exit)() noexcept;
    uint32_t role;
};

// Registry.
int32_t bd_init() noexcept;
int32_t bd_exit() noexcept;
int32_t bd_load_conf_plugins(const char *path) noexcept;
// Appends a loaded disk plug-in's driver to the plug-in list (probed before the built-in
// drivers, in loading order); 0 or -1.
int32_t bd_add_plugin_drv(bdrv *drv) noexcept;
// Loads one disk plug-in and returns its driver record (NULL when it does not load):
// libplugin_init (bd_plug.h). Without it bd_load_conf_plugins lists the entries and loads none.
extern bdrv *(*bd_plugin_loader)(const char *path) noexcept;
int32_t bd_remove_plugin_drv(bdrv *drv) noexcept;
const bdrv *bd_probe(const char *str, uint32_t flags) noexcept;
const bdrv *bd_probe_name(const char *str) noexcept;
uint32_t bd_probe_type(const char *str) noexcept;
const char *bd_probe_drv_name(const char *str) noexcept;

// Opening and closing. user_arg reaches the drivers (for those that wait on a network, the
// abort record of whoever asked for the open); 0, and bd_open and bd_open2, take the one of the
// open in progress on this thread, if any (bd_thread_io.h).
bd_dev *bd_open2s(const char *str, uint32_t flags, uintptr_t user_arg, verr_info *errp) noexcept;
bd_dev *bd_open(const char *str, uint32_t flags, char *err_text) noexcept;
bd_dev *bd_open_arg(const char *str, uint32_t flags, uintptr_t user_arg, char *err_text) noexcept;
bd_dev *bd_open2(const char *str, uint32_t flags, verr_info *errp) noexcept;
int32_t bd_close(bd_dev *dev) noexcept;

// Handle checks and the last error.
bool bd_is_invalid_handle(const bd_dev *dev) noexcept;
verr bd_get_last_errno(const bd_dev *dev) noexcept;
const char *bd_get_last_error_str(const bd_dev *dev) noexcept;

// 1 when the string names an ISO 9660 or UDF image, else 0.
int32_t bd_is_optical_image(const char *str) noexcept;
