// Difference recorder and transfer speed limiter of the file chains.
#include "libpal/memory/mem_diff.h"

#include <cstring>

#include "libpal/env/os_mem.h"
#include "libpal/env/os_time.h"
#include "libpal/memory/lbuf.h"
#include "libpal/os/pl_assert.h"

namespace {

// Counts one difference; records it unless full. 0, or -1 / -4 as the status says.
int32_t note_byte(mem_diff *d, uint64_t offset, uint8_t a, uint8_t b) {
    // The difference is counted before the full check, so count keeps growing after recording
    // stops and can exceed the number of records.
    d->count++;
    if (!d->full) {
        // Records live in the lbuf pool at 12 packed bytes each; a failed allocation sets
        // MDIFF_NOMEM and the scan stops.
        auto *r =
            static_cast<mem_diff_byte_rec *>(lbuf_malloc0(d->records, sizeof(mem_diff_byte_rec)));
        if (!r) {
            d->status = MDIFF_NOMEM;
            return MDIFF_NOMEM;
        }
        r->offset = offset;
        r->a = a;
        r->b = b;
    }
    // The limit is checked after recording, so the difference that reaches it is kept: with limit
    // 3 the third is recorded, then full is set and, under MDIFF_STOP_AT_LIMIT, -4 is returned.
    if ((int64_t)d->count < d->limit) {
        d->status = MDIFF_RECORDED;
        return 0;
    }
    d->full = 1;
    if (d->flag & MDIFF_STOP_AT_LIMIT) {
        d->status = MDIFF_LIMIT;
        return MDIFF_LIMIT;
    }
    d->status = MDIFF_RECORDED;
    return 0;
}

int32_t cmp_imp(mem_diff *d, uint64_t offset, const void *a, size_t alen, const void *b,
                size_t blen, bool whole_first) {
    // Ranges of different lengths are not compared at all, and end is left unchanged.
    if (alen != blen) {
        d->status = MDIFF_LEN_DIFFER;
        return MDIFF_LEN_DIFFER;
    }
    int32_t rc = 0;
    if (d->flag & MDIFF_BS_MODE) {
        // In block mode the whole range counts as one difference at its start offset, however many
        // of its bytes differ.
        if (memcmp(a, b, alen) != 0) rc = mem_diff_add_bs(d, offset, alen);
    } else if (!whole_first || memcmp(a, b, alen) != 0) {
        auto *pa = static_cast<const uint8_t *>(a);
        auto *pb = static_cast<const uint8_t *>(b);
        for (size_t i = 0; i < alen; i++) {
            if (pa[i] == pb[i]) continue;
            rc = note_byte(d, offset + i, pa[i], pb[i]);
            // An error stops the scan at once and leaves end at the previous range.
            if (rc < 0) return rc;
        }
    }
    // Equal ranges also reach this line; they leave status and count untouched and return 0.
    d->end = offset + alen;
    return rc;
}

} // namespace

mem_diff *mem_diff_new(int32_t flags, int64_t limit) noexcept {
    auto *d = static_cast<mem_diff *>(os_malloc0(sizeof(mem_diff)));
    if (!d) return nullptr;
    lbuf_param p{};
    p.name = "mem_diff";
    // A recorder is never returned without its pool; the half-built record is released.
    d->records = lbuf_init(&p);
    if (!d->records) {
        os_free(d);
        return nullptr;
    }
    d->flag = flags;
    d->limit = limit;
    return d;
}

void mem_diff_free(mem_diff *d) noexcept {
    if (!d) return;
    lbuf_exit(d->records);
    os_free(d);
}

int32_t mem_diff_cmp(mem_diff *d, uint64_t offset, const void *a, size_t alen, const void *b,
                     size_t blen) noexcept {
    return cmp_imp(d, offset, a, alen, b, blen, true);
}

int32_t mem_diff_cmp_all(mem_diff *d, uint64_t offset, const void *a, size_t alen, const void *b,
                         size_t blen) noexcept {
    return cmp_imp(d, offset, a, alen, b, blen, false);
}

int32_t mem_diff_add_bs(mem_diff *ctx, uint64_t offset, size_t len) noexcept {
    pl_assert(ctx->flag & MDIFF_BS_MODE);
    // Count and end move even once full, so later blocks are counted but not recorded.
    ctx->count++;
    ctx->end = offset + len;
    if (ctx->full) return 0;
    auto *r = static_cast<mem_diff_bs_rec *>(lbuf_malloc0(ctx->records, sizeof(mem_diff_bs_rec)));
    if (!r) {
        ctx->status = MDIFF_NOMEM;
        return MDIFF_NOMEM;
    }
    r->offset = offset;
    // The check comes after the record is added, so the block that reaches the limit is kept.
    if ((int64_t)ctx->count >= ctx->limit) {
        ctx->full = 1;
        if (ctx->flag & MDIFF_STOP_AT_LIMIT) {
            ctx->status = MDIFF_LIMIT;
            return MDIFF_LIMIT;
        }
    }
    ctx->status = MDIFF_RECORDED;
    return 0;
}

void mem_diff_set_status(mem_diff *d, int32_t status) noexcept {
    d->status = status;
}
int32_t mem_diff_get_status(const mem_diff *d) noexcept {
    return d->status;
}
lbuf *mem_diff_get_pool(mem_diff *d) noexcept {
    return d->records;
}
uint64_t mem_diff_record_count(mem_diff *d) noexcept {
    // Counts only the records held in the pool, which stops growing at the limit; mem_diff_count
    // gives every difference seen.
    return lbuf_count(d->records);
}
uint64_t mem_diff_count(const mem_diff *d) noexcept {
    return d->count;
}
uint64_t mem_diff_end(const mem_diff *d) noexcept {
    return d->end;
}

void speed_limit_init(speed_limit *s, int64_t rate) noexcept {
    s->rate = rate;
    s->start = os_get_tick_ms();
}

void speed_limit_mark(speed_limit *s) noexcept {
    s->start = os_get_tick_ms();
}

int64_t speed_limit_wait(speed_limit *s, uint64_t bytes) noexcept {
    // A rate of 0 or below means no limit, and the start tick is left as it was.
    if (s->rate <= 0) return 0;
    uint64_t now = os_get_tick_ms();
    uint64_t elapsed = now - s->start;
    // The bytes may take no less than bytes / rate: sleep what is left of that.
    uint64_t due = bytes * 1000 / (uint64_t)s->rate;
    int64_t slept = 0;
    if (due > elapsed) {
        slept = (int64_t)(due - elapsed);
        os_sleep_ms(slept);
    }
    // Restarted after the sleep, so the next call measures only its own bytes.
    s->start = os_get_tick_ms();
    return slept;
}
