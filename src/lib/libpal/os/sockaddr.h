// Conversion between os_ipaddr and the system's socket-address records.
#pragma once

#include <sys/socket.h>

#include "libpal/network/ipaddr.h"

// Fills addr from a system address; returns that address's length (0 when it does not fit).
int os_sockaddr_save(os_ipaddr *addr, const struct sockaddr *saddr) noexcept;
// Fills the 128-byte system address; returns its length, 0 when addr cannot be expressed.
int os_sockaddr_load(struct sockaddr_storage *saddr, const os_ipaddr *addr) noexcept;
