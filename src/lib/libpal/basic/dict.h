// Open-addressing hash dictionary behind pl_map (MurmurHash2 keys, perturbed probing).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_map.h"

struct dict;

// Singly linked list of key copies, in slot order (dict_get_key_list).
struct dict_key_node {
    char *key;
    dict_key_node *next;
};

dict *dict_new(const pl_map_opt *opt) noexcept;
dict *dict_new_flags(uint32_t flags) noexcept;
void dict_exit(dict *d) noexcept;
int dict_set(dict *d, const void *key, void *value) noexcept; // 0 or -1
void *dict_get(dict *d, const void *key, void *def) noexcept;
int dict_del(dict *d, const void *key) noexcept; // 0, or -1 when absent
int64_t dict_count(const dict *d) noexcept;
// The position after the live entry found at or after pos, or -1 (key NULL, value 0) at the end.
int64_t dict_next(const dict *d, int64_t pos, const void **key, void **value) noexcept;
// Builds the list of key copies; returns -1 (the list goes to *out). Free with dict_key_list_free.
int dict_get_key_list(const dict *d, dict_key_node **out) noexcept;
void dict_key_list_free(dict_key_node *list) noexcept;
int dict_walk(dict *d, pl_map_visit_fn fn, void *ctx) noexcept;
// Resizes for the live count (and purges deleted markers); 0 or -1.
int dict_resize(dict *d) noexcept;

// Inspection for tests and diagnostics.
uint32_t dict_size(const dict *d) noexcept;
uint32_t dict_fill(const dict *d) noexcept;
