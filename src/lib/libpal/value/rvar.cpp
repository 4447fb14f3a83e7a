// The show registry: items added at start and looked up by name to produce their text.

#include "libpal/value/rvar.h"

#include <string>

#include "libpal/value/var_mgr.h"

// The registry takes no lock: items are added while the system starts, then only read.
struct rvar_mgr {
    sync_array arr;
};

namespace {

rvar_item *find(const rvar_mgr *mgr, const char *name) {
    return var_mgr::find<rvar_item>(mgr, name);
}

bool usable(const rvar_item *it) {
    return it->show != nullptr;
}

} // namespace

rvar_mgr *rvar_mgr_new() noexcept {
    return var_mgr::create<rvar_mgr>();
}

void rvar_mgr_free(rvar_mgr *mgr) noexcept {
    var_mgr::destroy(mgr);
}

int rvar_mgr_add(rvar_mgr *mgr, rvar_item *item) noexcept {
    return var_mgr::add(mgr, item, usable, "init");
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
    return var_mgr::build_text<rvar_item>(mgr, {}, [](std::string &s, const rvar_item *it) {
        var_mgr::help_line(s, "show", it->name, it->desc);
    });
}

str_vector *rvar_mgr_names(const rvar_mgr *mgr) noexcept {
    return var_mgr::names<rvar_item>(mgr);
}
