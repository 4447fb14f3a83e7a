// The driver registry: built-in drivers registered once at start, disk plug-ins added as they
// load, and probing of a string over both lists.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "libblock/bd_deps.h"
#include "libblock/bd_dev.h"
#include "libblock/bd_plug.h"
#include "libconf/conf/conf.h"
#include "liblog/log2.h"
#include "libpal/basic/nothrow.h"
#include "libpal/os/posix/os_exe.h"
#include "libpal/string/str_vector.h"
#include "libpal/utils/url_parser.h"

// Each entry of bd_builtin.def is declared here and listed again in kBuiltins below, so the
// declarations and the table always name the same drivers.
#define BD_BUILTIN(n) extern const bd_builtin_driver bd_builtin_##n;
#include "libblock/bd_builtin.def"
#undef BD_BUILTIN

namespace {

const char *const kRegistryTag = "block2";

// Table order is registration order in bd_init; probe_order walks it backwards, so an entry later
// in bd_builtin.def is probed before an earlier one.
const bd_builtin_driver *const kBuiltins[] = {
#define BD_BUILTIN(n) &bd_builtin_##n,
#include "libblock/bd_builtin.def"
#undef BD_BUILTIN
};

// mu guards every field. default_drv and first_drv are chosen by role flags in bd_init.
struct registry {
    std::mutex mu;
    bool inited = false;
    std::vector<bdrv *> builtin; // in registration order
    std::vector<bdrv *> plugins; // in loading order
    bdrv *default_drv = nullptr;
    bdrv *first_drv = nullptr;
    std::string exe_dir;
};

registry &reg() {
    static registry r;
    return r;
}

// The drivers in probing order: the first-probed one, the plug-ins, the built-in drivers from
// the last registered to the first.
std::vector<const bdrv *> probe_order() {
    // The list is copied under the lock and returned, so probes run with mu released and a plug-in
    // added meanwhile cannot disturb the walk.
    registry &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    std::vector<const bdrv *> v;
    v.reserve(r.builtin.size() + r.plugins.size() + 1);
    if (r.first_drv) v.push_back(r.first_drv);
    for (bdrv *d : r.plugins)
        v.push_back(d);
    for (auto it = r.builtin.rbegin(); it != r.builtin.rend(); ++it)
        v.push_back(*it);
    return v;
}

} // namespace

int32_t bd_init() noexcept {
    registry &r = reg();
    {
        // inited is set under this first lock, so a later or concurrent call returns 0 at once;
        // the built-ins are registered afterwards under a second lock.
        std::lock_guard<std::mutex> g(r.mu);
        if (r.inited) return 0;
        r.inited = true;
        char dir[4096] = "";
        os_exe_get_dir(dir, sizeof dir);
        r.exe_dir = dir;
    }
    bdx_conf_init_env();
    std::lock_guard<std::mutex> g(r.mu);
    for (const bd_builtin_driver *b : kBuiltins) {
        bdrv *d = b->get();
        // A built-in whose get gives null is skipped and can take neither role.
        if (!d) continue;
        r.builtin.push_back(d);
        // When several built-ins carry the same role, the one latest in the table keeps it.
        if (b->role & BD_ROLE_DEFAULT) r.default_drv = d;
        if (b->role & BD_ROLE_FIRST_PROBE) r.first_drv = d;
    }
    return 0;
}

int32_t bd_exit() noexcept {
    registry &r = reg();
    {
        std::lock_guard<std::mutex> g(r.mu);
        if (!r.inited) return 0;
    }
    // Exit hooks run with mu released; the lists are cleared afterwards, and inited is reset at
    // the end, so bd_init can register everything again.
    for (const bd_builtin_driver *b : kBuiltins)
        if (b->exit) b->exit();
    std::vector<bdrv *> plugins;
    std::lock_guard<std::mutex> g(r.mu);
    r.builtin.clear();
    // The list is emptied by swapping before its records are freed.
    plugins.swap(r.plugins);
    // Loaded plug-ins are released; records added by other means belong to their owners.
    for (bdrv *d : plugins)
        bd_plugin_free(d);
    r.default_drv = nullptr;
    r.first_drv = nullptr;
    r.inited = false;
    return 0;
}

// A record already listed answers 0, as a fresh add does; a false result from nothrow_run gives
// -1.
int32_t bd_add_plugin_drv(bdrv *drv) noexcept {
    if (!drv) return -1;
    registry &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    // A library is loaded once: loading it again gives the same record, listed once.
    for (bdrv *d : r.plugins)
        if (d == drv) return 0;
    return nothrow_run([&] { r.plugins.push_back(drv); }) ? 0 : -1;
}

// Only unlists the record; it is not freed. -1 when it was not listed.
int32_t bd_remove_plugin_drv(bdrv *drv) noexcept {
    registry &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    for (auto it = r.plugins.begin(); it != r.plugins.end(); ++it) {
        if (*it == drv) {
            r.plugins.erase(it);
            return 0;
        }
    }
    return -1;
}

// The disk plug-in loader.
bdrv *(*bd_plugin_loader)(const char *path) noexcept = libplugin_init;

// Values of all-digit keys in section bd_plugins_load are joined with '|' and split again, so one
// value may name several plug-ins. Example: keys "1"="a.so", "x"="b.so", "2"="c.so|d.so" give
// "a.so|c.so|d.so" and three loads. Only a configuration that fails to load returns -1.
int32_t bd_load_conf_plugins(const char *path) noexcept {
    conf_ctx *c = path ? conf_load(path) : nullptr;
    if (!c) {
        log_dbg(kRegistryTag, "load [%s] failed\n", path ? path : "");
        return -1;
    }
    std::string list;
    if (str_vector *keys = conf_get_keys(c, "bd_plugins_load")) {
        for (uint32_t i = 0; i < keys->count; i++) {
            const char *k = keys->items[i];
            // "12" passes; "1a" fails (strspn 1, length 2); an empty key fails.
            if (!*k || strspn(k, "0123456789") != strlen(k)) continue;
            const char *v = conf_get_string(c, "bd_plugins_load", k, "");
            list += v ? v : "";
            list += "|";
        }
        str_vector_free(keys);
    }
    conf_free(c);
    if (!list.empty()) list.pop_back();
    log_dbg(kRegistryTag, "bd_plug_list=[%s]\n", list.c_str());
    size_t p = 0;
    // With e at list.size() for the last item, p becomes size+1 and the loop ends; empty items
    // from empty values are skipped.
    while (p <= list.size() && !list.empty()) {
        size_t e = list.find('|', p);
        if (e == std::string::npos) e = list.size();
        std::string item = list.substr(p, e - p);
        if (!item.empty()) {
            // A failed load is only logged; the other items are still tried.
            bdrv *d = bd_plugin_loader ? bd_plugin_loader(item.c_str()) : nullptr;
            if (d)
                bd_add_plugin_drv(d);
            else
                log_dbg(kRegistryTag, "plug-in [%s] not loaded\n", item.c_str());
        }
        p = e + 1;
    }
    return 0;
}

const bdrv *bd_probe(const char *str, uint32_t flags) noexcept {
    if (!str) return nullptr;
    bd_init();
    // The first driver whose probe answers 0 wins; drivers with no probe are passed over.
    return nothrow_or(nullptr, [&]() -> const bdrv * {
        for (const bdrv *d : probe_order())
            if (d->bdrv_probe && d->bdrv_probe(str, flags, d->priv) == 0) return d;
        return nullptr;
    });
}

// The default driver: strings without "://" and without BDEV go straight to it.
const bdrv *bd_default_drv() noexcept {
    bd_init();
    registry &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    return r.default_drv;
}

const bdrv *bd_probe_name(const char *str) noexcept {
    if (!str) return nullptr;
    char url[BD_URL_SIZE];
    // The path is turned into a URL first and probed for read-only access.
    if (bdx_session_path_to_url(str, url, nullptr) != 0) return nullptr;
    return bd_probe(url, OS_O_RO);
}

uint32_t bd_probe_type(const char *str) noexcept {
    const bdrv *d = bd_probe_name(str);
    return d ? d->type : 0;
}

const char *bd_probe_drv_name(const char *str) noexcept {
    const bdrv *d = bd_probe_name(str);
    // With no matching driver, the fixed text is returned instead of null.
    return d ? d->name : "unkown";
}
