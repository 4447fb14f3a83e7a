// The local file kind: open flags turned into the system's, reads and writes at an offset,
// zero ranges punched as holes, and the size and sector size of files and block devices.

#include "libpal/os/posix/os_local_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include "libpal/os/os_file_stat.h"
#include "libpal/os/pl_assert.h"
#include "libpal/os/posix/fd_ops.h"
#include "libpal/os/posix/os_info.h"
#include "libpal/os/posix/os_peer_file.h"
#include "libpal/os/posix/os_wake.h"
#include "liblog/log2.h"

namespace {

using fd_ops::clamp_len;
using fd_ops::fd_of;
using fd_ops::kMaxIo;

// Every open by name: a client's file meets the judge (os_peer_file.h); the service's own
// files open as the flags say.
int open_by_name(const char *path, int sys_flags, mode_t mode) {
    // With peer files active every named open goes to os_peer_file_open, with no reason buffer;
    // otherwise the stored refusal is cleared so it cannot describe this open.
    if (os_peer_files_active()) return os_peer_file_open(path, sys_flags, mode, nullptr, 0);
    os_peer_file_refusal_clear();
    return open(path, sys_flags, mode);
}

bool is_zero(const void *data, uint64_t n) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint64_t i = 0;
    // Eight bytes per step, copied with memcpy so no unaligned load is made, then the rest one by
    // one: 13 bytes take one word and five single bytes.
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        if (w) return false;
    }
    for (; i < n; i++)
        if (p[i]) return false;
    return true;
}

bool pwrite_all(int fd, const uint8_t *p, uint64_t n, int64_t off) {
    while (n > 0) {
        // Each call is capped at kMaxIo; a short write advances pointer, offset and count, and a
        // result of 0 fails rather than loop forever.
        size_t chunk = n > kMaxIo ? kMaxIo : static_cast<size_t>(n);
        ssize_t w = pwrite(fd, p, chunk, off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        off += w;
        n -= static_cast<uint64_t>(w);
    }
    return true;
}

// Zeros over a regular file become a hole where the file system can punch one; a range past
// the end extends the file by its last byte only, which never cuts another writer's data.
bool write_zero_range(int fd, const os_file_range *r, const struct stat &st) {
    // With a 10000-byte file and 4096 zeros at 8192: end 12288, inside_end 10000, a hole is
    // punched over 8192..10000, then one zero at 12287 grows the file to 12288.
    int64_t end = r->offset + static_cast<int64_t>(r->length);
    int64_t inside_end = end < st.st_size ? end : st.st_size;
    if (inside_end > r->offset) {
        // PUNCH_HOLE needs KEEP_SIZE. If punching fails, the whole range, the part past the end
        // included, is written as plain zeros and the call ends there.
        if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, r->offset,
                      inside_end - r->offset) != 0)
            return pwrite_all(fd, static_cast<const uint8_t *>(r->data), r->length, r->offset);
    }
    if (end > st.st_size) {
        static const uint8_t zero = 0;
        // A single byte at end - 1 sets the new size; the bytes between the old end and it read as
        // zeros.
        if (!pwrite_all(fd, &zero, 1, end - 1)) return false;
    }
    return true;
}

bool write_range(int fd, const os_file_range *r) {
    // An empty range succeeds before data or offset are checked.
    if (r->length == 0) return true;
    if (!r->data || r->offset < 0) {
        errno = EINVAL;
        return false;
    }
    struct stat st;
    // The hole path needs a regular file and all-zero data; a failed fstat or any other file type
    // writes the bytes as given.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && is_zero(r->data, r->length))
        return write_zero_range(fd, r, st);
    return pwrite_all(fd, static_cast<const uint8_t *>(r->data), r->length, r->offset);
}

bool full_read_at(int fd, void *buf, uint32_t len, int64_t off) {
    ssize_t n;
    do {
        // One pread, repeated only while os_eintr_retry allows; a short read counts as failure,
        // which the size probe takes as lying past the end.
        n = pread(fd, buf, len, off);
    } while (n < 0 && os_eintr_retry(errno));
    return n == static_cast<ssize_t>(len);
}

// Size by reading 4096-byte pieces: doubling, then bisecting. Only for seekable regular files,
// whose content a read does not consume.
int64_t probe_size_by_reading(int fd) {
    // Per-thread scratch: the bytes read are never looked at.
    alignas(64) static thread_local char buf[4096];
    int64_t good = 0, bad = 4096;
    bool any = false;
    for (int i = 0;; i++) {
        // A file that answers at every offset has no size to find; doubling further would
        // overflow the offset.
        if (i >= 102401 || bad > INT64_MAX / 2) return 0;
        if (!full_read_at(fd, buf, 4096, bad)) break;
        any = true;
        good = bad;
        bad *= 2;
    }
    // The result counts whole 4096-byte pieces only. For a 10000-byte file the read at 4096 is
    // full and the one at 8192 short, so lo 4096, hi 8192; mid 4096 reads in full and lo becomes
    // 8192; mid 8192 is short, hi becomes 4096 and the loop ends; the final read at 8192 is short,
    // giving 8192.
    int64_t lo = any ? good : 0, hi = bad;
    while (!(hi < lo || lo + hi < 8192)) {
        // mid is the midpoint of lo and hi rounded down to a multiple of 4096.
        int64_t mid = (lo + hi) / 8192 * 4096;
        if (full_read_at(fd, buf, 4096, mid))
            lo = mid + 4096;
        else
            hi = mid - 4096;
    }
    // A file under 4096 bytes fails every read and gives 0.
    return full_read_at(fd, buf, 4096, lo) ? lo + 4096 : lo;
}

int64_t block_dev_size(int fd) {
    uint64_t bytes = 0;
    // The size comes in bytes; a failed ioctl is logged and reads as size 0.
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
        log_warn("pal", "BLKGETSIZE64 error\n");
        return 0;
    }
    return static_cast<int64_t>(bytes);
}

uint32_t block_dev_sector_size(int fd) {
    int ss = 0;
    // A failed call or a size that is not positive falls back to 512.
    if (ioctl(fd, BLKSSZGET, &ss) != 0 || ss <= 0) {
        log_warn("pal", "BLKSSZGET error\n");
        return 512;
    }
    return static_cast<uint32_t>(ss);
}

// Block size of a regular file: the first of 512..4096 read in full from the start.
uint32_t probe_block_size(int fd) {
    alignas(64) static thread_local char buf[4096];
    // Tries 512, 1024, 2048 and 4096 from offset 0; the smallest read that comes back whole wins,
    // and a file under 512 bytes gets 512.
    for (uint32_t bs = 512; bs <= 4096; bs *= 2)
        if (full_read_at(fd, buf, bs, 0)) return bs;
    return 512;
}

bool get_info(int fd, os_file_info *info) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    // Zeroed, so a directory reports position 0; its size is st_size with no probing.
    memset(info, 0, sizeof *info);
    if (S_ISDIR(st.st_mode)) {
        info->type = OS_FILE_TYPE_DIR;
        info->block_size = 512;
        info->size = static_cast<uint64_t>(st.st_size);
        return true;
    }
    if (S_ISBLK(st.st_mode)) {
        info->type = OS_FILE_TYPE_BLK;
        info->block_size = block_dev_sector_size(fd);
    } else {
        info->type = OS_FILE_TYPE_FILE;
        // Only regular files are probed by reading; other kinds, such as FIFOs, get 512 without a
        // read that would consume their data.
        info->block_size = S_ISREG(st.st_mode) ? probe_block_size(fd) : 512;
    }
    int64_t size = st.st_size;
    // A reported size of 0 is checked again through os_local_file_size, which takes a handle,
    // hence fd + 1.
    if (size == 0) size = os_local_file_size(static_cast<os_fh>(fd) + 1);
    info->size = size < 0 ? 0 : static_cast<uint64_t>(size);
    // Reads the position without moving it; a descriptor that cannot seek reports 0.
    off_t pos = lseek(fd, 0, SEEK_CUR);
    info->pos = pos < 0 ? 0 : static_cast<uint64_t>(pos);
    return true;
}

bool set_times(int fd, const os_file_times *t) {
    struct timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(t->atime.sec);
    // A seconds value of 0 leaves that time as it is: atime.sec 0 with mtime.sec 5 changes only
    // mtime.
    ts[0].tv_nsec = t->atime.sec ? static_cast<long>(t->atime.nsec) : UTIME_OMIT;
    ts[1].tv_sec = static_cast<time_t>(t->mtime.sec);
    ts[1].tv_nsec = t->mtime.sec ? static_cast<long>(t->mtime.nsec) : UTIME_OMIT;
    if (futimens(fd, ts) == 0) return true;
    // The older call cannot leave a time unchanged: it would set an omitted one to the epoch.
    if (!t->atime.sec || !t->mtime.sec) return false;
    struct timeval tv[2];
    tv[0].tv_sec = static_cast<time_t>(t->atime.sec);
    // Microseconds are cut down from nanoseconds: 1500 ns becomes 1 µs.
    tv[0].tv_usec = static_cast<suseconds_t>(t->atime.nsec / 1000);
    tv[1].tv_sec = static_cast<time_t>(t->mtime.sec);
    tv[1].tv_usec = static_cast<suseconds_t>(t->mtime.nsec / 1000);
    return futimes(fd, tv) == 0;
}

bool lock_range(int fd, const os_file_lock_range *r) {
    if (r->mode == OS_FILE_LOCK_RANGE_UNLOCK)
        return os_file_unlock(fd, r->mode, r->offset, r->length) == 0;
    return os_file_lock(fd, r->mode, r->offset, r->length) == 0;
}

os_fh local_init_disp(const char *path, uint32_t access, uint32_t share, uint32_t disposition,
                      uint32_t attributes) {
    (void)share;
    (void)attributes;
    chk_assert(path, 0);
    // For disposition 1 an existing entry that is not a directory fails with EEXIST and handle 0
    // before any open; a directory there, or nothing, goes on.
    if (disposition == 1) {
        struct stat st;
        if (stat(path, &st) == 0 && !S_ISDIR(st.st_mode)) {
            errno = EEXIST;
            return 0;
        }
    }
    return os_local_file_init(path, os_file_disp_to_flags(access, disposition));
}

os_fh local_init_raw(const char *path, int raw_flags, uint32_t mode) {
    chk_assert(path, 0);
    // O_CLOEXEC is always added. The handle is the descriptor plus 1, so descriptor 0 becomes
    // handle 1 and 0 stays free to mean failure.
    int fd = open_by_name(path, raw_flags | O_CLOEXEC, static_cast<mode_t>(mode));
    return fd < 0 ? 0 : static_cast<os_fh>(fd) + 1;
}

bool local_exit(os_fh file) {
    chk_assert(file, false);
    return close(fd_of(file)) == 0;
}

int32_t local_read(os_fh file, void *data, uint32_t len) {
    chk_assert(file && data, -1);
    // The length passes through clamp_len; read's -1 and errno come back to the caller.
    return static_cast<int32_t>(read(fd_of(file), data, clamp_len(len)));
}

int32_t local_writ(os_fh file, const void *data, uint32_t len) {
    chk_assert(file && data, -1);
    return static_cast<int32_t>(write(fd_of(file), data, clamp_len(len)));
}

int32_t local_pread(os_fh file, void *data, uint32_t len, int64_t off) {
    chk_assert(file, -1);
    return static_cast<int32_t>(pread(fd_of(file), data, clamp_len(len), off));
}

int32_t local_pwrit(os_fh file, const void *data, uint32_t len, int64_t off) {
    chk_assert(file, -1);
    return static_cast<int32_t>(pwrite(fd_of(file), data, clamp_len(len), off));
}

int32_t local_readv(os_fh file, const os_iovec *list, int32_t size) {
    // A size of 0 fails the assertion as well.
    chk_assert(file && list && size, -1);
    return static_cast<int32_t>(readv(fd_of(file), list, size));
}

int32_t local_writv(os_fh file, const os_iovec *list, int32_t size) {
    chk_assert(file && list && size, -1);
    return static_cast<int32_t>(writev(fd_of(file), list, size));
}

// Native positional vector calls: the file position is neither read nor moved.
int32_t local_preadv(os_fh file, const os_iovec *list, int32_t size, int64_t off) {
    chk_assert(file && list && size, -1);
    return static_cast<int32_t>(preadv(fd_of(file), list, size, off));
}

int32_t local_pwritv(os_fh file, const os_iovec *list, int32_t size, int64_t off) {
    chk_assert(file && list && size, -1);
    return static_cast<int32_t>(pwritev(fd_of(file), list, size, off));
}

} // namespace

int os_file_flags_to_sys(uint32_t flags) noexcept {
    int fl;
    // The first bit found in the order RO, WO, RW decides: RO together with RW opens read-only,
    // and no access bit reads only too.
    if (flags & OS_O_RO)
        fl = O_RDONLY;
    else if (flags & OS_O_WO)
        fl = O_WRONLY;
    else if (flags & OS_O_RW)
        fl = O_RDWR;
    else
        fl = O_RDONLY;
    if (flags & OS_O_CREAT) fl |= O_CREAT;
    if (flags & OS_O_EXCL) fl |= O_EXCL;
    if (flags & OS_O_APPEND) fl |= O_APPEND;
    if (flags & OS_O_TRUNC) fl |= O_TRUNC;
    if (flags & OS_O_SYNC) fl |= O_SYNC;
    // O_NONBLOCK is always set: opening a FIFO does not wait for a writer, and reads and writes on
    // such files do not block.
    return fl | O_NONBLOCK | O_CLOEXEC;
}

os_fh os_local_file_init(const char *path, uint32_t flags) noexcept {
    chk_assert(path, 0);
    // Files created here get mode 0644, narrowed by the umask.
    int fd = open_by_name(path, os_file_flags_to_sys(flags), 0644);
    return fd < 0 ? 0 : static_cast<os_fh>(fd) + 1;
}

int64_t os_local_file_size(os_fh file) noexcept {
    chk_assert(file, -1);
    int fd = fd_of(file);
    // Finding the end moves the position, so it is put back; a descriptor that cannot seek gives
    // -1 for both.
    off_t pos = lseek(fd, 0, SEEK_CUR);
    off_t end = lseek(fd, 0, SEEK_END);
    if (pos >= 0) lseek(fd, pos, SEEK_SET);
    // A positive end, or a negative one other than -1, is returned as is; 0 or -1 falls through to
    // fstat, as for a pipe or an empty file.
    if (end > 0 || end < -1) return end;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        LOG2(LOG2_DBG | LOG2_ERRNO, "pal", "fstat error: ");
        return -1;
    }
    // Block devices are asked by ioctl, other files by st_size.
    int64_t size = S_ISBLK(st.st_mode) ? block_dev_size(fd) : st.st_size;
    if (size != 0) return size;
    // Reading a FIFO, pipe or terminal would consume its data: only seekable regular files.
    if (!S_ISREG(st.st_mode) || pos < 0) return 0;
    // Only a seekable regular file whose stat and SEEK_END both gave 0 is probed by reading.
    return probe_size_by_reading(fd);
}

bool os_local_file_ioctl(os_fh file, uint32_t code, void *buf, uint32_t len) noexcept {
    chk_assert(file, false);
    int fd = fd_of(file);
    switch (code) {
    case OS_FILE_GET_INFO:
        chk_assert(buf && len >= sizeof(os_file_info), false);
        return get_info(fd, static_cast<os_file_info *>(buf));
    // Classifies errno as the caller's last failed call left it.
    case OS_FILE_GET_ERR_CLASS:
        chk_assert(buf && len >= sizeof(uint32_t), false);
        *static_cast<uint32_t *>(buf) = os_file_err_class(0, errno);
        return true;
    case OS_FILE_GET_STAT: {
        chk_assert(buf && len >= sizeof(os_file_stat), false);
        struct stat st;
        if (fstat(fd, &st) != 0) return false;
        os_stat_from_sys(&st, static_cast<os_file_stat *>(buf), false);
        return true;
    }
    case OS_FILE_GET_SPARSE_RANGES:
        log_err("pal", "OS_FILE_GET_SPARSE_RANGES not imp!\n");
        return false;
    case OS_FILE_SPARSE_SUPPORT:
    // Accepted and ignored: true without any change.
    case OS_FILE_SET_READ_TIMEOUT:
    case OS_FILE_SET_WRITE_TIMEOUT:
        return true;
    case OS_FILE_WRITE_RANGE:
        chk_assert(buf && len >= sizeof(os_file_range), false);
        return write_range(fd, static_cast<const os_file_range *>(buf));
    case OS_FILE_SET_TIMES:
        chk_assert(buf && len >= sizeof(os_file_times), false);
        return set_times(fd, static_cast<const os_file_times *>(buf));
    case OS_FILE_LOCK_RANGE:
        chk_assert(buf && len >= sizeof(os_file_lock_range), false);
        return lock_range(fd, static_cast<const os_file_lock_range *>(buf));
    case OS_FILE_CHMOD:
        // buf carries the mode value itself, not a pointer, and len is unused: passing (void
        // *)0600 gives read and write to the owner only. Only the low 16 bits count.
        return fchmod(fd, static_cast<mode_t>(reinterpret_cast<uintptr_t>(buf) & 0xFFFF)) == 0;
    case OS_FILE_CHOWN: {
        chk_assert(buf && len >= sizeof(os_file_owner), false);
        const os_file_owner *o = static_cast<const os_file_owner *>(buf);
        return fchown(fd, o->uid, o->gid) == 0;
    }
    default:
        // Any other code fails with EPERM.
        errno = EPERM;
        return false;
    }
}

// Table of the local file kind; init_zz stays null, and sync, truncate, seek and offset come from
// fd_ops.
const os_file_ops g_os_file_local_ops = {
    .name = "file",
    .init = os_local_file_init,
    .init_disp = local_init_disp,
    .init_raw = local_init_raw,
    .init_zz = nullptr,
    .exit = local_exit,
    .read = local_read,
    .writ = local_writ,
    .pread = local_pread,
    .pwrit = local_pwrit,
    .readv = local_readv,
    .writv = local_writv,
    .preadv = local_preadv,
    .pwritv = local_pwritv,
    .sync = fd_ops::sync,
    .truncate = fd_ops::truncate,
    .seek = fd_ops::seek,
    .offset = fd_ops::offset,
    .size = os_local_file_size,
    .ioctl = os_local_file_ioctl,
};
