// The compressed image driver ("ktz", type 6): local paths ending in ".ktz" served through
// the ktz library.
#pragma once

#include "libblock/bd_dev.h"

// Returns the driver table, rebuilt on each call.
bdrv *bdrv_ktz_get() noexcept;
// Returns 0 to claim a string, -1 otherwise.
int bdrv_ktz_probe(const char *str, uint32_t flags, void *priv) noexcept;
void *bdrv_ktz_open(const char *str, bdrv_open_args *args) noexcept;
int bdrv_ktz_close(void *priv) noexcept;
// An off of -1 reads or writes at the image's current offset; this holds for all four read and
// write entry points.
int32_t bdrv_ktz_read(bd_dev *dev, void *priv, int64_t off, void *buf, uint32_t len) noexcept;
int32_t bdrv_ktz_readz(bd_dev *dev, void *priv, int64_t off, void *buf, uint32_t len,
                       uint32_t *zlen) noexcept;
int32_t bdrv_ktz_write(bd_dev *dev, void *priv, int64_t off, const void *buf,
                       uint32_t len) noexcept;
int32_t bdrv_ktz_writez(bd_dev *dev, void *priv, int64_t off, const void *buf, uint32_t len,
                        uint32_t *zlen) noexcept;
int64_t bdrv_ktz_size(bd_dev *dev, void *priv) noexcept;
// Codes it does not handle return -1 with BD_ERR_NOT_SUPPORTED recorded.
int bdrv_ktz_ioctl(bd_dev *dev, void *priv, uint32_t code, void *arg, uint32_t len) noexcept;
extern const bd_builtin_driver bd_builtin_ktz;
