// Page-size facts, byte tests, byte-order access to packed fields and one-block allocations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Set once by mem_init at start-up.
extern int32_t mem_pagesize;
extern int32_t mem_page_shift; // log2 of mem_pagesize
extern uint64_t mem_phys_size; // physical memory in bytes

int mem_init() noexcept;

// 1 when every byte equals value (1 for len 0).
int mem_is_fill(const void *buf, int value, size_t len) noexcept;
// Replaces every byte equal to from by to; the number replaced.
size_t mem_replace_byte(void *buf, size_t len, int from, int to) noexcept;

// Unaligned access at buf + offset; get swaps when swap is non-zero, set when swap equals 1.
uint16_t mem_get_u16(int swap, const void *buf, size_t offset) noexcept;
uint32_t mem_get_u32(int swap, const void *buf, size_t offset) noexcept;
uint64_t mem_get_u64(int swap, const void *buf, size_t offset) noexcept;
uint16_t mem_set_u16(int swap, void *buf, size_t offset, uint16_t value) noexcept;
uint32_t mem_set_u32(int swap, void *buf, size_t offset, uint32_t value) noexcept;
uint64_t mem_set_u64(int swap, void *buf, size_t offset, uint64_t value) noexcept;

// One zero-filled block holding several pieces:
//   char *a; int *b;
//   void *p = mem_calloc_multi(size0, &a, size_a, &b, size_b, NULL);
// returns piece 0 and stores the start of each further piece in its out pointer; every piece
// starts on a max_align_t boundary. Without memory NULL is returned and every out is NULL.
// Release the block with os_free. (A template so that sizes need no casts and outs keep types.)
struct mem_multi_piece {
    void *out;
    void (*store)(void *out, void *value);
    size_t size;
};
void *mem_calloc_multi_imp(size_t size0, mem_multi_piece *pieces, size_t count) noexcept;

namespace mem_multi_detail {
inline void collect(mem_multi_piece *) noexcept {}
template <typename Z> inline void collect(mem_multi_piece *, Z) noexcept {
    static_assert(std::is_null_pointer_v<Z> || std::is_integral_v<Z>,
                  "mem_calloc_multi: the list ends with NULL");
}
template <typename T, typename S, typename... R>
inline void collect(mem_multi_piece *p, T **out, S size, R... rest) noexcept {
    static_assert(std::is_integral_v<S>, "mem_calloc_multi: size expected after each out");
    p->out = out;
    p->store = [](void *o, void *v) { *static_cast<T **>(o) = static_cast<T *>(v); };
    p->size = (size_t)size;
    collect(p + 1, rest...);
}
} // namespace mem_multi_detail

template <typename... A> inline void *mem_calloc_multi(size_t size0, A... args) noexcept {
    static_assert(sizeof...(A) % 2 == 1, "mem_calloc_multi: (out, size) pairs, then NULL");
    mem_multi_piece pieces[sizeof...(A) / 2 + 1] = {};
    mem_multi_detail::collect(pieces, args...);
    return mem_calloc_multi_imp(size0, pieces, sizeof...(A) / 2);
}

// One block with the strings (up to a NULL) back to back, each with its NUL; the total size
// goes to *out_size when given. Release with os_free; NULL without memory.
char *mem_strs_pack(size_t *out_size, ...) noexcept;
