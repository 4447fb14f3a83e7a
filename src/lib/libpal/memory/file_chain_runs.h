// Run buffers of the file-chain context: per side two block buffers and a list of runs, each run
// a {start, length} range with a data block of its own. The file-chain context embeds this
// record and sets two_sided and block_size before file_chain_sides_new.
#pragma once

#include <cstdint>

#include "libpal/basic/sync_array.h"

struct file_chain_run {
    uint64_t start;
    uint64_t len;
    uint8_t *data; // len bytes
};

struct file_chain_side {
    uint8_t *buf[2]; // two buffers of the block size
    uint64_t count;  // the side's counter, cleared with the runs
    sync_array runs; // file_chain_run *, in order of closing
};

struct file_chain_runs {
    uint8_t two_sided;
    uint32_t block_size;
    uint64_t run_start; // the open run
    uint64_t run_len;   // 0: no open run
    file_chain_side *side[2];
};

int32_t file_chain_sides_new(file_chain_runs *c) noexcept;
void file_chain_sides_free(file_chain_runs *c) noexcept;
int32_t file_chain_runs_reset(file_chain_runs *c) noexcept;
void file_chain_runs_free(file_chain_runs *c) noexcept;
// len NULL closes the open run and sorts every side's list by run length, shortest first.
int32_t file_chain_run_add(file_chain_runs *c, uint64_t start, const uint64_t *len) noexcept;
int file_chain_run_cmp(const void *a, const void *b) noexcept;
