// Packing strings and pieces into fixed buffers (binary log records are built with these).
#pragma once

#include <cstddef>
#include <cstdint>

struct mem_piece {
    const void *data;
    size_t len;
};

// Copies slen bytes to dst; slen or -1 (soft check) when they do not fit in blen.
int64_t mem_add_str(size_t blen, void *dst, const void *src, size_t slen) noexcept;
// Each string (up to a NULL) with its NUL; bytes used, or -1 as soon as one does not fit.
int64_t mem_add_strz_list(void *buf, size_t blen, ...) noexcept;
// The pieces back to back; bytes used, or -1 as soon as one does not fit.
int64_t mem_add_pieces(void *buf, size_t blen, const mem_piece *items, size_t count) noexcept;
// Pack until the buffer is full: the string or piece that reaches the end is cut to the room
// left and its last byte set to 0; bytes used.
int64_t mem_add_strs(void *buf, size_t blen, ...) noexcept;
int64_t mem_add_bufs(void *buf, size_t blen, const mem_piece *items, size_t count) noexcept;
