// The local file kind ("file"): POSIX descriptor calls; the handle is the descriptor plus 1.
#pragma once

#include <cstdint>

#include "libpal/os/os_file.h"

extern const os_file_ops g_os_file_local_ops;

// System open flags for open flags (access, create, exclusive, append, truncate, sync,
// always non-blocking and close-on-exec).
int os_file_flags_to_sys(uint32_t flags) noexcept;

os_fh os_local_file_init(const char *path, uint32_t flags) noexcept;
int64_t os_local_file_size(os_fh h) noexcept;
bool os_local_file_ioctl(os_fh h, uint32_t code, void *buf, uint32_t len) noexcept;
