// The "cache_wfile" back-end: writes land in a cache file (or in memory) in whole blocks
// copied from the raw device on their first write; reads take cached blocks from the cache
// and everything else from the raw device, which is only ever read.
//
// Cache file: a 24-byte header ("KTI0" little-endian, "KTI1" big-endian for the fields), a
// table of one u64 per block of the raw device (0: not cached, else the byte position of the
// block's copy), then the copies in the order the blocks were first written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"

struct fcache;

// Byte layout of the header.
enum : uint32_t {
    FCACHE_HEAD_SIZE = 24,
    FCACHE_ENTRY_SIZE = 8,
    FCACHE_BLOCK_SIZE = 0x100000, // new files
    FCACHE_MAJOR = 1,
    FCACHE_MINOR = 0,
    FCACHE_MAX_BLOCK_SIZE = 64u << 20, // larger block sizes in a file are refused
};
// Largest block table read from a file (bytes): 32 PiB of raw device at 1 MiB blocks.
enum : uint64_t {
    FCACHE_MAX_TABLE_BYTES = 256ull << 20,
    FCACHE_MAX_BLOCKS = FCACHE_MAX_TABLE_BYTES / 8,
};

// Status codes of this back-end.
enum : verr {
    FCACHE_ERR_INVALID_HEAD = -147, // "Invalid file head data."
    FCACHE_ERR_SIZE_MISMATCH = -11,
};

struct fcache_head {
    char magic[4]; // "KTI0" or "KTI1"
    uint16_t major;
    uint16_t minor;
    uint32_t sector_size;
    uint32_t block_size;
    uint64_t raw_size;
};

// Decodes a header of FCACHE_HEAD_SIZE bytes. 0, -3 for an unknown magic (big_endian
// untouched), or -147 for fields no cache can have (a sector or block size of 0, a block size
// that is not a multiple of the sector size or above FCACHE_MAX_BLOCK_SIZE).
int32_t fcache_head_decode(const uint8_t *in, fcache_head *head, bool *big_endian) noexcept;
void fcache_head_encode(const fcache_head *head, bool big_endian, uint8_t *out) noexcept;
// Number of blocks of the raw device (ceil(raw size / block size)).
uint64_t fcache_block_count(const fcache_head *head) noexcept;
// Decodes a table of n entries and checks it against a file of file_size bytes: every copy
// lies after the table, inside the file, and no two copies overlap. 0, -147, or
// VERR_CANCELLED once the thread's wake says the open being served has ended (the check is
// long for a large table, and asks as it goes); the table is unchanged on failure.
int32_t fcache_table_decode(const uint8_t *in, uint64_t n, bool big_endian, uint32_t block_size,
                            uint64_t file_size, uint64_t *table) noexcept;

struct fcache_params {
    const char *raw_name;       // raw device string (direct mode: the device string)
    const char *requested_name; // the caller's own string
    const char *cache_file;     // "" for the default, "memory" for memory mode
    const char *project_path;   // NULL in direct mode
    const char *extra_query;    // added to the raw device string of a project
    uint32_t oflag;
    uint64_t read_cache_limit; // 0 = unlimited
    int32_t cache_read;        // reads copy raw data into the cache
    uintptr_t user;
    verr_info *errp;
};

fcache *libfcache_open(const fcache_params *params) noexcept;
int32_t libfcache_close(fcache *c) noexcept;
int64_t libfcache_pread(fcache *c, void *buf, size_t len, uint64_t offset) noexcept;
int64_t libfcache_pwrite(fcache *c, const void *buf, size_t len, uint64_t offset) noexcept;
int32_t libfcache_sync(fcache *c) noexcept;
uint64_t fcache_size(fcache *c) noexcept;
uint32_t fcache_sector_size(fcache *c) noexcept;
