// The memory index of a ktz image: one record position per index step, noted as blocks are
// met and looked up to start a read at the nearest indexed block.

#include "libktz/off_cache.h"

#include "libktz/ktz_format.h"
#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/memory/mem_core.h"

namespace {
const char *const kTag = "ktz";
}

// Sizes the index for the whole file. A file_len of 10000 with a step of 4096 gets 10000 / 4096 +
// 1 = 3 entries, at offsets 0, 4096 and 8192. Any early return of 0 leaves the context zeroed, so
// entries is NULL and the other calls do nothing.
int off_cache_init(off_cache_ctx *c, int64_t file_len, uint32_t off_blksize,
                   uint32_t block_len) noexcept {
    *c = off_cache_ctx{};
    c->step = ktz_index_step(off_blksize, block_len);
    // Without a step there is nothing to divide by: run without an index.
    if (c->step == 0 || file_len < 0) return 0;
    uint64_t q = static_cast<uint64_t>(file_len) / off_blksize;
    uint32_t q32 = static_cast<uint32_t>(q);
    // The count of off_blksize units must stay below UINT32_MAX, both before and after the cut to
    // 32 bits. Otherwise the image runs without an index.
    if (q > UINT32_MAX - 1 || q32 == UINT32_MAX) return 0;
    // Steps are at most off_blksize long, so file_len / step entries may be needed.
    uint64_t need = static_cast<uint64_t>(file_len) / c->step + 1;
    if (need > UINT32_MAX) return 0;
    c->count = static_cast<uint32_t>(need);
    c->entries = static_cast<off_cache_entry *>(os_calloc(c->count, sizeof(off_cache_entry)));
    c->state = static_cast<uint8_t *>(os_calloc(c->count, 1));
    // If either allocation fails, both are freed and the context is zeroed, so a -1 leaves no
    // half-built index.
    if (!c->entries || !c->state) {
        off_cache_free(c);
        return -1;
    }
    for (uint32_t i = 0; i < c->count; i++)
        c->entries[i].offset = c->step * i;
    c->state[0] = OFF_CACHE_PROVEN; // the first record follows the header
    c->filled = 1;
    return 0;
}

void off_cache_free(off_cache_ctx *c) noexcept {
    os_free(c->entries);
    os_free(c->state);
    *c = off_cache_ctx{};
}

// Entry 0 is ignored, and so are offsets between steps or past the last entry. An unknown entry is
// filled only when it comes right after the filled run, which keeps 0..filled-1 contiguous. For
// example, with step 4096 and filled 2, a note for 8192 fills entry 2, but one for 12288 is
// dropped.
int off_cache_note(off_cache_ctx *c, uint64_t data_offset, uint64_t position) noexcept {
    if (!c->entries || data_offset == 0 || data_offset % c->step != 0) return 0;
    const uint64_t i = data_offset / c->step;
    if (i >= c->count) return 0;
    off_cache_entry &e = c->entries[i];
    uint8_t &st = c->state[i];
    if (st == OFF_CACHE_UNKNOWN) {
        if (i != c->filled) return 0;
        e.pos = position;
        st = OFF_CACHE_PROVEN;
        c->filled++;
        return 0;
    }
    // A proven entry that matches stays proven. A disproven entry stays disproven even when the
    // position matches.
    if (st != OFF_CACHE_DISPROVEN && e.pos == position) {
        if (st == OFF_CACHE_CLAIMED) st = OFF_CACHE_REACHED;
        return 0;
    }
    st = OFF_CACHE_DISPROVEN;
    return -1;
}

void off_cache_judge(off_cache_ctx *c, uint32_t i, bool proven) noexcept {
    if (c->entries && i > 0 && i < c->count &&
        (c->state[i] == OFF_CACHE_CLAIMED || c->state[i] == OFF_CACHE_REACHED))
        c->state[i] = proven ? OFF_CACHE_PROVEN : OFF_CACHE_DISPROVEN;
}

// Walks down from the offset's entry to the nearest proven one. With step 4096 and filled 2,
// offset 10000 gives entry 2, which is clamped to 1 and returned if proven. Offsets below one step
// get {0, 0}, the same values entry 0 holds.
off_cache_entry off_cache_find(const off_cache_ctx *c, uint64_t data_offset) noexcept {
    if (!c->entries || data_offset == 0 || data_offset / c->step == 0) return {0, 0};
    uint64_t i = data_offset / c->step;
    if (i >= c->filled) i = c->filled - 1;
    if (i > c->count - 1) i = c->count - 1;
    for (; i > 0; i--) {
        if (c->state[i] == OFF_CACHE_PROVEN) return c->entries[i];
    }
    return {0, 0};
}

// Buffer entry k belongs to index entry k+1, since entry 0 is never stored, and bytes past the
// last whole entry are ignored. A failed check leaves filled as it was. Any success sets filled to
// n + 1, in every mode.
int off_cache_set_buf(off_cache_ctx *c, int mode, int byte_order, void *buf, size_t len) noexcept {
    if (!c->entries) return 0;
    size_t n = len / KTZ_INDEX_ENTRY;
    if (n >= c->count) {
        log_dbg(kTag, "last_idx=%d max_idx=%d\n", static_cast<int>(n + 1),
                static_cast<int>(c->count));
        return -2;
    }
    for (size_t i = 0; i < n; i++) {
        size_t at = i * KTZ_INDEX_ENTRY;
        switch (mode) {
        case OFF_CACHE_LOAD:
            c->entries[i + 1].pos = mem_get_u64(byte_order, buf, at);
            c->state[i + 1] = OFF_CACHE_CLAIMED;
            break;
        case OFF_CACHE_CHECK: {
            uint64_t f = mem_get_u64(byte_order, buf, at);
            if (f != c->entries[i + 1].pos) {
                log_dbg(kTag, "foff=%llx != eoff=%llx error\n", static_cast<unsigned long long>(f),
                        static_cast<unsigned long long>(c->entries[i + 1].pos));
                return -2;
            }
            break;
        }
        case OFF_CACHE_STORE:
            mem_set_u64(byte_order, buf, at, c->entries[i + 1].pos);
            break;
        default:
            return -2;
        }
    }
    c->filled = static_cast<uint32_t>(n + 1);
    return 0;
}
