// A small ordered map of string keys. Each pair is one heap block laid out by the flags:
//   neither copy flag:        key pointer, value pointer
//   STR_MAP_KEY_COPY:         key text and NUL, then the value pointer (8 bytes, unaligned)
//   STR_MAP_VAL_COPY:         key pointer, then the value text and NUL
//   both:                     key text and NUL, then value text and NUL
#pragma once

#include <cstdint>

enum : uint32_t {
    STR_MAP_KEY_COPY = 0x1,
    STR_MAP_UNIQUE = 0x2,        // str_map_add leaves an existing key alone
    STR_MAP_SORTED = 0x4,        // items sorted by key after every add
    STR_MAP_PTR_CMP = 0x20,      // string-list comparator flags: compare key addresses
    STR_MAP_INDIRECT = 0x40,     // compare through the item's key pointer (set by the map)
    STR_MAP_ICASE = 0x80,        // compare without regard to case
    STR_MAP_BSEARCH = 0x400,     // look-ups by binary search in a sorted map
    STR_MAP_VAL_COPY = 0x10000,  // values are copied into the item
    STR_MAP_VAL_OWNED = 0x20000, // a value pointer is freed with its item (without VAL_COPY)
};

struct str_map {
    void **items;
    uint32_t count;
    uint32_t capacity;
    uint32_t flags;
};

// STR_MAP_INDIRECT is derived from STR_MAP_KEY_COPY: set exactly when keys are stored by
// pointer, so the map always sorts by key text.
str_map *str_map_new(uint32_t flags) noexcept;
int str_map_init(str_map *m, uint32_t flags) noexcept;
void str_map_exit(str_map *m) noexcept;
void str_map_free(str_map *m) noexcept;
void str_map_clear(str_map *m) noexcept;

// With STR_MAP_UNIQUE and the key present: nothing, 0. Else adds the pair; 0 or -1.
int str_map_add(str_map *m, const char *key, const char *value) noexcept;
// Replaces the value of the key, or adds the pair; 0 or -1.
int str_map_set(str_map *m, const char *key, const char *value) noexcept;
// Frees the item of the key and closes the gap (order kept); 0 or -1.
int str_map_del(str_map *m, const char *key) noexcept;
// Index of the key, or -1.
int str_map_find(const str_map *m, const char *key) noexcept;
// The value (the inline text with STR_MAP_VAL_COPY), or NULL.
const char *str_map_get(const str_map *m, const char *key) noexcept;
const char *str_map_get_key(const str_map *m, uint32_t index) noexcept;
const char *str_map_get_val(const str_map *m, uint32_t index) noexcept;
// Sets STR_MAP_SORTED and sorts the items by key.
void str_map_sort(str_map *m) noexcept;
