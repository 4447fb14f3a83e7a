// The memory channel: writes append to a growing buffer, reads take from it in order, and the
// first write after a read clears it.

#include "libnet/net_mem.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "libnet/net_chan.h"
#include "libpal/os/pl_assert.h"

net_mem *net_mem_new() noexcept {
    // The nothrow form turns a failed allocation into NULL instead of an exception crossing
    // noexcept. The buffer starts with NET_MEM_RESERVE bytes.
    auto *m = new (std::nothrow) net_mem{};
    if (!m) return nullptr;
    if (mem_buf_init(&m->buf, NET_MEM_RESERVE) != 0) {
        delete m;
        return nullptr;
    }
    return m;
}

void net_mem_free(net_mem *m) noexcept {
    if (!m) return;
    mem_buf_exit(&m->buf);
    delete m;
}

int32_t net_mem_write(net_chan *nc, const void *buf, int32_t len) noexcept {
    chk_assert(nc && nc->obj && len >= 0 && (buf || len == 0), -1);
    auto *m = static_cast<net_mem *>(nc->obj);
    // Once any byte has been read, the next write drops the whole buffer, unread bytes included.
    // Write "abc", read 1, then write "d": only "d" remains.
    if (m->rpos > 0) {
        mem_buf_clear(&m->buf);
        m->rpos = 0;
    }
    if (mem_buf_append(&m->buf, buf, (size_t)len) != 0) return -1;
    m->written += (uint32_t)len;
    return len;
}

int32_t net_mem_read(net_chan *nc, void *buf, int32_t len) noexcept {
    chk_assert(nc && nc->obj && len >= 0 && (buf || len == 0), -1);
    auto *m = static_cast<net_mem *>(nc->obj);
    // A read is bounded by the bytes not yet read, so one at the end returns 0. Every read, even
    // of 0 bytes, resets written.
    size_t n = std::min<size_t>((size_t)len, m->buf.len - m->rpos);
    if (n > 0) memcpy(buf, m->buf.data + m->rpos, n);
    m->rpos += (uint32_t)n;
    m->written = 0;
    return (int32_t)n;
}
