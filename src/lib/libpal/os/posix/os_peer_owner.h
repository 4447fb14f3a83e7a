// Who holds the other end of a TCP connection made from this host: the owner of the peer's
// socket, asked of the kernel in one query of this host's socket table (Linux socket diagnostics
// over netlink), however that socket is bound; and whether a peer is on this host: the table
// holds its socket.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/os/posix/os_socket.h"
#include "libpal/os/posix/sock_diag_msg.h"

// How long the kernel's answer is waited for, all its datagrams together.
constexpr int32_t OS_PEER_DIAG_WAIT_MS = 1000;
// The datagrams of one answer read at most: the dump holds one socket, or a few.
constexpr size_t OS_PEER_DIAG_DATAGRAMS_MAX = 16;

constexpr int32_t OS_PEER_FOUND = 1;      // *owner describes the peer's socket
constexpr int32_t OS_PEER_NOT_HERE = 0;   // no such socket on this host (a peer elsewhere)
constexpr int32_t OS_PEER_NO_ANSWER = -1; // s has no peer, or the kernel gave no usable answer

// What the kernel says of the socket at the other end of the connected TCP socket s. First the
// kernel's exact lookup of its pair (its own end is s's peer, its remote end s's own address),
// which takes constant time and finds every socket bound to no device; when it finds none that
// has finished its handshake, one dump of this host's socket table filtered in the kernel to the
// pair finds it whatever its state (closing, time-wait), family (an IPv4-mapped pair) or binding
// (to a device, an address taken with IP_FREEBIND, one of a range kept here by a rule). More than
// one socket with the pair, or a dump that failed, was interrupted or was cut short, is no
// answer. A socket the table does not hold is on another host only while s is still established
// and neither s's own address nor the peer's is a loopback address, nor the peer's one that an
// interface of this host holds: a local peer leaves the table once it has closed or reset, so
// otherwise OS_PEER_NO_ANSWER. A found socket with inode 0 is held by no process any more: its
// owner closed it and its uid means nothing.
int32_t os_socket_peer_owner(os_socket s, sock_diag_owner *owner) noexcept;
// The exact lookup of os_socket_peer_owner alone, for a caller that serves the peers it finds so
// before the ones that need the table: OS_PEER_FOUND as there, else OS_PEER_NO_ANSWER (the table
// must be asked).
int32_t os_socket_peer_owner_exact(os_socket s, sock_diag_owner *owner) noexcept;
// The uid of the process owning the peer's socket; false when the socket is not found, held by
// no process any more, or the kernel does not answer.
bool os_socket_peer_uid(os_socket s, uint32_t *uid) noexcept;
// The uid of the process that listens where the connected TCP socket s goes, read from the
// socket at the other end: an accepted one is its holder's, and one still waiting in the
// listener's queue (held by no process yet) carries the listener's owner; once the server has
// closed its end, the owner of the socket listening on that port. False when none is found.
bool os_socket_server_uid(os_socket s, uint32_t *uid) noexcept;
// Whether the peer of the connected socket s has gone, as the kernel says it now without
// waiting or reading: the connection hung up or failed, or the peer ended its sending and its
// socket, on this host, is held by no process any more (it closed). A peer that only ended its
// sending (a half-close) and still holds its socket has not gone.
bool os_socket_peer_gone(os_socket s) noexcept;
// Whether the peer of the connected socket s is on this host: os_socket_peer_owner does not say
// OS_PEER_NOT_HERE (a failed or unanswered query is taken for this host, the side that trusts
// less).
bool os_socket_peer_on_host(os_socket s) noexcept;
// The effective user id of this process.
uint32_t os_user_euid() noexcept;
