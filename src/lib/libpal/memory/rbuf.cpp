// The block ring: slots with a 2- or 4-byte length prefix, a writer that reserves and commits
// a block (dropping the oldest when full), and readers that wait for blocks in order.

#include "libpal/memory/rbuf.h"

#include <cstring>

#include "libpal/env/os_mem.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/pl_assert.h"

namespace {

// Indexes only grow, and the modulo maps them onto the slots: with 9 slots, index 10 is slot 1, at
// byte offset BlockSize (102 when block_size is 100).
uint8_t *slot_at(rbuf *r, uint64_t idx) noexcept {
    return r->buf + (size_t)(idx % r->MaxQueueSize) * r->BlockSize;
}

// Reads the length prefix little-endian whatever the machine order. Its width is fixed for the
// ring by bs_byte.
uint32_t prefix_get(const rbuf *r, const uint8_t *slot) noexcept {
    if (r->bs_byte == 2) return (uint32_t)slot[0] | ((uint32_t)slot[1] << 8);
    return (uint32_t)slot[0] | ((uint32_t)slot[1] << 8) | ((uint32_t)slot[2] << 16) |
           ((uint32_t)slot[3] << 24);
}

// Stores len little-endian in bs_byte bytes, so 300 becomes 0x2C, 0x01. A 2-byte ring has
// block_size below 65536, and rbuf_alloc_lock caps size at BlockSize - bs_byte, so len always
// fits.
void prefix_set(const rbuf *r, uint8_t *slot, uint32_t len) noexcept {
    slot[0] = (uint8_t)len;
    slot[1] = (uint8_t)(len >> 8);
    if (r->bs_byte == 4) {
        slot[2] = (uint8_t)(len >> 16);
        slot[3] = (uint8_t)(len >> 24);
    }
}

} // namespace

rbuf *rbuf_init(size_t all_size, uint32_t block_size) noexcept {
    chk_assert_tag_msg("bsv", all_size > 2, "all_size>2", nullptr);
    // Block sizes of 65536 and more are valid: they get a 4-byte prefix.
    chk_assert_tag_msg("bsv", block_size > 2, "block_size>2", nullptr);
    // The prefix must be able to hold block_size itself, so 65535 is the largest block a 2-byte
    // prefix serves.
    uint8_t bs_byte = block_size < 65536 ? 2 : 4;
    uint64_t slot = (uint64_t)block_size + bs_byte;
    // For example, all_size 1000 and block_size 100 give a 2-byte prefix, 102-byte slots and 9
    // slots. The last 82 bytes of buf are never used.
    uint64_t count = all_size / slot;
    if (count < 2) {
        log_err("bsv", "MaxQueueSize=%d <2 error\n", (int)count);
        return nullptr;
    }
    // BlockSize and MaxQueueSize are 32-bit fields, so a slot size or count that would not fit is
    // refused rather than truncated.
    if (slot > UINT32_MAX || count > UINT32_MAX) {
        log_err("bsv", "all_size=%zu block_size=%u error: too big\n", all_size, block_size);
        return nullptr;
    }
    // The zeroed allocation leaves the indexes, counters, used and reserved at 0. The atomic is
    // then constructed in place, because raw memory is not yet an object.
    auto *r = static_cast<rbuf *>(os_malloc0(sizeof(rbuf)));
    if (!r) return nullptr;
    new (&r->pending) std::atomic<int64_t>(0);
    r->all_size = all_size;
    r->BlockSize = (uint32_t)slot;
    r->MaxQueueSize = (uint32_t)count;
    r->bs_byte = bs_byte;
    r->bs4 = bs_byte == 4;
    r->buf = static_cast<uint8_t *>(os_malloc(all_size));
    r->mx = mutex_malloc();
    r->ev_readable = pcond_new();
    r->ev_writable = pcond_new();
    // A partly built ring is torn down through rbuf_exit, the same path a caller uses to free one.
    if (!r->buf || !r->mx || !r->ev_readable || !r->ev_writable) {
        rbuf_exit(r);
        return nullptr;
    }
    return r;
}

int rbuf_exit(rbuf *r) noexcept {
    chk_assert_tag_msg("bsv", r != nullptr, "h!=NULL", -1);
    os_free(r->buf);
    mutex_free(r->mx);
    pcond_free(r->ev_readable);
    pcond_free(r->ev_writable);
    os_free(r);
    return 0;
}

// Drops every waiting block by resetting the indexes, not the memory, and restarts the statistics
// at 0.
void rbuf_clear(rbuf *r) noexcept {
    chk_assert_tag_msg("bsv", r != nullptr, "h!=NULL", );
    {
        mutex_guard g(r->mx);
        r->used = 0;
        r->read_idx = r->write_idx = 0;
        r->bytes_in = r->blocks_in = r->bytes_out = r->read_calls = 0;
        r->bytes_dropped = r->blocks_dropped = 0;
        r->pending.store(0);
    }
    pcond_reset(r->ev_readable);
    pcond_reset(r->ev_writable);
}

// On success it returns with the mutex still held. A failed check returns NULL before locking, so
// rbuf_unlock must only follow a non-NULL return.
void *rbuf_alloc_lock(rbuf *r, uint32_t size) noexcept {
    chk_assert_tag_msg("bsv", r != nullptr, "h!=NULL", nullptr);
    chk_assert_tag_msg("bsv", size > 0 && size <= r->BlockSize - r->bs_byte,
                       "size>0 && size<=ctx->BlockSize-ctx->bs_byte", nullptr);
    mutex_lock(r->mx);
    // When the ring is full, used stays at MaxQueueSize and read_idx moves instead. Because
    // write_idx - read_idx then equals the slot count, the new block lands in the very slot just
    // dropped.
    if (r->used < r->MaxQueueSize) {
        r->used++;
    } else {
        // Full: the oldest block makes room.
        uint32_t len = prefix_get(r, slot_at(r, r->read_idx));
        r->read_idx++;
        r->blocks_dropped++;
        r->bytes_dropped += len;
        // Pending loses the dropped bytes at once, while the new block's bytes are only added in
        // rbuf_unlock.
        r->pending.fetch_sub(len);
    }
    uint8_t *slot = slot_at(r, r->write_idx);
    prefix_set(r, slot, size);
    r->write_idx++;
    r->bytes_in += size;
    r->blocks_in++;
    // reserved carries the size over to rbuf_unlock, which takes no size. It stays valid because
    // the mutex is held between the two calls.
    r->reserved = size;
    return slot + r->bs_byte;
}

void rbuf_unlock(rbuf *r) noexcept {
    if (!r) return;
    // The block reserved by rbuf_alloc_lock becomes visible to readers here.
    uint32_t size = r->reserved;
    r->reserved = 0;
    if (size) r->pending.fetch_add(size);
    mutex_unlock(r->mx);
    if (size) pcond_signal(r->ev_readable);
}

int rbuf_write(rbuf *r, const void *block, uint32_t size) noexcept {
    chk_assert_tag_msg("bsv", block != nullptr, "block!=NULL", -1);
    void *p = rbuf_alloc_lock(r, size);
    if (!p) return -1;
    // The copy runs while the mutex is held, so readers never see a half-filled slot.
    memcpy(p, block, size);
    rbuf_unlock(r);
    return 0;
}

int rbuf_write_wait(rbuf *r, const void *block, uint32_t size, int timeout_ms) noexcept {
    chk_assert_tag_msg("bsv", r != nullptr, "h!=NULL", -1);
    for (int i = 0; i < 2 && rbuf_is_full(r); i++) {
        int rc = pcond_wait(r->ev_writable, timeout_ms);
        if (rc != 0) return rc;
    }
    if (rbuf_is_full(r)) return -1;
    return rbuf_write(r, block, size);
}

// Modes 0, 1 and 3 wait on pending before locking, while mode 2 never waits and drains whatever is
// there. The length checks make sure one largest block fits: mode 0 needs a whole slot, modes 1
// and 3 need BlockSize - bs_byte payload bytes.
int64_t rbuf_read_imp(rbuf *r, void *buf, rbuf_read_proc proc, size_t len, int mode,
                      int timeout_ms) noexcept {
    chk_assert_tag_msg("bsv", r != nullptr, "h!=NULL", -1);
    if (mode == RBUF_READ_EACH) {
        chk_assert_tag_msg("bsv", proc != nullptr, "proc!=NULL", -1);
    } else {
        chk_assert_tag_msg("bsv", buf != nullptr, "buf!=NULL", -1);
        if (mode == RBUF_READ_BLOCKS) {
            chk_assert_tag_msg("bsv", len >= r->BlockSize, "len>=ctx->BlockSize", -1);
        } else {
            chk_assert_tag_msg("bsv", len + r->bs_byte >= r->BlockSize,
                               "len+ctx->bs_byte>=ctx->BlockSize", -1);
        }
        // Each write signals once, so a stale signal can end the first wait early: wait twice.
        for (int i = 0; i < 2 && r->pending.load() == 0; i++) {
            if (pcond_wait(r->ev_readable, timeout_ms) != 0) return 0;
        }
        if (r->pending.load() == 0) return 0;
    }
    auto *out = static_cast<uint8_t *>(buf);
    size_t done = 0;
    {
        mutex_guard g(r->mx);
        r->read_calls++;
        // Stops at the first point where the largest possible block might not fit, judged without
        // looking at its real length. With len 250, BlockSize 102 and 30-byte payloads, mode 3
        // takes six of them and stops with 70 bytes left. Mode 2 passes len 0, but neither size
        // check applies to it.
        while (r->read_idx < r->write_idx) {
            size_t room = len - done;
            if (mode == RBUF_READ_BLOCKS && room < r->BlockSize) break;
            if ((mode == RBUF_READ_ONE || mode == RBUF_READ_PAYLOADS) &&
                room + r->bs_byte < r->BlockSize)
                break;
            const uint8_t *slot = slot_at(r, r->read_idx);
            uint32_t n = prefix_get(r, slot);
            r->read_idx++;
            r->bytes_out += n;
            switch (mode) {
            case RBUF_READ_BLOCKS:
                // Copies the prefix and payload but not the slot's unused tail, so records lie
                // back to back, as rbuf_rec_next expects.
                memcpy(out + done, slot, r->bs_byte + (size_t)n);
                done += r->bs_byte + (size_t)n;
                break;
            case RBUF_READ_EACH:
                // proc sees the slot memory itself. Once the mutex is released a writer may reuse
                // the slot, so the pointer is good only during the call.
                proc(slot + r->bs_byte, n);
                break;
            default:
                memcpy(out + done, slot + r->bs_byte, n);
                done += n;
                break;
            }
            // used and pending drop for each block taken, matching the increments made by
            // rbuf_alloc_lock and rbuf_unlock.
            r->used--;
            r->pending.fetch_sub(n);
            // Mode 1 returns after a single block even when room remains.
            if (mode == RBUF_READ_ONE) break;
        }
    }
    // Writers are signalled even when nothing was read.
    pcond_signal(r->ev_writable);
    // Mode 2 reports 0 however many blocks it delivered.
    return mode == RBUF_READ_EACH ? 0 : (int64_t)done;
}

int64_t rbuf_read_blocks(rbuf *r, void *buf, size_t len) noexcept {
    return rbuf_read_imp(r, buf, nullptr, len, RBUF_READ_BLOCKS, 0);
}
int64_t rbuf_read(rbuf *r, void *buf, size_t len) noexcept {
    return rbuf_read_imp(r, buf, nullptr, len, RBUF_READ_ONE, 0);
}
int64_t rbuf_read_wait(rbuf *r, void *buf, size_t len, int timeout_ms) noexcept {
    return rbuf_read_imp(r, buf, nullptr, len, RBUF_READ_ONE, timeout_ms);
}
int64_t rbuf_read_payloads(rbuf *r, void *buf, size_t len) noexcept {
    return rbuf_read_imp(r, buf, nullptr, len, RBUF_READ_PAYLOADS, 0);
}
int64_t rbuf_read_payloads_wait(rbuf *r, void *buf, size_t len, int timeout_ms) noexcept {
    return rbuf_read_imp(r, buf, nullptr, len, RBUF_READ_PAYLOADS, timeout_ms);
}
int64_t rbuf_read_each(rbuf *r, rbuf_read_proc proc) noexcept {
    return rbuf_read_imp(r, nullptr, proc, 0, RBUF_READ_EACH, 0);
}

int rbuf_get_stat(rbuf *r, rbuf_stat *out) noexcept {
    chk_assert_tag_msg("bsv", r != nullptr, "h!=NULL", -1);
    chk_assert_tag_msg("bsv", out != nullptr, "out!=NULL", -1);
    mutex_guard g(r->mx);
    out->bytes_in = r->bytes_in;
    out->bytes_out = r->bytes_out;
    out->bytes_dropped = r->bytes_dropped;
    out->blocks_in = r->blocks_in;
    out->read_calls = r->read_calls;
    out->blocks_dropped = r->blocks_dropped;
    return 0;
}

uint64_t rbuf_get_drop_count(rbuf *r) noexcept {
    chk_assert_tag_msg("bsv", r != nullptr, "h!=NULL", 0);
    mutex_guard g(r->mx);
    return r->blocks_dropped;
}

bool rbuf_is_full(rbuf *r) noexcept {
    if (!r) return false;
    mutex_guard g(r->mx);
    return r->used >= r->MaxQueueSize;
}

bool rbuf_is_empty(rbuf *r) noexcept {
    if (!r) return true;
    mutex_guard g(r->mx);
    return r->used == 0;
}

// Reads the atomic without the mutex, so a block reserved but not yet unlocked is not counted.
int64_t rbuf_pending(rbuf *r) noexcept {
    return r ? r->pending.load() : 0;
}

bool rbuf_has_drops(rbuf *r) noexcept {
    return rbuf_get_drop_count(r) != 0;
}

// A NULL buf leaves end NULL, so rbuf_rec_next returns NULL at once.
void rbuf_rec_iter_init(rbuf_rec_iter *it, const void *buf, size_t len) noexcept {
    it->pos = static_cast<const uint8_t *>(buf);
    it->end = it->pos ? it->pos + len : nullptr;
}

// Always reads a 2-byte prefix. Bytes 05 00 followed by five payload bytes return pos + 2 with
// length 5 and advance pos by 7. A zero length ends the walk, and rbuf_alloc_lock never writes one
// because it refuses size 0.
const void *rbuf_rec_next(rbuf_rec_iter *it, uint32_t *len) noexcept {
    if (!it || !it->pos || it->end - it->pos < 2) return nullptr;
    uint32_t n = (uint32_t)it->pos[0] | ((uint32_t)it->pos[1] << 8);
    // A record running past the end of the buffer is not a record.
    if (n == 0 || (size_t)(it->end - it->pos - 2) < n) return nullptr;
    const uint8_t *payload = it->pos + 2;
    it->pos = payload + n;
    if (len) *len = n;
    return payload;
}

#undef RBUF_CHK
