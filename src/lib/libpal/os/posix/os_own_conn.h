// The connections this process opens itself, so that its own servers can tell them apart from
// the connections of other programs: a URL, a redirect or a proxy named by a client may point
// back at this process, and such a connection must never be served as the operator.
#pragma once

#include "libpal/network/ipaddr.h"

// Records the socket fd as one of this process's outgoing connections. Called before the
// connect, so that the local address the connect gives it is known before the peer can accept;
// a socket already recorded, or one that is not TCP over IPv4 or IPv6, is left as it is. False
// (errno ENOMEM) when it could not be recorded: the caller must not connect it then.
bool os_own_conn_add(int fd) noexcept;
// Records the local end that the connect of the recorded socket fd has chosen; called right
// after the connect starts. A socket connected by its owner without this call has its end
// read at the next check instead.
void os_own_conn_connected(int fd) noexcept;
// Forgets the socket fd; called before it is closed, so that its number can be reused.
void os_own_conn_del(int fd) noexcept;
// True when peer (the remote end of an accepted TCP connection) is the local end of one of the
// recorded connections: the same port and address, IPv4 and its IPv6-mapped form being one.
bool os_own_conn_is_own(const os_ipaddr *peer) noexcept;
// The work of this thread's os_own_conn_is_own calls so far: descriptors read and recorded
// entries compared. For tests, which check that a lookup costs the same however many
// connections are held.
uint64_t os_own_conn_probe_work() noexcept;

// For libraries that create their sockets through callbacks (libcurl): a close-on-exec socket of
// the system's family, type and protocol values, already recorded; -1 on failure (errno kept).
int os_own_conn_socket(int family, int type, int protocol) noexcept;
// Forgets and closes a socket made by os_own_conn_socket; 0, or -1 (errno kept).
int os_own_conn_close(int fd) noexcept;

// The header every HTTP request this process sends carries, with os_own_conn_origin() as its
// value: a request that comes back to this process's own servers through a relay (a proxy
// that opens its own connection) still carries it, and is refused.
#define OS_OWN_CONN_ORIGIN_HEADER "X-Ktbd-Origin"
// Hex digits of the value: 16 random bytes.
#define OS_OWN_CONN_ORIGIN_LEN 32
// This process's origin value: OS_OWN_CONN_ORIGIN_LEN lower-case hex digits from the kernel's
// random source, made at the first call and the same for the life of the process. Not a key,
// but never logged.
const char *os_own_conn_origin() noexcept;
