// Loading disk plug-ins: each shared object is opened once, its entry points resolved in a
// fixed order, its init called, and a driver record built whose slots are the adapter's.
#include "libblock/bd_plug.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "libblock/c_plug.h"
#include "liblog/log2.h"
#include "libpal/basic/nothrow.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/posix/os_dl.h"

static_assert(offsetof(kt_disk_plug, kind) == 0, "the table kind is the first word");

namespace {

const char *const kPlugTag = "block2";

// One slot per library path: its once-flag and what the load gave.
struct load_slot {
    // Each path's load runs at most once, even when threads ask at the same time. A load that
    // returns null still completes the once-flag, so a failed path is not retried while its slot
    // lasts.
    std::once_flag once;
    bdrv *drv = nullptr;
};

struct plug_registry {
    std::mutex mu;
    // Slots are shared pointers so that a caller keeps its slot alive through call_once after the
    // registry mutex is released.
    std::map<std::string, std::shared_ptr<load_slot>> slots;
};

// The registry is a function-local static, built on first use with thread-safe initialisation.
plug_registry &preg() {
    static plug_registry r;
    return r;
}

// Takes a record in whatever state load left it, since load may fail after any field is set. It
// closes the library before freeing the strings.
void free_plug(kt_disk_plug *p) {
    if (!p) return;
    if (p->dl) os_dlclose(p->dl);
    os_free(p->path);
    os_free(p->name);
    delete p;
}

struct plug_deleter {
    void operator()(kt_disk_plug *p) const noexcept { free_plug(p); }
};
using plug_ptr = std::unique_ptr<kt_disk_plug, plug_deleter>;

// The slot is written even when lookup fails, so a missing entry point leaves it null.
template <typename Fn> bool resolve(kt_disk_plug *p, Fn *slot, const char *name) {
    *slot = reinterpret_cast<Fn>(os_dlsym(p->dl, name));
    if (*slot) return true;
    log_dbg(kPlugTag, "os_dlsym %s failed\n", name);
    return false;
}

#define KT_RESOLVE(p, entry) resolve((p), &(p)->entry, #entry)

// Resolves the entry points after the name, in order, calling init as soon as it is found.
bool resolve_all(kt_disk_plug *p) {
    // Init runs once the first four entry points are found and before the rest are looked up. If
    // init fails, nothing after it is resolved.
    if (!KT_RESOLVE(p, kt_disk_plug_version) || !KT_RESOLVE(p, kt_disk_plug_support_exts) ||
        !KT_RESOLVE(p, kt_disk_plug_support_open) || !KT_RESOLVE(p, kt_disk_plug_init))
        return false;
    const kt_disk_plug_host host{KT_DISK_PLUG_HOST_SIZE, 0, log2_hook_printf};
    int32_t rc = p->kt_disk_plug_init(&host);
    if (rc != 0) {
        log_dbg(kPlugTag, "kt_disk_plug_init [%s] failed: %d\n", p->path, rc);
        return false;
    }
    if (!KT_RESOLVE(p, kt_disk_plug_probe) || !KT_RESOLVE(p, kt_disk_plug_open) ||
        !KT_RESOLVE(p, kt_disk_plug_close) || !KT_RESOLVE(p, kt_disk_plug_last_errno) ||
        !KT_RESOLVE(p, kt_disk_plug_fsize) || !KT_RESOLVE(p, kt_disk_plug_sector_size) ||
        !KT_RESOLVE(p, kt_disk_plug_is_fixed_size) || !KT_RESOLVE(p, kt_disk_plug_pread) ||
        !KT_RESOLVE(p, kt_disk_plug_pwrite))
        return false;
    // Optional.
    KT_RESOLVE(p, kt_disk_plug_sync);
    // The result of resolving the sync entry is ignored: a library without it still loads, with a
    // null slot.
    return true;
}

bdrv *load(const char *path) {
    plug_ptr p(new (std::nothrow) kt_disk_plug{});
    if (!p) return nullptr;
    p->kind = COMM_PLUGIN_KIND_DISK_PLUG;
    p->path = os_strdup(path);
    // From here each failure returns null, and plug_ptr frees whatever fields were already set.
    if (!p->path) return nullptr;
    p->dl = os_dlopen(path);
    if (!p->dl) {
        const char *why = os_dlerror();
        log_dbg(kPlugTag, "os_dlopen2 [%s] error: %s\n", path, why ? why : "");
        return nullptr;
    }
    p->kt_disk_plug_name =
        reinterpret_cast<kt_disk_plug_name_fn>(os_dlsym(p->dl, "kt_disk_plug_name"));
    if (!p->kt_disk_plug_name) {
        log_dbg(kPlugTag, "os_dlsym [%s] kt_disk_plug_name failed\n", path);
        return nullptr;
    }
    const char *name = p->kt_disk_plug_name();
    // A plug-in that returns no name gets an empty string.
    p->name = os_strdup(name ? name : "");
    if (!p->name || !resolve_all(p.get())) return nullptr;
    // The record is built from p; bd_plugin_free later treats drv->priv as this kt_disk_plug and
    // frees it.
    bdrv *d = new (std::nothrow)
        bdrv(comm_plugin_drv(BDRV_TYPE_PLUGIN, p.get(), p->name, p->kt_disk_plug_support_exts(),
                             p->kt_disk_plug_support_open(), bdrv_plugin_probe));
    if (!d) return nullptr;
    // Ownership leaves plug_ptr only after the driver record exists.
    p.release();
    return d;
}

} // namespace

bdrv *libplugin_init(const char *path) noexcept {
    if (!path || !*path) return nullptr;
    return nothrow_or(nullptr, [&] {
        std::shared_ptr<load_slot> slot;
        {
            plug_registry &r = preg();
            std::lock_guard<std::mutex> g(r.mu);
            // operator[] inserts an empty pointer for a path not yet seen, which is filled on the
            // next line.
            std::shared_ptr<load_slot> &s = r.slots[path];
            if (!s) s = std::make_shared<load_slot>();
            slot = s;
        }
        // Runs outside the registry mutex, so a slow dlopen of one path does not block lookups of
        // other paths. Callers of the same path wait inside call_once.
        std::call_once(slot->once, [&] { slot->drv = load(path); });
        return slot->drv;
    });
}

int bdrv_plugin_probe(const char *str, uint32_t flags, void *priv) noexcept {
    auto *p = static_cast<kt_disk_plug *>(priv);
    if (!p || !str) return -1;
    int r = p->kt_disk_plug_probe(str);
    // The atomic exchange lets only the first successful probe across all threads log the plug-in.
    if (r == 0 && !p->logged.exchange(1))
        LOG2(LOG2_DBG | LOG2_BSV, kPlugTag, "use plugin [%s] [%s]\n", p->path, p->name);
    return r;
}

bool bd_is_plugin_drv(const bdrv *drv) noexcept {
    if (!drv) return false;
    plug_registry &r = preg();
    std::lock_guard<std::mutex> g(r.mu);
    for (const auto &kv : r.slots)
        if (kv.second->drv == drv) return true;
    return false;
}

void bd_plugin_free(bdrv *drv) noexcept {
    if (!drv) return;
    {
        plug_registry &r = preg();
        std::lock_guard<std::mutex> g(r.mu);
        bool found = false;
        for (auto it = r.slots.begin(); it != r.slots.end(); ++it) {
            if (it->second->drv == drv) {
                // Erasing the slot forgets the path, so a later libplugin_init of it loads the
                // library afresh.
                r.slots.erase(it);
                found = true;
                break;
            }
        }
        if (!found) return; // not a loaded plug-in's record
    }
    free_plug(static_cast<kt_disk_plug *>(drv->priv));
    delete drv;
}
