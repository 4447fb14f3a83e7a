// IPv4 addresses: 4 bytes in network order, dotted text.
#pragma once

#include <cstdint>

struct os_ipv4 {
    uint8_t addr[4];
};
static_assert(sizeof(os_ipv4) == 4);

constexpr uint32_t OS_IPV4_CSTR_MAXN = 16;

void os_ipv4_clear(os_ipv4 *a) noexcept;
bool os_ipv4_is_any(const os_ipv4 *a) noexcept;
bool os_ipv4_is_loopback(const os_ipv4 *a) noexcept;
bool os_ipv4_is_equal(const os_ipv4 *a, const os_ipv4 *b) noexcept;

// "%u.%u.%u.%u"; NULL when maxn is below OS_IPV4_CSTR_MAXN.
char *os_ipv4_cstr(const os_ipv4 *a, char *buf, uint32_t maxn) noexcept;
// Exactly four decimal parts below 256 (empty parts count as 0). out is written even on failure.
bool os_ipv4_cstr_set(os_ipv4 *out, const char *text) noexcept;
bool os_ipv4_cstr_is_valid(const char *text) noexcept;
// 1 when (other ^ address) & mask is 0, 0 when not, -1 when a text does not parse.
int os_ipv4_match(const char *address, const char *mask, const char *other) noexcept;
