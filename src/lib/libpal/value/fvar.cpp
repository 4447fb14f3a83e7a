#include "libpal/value/fvar.h"

#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libpal/basic/sync_array.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_vector.h"

// The registry takes no lock: items are added while the system starts, then only read.
struct fvar_mgr {
    sync_array arr;
};

namespace {

fvar_item *find(const fvar_mgr *mgr, const char *name) {
    if (!mgr || !name) return nullptr;
    for (uint32_t i = 0; i < mgr->arr.count; i++) {
        auto *it = static_cast<fvar_item *>(mgr->arr.items[i]);
        if (it->name && strcmp(it->name, name) == 0) return it;
    }
    return nullptr;
}

} // namespace

fvar_mgr *fvar_mgr_new() noexcept {
    auto *mgr = static_cast<fvar_mgr *>(os_malloc0(sizeof(fvar_mgr)));
    if (!mgr) return nullptr;
    if (sync_array_init(&mgr->arr) != 0) {
        os_free(mgr);
        return nullptr;
    }
    return mgr;
}

void fvar_mgr_free(fvar_mgr *mgr) noexcept {
    if (!mgr) return;
    sync_array_exit(&mgr->arr);
    os_free(mgr);
}

int fvar_mgr_add(fvar_mgr *mgr, fvar_item *item) noexcept {
    chk_assert(mgr != nullptr && item != nullptr && item->name != nullptr, -1);
    if (find(mgr, item->name)) {
        log_err("pal", "error: var=%s already exists\n", item->name);
        return -1;
    }
    if (!item->func) {
        log_err("pal", "var=%s init error\n", item->name);
        return -1;
    }
    return sync_array_push(&mgr->arr, item) == 0 ? 0 : -1;
}

int fvar_mgr_exists(const fvar_mgr *mgr, const char *name) noexcept {
    return find(mgr, name) ? 1 : 0;
}

int fvar_mgr_call(fvar_mgr *mgr, const char *name, void *session, int argc, char **argv) noexcept {
    fvar_item *it = find(mgr, name);
    if (!it) return -12;
    return it->func(session, argc, argv);
}

char *fvar_mgr_help(const fvar_mgr *mgr, const char *prefix) noexcept {
    chk_assert(mgr != nullptr, nullptr);
    std::string s;
    for (uint32_t i = 0; i < mgr->arr.count; i++) {
        auto *it = static_cast<fvar_item *>(mgr->arr.items[i]);
        s += prefix ? prefix : "";
        s += ' ';
        s += it->name;
        s += " -- ";
        s += it->help ? it->help : "";
        s += '\n';
    }
    return static_cast<char *>(os_memdup(s.c_str(), s.size() + 1));
}

str_vector *fvar_mgr_names(const fvar_mgr *mgr) noexcept {
    chk_assert(mgr != nullptr, nullptr);
    str_vector *v = str_vector_new(0);
    if (!v) return nullptr;
    for (uint32_t i = 0; i < mgr->arr.count; i++) {
        if (str_vector_push_back(v, static_cast<fvar_item *>(mgr->arr.items[i])->name) != 0) {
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
