// Local files through the file layer, and bare descriptors.
#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_wake.h"
#include "libpal/vfile/ktfile_imp.h"

namespace {

// The file driver's handle is the file layer's own os_file pointer.
os_file *of(void *h) {
    return static_cast<os_file *>(h);
}

// The file layer moves at most INT32_MAX bytes a call.
constexpr size_t kChunk = 1u << 30;

void *file_open(void *, const char *path, uint32_t flags) {
    return os_file_open(path, flags);
}

int32_t file_close(void *h) {
    return os_file_close(of(h)) ? 0 : -1;
}

int64_t file_size(void *h) {
    return os_file_size(of(h));
}

int64_t file_seek(void *h, int64_t off, int32_t whence) {
    return os_file_seek(of(h), off, whence);
}

int64_t file_read(void *h, void *buf, size_t len) {
    // Longer requests are cut to kChunk, so a 3 GiB read returns at most 1 GiB and the caller
    // reads again.
    return os_file_read(of(h), buf, (uint32_t)(len < kChunk ? len : kChunk));
}

// Whole writes: a short count from the layer is continued, a failure ends it.
int64_t file_write(void *h, const void *data, size_t len) {
    const auto *p = static_cast<const uint8_t *>(data);
    size_t done = 0;
    while (done < len) {
        // Each call moves at most kChunk bytes, so 2.5 GiB goes out as 1, 1 and 0.5 GiB.
        size_t n = len - done < kChunk ? len - done : kChunk;
        int32_t w = os_file_write(of(h), p + done, (uint32_t)n);
        if (w < 0 && errno == EINTR) continue; // a signal on a pipe or terminal loses nothing
        // A zero or failed write ends the loop. Bytes already written come back as a short count,
        // and -1 only when none went out.
        if (w <= 0) return done ? (int64_t)done : -1;
        done += (size_t)w;
    }
    return (int64_t)done;
}

int32_t file_fsync(void *h) {
    return os_file_fsync(of(h)) ? 0 : -1;
}

// Descriptor handles hold the descriptor plus 1, so descriptor 0 still gives a non-null handle
// (1).
int fd_of(void *h) {
    return (int)((uintptr_t)h - 1);
}

int32_t fd_close(void *h) {
    return close(fd_of(h)) == 0 ? 0 : -1;
}

int64_t fd_size(void *h) {
    struct stat st;
    return fstat(fd_of(h), &st) == 0 ? (int64_t)st.st_size : -1;
}

int64_t fd_seek(void *h, int64_t off, int32_t whence) {
    // Whence passes straight through, since 0, 1 and 2 are SEEK_SET, SEEK_CUR and SEEK_END on
    // POSIX.
    return (int64_t)lseek(fd_of(h), (off_t)off, whence);
}

int64_t fd_read(void *h, void *buf, size_t len) {
    for (;;) {
        ssize_t n = read(fd_of(h), buf, len < kChunk ? len : kChunk);
        // Retries only when os_eintr_retry accepts the errno; any count, including 0 at the end,
        // returns at once.
        if (n >= 0 || !os_eintr_retry(errno)) return n;
    }
}

int64_t fd_write(void *h, const void *data, size_t len) {
    const auto *p = static_cast<const uint8_t *>(data);
    size_t done = 0;
    while (done < len) {
        // The same whole-write loop as file_write, but on the raw descriptor.
        ssize_t w = write(fd_of(h), p + done, len - done < kChunk ? len - done : kChunk);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return done ? (int64_t)done : -1;
        done += (size_t)w;
    }
    return (int64_t)done;
}

int32_t fd_fsync(void *h) {
    return fsync(fd_of(h)) == 0 ? 0 : -1;
}

} // namespace

const ktfile_drv kt_drv_file = {
    .open = file_open,
    .close = file_close,
    .size = file_size,
    .seek = file_seek,
    .read = file_read,
    .write = file_write,
    .fsync = file_fsync,
};

// This table has no open slot, so it cannot open a path; its handles must come from an existing
// descriptor plus 1.
const ktfile_drv kt_drv_fd = {
    .close = fd_close,
    .size = fd_size,
    .seek = fd_seek,
    .read = fd_read,
    .write = fd_write,
    .fsync = fd_fsync,
};
