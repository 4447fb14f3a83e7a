// The device list: walks /dev and the mounts, skips what must not be opened, asks each device
// for its size and sector size, and writes the "dev[N]" lines.

#include "liblsblk/lsblk/lsblk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "libpal/env/os_mem.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_stat.h"
#include "libpal/os/posix/os_blk_dev.h"
#include "libpal/os/posix/os_dev_info.h"
#include "libpal/os/posix/os_dir.h"
#include "libpal/os/posix/os_info.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "libvdev/vdev/vdev.h"
#include "liblog/log2.h"

namespace {

constexpr const char *kTag = "lsblk";
// Used only to open virtual test devices, which check_and_add reads through the file layer; real
// devices are queried without being opened with these flags.
constexpr uint32_t kOpenFlags = OS_O_RO | OS_O_POPEN; // 0x81
// A mounted file system reports its size in fragments rather than sectors, so its entry carries
// this fixed sector size instead of the device's own.
constexpr uint32_t kMountSectorSize = 512;
// Bounds a path built by hd_enmu_dir; a name that would not fit is skipped rather than cut, so a
// truncated path never reaches check_and_add.
constexpr size_t kPathMax = 4096;
// Never offered to check_and_add by the directory walk.
constexpr const char *kSkip1 = "/dev/bpsm0|/dev/audit*|/dev/dumpdev|/dev/stdin|/dev/stdout|"
                               "/dev/stderr|/dev/urandom|/dev/fd/*";
constexpr const char *kSkip2 = "/dev/mem|/dev/dsp0";

// Guards g_filt, because lsblk_filt_set and lsblk_filt_free may run while another thread lists
// devices; filtered holds it for its whole scan, so the patterns cannot be freed mid-match.
std::mutex g_filt_lock;
str_vector *g_filt;

// True when any stored pattern matches path; with no filter set, or an empty one, nothing is
// filtered, and a null item is skipped.
bool filtered(const char *path) {
    std::lock_guard<std::mutex> g(g_filt_lock);
    if (!g_filt) return false;
    for (uint32_t i = 0; i < g_filt->count; i++)
        if (g_filt->items[i] && pl_glob_imatch_list(path, g_filt->items[i])) return true;
    return false;
}

bool has_newline(const char *s) {
    return strchr(s, '\n') != nullptr;
}

bool rdev_listed(const lsblk_ctx *ctx, uint64_t rdev) {
    return std::find(ctx->rdevs.begin(), ctx->rdevs.end(), rdev) != ctx->rdevs.end();
}

// Records a mount source's device number so that the same disk, met later under another name, is
// dropped by check_and_add; a number already recorded is not pushed twice, and a source whose
// number cannot be read is listed but not remembered.
void remember_rdev(lsblk_ctx *ctx, const char *path) {
    uint64_t rdev;
    if (os_blk_rdev(path, &rdev) == 0 && !rdev_listed(ctx, rdev)) ctx->rdevs.push_back(rdev);
}

// Callback of os_mount_walk; it returns 0 in every case, so one unusable mount never stops the
// walk over the rest.
int32_t add_mount(const os_mount_entry *m, void *user) {
    auto *ctx = static_cast<lsblk_ctx *>(user);
    if (strncmp(m->source, "/dev", 4) != 0) return 0;
    // Only sources under /dev are asked: statvfs may hang on a dead network mount.
    os_statvfs_info vfs;
    if (os_statvfs(m->dir, &vfs) != 0) return 0;
    // For example, 1000 blocks with a 4096-byte fragment size give len 4096000; a file system that
    // reports no blocks is not listed.
    uint64_t len = vfs.blocks * vfs.frsize;
    if (len == 0) return 0;
    auto d = std::make_unique<lsblk_dev>();
    d->len = len;
    d->free_bytes = vfs.bfree * vfs.frsize;
    d->ssize = kMountSectorSize;
    d->spare = UINT32_MAX;
    str_safecopy2(d->mnt_type, sizeof d->mnt_type, m->type);
    str_safecopy2(d->mnt_dir, sizeof d->mnt_dir, m->dir);
    os_dev_get_desc(d->model, sizeof d->model, m->source);
    // The number is remembered only when this call wrote the entry, so a source refused for its
    // name leaves other names of the disk free to be listed.
    if (lsblk_dev_add(ctx, m->source, d.get())) remember_rdev(ctx, m->source);
    return 0;
}

} // namespace

// The needle spans the whole name line, so "/dev/ada0" does not match a line for "/dev/ada0p1"; a
// null text or name gives 0.
int32_t lsblk_dev_exists(const char *text, const char *name) noexcept {
    if (!text || !name) return 0;
    std::string needle = std::string("].name=[") + name + "]\n";
    return strstr(text, needle.c_str()) ? 1 : 0;
}

// The lines go out in the header's fixed order under index ctx->count, and the count grows only
// after the last one, so indexes run 0, 1, 2 without gaps; a refused or duplicate name writes
// nothing.
int32_t lsblk_dev_add(lsblk_ctx *ctx, const char *name, const lsblk_dev *dev) noexcept {
    if (!ctx || !ctx->text || !name || !dev) return 0;
    if (!name[0] || strchr(name, ']') || has_newline(name) || has_newline(dev->model) ||
        has_newline(dev->mnt_type) || has_newline(dev->mnt_dir)) {
        log_verb(kTag, "name [%s] left out\n", name);
        return 0;
    }
    // The first add of a name wins, so the order of callers decides which data a name carries.
    if (lsblk_dev_exists(ctx->text->text, name)) return 0;
    int n = ctx->count;
    str_buf *b = ctx->text;
    str_buf_printf(b, "dev[%d].name=[%s]\n", n, name);
    str_buf_printf(b, "dev[%d].len=[%lld]\n", n, static_cast<long long>(dev->len));
    str_buf_printf(b, "dev[%d].ssize=[%d]\n", n, static_cast<int>(dev->ssize));
    // The line is omitted when the value is unknown, so a reader must treat this key as optional.
    if (dev->free_bytes != LSBLK_FREE_UNKNOWN)
        str_buf_printf(b, "dev[%d].free_bytes=[%lld]\n", n,
                       static_cast<long long>(dev->free_bytes));
    if (dev->mnt_type[0]) str_buf_printf(b, "dev[%d].mnt_type=[%s]\n", n, dev->mnt_type);
    if (dev->mnt_dir[0]) str_buf_printf(b, "dev[%d].mnt_dir=[%s]\n", n, dev->mnt_dir);
    if (dev->model[0]) str_buf_printf(b, "dev[%d].model=[%s]\n", n, dev->model);
    ctx->count++;
    return 1;
}

// The cheap text checks run before any device access, so a filtered or already listed path is
// never touched.
int32_t check_and_add(lsblk_ctx *ctx, const char *path) noexcept {
    if (!ctx || !path) return 0;
    log_verb(kTag, "open [%s]\n", path);
    if (filtered(path)) {
        log_verb(kTag, "lsblk_filt_drop return!!\n");
        return 0;
    }
    if (lsblk_dev_exists(ctx->text ? ctx->text->text : nullptr, path)) return 0;
    if (strchr(path, ']') || has_newline(path)) {
        log_verb(kTag, "name [%s] left out\n", path);
        return 0;
    }
    os_file_info info{};
    uint64_t rdev = 0;
    bool is_blk = false;
    // A name the vdev layer knows is handled as virtual, even when a node of that name exists.
    if (vdev_get(path)) {
        // A virtual test device lives in the file layer only.
        os_file *f = os_file_open(path, kOpenFlags);
        if (!f) {
            log_verb(kTag, "open %s error: %s\n", path, strerror(errno));
            return 0;
        }
        bool ok = os_file_get_info(f, &info);
        os_file_close(f);
        if (!ok) {
            log_verb(kTag, "dev get_info failed\n");
            return 0;
        }
    } else {
        // Everything else must be block-special before it is opened: opening other device
        // nodes has effects (a watchdog arms itself, a terminal becomes the controlling one).
        os_blk_dev_info bi;
        if (os_blk_dev_query(path, &bi) != 0) {
            log_verb(kTag, "open %s error: %s\n", path, strerror(errno));
            return 0;
        }
        is_blk = true;
        rdev = bi.rdev;
        info.type = OS_FILE_TYPE_BLK;
        info.size = bi.size;
        info.block_size = bi.sector_size;
        str_safecopy2(info.desc, sizeof info.desc, bi.desc);
    }
    log_verb(kTag, "type=0x%x len=%lld ssize=%d\n", info.type, static_cast<long long>(info.size),
             static_cast<int>(info.block_size));
    // Devices of zero length are not listed.
    if (info.size == 0) {
        log_verb(kTag, "dev len=0 return\n");
        return 0;
    }
    if (info.type == OS_FILE_TYPE_DIR) {
        log_verb(kTag, "dev is dir return\n");
        return 0;
    }
    // The same disk under another name (a link in /dev/disk/by-id, a mapper name).
    if (is_blk && rdev_listed(ctx, rdev)) return 0;
    // The number check happens only after the size and type checks, so a dropped duplicate has
    // already been queried once.
    auto d = std::make_unique<lsblk_dev>();
    d->len = info.size;
    d->ssize = info.block_size;
    d->spare = UINT32_MAX;
    // The value stays unknown unless the device reports a mount directory whose file system
    // answers os_fs_get_info.
    d->free_bytes = LSBLK_FREE_UNKNOWN;
    str_safecopy2(d->model, sizeof d->model, info.desc);
    os_dev_get_prop(path, "mnt_type", d->mnt_type, sizeof d->mnt_type);
    os_dev_get_prop(path, "mnt_dir", d->mnt_dir, sizeof d->mnt_dir);
    if (d->mnt_dir[0]) {
        os_fs_info fs;
        if (os_fs_get_info(d->mnt_dir, &fs) == 0) d->free_bytes = fs.free_bytes;
    }
    int32_t added = lsblk_dev_add(ctx, path, d.get());
    // Virtual devices have no device number and are never recorded; a block device's number cannot
    // already be in the list, because a listed number returned earlier.
    if (added && is_blk) ctx->rdevs.push_back(rdev);
    log_verb(kTag, "<==\n");
    return added;
}

// Recurses into each real subdirectory; the result of a recursive call is ignored, so an
// unreadable subdirectory is skipped while its siblings are still walked.
int32_t hd_enmu_dir(lsblk_ctx *ctx, const char *dir) noexcept {
    if (!ctx || !dir) return -1;
    log_verb(kTag, "[%s] ==>", dir);
    os_dir *d = os_dir_open(dir);
    if (!d) return -1;
    while (os_dir_entry *e = os_readdir(d)) {
        if (!strcmp(e->name, ".") || !strcmp(e->name, "..")) continue;
        char path[kPathMax];
        // A separator is added only when dir lacks one: "/dev" and "/dev/" with entry "ada0" both
        // give "/dev/ada0".
        if (snprintf(path, sizeof path, "%s%s%s", dir,
                     dir[0] && dir[strlen(dir) - 1] == '/' ? "" : "/",
                     e->name) >= static_cast<int>(sizeof path))
            continue;
        // The skip lists are checked before lstat, so the nodes they name are not even examined.
        if (pl_glob_match_list(path, kSkip1) || pl_glob_match_list(path, kSkip2)) continue;
        os_file_stat st;
        // Only a real directory is descended; a link to a directory, or a path lstat cannot read,
        // goes to check_and_add, whose block query decides.
        if (os_lstat(path, &st) == 0 && (st.type & 0xff) == OS_DIRENT_DIR &&
            !(st.type & OS_DIRENT_LINK))
            hd_enmu_dir(ctx, path);
        else
            check_and_add(ctx, path);
    }
    os_dir_close(d);
    return 0;
}

// Mounts come first, so a mounted device's entry carries its mount data, and the block-class pass
// then finds that name or device number already listed.
int32_t bsd_lsblk(lsblk_ctx *ctx) noexcept {
    if (!ctx) return 0;
    log_verb(kTag, "==>");
    // A failed mount walk is only logged; the block-class pass still runs.
    if (os_mount_walk(OS_MOUNTINFO, add_mount, ctx) < 0)
        log2_print(nullptr, LOG2_ERR | LOG2_ERRNO, kTag, __FILE__, __LINE__, "add_partititons",
                   "mountinfo");
    // The block devices the kernel knows, instead of every node under /dev.
    str_vector *names = str_vector_new(STR_VECTOR_OWN);
    if (names && os_blk_class_names(OS_SYS_CLASS_BLOCK, names) >= 0) {
        for (uint32_t i = 0; i < names->count; i++)
            check_and_add(ctx, names->items[i]);
    }
    str_vector_free(names);
    log_verb(kTag, "<==");
    return 0;
}

// The order is mounts, the block class, the two fixed names, then virtual devices; each later pass
// skips whatever an earlier one listed by name or device number.
char *lsblk_get() noexcept {
    lsblk_ctx ctx{};
    ctx.text = str_buf_new();
    if (!ctx.text) return nullptr;
    // An exception (from an allocation or from recording a device number) stops the listing, and
    // the text built up to that point is returned.
    try {
        bsd_lsblk(&ctx);
        check_and_add(&ctx, "/dev/ram");
        check_and_add(&ctx, "/dev/pmem");
        log_verb(kTag, "==>\n");
        str_vector *names = vdev_names();
        for (uint32_t i = 0; names && i < names->count; i++)
            check_and_add(&ctx, names->items[i]);
        str_vector_free(names);
    } catch (const std::exception &) {
        // A device that could not be remembered is simply listed as far as it got.
    }
    return str_buf_detach(ctx.text);
}

// Replaces the whole pattern set; null patterns leave it empty, so nothing is filtered, and 0 is
// returned even when the vector cannot be created.
int32_t lsblk_filt_set(const char *patterns) noexcept {
    std::lock_guard<std::mutex> g(g_filt_lock);
    if (!g_filt) g_filt = str_vector_new(STR_VECTOR_OWN | STR_VECTOR_NOCASE | STR_VECTOR_UNIQUE);
    if (!g_filt) return 0;
    str_vector_clear(g_filt);
    if (patterns) str_vector_split(patterns, "|", g_filt);
    return 0;
}

// After this, filtered finds no vector and filters nothing; a later lsblk_filt_set creates a new
// one.
int32_t lsblk_filt_free() noexcept {
    std::lock_guard<std::mutex> g(g_filt_lock);
    str_vector_free(g_filt);
    g_filt = nullptr;
    return 0;
}
