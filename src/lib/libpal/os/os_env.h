// Environment variables.
#pragma once

#include <cstdint>

// A null name gives null. The string is the environment's own, and a later set or unset may change
// it.
const char *os_getenv(const char *name) noexcept;
int32_t os_setenv(const char *name, const char *value, int32_t overwrite) noexcept;
int32_t os_setenv_fmt(const char *name, const char *fmt, ...) noexcept
    __attribute__((format(printf, 2, 3)));
int32_t os_unsetenv(const char *name) noexcept;
int32_t os_getenv_int(const char *name) noexcept;
uint64_t os_getenv_size(const char *name) noexcept;
