// The registry of virtual test devices (vdev.h): definitions inserted by name while a file
// loads, and the finder the file layer asks on every open.

#include <cstring>
#include <mutex>
#include <string>

#include "libpal/env/os_mem.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "libvdev/vdev/vdev.h"
#include "libvdev/vdev/vdev_internal.h"
#include "liblog/log2.h"

namespace {

constexpr size_t kNameMax = 4096;

// The registry is written while definitions load and read by every open of the file layer.
std::mutex g_lock;
str_map *g_devs; // cleaned name -> vdev_info (heap)

os_file_probe g_probe = {"vdev", vdev_get_type};

std::string clean(const char *name) {
    char buf[kNameMax];
    if (!name || str_safecopy2(buf, sizeof buf, name) != 0) return "";
    path_clean(buf);
    return buf;
}

const vdev_info *find_locked(const std::string &name) {
    if (!g_devs || name.empty()) return nullptr;
    return reinterpret_cast<const vdev_info *>(str_map_get(g_devs, name.c_str()));
}

void free_record(vdev_info *vi) {
    if (!vi) return;
    vdev_args_free(vi->kind, vi->args);
    os_free(vi);
}

} // namespace

int32_t vdev_init(const char *path) noexcept {
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (!g_devs) g_devs = str_map_new(STR_MAP_KEY_COPY | STR_MAP_BSEARCH | STR_MAP_SORTED);
    }
    if (path) vdev_init_form_file(path);
    // The file layer has no way to take a finder back, so it is registered once; without a
    // registry it finds nothing.
    static std::once_flag once;
    std::call_once(once, [] { os_file_register_probe(&g_probe); });
    return 0;
}

int32_t vdev_exit() noexcept {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_devs) return 0;
    for (uint32_t i = 0; i < g_devs->count; i++)
        free_record(reinterpret_cast<vdev_info *>(const_cast<char *>(str_map_get_val(g_devs, i))));
    str_map_free(g_devs);
    g_devs = nullptr;
    return 0;
}

int32_t vdev_insert(const char *name, const vdev_info *vi) noexcept {
    if (!name || !vi || vi->sector_bytes == 0 || !vi->kind) return -1;
    std::string key = clean(name);
    log_dbg(VDEV_TAG, "name=[%s] vi.size=%lld\n", name, static_cast<long long>(vi->size));
    log_dbg(VDEV_TAG, "vi.sector_bytes=%lld\n", static_cast<long long>(vi->sector_bytes));
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_devs || key.empty() || find_locked(key)) return -1;
    auto *copy = static_cast<vdev_info *>(os_malloc(sizeof(vdev_info)));
    if (!copy) return -1;
    *copy = *vi;
    if (str_map_add(g_devs, key.c_str(), reinterpret_cast<const char *>(copy)) != 0) {
        os_free(copy);
        return -1;
    }
    return 0;
}

const vdev_info *vdev_get(const char *name) noexcept {
    std::string key = clean(name);
    std::lock_guard<std::mutex> g(g_lock);
    return find_locked(key);
}

os_file_ops *vdev_get_type(const char *name) noexcept {
    // Read under the lock: every open of the file layer asks, while definitions may be
    // dropped on another thread.
    std::string key = clean(name);
    std::lock_guard<std::mutex> g(g_lock);
    const vdev_info *vi = find_locked(key);
    return vi ? vi->kind : nullptr;
}

bool vdev_copy(const char *name, vdev_info *out, vdev_bad_copy *bad) {
    std::string key = clean(name);
    std::lock_guard<std::mutex> g(g_lock);
    const vdev_info *vi = find_locked(key);
    if (!vi) return false;
    *out = *vi;
    if (bad && vi->kind == &g_vdev_bad_zero_ops && vi->args) {
        auto *l = static_cast<const vdev_bad_list *>(vi->args);
        bad->assign(l->items, l->items + l->count);
    }
    return true;
}

str_vector *vdev_names() noexcept {
    str_vector *v = str_vector_new(STR_VECTOR_OWN);
    if (!v) return nullptr;
    std::lock_guard<std::mutex> g(g_lock);
    for (uint32_t i = 0; g_devs && i < g_devs->count; i++)
        str_vector_push_back(v, str_map_get_key(g_devs, i));
    return v;
}
