// Byte layouts of the ktz compressed image: the 64-byte header, block records, the tail index
// record and the side file. Every multi-byte field is stored in the byte order that the
// magic's last letter names ("KTZ0" little-endian, "KTZ1" big-endian).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"

inline constexpr char KTZ_MAGIC_LE[4] = {'K', 'T', 'Z', '0'};
inline constexpr char KTZ_MAGIC_BE[4] = {'K', 'T', 'Z', '1'};

enum : uint32_t {
    KTZ_HEAD_SIZE = 64,
    KTZ_GUID_SIZE = 16,
    KTZ_MAJOR_VER = 1,
    KTZ_MINOR_VER = 0,
    KTZ_DEF_SECTOR_SIZE = 512,
    KTZ_DEF_OFF_BLKSIZE = 0x8000000, // index step of new images: 128 MiB
    // Block lengths are below this limit, both when set and when read from a file, so that a
    // crafted header cannot make the reader allocate more than three times this size.
    KTZ_BLOCK_LEN_LIMIT = 0x8000000,
    KTZ_ZLEN_WORD = 4,          // each record starts and ends with its zlen
    KTZ_REC_OVERHEAD = 8,       // leading and trailing zlen
    KTZ_TAIL_FLAG = 0x80000000, // bit 31 of the leading word marks the tail index record
    KTZ_TAIL_MIN = 8,
    KTZ_TAIL_MAX = 104857600, // 0x6400000
    KTZ_INDEX_ENTRY = 8,      // u64 record position
    KTZ_REC_MIN = 12,         // smallest record: both words and one padded data word
    KTZ_INDEX_ENTRIES_MAX = KTZ_TAIL_MAX / KTZ_INDEX_ENTRY, // what one tail record can hold
    KTZ_SIDE_SUFFIX_LEN = 4,                                // "_off"
    KTZ_WALK_BUF = 4096, // read-ahead of the walk over record words
    // Record positions kept in memory per handle (8 MiB), so that a random read walks at most
    // once over the records of an index step: one per block up to this many blocks, one per
    // 2, 4, 8, ... blocks in larger images.
    KTZ_BLOCK_MAP_MAX = 1 << 20,
    // How far back (in positions of that map) a random read looks for a known record before
    // walking.
    KTZ_BLOCK_MAP_LOOKBACK = 4096,
};

// Byte order flag of a handle: the swap argument of the memory accessors.
enum : int { KTZ_ORDER_LE = 0, KTZ_ORDER_BE = 1 };

// Pack types: codec ids of the registry.
enum : uint32_t {
    KTZ_PACK_NONE = 0,
    KTZ_PACK_LZ4 = 1,
};

// Status codes the library records.
enum : verr {
    KTZ_ERR_GENERAL = -1,
    KTZ_ERR_PARAM = -2,
    KTZ_ERR_BAD_MAGIC = -3,
    KTZ_ERR_NO_MEMORY = -8,
    KTZ_ERR_NOT_IMPLEMENTED = -12,
    KTZ_ERR_NOT_SUPPORTED = -37,
    KTZ_ERR_WRITE_PROTECT = -113,
    KTZ_ERR_BAD_HEAD = -147,
    KTZ_ERR_BAD_DATA = -148,
    KTZ_ERR_IO = -250,
};

// The header as it lies on disk (fields in the image's byte order).
#pragma pack(push, 1)
struct ktz_disk_head {
    char magic[4];
    uint16_t major_ver;
    uint16_t minor_ver;
    uint32_t pack_type;
    uint32_t block_len;
    uint32_t sector_size;
    uint32_t reserved1;
    uint64_t file_len;
    uint32_t off_blksize;
    uint32_t reserved2;
    uint64_t off_cache;
    uint8_t guid[KTZ_GUID_SIZE];
};
#pragma pack(pop)
static_assert(sizeof(ktz_disk_head) == KTZ_HEAD_SIZE, "the ktz header is 64 bytes");
static_assert(offsetof(ktz_disk_head, pack_type) == 8 && offsetof(ktz_disk_head, block_len) == 12 &&
                  offsetof(ktz_disk_head, sector_size) == 16 &&
                  offsetof(ktz_disk_head, file_len) == 24 &&
                  offsetof(ktz_disk_head, off_blksize) == 32 &&
                  offsetof(ktz_disk_head, off_cache) == 40 && offsetof(ktz_disk_head, guid) == 48,
              "ktz header layout");

// Field offsets used for in-place updates.
enum : uint32_t {
    KTZ_HEAD_FILE_LEN_OFF = offsetof(ktz_disk_head, file_len),
    KTZ_HEAD_OFF_CACHE_OFF = offsetof(ktz_disk_head, off_cache),
};

// The side file: the image's guid, then u64 entries.
struct ktz_side_head {
    uint8_t guid[KTZ_GUID_SIZE];
};
static_assert(sizeof(ktz_side_head) == 16, "the side file starts with a 16-byte guid");

// A record's size on disk for a compressed length: zlen rounded up to 4 plus both words.
inline constexpr uint64_t ktz_rec_size(uint32_t zlen) noexcept {
    return ((static_cast<uint64_t>(zlen) + 3) & ~static_cast<uint64_t>(3)) + KTZ_REC_OVERHEAD;
}

// The index step: off_blksize rounded down to a multiple of block_len; 0 means no index.
inline constexpr uint64_t ktz_index_step(uint32_t off_blksize, uint32_t block_len) noexcept {
    return block_len ? off_blksize - off_blksize % block_len : 0;
}

// Entries of a complete index: one for every step boundary inside the image's data.
inline constexpr uint64_t ktz_index_entries(int64_t file_len, uint64_t step) noexcept {
    return step && file_len > 0 ? (static_cast<uint64_t>(file_len) - 1) / step : 0;
}
