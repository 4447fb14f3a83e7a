// File chains: many small extents of a file read or written in one request, by packing them
// into one buffer (the extent lists of block ioctls 18 and 19), and the chain runs that batch
// extents into such requests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/memory/file_chain_runs.h"

struct verr_info;
struct ptr_array;
struct mem_diff;

// Positional I/O of a file: a count, or a negative result for a failure.
typedef int32_t (*file_chain_pread_fn)(void *file, void *buf, uint32_t len, uint64_t off);
typedef int32_t (*file_chain_pwrite_fn)(void *file, const void *buf, uint32_t len, uint64_t off);
// Copies the file's last error into errp.
typedef void (*file_chain_vperror_fn)(void *file, verr_info *errp);

struct file_chain_io {
    file_chain_pread_fn pread;
    file_chain_pwrite_fn pwrite;
    file_chain_vperror_fn vperror; // may be absent
};

// Packed formats, little-endian. A request starts with the base offset (signed 64-bit), then
// entries {offset from base (signed 32-bit), length (unsigned 32-bit)}; write entries carry
// their length data bytes after the entry. A read answer holds one {count, count data bytes}
// record per entry; a write answer one count per entry.
enum : uint32_t {
    FILE_CHAIN_BASE_SIZE = 8,
    FILE_CHAIN_ENTRY_SIZE = 8,
    FILE_CHAIN_COUNT_SIZE = 4,
};

struct file_chain_entry {
    int32_t off;
    uint32_t len;
};
static_assert(sizeof(file_chain_entry) == FILE_CHAIN_ENTRY_SIZE, "8-byte packed entries");

// Serves a packed read request with io (NULL: answers every length without reading). Returns
// the answer bytes used, or -1 with errp filled when given.
int32_t file_chain_cpread_buf(void *file, const file_chain_io *io, const void *req,
                              uint32_t req_len, void *ans, uint32_t ans_size,
                              verr_info *errp) noexcept;
// Serves a packed write request; the answer is one count per entry written.
int32_t file_chain_cpwrite_buf(void *file, const file_chain_io *io, const void *req,
                               uint32_t req_len, void *ans, uint32_t ans_size,
                               verr_info *errp) noexcept;

// One extent of a chain run.
struct file_chain_extent {
    int32_t off; // from the run's base
    uint32_t len;
    uint32_t rlen; // bytes read
    uint32_t wlen; // bytes written
    uint8_t *data; // len bytes, owned by the caller
};

// State of one direction of a chain run.
struct file_chain_state {
    uint8_t *req;       // packed request of the open batch
    uint8_t *ans;       // answer of the batch
    uint64_t base;      // base offset of the run
    uint32_t data_len;  // data bytes in the batch (answer bytes for reads)
    uint32_t req_len;   // request bytes of the batch
    uint32_t first;     // index of the batch's first extent
    uint32_t count;     // extents in the batch
    uint64_t total;     // bytes moved
    uint64_t asked;     // bytes asked
    const char *step;   // failing step: "pread", "cpread", "pwrite" or "cpwrite"
    uint8_t is_write;   // 0 read state, 1 write state
    uint64_t err_off;   // offset of the failure
    ptr_array *extents; // file_chain_extent *
    uint32_t buf_size;  // size of req and ans
};

struct file_chain_ctx;

// Packed request of a batch: answer bytes or a negative result.
typedef int32_t (*file_chain_cprw_fn)(void *file, const void *req, uint32_t req_len, void *ans,
                                      uint32_t ans_size);
// Progress (non-zero stops the run), error (told the failing step) and completion callbacks.
typedef int32_t (*file_chain_cb_fn)(file_chain_ctx *c, file_chain_state *s);

enum : uint32_t {
    FILE_CHAIN_DRY_RUN = 0x1,     // no I/O: counts equal lengths
    FILE_CHAIN_BATCH_READ = 0x2,  // small reads go out as packed requests
    FILE_CHAIN_BATCH_WRITE = 0x4, // small writes go out as packed requests
};

struct file_chain_ctx {
    uint32_t flags;
    uint32_t rbatch_size; // bytes per packed read, and the most moved per direct read
    uint32_t wbatch_size;
    file_chain_pread_fn pread;
    file_chain_pwrite_fn pwrite;
    file_chain_cprw_fn cpread;
    file_chain_cprw_fn cpwrite;
    file_chain_cb_fn progress;
    file_chain_cb_fn error;
    file_chain_cb_fn complete; // its result becomes the stop result at the end of a run
    int32_t stop_result;
    int32_t err_code;
    file_chain_state *rstate;
    file_chain_state *wstate;
    file_chain_runs runs; // run buffers of the compare and copy jobs
};

// A state with an empty extent vector (is_write 0 or 1), or NULL without memory.
file_chain_state *file_chain_state_new(uint8_t is_write) noexcept;
// Adds an extent over data (len bytes, kept by the caller); 0 or -1 without memory.
int file_chain_state_add(file_chain_state *s, int32_t off, uint32_t len, void *data) noexcept;
// Frees the extents, the batch buffers and the state.
void file_chain_state_free(file_chain_state *s) noexcept;

// Reads every extent of the read state at base + its offset: 0, the job's error code when a
// progress callback stopped the run, or -1. file_chain_pread2 asserts that the state exists.
int32_t file_chain_pread2(void *file, file_chain_ctx *c, uint64_t base, uint64_t *total) noexcept;
int32_t file_chain_pread(void *file, file_chain_ctx *c, uint64_t base, uint64_t *total) noexcept;
// Writes every extent of the write state.
int32_t file_chain_pwrite(void *file, file_chain_ctx *c, uint64_t base, uint64_t *total) noexcept;

// Sorts both extent vectors by offset and compares each written extent's data (its bytes
// written) with the read data of the extent at the same position (its bytes read), recording
// differences at the write base + offset. 0, or the recorder's negative result; extent vectors
// of different lengths give -2.
int32_t file_chain_verify(file_chain_ctx *c, mem_diff *d) noexcept;
// Debug log of the read state (which 1) or the write state.
void file_chain_buf_dump(file_chain_ctx *c, int which) noexcept;
