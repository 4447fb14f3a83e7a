// The VDI image driver ("vdi", type 8): read-only access to local ".vdi" images through the
// VDI reader.
#pragma once

#include "libblock/bd_dev.h"

bdrv *bdrv_vdi_get() noexcept;
// 0 for a local path ending in ".vdi" (any case), else -1.
int bdrv_vdi_probe(const char *str, uint32_t flags, void *priv) noexcept;
void *bdrv_vdi_open(const char *str, bdrv_open_args *args) noexcept;
int bdrv_vdi_close(void *priv) noexcept;
int32_t bdrv_vdi_read(bd_dev *dev, void *priv, int64_t off, void *buf, uint32_t len) noexcept;
// Always -37: the images are served read-only.
int32_t bdrv_vdi_write(bd_dev *dev, void *priv, int64_t off, const void *buf,
                       uint32_t len) noexcept;
int64_t bdrv_vdi_size(bd_dev *dev, void *priv) noexcept;
int bdrv_vdi_ioctl(bd_dev *dev, void *priv, uint32_t code, void *arg, uint32_t len) noexcept;
extern const bd_builtin_driver bd_builtin_vdi;
