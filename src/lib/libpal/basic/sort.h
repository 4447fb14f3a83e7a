// Generic sorting and searching over arrays of fixed-size elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "libpal/basic/cmp.h"

// Algorithm numbers of pl_qsort_r.
enum : int32_t {
    PL_SORT_LIBC = 0,   // the C library's qsort_r
    PL_SORT_QSORT3 = 1, // three-way quicksort
    PL_SORT_STACK = 2,  // quicksort with an explicit stack
    PL_SORT_TIM = 3,    // timsort (stable)
};

// Sorts with the chosen algorithm; 0, or -1 when timsort could not get its temporary area.
// An unknown algorithm number is a programming error and ends the process.
int pl_qsort_r(int32_t alg, void *base, size_t n, size_t size, pl_cmp_r_fn cmp, void *ctx) noexcept;
void pl_qsort3_r(void *base, size_t n, size_t size, pl_cmp_r_fn cmp, void *ctx) noexcept;
void pl_sort(void *base, size_t n, size_t size, pl_cmp_fn cmp) noexcept;
// Stack quicksort and timsort on their own (timsort: 0, or -1 without memory).
void pl_qsort_stack_r(void *base, size_t n, size_t size, pl_cmp_r_fn cmp, void *ctx) noexcept;
int pl_timsort_r(void *base, size_t n, size_t size, pl_cmp_r_fn cmp, void *ctx) noexcept;

// Order test results.
enum : int32_t {
    PL_ORDER_NONE = 0,  // both ascending and descending pairs
    PL_ORDER_EQUAL = 1, // all equal, or fewer than 2 elements
    PL_ORDER_ASC = 2,
    PL_ORDER_DESC = 3,
};
int pl_sort_order(const void *base, size_t n, size_t size, pl_cmp_fn cmp) noexcept;
// For a sorted array: keeps the first of each run of equal elements at the front; the count kept.
size_t pl_sort_uniq(void *base, size_t n, size_t size, pl_cmp_fn cmp) noexcept;
bool pl_all_distinct(const void *base, size_t n, size_t size, pl_cmp_fn cmp) noexcept;

// Binary search of an ascending array: index of an element equal to key, or -1.
ssize_t pl_bsearch(const void *key, const void *base, size_t n, size_t size,
                   pl_key_cmp_fn cmp) noexcept;
ssize_t pl_bsearch_r(const void *key, const void *base, size_t n, size_t size, pl_key_cmp_r_fn cmp,
                     void *ctx) noexcept;
// Linear scans: index of the first equal element (or -1), and the number of equal elements.
ssize_t pl_find(const void *key, const void *base, size_t n, size_t size,
                pl_key_cmp_fn cmp) noexcept;
ssize_t pl_find_r(const void *key, const void *base, size_t n, size_t size, pl_key_cmp_r_fn cmp,
                  void *ctx) noexcept;
size_t pl_count(const void *key, const void *base, size_t n, size_t size,
                pl_key_cmp_fn cmp) noexcept;
size_t pl_count_r(const void *key, const void *base, size_t n, size_t size, pl_key_cmp_r_fn cmp,
                  void *ctx) noexcept;

// Typed shorthands.
void pl_sort_i8(int8_t *a, size_t n) noexcept;
void pl_sort_strs(char **a, size_t n) noexcept;
// Records whose first member is a string pointer.
void pl_sort_strs_indirect(void **a, size_t n) noexcept;
void pl_sort_u32(uint32_t *a, size_t n) noexcept;
ssize_t pl_bsearch_str(char *const *a, size_t n, const char *key) noexcept;
ssize_t pl_bsearch_str_indirect(void *const *a, size_t n, const char *key) noexcept;
