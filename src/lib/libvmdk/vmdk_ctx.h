// The writer's handle, shared by the open and the write paths.
#pragma once

#include <cstdint>
#include <memory>
#include <zlib.h>

#include "libpal/env/os_mem.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_path.h"
#include "libvmdk/vmdk.h"
#include "libvmdk/vmdk_header.h"

// Module tag of the writer's log records.
inline constexpr const char *VMDK_TAG = "tag";
// No grain is current.
inline constexpr uint64_t VMDK_NO_GRAIN = UINT64_MAX;

struct vmdk_ctx {
    vmdk_header hdr;
    vmdk_geometry geo;
    // The grain directory followed by every grain table, little-endian, as on disk.
    std::unique_ptr<uint32_t, os_free_deleter> gd;
    uint64_t gd_sector;   // where gd lies in the file
    uint64_t next_sector; // where the next grain goes
    z_stream zs;
    bool zs_ready;
    std::unique_ptr<uint8_t, os_free_deleter> zbuf; // marker plus deflate output, padded
    size_t zbuf_size;
    os_file *file;
    char file_name[PATH_BUF_SIZE]; // for the descriptor: the name without directories
    std::unique_ptr<uint8_t, os_free_deleter> grain; // data of the current grain
    uint64_t cur_grain;                              // VMDK_NO_GRAIN at start
    uint32_t valid_start; // valid bytes of the grain buffer: [valid_start, valid_end)
    uint32_t valid_end;
    verr_info *errp;   // the caller's error record
    bool is_new;       // created by this open: the descriptor is written at close
    bool finished;     // opened a complete image
    uint64_t fsize;    // virtual size in bytes
    uint64_t w_offset; // bytes accepted so far
    int level;         // deflate level
};

// Releases the stream, the buffers, the file and the handle.
void vmdk_ctx_free(vmdk_ctx *h) noexcept;

struct vmdk_ctx_deleter {
    void operator()(vmdk_ctx *h) const noexcept { vmdk_ctx_free(h); }
};
using vmdk_ctx_ptr = std::unique_ptr<vmdk_ctx, vmdk_ctx_deleter>;

// Grain table entry of a grain (the sector of its marker, 0 when never written).
uint32_t vmdk_gte_get(const vmdk_ctx *h, uint64_t grain) noexcept;
void vmdk_gte_set(vmdk_ctx *h, uint64_t grain, uint32_t sector) noexcept;
// Records the status of a failed file call with its system text.
#define VMDK_SET_ERRNO(errp, eno) VERR_SET((errp), os_verr_get(eno), "%s", os_errno_msg(eno))

// File I/O of the handle, each call whole or failed with its error in the handle's record:
// reads at an offset (a short read logs "Short read, %zu instead of %zu\n"), writes at the
// file position and at an offset (a short write logs "Short write. Disk full?\n").
int32_t vmdk_read_at(vmdk_ctx *h, void *buf, size_t len, uint64_t off) noexcept;
int32_t vmdk_write(vmdk_ctx *h, const void *buf, size_t len) noexcept;
int32_t vmdk_write_at(vmdk_ctx *h, const void *buf, size_t len, uint64_t off) noexcept;
