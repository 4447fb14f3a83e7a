// Device-like file kinds: the standard streams (handles 1, 2, 3 for descriptors 0, 1, 2) and
// "null", "zero" and "random" (handle 1).
#pragma once

#include "libpal/os/os_file.h"

extern const os_file_ops g_os_file_stdin_ops;
extern const os_file_ops g_os_file_stdout_ops;
extern const os_file_ops g_os_file_stderr_ops;
extern const os_file_ops g_os_file_null_ops;
extern const os_file_ops g_os_file_zero_ops;
extern const os_file_ops g_os_file_random_ops;

// The plain descriptor calls behind the streams' read and write slots.
int32_t os_std_file_read(os_fh h, void *buf, uint32_t len) noexcept;
int32_t os_std_file_writ(os_fh h, const void *buf, uint32_t len) noexcept;
