// Unix-domain socket addresses: a path or an abstract name of at most 107 characters.
#pragma once

#include <cstdint>

struct os_unixaddr {
    uint8_t abstract;
    char path[108];
};
static_assert(sizeof(os_unixaddr) == 109);

constexpr uint32_t OS_UNIXADDR_CSTR_MAXN = 108;

void os_unixaddr_clear(os_unixaddr *a) noexcept;
bool os_unixaddr_is_abstract(const os_unixaddr *a) noexcept;
// Paths compared as texts; the abstract flag is not compared.
bool os_unixaddr_is_equal(const os_unixaddr *a, const os_unixaddr *b) noexcept;
char *os_unixaddr_cstr(const os_unixaddr *a, char *buf, uint32_t maxn) noexcept;
// True when text is shorter than 108 characters.
bool os_unixaddr_cstr_set(os_unixaddr *out, const char *text, bool abstract) noexcept;
