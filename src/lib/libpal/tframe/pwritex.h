// Pattern writer: fills a range of a file with one byte value or with random data (block
// ioctls 27 and 20).
#pragma once

#include <cstdint>

#include "libpal/comm/verr.h"

enum : uint32_t {
    PWRITEX_PATTERN_MAX = 255, // patterns 0..255 are byte values
    PWRITEX_RANDOM = 256,      // random data, new for every chunk
};

typedef int32_t (*pwritex_write_fn)(void *file, const void *buf, uint32_t len, uint64_t off);
typedef void (*pwritex_vperror_fn)(void *file, verr_info *errp);

struct pwritex {
    uint32_t pattern;
    void *file; // an os_file when no write callback is set
    uint8_t *buf;
    uint32_t buf_size;
    pwritex_write_fn pwrite;
    pwritex_vperror_fn vperror;
    verr_info *errp;
};

// Replaces the buffer with one of buf_size bytes filled with the pattern; 0, or -1 with -8.
int32_t pwritex_init(pwritex *w, void *file, uint32_t pattern, uint32_t buf_size) noexcept;
void pwritex_exit(pwritex *w) noexcept;
// Writes [off, off + len) in chunks of the buffer size: the bytes written, or -1.
int64_t pwritex_exec(pwritex *w, uint64_t len, uint64_t off) noexcept;
// One write of size bytes at off with the pattern (the buffer grows to size): its result.
int64_t pwritex_once(pwritex *w, void *file, uint32_t pattern, uint32_t size,
                     uint64_t off) noexcept;
