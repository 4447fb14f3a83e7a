// The growable byte buffer: creation with an optional maximum, growth by doubling in 4096-byte
// steps up to it, appends that keep a NUL after the data, and clearing.

#include "libpal/memory/mem_buf.h"

#include <cstring>

#include "libpal/env/os_mem.h"
#include "liblog/log2.h"

namespace {
// Capacities are rounded up to multiples of this power of two by masking in mem_buf_realloc.
constexpr size_t kStep = 4096;
}

mem_buf *mem_buf_new(size_t size) noexcept {
    auto *b = static_cast<mem_buf *>(os_malloc0(sizeof(mem_buf)));
    if (!b) return nullptr;
    if (mem_buf_init(b, size) != 0) {
        os_free(b);
        return nullptr;
    }
    return b;
}

int mem_buf_init(mem_buf *b, size_t size) noexcept {
    return mem_buf_init_max(b, size, 0);
}

// max 0 means no limit; size 0 starts with one step.
int mem_buf_init_max(mem_buf *b, size_t size, size_t max) noexcept {
    mem_buf_zero(b);
    b->max = max;
    return mem_buf_realloc(b, size ? size : kStep);
}

void mem_buf_zero(mem_buf *b) noexcept {
    memset(b, 0, sizeof *b);
}

// For buffers from mem_buf_new; mem_buf_exit releases only the data and keeps the record.
void mem_buf_free(mem_buf *b) noexcept {
    if (!b) return;
    os_free(b->data);
    os_free(b);
}

void mem_buf_exit(mem_buf *b) noexcept {
    if (!b) return;
    os_free(b->data);
    b->data = nullptr;
    b->len = 0;
    b->cap = 0;
}

// Never shrinks. A size must stay below max. Example: 5000 becomes (5000 + 4095) & ~4095 = 8192.
int mem_buf_realloc(mem_buf *b, size_t size) noexcept {
    if (b->max && size > b->max - 1) {
        log_err("pal", "size=%zu max=%zu error: alloc too big", size, b->max);
        return -1;
    }
    if (b->data && b->cap >= size) return 0;
    size_t cap;
    if (__builtin_add_overflow(size, kStep - 1, &cap)) {
        log_err("pal", "size=%zu error: alloc too big", size);
        return -1;
    }
    cap &= ~(kStep - 1);
    if (cap == 0) cap = kStep;
    char *p = static_cast<char *>(os_realloc(b->data, cap));
    if (!p) return -1;
    // A fresh allocation starts as an empty string.
    if (!b->data) p[0] = 0;
    b->data = p;
    b->cap = cap;
    return 0;
}

int mem_buf_append(mem_buf *b, const void *data, size_t len) noexcept {
    if (b->cap == 0 && mem_buf_realloc(b, kStep) != 0) return -1;
    size_t need;
    if (__builtin_add_overflow(b->len, len, &need) || __builtin_add_overflow(need, 1, &need)) {
        log_err("pal", "len=%zu add=%zu error: alloc too big", b->len, len);
        return -1;
    }
    // Example: len 3000 plus 2000 needs 5001 bytes, doubled to 10002 and rounded to 12288. With
    // max 8192 the request is clamped to 8191, which rounds to 8192.
    if (need > b->cap) {
        size_t want;
        if (__builtin_mul_overflow(need, 2, &want)) want = need;
        // Doubling must not turn an append that fits under the maximum into a failure.
        if (b->max && want > b->max - 1 && need <= b->max - 1) want = b->max - 1;
        if (mem_buf_realloc(b, want) != 0) return -1;
    }
    if (len) memcpy(b->data + b->len, data, len);
    b->len += len;
    b->data[b->len] = 0;
    return 0;
}

int mem_buf_set_len(mem_buf *b, size_t len) noexcept {
    // Grows when needed but writes no NUL and does not fill bytes past the old length.
    if (mem_buf_realloc(b, len) != 0) return -1;
    b->len = len;
    return 0;
}

void mem_buf_clear(mem_buf *b) noexcept {
    // Keeps the memory for reuse.
    b->len = 0;
    if (b->data && b->cap) b->data[0] = 0;
}
