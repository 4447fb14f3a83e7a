// Associative container: an open-addressing hash dictionary or an AVL tree, chosen at creation,
// optionally guarded by a mutex of its own.
#pragma once

#include <cstddef>
#include <cstdint>

struct mutex;
struct dict;
struct avl_tree;

enum : int32_t {
    PL_MAP_DICT = 1,
    PL_MAP_AVL = 2,
};

// Flags (pl_map_opt.flags).
enum : uint32_t {
    PL_MAP_KEY_STR = 0x1,         // keys are strings, copied on insert
    PL_MAP_KEY_FREE = 0x2,        // dictionary: keys released with the key-free function
    PL_MAP_KEY_BYTES = 0x10,      // keys hashed by their bytes without being copied (strcmp)
    PL_MAP_VAL_STR = 0x10000,     // values are strings: a copy is stored
    PL_MAP_VAL_FREE = 0x20000,    // dictionary: value-free function; AVL: os_free of old values
    PL_MAP_VAL_FREE_FN = 0x40000, // AVL: value-free function on old values
};

// Key-bytes function: the bytes of key to hash and their count.
typedef const void *(*pl_map_key_fn)(const void *key, size_t *len);
typedef int (*pl_map_cmp_fn)(const void *a, const void *b);
typedef void (*pl_map_free_fn)(void *ctx, void *p);

// Creation options; everything but the kind is optional (0 = default).
struct pl_map_opt {
    int32_t kind; // 0 or 1 dictionary, 2 AVL tree
    uint32_t flags;
    int32_t locked;    // non-zero: the map gets its own mutex
    int32_t slab_kind; // AVL: first argument of the node slab
    int32_t pool_kind; // AVL: argument of the string pool
    int32_t reserved;
    uintptr_t slab_arg;      // AVL: second argument of the node slab
    pl_map_key_fn key_bytes; // dictionary; default pl_map_str_keylen for string keys
    // Default: strcmp for string keys (0x1 or 0x10), else the key words compared as numbers.
    pl_map_cmp_fn cmp;
    pl_map_free_fn key_free; // dictionary; default os_free of the key
    void *key_free_ctx;
    pl_map_free_fn value_free; // dictionary default os_free of the value
    void *value_free_ctx;
};

struct pl_map {
    int32_t kind;
    dict *d;
    avl_tree *avl;
    struct mutex *mutex;
};

// Iteration state: an ancestor stack for AVL maps, the next slot for dictionaries; key NULL
// marks the end.
struct pl_map_iter {
    void *stack[100];
    int32_t depth;
    int32_t dir;
    int64_t pos;
    const void *key;
    void *value;
};

// The string key itself and its strlen (0 for NULL).
const void *pl_map_str_keylen(const void *key, size_t *len) noexcept;

pl_map *pl_map_new(const pl_map_opt *opt) noexcept; // NULL for an unknown kind or no memory
pl_map *pl_map_new_flags(uint32_t flags) noexcept;  // dictionary
void pl_map_free(pl_map *m) noexcept;
void pl_map_lock(pl_map *m) noexcept;
void pl_map_unlock(pl_map *m) noexcept;
// Dictionary: 0 inserted or replaced, -1 on failure. AVL: 0 when a node was added, -1 when the
// key existed (its value is replaced all the same) or no node could be allocated.
int pl_map_set(pl_map *m, const void *key, void *value) noexcept;
int pl_map_del(pl_map *m, const void *key) noexcept;
void *pl_map_get_nolock(pl_map *m, const void *key) noexcept;
void *pl_map_get(pl_map *m, const void *key) noexcept;
void *pl_map_get_default(pl_map *m, const void *key, void *def) noexcept;
int64_t pl_map_count(const pl_map *m) noexcept;
// Iteration takes no lock (callers of a shared map hold pl_map_lock); reverse is for AVL maps.
void pl_map_iter_begin(pl_map *m, pl_map_iter *it, int reverse) noexcept;
void pl_map_iter_next(pl_map *m, pl_map_iter *it) noexcept;
typedef void (*pl_map_visit_fn)(void *ctx, const void *key, void *value);
// Visits every entry under the mutex; the callback must not call the map's locked operations.
int pl_map_foreach(pl_map *m, pl_map_visit_fn fn, void *ctx) noexcept;
// Stores key and value of the entry at pos in iteration order (nothing when the map is
// shorter). The result is -1 in every case; no lock.
int pl_map_get_at(pl_map *m, int64_t pos, const void **key, void **value) noexcept;
