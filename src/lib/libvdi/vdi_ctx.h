// The reader's handle, shared by the open, map and I/O paths.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "libpal/os/os_file.h"
#include "libvdi/vdi.h"
#include "libvdi/vdi_header.h"

// Module tag of the reader's log records.
inline constexpr const char *VDI_TAG = "vdi";

struct vdi_file {
    uint8_t raw[VDI_HEADER_SIZE]; // the header as read, rewritten at close after map changes
    vdi_header hdr;
    os_file *file = nullptr;
    uint64_t pos = 0;
    uint32_t entries = 0; // map entries in use (vdi_map_entries)
    // Map pages in host order, each VDI_PAGE_ENTRIES entries; NULL until read from the file.
    // A page is allocated only when it is read, so a large map costs memory only where used.
    std::vector<std::unique_ptr<uint32_t[]>> pages;
    std::vector<uint8_t> dirty; // one bit per page: changed since it was read
    verr_info *errp = nullptr;  // the caller's error record
};

// Where the byte at pos lies in the file. 1 with *file_pos set; 0 when it has none (beyond
// the disk size, an unallocated or discarded block: it reads as zeros); -1 with the error
// recorded when its map page cannot be read or its entry names no block of the image.
int32_t vdi_block_offset(vdi_file *h, uint64_t pos, uint64_t *file_pos) noexcept;
// The map entry of a block (its page loaded first); -1 on failure, as vdi_block_offset.
int32_t vdi_map_get(vdi_file *h, uint32_t block, uint32_t *entry) noexcept;
// Sets the map entry of a block whose page is loaded and marks the page changed.
void vdi_map_set(vdi_file *h, uint32_t block, uint32_t entry) noexcept;
// Writes back every changed page, then the header when any was written. 0 or -1.
int32_t vdi_map_flush(vdi_file *h) noexcept;

// Records the status of a failed file call with its system text.
#define VDI_SET_ERRNO(errp, eno) VERR_SET((errp), os_verr_get(eno), "%s", os_errno_msg(eno))
