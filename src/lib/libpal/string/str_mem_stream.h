// Memory input and output streams (the command shell's in-process pipelines).
#pragma once

#include <cstddef>
#include <cstdint>

struct mem_buf;

// A read-only input stream over a private copy of its bytes.
struct mem_in {
    char *data;
    uint32_t pos;
    uint32_t size;
};

// New stream over a copy of data, position 0; NULL without memory or for more than 4 GiB.
mem_in *mem_in_new(const void *data, size_t len) noexcept;
void mem_in_free(mem_in *in) noexcept;
// Copies up to len bytes from the position and advances it; the count (0 at the end).
size_t mem_in_read(mem_in *in, void *buf, size_t len) noexcept;
// in drops its data and takes out's written bytes (position 0); out is left empty. 0 or -1.
int mem_in_from_out(mem_in *in, mem_buf *out) noexcept;

// Output stream: a mem_buf with 4096 bytes reserved.
mem_buf *mem_out_new() noexcept;
void mem_out_free(mem_buf *out) noexcept;
// Appends; len, or -1 without memory.
long mem_out_write(mem_buf *out, const void *data, size_t len) noexcept;
// Hands the written text to the caller (os_free), or NULL (data freed) when nothing was
// written; the record is left empty. Returns *text.
char *mem_out_take(mem_buf *out, char **text) noexcept;
// Length 0, text "" (storage kept).
void mem_out_clear(mem_buf *out) noexcept;
