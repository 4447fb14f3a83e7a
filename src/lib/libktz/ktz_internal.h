// The ktz handle, shared by the files of the library.
#pragma once

#include <cstdint>

#include "libktz/ktz_format.h"
#include "libktz/off_cache.h"
#include "libktz/woff_cache.h"
#include "libpack/pack_ex.h"
#include "libpal/comm/verr.h"

struct os_file;

struct ktz {
    os_file *f;
    uint32_t flags;  // effective open flags
    int byte_order;  // KTZ_ORDER_*
    verr_info *errp; // the caller's record
    char *side_name; // "<path>_off"
    bool writable;
    bool side_afresh;  // the side file is recreated at its first open
    bool sealed;       // the last block is short
    bool is_new;       // created by this open: the block length may still be set
    bool head_pending; // the header is not on disk yet
    bool index_on;
    bool tail_reached; // a read met the tail index record
    bool len_dirty;    // file_len changed since the header was written
    bool pack_ready;
    uint64_t append_pos; // where the next record goes
    uint64_t cur_off;    // read cursor: data offset of the next block
    uint64_t cur_pos;    //   and the file position of its record
    uint64_t tail_pos;   // where a read met the tail record
    uint64_t offset;     // current offset
    // The header, in host byte order.
    uint16_t major_ver;
    uint16_t minor_ver;
    uint32_t pack_type;
    uint32_t block_len;
    uint32_t sector_size;
    int64_t file_len;
    uint32_t off_blksize;
    uint64_t off_cache;
    uint32_t off_cache_size; // byte count of the tail record's entries
    uint8_t guid[KTZ_GUID_SIZE];
    // Codec and buffers.
    zcomp_ex zctx;
    uint8_t *dbuf; // block_len: the one-block cache
    uint8_t *zbuf; // twice block_len
    bool cache_valid;
    uint64_t cache_off;
    uint32_t cache_len;
    // The walk reads record words through this window: highly compressible blocks put many
    // records into one read.
    uint8_t walk_buf[KTZ_WALK_BUF];
    uint64_t walk_pos;
    uint32_t walk_len;
    off_cache_ctx oc;
    // Record position of every block (of every 2^blk_shift-th block in images of more blocks
    // than KTZ_BLOCK_MAP_MAX) read or passed so far, 0 unknown, for the blocks the image had
    // when the map was made; NULL until the first random read.
    uint64_t *blk_pos;
    uint64_t blk_count; // slots
    uint32_t blk_shift;
    // The block a proof was started for (0 none) and the position its walk found for it.
    uint64_t want_off;
    uint64_t want_pos;
    write_cache_info wc;
};

inline constexpr const char *kKtzTag = "ktz";

// Sizes the memory index for the image's length (bounded by what the file can hold); 0 or -1.
int ktz_off_cache_init_mem(ktz *h) noexcept;

// Records the errno of a failed system call with its text.
void ktz_sys_error(ktz *h, const char *file, int line, const char *func, int eno) noexcept;
#define KTZ_SYS_ERR(h, eno) ktz_sys_error((h), __FILE__, __LINE__, __func__, (eno))
#define KTZ_ERR(h, code, ...) VERR_SET((h)->errp, (code), __VA_ARGS__)
