// The standard streams as file kinds (one direction each over their descriptor) and the
// devices "null", "zero" and "random", which have no descriptor.

#include "libpal/os/posix/os_std_file.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/memory/random.h"
#include "libpal/os/pl_assert.h"
#include "libpal/os/posix/fd_ops.h"

namespace {

using fd_ops::fd_of;
// The devices answer at most what a single kernel transfer could.
using fd_ops::clamp_len;

// The stream kinds ignore path and flags and each returns a fixed non-zero handle (1, 2, 3 in
// stream order), which fd_of turns back into the descriptor on every later call.
os_fh stdin_init(const char *, uint32_t) {
    return 1;
}
os_fh stdout_init(const char *, uint32_t) {
    return 2;
}
os_fh stderr_init(const char *, uint32_t) {
    return 3;
}
// A device has no descriptor and keeps no state, so every open returns handle 1 only so that the
// handle is not 0, which the checks on file in each call reject.
os_fh one_init(const char *, uint32_t) {
    return 1;
}
// Nothing was opened, so ending a stream or device releases nothing and the process's standard
// descriptors stay open.
bool nothing_exit(os_fh) {
    return true;
}

// The positioned read goes straight to pread, so on a pipe or terminal it fails with -1 (ESPIPE)
// rather than falling back to a plain read; std_pwrit does the same for writes.
int32_t std_pread(os_fh file, void *data, uint32_t len, int64_t off) {
    chk_assert(file, -1);
    return static_cast<int32_t>(pread(fd_of(file), data, len, off));
}

int32_t std_pwrit(os_fh file, const void *data, uint32_t len, int64_t off) {
    chk_assert(file, -1);
    return static_cast<int32_t>(pwrite(fd_of(file), data, len, off));
}

// A stream has a size only when it is a regular file (redirected from or to one).
int64_t std_size(os_fh file) {
    chk_assert(file, -1);
    struct stat st;
    // A failed fstat, a pipe or a terminal gives -1; std_ioctl reports that as size 0.
    if (fstat(fd_of(file), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
}

// Shared ioctl answers for streams and devices: GET_ERR_CLASS always reports class 0, GET_INFO
// fills a zeroed record of type STD with the given size and position and a 512-byte block, and any
// other code returns false.
bool dev_info(uint32_t code, void *buf, uint32_t len, uint64_t size, uint64_t pos) {
    if (code == OS_FILE_GET_ERR_CLASS) {
        chk_assert(buf && len >= sizeof(uint32_t), false);
        *static_cast<uint32_t *>(buf) = 0;
        return true;
    }
    if (code == OS_FILE_GET_INFO) {
        chk_assert(buf && len >= sizeof(os_file_info), false);
        os_file_info *info = static_cast<os_file_info *>(buf);
        memset(info, 0, sizeof *info);
        info->type = OS_FILE_TYPE_STD;
        info->size = size;
        info->pos = pos;
        info->block_size = 512;
        return true;
    }
    return false;
}

// Only GET_INFO looks at the descriptor: its size and current offset are asked, and each -1 is
// reported as 0, e.g. stdin on a pipe gives size 0 and, since lseek fails there, pos 0.
bool std_ioctl(os_fh file, uint32_t code, void *buf, uint32_t len) {
    chk_assert(file, false);
    if (code != OS_FILE_GET_INFO) return dev_info(code, buf, len, 0, 0);
    int64_t size = std_size(file);
    off_t pos = lseek(fd_of(file), 0, SEEK_CUR);
    return dev_info(code, buf, len, size < 0 ? 0 : static_cast<uint64_t>(size),
                    pos < 0 ? 0 : static_cast<uint64_t>(pos));
}

// The sink copies and keeps nothing but reports clamp_len(len) bytes as written.
int32_t null_writ(os_fh file, const void *data, uint32_t len) {
    chk_assert(file && data, -1);
    return static_cast<int32_t>(clamp_len(len));
}

// The offset is ignored: every position of the sink accepts writes alike.
int32_t null_pwrit(os_fh file, const void *data, uint32_t len, int64_t) {
    chk_assert(file && data, -1);
    return static_cast<int32_t>(clamp_len(len));
}

// Sync and truncate of the sink succeed without any effect.
bool true_sync(os_fh) {
    return true;
}
bool true_truncate(os_fh, int64_t) {
    return true;
}
// Seek, offset and size of a device are always 0, whatever was read or written before.
int64_t zero_seek(os_fh, int64_t, int32_t) {
    return 0;
}
int64_t zero_offset(os_fh) {
    return 0;
}
int64_t zero_size(os_fh) {
    return 0;
}

// Devices report size 0 and position 0 in GET_INFO.
bool dev_ioctl(os_fh file, uint32_t code, void *buf, uint32_t len) {
    chk_assert(file, false);
    return dev_info(code, buf, len, 0, 0);
}

// Fills the first clamp_len(len) bytes with zeros and returns that count; len 0 returns 0.
int32_t zero_read(os_fh file, void *data, uint32_t len) {
    chk_assert(file && data, -1);
    len = clamp_len(len);
    memset(data, 0, len);
    return static_cast<int32_t>(len);
}

// The offset is ignored: every position of the device reads as zeros.
int32_t zero_pread(os_fh file, void *data, uint32_t len, int64_t) {
    return zero_read(file, data, len);
}

// Fills the clamped length from memory_random; an empty read skips the call and returns 0.
int32_t random_read(os_fh file, void *data, uint32_t len) {
    chk_assert(file && data, -1);
    len = clamp_len(len);
    if (len) memory_random(data, len);
    return static_cast<int32_t>(len);
}

int32_t random_pread(os_fh file, void *data, uint32_t len, int64_t) {
    return random_read(file, data, len);
}

} // namespace

// A plain read on the stream's descriptor, so it moves the shared file offset; read's result is
// returned as it is, -1 with errno or 0 at end of input.
int32_t os_std_file_read(os_fh file, void *data, uint32_t len) noexcept {
    chk_assert(file && data, -1);
    return static_cast<int32_t>(read(fd_of(file), data, len));
}

// A short count from write is returned as it is and not retried here.
int32_t os_std_file_writ(os_fh file, const void *data, uint32_t len) noexcept {
    chk_assert(file && data, -1);
    return static_cast<int32_t>(write(fd_of(file), data, len));
}

namespace {

using read_fn = decltype(os_file_ops::read);
using pread_fn = decltype(os_file_ops::pread);
using writ_fn = decltype(os_file_ops::writ);
using pwrit_fn = decltype(os_file_ops::pwrit);

// A standard stream: one direction over its descriptor, positioned calls passed through.
constexpr os_file_ops stream_ops(const char *name, decltype(os_file_ops::init) init, read_fn read,
                                 pread_fn pread, writ_fn writ, pwrit_fn pwrit) {
    return {
        .name = name,
        .init = init,
        .exit = nothing_exit,
        .read = read,
        .writ = writ,
        .pread = pread,
        .pwrit = pwrit,
        .sync = fd_ops::sync,
        .truncate = fd_ops::truncate,
        .seek = fd_ops::seek,
        .offset = fd_ops::offset,
        .size = std_size,
        .ioctl = std_ioctl,
    };
}

// A device with no descriptor: always at offset 0 with size 0; only a sink can be synced or
// truncated.
constexpr os_file_ops device_ops(const char *name, read_fn read, pread_fn pread, writ_fn writ,
                                 pwrit_fn pwrit) {
    // init is one_init for every device, so opens share no per-open state.
    return {
        .name = name,
        .init = one_init,
        .exit = nothing_exit,
        .read = read,
        .writ = writ,
        .pread = pread,
        .pwrit = pwrit,
        .sync = writ ? true_sync : nullptr,
        .truncate = writ ? true_truncate : nullptr,
        .seek = zero_seek,
        .offset = zero_offset,
        .size = zero_size,
        .ioctl = dev_ioctl,
    };
}

} // namespace

// Each stream has one direction: stdin fills only the read slots, stdout and stderr only the write
// slots, the others left nullptr.
const os_file_ops g_os_file_stdin_ops =
    stream_ops("stdin", stdin_init, os_std_file_read, std_pread, nullptr, nullptr);
const os_file_ops g_os_file_stdout_ops =
    stream_ops("stdout", stdout_init, nullptr, nullptr, os_std_file_writ, std_pwrit);
const os_file_ops g_os_file_stderr_ops =
    stream_ops("stderr", stderr_init, nullptr, nullptr, os_std_file_writ, std_pwrit);
// null is write-only; zero and random are read-only.
const os_file_ops g_os_file_null_ops = device_ops("null", nullptr, nullptr, null_writ, null_pwrit);
const os_file_ops g_os_file_zero_ops = device_ops("zero", zero_read, zero_pread, nullptr, nullptr);
const os_file_ops g_os_file_random_ops =
    device_ops("random", random_read, random_pread, nullptr, nullptr);
