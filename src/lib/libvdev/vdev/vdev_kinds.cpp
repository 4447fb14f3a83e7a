// The four kinds. Every handle holds a copy of its device's record taken at open.
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <new>

#include "libpal/env/os_mem.h"
#include "libpal/env/os_time.h"
#include "libpal/memory/random.h"
#include "libpal/os/pl_assert.h"
#include "libpal/os/posix/os_local_file.h"
#include "libpal/string/str_safe.h"
#include "libvdev/vdev/vdev.h"
#include "libvdev/vdev/vdev_internal.h"
#include "liblog/log2.h"

namespace {

// Implements the four device kinds as os_file_ops tables that the file layer calls through os_fh
// handles; each handle is a heap struct cast to os_fh. Opening copies the device's record out of
// the registry through vdev_copy and clears its args, which the registry keeps owning, so later
// calls never touch the registry. "file" forwards each call to the local file ops and may sleep
// before reads. "random" and "zero" fill buffers without storage. "bad_zero" returns zeros but
// fails with EIO any read touching a listed bad run. Writes to the storage-less kinds report full
// length and keep nothing. vdev_kind_by_name maps type names to the tables, and vdev_args_free
// releases args the way each kind allocated them.
struct file_handle {
    vdev_info vi;
    // Copied from the record's vdev_file_args at open; 0 or less turns the read delay off.
    int32_t delay_max;
    os_fh local;
    // Cycles from 0 up to delay_max and back to 0, one step per non-empty read.
    int32_t reads; // seconds the next read waits
};

// "random", "zero" and "bad_zero": the record, the bad runs (only "bad_zero" copies them) and
// the position (only "bad_zero" moves it, so it stays 0 for the others).
struct mem_handle {
    uint64_t pos;
    vdev_info vi;
    vdev_bad_copy bad;
};

// Each function must receive a handle made by its own kind's init, since the cast does not check
// the struct type.
template <class H> H *of(os_fh h) {
    return reinterpret_cast<H *>(h);
}

template <class H> os_fh as_fh(H *p) {
    return reinterpret_cast<os_fh>(p);
}

// Copies the named device's record (and its bad runs when bad is given) into a new handle's
// fields; false with errno set when the name is not defined or memory ran out.
bool copy_record(const char *name, vdev_info *vi, vdev_bad_copy *bad) {
    // vdev_copy can throw bad_alloc while copying the bad runs into the vector; both failures are
    // turned into errno values here, so the file layer sees its usual errno convention.
    try {
        if (!vdev_copy(name, vi, bad)) {
            errno = ENOENT;
            return false;
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

void fill_info(const vdev_info &vi, uint64_t pos, void *buf) {
    auto *info = static_cast<os_file_info *>(buf);
    // Every field is zeroed first, so any field not set below reads as 0.
    memset(info, 0, sizeof *info);
    info->type = OS_FILE_TYPE_BLK;
    info->size = vi.size;
    info->pos = pos;
    info->block_size = vi.sector_bytes;
    str_safecopy2(info->desc, sizeof info->desc, vi.info);
}

// ---- "file": a local file, reads optionally slowed down.

os_fh file_init(const char *name, uint32_t flags) {
    // Value-initialized, so delay_max and reads start at 0 when the record has no args.
    auto *h = new (std::nothrow) file_handle{};
    if (!h) {
        errno = ENOMEM;
        return 0;
    }
    if (!copy_record(name, &h->vi, nullptr)) {
        delete h;
        return 0;
    }
    if (h->vi.args)
        h->delay_max = static_cast<vdev_file_args *>(h->vi.args)->read_random_delay_max_second;
    // The delay is already copied; clearing the pointer keeps the handle from ever reading or
    // freeing the registry's args.
    h->vi.args = nullptr; // owned by the registry
    h->local = os_local_file_init(name, flags);
    if (!h->local) {
        // errno is saved across delete so the caller still sees why the local open failed.
        int eno = errno;
        delete h;
        errno = eno;
        return 0;
    }
    return as_fh(h);
}

bool file_exit(os_fh fh) {
    auto *file = of<file_handle>(fh);
    chk_assert(file, false);
    // The handle is freed whether or not the local close succeeds; only the close result is
    // returned.
    bool ok = g_os_file_local_ops.exit(file->local);
    delete file;
    return ok;
}

// With delay_max 3, successive reads sleep 0, 1, 2 and 3 seconds. After the fourth read, reads
// passes 3 and resets to 0, so the fifth read sleeps 0 again.
void file_delay(file_handle *file) {
    if (file->delay_max <= 0) return;
    if (file->reads > 0) os_sleep(file->reads);
    if (++file->reads > file->delay_max) file->reads = 0;
}

int32_t file_read(os_fh fh, void *buf, uint32_t len) {
    auto *file = of<file_handle>(fh);
    chk_assert(file && buf, -1);
    // Zero-length reads return before file_delay, so they neither sleep nor advance the delay
    // cycle.
    if (len == 0) return 0;
    file_delay(file);
    return g_os_file_local_ops.read(file->local, buf, len);
}

int32_t file_writ(os_fh fh, const void *data, uint32_t len) {
    auto *file = of<file_handle>(fh);
    chk_assert(file && data, -1);
    return g_os_file_local_ops.writ(file->local, data, len);
}

int32_t file_pread(os_fh fh, void *buf, uint32_t len, int64_t off) {
    auto *file = of<file_handle>(fh);
    chk_assert(file && buf, -1);
    if (len == 0) return 0;
    file_delay(file);
    return g_os_file_local_ops.pread(file->local, buf, len, off);
}

int32_t file_pwrit(os_fh fh, const void *data, uint32_t len, int64_t off) {
    auto *file = of<file_handle>(fh);
    chk_assert(file && data, -1);
    return g_os_file_local_ops.pwrit(file->local, data, len, off);
}

bool file_sync(os_fh fh) {
    auto *file = of<file_handle>(fh);
    chk_assert(file, false);
    return g_os_file_local_ops.sync(file->local);
}

int64_t file_seek(os_fh fh, int64_t off, int32_t whence) {
    auto *file = of<file_handle>(fh);
    chk_assert(file, -1);
    return g_os_file_local_ops.seek(file->local, off, whence);
}

int64_t file_offset(os_fh fh) {
    auto *file = of<file_handle>(fh);
    chk_assert(file, -1);
    return g_os_file_local_ops.offset(file->local);
}

int64_t file_size(os_fh fh) {
    auto *file = of<file_handle>(fh);
    chk_assert(file, -1);
    return g_os_file_local_ops.size(file->local);
}

bool file_ioctl(os_fh fh, uint32_t code, void *buf, uint32_t len) {
    auto *file = of<file_handle>(fh);
    chk_assert(file, false);
    // Only OS_FILE_GET_INFO is handled. Size and position come from the local file's answer. Type,
    // block size and description are then overwritten, so the file shows up as a block device with
    // the configured sector size.
    if (code != OS_FILE_GET_INFO || !buf || len < sizeof(os_file_info)) return false;
    if (!g_os_file_local_ops.ioctl(file->local, code, buf, len)) return false;
    auto *info = static_cast<os_file_info *>(buf);
    info->type = OS_FILE_TYPE_BLK;
    info->block_size = file->vi.sector_bytes;
    str_safecopy2(info->desc, sizeof info->desc, file->vi.info);
    return true;
}

// ---- "random", "zero" and "bad_zero": no storage; writes are taken and dropped.

os_fh mem_open(const char *name, bool with_bad) {
    auto *h = new (std::nothrow) mem_handle{};
    if (!h) {
        errno = ENOMEM;
        return 0;
    }
    // Only "bad_zero" passes with_bad, so only its handles copy the bad runs.
    if (!copy_record(name, &h->vi, with_bad ? &h->bad : nullptr)) {
        delete h;
        return 0;
    }
    h->vi.args = nullptr; // owned by the registry
    return as_fh(h);
}

os_fh plain_init(const char *name, uint32_t) {
    return mem_open(name, false);
}

os_fh bad_zero_init(const char *name, uint32_t) {
    return mem_open(name, true);
}

bool mem_exit(os_fh fh) {
    auto *file = of<mem_handle>(fh);
    chk_assert(file, false);
    delete file;
    return true;
}

int32_t mem_writ(os_fh fh, const void *data, uint32_t len) {
    auto *file = of<mem_handle>(fh);
    chk_assert(file && data, -1);
    // The data is dropped, but the full length is reported so writers see success.
    return static_cast<int32_t>(len);
}

int32_t mem_pwrit(os_fh fh, const void *data, uint32_t len, int64_t) {
    return mem_writ(fh, data, len);
}

bool mem_sync(os_fh fh) {
    auto *file = of<mem_handle>(fh);
    chk_assert(file, false);
    return true;
}

int64_t mem_offset(os_fh fh) {
    auto *file = of<mem_handle>(fh);
    chk_assert(file, -1);
    return static_cast<int64_t>(file->pos);
}

int64_t mem_size(os_fh fh) {
    auto *file = of<mem_handle>(fh);
    chk_assert(file, -1);
    return static_cast<int64_t>(file->vi.size);
}

bool mem_ioctl(os_fh fh, uint32_t code, void *buf, uint32_t len) {
    auto *file = of<mem_handle>(fh);
    chk_assert(file, false);
    if (code != OS_FILE_GET_INFO || !buf || len < sizeof(os_file_info)) return false;
    // pos stays 0 for "random" and "zero", since only the "bad_zero" functions move it.
    fill_info(file->vi, file->pos, buf);
    return true;
}

// "random" and "zero" have no position: a seek is taken and changes nothing.
int64_t plain_seek(os_fh fh, int64_t, int32_t) {
    auto *file = of<mem_handle>(fh);
    chk_assert(file, -1);
    // Every seek succeeds with 0 and leaves pos untouched.
    return 0;
}

// Fills buf by fill; the shared read of "random" and "zero".
int32_t plain_fill(os_fh fh, void *buf, uint32_t len, void (*fill)(void *, uint32_t)) {
    auto *file = of<mem_handle>(fh);
    chk_assert(file && buf, -1);
    if (len == 0) return 0;
    fill(buf, len);
    return static_cast<int32_t>(len);
}

void random_fill(void *buf, uint32_t len) {
    memory_random(buf, len);
}

void zero_fill(void *buf, uint32_t len) {
    memset(buf, 0, len);
}

int32_t random_read(os_fh fh, void *buf, uint32_t len) {
    return plain_fill(fh, buf, len, random_fill);
}

int32_t random_pread(os_fh fh, void *buf, uint32_t len, int64_t) {
    return random_read(fh, buf, len);
}

int32_t zero_read(os_fh fh, void *buf, uint32_t len) {
    return plain_fill(fh, buf, len, zero_fill);
}

int32_t zero_pread(os_fh fh, void *buf, uint32_t len, int64_t) {
    return zero_read(fh, buf, len);
}

// ---- "bad_zero": zeros, except that a request touching a bad sector fails with EIO.

// Either run's first sector lies inside the other run.
bool overlaps(int64_t first, int64_t count, const vdev_bad_range &br) {
    // Example: a request on sectors 10 to 12 (first 10, count 3) meets a run starting at 12,
    // because 12 - 10 = 2 < 3. A run of 5 sectors starting at 5 ends at 9, so neither test holds
    // and there is no overlap.
    return (br.first >= first && br.first - first < count) ||
           (first >= br.first && first - br.first < br.count);
}

int32_t bad_zero_pread(os_fh fh, void *buf, uint32_t len, int64_t off) {
    auto *file = of<mem_handle>(fh);
    chk_assert(file && buf, -1);
    if (len == 0) return 0;
    // Rejects negative offsets and any offset where off + len would overflow int64, since the
    // sector arithmetic below adds them.
    if (off < 0 || off > INT64_MAX - static_cast<int64_t>(len)) {
        errno = EINVAL;
        return -1;
    }
    // Every sector the request touches: from the one holding its first byte to the one
    // holding its last.
    int64_t s = file->vi.sector_bytes;
    int64_t first = off / s;
    // Example: with 512-byte sectors, off 1000 and len 100, the last byte is 1099. first is 1, the
    // last sector is 1099 / 512 = 2, so count is 2 - 1 + 1 = 2.
    int64_t count = (off + static_cast<int64_t>(len) - 1) / s - first + 1;
    for (const auto &br : file->bad) {
        if (overlaps(first, count, br)) {
            log_dbg(VDEV_TAG, " br.offset=%lld  br.size=%d bad_sectors\n",
                    static_cast<long long>(br.first), br.count);
            errno = EIO;
            return -1;
        }
    }
    memset(buf, 0, len);
    return static_cast<int32_t>(len);
}

int32_t bad_zero_read(os_fh fh, void *buf, uint32_t len) {
    auto *file = of<mem_handle>(fh);
    chk_assert(file && buf, -1);
    // Reads at the stored position and advances it only by the bytes returned, so a failed read
    // leaves pos where it was.
    int32_t n = bad_zero_pread(fh, buf, len, static_cast<int64_t>(file->pos));
    if (n > 0) file->pos += static_cast<uint64_t>(n);
    return n;
}

int64_t bad_zero_seek(os_fh fh, int64_t off, int32_t whence) {
    auto *file = of<mem_handle>(fh);
    chk_assert(file, -1);
    // Only SEEK_SET changes pos; other whence values leave it, and the result is 0 either way.
    if (whence == SEEK_SET) file->pos = static_cast<uint64_t>(off);
    return 0;
}

// The table of a kind without storage: the kinds differ only in how they open, read and seek.
constexpr os_file_ops mem_kind(const char *name, os_fh (*init)(const char *, uint32_t),
                               int32_t (*read)(os_fh, void *, uint32_t),
                               int32_t (*pread)(os_fh, void *, uint32_t, int64_t),
                               int64_t (*seek)(os_fh, int64_t, int32_t)) {
    // Being constexpr lets the three constinit tables below be filled at compile time, before any
    // code can open a device.
    return os_file_ops{
        .name = name,
        .init = init,
        .exit = mem_exit,
        .read = read,
        .writ = mem_writ,
        .pread = pread,
        .pwrit = mem_pwrit,
        .sync = mem_sync,
        .seek = seek,
        .offset = mem_offset,
        .size = mem_size,
        .ioctl = mem_ioctl,
    };
}

} // namespace

// The local-file kind has its own function for every entry, so it does not use mem_kind.
os_file_ops g_vdev_file_ops = {
    .name = "file",
    .init = file_init,
    .exit = file_exit,
    .read = file_read,
    .writ = file_writ,
    .pread = file_pread,
    .pwrit = file_pwrit,
    .sync = file_sync,
    .seek = file_seek,
    .offset = file_offset,
    .size = file_size,
    .ioctl = file_ioctl,
};

constinit os_file_ops g_vdev_random_ops =
    mem_kind("random", plain_init, random_read, random_pread, plain_seek);
constinit os_file_ops g_vdev_bad_zero_ops =
    mem_kind("bad_zero", bad_zero_init, bad_zero_read, bad_zero_pread, bad_zero_seek);
constinit os_file_ops g_vdev_zero_ops =
    mem_kind("zero", plain_init, zero_read, zero_pread, plain_seek);

os_file_ops *vdev_kind_by_name(const char *type) noexcept {
    static os_file_ops *const kinds[] = {&g_vdev_file_ops, &g_vdev_random_ops, &g_vdev_bad_zero_ops,
                                         &g_vdev_zero_ops};
    // A null type and any unknown name both give NULL; the search compares names in table order.
    if (!type) return nullptr;
    for (os_file_ops *k : kinds)
        if (strcmp(k->name, type) == 0) return k;
    return nullptr;
}

void vdev_args_free(os_file_ops *kind, void *args) noexcept {
    if (!args) return;
    // A "bad_zero" list owns a separate items array, which is freed first. The other kinds' args
    // are a single block.
    if (kind == &g_vdev_bad_zero_ops) os_free(static_cast<vdev_bad_list *>(args)->items);
    os_free(args);
}
