// Internal to the digests: block buffering, final padding and whole-file reading they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libpal/env/os_mem.h"
#include "libpal/os/os_file.h"

namespace hash_block {

// Feeds len bytes into a block buffer that already holds fill bytes, running the compression
// function on every full block; returns how many bytes the buffer holds afterwards.
template <size_t BLOCK, auto Compress, typename Word>
size_t feed(Word *state, uint8_t *buffer, size_t fill, const uint8_t *p, size_t len) noexcept {
    if (fill) {
        size_t n = BLOCK - fill;
        if (len < n) {
            memcpy(buffer + fill, p, len);
            return fill + len;
        }
        memcpy(buffer + fill, p, n);
        Compress(state, buffer);
        p += n;
        len -= n;
    }
    for (; len >= BLOCK; p += BLOCK, len -= BLOCK)
        Compress(state, p);
    if (len) memcpy(buffer, p, len);
    return len;
}

// Appends the 0x80 marker and zeros up to the length field, then the length field itself, so
// that the message ends on a block boundary.
template <size_t BLOCK, typename Ctx>
void pad(Ctx *ctx, void (*update)(Ctx *, const void *, size_t) noexcept, size_t fill,
         const uint8_t *len_field, size_t len_size) noexcept {
    static const uint8_t marker[BLOCK] = {0x80};
    size_t room = BLOCK - len_size;
    update(ctx, marker, fill < room ? room - fill : BLOCK + room - fill);
    update(ctx, len_field, len_size);
}

constexpr uint32_t FILE_BLOCK = 0x200000;

// Reads a whole file in large chunks and hands each to consume(buf, n); 0, or -1 when the
// file cannot be opened or read or the buffer cannot be had.
template <typename Consume> int read_file(const char *path, Consume &&consume) noexcept {
    os_file *f = os_file_open(path, OS_O_RO | OS_O_POPEN | OS_O_SEQUENTIAL);
    if (!f) return -1;
    auto *buf = static_cast<uint8_t *>(os_malloc(FILE_BLOCK));
    if (!buf) {
        os_file_close(f);
        return -1;
    }
    int rc = 0;
    for (;;) {
        int32_t n = os_file_read(f, buf, FILE_BLOCK);
        if (n < 0) {
            rc = -1;
            break;
        }
        consume(buf, (size_t)n);
        if ((uint32_t)n < FILE_BLOCK) break;
    }
    os_free(buf);
    os_file_close(f);
    return rc;
}

} // namespace hash_block
