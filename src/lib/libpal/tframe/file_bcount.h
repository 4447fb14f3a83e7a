// Byte-value counter: how often each of the 256 byte values occurs in a range of a file or
// block device. Reading and counting overlap (a worker pool or one counting thread); the counts
// can be saved as text and resumed, and turned into a table or statistics.
#pragma once

#include <atomic>
#include <cstdint>

#include "libpal/comm/verr.h"

struct mutex;
struct thread_pool;
struct os_thread;
struct bcount_ring;

enum : uint32_t {
    FILE_BCOUNT_BS_DEF = 2097152,     // block size when none is given
    FILE_BCOUNT_WAIT_MS = 120000,     // longest wait for the counting to catch up
    FILE_BCOUNT_VALUES = 256,         // counters, one per byte value
    FILE_BCOUNT_STATS_COUNTS = 257,   // counts out: 256 counters and the total
    FILE_BCOUNT_STATS_PERCENTS = 259, // percentages out: 256, smallest, largest, largest of 1..255
    FILE_BCOUNT_CTX_TEXT_SIZE = 4352, // room for any counts text: 256 x (16 digits + comma)
};

// Positional read: a count, or a negative result for a failure.
typedef int32_t (*file_bcount_read_fn)(void *user, void *buf, uint32_t len, uint64_t off);
// Copies the user's last error into errp.
typedef void (*file_bcount_vperror_fn)(void *user, verr_info *errp);

struct file_bcount_param {
    void *user;                     // the file (an os_file without a read callback)
    file_bcount_read_fn read;       // NULL: os_file_pread on user
    file_bcount_vperror_fn vperror; // required with a read callback
    uint32_t block_size;            // 0: FILE_BCOUNT_BS_DEF
    uint8_t threaded;               // count on a worker pool, else on one counting thread
    const char *ctx;                // saved counts text, or NULL
    uint32_t stack_size;            // of the counting thread
};

struct file_bcount {
    void *user;
    file_bcount_read_fn read;
    file_bcount_vperror_fn vperror;
    verr_info err;
    uint8_t threaded;
    uint32_t block_size;
    uint64_t counts[FILE_BCOUNT_VALUES];
    mutex *mx;         // guards counts in threaded mode
    bcount_ring *ring; // blocks between the reader and the counters, recycled
    thread_pool *pool;
    os_thread *thread; // "bcount_cal"
    std::atomic<uint8_t> stop;
    uint8_t *fallback; // one block counted on the caller's thread when no ring can be made
    uint32_t stack_size;
};

// A job, or NULL (errp filled) when the pool or the record cannot be made.
file_bcount *file_bcount_open(const file_bcount_param *p, verr_info *errp) noexcept;
int32_t file_bcount_close(file_bcount *b) noexcept;
// Counts [off, off + len) into the counters: 0, or -1 with the job's err filled (-110 for a
// read of 0 bytes, -40 when the counting did not catch up in time).
int32_t file_bcount_cal(file_bcount *b, uint64_t off, uint32_t len) noexcept;
// The 256 counters as "%llx," items without the last comma.
int32_t file_bcount_get_ctx(file_bcount *b, char *out, uint32_t size) noexcept;

// A table of the counts text (heap text for os_free), or NULL when it has not 256 items.
char *file_bcount_text_table(const char *ctx) noexcept;
int32_t file_bcount_text_stats(const char *ctx, uint64_t *counts, double *percents) noexcept;
// Counts a whole file with a job of the given block size; -1 when the file or job cannot open.
int32_t file_bcount_file_stats(const char *path, uint32_t block_size, uint64_t *counts,
                               double *percents) noexcept;
