// Environment variables read and set, and read as numbers and sizes.

#include "libpal/os/os_env.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "libpal/string/str_atoi.h"
#include "libpal/string/str_atoll.h"

const char *os_getenv(const char *name) noexcept {
    return name ? getenv(name) : nullptr;
}

int32_t os_setenv(const char *name, const char *value, int32_t overwrite) noexcept {
    if (!name || !value) {
        errno = EINVAL;
        return -1;
    }
    // Returns setenv's own result; overwrite 0 leaves an existing value untouched.
    return setenv(name, value, overwrite);
}

int32_t os_setenv_fmt(const char *name, const char *fmt, ...) noexcept {
    if (!name || !fmt) {
        errno = EINVAL;
        return -1;
    }
    char value[256];
    va_list ap;
    va_start(ap, fmt);
    // The value is formatted into 256 bytes, so anything past 255 characters is dropped, and it
    // always replaces an existing value.
    vsnprintf(value, sizeof value, fmt, ap);
    va_end(ap);
    return setenv(name, value, 1);
}

int32_t os_unsetenv(const char *name) noexcept {
    if (!name) {
        errno = EINVAL;
        return -1;
    }
    return unsetenv(name);
}

int32_t os_getenv_int(const char *name) noexcept {
    const char *v = os_getenv(name);
    // An unset variable gives 0, as does any value str_atoi reads as 0.
    return v ? str_atoi(v) : 0;
}

uint64_t os_getenv_size(const char *name) noexcept {
    const char *v = os_getenv(name);
    // Unset gives 0; otherwise str_size_parse decides the value.
    return v ? str_size_parse(v) : 0;
}
