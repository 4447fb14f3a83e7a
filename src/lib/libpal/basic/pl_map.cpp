// The map's calls, forwarded to the hash dictionary or the AVL tree chosen at creation, each
// under the map's own mutex when it has one.

#include "libpal/basic/pl_map.h"

#include "libpal/basic/avl.h"
#include "libpal/basic/dict.h"
#include "libpal/env/os_mem.h"
#include "libpal/env/os_mutex.h"

namespace {

// Scoped lock: constructing it takes the map's mutex through mutex_guard, and leaving the
// enclosing call releases it, so every return inside the switches below leaves the map unlocked.
class map_lock {
  public:
    explicit map_lock(pl_map *m) noexcept : guard_(m->mutex) {}

  private:
    mutex_guard guard_;
};

// Shared lookup for the locked and unlocked getters: def comes back for a missing key from either
// backend and also for a kind that is neither, so pl_map_get and pl_map_get_nolock give NULL
// there.
void *get_imp(pl_map *m, const void *key, void *def) noexcept {
    switch (m->kind) {
    case PL_MAP_DICT:
        return dict_get(m->d, key, def);
    case PL_MAP_AVL:
        return avl_get(m->avl, key, def);
    default:
        return def;
    }
}

} // namespace

pl_map *pl_map_new(const pl_map_opt *opt) noexcept {
    if (!opt) return nullptr;
    // A zero kind selects the dictionary, so a zeroed pl_map_opt yields a hash dictionary; any
    // kind other than 1 or 2 makes creation fail.
    int32_t kind = opt->kind == 0 ? PL_MAP_DICT : opt->kind;
    if (kind != PL_MAP_DICT && kind != PL_MAP_AVL) return nullptr;
    // Zeroed allocation leaves d, avl and mutex null, which the checks below and pl_map_free use
    // to tell which parts exist.
    pl_map *m = static_cast<pl_map *>(os_malloc0(sizeof(pl_map)));
    if (!m) return nullptr;
    m->kind = kind;
    if (kind == PL_MAP_DICT)
        m->d = dict_new(opt);
    else
        m->avl = avl_new(opt);
    // Only the chosen backend was set, so both being null means its creation failed; the struct is
    // freed directly because no mutex exists yet.
    if (!m->d && !m->avl) {
        os_free(m);
        return nullptr;
    }
    if (opt->locked) {
        m->mutex = mutex_malloc();
        if (!m->mutex) {
            // pl_map_free releases the backend already built; mutex is still null, so that step is
            // skipped.
            pl_map_free(m);
            return nullptr;
        }
    }
    return m;
}

pl_map *pl_map_new_flags(uint32_t flags) noexcept {
    pl_map_opt opt{};
    opt.kind = PL_MAP_DICT;
    opt.flags = flags;
    return pl_map_new(&opt);
}

void pl_map_free(pl_map *m) noexcept {
    if (!m) return;
    if (m->d) dict_exit(m->d);
    if (m->avl) avl_free(m->avl);
    if (m->mutex) mutex_free(m->mutex);
    os_free(m);
}

// Taken by callers around iteration or pl_map_get_nolock on a shared map; does nothing on a map
// created without locked.
void pl_map_lock(pl_map *m) noexcept {
    if (m->mutex) mutex_lock(m->mutex);
}

void pl_map_unlock(pl_map *m) noexcept {
    if (m->mutex) mutex_unlock(m->mutex);
}

int pl_map_set(pl_map *m, const void *key, void *value) noexcept {
    map_lock lock(m);
    switch (m->kind) {
    case PL_MAP_DICT:
        return dict_set(m->d, key, value);
    case PL_MAP_AVL:
        // A true result from avl_set becomes 0 and a false one -1, matching the dictionary's 0 or
        // -1.
        return avl_set(m->avl, key, value) ? 0 : -1;
    default:
        return -1;
    }
}

int pl_map_del(pl_map *m, const void *key) noexcept {
    map_lock lock(m);
    switch (m->kind) {
    case PL_MAP_DICT:
        return dict_del(m->d, key);
    case PL_MAP_AVL:
        return avl_del(m->avl, key) ? 0 : -1;
    default:
        return -1;
    }
}

// Takes no lock, for callers already inside pl_map_lock; a missing key gives NULL.
void *pl_map_get_nolock(pl_map *m, const void *key) noexcept {
    return get_imp(m, key, nullptr);
}

void *pl_map_get(pl_map *m, const void *key) noexcept {
    map_lock lock(m);
    return get_imp(m, key, nullptr);
}

void *pl_map_get_default(pl_map *m, const void *key, void *def) noexcept {
    map_lock lock(m);
    return get_imp(m, key, def);
}

// Reads the count without the map's mutex; -1 only for an unknown kind.
int64_t pl_map_count(const pl_map *m) noexcept {
    switch (m->kind) {
    case PL_MAP_DICT:
        return dict_count(m->d);
    case PL_MAP_AVL:
        return static_cast<int64_t>(avl_count(m->avl));
    default:
        return -1;
    }
}

// Every field is reset first, so a dictionary iterator has depth and dir zero and an unknown kind
// ends at once with key NULL.
void pl_map_iter_begin(pl_map *m, pl_map_iter *it, int reverse) noexcept {
    it->depth = 0;
    it->dir = 0;
    it->pos = 0;
    it->key = nullptr;
    it->value = nullptr;
    if (m->kind == PL_MAP_AVL) {
        avl_iter_begin(m->avl, it, reverse);
    } else if (m->kind == PL_MAP_DICT) {
        // Dictionaries have no order: reverse makes no difference.
        it->pos = dict_next(m->d, 0, &it->key, &it->value);
    }
}

void pl_map_iter_next(pl_map *m, pl_map_iter *it) noexcept {
    if (m->kind == PL_MAP_AVL) {
        avl_iter_next(m->avl, it);
    } else if (m->kind == PL_MAP_DICT) {
        // A negative pos is taken as the end: key and value are cleared so the caller's loop,
        // which tests key, stops.
        if (it->pos < 0) {
            it->key = nullptr;
            it->value = nullptr;
            return;
        }
        it->pos = dict_next(m->d, it->pos, &it->key, &it->value);
    }
}

int pl_map_foreach(pl_map *m, pl_map_visit_fn fn, void *ctx) noexcept {
    map_lock lock(m);
    // The whole walk runs under one hold of the mutex; an entry whose key is NULL would end it
    // early, since the loop tests key.
    pl_map_iter it;
    for (pl_map_iter_begin(m, &it, 0); it.key; pl_map_iter_next(m, &it))
        fn(ctx, it.key, it.value);
    return 0;
}

int pl_map_get_at(pl_map *m, int64_t pos, const void **key, void **value) noexcept {
    pl_map_iter it;
    int64_t i = 0;
    // Walks from the start on each call, so position pos costs pos + 1 steps; e.g. pos 2 visits
    // entries 0, 1 and 2 and stores the third. A negative pos never matches.
    for (pl_map_iter_begin(m, &it, 0); it.key; pl_map_iter_next(m, &it), i++) {
        if (i == pos) {
            if (key) *key = it.key;
            if (value) *value = it.value;
            break;
        }
    }
    // Callers tell success by the key stored, not by the result.
    return -1;
}
