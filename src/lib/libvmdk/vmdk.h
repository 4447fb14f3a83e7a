// Stream-optimized VMDK writer: data arriving in ascending order becomes deflate-compressed
// grains of a sparse extent. An image can be closed unfinished (magic "kdmv" with a resume
// offset) and reopened with the same fsize to go on; a complete image carries "KDMV".
//
// Device string: a path with the query keys "fsize" (required; size with unit suffix),
// "sector_size" (only 512) and "pack_level" (deflate level, default 0).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"

struct vmdk_ctx;

// Device kinds of vmdk_kind (the block layer's numbering).
enum : uint32_t {
    VMDK_KIND_EXTENSIBLE = 2, // still being written
    VMDK_KIND_FIXED = 5,      // a complete image
};

// Opens or creates the image named by the device string. errp receives every failure of the
// open and, as long as the handle lives, of its writes and its close, so it must outlive the
// handle. NULL on failure.
vmdk_ctx *vmdk_open(const char *name, uint32_t flags, verr_info *errp) noexcept;
// Accepts data at offset, which must not lie before the end of the data already accepted.
// Bytes accepted (cut at fsize); 0 for an offset beyond fsize; -1 on failure.
int64_t vmdk_pwrite(vmdk_ctx *h, const void *buf, size_t len, uint64_t offset) noexcept;
// Nothing can be read back: 0.
int64_t vmdk_pread(vmdk_ctx *h, void *buf, size_t len, uint64_t offset) noexcept;
// Finishes (all of fsize accepted) or suspends the image and releases the handle; 0 or -1.
int32_t vmdk_close(vmdk_ctx *h) noexcept;
// fsize of a complete image, else the bytes accepted so far.
uint64_t vmdk_size(const vmdk_ctx *h) noexcept;
uint32_t vmdk_sector_size(const vmdk_ctx *h) noexcept;
uint32_t vmdk_kind(const vmdk_ctx *h) noexcept;
int32_t vmdk_sync(vmdk_ctx *h) noexcept;
