// Table of pointer slots with holes: removing an item leaves its slot empty for reuse.
#pragma once

#include <cstddef>
#include <cstdint>

struct mutex;

struct slot_array {
    void **items;
    int32_t extent;    // one past the highest slot ever filled
    int32_t capacity;  // 16 at start
    int32_t lock_flag; // set by the owner before slot_array_init to get a mutex
    mutex *mx;
};

int slot_array_init(slot_array *a) noexcept;
void slot_array_exit(slot_array *a) noexcept;
// The first empty slot takes the item (doubling the capacity when none is left); its index goes
// to *out when given. 0 or -1.
int slot_array_add_idx(slot_array *a, void *item, int32_t *out) noexcept;
int slot_array_add(slot_array *a, void *item) noexcept;
// Adds the items up to a NULL in order; -1 at the first failure.
int slot_array_add_list(slot_array *a, ...) noexcept;
int slot_array_take(slot_array *a, int32_t index, void **out) noexcept;
int slot_array_del(slot_array *a, int32_t index) noexcept;
int slot_array_remove(slot_array *a, void *item) noexcept;
void *slot_array_get(slot_array *a, int32_t index) noexcept;
int slot_array_set(slot_array *a, int32_t index, void *item) noexcept;
int32_t slot_array_find(slot_array *a, void *item) noexcept;
int slot_array_reserve(slot_array *a, int32_t n) noexcept;
