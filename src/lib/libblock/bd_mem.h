// The user-memory disk driver ("mem", type 3): "dev://umem_disk?size=..." strings give a sparse
// paged disk held in this process. Unwritten sectors read as zeros; the data lives as long as
// the handle.
#pragma once

#include <cstdint>

#include "libblock/bd_dev.h"

struct mem_disk;

// The private handle: the disk itself.
struct bdrv_mem {
    mem_disk *disk;
};

// A size query value below this is a percentage of the free physical memory (both memory
// drivers).
enum : uint64_t { BD_MEM_PERCENT_LIMIT = 100 };

int bdrv_mem_probe(const char *str, uint32_t flags, void *priv) noexcept;
void *bdrv_mem_open(const char *str, bdrv_open_args *args) noexcept;
int bdrv_mem_close(void *priv) noexcept;
int32_t bdrv_mem_read(bd_dev *dev, void *priv, int64_t off, void *buf, uint32_t len) noexcept;
int32_t bdrv_mem_write(bd_dev *dev, void *priv, int64_t off, const void *buf,
                       uint32_t len) noexcept;
int64_t bdrv_mem_size(bd_dev *dev, void *priv) noexcept;
int bdrv_mem_ioctl(bd_dev *dev, void *priv, uint32_t code, void *arg, uint32_t len) noexcept;
bdrv *bdrv_mem_get() noexcept;
extern const bd_builtin_driver bd_builtin_mem;

// Shared by the two memory drivers: 0 when str is a "dev" URL whose host is host (without
// regard to case), -1 otherwise.
int bd_mem_probe_host(const char *str, const char *host) noexcept;
// Answers ioctl 13 (no compression) and 29 (kind 6 with the text "bd_type=<type_name>"); every
// other code fails with -37 in the handle's error record.
int bd_mem_ioctl_common(bd_dev *dev, uint32_t code, void *arg, uint32_t len,
                        const char *type_name) noexcept;
