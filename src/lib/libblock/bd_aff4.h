// The AFF4 image driver ("aff4", type 11): read-only access to local ".aff4" images through
// the AFF4 library, loaded at run time on the first open.
#pragma once

#include <cstdint>

#include "libblock/bd_dev.h"

// The library's file name, found by the dynamic loader's search path.
inline constexpr const char *AFF4_LIB_NAME = "libaff4.so";

// The library's entry points.
extern "C" {
typedef const char *(*AFF4_version_fn)(void);
typedef void (*AFF4_init_fn)(void);
// A handle, or a negative value with errno set.
typedef int (*AFF4_open_fn)(const char *filename);
typedef void (*AFF4_close_fn)(int handle);
typedef uint64_t (*AFF4_object_size_fn)(int handle);
// The count read, or a negative value with errno set.
typedef int (*AFF4_read_fn)(int handle, uint64_t offset, void *buffer, int length);
}

bdrv *bdrv_aff4_get() noexcept;
// 0 for a local path ending in ".aff4" (any case), else -1.
int bdrv_aff4_probe(const char *str, uint32_t flags, void *priv) noexcept;
void *bdrv_aff4_open(const char *str, bdrv_open_args *args) noexcept;
int bdrv_aff4_close(void *priv) noexcept;
int32_t bdrv_aff4_read(bd_dev *dev, void *priv, int64_t off, void *buf, uint32_t len) noexcept;
int64_t bdrv_aff4_size(bd_dev *dev, void *priv) noexcept;
int bdrv_aff4_ioctl(bd_dev *dev, void *priv, uint32_t code, void *arg, uint32_t len) noexcept;
// Loads the library once per process (also under concurrent opens); 0 when it is usable.
// A failed load is final: every later call fails at once.
int32_t libaff4_init() noexcept;
extern const bd_builtin_driver bd_builtin_aff4;
