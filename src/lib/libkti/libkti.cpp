// Opening of kti devices: a "wcache" string or a ".kti" project chooses the back-end, whose
// table then serves reads and writes. How deep projects nest is bounded where every open
// passes (bd_thread_io.h).

#include "libkti/libkti.h"

#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "libblock/bd_lock.h"
#include "libblock/bd_thread_io.h"
#include "libconf/conf/conf.h"
#include "libkti/fcache.h"
#include "libkti/kti_raid.h"
#include "liblog/log2.h"
#include "libpal/os/posix/os_peer_file.h"
#include "libpal/basic/nothrow.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_stat.h"
#include "libpal/os/posix/os_dir.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/url_parser.h"
#include "libpal/utils/url_query.h"

namespace {

const char *const kKtiTag = "kti";
const char kProjectText[] =
    "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=%s\ncache_file=%s\n";
constexpr uint32_t kProjectFileMode = 0600;

std::atomic<uint64_t> g_mem_limit{KTI_MEM_CACHE_DEFAULT_LIMIT};

void *fcache_open_op(const void *params) {
    return libfcache_open(static_cast<const fcache_params *>(params));
}
int32_t fcache_close_op(void *h) {
    return libfcache_close(static_cast<fcache *>(h));
}
uint64_t fcache_size_op(void *h) {
    return fcache_size(static_cast<fcache *>(h));
}
uint32_t fcache_sector_size_op(void *h) {
    return fcache_sector_size(static_cast<fcache *>(h));
}
int64_t fcache_pread_op(void *h, void *buf, size_t len, uint64_t off) {
    return libfcache_pread(static_cast<fcache *>(h), buf, len, off);
}
int64_t fcache_pwrite_op(void *h, const void *buf, size_t len, uint64_t off) {
    return libfcache_pwrite(static_cast<fcache *>(h), buf, len, off);
}
int32_t fcache_sync_op(void *h) {
    return libfcache_sync(static_cast<fcache *>(h));
}

const kti_backend_ops g_cache_wfile_ops = {
    .name = "cache_wfile",
    .open = fcache_open_op,
    .close = fcache_close_op,
    .info = nullptr,
    .size = fcache_size_op,
    .sector_size = fcache_sector_size_op,
    .pread = fcache_pread_op,
    .pwrite = fcache_pwrite_op,
    .sync = fcache_sync_op,
};

struct conf_closer {
    void operator()(conf_ctx *c) const { conf_free(c); }
};

using conf_ptr = std::unique_ptr<conf_ctx, conf_closer>;

// A project an open loaded, kept for the opens it makes (its driver's, the whole device's its
// recorded window is found in, one under a cache of the name's own), so that one open reads it
// once.
struct kept_project {
    std::vector<char> path;
    conf_ptr conf;
};

void release_kept(void *p) noexcept {
    delete static_cast<kept_project *>(p);
}

// Whether the kept project was loaded from path.
bool kept_for(const void *what, const void *path) noexcept {
    return static_cast<const kept_project *>(what)->path ==
           *static_cast<const std::vector<char> *>(path);
}

// A loaded project: read here, or lent by the open in progress that read it (which outlives
// every use of it here).
struct project_conf {
    conf_ptr owned;
    conf_ctx *lent = nullptr;
    conf_ctx *get() const { return owned ? owned.get() : lent; }
    explicit operator bool() const { return get() != nullptr; }
};

// At the end of its scope, keeps a project read there for the open in progress.
struct keep_for_open {
    const std::vector<char> &path;
    project_conf &conf;
    ~keep_for_open() {
        if (!conf.owned) return;
        nothrow_run([&] {
            auto *k = new kept_project{path, std::move(conf.owned)};
            bd_open_keep(k, release_kept);
        });
    }
};

// Loads the project name's path names (the path into path), or lends the one an open in
// progress read from there. Empty when it does not load; the failure is logged and recorded in
// errp when errp is given, else left to the open that follows.
project_conf load_project(const char *name, std::vector<char> &path, verr_info *errp) {
    project_conf conf;
    path.assign(URL_BUF_SIZE, 0);
    if (url_get_path(name, path.data(), (int32_t)path.size()) != 0 || !path[0]) {
        VERR_SET(errp, VERR_INVALID_PARAMETER, "invalid project path [%s]", name);
        return conf;
    }
    if (auto *k = static_cast<kept_project *>(bd_open_kept(kept_for, &path))) {
        conf.lent = k->conf.get();
        return conf;
    }
    conf.owned.reset(conf_load(path.data()));
    if (!conf.owned && errp) {
        int eno = errno ? errno : ENOENT;
        log_err(kKtiTag, "conf_load [%s] failed\n", path.data());
        // A project refused as no file (a FIFO, a directory) or as too large says so.
        const char *why = os_peer_file_refusal();
        if (why[0])
            VERR_SET(errp, os_verr_get(eno), "conf_load [%s] failed: %s", path.data(), why);
        else
            VERR_SET(errp, os_verr_get(eno), "conf_load [%s] failed", path.data());
    }
    return conf;
}

// The mirror of kti_create_wcache_proj: raw_file and cache_file of a "cache_wfile" project,
// taken literally as written.
void read_wcache_proj(conf_ctx *conf, std::string &raw, std::string &cache) {
    raw = conf_get_string(conf, "cache_wfile", "raw_file", "");
    cache = conf_get_string(conf, "cache_wfile", "cache_file", "");
}

// Opens the back-end a project names. The handle, or NULL with errp filled.
void *open_project(const char *name, uint32_t oflag, uintptr_t user, verr_info *errp,
                   const char *requested_name, const kti_backend_ops **ops) {
    std::vector<char> path;
    project_conf conf = load_project(name, path, errp);
    if (!conf) return nullptr;
    std::string type = conf_get_string_by_path(conf.get(), "base:type", "");
    if (type == "cache_wfile") {
        // For the opens made inside this one (the whole device its recorded window is found
        // in), which read the same project.
        keep_for_open keep{path, conf};
        std::string raw, cache;
        read_wcache_proj(conf.get(), raw, cache);
        const char *q = strchr(name, '?');
        fcache_params p{};
        p.raw_name = raw.c_str();
        p.requested_name = requested_name ? requested_name : name;
        p.cache_file = cache.c_str();
        p.project_path = path.data();
        p.extra_query = q ? q + 1 : "";
        p.oflag = oflag;
        p.user = user;
        p.errp = errp;
        *ops = &g_cache_wfile_ops;
        return libfcache_open(&p);
    }
    if (type == "raid_raw" || type == "raid_mdadm") {
        *ops = kti_raid_backend();
        return kti_raid_open(conf.get(), path.data(), type.c_str(), oflag, user, errp);
    }
    VERR_SET(errp, VERR_INVALID_PARAMETER, "Unsupported type=[%s]", type.c_str());
    return nullptr;
}

// The sector size in the header of a project's cache file: the unit its raw device answered
// for the name the project recorded, as both were written by the same first writable open.
// 0 when the file is missing or no cache file.
int64_t cache_head_unit(const char *path, const std::string &cache) {
    std::vector<char> file(KTI_CACHE_NAME_SIZE);
    if (path_is_absolute(cache.c_str())) {
        str_safecopy2(file.data(), file.size(), cache.c_str());
    } else {
        std::vector<char> dir(KTI_CACHE_NAME_SIZE);
        str_safecopy2(dir.data(), dir.size(), path);
        path_to_dir(dir.data());
        if (path_join(file.data(), file.size(), dir.data(), cache.c_str()) != 0) return 0;
    }
    // Never follow a link, nor block on a FIFO; only a regular file is read.
    os_file *f = os_file_open_raw(file.data(), OS_PO_NOFOLLOW | OS_PO_NONBLOCK | OS_PO_CLOEXEC, 0);
    if (!f) return 0;
    os_file_stat st{};
    uint8_t buf[FCACHE_HEAD_SIZE];
    fcache_head h{};
    bool be = false;
    const bool ok = os_file_get_stat(f, &st) && S_ISREG(st.mode) &&
                    os_file_pread(f, buf, sizeof buf, 0) == (int32_t)sizeof buf &&
                    fcache_head_decode(buf, &h, &be) == 0;
    os_file_close(f);
    return ok ? h.sector_size : 0;
}

// A name that gives a sector size of its own over a project that recorded a window: the window
// stays where the name that made the cache had it, its start counted again in the name's unit
// (into start; left empty when the units agree). The recorded unit is the one raw_file gives,
// else the one the cache's header keeps. A window that cannot be counted so (a start between
// the name's sectors, a partition, whose table read in another unit finds other places, or a
// unit neither file says) is refused. 0, or -1 with errp filled.
int32_t name_unit_start(const char *url, const char *raw, const char *path,
                        const std::string &cache, std::string &start, verr_info *errp) {
    if (!url_has_query2(url, KTI_SECTOR_SIZE_KEY)) return 0;
    const int64_t mine = url_get_query_int(url, KTI_SECTOR_SIZE_KEY, 0);
    const bool known = url_has_query2(raw, KTI_SECTOR_SIZE_KEY);
    const int64_t rec =
        known ? url_get_query_int(raw, KTI_SECTOR_SIZE_KEY, 0) : cache_head_unit(path, cache);
    if ((known || rec > 0) && mine == rec) return 0;
    const int64_t at = url_get_query_int64(raw, KTI_SECTOR_OFFSET_KEY, 0);
    const bool part = url_get_query_int(raw, "vol_idx", 0) != 0;
    // The whole device is the whole device in any unit.
    if (!part && at == 0) return 0;
    if (!part && rec > 0 && mine > 0 && at >= 0 && at <= INT64_MAX / rec && at * rec % mine == 0) {
        start = std::to_string(at * rec / mine);
        return 0;
    }
    char given[KTI_WINDOW_VALUE_SIZE], vol[KTI_WINDOW_VALUE_SIZE], off[KTI_WINDOW_VALUE_SIZE];
    char unit[KTI_WINDOW_VALUE_SIZE];
    url_get_query_str(url, KTI_SECTOR_SIZE_KEY, "", given, sizeof given);
    url_get_query_str(raw, "vol_idx", "0", vol, sizeof vol);
    url_get_query_str(raw, KTI_SECTOR_OFFSET_KEY, "0", off, sizeof off);
    if (known)
        url_get_query_str(raw, KTI_SECTOR_SIZE_KEY, "", unit, sizeof unit);
    else
        snprintf(unit, sizeof unit, "%lld", (long long)rec);
    VERR_SET(errp, VERR_INVALID_PARAMETER,
             "project [%s] records its window (vol_idx=%s, sector_offset=%s) in %s%s, which "
             "sector_size=%s cannot count: give the window in that unit too",
             path, vol[0] ? vol : "0", off[0] ? off : "0",
             known || rec > 0 ? "sector_size=" : "its raw device's own sector size",
             known || rec > 0 ? unit : "", given);
    return -1;
}

// Adds the window a write-cache project's raw_file recorded to url. 0, or -1 with errp filled.
int32_t add_project_window(char *url, verr_info *errp) {
    std::vector<char> path;
    project_conf conf = load_project(url, path, nullptr);
    keep_for_open keep{path, conf};
    if (!conf || strcmp(conf_get_string_by_path(conf.get(), "base:type", ""), "cache_wfile") != 0)
        return 0;
    std::string raw, cache;
    read_wcache_proj(conf.get(), raw, cache);
    bool recorded = false;
    for (const char *key : KTI_WINDOW_KEYS)
        recorded = recorded || url_has_query2(raw.c_str(), key);
    if (!recorded) return 0;
    std::string start;
    if (name_unit_start(url, raw.c_str(), path.data(), cache, start, errp) != 0) return -1;
    // Both keys, read later as the block layer read them for the name that made the cache (a
    // key that was not recorded, or is empty or too long, reads as 0); with them the project's
    // own opens inside this one (its partition table) reach the whole cache.
    for (const char *key : KTI_WINDOW_KEYS) {
        char value[KTI_WINDOW_VALUE_SIZE];
        url_get_query_str(raw.c_str(), key, "0", value, sizeof value);
        if (!value[0]) str_safecopy2(value, sizeof value, "0");
        if (!start.empty() && strcmp(key, KTI_SECTOR_OFFSET_KEY) == 0)
            str_safecopy2(value, sizeof value, start.c_str());
        if (url_set_query_esc(url, key, value, URL_QUERY_SET_ALWAYS) != 0) {
            VERR_SET(errp, VERR_INVALID_PARAMETER, "project [%s]: its window does not fit its name",
                     path.data());
            return -1;
        }
        log_dbg(kKtiTag, "project window %s=[%s]\n", key, value);
    }
    return 0;
}

} // namespace

void kti_init() noexcept {}

int32_t kti_project_window(char *url, verr_info *errp) noexcept {
    if (!url) return 0;
    for (const char *key : KTI_WINDOW_KEYS)
        if (url_has_query2(url, key)) return 0;
    int32_t r = nothrow_or(-2, [&] { return add_project_window(url, errp); });
    if (r == -2) {
        VERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    return r;
}

kti *kti_open(const char *name, uint32_t oflag, uintptr_t user, verr_info *errp,
              const char *requested_name) noexcept {
    if (!name) {
        VERR_SET(errp, VERR_INVALID_PARAMETER, "no device name");
        return nullptr;
    }
    if (strlen(name) >= KTI_NAME_SIZE) {
        VERR_SET(errp, VERR_INVALID_PARAMETER, "device name too long");
        return nullptr;
    }
    const kti_backend_ops *ops = nullptr;
    void *h = nullptr;
    bool opened = nothrow_run([&] {
        if (url_has_query2(name, "wcache")) {
            std::vector<char> cache(KTI_CACHE_NAME_SIZE);
            url_get_query_str(name, "wcache", "", cache.data(), (int32_t)cache.size());
            fcache_params p{};
            p.raw_name = name;
            p.requested_name = requested_name ? requested_name : name;
            p.cache_file = cache.data();
            p.project_path = nullptr;
            p.extra_query = "";
            p.oflag = oflag;
            p.read_cache_limit = url_get_query_size(name, "wcache_max_size", 0);
            p.cache_read = url_get_query_int(name, "wcache_read", 0);
            p.user = user;
            p.errp = errp;
            ops = &g_cache_wfile_ops;
            h = libfcache_open(&p);
        } else {
            h = open_project(name, oflag, user, errp, requested_name, &ops);
        }
    });
    if (!opened) {
        VERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    if (!h) return nullptr;
    kti *k = new (std::nothrow) kti{ops, h};
    if (!k) {
        ops->close(h);
        VERR_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    }
    return k;
}

int32_t kti_close(kti *h) noexcept {
    if (!h) return -1;
    int32_t r = h->ops->close(h->h);
    delete h;
    return r;
}

int32_t kti_info(kti *h, char *out, uint32_t len) noexcept {
    if (out && len) out[0] = 0;
    if (!h->ops->info) return 0;
    return h->ops->info(h->h, out, len);
}

uint64_t kti_size(kti *h) noexcept {
    return h->ops->size(h->h);
}

uint32_t kti_sector_size(kti *h) noexcept {
    return h->ops->sector_size(h->h);
}

int64_t kti_pread(kti *h, void *buf, size_t len, uint64_t offset) noexcept {
    return h->ops->pread(h->h, buf, len, offset);
}

int64_t kti_pwrite(kti *h, const void *buf, size_t len, uint64_t offset) noexcept {
    return h->ops->pwrite(h->h, buf, len, offset);
}

int32_t kti_sync(kti *h) noexcept {
    return h->ops->sync(h->h);
}

int32_t kti_dev_id(kti *h, bd_dev_id *out) noexcept {
    if (!h->ops->dev_id) return -1;
    return h->ops->dev_id(h->h, out);
}

int32_t kti_cache_name(const char *name, char *out, uint32_t len) noexcept {
    if (!out || !len) return -1;
    if (!name) name = "";
    uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(name), (uInt)strlen(name));
    int n = snprintf(out, len, "%lx.cache", (unsigned long)crc);
    if (n < 0 || (uint32_t)n >= len) {
        out[0] = 0;
        return -1;
    }
    return 0;
}

int32_t kti_create_wcache_proj(const char *project_path, const char *raw_file,
                               const char *cache_file) noexcept {
    if (!project_path || !raw_file || !cache_file) {
        errno = EINVAL;
        return -1;
    }
    // Only the name of a cache file beside the project, so the pair can move together.
    const char *cache = cache_file;
    if (path_same_dir(project_path, cache_file)) cache = path_get_name(cache_file);
    // Room for the quotes: a value cut short would be read back as another one.
    std::vector<char> raw_q(KTI_NAME_SIZE + 2), cache_q(KTI_CACHE_NAME_SIZE + 2);
    if (strlen(raw_file) >= KTI_NAME_SIZE || strlen(cache) >= KTI_CACHE_NAME_SIZE) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (!str_quote_conf(raw_file, raw_q.data(), raw_q.size()) ||
        !str_quote_conf(cache, cache_q.data(), cache_q.size())) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char> text(raw_q.size() + cache_q.size() + sizeof kProjectText);
    int n = snprintf(text.data(), text.size(), kProjectText, raw_q.data(), cache_q.data());
    if (n < 0 || (size_t)n >= text.size()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    os_mkdirs_parent(project_path);
    // An existing file is never replaced, nor a link followed.
    os_file *f = os_file_open_raw(
        project_path, OS_PO_WRONLY | OS_PO_CREAT | OS_PO_EXCL | OS_PO_NOFOLLOW | OS_PO_CLOEXEC,
        kProjectFileMode);
    if (!f) return -1;
    int32_t w = os_file_pwrit(f, text.data(), (uint32_t)n, 0);
    int eno = errno;
    os_file_close(f);
    if (w != n) {
        errno = w < 0 ? eno : EIO;
        return -1;
    }
    return 0;
}

int32_t kti_read_wcache_proj(const char *project_path, char *raw_file, size_t raw_size,
                             char *cache_file, size_t cache_size) noexcept {
    if (!project_path || !raw_file || !raw_size || !cache_file || !cache_size) {
        errno = EINVAL;
        return -1;
    }
    raw_file[0] = cache_file[0] = 0;
    int32_t r = nothrow_or(-2, [&] {
        errno = 0;
        conf_ptr conf(conf_load(project_path));
        if (!conf) {
            if (!errno) errno = ENOENT;
            return -1;
        }
        if (strcmp(conf_get_string_by_path(conf.get(), "base:type", ""), "cache_wfile") != 0) {
            errno = EINVAL;
            return -1;
        }
        std::string raw, cache;
        read_wcache_proj(conf.get(), raw, cache);
        if (raw.size() >= raw_size || cache.size() >= cache_size) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(raw_file, raw.c_str(), raw.size() + 1);
        memcpy(cache_file, cache.c_str(), cache.size() + 1);
        return 0;
    });
    if (r == -2) errno = ENOMEM;
    return r < 0 ? -1 : 0;
}

void kti_set_mem_cache_limit(uint64_t bytes) noexcept {
    g_mem_limit = bytes ? bytes : KTI_MEM_CACHE_DEFAULT_LIMIT;
}

uint64_t kti_get_mem_cache_limit() noexcept {
    return g_mem_limit;
}

char *kti_mask_secret(const char *text, char *out, size_t size) noexcept {
    if (!out || !size) return out;
    out[0] = 0;
    if (!text) return out;
    std::vector<char> shown(URL_BUF_SIZE);
    url_hide_secret(text, shown.data());
    // Too long to show whole: the part before the query only (a user part is masked already).
    if (strlen(shown.data()) >= size) {
        char *q = strchr(shown.data(), '?');
        if (q) *q = 0;
    }
    str_safecopy2(out, size, shown.data());
    return out;
}
