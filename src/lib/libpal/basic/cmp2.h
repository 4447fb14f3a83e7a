// Key-against-element comparators chosen by value-type number, for binary search.
#pragma once

#include <cstdint>

#include "libpal/basic/cmp.h"

// Find comparator for val_type (key value, element address); NULL (logged) when none.
pl_key_cmp_fn cmp2_val_get_find_proc(int32_t val_type) noexcept;

// The find table. Keys travel by value in the pointer word.
int cmp2_u16_p_find(const void *key, const void *elem) noexcept;
int cmp2_u32_p_find(const void *key, const void *elem) noexcept;
int cmp2_u64_p_find(const void *key, const void *elem) noexcept;
int cmp2_i8_p_find(const void *key, const void *elem) noexcept;
int cmp2_i32_p_find(const void *key, const void *elem) noexcept;
int cmp2_ptr_p_find(const void *key, const void *elem) noexcept;
int cmp2_str_p_find(const void *key, const void *elem) noexcept;
