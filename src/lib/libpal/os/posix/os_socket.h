// Non-blocking sockets as opaque handles (descriptor plus 1; 0 is no socket).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

#include "libpal/network/ipaddr.h"

struct os_socket_tag;
typedef os_socket_tag *os_socket;

inline int os_socket_fd(os_socket s) noexcept {
    return (int)((uintptr_t)s - 1);
}
inline os_socket os_socket_from_fd(int fd) noexcept {
    return (os_socket)(uintptr_t)(fd + 1);
}

// Socket type word: kind in the high byte, protocol in the low byte.
enum : uint32_t {
    OS_SOCKET_KIND_STREAM = 1,
    OS_SOCKET_KIND_DGRAM = 2,
    OS_SOCKET_KIND_RAW = 3,
    OS_SOCKET_PROTO_TCP = 1,
    OS_SOCKET_PROTO_UDP = 2,
    OS_SOCKET_PROTO_ICMP = 3,
    OS_SOCKET_TCP = 0x101,
    OS_SOCKET_UDP = 0x202,
};

// Control codes of os_socket_ctrl.
enum : uint32_t {
    OS_SOCKET_CTRL_SET_BLOCK = 0,          // bool
    OS_SOCKET_CTRL_GET_BLOCK = 1,          // bool *
    OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE = 2, // int32
    OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE = 3, // int32 *
    OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE = 4, // int32
    OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE = 5, // int32 *
    OS_SOCKET_CTRL_SET_TCP_NODELAY = 6,    // int32
    OS_SOCKET_CTRL_GET_TCP_NODELAY = 7,    // bool *
    OS_SOCKET_CTRL_SET_KEEPINTVL = 8,      // int32
    OS_SOCKET_CTRL_SET_KEEPALIVE = 9,      // int32
    OS_SOCKET_CTRL_SET_NOSIGPIPE = 10,     // int32; sends always use MSG_NOSIGNAL here
    OS_SOCKET_CTRL_SET_KEEPIDLE = 11,      // int32
    OS_SOCKET_CTRL_SET_KEEPCNT = 12,       // int32
    OS_SOCKET_CTRL_ADD_MEMBERSHIP = 13,    // const char * (IPv4 group)
};

// Non-blocking, close-on-exec socket; family 1 IPv4, 2 IPv6, 3 Unix-domain. 0 on failure.
os_socket os_socket_init(uint32_t type, uint8_t family) noexcept;
// Connected Unix-domain pair, both ends non-blocking.
bool os_socket_pair(uint32_t type, os_socket pair[2]) noexcept;
// value: the setting, or a pointer for a query (see the codes above).
bool os_socket_ctrl(os_socket s, uint32_t code, uintptr_t value) noexcept;
template <typename T> inline bool os_socket_ctrl(os_socket s, uint32_t code, T *p) noexcept {
    return os_socket_ctrl(s, code, (uintptr_t)p);
}

// 1 connected, 0 in progress (wait for writability and call again), -1 failed (errno kept).
int os_socket_connect(os_socket s, const os_ipaddr *addr) noexcept;
// SO_REUSEADDR for listeners; SO_REUSEPORT is never set, so a second instance cannot share a port.
void os_socket_reuse_addr_port(os_socket s) noexcept;
bool os_socket_bind(os_socket s, const os_ipaddr *addr) noexcept;
bool os_socket_listen(os_socket s, int32_t backlog) noexcept;
// The longest accept queue the system grants a listener (net.core.somaxconn, else SOMAXCONN):
// a larger backlog is cut to it by the kernel anyway.
int32_t os_socket_backlog_max() noexcept;
// 0 when nothing is pending or on error; the new socket is non-blocking with TCP_NODELAY.
os_socket os_socket_accept(os_socket s, os_ipaddr *peer) noexcept;
bool os_socket_local(os_socket s, os_ipaddr *addr) noexcept;
bool os_socket_peer(os_socket s, os_ipaddr *addr) noexcept;
// how: 0 read side, 1 write side, else both.
bool os_socket_kill(os_socket s, int32_t how) noexcept;
bool os_socket_exit(os_socket s) noexcept;

// Counts; 0 for nothing moved (EAGAIN, EINTR, or a peer that closed), -1 on failure.
int32_t os_socket_recv(os_socket s, void *buf, uint32_t len) noexcept;
int32_t os_socket_send(os_socket s, const void *buf, uint32_t len) noexcept;
int32_t os_socket_urecv(os_socket s, os_ipaddr *from, void *buf, uint32_t len) noexcept;
int32_t os_socket_usend(os_socket s, const os_ipaddr *to, const void *buf, uint32_t len) noexcept;
int32_t os_socket_recvv(os_socket s, const struct iovec *list, uint32_t count) noexcept;
int32_t os_socket_sendv(os_socket s, const struct iovec *list, uint32_t count) noexcept;
int32_t os_socket_urecvv(os_socket s, os_ipaddr *from, const struct iovec *list,
                         uint32_t count) noexcept;
int32_t os_socket_usendv(os_socket s, const os_ipaddr *to, const struct iovec *list,
                         uint32_t count) noexcept;
