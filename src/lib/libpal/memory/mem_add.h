// Byte-column summer behind the "add" checksum of the file hashing jobs.
#pragma once

#include <cstddef>
#include <cstdint>

struct mutex;

struct mem_add {
    uint32_t n;          // columns: bytes per buffer
    int32_t now_r_count; // records added since the last rewind
    uint32_t *sum;       // n column sums
    uint8_t *records;    // r_count x n bytes, or NULL
    char *hex;           // 2n + 1 bytes of text room, or NULL
    int32_t r_count;     // record limit
    uint64_t total;      // buffers added
    mutex *mx;
};

mem_add *mem_add_malloc(uint32_t n, int32_t r_count, const char *sums) noexcept;
// Loads "%x,%x,..." with exactly n fields; -1 otherwise (the sums loaded so far stay).
int32_t mem_add_set_sum(mem_add *a, const char *text) noexcept;
void mem_add_buf(mem_add *a, const void *buf, int32_t r_idx) noexcept;
int32_t mem_add_get_sum(mem_add *a, char *out, size_t len) noexcept;
int32_t mem_add_get_crc8(mem_add *a, uint8_t *out, size_t len) noexcept;
int32_t mem_add_get_record(mem_add *a, char *out, size_t len) noexcept;
void mem_add_reset(mem_add *a) noexcept;
void mem_add_rewind(mem_add *a) noexcept;
uint64_t mem_add_total(mem_add *a) noexcept;
void mem_add_free(mem_add *a) noexcept;
