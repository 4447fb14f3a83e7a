// The kernel-memory disk driver ("kmem", type 2): "dev://kmem_disk?size=..." strings give a
// device that has a size but keeps no data. Only its first sector can be read (as zeros);
// writes always fail.
#pragma once

#include <cstdint>

#include "libblock/bd_dev.h"

// The private handle: a placeholder without content.
struct bdrv_kmem {
    uintptr_t unused;
};

int bdrv_kmem_probe(const char *str, uint32_t flags, void *priv) noexcept;
void *bdrv_kmem_open(const char *str, bdrv_open_args *args) noexcept;
int bdrv_kmem_close(void *priv) noexcept;
int32_t bdrv_kmem_read(bd_dev *dev, void *priv, int64_t off, void *buf, uint32_t len) noexcept;
int32_t bdrv_kmem_write(bd_dev *dev, void *priv, int64_t off, const void *buf,
                        uint32_t len) noexcept;
int64_t bdrv_kmem_size(bd_dev *dev, void *priv) noexcept;
int bdrv_kmem_ioctl(bd_dev *dev, void *priv, uint32_t code, void *arg, uint32_t len) noexcept;
bdrv *bdrv_kmem_get() noexcept;
extern const bd_builtin_driver bd_builtin_kmem;
