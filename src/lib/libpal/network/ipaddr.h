// The socket-address value: IPv4, IPv6 or Unix-domain address with a port.
#pragma once

#include <cstdint>

#include "libpal/network/ipv4.h"
#include "libpal/network/ipv6.h"
#include "libpal/network/unixaddr.h"

enum : uint8_t {
    OS_IPADDR_FAMILY_NONE = 0,
    OS_IPADDR_FAMILY_IPV4 = 1,
    OS_IPADDR_FAMILY_IPV6 = 2,
    OS_IPADDR_FAMILY_UNIX = 3,
};
// Bit of kind set when an address is present; the low 7 bits are the family.
constexpr uint8_t OS_IPADDR_PRESENT = 0x80;

struct os_ipaddr {
    uint8_t kind;
    uint8_t reserved; // always 0
    uint16_t port;    // host byte order
    union {
        os_ipv4 ipv4;
        os_ipv6 ipv6;
        os_unixaddr unixaddr;
    };
};
static_assert(sizeof(os_ipaddr) == 116);

constexpr uint32_t OS_IPADDR_CSTR_MAXN = 80;

void os_ipaddr_clear(os_ipaddr *a) noexcept;
void os_ipaddr_copy(os_ipaddr *dst, const os_ipaddr *src) noexcept;
bool os_ipaddr_is_empty(const os_ipaddr *a) noexcept;
bool os_ipaddr_ip_is_empty(const os_ipaddr *a) noexcept;
uint8_t os_ipaddr_family(const os_ipaddr *a) noexcept;
uint16_t os_ipaddr_port(const os_ipaddr *a) noexcept;
void os_ipaddr_port_set(os_ipaddr *a, uint16_t port) noexcept;
void os_ipaddr_family_set(os_ipaddr *a, uint8_t family) noexcept;

bool os_ipaddr_set(os_ipaddr *a, const char *text, uint16_t port, uint8_t family) noexcept;
// Family 0 tries IPv4, then IPv6. a may be NULL to validate only; a is unchanged on failure.
bool os_ipaddr_ip_cstr_set(os_ipaddr *a, const char *text, uint8_t family) noexcept;
bool os_ipaddr_bin_set(os_ipaddr *a, const void *bytes, uint32_t length, uint8_t family) noexcept;
void os_ipaddr_ip_clear(os_ipaddr *a) noexcept;
void os_ipaddr_ip_set(os_ipaddr *a, const os_ipaddr *other) noexcept;
void os_ipaddr_ipv4_set(os_ipaddr *a, const os_ipv4 *ipv4) noexcept;
void os_ipaddr_ipv6_set(os_ipaddr *a, const os_ipv6 *ipv6) noexcept;
void os_ipaddr_unix_set(os_ipaddr *a, const os_unixaddr *unixaddr) noexcept;
bool os_ipaddr_unix_set_cstr(os_ipaddr *a, const char *path, bool abstract) noexcept;

// IPv4 view; an IPv4-mapped IPv6 address is turned into IPv4 in place.
os_ipv4 *os_ipaddr_ipv4(os_ipaddr *a) noexcept;
// IPv6 view; an IPv4 address is turned into its IPv4-mapped form in place.
os_ipv6 *os_ipaddr_ipv6(os_ipaddr *a) noexcept;
os_unixaddr *os_ipaddr_unix(os_ipaddr *a) noexcept;

bool os_ipaddr_ip_is_any(const os_ipaddr *a) noexcept;
bool os_ipaddr_ip_is_loopback(const os_ipaddr *a) noexcept;
bool os_ipaddr_ipv6_to_ipv4(const os_ipv6 *ipv6, os_ipv4 *out) noexcept;
bool os_ipaddr_is_equal(const os_ipaddr *a, const os_ipaddr *b) noexcept;
bool os_ipaddr_ip_is_equal(const os_ipaddr *a, const os_ipaddr *b) noexcept;

// "a.b.c.d:port", "[v6]:port", or the Unix path; "0.0.0.0:0" without address.
char *os_ipaddr_cstr(const os_ipaddr *a, char *buf, uint32_t maxn) noexcept;
char *os_ipaddr_ip_cstr(const os_ipaddr *a, char *buf, uint32_t maxn) noexcept;
char *os_ipaddr_cstr_noport(const os_ipaddr *a, char *buf, uint32_t maxn) noexcept;
