// The running executable's directory and the configuration directory beside it.
#pragma once

#include <cstdint>

// Full path of the executable cut after its last "/" (kept); -1 on failure.
int32_t os_exe_get_dir(char *buf, uint32_t size) noexcept;
int32_t os_chdir_exe_dir() noexcept;
// "<exe dir>conf/<name>" when that directory exists, else "<exe dir><name>".
char *os_get_conf_path(char out[4096], const char *name) noexcept;
