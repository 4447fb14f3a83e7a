// The function registry: items added at start and looked up by name to be called with an
// argument list.

#include "libpal/value/fvar.h"

#include <string>

#include "libpal/comm/verr.h"
#include "libpal/value/var_mgr.h"

// The registry takes no lock: items are added while the system starts, then only read.
struct fvar_mgr {
    sync_array arr;
};

namespace {

fvar_item *find(const fvar_mgr *mgr, const char *name) {
    return var_mgr::find<fvar_item>(mgr, name);
}

bool usable(const fvar_item *it) {
    return it->func != nullptr;
}

} // namespace

fvar_mgr *fvar_mgr_new() noexcept {
    return var_mgr::create<fvar_mgr>();
}

void fvar_mgr_free(fvar_mgr *mgr) noexcept {
    var_mgr::destroy(mgr);
}

int fvar_mgr_add(fvar_mgr *mgr, fvar_item *item) noexcept {
    return var_mgr::add(mgr, item, usable, "init");
}

int fvar_mgr_exists(const fvar_mgr *mgr, const char *name) noexcept {
    return find(mgr, name) ? 1 : 0;
}

int fvar_mgr_call(fvar_mgr *mgr, const char *name, void *session, int argc, char **argv) noexcept {
    fvar_item *it = find(mgr, name);
    if (!it) return VERR_NOT_IMPLEMENTED;
    return it->func(session, argc, argv);
}

char *fvar_mgr_help(const fvar_mgr *mgr, const char *prefix) noexcept {
    chk_assert(mgr != nullptr, nullptr);
    const char *lead = prefix ? prefix : "";
    return var_mgr::build_text<fvar_item>(mgr, {}, [lead](std::string &s, const fvar_item *it) {
        var_mgr::help_line(s, lead, it->name, it->help);
    });
}

str_vector *fvar_mgr_names(const fvar_mgr *mgr) noexcept {
    return var_mgr::names<fvar_item>(mgr);
}
