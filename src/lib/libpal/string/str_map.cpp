// The string map: pair blocks built and freed according to the copy flags, kept sorted, and
// searched by binary search where the order allows it.

#include "libpal/string/str_map.h"

#include <cstring>

#include "libpal/basic/ptr_array.h"
#include "libpal/basic/sort.h"
#include "libpal/basic/str_list.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/pl_assert.h"

namespace {

// Only the comparison bits are handed to the sort comparator; the copy, ownership and search bits
// mean nothing to it.
constexpr uint32_t cmp_flags = STR_MAP_PTR_CMP | STR_MAP_INDIRECT | STR_MAP_ICASE;

// Pointers inside item blocks may sit at any byte offset: always moved with memcpy.
const char *load_ptr(const char *at) {
    // Reads a pointer stored at any byte offset. With STR_MAP_KEY_COPY the value pointer follows
    // key text of any length, so a direct load could be unaligned.
    const char *p;
    memcpy(&p, at, sizeof(p));
    return p;
}

void store_ptr(char *at, const char *p) {
    memcpy(at, &p, sizeof(p));
}

// With STR_MAP_KEY_COPY the block begins with the key text, so the block itself is the key.
// Otherwise its first bytes hold a pointer to the caller's key.
const char *item_key(uint32_t flags, const void *item) {
    const char *b = (const char *)item;
    return (flags & STR_MAP_KEY_COPY) ? b : load_ptr(b);
}

// Offset of the value part (inline text or pointer) in an item block.
size_t val_offset(uint32_t flags, const void *item) {
    // A copied key is scanned on every call to find where the value starts. For example, key "ab"
    // puts the value at offset 3.
    return (flags & STR_MAP_KEY_COPY) ? strlen((const char *)item) + 1 : sizeof(char *);
}

const char *item_val(uint32_t flags, const void *item) {
    const char *at = (const char *)item + val_offset(flags, item);
    return (flags & STR_MAP_VAL_COPY) ? at : load_ptr(at);
}

// One allocation holds both parts. For example, a copied key "ab" with a value kept by pointer
// takes 3 + sizeof(char *) bytes. The key and the value pointer are only stored, never copied,
// unless their copy flag is set.
void *make_item(uint32_t flags, const char *key, const char *value) {
    size_t klen = (flags & STR_MAP_KEY_COPY) ? strlen(key) + 1 : sizeof(char *);
    size_t vlen = (flags & STR_MAP_VAL_COPY) ? strlen(value) + 1 : sizeof(char *);
    char *p = (char *)os_malloc(klen + vlen);
    if (p == nullptr) return nullptr;
    if (flags & STR_MAP_KEY_COPY)
        memcpy(p, key, klen);
    else
        store_ptr(p, key);
    if (flags & STR_MAP_VAL_COPY)
        memcpy(p + klen, value, vlen);
    else
        store_ptr(p + klen, value);
    return p;
}

// Copied text lives inside the block and goes with it. A value pointer is freed only under
// STR_MAP_VAL_OWNED. Keys stored by pointer are never freed here.
void free_item(uint32_t flags, void *item) {
    if ((flags & STR_MAP_VAL_OWNED) && !(flags & STR_MAP_VAL_COPY))
        os_free(const_cast<char *>(item_val(flags, item)));
    os_free(item);
}

uint32_t fix_flags(uint32_t flags) {
    // Keys stored by pointer are compared through that pointer; copied keys are the item itself.
    return (flags & STR_MAP_KEY_COPY) ? (flags & ~STR_MAP_INDIRECT) : (flags | STR_MAP_INDIRECT);
}

// elem is a slot of the items array, so it is dereferenced once to reach the block. Plain strcmp
// matches the order can_bsearch requires.
int key_cmp(const void *key, const void *elem, void *ctx) {
    const str_map *m = (const str_map *)ctx;
    return strcmp((const char *)key, item_key(m->flags, *(void *const *)elem));
}

// The whole array is sorted again on each call, so the index of an item can change after any add
// to a sorted map.
void sort_items(str_map *m) {
    if (m->count < 2) return;
    pl_sort(m->items, m->count, sizeof(void *),
            str_list_cmp_proc((int32_t)(m->flags & cmp_flags), nullptr, 0));
}

// Binary search only where the sort order is plain strcmp order of the keys.
bool can_bsearch(const str_map *m) {
    return (m->flags & STR_MAP_BSEARCH) && (m->flags & STR_MAP_SORTED) &&
           !(m->flags & (STR_MAP_ICASE | STR_MAP_PTR_CMP));
}

// Grows the pointer array only when it is full. On failure nothing is added and the map is
// unchanged. Duplicate keys are stored as separate items.
int _str_map_add_impl(str_map *m, const char *key, const char *value) {
    if (m->count + 1 > m->capacity && pl_array_grow(&m->items, &m->capacity, sizeof(void *)) != 0)
        return -1;
    void *p = make_item(m->flags, key, value);
    chk_assert(p, -1);
    m->items[m->count++] = p;
    if (m->flags & STR_MAP_SORTED) sort_items(m);
    return 0;
}

} // namespace

str_map *str_map_new(uint32_t flags) noexcept {
    str_map *m = (str_map *)os_malloc0(sizeof(str_map));
    if (m) str_map_init(m, flags);
    return m;
}

int str_map_init(str_map *m, uint32_t flags) noexcept {
    // Zeroes the record, so any items array it held is dropped rather than freed; a used map must
    // go through str_map_exit first.
    chk_assert(m != nullptr, -1);
    memset(m, 0, sizeof(*m));
    m->flags = fix_flags(flags);
    return 0;
}

// Frees every pair but keeps the pointer array and its capacity for reuse.
void str_map_clear(str_map *m) noexcept {
    if (m == nullptr) return;
    for (uint32_t i = 0; i < m->count; i++) {
        free_item(m->flags, m->items[i]);
        m->items[i] = nullptr;
    }
    m->count = 0;
}

// Leaves the flags in place with no storage, so the map can be used again without a new init.
void str_map_exit(str_map *m) noexcept {
    if (m == nullptr) return;
    str_map_clear(m);
    os_free(m->items);
    m->items = nullptr;
    m->capacity = 0;
}

void str_map_free(str_map *m) noexcept {
    if (m == nullptr) return;
    str_map_exit(m);
    os_free(m);
}

// Without the binary search conditions, this is a linear scan that returns the first exact strcmp
// match. That holds even in a STR_MAP_ICASE map, and with duplicates it means the earliest one.
int str_map_find(const str_map *m, const char *key) noexcept {
    chk_assert(m != nullptr && key != nullptr, -1);
    if (m->count == 0) return -1;
    if (can_bsearch(m))
        return (int)pl_bsearch_r(key, m->items, m->count, sizeof(void *), key_cmp,
                                 const_cast<str_map *>(m));
    for (uint32_t i = 0; i < m->count; i++)
        if (strcmp(key, item_key(m->flags, m->items[i])) == 0) return (int)i;
    return -1;
}

int str_map_add(str_map *m, const char *key, const char *value) noexcept {
    chk_assert(m != nullptr && key != nullptr, -1);
    chk_assert(value != nullptr || !(m->flags & STR_MAP_VAL_COPY), -1);
    // The existing pair is kept and 0 is returned. The caller's value is neither stored nor freed,
    // even under STR_MAP_VAL_OWNED.
    if ((m->flags & STR_MAP_UNIQUE) && str_map_find(m, key) >= 0) return 0;
    return _str_map_add_impl(m, key, value);
}

int str_map_set(str_map *m, const char *key, const char *value) noexcept {
    chk_assert(m != nullptr && key != nullptr, -1);
    chk_assert(value != nullptr || !(m->flags & STR_MAP_VAL_COPY), -1);
    int idx = str_map_find(m, key);
    if (idx < 0) return _str_map_add_impl(m, key, value);
    void *item = m->items[idx];
    char *at = (char *)item + val_offset(m->flags, item);
    // A new value no longer than the old text is written over it in place. A longer one needs a
    // new block.
    if (m->flags & STR_MAP_VAL_COPY) {
        if (strlen(value) <= strlen(at)) {
            memmove(at, value, strlen(value) + 1);
            return 0;
        }
        // The key is read from the old block before that block is freed, since a copied key lives
        // inside it.
        void *nval = make_item(m->flags, item_key(m->flags, item), value);
        chk_assert(nval, -1);
        m->items[idx] = nval;
        os_free(item);
        return 0;
    }
    const char *old = load_ptr(at);
    // The old value is freed only when owned and different from the new pointer. Setting the same
    // pointer again keeps it alive.
    if ((m->flags & STR_MAP_VAL_OWNED) && old != value) os_free(const_cast<char *>(old));
    store_ptr(at, value);
    return 0;
}

int str_map_del(str_map *m, const char *key) noexcept {
    int idx = str_map_find(m, key);
    if (idx < 0) return -1;
    free_item(m->flags, m->items[idx]);
    // Shifts the later pointers down one slot, so the order stays as it was. For example, with
    // count 5 and idx 1, three pointers move.
    memmove(&m->items[idx], &m->items[idx + 1], (m->count - idx - 1) * sizeof(void *));
    m->items[--m->count] = nullptr;
    return 0;
}

const char *str_map_get(const str_map *m, const char *key) noexcept {
    int idx = str_map_find(m, key);
    return idx < 0 ? nullptr : item_val(m->flags, m->items[idx]);
}

// Index order is insertion order, or key order once the map is sorted.
const char *str_map_get_key(const str_map *m, uint32_t index) noexcept {
    if (m == nullptr || index >= m->count) return nullptr;
    return item_key(m->flags, m->items[index]);
}

const char *str_map_get_val(const str_map *m, uint32_t index) noexcept {
    if (m == nullptr || index >= m->count) return nullptr;
    return item_val(m->flags, m->items[index]);
}

void str_map_sort(str_map *m) noexcept {
    chk_assert_void(m != nullptr);
    // The flag stays set, so every later add sorts the items again.
    m->flags |= STR_MAP_SORTED;
    sort_items(m);
}
