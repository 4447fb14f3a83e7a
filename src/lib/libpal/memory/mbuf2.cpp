// Hands out the region's blocks one after another until it is used up; a reset starts over.

#include "libpal/memory/mbuf2.h"

#include "libpal/env/os_mem.h"
#include "libpal/os/pl_assert.h"

mbuf2 *mbuf2_init(size_t all_size, uint32_t block_size) noexcept {
    chk_assert_msg(all_size > 2, "all_size>2", nullptr);
    chk_assert_msg(block_size > 0, "block_size>0", nullptr);
    // Example: all_size 10 and block_size 4 give 3 descriptors and a 12-byte region, but max_idx
    // is 2, so only two blocks are ever handed out.
    size_t blocks = (all_size + block_size - 1) / block_size;
    size_t max_idx = all_size / block_size;
    size_t region;
    if (max_idx > UINT32_MAX || __builtin_mul_overflow(blocks, (size_t)block_size, &region)) {
        log_err("pal", "all_size=%zu block_size=%u error: too big\n", all_size, block_size);
        return nullptr;
    }
    auto *m = static_cast<mbuf2 *>(os_malloc0(sizeof(mbuf2)));
    if (!m) return nullptr;
    m->block_size = block_size;
    m->max_idx = (uint32_t)max_idx;
    m->descs = static_cast<mbuf2_block *>(os_calloc(blocks ? blocks : 1, sizeof(mbuf2_block)));
    m->region = static_cast<uint8_t *>(os_malloc(region ? region : 1));
    if (!m->descs || !m->region) {
        mbuf2_exit(m);
        return nullptr;
    }
    return m;
}

mbuf2_block *mbuf2_get_block(mbuf2 *m) noexcept {
    chk_assert_msg(m != nullptr, "ctx!=NULL", nullptr);
    // Refuses once alloc_idx reaches max_idx, until mbuf2_reset.
    chk_assert_msg(m->alloc_idx < m->max_idx, "ctx->alloc_idx<ctx->max_idx", nullptr);
    uint32_t i = m->alloc_idx++;
    // The descriptor for index i is rewritten on each hand-out and lives in descs until
    // mbuf2_exit.
    mbuf2_block *d = &m->descs[i];
    d->addr = m->region + (size_t)i * m->block_size;
    d->size = m->block_size;
    d->idx = i;
    return d;
}

void mbuf2_reset(mbuf2 *m) noexcept {
    // Hand-outs restart at block 0; neither the blocks nor the descriptors are cleared, so earlier
    // blocks are handed out again.
    if (m) m->alloc_idx = 0;
}

// Also releases the partly built object on init's failure path.
void mbuf2_exit(mbuf2 *m) noexcept {
    if (!m) return;
    os_free(m->descs);
    os_free(m->region);
    os_free(m);
}

#undef MBUF2_CHK
