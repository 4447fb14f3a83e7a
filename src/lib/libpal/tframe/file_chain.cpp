// File chains: extents packed into one request buffer and the answer unpacked, the chain
// state that collects extents into batches, and checking a chain against a memory copy.

#include "libpal/tframe/file_chain.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "libpal/basic/ptr_array.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_mem.h"
#include "libpal/memory/byte_order.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/os/pl_assert.h"
#include "liblog/log2.h"

namespace {

// Answer sizes past INT32_MAX could not be reported in the 32-bit result.
uint32_t answer_cap(uint32_t size) {
    // The result is used as the answer buffer's capacity in both buf functions.
    return std::min<uint32_t>(size, INT32_MAX);
}

// The length reported is either the whole request or the leftover bytes too short for another
// entry.
int32_t bad_length(uint32_t req_len, verr_info *errp) {
    log_err("pal", "lbs=%d <8\n", int(req_len));
    VERR_SET(errp, VERR_GENERAL_FAILURE, "invalid param lbs=%d <8", int(req_len));
    return -1;
}

// The error is copied only when both errp and vperror are given. The result is -1 either way.
int32_t io_failed(void *file, const file_chain_io *io, verr_info *errp) {
    if (errp && io->vperror) io->vperror(file, errp);
    return -1;
}

// The index is into the state's whole extent list, not the open batch.
file_chain_extent *extent_at(const file_chain_state *s, uint32_t i) {
    return static_cast<file_chain_extent *>(s->extents->items[i]);
}

// The run's stop check: a non-zero progress result ends the run with success.
bool must_stop(file_chain_ctx *c, file_chain_state *s) {
    if (!c->progress) return false;
    int32_t r = c->progress(c, s);
    if (r == 0) return false;
    c->stop_result = r;
    return true;
}

// A non-negative code becomes -1, so err_code is always negative after a failure. The error
// callback sees the step name and offset in the state.
int32_t fail_step(file_chain_ctx *c, file_chain_state *s, const char *step, uint64_t off,
                  int32_t code) {
    s->step = step;
    s->err_off = off;
    c->err_code = code < 0 ? code : -1;
    if (c->error) c->error(c, s);
    return -1;
}

// Both buffers get max(batch, base + one entry) plus one more base of room. They are kept while
// large enough; otherwise both are freed and allocated again. If either allocation fails, buf_size
// becomes 0 and the result is false.
bool ensure_buffers(file_chain_state *s, uint32_t batch) {
    uint32_t want = std::max<uint32_t>(batch, FILE_CHAIN_BASE_SIZE + FILE_CHAIN_ENTRY_SIZE) +
                    FILE_CHAIN_BASE_SIZE;
    if (s->req && s->buf_size >= want) return true;
    os_free(s->req);
    os_free(s->ans);
    s->req = static_cast<uint8_t *>(os_malloc(want));
    s->ans = static_cast<uint8_t *>(os_malloc(want));
    s->buf_size = (s->req && s->ans) ? want : 0;
    return s->buf_size != 0;
}

// next is the index of the extent that will open the following batch.
void batch_reset(file_chain_state *s, uint32_t next) {
    s->data_len = 0;
    s->req_len = 0;
    s->count = 0;
    s->first = next;
}

// Unpacks a packed read answer into the batch's extents.
int32_t unpack_read(file_chain_state *s, int32_t blen) {
    uint32_t pos = 0, idx = 0;
    auto len = uint32_t(blen);
    while (pos < len) {
        if (len - pos < FILE_CHAIN_COUNT_SIZE) {
            log_err("pal", "blen=%d error: Not Enough Data\n", blen);
            return -1;
        }
        if (idx >= s->count) {
            log_err("pal", "idx=%d error: Too much Data\n", int(idx));
            return -1;
        }
        uint32_t n = load_le32(s->ans + pos);
        pos += FILE_CHAIN_COUNT_SIZE;
        file_chain_extent *e = extent_at(s, s->first + idx);
        // Example: with 10 bytes left after the header and n = 16, or an extent of 8 bytes and n =
        // 12, the answer is rejected.
        if (n > len - pos || n > e->len) {
            log_err("pal", "len=%d error: Data may be incorrect or incomplete\n", int(n));
            return -1;
        }
        // Without a data buffer the bytes are counted but not copied.
        if (e->data) memcpy(e->data, s->ans + pos, n);
        e->rlen += n;
        s->total += n;
        pos += n;
        idx++;
    }
    return 0;
}

// A write answer is only counts. Each count is capped at its extent's length before it is added to
// wlen and the total.
int32_t unpack_write(file_chain_state *s, int32_t blen) {
    auto len = uint32_t(blen);
    if (len % FILE_CHAIN_COUNT_SIZE) {
        log_err("pal", "blen=%d error: Not Enough Data\n", blen);
        return -1;
    }
    uint32_t n = len / FILE_CHAIN_COUNT_SIZE;
    if (n > s->count) {
        log_err("pal", "idx=%d error: Too much Data\n", int(n));
        return -1;
    }
    for (uint32_t i = 0; i < n; i++) {
        file_chain_extent *e = extent_at(s, s->first + i);
        uint32_t w = std::min(load_le32(s->ans + i * FILE_CHAIN_COUNT_SIZE), e->len);
        e->wlen += w;
        s->total += w;
    }
    return 0;
}

// Sends the open batch as one packed request and unpacks the answer.
int32_t flush(void *file, file_chain_ctx *c, file_chain_state *s) {
    if (s->count == 0) return 0;
    bool wr = s->is_write != 0;
    file_chain_cprw_fn fn = wr ? c->cpwrite : c->cpread;
    int32_t r;
    // A dry run always takes the local path with a null io, which fills in every requested length
    // without any I/O.
    if (fn && !(c->flags & FILE_CHAIN_DRY_RUN)) {
        r = fn(file, s->req, s->req_len, s->ans, s->buf_size);
    } else {
        file_chain_io io{c->pread, c->pwrite, nullptr};
        const file_chain_io *p = (c->flags & FILE_CHAIN_DRY_RUN) ? nullptr : &io;
        r = wr ? file_chain_cpwrite_buf(file, p, s->req, s->req_len, s->ans, s->buf_size, nullptr)
               : file_chain_cpread_buf(file, p, s->req, s->req_len, s->ans, s->buf_size, nullptr);
    }
    // A failed batch reports the batch's base as its offset.
    if (r < 0) return fail_step(c, s, wr ? "cpwrite" : "cpread", s->base, r);
    if ((wr ? unpack_write(s, r) : unpack_read(s, r)) < 0)
        return fail_step(c, s, wr ? "cpwrite" : "cpread", s->base, -1);
    // The next batch starts with the extent after the ones just flushed.
    batch_reset(s, s->first + s->count);
    return 0;
}

// Moves one extent straight through the positional call, at most the batch size per call.
int32_t direct(void *file, file_chain_ctx *c, file_chain_state *s, file_chain_extent *e,
               uint32_t batch, bool *stop) {
    bool wr = s->is_write != 0;
    uint32_t done = 0;
    while (done < e->len) {
        // A zero batch size moves the whole extent in one call.
        uint32_t piece = batch ? std::min(batch, e->len - done) : e->len - done;
        // The extent offset is signed. Example: a base of 4096 and an offset of -512 give 3584 at
        // done = 0.
        uint64_t off = s->base + uint64_t(int64_t(e->off)) + done;
        int32_t n;
        if (c->flags & FILE_CHAIN_DRY_RUN)
            n = int32_t(piece);
        else if (wr)
            n = c->pwrite ? c->pwrite(file, e->data + done, piece, off) : -1;
        else
            n = c->pread ? c->pread(file, e->data + done, piece, off) : -1;
        // A failed write reports the piece's offset, and a failed read reports the base.
        if (n < 0) return fail_step(c, s, wr ? "pwrite" : "pread", wr ? off : s->base, n);
        uint32_t got = std::min(uint32_t(n), piece);
        done += got;
        (wr ? e->wlen : e->rlen) += got;
        s->total += got;
        if (must_stop(c, s)) {
            *stop = true;
            return 0;
        }
        // A short transfer ends this extent; run goes on with the next one.
        if (got < piece) break;
    }
    return 0;
}

// Adds an extent to the open batch, flushing it first when the entry would not fit.
int32_t batch_add(void *file, file_chain_ctx *c, file_chain_state *s, file_chain_extent *e,
                  uint32_t idx, uint32_t batch) {
    // The request grows by one entry, plus the data for a write. The answer grows by one count,
    // plus the data for a read. Example: with a 4096-byte batch and a read answer already at 4000
    // bytes, a 200-byte extent needs more than 96 bytes, so the open batch is flushed first.
    bool wr = s->is_write != 0;
    uint64_t req_more = FILE_CHAIN_ENTRY_SIZE + (wr ? uint64_t(e->len) : 0);
    uint64_t data_more = (wr ? 0 : uint64_t(e->len)) + FILE_CHAIN_COUNT_SIZE;
    uint64_t req_now = s->count ? s->req_len : FILE_CHAIN_BASE_SIZE;
    if (s->count && (req_now + req_more > batch || s->data_len + data_more > batch)) {
        if (flush(file, c, s) < 0) return -1;
        req_now = FILE_CHAIN_BASE_SIZE;
    }
    // Each batch starts with the base, written once.
    if (s->count == 0) {
        s->first = idx;
        store_le64(s->req, s->base);
        s->req_len = FILE_CHAIN_BASE_SIZE;
    }
    uint8_t *p = s->req + s->req_len;
    // The signed offset is stored as its 32-bit pattern; the buf functions read it back as signed.
    store_le32(p, uint32_t(e->off));
    store_le32(p + 4, e->len);
    if (wr && e->len) memcpy(p + FILE_CHAIN_ENTRY_SIZE, e->data, e->len);
    s->req_len = uint32_t(req_now + req_more);
    s->data_len += uint32_t(data_more);
    s->count++;
    return 0;
}

// Each run starts from zero: counters, error fields and the rlen or wlen of every extent. Extents
// are handled in list order. Without the batching flag for the direction, every extent goes
// direct.
int32_t run(void *file, file_chain_ctx *c, file_chain_state *s, uint64_t base, uint64_t *total) {
    bool wr = s->is_write != 0;
    uint32_t batch = wr ? c->wbatch_size : c->rbatch_size;
    bool batching = (c->flags & (wr ? FILE_CHAIN_BATCH_WRITE : FILE_CHAIN_BATCH_READ)) != 0;
    s->base = base;
    s->total = 0;
    s->asked = 0;
    s->step = nullptr;
    s->err_off = 0;
    batch_reset(s, 0);
    c->stop_result = 0;
    c->err_code = 0;
    if (batching && !ensure_buffers(s, batch)) {
        // -8 marks a failed allocation of the batch buffers.
        c->err_code = -8;
        return -1;
    }
    uint32_t n = s->extents ? s->extents->count : 0;
    for (uint32_t i = 0; i < n; i++) {
        file_chain_extent *e = extent_at(s, i);
        (wr ? e->wlen : e->rlen) = 0;
        s->asked += e->len;
        bool stop = false;
        // Example with a 4096-byte batch: a 4000-byte extent joins a batch, while a 5000-byte
        // extent goes direct in pieces of at most 4096.
        if (batching && uint64_t(e->len) + FILE_CHAIN_COUNT_SIZE < batch) {
            if (batch_add(file, c, s, e, i, batch) < 0) return -1;
        } else {
            // The open batch is sent first, so extents still reach the file in list order.
            if (flush(file, c, s) < 0) return -1;
            if (direct(file, c, s, e, batch, &stop) < 0) return -1;
        }
        if (stop || must_stop(c, s)) {
            // Extents already queued are sent before the run returns early.
            if (flush(file, c, s) < 0) return -1;
            if (total) *total = s->total;
            return c->err_code;
        }
    }
    if (flush(file, c, s) < 0) return -1;
    // complete runs only after every extent; its result goes to stop_result, not to the return
    // value.
    if (c->complete) c->stop_result = c->complete(c, s);
    if (total) *total = s->total;
    return 0;
}

} // namespace

// Each entry's answer record is a count followed by the bytes read. The result is the answer bytes
// used. Without io, each count equals the entry length and the data space is left unwritten. A
// null answer gives a capacity of 0, so any entry fails.
int32_t file_chain_cpread_buf(void *file, const file_chain_io *io, const void *req,
                              uint32_t req_len, void *ans, uint32_t ans_size,
                              verr_info *errp) noexcept {
    if (!req || req_len < FILE_CHAIN_BASE_SIZE) return bad_length(req_len, errp);
    const auto *r = static_cast<const uint8_t *>(req);
    auto *a = static_cast<uint8_t *>(ans);
    uint64_t cap = answer_cap(a ? ans_size : 0);
    auto base = int64_t(load_le64(r));
    uint32_t pos = FILE_CHAIN_BASE_SIZE;
    uint64_t used = 0;
    while (pos < req_len) {
        if (req_len - pos < FILE_CHAIN_ENTRY_SIZE) return bad_length(req_len - pos, errp);
        auto off = int32_t(load_le32(r + pos));
        uint32_t len = load_le32(r + pos + 4);
        pos += FILE_CHAIN_ENTRY_SIZE;
        // The check includes the count and the data, so the read can never write past cap.
        if (used + len + FILE_CHAIN_COUNT_SIZE > cap) {
            log_err("pal", "len=%d error: Data may be incorrect\n", int(len));
            VERR_SET(errp, VERR_GENERAL_FAILURE, "Data may be incorrect");
            return -1;
        }
        uint32_t count = len;
        if (io) {
            int32_t n = io->pread ? io->pread(file, a + used + FILE_CHAIN_COUNT_SIZE, len,
                                              uint64_t(base) + uint64_t(int64_t(off)))
                                  : -1;
            if (n < 0) return io_failed(file, io, errp);
            count = std::min(uint32_t(n), len);
        }
        store_le32(a + used, count);
        used += uint64_t(count) + FILE_CHAIN_COUNT_SIZE;
        // A short read ends the answer; the remaining entries get no record.
        if (count < len) break;
    }
    return int32_t(used);
}

// In a write request each entry is followed by its data. The answer holds only one 32-bit count
// per entry, and the result is the answer bytes used.
int32_t file_chain_cpwrite_buf(void *file, const file_chain_io *io, const void *req,
                               uint32_t req_len, void *ans, uint32_t ans_size,
                               verr_info *errp) noexcept {
    if (!req || req_len < FILE_CHAIN_BASE_SIZE) return bad_length(req_len, errp);
    const auto *r = static_cast<const uint8_t *>(req);
    auto *a = static_cast<uint8_t *>(ans);
    uint64_t cap = answer_cap(a ? ans_size : 0);
    auto base = int64_t(load_le64(r));
    uint32_t pos = FILE_CHAIN_BASE_SIZE;
    uint64_t used = 0;
    while (pos < req_len) {
        if (req_len - pos < FILE_CHAIN_ENTRY_SIZE) return bad_length(req_len - pos, errp);
        auto off = int32_t(load_le32(r + pos));
        uint32_t len = load_le32(r + pos + 4);
        pos += FILE_CHAIN_ENTRY_SIZE;
        // The entry's data must lie inside the request.
        if (len > req_len - pos) {
            log_err("pal", "len=%d error: Data may be incorrect\n", int(len));
            VERR_SET(errp, VERR_GENERAL_FAILURE, "Data may be incorrect");
            return -1;
        }
        // Only the count is written, so only its room is checked.
        if (used + FILE_CHAIN_COUNT_SIZE > cap) {
            log_err("pal", "olen=%d error: Data may be incorrect\n", int(used));
            VERR_SET(errp, VERR_GENERAL_FAILURE, "Data may be incorrect");
            return -1;
        }
        uint32_t count = len;
        if (io) {
            int32_t n =
                io->pwrite ? io->pwrite(file, r + pos, len, uint64_t(base) + uint64_t(int64_t(off)))
                           : -1;
            if (n < 0) return io_failed(file, io, errp);
            count = std::min(uint32_t(n), len);
        }
        // pos moves past the entry's data to the next entry.
        pos += len;
        store_le32(a + used, count);
        used += FILE_CHAIN_COUNT_SIZE;
        if (count < len) break;
    }
    return int32_t(used);
}

// The state is zeroed, so req and ans stay null until the first batched run allocates them.
file_chain_state *file_chain_state_new(uint8_t is_write) noexcept {
    auto *s = static_cast<file_chain_state *>(os_calloc(1, sizeof(file_chain_state)));
    if (!s) return nullptr;
    s->is_write = is_write ? 1 : 0;
    s->extents = ptr_array_new(0);
    if (!s->extents) {
        os_free(s);
        return nullptr;
    }
    return s;
}

// Extents are appended in call order. The state owns the extent record but not data, which must
// outlive every run that uses it.
int file_chain_state_add(file_chain_state *s, int32_t off, uint32_t len, void *data) noexcept {
    auto *e = static_cast<file_chain_extent *>(os_calloc(1, sizeof(file_chain_extent)));
    if (!e) return -1;
    e->off = off;
    e->len = len;
    e->data = static_cast<uint8_t *>(data);
    if (ptr_array_push(s->extents, e) < 0) {
        os_free(e);
        return -1;
    }
    return 0;
}

// Extent records and batch buffers are freed, but not the callers' data buffers.
void file_chain_state_free(file_chain_state *s) noexcept {
    if (!s) return;
    if (s->extents) {
        for (uint32_t i = 0; i < s->extents->count; i++)
            os_free(s->extents->items[i]);
        ptr_array_free(s->extents);
    }
    os_free(s->req);
    os_free(s->ans);
    os_free(s);
}

int32_t file_chain_pread2(void *file, file_chain_ctx *c, uint64_t base, uint64_t *total) noexcept {
    file_chain_state *fctx = c ? c->rstate : nullptr;
    // Unlike file_chain_pread, a missing context or read state is asserted, not returned as -1.
    pl_assert(fctx != NULL);
    return run(file, c, fctx, base, total);
}

int32_t file_chain_pread(void *file, file_chain_ctx *c, uint64_t base, uint64_t *total) noexcept {
    if (!c || !c->rstate) return -1;
    return run(file, c, c->rstate, base, total);
}

int32_t file_chain_pwrite(void *file, file_chain_ctx *c, uint64_t base, uint64_t *total) noexcept {
    if (!c || !c->wstate) return -1;
    return run(file, c, c->wstate, base, total);
}

namespace {

int extent_cmp(const void *a, const void *b) {
    const auto *x = *static_cast<file_chain_extent *const *>(a);
    const auto *y = *static_cast<file_chain_extent *const *>(b);
    return x->off < y->off ? -1 : x->off > y->off ? 1 : 0;
}

} // namespace

// Both extent lists are sorted by offset in place, so later runs follow the sorted order. The i-th
// written extent (wlen bytes) is compared with the i-th read extent (rlen bytes) at the write
// state's base plus its offset. The first negative result is returned. After the shared prefix is
// compared, different extent counts give MDIFF_LEN_DIFFER.
int32_t file_chain_verify(file_chain_ctx *c, mem_diff *d) noexcept {
    if (!c || !c->rstate || !c->wstate || !d) return -1;
    file_chain_state *r = c->rstate, *w = c->wstate;
    ptr_array_sort_fn(r->extents, extent_cmp);
    ptr_array_sort_fn(w->extents, extent_cmp);
    uint32_t n = std::min(r->extents->count, w->extents->count);
    for (uint32_t i = 0; i < n; i++) {
        file_chain_extent *we = extent_at(w, i), *re = extent_at(r, i);
        int32_t rc = mem_diff_cmp_all(d, w->base + uint64_t(int64_t(we->off)), we->data, we->wlen,
                                      re->data, re->rlen);
        if (rc < 0) return rc;
    }
    if (r->extents->count != w->extents->count) {
        mem_diff_set_status(d, MDIFF_LEN_DIFFER);
        return MDIFF_LEN_DIFFER;
    }
    return 0;
}

void file_chain_buf_dump(file_chain_ctx *c, int which) noexcept {
    // 1 selects the read state; any other value selects the write state.
    file_chain_state *s = which == 1 ? c->rstate : c->wstate;
    log_dbg("pal", "[%d]===========================\n", which);
    uint32_t n = s && s->extents ? s->extents->count : 0;
    for (uint32_t i = 0; i < n; i++) {
        file_chain_extent *e = extent_at(s, i);
        log_dbg("pal", "off=%d len=%d rlen=%d wlen=%d\n", e->off, int(e->len), int(e->rlen),
                int(e->wlen));
    }
    log_dbg("pal", "===========================\n");
}
