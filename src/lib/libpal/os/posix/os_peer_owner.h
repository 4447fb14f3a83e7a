// Who holds the other end of a TCP connection made from this host: the owner of the peer's
// socket, found in the kernel's socket tables (Linux /proc/net/tcp and tcp6).
#pragma once

#include <cstdint>

#include "libpal/os/posix/os_socket.h"

constexpr const char OS_PROC_NET_TCP[] = "/proc/net/tcp";
constexpr const char OS_PROC_NET_TCP6[] = "/proc/net/tcp6";

// The user id owning the socket at the other end of the connected TCP socket s, when that
// socket lives on this host (its local end is s's peer and its remote end is s's own address).
// False when no such socket is found: a peer on another host, a peer already gone, or a system
// without these tables.
bool os_socket_peer_uid(os_socket s, uint32_t *uid) noexcept;
// The effective user id of this process.
uint32_t os_user_euid() noexcept;
