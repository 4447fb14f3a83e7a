// The memory index of an open ktz image: the record position of the block at every index
// step, filled from the tail record or the side file at open and further as reads pass.
// Positions from a file are claims: an entry is used to start a walk only once the record chain
// confirms it: the records of its own step, counted from it, lead to the next entry (in the
// image's last step, to the end of the chain), or, for the last entry of an index that stops
// short of the image's end, the records of the step before it lead to it.
#pragma once

#include <cstddef>
#include <cstdint>

struct off_cache_entry {
    uint64_t offset; // data offset: step times the entry's number
    uint64_t pos;    // file position of the block's record; 0 unknown
};

// What is known of an entry's position.
enum : uint8_t {
    OFF_CACHE_UNKNOWN = 0,   // no position
    OFF_CACHE_CLAIMED = 1,   // from the tail record or the side file, not checked yet
    OFF_CACHE_PROVEN = 2,    // found by the record chain, or a claim its step's records confirm
    OFF_CACHE_DISPROVEN = 3, // a claim the record chain does not confirm: never used
    OFF_CACHE_REACHED = 4,   // a claim the records of the step before, counted from a proven or
                             // claimed entry, lead to: enough for the last entry of an index that
                             // stops short of the image's end; others still need their own step
};

struct off_cache_ctx {
    off_cache_entry *entries; // NULL: no index
    uint8_t *state;           // per entry, OFF_CACHE_*
    uint32_t count;           // number of entries
    uint32_t filled;          // entries 0..filled-1 hold a position (entry 0 always)
    uint64_t step;
};

// Modes of off_cache_set_buf.
enum : int { OFF_CACHE_LOAD = 1, OFF_CACHE_CHECK = 2, OFF_CACHE_STORE = 3 };

// 0, or -1 without memory. A step of 0 leaves the index without entries.
int off_cache_init(off_cache_ctx *c, int64_t file_len, uint32_t off_blksize,
                   uint32_t block_len) noexcept;
void off_cache_free(off_cache_ctx *c) noexcept;
// Offers the record position the chain gave a data offset: it fills the next entry without a
// position. 0, or -1 when the entry holds another position, which is then never used: the
// index disagrees with the chain. A claim that agrees is marked reached.
int off_cache_note(off_cache_ctx *c, uint64_t data_offset, uint64_t position) noexcept;
// Records the outcome of checking claim i against the record chain.
void off_cache_judge(off_cache_ctx *c, uint32_t i, bool proven) noexcept;
// The nearest proven entry at or below the offset, or {0, 0}.
off_cache_entry off_cache_find(const off_cache_ctx *c, uint64_t data_offset) noexcept;
// Loads (as claims), checks or stores entries 1.. against len bytes of u64 positions in the
// given byte order; 0, or -2 when the buffer holds as many entries as the index or more, or
// differs.
int off_cache_set_buf(off_cache_ctx *c, int mode, int byte_order, void *buf, size_t len) noexcept;
