// The file driver ("file", type 1): every local path through the platform's file layer. The
// layer's default driver, and the last resort of probing since it takes every string.
#pragma once

#include "libblock/bd_dev.h"

bdrv *bdrv_file_get() noexcept;
void *bdrv_file_open(const char *str, bdrv_open_args *args) noexcept;
int32_t bdrv_file_read(bd_dev *dev, void *priv, int64_t off, void *buf, uint32_t len) noexcept;
int32_t bdrv_file_write(bd_dev *dev, void *priv, int64_t off, const void *buf,
                        uint32_t len) noexcept;
int64_t bdrv_file_size(bd_dev *dev, void *priv) noexcept;
int bdrv_file_ioctl(bd_dev *dev, void *priv, uint32_t code, void *arg, uint32_t len) noexcept;
extern const bd_builtin_driver bd_builtin_file;
