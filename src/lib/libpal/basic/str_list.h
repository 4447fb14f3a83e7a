// Owning or borrowing list of strings, sortable and de-duplicable.
#pragma once

#include <cstdint>

#include "libpal/basic/cmp.h"

enum : int32_t {
    STR_LIST_COPY = 0x1,      // the list owns copies of its strings
    STR_LIST_PTR_CMP = 0x20,  // compare the string pointers as numbers
    STR_LIST_INDIRECT = 0x40, // each item points to a record whose first member is the string
    STR_LIST_ICASE = 0x80,    // compare without regard to case
};

// items[count] is NULL after every operation.
struct str_list {
    char **items;
    uint32_t count;
    uint32_t capacity;
    int32_t flags;
};

str_list *str_list_new(uint32_t capacity, int32_t flags) noexcept;
int str_list_push(str_list *l, const char *s) noexcept; // 0 or -1
void str_list_truncate(str_list *l, uint32_t start) noexcept;
void str_list_free(str_list *l) noexcept;
void str_list_sort(str_list *l) noexcept;
int str_list_uniq(str_list *l) noexcept;
// New owning list (capacity 16, STR_LIST_COPY) of the strsep fields of text (empty ones kept).
str_list *str_list_split(const char *text, const char *seps) noexcept;
// The element comparator for flags: a given one wins; descending turns every result's sign.
pl_cmp_fn str_list_cmp_proc(int32_t flags, pl_cmp_fn cmp, int desc) noexcept;
