// Who holds the other end of a TCP connection made from this host: the owner of the peer's
// socket, asked of the kernel for that one socket (Linux socket diagnostics over netlink), so
// that the answer costs the same however many sockets the host has.
#pragma once

#include <cstdint>

#include "libpal/os/posix/os_socket.h"
#include "libpal/os/posix/sock_diag_msg.h"

// How long the kernel's answer is waited for; it is queued before the request's send returns.
constexpr int32_t OS_PEER_DIAG_WAIT_MS = 1000;

constexpr int32_t OS_PEER_FOUND = 1;      // *owner describes the peer's socket
constexpr int32_t OS_PEER_NOT_HERE = 0;   // no such socket on this host (a peer elsewhere)
constexpr int32_t OS_PEER_NO_ANSWER = -1; // s has no peer, or the kernel gave no usable answer

// What the kernel says of the socket at the other end of the connected TCP socket s, looked up
// by its exact pair (its local end is s's peer, its remote end s's own address). A found socket
// with inode 0 is held by no process any more: its owner closed it and its uid means nothing.
int32_t os_socket_peer_owner(os_socket s, sock_diag_owner *owner) noexcept;
// The uid of the process owning the peer's socket; false when the socket is not found, held by
// no process any more, or the kernel does not answer.
bool os_socket_peer_uid(os_socket s, uint32_t *uid) noexcept;
// The effective user id of this process.
uint32_t os_user_euid() noexcept;
