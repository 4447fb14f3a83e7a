// Pointer array guarded by its own mutex when its lock word is set.
#pragma once

#include <cstdint>

#include "libpal/basic/ptr_array.h"

struct mutex;

enum : uint32_t {
    SYNC_ARRAY_UNIQUE = 0x200, // push skips an item already present
};

// items[count] is NULL after every operation. The owner sets lock (and flags) before init.
struct sync_array {
    void **items;
    uint32_t count;
    uint32_t capacity;
    uint32_t flags;
    int32_t lock;
    struct mutex *mutex;
};

int sync_array_init_n(sync_array *a, uint32_t capacity) noexcept; // 0 means 16; 0 or -1
int sync_array_init(sync_array *a) noexcept;
int sync_array_exit(sync_array *a) noexcept;
int sync_array_reset(sync_array *a) noexcept;
// 0 and the new index to out (unless skipped as a duplicate), or -1 without memory.
int sync_array_push_idx(sync_array *a, void *item, uint32_t *out) noexcept;
int sync_array_push(sync_array *a, void *item) noexcept;
// -1 when index >= count; else the removed item to out, 0.
int sync_array_del_idx(sync_array *a, uint32_t index, void **out) noexcept;
int sync_array_del(sync_array *a, uint32_t index) noexcept;
int sync_array_del_head(sync_array *a, int32_t n) noexcept;
int sync_array_remove(sync_array *a, void *item) noexcept; // former index or -1
void *sync_array_get(sync_array *a, uint32_t index) noexcept;
int sync_array_set(sync_array *a, uint32_t index, void *item) noexcept;
int sync_array_find(sync_array *a, void *item) noexcept;
// Grows to exactly n slots; -1 when the capacity is already n or more, or without memory.
int sync_array_reserve(sync_array *a, uint32_t n) noexcept;
void sync_array_clear(sync_array *a) noexcept;
