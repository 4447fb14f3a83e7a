// Reader of dynamic VDI disk images (header version 1.1): the image's virtual disk as a
// seekable stream of bytes in which unallocated blocks read as zeros. The block map is loaded
// lazily, one page of 1024 entries at a time, and written back at close when it changed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"

struct vdi_file;

// Opens the image at path with the file layer's open flags (OS_O_*). NULL with errp filled:
// -8 no memory, the file's own error, -147 not a supported VDI image (among them any image
// that needs a parent image).
vdi_file *vdi_open(const char *path, uint32_t flags, verr_info *errp) noexcept;
// Virtual disk size in bytes.
uint64_t vdi_size(const vdi_file *h) noexcept;
// whence 0 from the start, 1 from the position, 2 from the disk size. The new position, or
// -1 (position unchanged) when it would be negative or at or beyond the disk size.
int64_t vdi_seek(vdi_file *h, int64_t offset, int32_t whence) noexcept;
// Reads len bytes at the position and advances it; holes and bytes beyond the disk size read
// as zeros; data the map places past the end of the file fails the read (-147). The count, or
// -1 with the error in the open's error record.
int64_t vdi_read(vdi_file *h, void *buf, size_t len) noexcept;
// Writes len bytes at the position, allocating blocks at the end of the image as needed, and
// advances the position. Writing stops at the disk size. The count, or -1.
int64_t vdi_write(vdi_file *h, const void *buf, size_t len) noexcept;
// Writes back changed map pages and the header, closes the file and frees the handle.
// 0, or -1 when the write-back failed.
int32_t vdi_close(vdi_file *h) noexcept;
