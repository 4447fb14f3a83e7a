// The sparse extent header of stream-optimized VMDK images (512 bytes at sector 0), its
// constants, and the geometry of the grain directory and tables it describes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"

enum : uint32_t {
    VMDK_SECTOR_SIZE = 512,
    VMDK_VERSION = 3,
    VMDK_GRAIN_SECTORS = 128,     // 64 KiB grains
    VMDK_DESC_OFFSET = 1,         // descriptor text at sector 1
    VMDK_DESC_SECTORS = 20,       // sectors reserved for the descriptor
    VMDK_GTES_PER_GT = 512,       // grain table entries per table
    VMDK_GD_OFFSET = 21,          // grain directory right after the descriptor
    VMDK_MAX_GRAIN_SECTORS = 128, // largest grain accepted when resuming
    VMDK_MIN_GTES_PER_GT = 128,   // smallest table accepted: one whole sector of entries
    VMDK_COMPRESS_DEFLATE = 1,
    VMDK_MARKER_SIZE = 12,         // grain marker: u64 first sector, u32 compressed length
    VMDK_SECTOR_MAX = 0xFFFFFFFFu, // sector numbers in the directory and tables are 32-bit
};

// Status codes of the writer (texts: verr2str).
enum : verr {
    VMDK_ERR_GENERAL = -1,
    VMDK_ERR_PARAM = -2,
    VMDK_ERR_NO_MEMORY = -8,
    VMDK_ERR_OVERFLOW = -42, // a sector number past the 32-bit range
    // Without a size to write, an image can only be read (by the image-library driver), and an
    // opener that asked for writing may then open it read-only.
    VMDK_ERR_WRITE_PROTECT = -113,
    VMDK_ERR_BAD_HEAD = -147,
};

// Header flags.
enum : uint32_t {
    VMDK_FLAG_NL_TEST = 0x1,        // the newline test bytes are valid
    VMDK_FLAG_COMPRESSED = 0x10000, // grains are compressed
    VMDK_FLAG_MARKERS = 0x20000,    // grains carry markers
    VMDK_FLAGS_WRITTEN = VMDK_FLAG_NL_TEST | VMDK_FLAG_COMPRESSED | VMDK_FLAG_MARKERS,
    VMDK_FLAGS_MAX = 0x3FFFF,
};

// The magic of a complete image and of one still being written.
inline constexpr char VMDK_MAGIC_DONE[4] = {'K', 'D', 'M', 'V'};
inline constexpr char VMDK_MAGIC_OPEN[4] = {'k', 'd', 'm', 'v'};
// Bytes that reveal line-ending conversion by a file transfer.
inline constexpr uint8_t VMDK_NL_TEST[4] = {0x0A, 0x20, 0x0D, 0x0A};

// The header as it lies on disk: little-endian fields at fixed offsets, no padding.
#pragma pack(push, 1)
struct vmdk_disk_header {
    char magic[4];
    uint32_t version;
    uint32_t flags;
    uint64_t capacity;    // virtual size in sectors
    uint64_t grain_size;  // sectors per grain
    uint64_t desc_offset; // sector of the descriptor text
    uint64_t desc_size;   // sectors reserved for it
    uint32_t gtes_per_gt;
    uint64_t rgd_offset;
    uint64_t gd_offset;
    uint64_t overhead; // first sector after the grain tables
    uint8_t unclean_shutdown;
    uint8_t nl_test[4];
    uint16_t compress_algorithm;
    uint64_t resume_offset; // unfinished image: bytes accepted, whole grains
    uint32_t next_sector;   // unfinished image: where the next grain goes
    uint8_t compress_level;
    uint8_t pad[420];
};
#pragma pack(pop)
static_assert(sizeof(vmdk_disk_header) == 512, "the sparse extent header is 512 bytes");
static_assert(offsetof(vmdk_disk_header, overhead) == 64, "overHead at byte 64");
static_assert(offsetof(vmdk_disk_header, nl_test) == 73, "newline test at byte 73");
static_assert(offsetof(vmdk_disk_header, resume_offset) == 79, "resume offset at byte 79");
static_assert(offsetof(vmdk_disk_header, compress_level) == 91, "compression level at byte 91");

// The same fields in the machine's byte order.
struct vmdk_header {
    char magic[4];
    uint32_t version;
    uint32_t flags;
    uint64_t capacity;
    uint64_t grain_size;
    uint64_t desc_offset;
    uint64_t desc_size;
    uint32_t gtes_per_gt;
    uint64_t rgd_offset;
    uint64_t gd_offset;
    uint64_t overhead;
    uint8_t unclean_shutdown;
    uint8_t nl_test[4];
    uint16_t compress_algorithm;
    uint64_t resume_offset;
    uint32_t next_sector;
    uint8_t compress_level;
};

// Sizes derived from the header.
struct vmdk_geometry {
    uint64_t grains;        // ceil(capacity / grain_size)
    uint64_t tables;        // ceil(grains / gtes_per_gt)
    uint64_t table_sectors; // sectors of one grain table
    uint64_t dir_sectors;   // sectors of the grain directory
    uint64_t meta_sectors;  // directory and all tables
    uint32_t grain_bytes;   // grain_size x 512
    uint32_t partial_bytes; // bytes of a last partial grain, 0 when the last grain is whole
};

// Header of a new image of fsize bytes: every field as written, magic "kdmv", overhead 0.
void vmdk_header_new(vmdk_header *h, uint64_t fsize) noexcept;
void vmdk_header_encode(const vmdk_header *h, vmdk_disk_header *out) noexcept;
void vmdk_header_decode(const vmdk_disk_header *in, vmdk_header *h) noexcept;
// Checks the fields a reader relies on: magic, version, flags, newline test, grain and table
// sizes. 0, or -147 with the reason in errp.
int32_t vmdk_header_check(const vmdk_header *h, verr_info *errp) noexcept;
bool vmdk_header_is_done(const vmdk_header *h) noexcept;

// Geometry of a header whose grain and table sizes passed vmdk_header_check; -1 (with errp
// filled) when the tables would not fit the 32-bit sector numbers of the directory.
int32_t vmdk_geometry_calc(const vmdk_header *h, vmdk_geometry *g, verr_info *errp) noexcept;
// Length of grain index in a buffer: whole grain, partial last grain, or 0 past the end.
uint32_t vmdk_grain_length(const vmdk_geometry *g, uint64_t index) noexcept;
