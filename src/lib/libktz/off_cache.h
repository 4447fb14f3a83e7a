// The memory index of an open ktz image: the record position of the block at every index
// step, filled from the tail record or the side file at open and further as reads pass.
// Positions from a file are claims: an entry is used to start a walk only once a walk over
// the record chain, counting blocks from a proven entry, has reached it at that position.
#pragma once

#include <cstddef>
#include <cstdint>

struct off_cache_entry {
    uint64_t offset; // data offset: step times the entry's number
    uint64_t pos;    // file position of the block's record; 0 unknown
};

struct off_cache_ctx {
    off_cache_entry *entries; // NULL: no index
    uint32_t count;           // number of entries
    uint32_t filled;          // entries 0..filled-1 are known (entry 0 always)
    uint32_t proven;          // entries 0..proven-1 agree with the record chain (entry 0 always)
    uint64_t step;
};

// Modes of off_cache_set_buf.
enum : int { OFF_CACHE_LOAD = 1, OFF_CACHE_CHECK = 2, OFF_CACHE_STORE = 3 };

// 0, or -1 without memory. A step of 0 leaves the index without entries.
int off_cache_init(off_cache_ctx *c, int64_t file_len, uint32_t off_blksize,
                   uint32_t block_len) noexcept;
void off_cache_free(off_cache_ctx *c) noexcept;
// Offers the record position a walk over the chain found for a data offset: it proves the next
// entry not yet proven (filling it when no claim exists). 0, or -1 when that entry claims
// another position: the index disagrees with the chain.
int off_cache_note(off_cache_ctx *c, uint64_t data_offset, uint64_t position) noexcept;
// The nearest proven entry at or below the offset, or {0, 0}.
off_cache_entry off_cache_find(const off_cache_ctx *c, uint64_t data_offset) noexcept;
// Loads, checks or stores entries 1.. against len bytes of u64 positions in the given byte
// order; 0, or -2 when the buffer holds as many entries as the index or more, or differs.
int off_cache_set_buf(off_cache_ctx *c, int mode, int byte_order, void *buf, size_t len) noexcept;
