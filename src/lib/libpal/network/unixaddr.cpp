// Unix-domain addresses: clearing, comparing, and text in and out for paths and abstract names.

#include "libpal/network/unixaddr.h"

#include <cstring>

#include "libpal/os/pl_assert.h"

void os_unixaddr_clear(os_unixaddr *unixaddr) noexcept {
    chk_assert_void(unixaddr);
    memset(unixaddr, 0, sizeof(*unixaddr));
}

bool os_unixaddr_is_abstract(const os_unixaddr *unixaddr) noexcept {
    chk_assert(unixaddr, false);
    return unixaddr->abstract != 0;
}

bool os_unixaddr_is_equal(const os_unixaddr *a, const os_unixaddr *b) noexcept {
    chk_assert(a && b, false);
    // The comparison is bounded by the buffer size, so a path filling all 108 bytes without a
    // terminator is still compared within the array.
    return strncmp(a->path, b->path, sizeof(a->path)) == 0;
}

char *os_unixaddr_cstr(const os_unixaddr *unixaddr, char *data, uint32_t maxn) noexcept {
    chk_assert(unixaddr && data, nullptr);
    chk_assert(maxn >= OS_UNIXADDR_CSTR_MAXN, nullptr);
    // At most 107 bytes are copied, so with maxn of at least 108 the terminator always fits.
    size_t n = strnlen(unixaddr->path, sizeof(unixaddr->path) - 1);
    memcpy(data, unixaddr->path, n);
    data[n] = 0;
    return data;
}

bool os_unixaddr_cstr_set(os_unixaddr *unixaddr, const char *text, bool abstract) noexcept {
    chk_assert(unixaddr && text, false);
    size_t n = strlen(text);
    // A text of 108 characters or more leaves no room for the terminator and is refused before
    // anything is written. On success the terminator is copied too.
    if (n >= sizeof(unixaddr->path)) return false;
    unixaddr->abstract = abstract ? 1 : 0;
    memcpy(unixaddr->path, text, n + 1);
    return true;
}
