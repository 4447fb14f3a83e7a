// Descriptor operations of the local-file and standard-stream kinds of the file layer.

#pragma once

// Operations shared by the drivers whose handle is a descriptor plus one (so 0 stays "no
// handle"); the ops tables point at these directly to keep one indirect call per request.

#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/os/os_file.h"
#include "libpal/os/pl_assert.h"

namespace fd_ops {

// Longest single transfer the kernel performs; larger requests come back short, so counts fit
// the int32 result.
constexpr uint32_t kMaxIo = 0x7ffff000;

inline int fd_of(os_fh h) {
    return static_cast<int>(h) - 1;
}
inline uint32_t clamp_len(uint32_t len) {
    return len > kMaxIo ? kMaxIo : len;
}

inline bool sync(os_fh file) {
    chk_assert(file, false);
    return fsync(fd_of(file)) == 0;
}

inline bool truncate(os_fh file, int64_t len) {
    chk_assert(file, false);
    return ftruncate(fd_of(file), len) == 0;
}

inline int64_t seek(os_fh file, int64_t off, int32_t whence) {
    chk_assert(file, -1);
    return lseek(fd_of(file), off, whence);
}

inline int64_t offset(os_fh file) {
    chk_assert(file, -1);
    return lseek(fd_of(file), 0, SEEK_CUR);
}

} // namespace fd_ops
