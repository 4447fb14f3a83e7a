// The descriptor text of a new stream-optimized image (sector 1 of the file).
#pragma once

#include <cstddef>
#include <cstdint>

// Capacity (sectors) above which the cylinder count stays at its largest value.
inline constexpr uint64_t VMDK_CHS_MAX_SECTORS = 1052819775; // 65535 x 255 x 63
inline constexpr uint32_t VMDK_CHS_MAX_CYLINDERS = 65535;
inline constexpr uint32_t VMDK_CHS_TRACK_SECTORS = 255 * 63;

// Content identities: the CID and three further words of the long content id.
struct vmdk_desc_ids {
    uint32_t cid;
    uint32_t extra[3];
};

// Cylinders of the descriptor's geometry for a capacity in sectors.
uint32_t vmdk_cylinders(uint64_t capacity) noexcept;
// New random identities from the kernel's generator; the CID is never 0xFFFFFFFE or
// 0xFFFFFFFF (the words that mean "no parent" and "invalid").
void vmdk_desc_ids_new(vmdk_desc_ids *ids) noexcept;
// The descriptor text into out; its length, or -1 when it does not fit size bytes.
int32_t vmdk_desc_format(char *out, size_t size, uint64_t capacity, const char *file_name,
                         const vmdk_desc_ids *ids) noexcept;
