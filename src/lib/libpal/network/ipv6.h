// IPv6 addresses: scope id and 16 bytes in network order; text with all eight groups.
#pragma once

#include <cstdint>

struct os_ipv6 {
    uint32_t scope_id;
    uint8_t addr[16];
};
static_assert(sizeof(os_ipv6) == 20);

constexpr uint32_t OS_IPV6_CSTR_MAXN = 60;

void os_ipv6_clear(os_ipv6 *a) noexcept;
bool os_ipv6_is_any(const os_ipv6 *a) noexcept;
bool os_ipv6_is_loopback(const os_ipv6 *a) noexcept;
bool os_ipv6_is_linklocal(const os_ipv6 *a) noexcept;    // fe80::/10
bool os_ipv6_is_mc_linklocal(const os_ipv6 *a) noexcept; // ffx2::/16
bool os_ipv6_is_multicast(const os_ipv6 *a) noexcept;    // ff00::/8
bool os_ipv6_is_sitelocal(const os_ipv6 *a) noexcept;    // fec0::/10
bool os_ipv6_is_v4mapped(const os_ipv6 *a) noexcept;     // ::ffff:a.b.c.d
// True for the two link-local kinds, whose scope id is part of the address.
bool os_ipv6_has_scope(const os_ipv6 *a) noexcept;
// Bytes equal and, for link-local addresses only, scope ids equal.
bool os_ipv6_is_equal(const os_ipv6 *a, const os_ipv6 *b) noexcept;

// Eight groups of four hex digits, "%scope" for link-local; NULL when maxn < OS_IPV6_CSTR_MAXN.
char *os_ipv6_cstr(const os_ipv6 *a, char *buf, uint32_t maxn) noexcept;
// out may be NULL (validation only); on failure out is unchanged.
bool os_ipv6_cstr_set(os_ipv6 *out, const char *text) noexcept;
bool os_ipv6_cstr_is_valid(const char *text) noexcept;
