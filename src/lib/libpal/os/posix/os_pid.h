// Process-id queries this platform does not provide.
#pragma once

#include <cstddef>
#include <cstdint>

int32_t os_pidof(const char *name) noexcept;                          // 0, "noimpl"
int32_t os_pid_name(int32_t pid, char *out, size_t size) noexcept;    // -1, "noimpl"
int32_t os_get_cmdline(int32_t pid, char *out, size_t size) noexcept; // -1, "noimpl"
