// Adding a line to the ring drops whole lines from its front until the new one fits.

#include "libpal/string/str_line_ring.h"

#include <cstring>

void str_line_ring_init(str_line_ring *r, char *buf, size_t size) noexcept {
    r->buf = buf;
    r->size = size > UINT32_MAX ? UINT32_MAX : (uint32_t)size;
    r->len = 0;
    if (buf && size) buf[0] = 0;
}

const char *str_line_ring_add(str_line_ring *r, const char *text) noexcept {
    if (!r || !r->buf || r->size == 0 || !text) return nullptr;
    size_t n = strlen(text);
    if ((size_t)r->len + n + 1 > r->size) {
        // Drop whole lines from the front until at least n bytes are free.
        size_t freed = 0;
        while (freed < n) {
            const char *nl =
                static_cast<const char *>(memchr(r->buf + freed, '\n', r->len - freed));
            if (!nl) return nullptr;
            freed = (size_t)(nl - r->buf) + 1;
        }
        memmove(r->buf, r->buf + freed, r->len - freed);
        r->len -= (uint32_t)freed;
        r->buf[r->len] = 0;
    }
    char *at = r->buf + r->len;
    memcpy(at, text, n + 1);
    r->len += (uint32_t)n;
    return at;
}
