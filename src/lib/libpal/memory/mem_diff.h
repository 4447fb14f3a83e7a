// Difference recorder of the file chains' compare jobs, and the transfer speed limiter.
#pragma once

#include <cstddef>
#include <cstdint>

struct lbuf;

enum : int32_t {
    MDIFF_STOP_AT_LIMIT = 1, // end the compare with -4 once the limit is reached
    MDIFF_BS_MODE = 4,       // record differing blocks instead of bytes
};

// Status word of a recorder.
enum : int32_t {
    MDIFF_SAME = 0,
    MDIFF_NOMEM = -1,
    MDIFF_LEN_DIFFER = -2,
    MDIFF_RECORDED = -3,
    MDIFF_LIMIT = -4,
};

#pragma pack(push, 1)
struct mem_diff_byte_rec {
    uint64_t offset;
    uint8_t a; // byte of the first buffer
    uint8_t b; // byte of the second buffer
    uint8_t pad[2];
};
#pragma pack(pop)
static_assert(sizeof(mem_diff_byte_rec) == 12, "byte record is 12 bytes");

struct mem_diff_bs_rec {
    uint64_t offset;
};
static_assert(sizeof(mem_diff_bs_rec) == 8, "block record is 8 bytes");

struct mem_diff {
    int32_t flag; // MDIFF_ bits
    int64_t limit;
    uint8_t full;   // the limit was reached: counted, no longer recorded
    uint64_t count; // differences seen
    int32_t status;
    uint64_t end; // end offset of the last compared range
    lbuf *records;
};

mem_diff *mem_diff_new(int32_t flags, int64_t limit) noexcept;
void mem_diff_free(mem_diff *d) noexcept;
int32_t mem_diff_cmp(mem_diff *d, uint64_t offset, const void *a, size_t alen, const void *b,
                     size_t blen) noexcept;
int32_t mem_diff_cmp_all(mem_diff *d, uint64_t offset, const void *a, size_t alen, const void *b,
                         size_t blen) noexcept;
int32_t mem_diff_add_bs(mem_diff *d, uint64_t offset, size_t len) noexcept;
void mem_diff_set_status(mem_diff *d, int32_t status) noexcept;
int32_t mem_diff_get_status(const mem_diff *d) noexcept;
lbuf *mem_diff_get_pool(mem_diff *d) noexcept;
uint64_t mem_diff_record_count(mem_diff *d) noexcept;
uint64_t mem_diff_count(const mem_diff *d) noexcept;
uint64_t mem_diff_end(const mem_diff *d) noexcept;

struct speed_limit {
    uint64_t start; // monotonic milliseconds
    int64_t rate;   // bytes per second, 0 = no limit
};

void speed_limit_init(speed_limit *s, int64_t rate) noexcept;
void speed_limit_mark(speed_limit *s) noexcept;
// Sleeps so that bytes moved since the start tick take at least bytes / rate seconds; the
// start tick then moves to now. The milliseconds slept.
int64_t speed_limit_wait(speed_limit *s, uint64_t bytes) noexcept;
