// The file layer's calls: path forms resolved, the file's kind chosen (registered probes,
// device names, local files), and every operation forwarded through the kind's table.

#include "libpal/os/os_file.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "libpal/env/os_mem.h"
#include "libpal/os/pl_assert.h"
#include "libpal/os/posix/os_dev_info.h"
#include "libpal/os/posix/os_local_file.h"
#include "libpal/os/posix/os_peer_file.h"
#include "libpal/os/posix/os_std_file.h"
#include "libpal/os/posix/os_xattr.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "liblog/log2.h"

namespace {

// Size of every resolved-path buffer; a longer path fails to copy and the open fails with
// ENAMETOOLONG.
constexpr size_t kPathMax = 4096;
// Sparse writes classify data in pieces of this many bytes. A piece counts as zero only when every
// byte is zero, so a mixed piece is written as data.
constexpr uint32_t kSparsePiece = 65536;
constexpr uint32_t kMaxTransfer = 0x7ffff000; // the kernel's longest single transfer
// Number of probe slots; once all are taken, os_file_register_probe returns -1.
constexpr int kMaxProbes = 4;

// Filled by compare-and-swap in os_file_register_probe and read with acquire loads in choose_kind,
// so a probe is seen fully built. The shown code never empties a slot.
std::atomic<os_file_probe *> g_probes[kMaxProbes];

// Slashes are turned to backslashes before the exact, case-sensitive compare, so the name matches
// in either slash form; resolve_path then maps it to /dev/pmem before any cleaning.
bool is_physical_memory(const char *path) {
    std::string t(path);
    for (char &c : t)
        if (c == '/') c = '\\';
    return t == "\\\\.\\PhysicalMemory";
}

// Resolves the path forms into out (kPathMax bytes); false when the path does not fit.
bool resolve_path(const char *path, uint32_t flags, char *out) {
    if (is_physical_memory(path)) {
        str_safecopy(out, kPathMax, "/dev/pmem");
        return true;
    }
    // The strict copy empties a path that does not fit, and the open then fails.
    if (str_safecopy(out, kPathMax, path) != 0 || out[0] == 0) {
        // Tells the two empty results apart: a non-empty path that came back empty did not fit,
        // while an empty path gets ENOENT.
        errno = out[0] == 0 && path[0] != 0 ? ENAMETOOLONG : ENOENT;
        return false;
    }
    if (!(flags & OS_O_NAME_NO_FMT)) path_clean(out);
    // "file:\\" (in either slash form) and a following "\?\" are dropped.
    std::string b(out);
    for (char &c : b)
        if (c == '/') c = '\\';
    if (b.compare(0, 7, "file:\\\\") == 0) {
        b.erase(0, 7);
        if (b.compare(0, 3, "\\?\\") == 0) b.erase(0, 3);
        for (char &c : b)
            if (c == '\\') c = '/';
        str_safecopy(out, kPathMax, b.c_str());
    }
    if (out[0] == 0) {
        errno = ENOENT;
        return false;
    }
    return true;
}

// Exact, case-sensitive match of the name after the device prefix. "file" selects the local kind,
// and an unknown name gives null.
const os_file_ops *kind_of_dev_name(const char *rest) {
    static const struct {
        const char *name;
        const os_file_ops *ops;
    } kinds[] = {
        {"file", &g_os_file_local_ops},    {"stdin", &g_os_file_stdin_ops},
        {"stdout", &g_os_file_stdout_ops}, {"stderr", &g_os_file_stderr_ops},
        {"null", &g_os_file_null_ops},     {"zero", &g_os_file_zero_ops},
        {"random", &g_os_file_random_ops},
    };
    for (const auto &k : kinds)
        if (strcmp(rest, k.name) == 0) return k.ops;
    return nullptr;
}

const os_file_ops *choose_kind(const char *path) {
    // Probes are asked in slot order, and the first table returned wins over every later rule.
    for (auto &slot : g_probes) {
        os_file_probe *p = slot.load(std::memory_order_acquire);
        if (p && p->find) {
            if (const os_file_ops *ops = p->find(path)) return ops;
        }
    }
    // A client's name is the system's file, judged as any other: /dev/stdin, /dev/zero and
    // the like are character devices to a client, never the service's own streams.
    if (os_peer_files_active()) return &g_os_file_local_ops;
    // Needs more than five characters, a slash or backslash in the first and fifth positions, and
    // "dev" in any case between them. "/dev/stdin" and "\DEV\null" pick their streams. "/dev/sda"
    // matches no name and falls to a local file. "/dev/" alone is too short.
    if (strlen(path) > 5 && (path[0] == '/' || path[0] == '\\') &&
        strncasecmp(path + 1, "dev", 3) == 0 && (path[4] == '/' || path[4] == '\\')) {
        if (const os_file_ops *ops = kind_of_dev_name(path + 5)) return ops;
    }
    return &g_os_file_local_ops;
}

// Zero-filled, so the handle is 0, with no table, name or private procedures, and sparse mode
// stays off until finish_open sets these.
os_file *new_record() {
    return static_cast<os_file *>(os_malloc0(sizeof(os_file)));
}

void free_record(os_file *f) {
    // errno is saved around the frees, so a failing open or close reports its own reason rather
    // than one from the release.
    int eno = errno;
    os_free(f->name);
    os_free(f);
    errno = eno;
}

// Owns a record until the open hands it to the caller; releasing it keeps errno.
struct record_free {
    void operator()(os_file *f) const noexcept { free_record(f); }
};
using record_ptr = std::unique_ptr<os_file, record_free>;
using path_buf = std::unique_ptr<char, os_free_deleter>;

// Every open starts with a fresh record; null with errno set on failure.
record_ptr open_record(const char *path) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    record_ptr f(new_record());
    if (!f) errno = ENOMEM;
    return f;
}

// The path resolved into a new buffer of kPathMax bytes; null with errno set on failure.
path_buf resolve_new(const char *path, uint32_t flags) {
    path_buf out(static_cast<char *>(os_malloc(kPathMax)));
    if (!out) {
        errno = ENOMEM;
    } else if (!resolve_path(path, flags, out.get())) {
        int eno = errno;
        out.reset();
        errno = eno;
    }
    return out;
}

// Compares eight bytes at a time through memcpy, which needs no alignment, then checks the
// remainder byte by byte. For n = 13, one word covers bytes 0..7 and bytes 8..12 are checked
// singly.
bool all_zero(const uint8_t *p, size_t n) {
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
        uint64_t w;
        memcpy(&w, p + i, sizeof w);
        if (w) return false;
    }
    for (; i < n; i++)
        if (p[i]) return false;
    return true;
}

// Sparse positional write: data runs go to the kind's pwrit, zero runs to a range write, so
// that a kind that can leave holes does so.
int32_t sparse_pwrit(os_file *ctx, const void *buf, uint32_t len, int64_t off) {
    if (off == -1) {
        log_err("pal", "sparse off=-1 not support!\n");
        return -1;
    }
    // Both slots are needed: data runs go to pwrit and zero runs go to the range ioctl.
    chk_assert(ctx->ops->pwrit, -1);
    chk_assert(ctx->ops->ioctl, -1);
    if (!buf && len) {
        errno = EFAULT;
        return -1;
    }
    // The count must fit the int32 result: a longer request is written short, as the kernel
    // itself does.
    if (len > kMaxTransfer) len = kMaxTransfer;
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    uint32_t run_start = 0;
    // run_zero is -1 before the first piece, then 1 for a run of zero pieces and 0 for a run of
    // data pieces. run_start is where the current run began.
    int run_zero = -1; // -1 no run yet
    int64_t done = 0;
    auto flush = [&](uint32_t end) -> bool {
        // Nothing is written before the first piece or for an empty run, so a zero-length request
        // returns 0.
        if (run_zero < 0 || end == run_start) return true;
        uint32_t n = end - run_start;
        if (run_zero) {
            os_file_range r{p + run_start, off + run_start, n};
            // A zero run is handed over as a range with its data pointer. The kind's ioctl decides
            // how to store it, and a false result fails the whole write.
            if (!ctx->ops->ioctl(ctx->handle, OS_FILE_WRITE_RANGE, &r, sizeof r)) return false;
        } else {
            uint32_t at = 0;
            // Short writes resume at the next byte. A 0 result sets EIO so the loop cannot spin,
            // and a negative result keeps the kind's errno.
            while (at < n) {
                int32_t w =
                    ctx->ops->pwrit(ctx->handle, p + run_start + at, n - at, off + run_start + at);
                if (w <= 0) {
                    if (w == 0) errno = EIO; // no progress: never spin
                    return false;
                }
                at += static_cast<uint32_t>(w);
            }
        }
        done += n;
        return true;
    };
    // Example: len 200000 with the second and third pieces zero gives pieces at 0, 65536, 131072
    // and 196608, the last holding 3392 bytes. At 65536 the data run 0..65536 goes to pwrit. At
    // 196608 the zero run of 131072 bytes goes to the ioctl. The final flush writes
    // 196608..200000.
    for (uint32_t pos = 0; pos < len;) {
        uint32_t n = len - pos < kSparsePiece ? len - pos : kSparsePiece;
        int zero = all_zero(p + pos, n) ? 1 : 0;
        // A run ends when a piece's kind differs from the run's; the finished run is written
        // before the new one starts.
        if (zero != run_zero) {
            // A failure returns -1 even when earlier runs were already written, and the sparse end
            // is left unchanged.
            if (!flush(pos)) return -1;
            run_start = pos;
            run_zero = zero;
        }
        pos += n;
    }
    if (!flush(len)) return -1;
    // The sparse end only grows, so a later write below it keeps the higher mark.
    if (off + done > ctx->sparse_end) ctx->sparse_end = off + done;
    return static_cast<int32_t>(done);
}

// Sparse mode: every write form moves the sparse end.
void sparse_note_end(os_file *ctx, int64_t end) {
    if (end > ctx->sparse_end) ctx->sparse_end = end;
}

// Closing may extend the file to the sparse end, never cut it: another handle may have
// written beyond it, and a resize must survive. False when the extension or the sync failed,
// so that the close does not report data as safe that may not be.
bool sparse_close(os_file *ctx) {
    bool ok = true;
    // A kind without a size slot, or a failed size query, skips the extension; the sync still
    // runs.
    int64_t size = ctx->ops->size ? ctx->ops->size(ctx->handle) : -1;
    if (size >= 0 && size < ctx->sparse_end && ctx->ops->truncate)
        ok = ctx->ops->truncate(ctx->handle, ctx->sparse_end);
    // A failed sync also marks the close as failed, with errno from the sync.
    if (ctx->ops->sync && !ctx->ops->sync(ctx->handle)) ok = false;
    return ok;
}

// Binds the driver's open handle to the record and hands the record to the caller; on failure
// the handle is closed, the record released and errno tells why.
os_file *finish_open(record_ptr f, const os_file_ops *ops, os_fh h, const char *name,
                     size_t name_len, uint32_t flags) {
    int eno = 0;
    f->handle = h;
    f->ops = ops;
    // name_len includes the terminator. For a NUL-separated path it is the whole block, so every
    // item is kept.
    f->name = static_cast<char *>(os_memdup(name, name_len));
    if (!f->name) {
        eno = ENOMEM;
    } else if ((flags & OS_O_SPARSE_W) && (flags & (OS_O_WO | OS_O_RW)) && ops->ioctl &&
               ops->ioctl(h, OS_FILE_SPARSE_SUPPORT, nullptr, 0)) {
        // Sparse mode starts only for a write-capable open with OS_O_SPARSE_W on a kind that
        // reports support. Its mark starts at the file's current size. A failed size query fails
        // the open with that errno, or with EIO.
        int64_t size = ops->size ? ops->size(h) : -1;
        if (size < 0) {
            eno = errno ? errno : EIO;
        } else {
            f->sparse = 1;
            f->sparse_end = size;
        }
    }
    // On success the caller owns the record and its handle. Otherwise the handle is closed, errno
    // is set, and the record's deleter frees it on return while keeping errno.
    if (eno == 0) return f.release();
    if (ops->exit) ops->exit(h);
    errno = eno;
    return nullptr;
}

// The end of an open by a resolved path: a driver that failed without a reason reports EIO.
os_file *open_handle(record_ptr f, const os_file_ops *ops, os_fh h, const char *resolved,
                     uint32_t flags) {
    // A zero handle means the driver failed. The callers clear errno before init, so a driver that
    // set no reason shows as EIO.
    if (!h) {
        if (!errno) errno = EIO;
        return nullptr;
    }
    return finish_open(std::move(f), ops, h, resolved, strlen(resolved) + 1, flags);
}

void fill_verr(verr_info *errp, int eno) {
    VERR_SET(errp, os_verr_get(eno), "%s", os_errno_msg(eno));
}

} // namespace

os_file *os_file_open(const char *path, uint32_t flags) noexcept {
    record_ptr f = open_record(path);
    if (!f) return nullptr;
    // With OS_O_NAME_ZZ_END the path is a NUL-separated list. For example, "disk\0X\0attr\0\0"
    // splits into three items and opens through the xattr kind with "attr" as its argument. A
    // missing third item is passed as an empty string.
    if (flags & OS_O_NAME_ZZ_END) {
        char *items[3] = {};
        uint32_t total = 0;
        int32_t n = str_split_zz(path, items, 3, &total);
        if (n <= 0) {
            os_verr_set(VERR_INVALID_PARAMETER);
            return nullptr;
        }
        if (n > 1) {
            // Only "X" is accepted as the second item; any other value is reported as not
            // supported.
            if (strcmp(items[1], "X") != 0) {
                os_verr_set(VERR_NOT_SUPPORTED);
                return nullptr;
            }
            const os_file_ops *ops = &g_os_file_xattr_ops;
            os_fh h = ops->init_zz(items[0], "X", n > 2 ? items[2] : "", flags);
            if (!h) return nullptr;
            return finish_open(std::move(f), ops, h, path, total, flags);
        }
    }
    // A single-item list falls through here and is read as a plain path up to its first NUL.
    path_buf resolved = resolve_new(path, flags);
    if (!resolved) return nullptr;
    const os_file_ops *ops = choose_kind(resolved.get());
    if (!ops->init) {
        os_verr_set(VERR_NOT_SUPPORTED);
        return nullptr;
    }
    // Cleared so that open_handle can tell when a driver failed without setting errno.
    errno = 0;
    os_fh h = ops->init(resolved.get(), flags);
    return open_handle(std::move(f), ops, h, resolved.get(), flags);
}

os_file *os_file_open2s(const char *path, uint32_t flags, verr_info *errp) noexcept {
    os_file *f = os_file_open(path, flags);
    if (!f) {
        // errno is kept across VERR_SET so the caller still sees the open's reason.
        int eno = errno;
        // A client's file refused by the judge: its reason names the path and what it is.
        VERR_SET(errp, os_verr_get(eno), "%s", os_file_open_error_text(eno));
        errno = eno;
    }
    return f;
}

uint32_t os_file_disp_to_flags(uint32_t access, uint32_t disposition) noexcept {
    uint32_t flags = 0;
    // Read or execute access gives RO, or RW when write is also set. Write alone gives WO, and
    // neither adds no access flag. Example: 0xC0000000 gives OS_O_RW.
    const uint32_t rd = 0x80000000u, wr = 0x40000000u, ex = 0x20000000u;
    if (access & (rd | ex))
        flags = (access & wr) ? OS_O_RW : OS_O_RO;
    else if (access & wr)
        flags = OS_O_WO;
    // Disposition 1 adds CREAT|EXCL, 2 adds CREAT|TRUNC, 4 adds CREAT and 5 adds TRUNC. Value 3
    // and any other value add nothing.
    switch (disposition) {
    case 1:
        flags |= OS_O_CREAT | OS_O_EXCL;
        break;
    case 2:
        flags |= OS_O_CREAT | OS_O_TRUNC;
        break;
    case 4:
        flags |= OS_O_CREAT;
        break;
    case 5:
        flags |= OS_O_TRUNC;
        break;
    default:
        break;
    }
    return flags;
}

os_file *os_file_open_disp(const char *path, uint32_t access, uint32_t share, const void *security,
                           uint32_t disposition, uint32_t attributes) noexcept {
    (void)security;
    record_ptr f = open_record(path);
    if (!f) return nullptr;
    // With flags 0 the path is always cleaned. The record never goes sparse, because open_handle
    // passes 0.
    path_buf resolved = resolve_new(path, 0);
    if (!resolved) return nullptr;
    const os_file_ops *ops = choose_kind(resolved.get());
    os_fh h = 0;
    errno = 0;
    // The kind's own disposition open wins. Otherwise the pair is converted for init, and with
    // neither the handle stays 0, so the open fails.
    if (ops->init_disp)
        h = ops->init_disp(resolved.get(), access, share, disposition, attributes);
    else if (ops->init)
        h = ops->init(resolved.get(), os_file_disp_to_flags(access, disposition));
    else
        os_verr_set(VERR_NOT_SUPPORTED);
    return open_handle(std::move(f), ops, h, resolved.get(), 0);
}

int os_pflags_to_sys(uint32_t pflags) noexcept {
    int fl = 0;
    // Access comes from the low two bits: 1 is write-only, 2 is read-write, and 0 and 3 are
    // read-only. OS_PO_DIRECT has no system counterpart here.
    switch (pflags & 3) {
    case 1:
        fl = O_WRONLY;
        break;
    case 2:
        fl = O_RDWR;
        break;
    default:
        fl = O_RDONLY;
        break;
    }
    if (pflags & OS_PO_CREAT) fl |= O_CREAT;
    if (pflags & OS_PO_APPEND) fl |= O_APPEND;
    if (pflags & OS_PO_TRUNC) fl |= O_TRUNC;
    if (pflags & OS_PO_EXCL) fl |= O_EXCL;
    if (pflags & OS_PO_NOFOLLOW) fl |= O_NOFOLLOW;
    if (pflags & OS_PO_NONBLOCK) fl |= O_NONBLOCK;
    if (pflags & OS_PO_SYNC) fl |= O_SYNC;
    if (pflags & OS_PO_DIRECTORY) fl |= O_DIRECTORY;
    if (pflags & OS_PO_CLOEXEC) fl |= O_CLOEXEC;
    return fl;
}

uint32_t os_sys_to_pflags(int fl) noexcept {
    uint32_t p = 0;
    switch (fl & O_ACCMODE) {
    case O_WRONLY:
        p = OS_PO_WRONLY;
        break;
    case O_RDWR:
        p = OS_PO_RDWR;
        break;
    default:
        break;
    }
    if (fl & O_CREAT) p |= OS_PO_CREAT;
    if (fl & O_APPEND) p |= OS_PO_APPEND;
    if (fl & O_TRUNC) p |= OS_PO_TRUNC;
    if (fl & O_EXCL) p |= OS_PO_EXCL;
    if (fl & O_NOFOLLOW) p |= OS_PO_NOFOLLOW;
    if (fl & O_NONBLOCK) p |= OS_PO_NONBLOCK;
    // Tested as a whole mask, so flags holding only part of O_SYNC's bits do not count as sync;
    // O_DSYNC alone is such a case where O_SYNC includes it.
    if ((fl & O_SYNC) == O_SYNC) p |= OS_PO_SYNC;
    if (fl & O_DIRECTORY) p |= OS_PO_DIRECTORY;
    if (fl & O_CLOEXEC) p |= OS_PO_CLOEXEC;
    return p;
}

os_file *os_file_open_raw(const char *path, uint32_t pflags, uint32_t mode) noexcept {
    record_ptr f = open_record(path);
    if (!f) return nullptr;
    path_buf resolved = resolve_new(path, 0);
    if (!resolved) return nullptr;
    const os_file_ops *ops = choose_kind(resolved.get());
    os_fh h = 0;
    errno = 0;
    // A kind with init_raw gets the system flags and the mode unchanged.
    if (ops->init_raw) {
        h = ops->init_raw(resolved.get(), os_pflags_to_sys(pflags), mode);
    } else if (ops->init) {
        // Without init_raw, the portable flags are mapped onto open flags. Access 3 reads as RO
        // and OS_O_POPEN is always added. EXCL, NOFOLLOW, NONBLOCK, DIRECTORY, CLOEXEC and the
        // mode are dropped.
        static const uint32_t access[4] = {OS_O_RO, OS_O_WO, OS_O_RW, OS_O_RO};
        uint32_t flags = access[pflags & 3] | OS_O_POPEN;
        if (pflags & OS_PO_CREAT) flags |= OS_O_CREAT;
        if (pflags & OS_PO_APPEND) flags |= OS_O_APPEND;
        if (pflags & OS_PO_TRUNC) flags |= OS_O_TRUNC;
        if (pflags & OS_PO_DIRECT) flags |= OS_O_DIRECT;
        if (pflags & OS_PO_SYNC) flags |= OS_O_SYNC;
        h = ops->init(resolved.get(), flags);
    } else {
        os_verr_set(VERR_NOT_SUPPORTED);
    }
    return open_handle(std::move(f), ops, h, resolved.get(), 0);
}

bool os_file_close(os_file *ctx) noexcept {
    if (!ctx) return false;
    chk_assert(ctx->ops->exit, false);
    bool tail_ok = true;
    int tail_eno = 0;
    // The sparse tail runs first, while the handle is still open.
    if (ctx->sparse && !sparse_close(ctx)) {
        tail_ok = false;
        tail_eno = errno;
    }
    // The kind's exit always runs, and its failure reason wins over the sparse tail's. The tail's
    // reason is reported only when exit itself succeeded.
    bool ok = ctx->ops->exit(ctx->handle);
    int eno = errno;
    if (ok && !tail_ok) {
        ok = false;
        eno = tail_eno;
    }
    // Removal by name comes after exit, and its outcome is not checked; errno is restored from eno
    // afterwards.
    if (ctx->delete_on_close && ctx->name) remove(ctx->name);
    if (!ok) {
        errno = eno;
        LOG2(LOG2_ERR | LOG2_ERRNO, "pal", "close [%s] error: ", ctx->name ? ctx->name : "");
    }
    // The record is freed whether or not the close succeeded, so ctx must not be used again.
    free_record(ctx);
    errno = eno;
    return ok;
}

int32_t os_file_close2(os_file *f) noexcept {
    return os_file_close(f) ? 0 : -1;
}

int32_t os_file_read(os_file *ctx, void *buf, uint32_t len) noexcept {
    chk_assert(ctx, -1);
    // A private read procedure set by os_file_set_std_fd_proc replaces the table's for this record
    // only.
    os_file_read_fn read = ctx->read_proc ? ctx->read_proc : ctx->ops->read;
    chk_assert(read, -1);
    return read(ctx->handle, buf, len);
}

int32_t os_file_write(os_file *ctx, const void *buf, uint32_t len) noexcept {
    chk_assert(ctx, -1);
    os_file_writ_fn writ = ctx->writ_proc ? ctx->writ_proc : ctx->ops->writ;
    chk_assert(writ, -1);
    if (__builtin_expect(ctx->sparse, 0)) {
        log_verb("pal", "sparse mode: sequential write\n");
        int32_t r = writ(ctx->handle, buf, len);
        // A sequential write moves the sparse mark to the kind's position after the write, and
        // only when the kind has an offset slot.
        if (r > 0 && ctx->ops->offset) sparse_note_end(ctx, ctx->ops->offset(ctx->handle));
        return r;
    }
    return writ(ctx->handle, buf, len);
}

int32_t os_file_pread(os_file *ctx, void *buf, uint32_t len, int64_t off) noexcept {
    chk_assert(ctx, -1);
    chk_assert(ctx->ops->pread, -1);
    return ctx->ops->pread(ctx->handle, buf, len, off);
}

int32_t os_file_pwrit(os_file *ctx, const void *buf, uint32_t len, int64_t off) noexcept {
    chk_assert(ctx, -1);
    chk_assert(ctx->ops->pwrit, -1);
    // Sparse records go through sparse_pwrit, which splits the buffer into zero and data runs.
    if (__builtin_expect(ctx->sparse, 0)) return sparse_pwrit(ctx, buf, len, off);
    return ctx->ops->pwrit(ctx->handle, buf, len, off);
}

int32_t os_file_readv(os_file *ctx, const os_iovec *list, int32_t n) noexcept {
    chk_assert(ctx, -1);
    chk_assert(ctx->ops->readv, -1);
    return ctx->ops->readv(ctx->handle, list, n);
}

int32_t os_file_writv(os_file *ctx, const os_iovec *list, int32_t n) noexcept {
    chk_assert(ctx, -1);
    chk_assert(ctx->ops->writv, -1);
    if (__builtin_expect(ctx->sparse, 0)) {
        log_verb("pal", "sparse mode: sequential vector write\n");
        int32_t r = ctx->ops->writv(ctx->handle, list, n);
        if (r > 0 && ctx->ops->offset) sparse_note_end(ctx, ctx->ops->offset(ctx->handle));
        return r;
    }
    return ctx->ops->writv(ctx->handle, list, n);
}

int32_t os_file_preadv(os_file *ctx, const os_iovec *list, int32_t n, int64_t off) noexcept {
    chk_assert(ctx, -1);
    chk_assert(ctx->ops->preadv, -1);
    return ctx->ops->preadv(ctx->handle, list, n, off);
}

int32_t os_file_pwritv(os_file *ctx, const os_iovec *list, int32_t n, int64_t off) noexcept {
    chk_assert(ctx, -1);
    chk_assert(ctx->ops->pwritv, -1);
    if (__builtin_expect(ctx->sparse, 0)) {
        log_verb("pal", "sparse mode: vector write without zero runs\n");
        int32_t r = ctx->ops->pwritv(ctx->handle, list, n, off);
        // Vector writes are passed whole, without zero-run detection; the mark moves to off plus
        // the bytes written.
        if (r > 0) sparse_note_end(ctx, off + r);
        return r;
    }
    return ctx->ops->pwritv(ctx->handle, list, n, off);
}

int64_t os_file_seek(os_file *ctx, int64_t off, int32_t whence) noexcept {
    chk_assert(ctx, -1);
    chk_assert(ctx->ops->seek, -1);
    return ctx->ops->seek(ctx->handle, off, whence);
}

int64_t os_file_offset(os_file *ctx) noexcept {
    chk_assert(ctx, -1);
    chk_assert(ctx->ops->offset, -1);
    return ctx->ops->offset(ctx->handle);
}

int64_t os_file_size(os_file *ctx) noexcept {
    chk_assert(ctx, -1);
    chk_assert(ctx->ops->size, -1);
    return ctx->ops->size(ctx->handle);
}

bool os_file_fsync(os_file *ctx) noexcept {
    chk_assert(ctx, false);
    chk_assert(ctx->ops->sync, false);
    return ctx->ops->sync(ctx->handle);
}

int32_t os_file_fsync2(os_file *f) noexcept {
    return os_file_fsync(f) ? 0 : -1;
}

bool os_file_ftruncate(os_file *ctx, int64_t len) noexcept {
    chk_assert(ctx, false);
    chk_assert(ctx->ops->truncate, false);
    bool ok = ctx->ops->truncate(ctx->handle, len);
    // A truncate sets the sparse end either way, so that closing does not undo a resize.
    if (ok && ctx->sparse) ctx->sparse_end = len;
    return ok;
}

bool os_file_ioctl(os_file *ctx, uint32_t code, void *buf, uint32_t len) noexcept {
    if (!ctx) return false;
    chk_assert(ctx->ops->ioctl, false);
    // desc is cleared first so a kind can fill it itself. If it stays empty, the description comes
    // from the device named by the record.
    bool info = code == OS_FILE_GET_INFO && buf && len >= sizeof(os_file_info);
    // A kind may describe its device itself (the virtual test devices do); otherwise the
    // description is the device's own.
    if (info) static_cast<os_file_info *>(buf)->desc[0] = 0;
    bool ok = ctx->ops->ioctl(ctx->handle, code, buf, len);
    if (ok && info) {
        os_file_info *fi = static_cast<os_file_info *>(buf);
        if (!fi->desc[0] && ctx->name) os_dev_get_desc(fi->desc, sizeof fi->desc, ctx->name);
    }
    return ok;
}

bool os_file_get_info(os_file *f, os_file_info *info) noexcept {
    return os_file_ioctl(f, OS_FILE_GET_INFO, info, sizeof(os_file_info));
}

int32_t os_file_get_info2(os_file *f, os_file_info *info) noexcept {
    return os_file_get_info(f, info) ? 0 : -1;
}

bool os_file_get_stat(os_file *f, os_file_stat *st) noexcept {
    return os_file_ioctl(f, OS_FILE_GET_STAT, st, sizeof(os_file_stat));
}

bool os_file_get_sparse_ranges(os_file *f, void *buf, uint32_t len) noexcept {
    return os_file_ioctl(f, OS_FILE_GET_SPARSE_RANGES, buf, len);
}

bool os_file_is_sparse_capable(os_file *f) noexcept {
    return os_file_ioctl(f, OS_FILE_SPARSE_SUPPORT, nullptr, 0);
}

bool os_file_write_range(os_file *f, const void *data, int64_t off, uint64_t len) noexcept {
    os_file_range r{data, off, len};
    return os_file_ioctl(f, OS_FILE_WRITE_RANGE, &r, sizeof r);
}

bool os_file_set_times(os_file *f, const os_file_times *t) noexcept {
    return os_file_ioctl(f, OS_FILE_SET_TIMES, const_cast<os_file_times *>(t),
                         sizeof(os_file_times));
}

bool os_file_range_lock(os_file *f, const os_file_lock_range *r) noexcept {
    return os_file_ioctl(f, OS_FILE_LOCK_RANGE, const_cast<os_file_lock_range *>(r),
                         sizeof(os_file_lock_range));
}

// The mode travels as the pointer value itself, with length 0.
bool os_file_chmod(os_file *f, uint32_t mode) noexcept {
    return os_file_ioctl(f, OS_FILE_CHMOD, reinterpret_cast<void *>(static_cast<uintptr_t>(mode)),
                         0);
}

bool os_file_chown(os_file *f, uint32_t uid, uint32_t gid) noexcept {
    os_file_owner o{uid, gid};
    return os_file_ioctl(f, OS_FILE_CHOWN, &o, sizeof o);
}

bool os_file_ioctl_10(os_file *f, uint32_t a, uint32_t b) noexcept {
    uint32_t w[2] = {a, b};
    return os_file_ioctl(f, OS_FILE_IOCTL_10, w, sizeof w);
}

bool os_file_ioctl_11(os_file *f, void *p) noexcept {
    return os_file_ioctl(f, OS_FILE_IOCTL_11, p, 0);
}

// -1 when the info query fails; otherwise the block size the kind reported.
int32_t os_file_get_block_size(os_file *f) noexcept {
    os_file_info info{};
    if (!os_file_get_info(f, &info)) return -1;
    return static_cast<int32_t>(info.block_size);
}

bool os_file_read_write_timeout(os_file *f, bool write, int32_t ms) noexcept {
    // Clamps to 1000..600000 ms with a warning: 500 becomes 1000 and 900000 becomes 600000. The
    // log shows whole seconds, so 500 ms prints as 0s.
    if (ms < 1000) {
        log_warn("pal", "timeout=%ds fix=%ds error: too short\n", ms / 1000, 1);
        ms = 1000;
    } else if (ms > 600000) {
        log_warn("pal", "timeout=%ds fix=%ds error: too long\n", ms / 1000, 600);
        ms = 600000;
    }
    return os_file_ioctl(f, write ? OS_FILE_SET_WRITE_TIMEOUT : OS_FILE_SET_READ_TIMEOUT, &ms,
                         sizeof ms);
}

bool os_file_set_read_timeout(os_file *f, int32_t ms) noexcept {
    return os_file_read_write_timeout(f, false, ms);
}

bool os_file_set_write_timeout(os_file *f, int32_t ms) noexcept {
    return os_file_read_write_timeout(f, true, ms);
}

bool os_file_set_std_fd_proc(os_file *f, os_fh handle, os_file_read_fn read_proc,
                             os_file_writ_fn writ_proc) noexcept {
    // The kind is judged by its table name; a null record or table gives an empty name and is
    // refused.
    const char *kind = (f && f->ops && f->ops->name) ? f->ops->name : "";
    if (strcmp(kind, "stdin") != 0 && strcmp(kind, "stdout") != 0 && strcmp(kind, "stderr") != 0) {
        log_err("pal", "error: only support stdin|stdout|stderr\n");
        return false;
    }
    // The new handle replaces the old one without closing it, and a null procedure keeps the one
    // already set.
    f->handle = handle;
    if (read_proc) f->read_proc = read_proc;
    if (writ_proc) f->writ_proc = writ_proc;
    return true;
}

int32_t os_file_register_probe(os_file_probe *p) noexcept {
    for (auto &slot : g_probes) {
        os_file_probe *expected = nullptr;
        // Takes the first empty slot atomically, so concurrent registrations never share a slot;
        // the same probe may fill more than one.
        if (slot.compare_exchange_strong(expected, p, std::memory_order_acq_rel)) return 0;
    }
    return -1;
}

uint32_t os_file_err_class(int32_t kind, int32_t code) noexcept {
    if (code == 0) return 0;
    // For kind 1, codes 2 and 55 give 2, codes 23 and 1117 give 1, and all others give 3. For any
    // other kind, ENXIO gives 2, EIO gives 1, and all others give 3. Code 0 gives 0 for every
    // kind.
    if (kind == 1) {
        if (code == 2 || code == 55) return 2;
        if (code == 23 || code == 1117) return 1;
        return 3;
    }
    if (code == ENXIO) return 2;
    if (code == EIO) return 1;
    return 3;
}

void os_file_last_vperror(os_file *f, verr_info *errp) noexcept {
    (void)f;
    // Reports the thread's current errno. f is not read, and errno is restored after errp is
    // filled.
    int eno = errno;
    fill_verr(errp, eno);
    errno = eno;
}

verr os_file_last_verr() noexcept {
    return os_verr_get(errno);
}

os_fh os_file_get_handle(const os_file *f) noexcept {
    return f ? f->handle : 0;
}

// Descriptor kinds store the descriptor plus 1, so handle 0 gives -1. For kinds holding a pointer,
// the value means nothing.
int32_t os_file_get_fd(const os_file *f) noexcept {
    return f ? static_cast<int32_t>(f->handle) - 1 : -1;
}

const char *os_file_get_name(const os_file *f) noexcept {
    return f ? f->name : nullptr;
}

// The file is removed by name in os_file_close, after the kind's exit.
void os_file_set_delete_on_close(os_file *f, bool on) noexcept {
    if (f) f->delete_on_close = on ? 1 : 0;
}
