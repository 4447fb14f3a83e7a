// Who holds the other end of a TCP connection made from this host: the owner of the peer's
// socket, asked of the kernel for that one socket (Linux socket diagnostics over netlink), so
// that the answer costs the same however many sockets the host has; and whether a peer is on
// this host, asked of the kernel's routes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/os/posix/os_socket.h"
#include "libpal/os/posix/sock_diag_msg.h"

// How long the kernel's answer is waited for; it is queued before the request's send returns.
constexpr int32_t OS_PEER_DIAG_WAIT_MS = 1000;

// Interfaces asked one by one at most when the pair alone finds nothing; a socket bound to an
// interface past them is not found (and a peer with this host's address is then nobody).
constexpr size_t OS_PEER_IFACE_MAX = 64;

constexpr int32_t OS_PEER_FOUND = 1;      // *owner describes the peer's socket
constexpr int32_t OS_PEER_NOT_HERE = 0;   // no such socket on this host (a peer elsewhere)
constexpr int32_t OS_PEER_NO_ANSWER = -1; // s has no peer, or the kernel gave no usable answer

// What the kernel says of the socket at the other end of the connected TCP socket s, looked up
// by its exact pair (its local end is s's peer, its remote end s's own address). A socket bound
// to a device (SO_BINDTODEVICE), or a link-local pair reached through another interface than the
// one s is on, is only found when the lookup names its interface: when the pair alone finds
// nothing and the peer is on this host (os_socket_peer_on_host), it is asked for once per
// interface. A found socket with inode 0 is held by no process any more: its owner closed it and
// its uid means nothing.
int32_t os_socket_peer_owner(os_socket s, sock_diag_owner *owner) noexcept;
// The uid of the process owning the peer's socket; false when the socket is not found, held by
// no process any more, or the kernel does not answer.
bool os_socket_peer_uid(os_socket s, uint32_t *uid) noexcept;
// The uid of the process that listens where the connected TCP socket s goes, read from the
// socket at the other end: an accepted one is its holder's, and one still waiting in the
// listener's queue (held by no process yet) carries the listener's owner; once the server has
// closed its end, the owner of the socket listening on that port. False when none is found.
bool os_socket_server_uid(os_socket s, uint32_t *uid) noexcept;
// Whether the peer of the connected socket s is on this host. It is on another host only when
// the kernel routes its address away from this host (a unicast route out of an interface that is
// not a loopback one, asked with s's own address as the source and a link-local peer's scope as
// the interface); a loopback address, an address one of the interfaces lists (a link-local one
// whatever its scope), and every address the kernel keeps here (local, anycast, broadcast, an
// address added a moment ago), has no route to, or says nothing of, is on this host. True too
// when the peer's address cannot be read.
bool os_socket_peer_on_host(os_socket s) noexcept;
// The effective user id of this process.
uint32_t os_user_euid() noexcept;
