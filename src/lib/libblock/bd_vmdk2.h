// The VMDK writer driver ("vmdk2", type 9): writable opens of local ".vmdk" paths become
// stream-optimized images, through the comm-plugin adapter.
#pragma once

#include "libblock/bd_dev.h"

bdrv *bdrv_vmdk2_get() noexcept;
// 0 for a writable open of a local path ending in ".vmdk" (any case), else -1.
int bdrv_vmdk2_probe(const char *str, uint32_t flags, void *priv) noexcept;
extern const bd_builtin_driver bd_builtin_vmdk2;
