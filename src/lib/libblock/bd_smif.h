// The "smif" block driver (type 10): forensic and virtual-disk images read through the image
// libraries of bd_smif2 (VMDK, VHD/VHDX, EWF, split raw, QCOW), and EWF images created with
// their header values and MD5/SHA-1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libblock/bd_dev.h"
#include "libblock/bd_smif2.h"
#include "libpal/comm/verr.h"

struct md5_ctx;
struct sha1_ctx;

enum : int32_t {
    SMIF_READ_TIMEOUT_DEFAULT = 15, // seconds
    SMIF_EWF_PACK_LEVEL_MAX = 2,    // 0 none, 1 fast, 2 best
};

// Private handle of one open image.
struct bdrv_smif {
    void *h;              // the library's handle
    int32_t debug;        // query item "debug"
    int32_t read_timeout; // seconds
    const smif_lib *lib;
    uint32_t flags; // open flags
    uintptr_t spare;
    // Running digests of the data written, present only while an EWF image is written.
    md5_ctx *md5;
    sha1_ctx *sha1;
    // The digests describe the image only while every write continued the previous one from
    // offset 0; next_off is where the next such write starts.
    uint64_t next_off;
    bool in_order;
    bool lib_open; // the library's open succeeded: its close is due
    bool writing;  // an EWF image is being created
};

// What the driver reads from and reports into the block handle at open.
struct smif_dev_state {
    uint64_t size;
    uint32_t kind;
    uint32_t sector_size;
};

// 0 when the string is a plain path ending in one of the image extensions; -1 otherwise.
int32_t bdrv_smif_probe_str(const char *str) noexcept;

// The driver's steps behind the block layer's slots.
bdrv_smif *smif_open(const char *str, uint32_t flags, smif_dev_state *dev,
                     verr_info *errp) noexcept;
int64_t smif_read(bdrv_smif *s, uint64_t dev_size, int64_t offset, void *buf, size_t len,
                  verr_info *errp) noexcept;
int64_t smif_write(bdrv_smif *s, int64_t offset, const void *buf, size_t len,
                   verr_info *errp) noexcept;
int32_t smif_close(bdrv_smif *s) noexcept;
// Kind for the device information (6 read-only, 2 written) and its text "bd_type=<library>".
uint32_t smif_info(const bdrv_smif *s, char *text, size_t size) noexcept;

// The block layer's driver record ("smif", type 10). Its first call loads the libraries.
bdrv *bdrv_smif_get() noexcept;
int bdrv_smif_probe(const char *str, uint32_t flags, void *priv) noexcept;
void *bdrv_smif_open(const char *str, bdrv_open_args *args) noexcept;
int bdrv_smif_close(void *priv) noexcept;
int32_t bdrv_smif_read(bd_dev *dev, void *priv, int64_t off, void *buf, uint32_t len) noexcept;
int32_t bdrv_smif_write(bd_dev *dev, void *priv, int64_t off, const void *buf,
                        uint32_t len) noexcept;
int64_t bdrv_smif_size(bd_dev *dev, void *priv) noexcept;
int bdrv_smif_ioctl(bd_dev *dev, void *priv, uint32_t code, void *arg, uint32_t len) noexcept;
extern const bd_builtin_driver bd_builtin_smif;
