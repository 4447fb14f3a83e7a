// Host-name resolution into socket addresses.
#pragma once

#include <cstdint>

#include "libpal/network/ipaddr.h"

// Resolves host (family and port taken from addr) into addr; false when it does not resolve.
bool os_addrinfo_addr(const char *host, os_ipaddr *addr) noexcept;
// Reverse look-up that requires a name (no numeric fallback); NULL when there is none.
char *os_addrinfo_name(const os_ipaddr *addr, char *name, uint32_t maxn) noexcept;
