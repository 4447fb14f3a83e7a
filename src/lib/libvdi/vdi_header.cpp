// The VDI header: little-endian fields read into a record, the checks an image must pass to be
// read, and the size of its block map.

#include "libvdi/vdi_header.h"

#include <cstring>
#include <endian.h>

// Copies the 4 bytes with memcpy, so p needs no alignment, then converts them from little-endian
// to host order; the bytes 01 00 00 00 give 1 on any host.
uint32_t vdi_get_le32(const uint8_t *p) noexcept {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return le32toh(v);
}

uint64_t vdi_get_le64(const uint8_t *p) noexcept {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return le64toh(v);
}

// The inverse of vdi_get_le32. It patches the raw header copy, so the write-back at close carries
// the new value.
void vdi_put_le32(uint8_t *p, uint32_t v) noexcept {
    v = htole32(v);
    memcpy(p, &v, sizeof v);
}

// The record starts zeroed and each field is read from its fixed offset. Bytes the record leaves
// out stay only in raw, and that copy is what close writes back, so those bytes are kept
// unchanged.
vdi_header vdi_header_parse(const uint8_t raw[VDI_HEADER_SIZE]) noexcept {
    vdi_header h{};
    h.signature = vdi_get_le32(raw + VDI_OFF_SIGNATURE);
    h.version = vdi_get_le32(raw + VDI_OFF_VERSION);
    h.type = vdi_get_le32(raw + VDI_OFF_TYPE);
    h.off_blocks = vdi_get_le32(raw + VDI_OFF_BLOCKS);
    h.off_data = vdi_get_le32(raw + VDI_OFF_DATA);
    h.disk_size = vdi_get_le64(raw + VDI_OFF_DISK_SIZE);
    h.block_size = vdi_get_le32(raw + VDI_OFF_BLOCK_SIZE);
    h.block_extra = vdi_get_le32(raw + VDI_OFF_BLOCK_EXTRA);
    h.blocks = vdi_get_le32(raw + VDI_OFF_BLOCKS_COUNT);
    h.blocks_allocated = vdi_get_le32(raw + VDI_OFF_BLOCKS_ALLOCATED);
    memcpy(h.link_uuid, raw + VDI_OFF_LINK_UUID, VDI_UUID_SIZE);
    memcpy(h.parent_uuid, raw + VDI_OFF_PARENT_UUID, VDI_UUID_SIZE);
    return h;
}

int32_t vdi_header_check(const vdi_header &hdr, verr_info *errp) noexcept {
    // The high half is the major and the low half the minor: 0x00010001 prints as 1.1. A 1.0
    // header, 0x00010000, prints as 1.0 and is refused.
    if (hdr.version != VDI_VERSION_1_1) {
        VERR_SET(errp, VDI_ERR_BAD_HEAD, "unsupported VDI version %u.%u", hdr.version >> 16,
                 hdr.version & 0xFFFF);
        return VDI_ERR_BAD_HEAD;
    }
    // The checks run in order and the first failure returns, so errp holds exactly one reason.
    if (hdr.type != VDI_TYPE_NORMAL && hdr.type != VDI_TYPE_FIXED) {
        const char *name = hdr.type == VDI_TYPE_UNDO   ? " (undo)"
                           : hdr.type == VDI_TYPE_DIFF ? " (differencing)"
                                                       : "";
        VERR_SET(errp, VDI_ERR_BAD_HEAD,
                 "unsupported VDI image type %u%s: only normal and fixed images are read", hdr.type,
                 name);
        return VDI_ERR_BAD_HEAD;
    }
    static const uint8_t null_uuid[VDI_UUID_SIZE] = {};
    if (memcmp(hdr.link_uuid, null_uuid, VDI_UUID_SIZE) != 0) {
        VERR_SET(errp, VDI_ERR_BAD_HEAD,
                 "unsupported VDI image: non-null link UUID (it needs "
                 "a parent image)");
        return VDI_ERR_BAD_HEAD;
    }
    if (memcmp(hdr.parent_uuid, null_uuid, VDI_UUID_SIZE) != 0) {
        VERR_SET(errp, VDI_ERR_BAD_HEAD,
                 "unsupported VDI image: non-null parent UUID (it needs "
                 "a parent image)");
        return VDI_ERR_BAD_HEAD;
    }
    // Per-block extra data shifts every block; images with it are not read.
    if (hdr.block_extra != 0) {
        VERR_SET(errp, VDI_ERR_BAD_HEAD, "unsupported VDI block extra data size %u",
                 hdr.block_extra);
        return VDI_ERR_BAD_HEAD;
    }
    // This must come before the division further down, which would otherwise divide by zero.
    if (hdr.block_size == 0) {
        VERR_SET(errp, VDI_ERR_BAD_HEAD, "VDI block size is 0");
        return VDI_ERR_BAD_HEAD;
    }
    // Capping the size at INT64_MAX keeps every disk position representable in the signed 64-bit
    // offsets used by seek and the file calls.
    if (hdr.disk_size > static_cast<uint64_t>(INT64_MAX)) {
        VERR_SET(errp, VDI_ERR_BAD_HEAD, "VDI disk size %llu too large",
                 static_cast<unsigned long long>(hdr.disk_size));
        return VDI_ERR_BAD_HEAD;
    }
    // A map shorter than the disk would leave the blocks past its end unreadable although the
    // image may hold their data: such an image is damaged, not sparse.
    uint64_t need = hdr.disk_size / hdr.block_size + (hdr.disk_size % hdr.block_size != 0);
    // need rounds up to whole blocks. For example, a disk of 10 MiB plus 1 byte with 1 MiB blocks
    // needs 11 blocks, so a header with room for 10 is refused.
    if (hdr.blocks < need) {
        VERR_SET(errp, VDI_ERR_BAD_HEAD,
                 "VDI disk size %llu needs %llu blocks of %u bytes, the image bitmap has room "
                 "for %u",
                 static_cast<unsigned long long>(hdr.disk_size),
                 static_cast<unsigned long long>(need), hdr.block_size, hdr.blocks);
        return VDI_ERR_BAD_HEAD;
    }
    return 0;
}

// Returns 0 for a zero block size instead of dividing. Otherwise it rounds the disk up to whole
// blocks, as vdi_header_check does, and keeps the smaller of that and blocks. A 3 MiB disk with 1
// MiB blocks and blocks = 8 gives 3.
uint32_t vdi_map_entries(const vdi_header &hdr) noexcept {
    if (hdr.block_size == 0) return 0;
    uint64_t need = hdr.disk_size / hdr.block_size + (hdr.disk_size % hdr.block_size != 0);
    return need < hdr.blocks ? static_cast<uint32_t>(need) : hdr.blocks;
}
