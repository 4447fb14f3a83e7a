// Block queue between a writer and a reader thread over one region. Block n lives at
// region + n * block size; the region is filled and drained between resets (no wrap).
#pragma once

#include <cstddef>
#include <cstdint>

struct mutex;
struct pcond;

struct mbuf {
    size_t all_size;
    uint32_t block_size;
    uint32_t used;  // blocks written and not yet read
    uint32_t count; // blocks in the region
    uint8_t *region;
    uint8_t *short_addr; // last block written with fewer than block-size bytes
    uint32_t short_len;
    uint32_t read_count;
    uint32_t write_count;
    mutex *mx;
    pcond *ev_readable;
    pcond *ev_writable;
    uint32_t *lens; // length of every block written
};

mbuf *mbuf_init(size_t all_size, uint32_t block_size) noexcept;
// 0, or -1 when the block does not fit or the queue is full.
int mbuf_write(mbuf *m, const void *block, uint32_t size) noexcept;
int mbuf_write_wait(mbuf *m, const void *block, uint32_t size, int timeout_ms) noexcept;
// Counts the block just written at the write position (size bytes) and wakes the reader.
int mbuf_alloc_unref(mbuf *m, uint32_t size) noexcept;
// The next block's length, 0 when nothing arrived within the limit, -1 on a failed check.
int64_t mbuf_read_wait(mbuf *m, void *buf, size_t len, int timeout_ms) noexcept;
// Releases the block just read and wakes the writer.
int mbuf_read_done(mbuf *m) noexcept;
void mbuf_reset(mbuf *m) noexcept;
int mbuf_exit(mbuf *m) noexcept;
