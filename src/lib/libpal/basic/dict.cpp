// The hash dictionary behind pl_map: MurmurHash2 of the key, perturbed probing over a table
// with deleted markers, and growth that rebuilds the table and purges the markers.

#include "libpal/basic/dict.h"

#include <climits>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/basic/cmp.h"
#include "libpal/env/os_mem.h"
#include "libpal/hash/hash_func.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_safe2.h"

namespace {

// Keeps every entry in one power-of-two array using open addressing. A key word of 0 marks a
// never-used slot and all ones marks a deleted one, so neither can be stored as a key. dict_lookup
// probes from the hash for either the matching entry or the slot to fill. dict_set writes there
// and grows the table once fill reaches two thirds of size, and dict_del leaves a deleted marker
// so probe chains stay unbroken. dict_resize_imp rebuilds into a fresh array holding only live
// entries, and the flags decide whether keys and values are copied on insert and freed on delete
// and exit.
constexpr uintptr_t EMPTY_KEY = 0;
constexpr uintptr_t DUMMY_KEY = UINTPTR_MAX; // a deleted entry

// One slot; the stored hash lets a probe skip the compare call for any entry whose hash differs
// from the key's.
struct dict_entry {
    uintptr_t key;
    void *value;
    uint32_t hash;
};

bool is_live(const dict_entry *e) noexcept {
    return e->key != EMPTY_KEY && e->key != DUMMY_KEY;
}

void free_with_os_free(void *, void *p) noexcept {
    os_free(p);
}

uintptr_t key_word(const void *key) noexcept {
    return reinterpret_cast<uintptr_t>(key);
}
const void *word_key(uintptr_t w) noexcept {
    return reinterpret_cast<const void *>(w);
}

} // namespace

struct dict {
    uint32_t flags;
    uint32_t fill; // entries inserted since the last resize, deleted ones included
    uint32_t used; // live entries
    uint32_t size; // a power of two
    dict_entry *table;
    pl_map_key_fn key_bytes;
    pl_map_cmp_fn cmp;
    pl_map_free_fn key_free;
    void *key_free_ctx;
    pl_map_free_fn value_free;
    void *value_free_ctx;
    bool numeric; // keys are plain words: hashed by the word, compared as numbers
};

namespace {

// Numeric maps hash the bytes of the key word itself; other maps hash the bytes key_bytes reports,
// by default the string up to its NUL.
uint32_t dict_hash(const dict *d, const void *key) noexcept {
    if (d->numeric) {
        uintptr_t w = key_word(key);
        return hash_murmur2(&w, sizeof w);
    }
    size_t len = 0;
    const void *bytes = d->key_bytes(key, &len);
    return hash_murmur2(bytes, len);
}

// The entry holding key, else the slot where it would go (the first deleted one met, else an
// empty one); NULL when the probe sequence found neither.
dict_entry *dict_lookup(const dict *d, const void *key, uint32_t hash) noexcept {
    // A stored word equal to the key's word counts as a match without calling cmp: the same
    // pointer, or the same number in a numeric map.
    const uintptr_t kw = key_word(key);
    // Example with size 8 and hash 0x2A: the probe starts at slot 0x2A & 7 = 2, moves to (10 + 42
    // + 1) & 7 = 5 with perturb then 1, and next to (25 + 1 + 1) & 7 = 3.
    const uint32_t mask = d->size - 1;
    uint32_t i = hash & mask;
    dict_entry *e = &d->table[i];
    if (e->key == EMPTY_KEY || e->key == kw) return e;
    // A deleted slot is remembered but the probe goes on, because the key may sit further along
    // the chain; only an empty slot ends the search, and then the first deleted slot is offered
    // for reuse.
    dict_entry *free_slot = nullptr;
    if (e->key == DUMMY_KEY)
        free_slot = e;
    else if (e->hash == hash && d->cmp(key, word_key(e->key)) == 0)
        return e;
    uint32_t perturb = hash;
    // The walk is bounded by size steps; ending without an empty slot gives the first deleted
    // slot, or NULL when none was met, which dict_set answers by resizing and retrying.
    for (uint32_t n = 0; n < d->size; n++) {
        i = (5 * i + perturb + 1) & mask;
        perturb >>= 5;
        e = &d->table[i];
        if (e->key == EMPTY_KEY) return free_slot ? free_slot : e;
        if (e->key == kw) return e;
        if (e->key == DUMMY_KEY) {
            if (!free_slot) free_slot = e;
        } else if (e->hash == hash && d->cmp(word_key(e->key), key) == 0) {
            return e;
        }
    }
    return free_slot;
}

// Places a live entry into a table that holds no equal key.
void dict_place(dict *d, const dict_entry &src) noexcept {
    // No compare or marker checks are needed: the fresh table starts all empty and receives
    // distinct keys, and this is the same probe sequence dict_lookup follows, so lookups find the
    // entry here.
    const uint32_t mask = d->size - 1;
    uint32_t i = src.hash & mask, perturb = src.hash;
    while (d->table[i].key != EMPTY_KEY) {
        i = (5 * i + perturb + 1) & mask;
        perturb >>= 5;
    }
    d->table[i] = src;
}

// Grows for the live count; at the same size the table is rebuilt only to purge deleted
// entries, so that delete/insert churn cannot use up the empty slots.
int dict_resize_imp(dict *d) noexcept {
    // Starting from at least 8, the size doubles until it exceeds the limit: four times the live
    // count, or twice it past 64000 slots. Example: size 8 with 6 live entries gives limit 24, so
    // 8 -> 16 -> 32 and the new size is 32.
    int64_t newsize = d->size < 9 ? 8 : d->size;
    int64_t limit = d->size > 64000 ? int64_t{d->used} * 2 : int64_t{d->used} * 4;
    while (newsize <= limit) {
        newsize <<= 1;
        if (newsize > INT_MAX) {
            log_err("pal", "newsize %d is too big", static_cast<int>(newsize));
            pl_dump_stack();
            return -1;
        }
    }
    // fill equal to used means there are no deleted markers, so a same-size rebuild would change
    // nothing.
    if (newsize == d->size && d->fill == d->used) return 0;
    dict_entry *table =
        static_cast<dict_entry *>(os_calloc(static_cast<size_t>(newsize), sizeof(dict_entry)));
    if (!table) return -1;
    dict_entry *old = d->table;
    uint32_t old_size = d->size;
    d->table = table;
    d->size = static_cast<uint32_t>(newsize);
    // Both counters restart and count only the entries copied over, so after the rebuild fill
    // equals used and the deleted markers are gone.
    d->used = d->fill = 0;
    for (uint32_t i = 0; i < old_size; i++) {
        if (!is_live(&old[i])) continue;
        dict_entry e = old[i];
        e.hash = dict_hash(d, word_key(e.key));
        dict_place(d, e);
        d->used++;
        d->fill++;
    }
    os_free(old);
    return 0;
}

} // namespace

const void *pl_map_str_keylen(const void *key, size_t *len) noexcept {
    *len = key ? strlen(static_cast<const char *>(key)) : 0;
    return key;
}

dict *dict_new(const pl_map_opt *opt) noexcept {
    dict *d = static_cast<dict *>(os_malloc0(sizeof(dict)));
    if (!d) return nullptr;
    d->size = 8;
    d->table = static_cast<dict_entry *>(os_calloc(d->size, sizeof(dict_entry)));
    if (!d->table) {
        os_free(d);
        return nullptr;
    }
    d->flags = opt->flags;
    // A map is numeric only when neither string nor byte flag is set and no key_bytes callback is
    // given.
    const bool string_keys = d->flags & (PL_MAP_KEY_STR | PL_MAP_KEY_BYTES);
    d->key_bytes = opt->key_bytes ? opt->key_bytes : pl_map_str_keylen;
    d->numeric = !string_keys && !opt->key_bytes;
    // Numeric keys are compared as numbers: a string compare of an integer key would crash.
    d->cmp = opt->cmp ? opt->cmp : (d->numeric ? cmp_ptr_asc : cmp_str_asc);
    // Without callbacks, keys and values are released with os_free; the flags still decide whether
    // any release happens.
    d->key_free = opt->key_free ? opt->key_free : free_with_os_free;
    d->key_free_ctx = opt->key_free_ctx;
    d->value_free = opt->value_free ? opt->value_free : free_with_os_free;
    d->value_free_ctx = opt->value_free_ctx;
    return d;
}

dict *dict_new_flags(uint32_t flags) noexcept {
    pl_map_opt opt{};
    opt.kind = PL_MAP_DICT;
    opt.flags = flags;
    return dict_new(&opt);
}

void dict_exit(dict *d) noexcept {
    pl_assert_msg(d != nullptr, "d!=NULL");
    for (uint32_t i = 0; i < d->size; i++) {
        dict_entry *e = &d->table[i];
        if (!is_live(e)) continue;
        // Keys are released under KEY_STR (copies made by dict_set) or KEY_FREE; values only when
        // non-NULL.
        if (d->flags & (PL_MAP_KEY_STR | PL_MAP_KEY_FREE))
            d->key_free(d->key_free_ctx, reinterpret_cast<void *>(e->key));
        if ((d->flags & (PL_MAP_VAL_STR | PL_MAP_VAL_FREE)) && e->value)
            d->value_free(d->value_free_ctx, e->value);
    }
    os_free(d->table);
    os_free(d);
}

int dict_set(dict *d, const void *key, void *value) noexcept {
    const uintptr_t kw = key_word(key);
    // 0 and all ones are the empty and deleted markers, so such keys are refused here, as in
    // dict_get and dict_del.
    if (kw == EMPTY_KEY || kw == DUMMY_KEY) return -1;
    uint32_t hash = dict_hash(d, key);
    dict_entry *e = dict_lookup(d, key, hash);
    // NULL means the probe met neither the key nor a free slot; the resize grows the table or
    // purges deleted markers before the single retry.
    if (!e) {
        if (dict_resize_imp(d) < 0) return -1;
        e = dict_lookup(d, key, hash);
        if (!e) return -1;
    }
    const bool exists = is_live(e);
    // Copies are made before anything changes, so a failed copy leaves the map as it was.
    char *key_copy = nullptr;
    // Only a new entry takes a key copy; an existing entry keeps the key it already holds.
    if (!exists && (d->flags & PL_MAP_KEY_STR)) {
        key_copy = os_strdup(static_cast<const char *>(key));
        if (!key_copy) return -1;
    }
    void *new_value = value;
    if ((d->flags & PL_MAP_VAL_STR) && value) {
        new_value = os_strdup(static_cast<const char *>(value));
        if (!new_value) {
            os_free(key_copy);
            return -1;
        }
    }
    void *old_value = exists ? e->value : nullptr;
    // Storing the value already held must not release it.
    if (old_value == new_value && old_value) {
    } else if (d->flags & PL_MAP_VAL_STR) {
        // Under VAL_STR a NULL old value is skipped; under VAL_FREE alone the old value goes to
        // value_free as it is.
        if (old_value) d->value_free(d->value_free_ctx, old_value);
    } else if (d->flags & PL_MAP_VAL_FREE) {
        d->value_free(d->value_free_ctx, old_value);
    }
    e->value = new_value;
    if (exists) return 0;
    e->key = key_copy ? reinterpret_cast<uintptr_t>(key_copy) : kw;
    e->hash = hash;
    d->used++;
    d->fill++;
    // Growth at two thirds load, computed in 64 bits: with size 8 the sixth fill gives 18 >= 16
    // and calls dict_resize_imp, whose result becomes the return value although the entry is
    // already stored.
    if (uint64_t{d->fill} * 3 >= uint64_t{d->size} * 2) return dict_resize_imp(d);
    return 0;
}

void *dict_get(dict *d, const void *key, void *def) noexcept {
    const uintptr_t kw = key_word(key);
    if (kw == EMPTY_KEY || kw == DUMMY_KEY) return def;
    dict_entry *e = dict_lookup(d, key, dict_hash(d, key));
    return e && is_live(e) ? e->value : def;
}

int dict_del(dict *d, const void *key) noexcept {
    const uintptr_t kw = key_word(key);
    if (kw == EMPTY_KEY || kw == DUMMY_KEY) return -1;
    dict_entry *e = dict_lookup(d, key, dict_hash(d, key));
    if (!e || !is_live(e)) return -1;
    // The key is released before the marker overwrites the word that holds it.
    if (d->flags & (PL_MAP_KEY_STR | PL_MAP_KEY_FREE))
        d->key_free(d->key_free_ctx, reinterpret_cast<void *>(e->key));
    // The slot becomes a deleted marker rather than empty, so keys placed further along this probe
    // chain stay reachable; fill is not decremented, so the marker counts toward load until a
    // resize purges it.
    e->key = DUMMY_KEY;
    if ((d->flags & (PL_MAP_VAL_STR | PL_MAP_VAL_FREE)) && e->value)
        d->value_free(d->value_free_ctx, e->value);
    e->value = nullptr;
    d->used--;
    return 0;
}

int64_t dict_count(const dict *d) noexcept {
    return d->used;
}

int64_t dict_next(const dict *d, int64_t pos, const void **key, void **value) noexcept {
    if (key) *key = nullptr;
    if (value) *value = nullptr;
    if (!d || !key || !value || pos < 0) return -1;
    // The returned position is the next slot to scan: a live entry in slot 3 returns 4, so a
    // caller starts at 0 and passes each result back until -1.
    for (int64_t i = pos; i < d->size; i++) {
        const dict_entry *e = &d->table[i];
        if (is_live(e)) {
            *key = word_key(e->key);
            *value = e->value;
            return i + 1;
        }
    }
    return -1;
}

int dict_get_key_list(const dict *d, dict_key_node **out) noexcept {
    dict_key_node *head = nullptr, **tail = &head;
    for (uint32_t i = 0; i < d->size; i++) {
        const dict_entry *e = &d->table[i];
        if (!is_live(e)) continue;
        // The key's bytes are copied with a NUL, so numeric keys are safe to list as well.
        size_t len = sizeof(uintptr_t);
        const void *bytes = &e->key;
        if (!d->numeric) bytes = d->key_bytes(word_key(e->key), &len);
        auto *node = static_cast<dict_key_node *>(safe_malloc(sizeof(dict_key_node)));
        node->key = static_cast<char *>(safe_malloc(len + 1));
        if (len) memcpy(node->key, bytes, len);
        node->key[len] = '\0';
        node->next = nullptr;
        *tail = node;
        tail = &node->next;
    }
    *out = head;
    return -1;
}

void dict_key_list_free(dict_key_node *list) noexcept {
    while (list) {
        dict_key_node *next = list->next;
        os_free(list->key);
        os_free(list);
        list = next;
    }
}

int dict_walk(dict *d, pl_map_visit_fn fn, void *ctx) noexcept {
    // Live entries are visited in slot order; nothing fn does changes the 0 returned.
    for (uint32_t i = 0; i < d->size; i++)
        if (is_live(&d->table[i])) fn(ctx, word_key(d->table[i].key), d->table[i].value);
    return 0;
}

int dict_resize(dict *d) noexcept {
    return dict_resize_imp(d);
}

// The slot count and fill counter as currently held, for checking growth and purging from outside.
uint32_t dict_size(const dict *d) noexcept {
    return d->size;
}
uint32_t dict_fill(const dict *d) noexcept {
    return d->fill;
}
