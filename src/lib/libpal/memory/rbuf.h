// Ring of length-prefixed blocks between one writer side and reader threads. A full ring never
// refuses a write: it drops the oldest block and counts it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct mutex;
struct pcond;

struct rbuf {
    size_t all_size;       // ring memory in bytes
    uint32_t BlockSize;    // slot size: block size plus the length prefix
    uint32_t used;         // used slots
    uint32_t MaxQueueSize; // slot count
    uint8_t *buf;
    uint64_t read_idx; // slot = index modulo the slot count
    uint64_t write_idx;
    uint64_t bytes_in;
    uint64_t blocks_in;
    uint64_t bytes_out;
    uint64_t read_calls;
    uint64_t bytes_dropped;
    uint64_t blocks_dropped;
    std::atomic<int64_t> pending; // bytes written and not yet read or dropped
    mutex *mx;
    pcond *ev_readable;
    pcond *ev_writable;
    uint8_t bs4;       // 1 when the prefix is 4 bytes
    uint8_t bs_byte;   // prefix size: 2 below a block size of 65536, else 4
    uint32_t reserved; // payload size of the slot handed out by rbuf_alloc_lock
};

struct rbuf_stat {
    uint64_t bytes_in;
    uint64_t bytes_out;
    uint64_t bytes_dropped;
    uint64_t blocks_in;
    uint64_t read_calls;
    uint64_t blocks_dropped;
};

// Called for every waiting block by rbuf_read_each, under the ring's mutex.
typedef void (*rbuf_read_proc)(const void *payload, uint32_t len);

// Read modes of rbuf_read_imp.
enum : int {
    RBUF_READ_BLOCKS = 0,   // whole records, prefix and payload
    RBUF_READ_ONE = 1,      // one payload
    RBUF_READ_EACH = 2,     // callback per block
    RBUF_READ_PAYLOADS = 3, // payloads back to back
};

rbuf *rbuf_init(size_t all_size, uint32_t block_size) noexcept;
int rbuf_exit(rbuf *r) noexcept;
void rbuf_clear(rbuf *r) noexcept;

// Reserves a slot for size payload bytes and returns the payload area with the ring's mutex
// held; fill it, then call rbuf_unlock, which publishes the block and wakes a reader.
void *rbuf_alloc_lock(rbuf *r, uint32_t size) noexcept;
void rbuf_unlock(rbuf *r) noexcept;
// 0 or -1.
int rbuf_write(rbuf *r, const void *block, uint32_t size) noexcept;
// Waits (at most twice) while the ring is full: the wait's error, -1 when still full, else
// rbuf_write's result.
int rbuf_write_wait(rbuf *r, const void *block, uint32_t size, int timeout_ms) noexcept;

// Bytes copied (mode 0 counts the prefixes), 0 when nothing was waiting, -1 on a failed check.
int64_t rbuf_read_imp(rbuf *r, void *buf, rbuf_read_proc proc, size_t len, int mode,
                      int timeout_ms) noexcept;
int64_t rbuf_read_blocks(rbuf *r, void *buf, size_t len) noexcept;
int64_t rbuf_read(rbuf *r, void *buf, size_t len) noexcept;
int64_t rbuf_read_wait(rbuf *r, void *buf, size_t len, int timeout_ms) noexcept;
int64_t rbuf_read_payloads(rbuf *r, void *buf, size_t len) noexcept;
int64_t rbuf_read_payloads_wait(rbuf *r, void *buf, size_t len, int timeout_ms) noexcept;
int64_t rbuf_read_each(rbuf *r, rbuf_read_proc proc) noexcept;

int rbuf_get_stat(rbuf *r, rbuf_stat *out) noexcept;
uint64_t rbuf_get_drop_count(rbuf *r) noexcept;
bool rbuf_is_full(rbuf *r) noexcept;
bool rbuf_is_empty(rbuf *r) noexcept;
int64_t rbuf_pending(rbuf *r) noexcept;
bool rbuf_has_drops(rbuf *r) noexcept;

// Walks a buffer filled by rbuf_read_blocks from a ring with 2-byte prefixes.
struct rbuf_rec_iter {
    const uint8_t *pos;
    const uint8_t *end;
};
void rbuf_rec_iter_init(rbuf_rec_iter *it, const void *buf, size_t len) noexcept;
// The next payload and its length, advancing past it; NULL at the end.
const void *rbuf_rec_next(rbuf_rec_iter *it, uint32_t *len) noexcept;
