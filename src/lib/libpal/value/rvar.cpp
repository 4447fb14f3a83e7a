#include "libpal/value/rvar.h"

#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libpal/basic/sync_array.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_vector.h"

// The registry takes no lock: items are added while the system starts, then only read.
struct rvar_mgr {
    sync_array arr;
};

namespace {

rvar_item *find(const rvar_mgr *mgr, const char *name) {
    if (!mgr || !name) return nullptr;
    for (uint32_t i = 0; i < mgr->arr.count; i++) {
        auto *it = static_cast<rvar_item *>(mgr->arr.items[i]);
        if (it->name && strcmp(it->name, name) == 0) return it;
    }
    return nullptr;
}

} // namespace

rvar_mgr *rvar_mgr_new() noexcept {
    auto *mgr = static_cast<rvar_mgr *>(os_malloc0(sizeof(rvar_mgr)));
    if (!mgr) return nullptr;
    if (sync_array_init(&mgr->arr) != 0) {
        os_free(mgr);
        return nullptr;
    }
    return mgr;
}

void rvar_mgr_free(rvar_mgr *mgr) noexcept {
    if (!mgr) return;
    sync_array_exit(&mgr->arr);
    os_free(mgr);
}

int rvar_mgr_add(rvar_mgr *mgr, rvar_item *item) noexcept {
    chk_assert(mgr != nullptr && item != nullptr && item->name != nullptr, -1);
    if (find(mgr, item->name)) {
        log_err("pal", "error: var=%s already exists\n", item->name);
        return -1;
    }
    if (!item->show) {
        log_err("pal", "var=%s init error\n", item->name);
        return -1;
    }
    return sync_array_push(&mgr->arr, item) == 0 ? 0 : -1;
}

int rvar_mgr_exists(const rvar_mgr *mgr, const char *name) noexcept {
    return find(mgr, name) ? 1 : 0;
}

char *rvar_mgr_show(rvar_mgr *mgr, const char *name) noexcept {
    rvar_item *it = find(mgr, name);
    if (!it) return nullptr;
    return it->show();
}

char *rvar_mgr_help(const rvar_mgr *mgr) noexcept {
    chk_assert(mgr != nullptr, nullptr);
    std::string s;
    for (uint32_t i = 0; i < mgr->arr.count; i++) {
        auto *it = static_cast<rvar_item *>(mgr->arr.items[i]);
        s += "show ";
        s += it->name;
        s += " -- ";
        s += it->desc ? it->desc : "";
        s += '\n';
    }
    return static_cast<char *>(os_memdup(s.c_str(), s.size() + 1));
}

str_vector *rvar_mgr_names(const rvar_mgr *mgr) noexcept {
    chk_assert(mgr != nullptr, nullptr);
    str_vector *v = str_vector_new(0);
    if (!v) return nullptr;
    for (uint32_t i = 0; i < mgr->arr.count; i++) {
        if (str_vector_push_back(v, static_cast<rvar_item *>(mgr->arr.items[i])->name) != 0) {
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
