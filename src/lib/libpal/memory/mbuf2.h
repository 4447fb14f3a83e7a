// Hands out the blocks of one region in order until it is exhausted; no lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct mbuf2_block {
    void *addr;
    uint32_t size; // the block size
    uint32_t idx;  // index of the block in the region
};
static_assert(sizeof(mbuf2_block) == 16, "16-byte descriptors");

struct mbuf2 {
    uint32_t block_size;
    uint32_t max_idx;   // all_size / block size
    uint32_t alloc_idx; // next block handed out
    mbuf2_block *descs;
    uint8_t *region; // ceil(all_size / block size) blocks
};

mbuf2 *mbuf2_init(size_t all_size, uint32_t block_size) noexcept;
mbuf2_block *mbuf2_get_block(mbuf2 *m) noexcept;
void mbuf2_reset(mbuf2 *m) noexcept;
void mbuf2_exit(mbuf2 *m) noexcept;
