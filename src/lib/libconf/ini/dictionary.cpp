// The INI dictionary: keys cut to their limit, looked up by hash first, the arrays doubled as
// entries are added.

#include "libconf/ini/dictionary.h"

#include <algorithm>
#include <cstring>

#include "libpal/env/os_mem.h"
#include "libpal/hash/guid.h"
#include "libpal/hash/hash_func.h"
#include "liblog/log2.h"

namespace {

// A key as the dictionary stores it: cut to INI_DICT_KEY_MAX characters.
char *key_dup(const char *key) {
    return os_strndup(key, INI_DICT_KEY_MAX);
}

// The key to look up, cut like stored keys; points into buf when it had to be cut.
const char *key_view(const char *key, char *buf) {
    size_t n = strnlen(key, INI_DICT_KEY_MAX + 1);
    if (n <= INI_DICT_KEY_MAX) return key;
    memcpy(buf, key, INI_DICT_KEY_MAX);
    buf[INI_DICT_KEY_MAX] = 0;
    return buf;
}

template <typename T> bool grow_array(T *&arr, int32_t old_size, int32_t new_size) {
    auto *n = static_cast<T *>(os_calloc(size_t(new_size), sizeof(T)));
    if (!n) return false;
    memcpy(n, arr, size_t(old_size) * sizeof(T));
    arr = n;
    return true;
}

// Where a key starts its probe in the index: SipHash under a key drawn once per process, not
// the entry's own hash. That one is fixed and weak, and a file made of keys that share it (or
// its low bits, which pick the place) would turn every lookup into a walk of all of them.
uint32_t index_place(const char *key) {
    static const struct place_key {
        uint8_t k[16] = {};
        place_key() {
            // The zero key, should the kernel give nothing, still spreads keys, only predictably.
            if (guid_get_buf(k, sizeof k) != 0) memset(k, 0, sizeof k);
        }
    } place;
    return uint32_t(hash_siphash24_imp(key, strlen(key), place.k));
}

// The index holds at most half its entries, slots and gone marks together, so probes stay short.
uint32_t index_cap_for(int32_t size) {
    uint32_t cap = 1;
    while (cap < uint32_t(size) * 2)
        cap <<= 1;
    return cap;
}

void index_put(dictionary *d, int32_t slot) {
    uint32_t m = d->index_cap - 1;
    for (uint32_t p = index_place(d->key[slot]) & m;; p = (p + 1) & m) {
        if (d->index[p] == INI_DICT_NO_SLOT || d->index[p] == INI_DICT_GONE_SLOT) {
            if (d->index[p] == INI_DICT_NO_SLOT) d->index_used++;
            d->index[p] = slot;
            return;
        }
    }
}

// Makes the index afresh for the current slots; without memory the dictionary goes on without
// one, and lookups scan.
void index_rebuild(dictionary *d) {
    os_free(d->index);
    d->index_used = 0;
    d->index_cap = index_cap_for(d->size);
    d->index = static_cast<int32_t *>(os_malloc(size_t(d->index_cap) * sizeof(int32_t)));
    if (!d->index) {
        d->index_cap = 0;
        return;
    }
    std::fill_n(d->index, d->index_cap, INI_DICT_NO_SLOT);
    for (int32_t i = 0; i < d->size; i++) {
        if (d->key[i]) index_put(d, i);
    }
}

void index_add(dictionary *d, int32_t slot) {
    if (!d->index) return;
    if ((d->index_used + 1) * 2 > d->index_cap) {
        index_rebuild(d); // the new slot already holds its key
        return;
    }
    index_put(d, slot);
}

void index_drop(dictionary *d, int32_t slot) {
    if (!d->index) return;
    uint32_t m = d->index_cap - 1;
    for (uint32_t p = index_place(d->key[slot]) & m; d->index[p] != INI_DICT_NO_SLOT;
         p = (p + 1) & m) {
        if (d->index[p] == slot) {
            d->index[p] = INI_DICT_GONE_SLOT;
            return;
        }
    }
}

// The lowest slot holding the key, as a scan of the arrays would find it.
int32_t find_slot(const dictionary *d, const char *key, uint32_t h) {
    if (!d->index) {
        for (int32_t i = 0; i < d->size; i++) {
            if (d->hash[i] == h && d->key[i] && strcmp(d->key[i], key) == 0) return i;
        }
        return -1;
    }
    int32_t found = -1;
    uint32_t m = d->index_cap - 1;
    for (uint32_t p = index_place(key) & m; d->index[p] != INI_DICT_NO_SLOT; p = (p + 1) & m) {
        int32_t i = d->index[p];
        if (i >= 0 && d->hash[i] == h && d->key[i] && strcmp(d->key[i], key) == 0 &&
            (found < 0 || i < found))
            found = i;
    }
    return found;
}

// Doubles every array; on failure nothing changes.
int32_t dict_grow(dictionary *d) {
    int32_t ns = d->size * 2;
    char **val = d->val, **key = d->key, **comment = d->comment;
    uint32_t *hash = d->hash;
    bool ok = grow_array(val, d->size, ns);
    ok = ok && grow_array(key, d->size, ns);
    ok = ok && grow_array(comment, d->size, ns);
    ok = ok && grow_array(hash, d->size, ns);
    if (!ok) {
        if (val != d->val) os_free(val);
        if (key != d->key) os_free(key);
        if (comment != d->comment) os_free(comment);
        if (hash != d->hash) os_free(hash);
        return -1;
    }
    os_free(d->val);
    os_free(d->key);
    os_free(d->comment);
    os_free(d->hash);
    d->val = val;
    d->key = key;
    d->comment = comment;
    d->hash = hash;
    d->size = ns;
    index_rebuild(d);
    return 0;
}

} // namespace

uint32_t ini_dict_hash(const char *key) noexcept {
    if (!key) return 0;
    uint32_t h = 0;
    for (const char *p = key; *p; p++) {
        h += uint32_t(int32_t(static_cast<signed char>(*p)));
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

dictionary *ini_dict_new(int32_t size) noexcept {
    if (size < INI_DICT_MIN_SIZE) size = INI_DICT_MIN_SIZE;
    auto *d = static_cast<dictionary *>(os_malloc0(sizeof(dictionary)));
    if (!d) return nullptr;
    d->size = size;
    d->val = static_cast<char **>(os_calloc(size_t(size), sizeof(char *)));
    d->key = static_cast<char **>(os_calloc(size_t(size), sizeof(char *)));
    d->comment = static_cast<char **>(os_calloc(size_t(size), sizeof(char *)));
    d->hash = static_cast<uint32_t *>(os_calloc(size_t(size), sizeof(uint32_t)));
    if (!d->val || !d->key || !d->comment || !d->hash) {
        ini_dict_free(d);
        return nullptr;
    }
    index_rebuild(d);
    return d;
}

void ini_dict_free(dictionary *d) noexcept {
    if (!d) return;
    for (int32_t i = 0; i < d->size; i++) {
        if (d->key) os_free(d->key[i]);
        if (d->val) os_free(d->val[i]);
        if (d->comment) os_free(d->comment[i]);
    }
    os_free(d->key);
    os_free(d->val);
    os_free(d->comment);
    os_free(d->hash);
    os_free(d->index);
    os_free(d->tail_comment);
    os_free(d);
}

int32_t ini_dict_find(const dictionary *d, const char *key) noexcept {
    if (!d || !key) return -1;
    char buf[INI_DICT_KEY_MAX + 1];
    key = key_view(key, buf);
    return find_slot(d, key, ini_dict_hash(key));
}

const char *ini_dict_get(const dictionary *d, const char *key, const char *def) noexcept {
    int32_t i = ini_dict_find(d, key);
    return i < 0 ? def : d->val[i];
}

int32_t ini_dict_set_comment(dictionary *d, const char *key, const char *val,
                             const char *comment) noexcept {
    if (!d || !key) return -1;
    int32_t i = ini_dict_find(d, key);
    if (i >= 0) {
        char *nv = nullptr;
        if (val && !(nv = os_strdup(val))) return -1;
        os_free(d->val[i]);
        d->val[i] = nv;
        return 0;
    }
    if (d->n == d->size && dict_grow(d) != 0) return -1;
    char *nk = key_dup(key);
    char *nv = val ? os_strdup(val) : nullptr;
    char *nc = comment ? os_strdup(comment) : nullptr;
    if (!nk || (val && !nv) || (comment && !nc)) {
        os_free(nk);
        os_free(nv);
        os_free(nc);
        return -1;
    }
    int32_t slot = d->n;
    for (int32_t k = 0; k < d->size; k++, slot = (slot + 1) % d->size) {
        if (!d->key[slot]) break;
    }
    d->key[slot] = nk;
    d->val[slot] = nv;
    d->comment[slot] = nc;
    d->hash[slot] = ini_dict_hash(nk);
    d->n++;
    index_add(d, slot);
    return 0;
}

int32_t ini_dict_set(dictionary *d, const char *key, const char *val) noexcept {
    return ini_dict_set_comment(d, key, val, nullptr);
}

int32_t ini_dict_unset(dictionary *d, const char *key) noexcept {
    int32_t i = ini_dict_find(d, key);
    if (i < 0) return -1;
    ini_dict_unset_slot(d, i);
    return 0;
}

void ini_dict_unset_slot(dictionary *d, int32_t i) noexcept {
    index_drop(d, i);
    os_free(d->key[i]);
    os_free(d->val[i]);
    os_free(d->comment[i]);
    d->key[i] = nullptr;
    d->val[i] = nullptr;
    d->comment[i] = nullptr;
    d->hash[i] = 0;
    d->n--;
}

int32_t ini_dict_rekey_slot(dictionary *d, int32_t i, const char *key) noexcept {
    char *nk = key_dup(key);
    if (!nk) return -1;
    index_drop(d, i);
    os_free(d->key[i]);
    d->key[i] = nk;
    d->hash[i] = ini_dict_hash(nk);
    index_add(d, i);
    return 0;
}

int32_t dictionary_secrename(dictionary *d, const char *old_name, const char *new_name) noexcept {
    if (!d || !old_name || !new_name) return -1;
    if (ini_dict_find(d, new_name) >= 0) {
        log_err("conf", "nsec=%s exist error\n", new_name);
        return -1;
    }
    size_t ol = strlen(old_name);
    int32_t renamed = 0;
    for (int32_t i = 0; i < d->size; i++) {
        char *k = d->key[i];
        if (!k || strncmp(k, old_name, ol) != 0 || (k[ol] != 0 && k[ol] != '\t')) continue;
        char buf[4096];
        snprintf(buf, sizeof buf, "%s%s", new_name, k + ol);
        if (ini_dict_rekey_slot(d, i, buf) != 0) return -1;
        renamed++;
    }
    return renamed ? 0 : -2;
}

void ini_dict_print(const dictionary *d, FILE *out) noexcept {
    if (!d || !out) return;
    if (d->n < 1) {
        fprintf(out, "empty dictionary\n");
        return;
    }
    for (int32_t i = 0; i < d->size; i++) {
        if (d->key[i]) fprintf(out, "%20s\t[%s]\n", d->key[i], d->val[i] ? d->val[i] : "UNDEF");
    }
}
