// Packing strings and byte pieces one after another into a fixed buffer, whole or cut to fit.

#include "libpal/memory/mem_str.h"

#include <cstdarg>
#include <cstring>

#include "libpal/os/pl_assert.h"

int64_t mem_add_str(size_t blen, void *dst, const void *src, size_t slen) noexcept {
    // A piece larger than the room fails with nothing copied.
    chk_assert(slen <= blen, -1);
    if (slen) memcpy(dst, src, slen);
    return (int64_t)slen;
}

int64_t mem_add_strz_list(void *buf, size_t blen, ...) noexcept {
    auto *p = static_cast<char *>(buf);
    size_t used = 0;
    va_list ap;
    va_start(ap, blen);
    for (const char *s; (s = va_arg(ap, const char *)) != nullptr;) {
        // used never exceeds blen, so blen - used cannot wrap; with blen 6, "ab" and "cd" fill it
        // exactly (3 + 3), and a further "e" fails with the first two left in place.
        int64_t n = mem_add_str(blen - used, p + used, s, strlen(s) + 1);
        if (n < 0) {
            va_end(ap);
            return -1;
        }
        used += (size_t)n;
    }
    va_end(ap);
    return (int64_t)used;
}

int64_t mem_add_pieces(void *buf, size_t blen, const mem_piece *items, size_t count) noexcept {
    auto *p = static_cast<char *>(buf);
    size_t used = 0;
    for (size_t i = 0; i < count; i++) {
        int64_t n = mem_add_str(blen - used, p + used, items[i].data, items[i].len);
        if (n < 0) return -1;
        used += (size_t)n;
    }
    return (int64_t)used;
}

namespace {

// Copies as much of the piece as fits; a cut piece ends in a 0 byte. Returns false once full.
bool add_cut(char *p, size_t blen, size_t *used, const void *data, size_t len) noexcept {
    size_t room = blen - *used;
    if (room == 0) return false;
    if (len <= room) {
        if (len) memcpy(p + *used, data, len);
        *used += len;
        // A piece that fills the buffer exactly still reports full, so the caller stops.
        return *used < blen;
    }
    // Copies room - 1 bytes, then the 0: with blen 8 and 6 used, "world" leaves "w" and a 0; with
    // 1 byte of room only the 0 is written.
    memcpy(p + *used, data, room - 1);
    p[blen - 1] = 0;
    *used = blen;
    return false;
}

} // namespace

int64_t mem_add_strs(void *buf, size_t blen, ...) noexcept {
    auto *p = static_cast<char *>(buf);
    size_t used = 0;
    va_list ap;
    va_start(ap, blen);
    for (const char *s; (s = va_arg(ap, const char *)) != nullptr;) {
        // Stops after the cut string; the result is blen whenever a string was cut or the buffer
        // filled exactly.
        if (!add_cut(p, blen, &used, s, strlen(s) + 1)) break;
    }
    va_end(ap);
    return (int64_t)used;
}

int64_t mem_add_bufs(void *buf, size_t blen, const mem_piece *items, size_t count) noexcept {
    auto *p = static_cast<char *>(buf);
    size_t used = 0;
    for (size_t i = 0; i < count; i++) {
        // Pieces are copied as they are; only a cut piece gets a 0 as its last byte.
        if (!add_cut(p, blen, &used, items[i].data, items[i].len)) break;
    }
    return (int64_t)used;
}
