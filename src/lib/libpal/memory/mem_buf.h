// Growable byte buffer: capacity in 4096-byte steps, optional maximum, NUL kept after the data.
#pragma once

#include <cstddef>
#include <cstdint>

struct mem_buf {
    char *data;
    size_t len; // bytes used
    size_t cap; // bytes reserved, a multiple of 4096
    size_t max; // 0: no maximum; otherwise the capacity stays below it
};

// New zeroed record with size bytes reserved (0 means 4096); NULL without memory.
mem_buf *mem_buf_new(size_t size) noexcept;
// 0 or -1. The record is zeroed first.
int mem_buf_init(mem_buf *b, size_t size) noexcept;
int mem_buf_init_max(mem_buf *b, size_t size, size_t max) noexcept;
void mem_buf_zero(mem_buf *b) noexcept;
// Frees the data and the record (from mem_buf_new); NULL is ignored.
void mem_buf_free(mem_buf *b) noexcept;
// Frees the data; the record stays usable.
void mem_buf_exit(mem_buf *b) noexcept;
// Makes room for size bytes; -1 above the maximum or without memory (old data kept).
int mem_buf_realloc(mem_buf *b, size_t size) noexcept;
// Appends len bytes and keeps a 0 after them; 0 or -1.
int mem_buf_append(mem_buf *b, const void *data, size_t len) noexcept;
// Reserves len bytes and makes them the used length; 0 or -1.
int mem_buf_set_len(mem_buf *b, size_t len) noexcept;
// Length 0, first byte 0, capacity kept.
void mem_buf_clear(mem_buf *b) noexcept;
