// Growable arrays: the pointer array and its typed twins. None of them frees the items.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/cmp.h"

// items[count] is NULL (zero) after every operation: the block always holds capacity + 1 slots and
// every slot from count to its end is zero.
struct ptr_array {
    void **items;
    uint32_t count;
    uint32_t capacity;
};

struct i8_array {
    int8_t *items;
    uint32_t count;
    uint32_t capacity;
};

struct int_array {
    int32_t *items;
    uint32_t count;
    uint32_t capacity;
};

struct u16_array {
    uint16_t *items;
    uint32_t count;
    uint32_t capacity;
};

struct u32_array {
    uint32_t *items;
    uint32_t count;
    uint32_t capacity;
};

struct u64_array {
    uint64_t *items;
    uint32_t count;
    uint32_t capacity;
};

// sort_order gives 0 unsorted, 1 all equal (or fewer than 2 elements), 2 ascending, 3 descending.

// Pointer array. new: NULL without memory. push/insert: 0, or -1 when the block cannot grow (insert
// also when index > count). del/del_range: 0 on an empty array, -1 when the index is past the end.
// remove: the former index of the first equal item, or -1. find: index or -1. get: 0 or -1.
// sort/sort_order/bsearch compare the pointers as unsigned numbers.

ptr_array *ptr_array_new(uint32_t capacity) noexcept; // 0 means 8
int ptr_array_push(ptr_array *a, void *item) noexcept;
int ptr_array_insert(ptr_array *a, uint32_t index, void *item) noexcept;
int ptr_array_del(ptr_array *a, int32_t index) noexcept;                   // -1 = the last
int ptr_array_del_range(ptr_array *a, uint32_t start, int32_t n) noexcept; // n -1 = to the end
int ptr_array_remove(ptr_array *a, void *item) noexcept;
int ptr_array_find(const ptr_array *a, void *item) noexcept;
int ptr_array_count_of(const ptr_array *a, void *item) noexcept;
void ptr_array_free(ptr_array *a) noexcept;
void ptr_array_clear(ptr_array *a) noexcept;
void ptr_array_sort(ptr_array *a, int desc) noexcept;
int ptr_array_sort_order(const ptr_array *a) noexcept;
void ptr_array_reverse(ptr_array *a) noexcept;
void ptr_array_dedup(ptr_array *a) noexcept;
int ptr_array_bsearch(const ptr_array *a, void *key) noexcept;
int ptr_array_get(const ptr_array *a, uint32_t index, void **out) noexcept;

// Sorts with a caller's comparator that receives the addresses of two elements.
void ptr_array_sort_fn(ptr_array *a, pl_cmp_fn cmp) noexcept;

// The typed arrays: the same operations with element values in place of pointers.

i8_array *i8_array_new(uint32_t capacity) noexcept; // 0 means 8
int i8_array_push(i8_array *a, int8_t item) noexcept;
int i8_array_insert(i8_array *a, uint32_t index, int8_t item) noexcept;
int i8_array_del(i8_array *a, int32_t index) noexcept;                   // -1 = the last
int i8_array_del_range(i8_array *a, uint32_t start, int32_t n) noexcept; // n -1 = to the end
int i8_array_remove(i8_array *a, int8_t item) noexcept;
int i8_array_find(const i8_array *a, int8_t item) noexcept;
int i8_array_count_of(const i8_array *a, int8_t item) noexcept;
void i8_array_free(i8_array *a) noexcept;
void i8_array_clear(i8_array *a) noexcept;
void i8_array_sort(i8_array *a, int desc) noexcept;
int i8_array_sort_order(const i8_array *a) noexcept;
void i8_array_reverse(i8_array *a) noexcept;
void i8_array_dedup(i8_array *a) noexcept;
int i8_array_bsearch(const i8_array *a, int8_t key) noexcept;
int i8_array_get(const i8_array *a, uint32_t index, int8_t *out) noexcept;

int_array *int_array_new(uint32_t capacity) noexcept; // 0 means 8
int int_array_push(int_array *a, int32_t item) noexcept;
int int_array_insert(int_array *a, uint32_t index, int32_t item) noexcept;
int int_array_del(int_array *a, int32_t index) noexcept;                   // -1 = the last
int int_array_del_range(int_array *a, uint32_t start, int32_t n) noexcept; // n -1 = to the end
int int_array_remove(int_array *a, int32_t item) noexcept;
int int_array_find(const int_array *a, int32_t item) noexcept;
int int_array_count_of(const int_array *a, int32_t item) noexcept;
void int_array_free(int_array *a) noexcept;
void int_array_clear(int_array *a) noexcept;
void int_array_sort(int_array *a, int desc) noexcept;
int int_array_sort_order(const int_array *a) noexcept;
void int_array_reverse(int_array *a) noexcept;
void int_array_dedup(int_array *a) noexcept;
int int_array_bsearch(const int_array *a, int32_t key) noexcept;
int int_array_get(const int_array *a, uint32_t index, int32_t *out) noexcept;

u16_array *u16_array_new(uint32_t capacity) noexcept; // 0 means 8
int u16_array_push(u16_array *a, uint16_t item) noexcept;
int u16_array_insert(u16_array *a, uint32_t index, uint16_t item) noexcept;
int u16_array_del(u16_array *a, int32_t index) noexcept;                   // -1 = the last
int u16_array_del_range(u16_array *a, uint32_t start, int32_t n) noexcept; // n -1 = to the end
int u16_array_remove(u16_array *a, uint16_t item) noexcept;
int u16_array_find(const u16_array *a, uint16_t item) noexcept;
int u16_array_count_of(const u16_array *a, uint16_t item) noexcept;
void u16_array_free(u16_array *a) noexcept;
void u16_array_clear(u16_array *a) noexcept;
void u16_array_sort(u16_array *a, int desc) noexcept;
int u16_array_sort_order(const u16_array *a) noexcept;
void u16_array_reverse(u16_array *a) noexcept;
void u16_array_dedup(u16_array *a) noexcept;
int u16_array_bsearch(const u16_array *a, uint16_t key) noexcept;
int u16_array_get(const u16_array *a, uint32_t index, uint16_t *out) noexcept;

u32_array *u32_array_new(uint32_t capacity) noexcept; // 0 means 8
int u32_array_push(u32_array *a, uint32_t item) noexcept;
int u32_array_insert(u32_array *a, uint32_t index, uint32_t item) noexcept;
int u32_array_del(u32_array *a, int32_t index) noexcept;                   // -1 = the last
int u32_array_del_range(u32_array *a, uint32_t start, int32_t n) noexcept; // n -1 = to the end
int u32_array_remove(u32_array *a, uint32_t item) noexcept;
int u32_array_find(const u32_array *a, uint32_t item) noexcept;
int u32_array_count_of(const u32_array *a, uint32_t item) noexcept;
void u32_array_free(u32_array *a) noexcept;
void u32_array_clear(u32_array *a) noexcept;
void u32_array_sort(u32_array *a, int desc) noexcept;
int u32_array_sort_order(const u32_array *a) noexcept;
void u32_array_reverse(u32_array *a) noexcept;
void u32_array_dedup(u32_array *a) noexcept;
int u32_array_bsearch(const u32_array *a, uint32_t key) noexcept;
int u32_array_get(const u32_array *a, uint32_t index, uint32_t *out) noexcept;

u64_array *u64_array_new(uint32_t capacity) noexcept; // 0 means 8
int u64_array_push(u64_array *a, uint64_t item) noexcept;
int u64_array_insert(u64_array *a, uint32_t index, uint64_t item) noexcept;
int u64_array_del(u64_array *a, int32_t index) noexcept;                   // -1 = the last
int u64_array_del_range(u64_array *a, uint32_t start, int32_t n) noexcept; // n -1 = to the end
int u64_array_remove(u64_array *a, uint64_t item) noexcept;
int u64_array_find(const u64_array *a, uint64_t item) noexcept;
int u64_array_count_of(const u64_array *a, uint64_t item) noexcept;
void u64_array_free(u64_array *a) noexcept;
void u64_array_clear(u64_array *a) noexcept;
void u64_array_sort(u64_array *a, int desc) noexcept;
int u64_array_sort_order(const u64_array *a) noexcept;
void u64_array_reverse(u64_array *a) noexcept;
void u64_array_dedup(u64_array *a) noexcept;
int u64_array_bsearch(const u64_array *a, uint64_t key) noexcept;
int u64_array_get(const u64_array *a, uint32_t index, uint64_t *out) noexcept;

// Index of the first equal value in a plain int32 array, or -1.
int pl_int_find(const int32_t *arr, int count, int32_t value) noexcept;

// Grows the block *pblock (a pointer to the caller's element pointer) of *capacity elements:
// the capacity (0 counts as 16) times 4 while below 65536, else times 2. One zeroed slot is kept
// after the new capacity and the new space is zeroed. 0, or -1 with block and capacity unchanged.
int pl_array_grow(void *pblock, uint32_t *capacity, size_t elem_size) noexcept;
