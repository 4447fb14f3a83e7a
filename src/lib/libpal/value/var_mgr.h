// Shared mechanics of the run-time registries (dvar, fvar, rvar): each keeps caller-owned
// items by pointer in a sync_array and finds them by name. Internal to libpal/value.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libpal/basic/sync_array.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_vector.h"

namespace var_mgr {

template <typename Item, typename Mgr> Item *item_at(const Mgr *mgr, uint32_t i) {
    return static_cast<Item *>(mgr->arr.items[i]);
}

// A zero-filled registry record with an empty array, or NULL without memory.
template <typename Mgr> Mgr *create() {
    auto *mgr = static_cast<Mgr *>(os_malloc0(sizeof(Mgr)));
    if (!mgr) return nullptr;
    if (sync_array_init(&mgr->arr) != 0) {
        os_free(mgr);
        return nullptr;
    }
    return mgr;
}

template <typename Mgr> void destroy(Mgr *mgr) {
    if (!mgr) return;
    sync_array_exit(&mgr->arr);
    os_free(mgr);
}

template <typename Item, typename Mgr> Item *find(const Mgr *mgr, const char *name) {
    if (!mgr || !name) return nullptr;
    for (uint32_t i = 0; i < mgr->arr.count; i++) {
        Item *it = item_at<Item>(mgr, i);
        if (it->name && strcmp(it->name, name) == 0) return it;
    }
    return nullptr;
}

// Names are unique; an item that cannot work (usable false) is refused with "var=NAME
// <what> error".
template <typename Item, typename Mgr>
int add(Mgr *mgr, Item *item, bool (*usable)(const Item *), const char *what) {
    chk_assert(mgr != nullptr && item != nullptr && item->name != nullptr, -1);
    if (find<Item>(mgr, item->name)) {
        log_err("pal", "error: var=%s already exists\n", item->name);
        return -1;
    }
    if (!usable(item)) {
        log_err("pal", "var=%s %s error\n", item->name, what);
        return -1;
    }
    return sync_array_push(&mgr->arr, item) == 0 ? 0 : -1;
}

inline char *heap_text(const std::string &s) {
    return static_cast<char *>(os_memdup(s.c_str(), s.size() + 1));
}

// Heap text made of one line per item, in registration order; line appends an item's line.
template <typename Item, typename Mgr, typename Line>
char *build_text(const Mgr *mgr, std::string s, Line line) {
    for (uint32_t i = 0; i < mgr->arr.count; i++)
        line(s, item_at<Item>(mgr, i));
    return heap_text(s);
}

// The usual help line: "<lead> <name> -- <text>".
inline void help_line(std::string &s, const char *lead, const char *name, const char *text) {
    s += lead;
    s += ' ';
    s += name;
    s += " -- ";
    s += text ? text : "";
    s += '\n';
}

template <typename Item, typename Mgr> str_vector *names(const Mgr *mgr) {
    chk_assert(mgr != nullptr, nullptr);
    str_vector *v = str_vector_new(0);
    if (!v) return nullptr;
    for (uint32_t i = 0; i < mgr->arr.count; i++) {
        if (str_vector_push_back(v, item_at<Item>(mgr, i)->name) != 0) {
            str_vector_free(v);
            return nullptr;
        }
    }
    if (str_vector_null_term(v) != 0) {
        str_vector_free(v);
        return nullptr;
    }
    return v;
}

} // namespace var_mgr
