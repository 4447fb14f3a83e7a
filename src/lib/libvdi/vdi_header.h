// The VDI header: the first 512 bytes of the file, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"

enum : uint32_t {
    VDI_HEADER_SIZE = 512,
    VDI_SIGNATURE = 0xBEDA107F,
    VDI_VERSION_1_1 = 0x00010001, // major in the high half, minor in the low half
    VDI_BLOCK_FREE = 0xFFFFFFFF,  // map entry of a block that is not allocated
    VDI_BLOCK_ZERO = 0xFFFFFFFE,  // map entry of a discarded block, which reads as zeros
    VDI_PAGE_ENTRIES = 1024,      // map entries per map page
    VDI_PAGE_BYTES = VDI_PAGE_ENTRIES * 4,
    VDI_TYPE_NORMAL = 1, // image types: a dynamic image, whose blocks are allocated on use
    VDI_TYPE_FIXED = 2,  // every block allocated at creation
    VDI_TYPE_UNDO = 3,   // undo and differencing images hold only changes to a parent
    VDI_TYPE_DIFF = 4,
    VDI_UUID_SIZE = 16,
};

// Field offsets in the header.
enum : size_t {
    VDI_OFF_SIGNATURE = 64,
    VDI_OFF_VERSION = 68,
    VDI_OFF_TYPE = 76,
    VDI_OFF_BLOCKS = 340, // file position of the block map
    VDI_OFF_DATA = 344,   // file position of block 0
    VDI_OFF_DISK_SIZE = 368,
    VDI_OFF_BLOCK_SIZE = 376,
    VDI_OFF_BLOCK_EXTRA = 380,
    VDI_OFF_BLOCKS_COUNT = 384,
    VDI_OFF_BLOCKS_ALLOCATED = 388,
    VDI_OFF_LINK_UUID = 424,   // the parent image this one was made from
    VDI_OFF_PARENT_UUID = 440, // the parent's modification this one depends on
};

// Status of an image that is not a supported VDI ("Invalid file head data.").
enum : verr { VDI_ERR_BAD_HEAD = -147 };

// The fields the reader uses.
struct vdi_header {
    uint32_t signature;
    uint32_t version;
    uint32_t type;
    uint32_t off_blocks;
    uint32_t off_data;
    uint64_t disk_size;
    uint32_t block_size;
    uint32_t block_extra;
    uint32_t blocks;
    uint32_t blocks_allocated;
    uint8_t link_uuid[VDI_UUID_SIZE];
    uint8_t parent_uuid[VDI_UUID_SIZE];
};

uint32_t vdi_get_le32(const uint8_t *p) noexcept;
uint64_t vdi_get_le64(const uint8_t *p) noexcept;
void vdi_put_le32(uint8_t *p, uint32_t v) noexcept;

// The fields of the raw header bytes.
vdi_header vdi_header_parse(const uint8_t raw[VDI_HEADER_SIZE]) noexcept;
// 0 when the reader can serve the image; otherwise -147 with the reason in errp. An image that
// needs another file (an undo or differencing image, or one linked to a parent) is refused:
// the blocks it leaves to its parent would read as zeros. The signature is checked by the
// caller, which logs its own message for it.
int32_t vdi_header_check(const vdi_header &hdr, verr_info *errp) noexcept;
// Map entries the reader uses: cBlocks, but never more than the disk size needs (a header
// with fewer than it needs is refused by vdi_header_check).
uint32_t vdi_map_entries(const vdi_header &hdr) noexcept;
