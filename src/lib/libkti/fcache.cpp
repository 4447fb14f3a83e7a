// The "cache_wfile" back-end: the cache file's header and block table, the copy of a block on
// its first write, and reads split between cached blocks and the raw device.

#include "libkti/fcache.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libkti/libkti.h"
#include "libktcli/client/kt_conf.h"
#include "liblog/log2.h"
#include "libpal/basic/nothrow.h"
#include "libpal/memory/byte_order.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_stat.h"
#include "libpal/os/posix/os_dir.h"
#include "libpal/os/posix/os_info.h"
#include "libpal/os/posix/os_wake.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/url_query.h"

namespace {

const char *const kTag = "kti";
const char kMagicLe[4] = {'K', 'T', 'I', '0'};
const char kMagicBe[4] = {'K', 'T', 'I', '1'};
const char kMemoryName[] = "memory";
const char kProjectExt[] = ".kti";

// Open-flag bits that are not passed on to the raw device: read, write, read-write, create,
// append, truncate.
constexpr uint32_t kAccessBits =
    OS_O_RO | OS_O_WO | OS_O_RW | OS_O_CREAT | OS_O_APPEND | OS_O_TRUNC;
constexpr uint32_t kCacheFileMode = 0600;

} // namespace

struct fcache {
    int32_t cache_read = 0;
    verr_info *errp = nullptr;
    bd_dev *raw = nullptr;
    os_file *file = nullptr; // none in memory mode, or read-only without a cache file
    std::string path;
    fcache_head head{};
    bool memory = false;
    bool new_file = false; // header and table not yet on disk
    bool read_only = false;
    bool big_endian = false;
    std::vector<uint64_t> table;                 // file position of each block's copy
    std::vector<std::unique_ptr<uint8_t[]>> mem; // memory mode: each block's copy
    uint64_t mem_used = 0;
    uint64_t mem_limit = 0;
    uint32_t sectors_per_block = 0;
    // The unit this handle serves in: the raw device's sector size as this name opened it. A
    // cache's blocks are bytes of the whole device, so names that count their windows in
    // different units share one cache; the header keeps the unit its first writer had.
    uint32_t sector_size = 0;
    uint64_t read_cache_limit = 0; // 0 = unlimited
    uint64_t read_cached = 0;
    uint64_t nblocks = 0;
    uint64_t file_end = 0; // where the next block copy goes
    std::unique_ptr<uint8_t[]> scratch;

    ~fcache() {
        if (raw) bd_close(raw);
        if (file) os_file_close(file);
    }
    bool cached(uint64_t blk) const { return memory ? mem[blk] != nullptr : table[blk] != 0; }
};

// ---- byte layout -------------------------------------------------------------------------

int32_t fcache_head_decode(const uint8_t *in, fcache_head *head, bool *big_endian) noexcept {
    bool be;
    if (memcmp(in, kMagicLe, 4) == 0)
        be = false;
    else if (memcmp(in, kMagicBe, 4) == 0)
        be = true;
    else
        return VERR_INVALID_MAGIC;
    *big_endian = be;
    // The rest of the header is in the byte order its magic names.
    fcache_head h{};
    memcpy(h.magic, in, 4);
    h.major = load16_order(in + 4, be);
    h.minor = load16_order(in + 6, be);
    h.sector_size = load32_order(in + 8, be);
    h.block_size = load32_order(in + 12, be);
    h.raw_size = load64_order(in + 16, be);
    // Sizes no cache can have would be divided by or allocated from.
    if (h.sector_size == 0 || h.block_size == 0 || h.block_size % h.sector_size != 0 ||
        h.block_size > FCACHE_MAX_BLOCK_SIZE)
        return FCACHE_ERR_INVALID_HEAD;
    *head = h;
    return 0;
}

void fcache_head_encode(const fcache_head *head, bool big_endian, uint8_t *out) noexcept {
    memcpy(out, head->magic, 4);
    store16_order(out + 4, head->major, big_endian);
    store16_order(out + 6, head->minor, big_endian);
    store32_order(out + 8, head->sector_size, big_endian);
    store32_order(out + 12, head->block_size, big_endian);
    store64_order(out + 16, head->raw_size, big_endian);
}

uint64_t fcache_block_count(const fcache_head *head) noexcept {
    if (head->block_size == 0) return 0;
    return head->raw_size / head->block_size + (head->raw_size % head->block_size ? 1 : 0);
}

namespace {

// Whether every copy the table names lies after the table and inside the file, no two of
// them overlapping: 0, or FCACHE_ERR_INVALID_HEAD. step() is called at each entry and each
// comparison of the sort, and may throw to end the check.
template <class Step>
int32_t check_copies(const uint8_t *in, uint64_t n, bool big_endian, uint32_t block_size,
                     uint64_t data_start, uint64_t file_size, Step &step) {
    std::vector<uint64_t> used;
    for (uint64_t i = 0; i < n; i++) {
        step();
        uint64_t e = load64_order(in + i * FCACHE_ENTRY_SIZE, big_endian);
        if (e == 0) continue;
        // A copy that is not wholly inside the file after the table would be read short
        // and, worse, overlap the next block appended at the file's end.
        if (e < data_start || file_size < block_size || e > file_size - block_size)
            return FCACHE_ERR_INVALID_HEAD;
        used.push_back(e);
    }
    std::sort(used.begin(), used.end(), [&](uint64_t a, uint64_t b) {
        step();
        return a < b;
    });
    for (size_t i = 1; i < used.size(); i++)
        if (used[i] - used[i - 1] < block_size) return FCACHE_ERR_INVALID_HEAD;
    return 0;
}

} // namespace

int32_t fcache_table_decode(const uint8_t *in, uint64_t n, bool big_endian, uint32_t block_size,
                            uint64_t file_size, uint64_t *table) noexcept {
    if (block_size == 0 || n > FCACHE_MAX_BLOCKS) return FCACHE_ERR_INVALID_HEAD;
    const uint64_t data_start = FCACHE_HEAD_SIZE + n * FCACHE_ENTRY_SIZE;
    // A table of millions of entries takes seconds to check with no system call in between:
    // the thread's wake is asked every ASK_EVERY steps, the sort's comparisons included, and
    // the check stops once the open it serves has ended.
    constexpr uint64_t ASK_EVERY = 1u << 16;
    struct open_ended {};
    uint64_t steps = 0;
    auto step = [&] {
        if (++steps % ASK_EVERY == 0 && os_wake_ended()) throw open_ended{};
    };
    int32_t verdict = nothrow_or(VERR_NO_MEMORY, [&]() -> int32_t {
        try {
            return check_copies(in, n, big_endian, block_size, data_start, file_size, step);
        } catch (const open_ended &) {
            return VERR_CANCELLED;
        }
    });
    if (verdict != 0) return verdict;
    for (uint64_t i = 0; i < n; i++)
        table[i] = load64_order(in + i * FCACHE_ENTRY_SIZE, big_endian);
    return 0;
}

namespace {

// ---- opening -----------------------------------------------------------------------------

bool has_window(const char *url) {
    for (const char *key : KTI_WINDOW_KEYS)
        if (url_has_query2(url, key)) return true;
    return false;
}

// Adds the query of a project's name to its raw device string. A sector size the name gives
// replaces the one raw_file recorded: the name counts its own window in it. Other keys follow
// raw_file's (the first of a key is the one read), which keeps time limits recorded there
// over the defaults every name carries. 0, or -1 when it does not fit.
int add_name_query(char *url, const char *query) {
    if (!query || !query[0]) return 0;
    if (url_has_query(query, KTI_SECTOR_SIZE_KEY) && url_del_query(url, KTI_SECTOR_SIZE_KEY) != 0)
        return -1;
    return url_add_query(url, query);
}

// Opens the raw device read-only. 0 or -1 (errp filled).
int open_raw(fcache *c, const fcache_params *p, char *url) {
    url[0] = 0;
    bool windowed = false;
    // On the heap: this frame stays on the stack while the raw device opens, which may be a
    // project again, one level of many.
    std::vector<char> masked_buf(KTI_NAME_SIZE);
    char *masked = masked_buf.data();
    if (p->project_path) {
        std::vector<char> base(KTI_CACHE_NAME_SIZE);
        str_safecopy2(base.data(), base.size(), p->project_path);
        path_to_dir(base.data());
        log_dbg(kTag, "raw_file=[%s] param=[%s]\n",
                kti_mask_secret(p->raw_name, masked, masked_buf.size()), p->extra_query);
        bool absolute = path_is_absolute(p->raw_name) || strstr(p->raw_name, "://");
        int r = absolute ? str_safecopy(url, KTI_NAME_SIZE, p->raw_name)
                         : path_join(url, KTI_NAME_SIZE, base.data(), p->raw_name);
        windowed = has_window(url);
        if (r == 0) r = add_name_query(url, p->extra_query);
        if (r != 0) {
            VERR_SET(c->errp, VERR_INVALID_PARAMETER, "raw_file too long");
            return -1;
        }
    } else {
        if (str_safecopy(url, KTI_NAME_SIZE, p->raw_name) != 0) {
            VERR_SET(c->errp, VERR_INVALID_PARAMETER, "device name too long");
            return -1;
        }
        windowed = has_window(url);
        url_del_query(url, "wcache");
        url_del_query(url, "wcache_read");
        url_del_query(url, "wcache_max_size");
    }
    url_del_query(url, "flags");
    // A window is laid over the cached device, never under it: the cache holds blocks of the
    // whole raw device, whatever window a name serves of it (a project serves the window its
    // raw_file recorded that way, see kti_project_window).
    for (const char *key : KTI_WINDOW_KEYS)
        url_del_query(url, key);
    // A raw device string that gives a window means the whole device under it. A project
    // would otherwise serve the window it recorded itself, and the window given here would be
    // laid over that one instead; a raw device string without a window serves the project's.
    if (windowed && bd_probe_type(url) == BDRV_TYPE_KTI) {
        for (const char *key : KTI_WINDOW_KEYS)
            if (url_set_query_int(url, key, 0) != 0) {
                VERR_SET(c->errp, VERR_INVALID_PARAMETER, "device name too long");
                return -1;
            }
    }
    // The cached device's own handle deciphers what it reads (cached and raw blocks alike),
    // so the raw device is read as it is stored.
    url_del_query(url, "alg");
    url_del_query(url, "key");
    kti_mask_secret(url, masked, masked_buf.size());
    log_dbg(kTag, "url=[%s]\n", masked);
    // A kmem disk keeps no data: the cache could copy none of its blocks, so every write
    // would fail. Refused as a device that takes no writes (served read-only instead).
    if ((p->oflag & (OS_O_WO | OS_O_RW)) && bd_probe_type(url) == BDRV_TYPE_KMEM) {
        VERR_SET(c->errp, BD_ERR_WRITE_PROTECT,
                 "a write cache cannot be put in front of a kmem_disk: it keeps no data");
        return -1;
    }
    uint32_t flags = (p->oflag & ~kAccessBits) | OS_O_RO;
    c->raw = bd_open2s(url, flags, p->user, c->errp);
    if (!c->raw) {
        log_err(kTag, "bd_open2s url=%s oflag=0x%x error: %s\n", masked, flags,
                verr_info_str(c->errp));
        return -1;
    }
    bd_dev_info_ex info{};
    if (bd_get_dev_info_ex(c->raw, &info) < 0) {
        verr_info_copy(c->errp, &c->raw->errp);
        return -1;
    }
    memcpy(c->head.magic, kMagicLe, 4);
    c->head.major = FCACHE_MAJOR;
    c->head.minor = FCACHE_MINOR;
    c->sector_size = info.sector_size ? info.sector_size : 512;
    c->head.sector_size = c->sector_size;
    c->head.block_size = FCACHE_BLOCK_SIZE;
    c->head.raw_size = info.size;
    return 0;
}

// A wcache name from a device string must stay inside the cache directory, must not make a
// cache file (whose blocks hold a client's bytes) look like a project, must name the file the
// file layer opens (which drops blanks and quotes at a path's edges), and must leave its
// project a name a device string can give (a "?" there would start the query).
bool plain_file_name(const char *name) {
    size_t n = strlen(name);
    const size_t ext = sizeof kProjectExt - 1;
    char cleaned[KTI_CACHE_NAME_SIZE];
    path_clean_copy(name, cleaned, sizeof cleaned);
    return strpbrk(name, "/\\?") == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
           strcmp(cleaned, name) == 0 &&
           !(n >= ext && strcasecmp(name + n - ext, kProjectExt) == 0);
}

// The cache file's full path into c->path. 0 or -1. The name is taken as it stands, byte for
// byte (only the folder it goes into is cleaned): the name a client gave a cache is recorded
// in its project that way, and a blank, quote or variable read otherwise would name another
// file, or one outside the folder.
int resolve_cache_path(fcache *c, const fcache_params *p, const char *raw_url) {
    char name[KTI_CACHE_NAME_SIZE];
    str_safecopy2(name, sizeof name, p->cache_file ? p->cache_file : "");
    log_dbg(kTag, "cache_file=[%s]\n", name);
    if (!name[0]) {
        kti_cache_name(p->project_path ? raw_url : p->requested_name, name, sizeof name);
        log_dbg(kTag, "cache_file= use default\n");
    }
    char dir[KTI_CACHE_NAME_SIZE];
    if (p->project_path) {
        // A path of the project's own: absolute, or relative to the project's folder.
        if (path_is_absolute(name)) {
            c->path = name;
            return 0;
        }
        str_safecopy2(dir, sizeof dir, p->project_path);
        path_to_dir(dir);
    } else {
        // A name from a client's device string: a plain file name in the cache directory.
        if (!plain_file_name(name)) {
            VERR_SET(c->errp, VERR_INVALID_PARAMETER,
                     "wcache=[%s] must be a plain file name inside the cache directory, not "
                     "ending in \".kti\", without \"?\" (its project could not be named), nor "
                     "beginning or ending with a blank or a quote",
                     name);
            return -1;
        }
        if (kt_conf_get_cache_dir(dir, sizeof dir) != 0 || !dir[0]) {
            VERR_SET(c->errp, VERR_INVALID_PARAMETER, "no cache directory");
            return -1;
        }
        log_dbg(kTag, "t_path=[%s]\n", dir);
    }
    path_clean(dir);
    char path[KTI_CACHE_NAME_SIZE];
    if (path_join(path, sizeof path, dir, name) != 0) {
        VERR_SET(c->errp, VERR_INVALID_PARAMETER, "cache_file too long");
        return -1;
    }
    c->path = path;
    return 0;
}

// Direct mode: the project beside the cache file, so that the cache can be opened again by
// its project. A name the project cannot hold as it stands refuses the open (-1, errp
// filled) before the cache file is made; other failures are logged only.
int write_direct_project(fcache *c, const fcache_params *p, const std::string &cache_path) {
    char proj[KTI_CACHE_NAME_SIZE];
    str_safecopy2(proj, sizeof proj, cache_path.c_str());
    path_remove_ext(proj);
    if (str_safecat(proj, sizeof proj, kProjectExt) != 0 || cache_path == proj) return 0;
    char raw[KTI_NAME_SIZE];
    if (str_safecopy(raw, sizeof raw, p->requested_name) != 0) return 0;
    // The cipher key is given again at each open and never stored.
    if (url_del_query(raw, "flags") != 0 || url_del_query(raw, "wcache") != 0 ||
        url_del_query(raw, "key") != 0) {
        log_err(kTag, "kti_create_wcache_proj error: cannot clean the device name\n");
        return 0;
    }
    // A name served with the window its project recorded (a cache in front of a windowed
    // project, which the window is laid over) records that window: the cache holds blocks of
    // the project's whole device.
    bool too_long = false;
    if (!has_window(raw) && has_window(p->raw_name)) {
        for (const char *key : KTI_WINDOW_KEYS) {
            char value[KTI_WINDOW_VALUE_SIZE];
            url_get_query_str(p->raw_name, key, "0", value, sizeof value);
            if (!value[0]) str_safecopy2(value, sizeof value, "0");
            too_long = too_long || url_set_query_esc(raw, key, value, URL_QUERY_SET_ALWAYS) != 0;
        }
    }
    // A project reads a relative raw_file from its own directory: a device named relative to
    // the working directory is written with that directory.
    if (!strstr(raw, "://") && !path_is_absolute(raw)) {
        char cwd[KTI_CACHE_NAME_SIZE];
        char rel[KTI_NAME_SIZE];
        str_safecopy2(rel, sizeof rel, raw);
        if (!os_getcwd(cwd, sizeof cwd) || path_join(raw, sizeof raw, cwd, rel) != 0) return 0;
    }
    if (too_long)
        errno = ENAMETOOLONG;
    else if (kti_create_wcache_proj(proj, raw, cache_path.c_str()) == 0)
        return 0;
    int eno = errno;
    LOG2(LOG2_ERR | LOG2_ERRNO, kTag, "kti_create_wcache_proj error: ");
    if (eno == EINVAL || eno == ENAMETOOLONG) {
        VERR_SET(c->errp, VERR_INVALID_PARAMETER,
                 "the device name or the wcache name cannot be recorded in the cache's project "
                 "as it stands (%s)",
                 eno == EINVAL ? "a line break, or both quote characters" : "too long");
        return -1;
    }
    return 0;
}

// Opens (or, for a writable handle, creates) the cache file. 0 or -1.
int open_cache_file(fcache *c, uint32_t oflag) {
    const char *path = c->path.c_str();
    if (os_is_dir(path) == 1) {
        log_err(kTag, "cache_file=[%s] is_dir\n", path);
        VERR_SET(c->errp, VERR_IS_A_DIRECTORY, "cache_file=[%s] is_dir", path);
        return -1;
    }
    // Never follow a link planted where the cache file goes, nor block on a FIFO.
    uint32_t pflags = OS_PO_NOFOLLOW | OS_PO_NONBLOCK | OS_PO_CLOEXEC;
    if (!c->read_only) pflags |= OS_PO_RDWR;
    errno = 0;
    c->file = os_file_open_raw(path, pflags, 0);
    if (!c->file && errno == ENOENT) {
        if (c->read_only) {
            c->new_file = true; // works without a cache file; nothing is written
            return 0;
        }
        os_mkdirs_parent(path);
        c->file = os_file_open_raw(path, pflags | OS_PO_CREAT | OS_PO_EXCL, kCacheFileMode);
        if (!c->file && errno == EEXIST) c->file = os_file_open_raw(path, pflags, 0);
    }
    if (!c->file) {
        int eno = errno;
        LOG2(LOG2_ERR | LOG2_ERRNO, kTag, "os_file_open url=%s oflag=0x%x error: ", path, oflag);
        VERR_SET(c->errp, os_verr_get(eno), "open %s failed [%s]", path, os_errno_msg(eno));
        return -1;
    }
    os_file_stat st{};
    if (!os_file_get_stat(c->file, &st) || !S_ISREG(st.mode)) {
        VERR_SET(c->errp, VERR_INVALID_PARAMETER, "cache_file=[%s] is not a regular file", path);
        return -1;
    }
    if (!c->read_only) {
        // One writer per cache file: two tables over one file would overwrite each other.
        os_file_lock_range lk{OS_FILE_LOCK_NOWAIT, 0, 0};
        if (!os_file_range_lock(c->file, &lk)) {
            VERR_SET(c->errp, VERR_SHARING_VIOLATION,
                     "cache_file=[%s] is in use by another writable handle", path);
            return -1;
        }
    }
    int64_t size = os_file_size(c->file);
    if (size < 0) {
        VERR_SET(c->errp, os_verr_get(errno), "read [%s] failed [%s]", path, os_errno_str());
        return -1;
    }
    c->new_file = size == 0;
    c->file_end = (uint64_t)size;
    return 0;
}

// Reads and checks the header and table of an existing cache. 0 or -1.
int read_head(fcache *c) {
    const char *path = c->path.c_str();
    uint8_t buf[FCACHE_HEAD_SIZE];
    int32_t r = os_file_pread(c->file, buf, sizeof buf, 0);
    if (r < 0) {
        VERR_SET(c->errp, os_verr_get(errno), "read [%s] failed [%s]", path, os_errno_str());
        return -1;
    }
    if ((size_t)r < sizeof buf) {
        VERR_SET(c->errp, FCACHE_ERR_INVALID_HEAD, "[%s] invalid head", path);
        return -1;
    }
    fcache_head h{};
    bool be = false;
    int32_t d = fcache_head_decode(buf, &h, &be);
    if (d == VERR_INVALID_MAGIC) {
        VERR_SET(c->errp, VERR_INVALID_MAGIC, "[%s] invalid magic", path);
        return -1;
    }
    log_dbg(kTag, "endian=%d\n", be ? 1 : 0);
    if (d != 0) {
        VERR_SET(c->errp, FCACHE_ERR_INVALID_HEAD, "[%s] invalid head", path);
        return -1;
    }
    if (h.raw_size != c->head.raw_size) {
        VERR_SET(c->errp, FCACHE_ERR_SIZE_MISMATCH, "[%s] mismatch file_size", path);
        return -1;
    }
    c->head = h;
    c->big_endian = be;
    return 0;
}

int alloc_table(fcache *c) {
    c->nblocks = fcache_block_count(&c->head);
    c->sectors_per_block = c->head.block_size / c->sector_size;
    size_t blen = (size_t)c->nblocks * FCACHE_ENTRY_SIZE;
    bool ok = c->nblocks <= FCACHE_MAX_BLOCKS && nothrow_run([&] {
                  if (c->memory)
                      c->mem.resize(c->nblocks);
                  else
                      c->table.assign(c->nblocks, 0);
              });
    if (!ok) {
        log_err(kTag, "malloc blen=%zu alloc failed\n", blen);
        VERR_SET(c->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    return 0;
}

int read_table(fcache *c) {
    const char *path = c->path.c_str();
    size_t blen = (size_t)c->nblocks * FCACHE_ENTRY_SIZE;
    std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[blen ? blen : 1]);
    if (!raw) {
        log_err(kTag, "malloc blen=%zu alloc failed\n", blen);
        VERR_SET(c->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    int32_t r = blen ? os_file_pread(c->file, raw.get(), (uint32_t)blen, FCACHE_HEAD_SIZE) : 0;
    if (r < 0) {
        VERR_SET(c->errp, os_verr_get(errno), "read [%s] failed [%s]", path, os_errno_str());
        return -1;
    }
    if ((size_t)r < blen) {
        VERR_SET(c->errp, FCACHE_ERR_INVALID_HEAD, "[%s] invalid head_2", path);
        return -1;
    }
    int32_t d = fcache_table_decode(raw.get(), c->nblocks, c->big_endian, c->head.block_size,
                                    c->file_end, c->table.data());
    if (d == VERR_CANCELLED) {
        VERR_SET(c->errp, d, "checking the table of [%s] stopped: the open ended", path);
        return -1;
    }
    if (d != 0) {
        VERR_SET(c->errp, d, "[%s] invalid table", path);
        return -1;
    }
    return 0;
}

// ---- writing -----------------------------------------------------------------------------

int64_t disk_full(fcache *c, const char *what) {
    LOG2(LOG2_ERR | LOG2_ERRNO, kTag, "%s", what);
    VERR_SET(c->errp, VERR_DISK_FULL, "%s", verr2str(VERR_DISK_FULL));
    return -1;
}

bool check_align(fcache *c, size_t len, uint64_t offset) {
    uint32_t ss = c->sector_size;
    // Whole sectors, or a request that ends with the raw device's short last sector.
    if (offset % ss == 0 && (len % ss == 0 || offset + len == c->head.raw_size)) return true;
    VERR_SET(c->errp, VERR_INVALID_PARAMETER, "offset=%llu len=%zu not aligned to %u",
             (unsigned long long)offset, len, ss);
    return false;
}

bool check_range(fcache *c, size_t len, uint64_t offset) {
    uint64_t bs = c->head.block_size;
    uint64_t end = offset + len;
    if (end >= offset && (end / bs + (end % bs ? 1 : 0)) <= c->nblocks) return true;
    VERR_SET(c->errp, VERR_INVALID_PARAMETER, "offset=%llu len=%zu beyond %llu blocks",
             (unsigned long long)offset, len, (unsigned long long)c->nblocks);
    return false;
}

// The raw device's bytes of block blk into dst (a whole block; the tail past the raw device
// zeroed). 0 or -1.
int fill_from_raw(fcache *c, uint64_t blk, uint8_t *dst) {
    uint64_t bs = c->head.block_size;
    uint64_t start = blk * bs;
    uint64_t n = std::min<uint64_t>(bs, c->head.raw_size - start);
    int32_t r = bd_pread(c->raw, dst, (uint32_t)n, (int64_t)start);
    if (r < 0 || (uint64_t)r != n) {
        verr_info_copy(c->errp, &c->raw->errp);
        return -1;
    }
    if (n < bs) memset(dst + n, 0, bs - n);
    return 0;
}

int64_t write_new_file_head(fcache *c) {
    // The table starts out all zero: extending the file writes it. The header comes last, so
    // a file with a valid header always holds its whole table.
    uint64_t end = FCACHE_HEAD_SIZE + c->nblocks * FCACHE_ENTRY_SIZE;
    if (!os_file_ftruncate(c->file, (int64_t)end)) return disk_full(c, "ftruncate error: ");
    uint8_t buf[FCACHE_HEAD_SIZE];
    fcache_head_encode(&c->head, c->big_endian, buf);
    if (os_file_pwrit(c->file, buf, sizeof buf, 0) != (int32_t)sizeof buf)
        return disk_full(c, "pwrit error: ");
    c->file_end = end;
    c->new_file = false;
    return 0;
}

int64_t new_copy_memory(fcache *c, uint64_t blk) {
    uint64_t bs = c->head.block_size;
    if (c->mem_limit && c->mem_used + bs > c->mem_limit) {
        log_err(kTag, "memory cache limit %llu bytes reached\n", (unsigned long long)c->mem_limit);
        VERR_SET(c->errp, VERR_DISK_FULL, "memory cache limit of %llu bytes reached",
                 (unsigned long long)c->mem_limit);
        return -1;
    }
    std::unique_ptr<uint8_t[]> b(new (std::nothrow) uint8_t[bs]);
    if (!b) {
        log_err(kTag, "malloc %d failed\n", (int)bs);
        VERR_SET(c->errp, VERR_DISK_FULL, "%s", verr2str(VERR_DISK_FULL));
        return -1;
    }
    if (fill_from_raw(c, blk, b.get()) != 0) return -1;
    c->mem[blk] = std::move(b);
    c->mem_used += bs;
    return 0;
}

// A new copy of block blk at the file's end, holding the raw block with piece (n bytes at
// in) laid over it; the table entry is written last, so a copy is only ever referenced once
// it is whole.
int64_t new_copy_file(fcache *c, uint64_t blk, const uint8_t *piece, uint64_t in, uint64_t n) {
    uint64_t bs = c->head.block_size;
    uint8_t *s = c->scratch.get();
    if (fill_from_raw(c, blk, s) != 0) return -1;
    memcpy(s + in, piece, n);
    uint64_t pos = c->file_end;
    if (!os_file_ftruncate(c->file, (int64_t)(pos + bs))) return disk_full(c, "ftruncate error: ");
    if (os_file_pwrit(c->file, s, (uint32_t)bs, (int64_t)pos) != (int32_t)bs)
        return disk_full(c, "pwrit error: ");
    uint8_t e[FCACHE_ENTRY_SIZE];
    store64_order(e, pos, c->big_endian);
    if (os_file_pwrit(c->file, e, sizeof e,
                      (int64_t)(FCACHE_HEAD_SIZE + blk * FCACHE_ENTRY_SIZE)) != (int32_t)sizeof e)
        return disk_full(c, "pwrit error: ");
    c->table[blk] = pos;
    c->file_end = pos + bs;
    return 0;
}

int64_t cache_write(fcache *c, const void *buf, size_t len, uint64_t offset) {
    if (!check_align(c, len, offset) || !check_range(c, len, offset)) return -1;
    if (len == 0) return 0;
    if (!c->memory && c->new_file && write_new_file_head(c) < 0) return -1;
    const uint64_t bs = c->head.block_size;
    const uint8_t *src = static_cast<const uint8_t *>(buf);
    size_t done = 0;
    while (done < len) {
        uint64_t off = offset + done;
        uint64_t blk = off / bs, in = off % bs;
        uint64_t n = std::min<uint64_t>(bs - in, len - done);
        if (c->memory) {
            if (!c->mem[blk] && new_copy_memory(c, blk) < 0) return -1;
            memcpy(c->mem[blk].get() + in, src + done, n);
        } else if (!c->table[blk]) {
            if (new_copy_file(c, blk, src + done, in, n) < 0) return -1;
        } else if (os_file_pwrit(c->file, src + done, (uint32_t)n, (int64_t)(c->table[blk] + in)) !=
                   (int32_t)n) {
            return disk_full(c, "pwrit error: ");
        }
        done += n;
    }
    return (int64_t)len;
}

} // namespace

// ---- interface ---------------------------------------------------------------------------

fcache *libfcache_open(const fcache_params *p) noexcept {
    log_dbg(kTag, "==>\n");
    if (!p || !p->raw_name || !p->requested_name) {
        VERR_SET(p ? p->errp : nullptr, VERR_INVALID_PARAMETER, "invalid parameters");
        return nullptr;
    }
    std::unique_ptr<fcache> c(new (std::nothrow) fcache);
    if (!c) {
        VERR_SET(p->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    c->errp = p->errp;
    c->cache_read = p->cache_read;
    c->read_cache_limit = p->read_cache_limit;
    c->read_only = !(p->oflag & (OS_O_WO | OS_O_RW));
    c->mem_limit = kti_get_mem_cache_limit();
    // Each step records its own error; false ends the open.
    auto open_steps = [&] {
        std::vector<char> url(KTI_NAME_SIZE);
        if (open_raw(c.get(), p, url.data()) != 0) return false;
        const char *name = p->cache_file ? p->cache_file : "";
        if (strcmp(name, kMemoryName) == 0) {
            c->memory = true;
        } else {
            if (resolve_cache_path(c.get(), p, url.data()) != 0) return false;
            // Nothing is written for a read-only open.
            if (!p->project_path && !c->read_only && write_direct_project(c.get(), p, c->path) != 0)
                return false;
            log_dbg(kTag, "cache_file_real=[%s]\n", c->path.c_str());
            if (open_cache_file(c.get(), p->oflag) != 0) return false;
            if (!c->new_file && read_head(c.get()) != 0) return false;
        }
        if (alloc_table(c.get()) != 0) return false;
        if (c->file && !c->new_file && read_table(c.get()) != 0) return false;
        if (!c->memory) {
            c->scratch.reset(new (std::nothrow) uint8_t[c->head.block_size]);
            if (!c->scratch) {
                VERR_SET(c->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
                return false;
            }
        }
        return true;
    };
    bool opened = nothrow_or_else(open_steps, [&] {
        VERR_SET(p->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return false;
    });
    if (!opened) return nullptr;
    log_dbg(kTag, "cache_read=%d block_size=%d", c->cache_read, (int)c->head.block_size);
    return c.release();
}

int32_t libfcache_close(fcache *c) noexcept {
    log_dbg(kTag, "==>\n");
    delete c;
    return 0;
}

int64_t libfcache_pread(fcache *c, void *buf, size_t len, uint64_t offset) noexcept {
    if (!check_align(c, len, offset) || !check_range(c, len, offset)) return -1;
    const uint64_t bs = c->head.block_size;
    uint8_t *dst = static_cast<uint8_t *>(buf);
    // Copying reads into the cache needs somewhere to put them: memory, or a cache file of a
    // writable handle.
    const bool may_copy = c->cache_read && (c->memory || (c->file && !c->read_only));
    size_t done = 0;
    while (done < len) {
        uint64_t off = offset + done;
        uint64_t blk = off / bs, in = off % bs;
        uint64_t n = std::min<uint64_t>(bs - in, len - done);
        if (c->cached(blk)) {
            if (c->memory) {
                memcpy(dst + done, c->mem[blk].get() + in, n);
            } else {
                int32_t r =
                    os_file_pread(c->file, dst + done, (uint32_t)n, (int64_t)(c->table[blk] + in));
                if (r < 0 || (uint64_t)r != n) {
                    LOG2(LOG2_ERR | LOG2_ERRNO, kTag, "pread offset=%llilen=%d rlen=%d  error: ",
                         (long long)(c->table[blk] + in), (int)n, (int)r);
                    VERR_SET(c->errp, VERR_IO_NO_SUCH_DEVICE, "%s",
                             verr2str(VERR_IO_NO_SUCH_DEVICE));
                    return -1;
                }
            }
        } else {
            int32_t r = bd_pread(c->raw, dst + done, (uint32_t)n, (int64_t)off);
            if (r < 0 || (uint64_t)r != n) {
                verr_info_copy(c->errp, &c->raw->errp);
                return -1;
            }
            if (may_copy && (c->read_cache_limit == 0 || c->read_cached < c->read_cache_limit) &&
                cache_write(c, dst + done, (size_t)n, off) == (int64_t)n)
                c->read_cached += n;
        }
        done += n;
    }
    return (int64_t)len;
}

int64_t libfcache_pwrite(fcache *c, const void *buf, size_t len, uint64_t offset) noexcept {
    if (c->read_only) {
        VERR_SET(c->errp, VERR_ACCESS_DENIED, "the cache is open read-only");
        return -1;
    }
    return cache_write(c, buf, len, offset);
}

int32_t libfcache_sync(fcache *c) noexcept {
    if (!c->file) return 0;
    if (os_file_fsync2(c->file) < 0) {
        VERR_SET(c->errp, os_verr_get(errno), "sync [%s] failed [%s]", c->path.c_str(),
                 os_errno_str());
        return -1;
    }
    return 0;
}

uint64_t fcache_size(fcache *c) noexcept {
    return c->head.raw_size;
}

uint32_t fcache_sector_size(fcache *c) noexcept {
    return c->sector_size;
}
