// The block queue: the writer copies blocks into the region while there is room, the reader
// waits for them in order, and a reset starts the region anew.

#include "libpal/memory/mbuf.h"

#include <cstring>

#include "libpal/env/os_mem.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/pl_assert.h"

namespace {

// Room for one more block: below the block count in use, and the write position still inside
// the region (blocks are not reused before a reset).
bool has_room(const mbuf *m) noexcept {
    return m->used + 1 <= m->count && m->write_count < m->count;
}

} // namespace

mbuf *mbuf_init(size_t all_size, uint32_t block_size) noexcept {
    chk_assert_msg(all_size > 2, "all_size>2", nullptr);
    chk_assert_msg(block_size > 0, "block_size>0", nullptr);
    size_t count = all_size / block_size;
    if (count == 0) {
        log_err("pal", "max_queue_size=%d <=0 error\n", 0);
        return nullptr;
    }
    if (count > UINT32_MAX) {
        log_err("pal", "all_size=%zu block_size=%u error: too big\n", all_size, block_size);
        return nullptr;
    }
    auto *m = static_cast<mbuf *>(os_malloc0(sizeof(mbuf)));
    if (!m) return nullptr;
    m->all_size = all_size;
    m->block_size = block_size;
    m->count = (uint32_t)count;
    m->region = static_cast<uint8_t *>(os_malloc(all_size));
    m->lens = static_cast<uint32_t *>(os_calloc(count, sizeof(uint32_t)));
    m->mx = mutex_malloc();
    m->ev_readable = pcond_new();
    m->ev_writable = pcond_new();
    if (!m->region || !m->lens || !m->mx || !m->ev_readable || !m->ev_writable) {
        mbuf_exit(m);
        return nullptr;
    }
    return m;
}

int mbuf_alloc_unref(mbuf *m, uint32_t size) noexcept {
    chk_assert_msg(m != nullptr, "h!=NULL", -1);
    {
        mutex_guard g(m->mx);
        if (!has_room(m)) return -1;
        uint32_t i = m->write_count++;
        m->lens[i] = size;
        if (size < m->block_size) {
            m->short_addr = m->region + (size_t)i * m->block_size;
            m->short_len = size;
        }
        m->used++;
    }
    pcond_signal(m->ev_readable);
    return 0;
}

int mbuf_write(mbuf *m, const void *block, uint32_t size) noexcept {
    chk_assert_msg(m != nullptr, "h!=NULL", -1);
    chk_assert_msg(block != nullptr, "block!=NULL", -1);
    chk_assert_msg(size > 0 && size <= m->block_size, "size>0 && size<=ctx->block_size", -1);
    uint8_t *dst;
    {
        // Only the writer moves the write position, so the copy may run outside the lock.
        mutex_guard g(m->mx);
        if (!has_room(m)) return -1;
        dst = m->region + (size_t)m->write_count * m->block_size;
    }
    memcpy(dst, block, size);
    return mbuf_alloc_unref(m, size);
}

int mbuf_write_wait(mbuf *m, const void *block, uint32_t size, int timeout_ms) noexcept {
    chk_assert_msg(m != nullptr, "h!=NULL", -1);
    for (int i = 0; i < 2; i++) {
        {
            mutex_guard g(m->mx);
            if (has_room(m)) break;
            // The region is used up: no read can make room before a reset.
            if (m->write_count >= m->count) return -1;
        }
        int rc = pcond_wait(m->ev_writable, timeout_ms);
        if (rc != 0) return rc;
    }
    return mbuf_write(m, block, size);
}

int mbuf_read_done(mbuf *m) noexcept {
    chk_assert_msg(m != nullptr, "h!=NULL", -1);
    {
        mutex_guard g(m->mx);
        if (m->used == 0) return -1;
        m->used--;
        m->read_count++;
    }
    pcond_signal(m->ev_writable);
    return 0;
}

int64_t mbuf_read_wait(mbuf *m, void *buf, size_t len, int timeout_ms) noexcept {
    chk_assert_msg(m != nullptr, "h!=NULL", -1);
    chk_assert_msg(buf != nullptr, "buf!=NULL", -1);
    chk_assert_msg(len >= m->block_size, "len>=ctx->block_size", -1);
    const uint8_t *src;
    uint32_t n;
    for (int i = 0;; i++) {
        {
            mutex_guard g(m->mx);
            if (m->used > 0) {
                uint32_t r = m->read_count;
                src = m->region + (size_t)r * m->block_size;
                n = m->lens[r];
                break;
            }
        }
        // A stale signal may end the first wait early; the second one is real.
        if (i == 2 || pcond_wait(m->ev_readable, timeout_ms) != 0) return 0;
    }
    memcpy(buf, src, n);
    mbuf_read_done(m);
    return n;
}

void mbuf_reset(mbuf *m) noexcept {
    if (!m) return;
    {
        mutex_guard g(m->mx);
        m->used = 0;
        m->read_count = 0;
        m->write_count = 0;
        m->short_addr = nullptr;
        m->short_len = 0;
    }
    pcond_reset(m->ev_readable);
    pcond_reset(m->ev_writable);
}

int mbuf_exit(mbuf *m) noexcept {
    chk_assert_msg(m != nullptr, "h!=NULL", -1);
    os_free(m->region);
    os_free(m->lens);
    mutex_free(m->mx);
    pcond_free(m->ev_readable);
    pcond_free(m->ev_writable);
    os_free(m);
    return 0;
}

#undef MBUF_CHK
