// The side file of a ktz image being written ("<image>_off"): the image's guid, then the
// record position of the block at every index step, appended in step order.
#pragma once

#include <cstddef>
#include <cstdint>

struct os_file;

struct write_cache_info {
    os_file *f;       // NULL: no side file open
    int32_t last_idx; // entries already in the file
    int byte_order;   // the image's
    uint64_t step;    // 0: entries are never written
};

// Opens (afresh: recreates) the side file and checks its guid; 0 or -1.
int write_cache_info_init(write_cache_info *w, const char *side_name, const uint8_t *guid,
                          int byte_order, uint32_t off_blksize, uint32_t block_len,
                          bool afresh) noexcept;
// Appends the position when data_offset is the next step; 0, or -1 with no side file open.
int write_cache_info_set(write_cache_info *w, uint64_t data_offset, uint64_t position) noexcept;
int write_cache_info_close(write_cache_info *w) noexcept;
// Reads the entries of a side file with the given guid: *buf (os_malloc'd, caller frees with
// os_free) and *len (their byte count, 0 and no buffer when there are none); 0 or -1.
int write_cache_info_get(const char *side_name, const uint8_t *guid, uint8_t **buf,
                         uint32_t *len) noexcept;
