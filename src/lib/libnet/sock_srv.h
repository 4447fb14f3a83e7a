// Listening servers: lists of up to 32 addresses on one port, watched by the event loop, and a
// one-shot accept waiter.
#pragma once

#include <atomic>
#include <cstdint>

#include "libpal/comm/verr.h"
#include "libpal/os/posix/os_socket.h"

struct pcond;
struct os_poller;
struct os_thread;

constexpr int32_t SOCK_SERVER_MAX = 32;
constexpr int32_t SOCK_BACKLOG_DEF = 16;
// A backlog asking for the longest accept queue the system grants, for listeners that must take
// bursts of connections (many clients starting at once) without the kernel dropping any.
constexpr int32_t SOCK_BACKLOG_SYSTEM_MAX = -1;
constexpr int32_t SOCK_PORT_MAX = 65534; // 65535 is never bound
constexpr size_t SOCK_ADDR_FIELD_MAX = 512;
// Connections taken from one listener per turn of its loop: a flood on one port then holds up
// the other listeners of the loop for one batch at most. The poller reports a listener again
// while connections are pending (it is level-triggered), so the rest wait for the next turn.
constexpr int32_t SOCK_ACCEPT_BATCH = 16;

// accepted socket (NULL for UDP readiness), peer address (NULL for UDP), user word.
typedef int32_t (*sock_accept_fn)(os_socket s, os_ipaddr *peer, uintptr_t user);
typedef int32_t (*sock_work_fn)(os_socket s);

struct sock_server_conf {
    const char *name;
    int32_t log;    // non-zero: every bound address is logged
    int32_t reuse;  // SO_REUSEADDR is set on every listener anyway; SO_REUSEPORT never
    int32_t rcvbuf; // 0 keeps the system's own sizing
    int32_t sndbuf;
    int32_t backlog; // 0: 16; SOCK_BACKLOG_SYSTEM_MAX: the system's maximum
    sock_accept_fn callback;
    sock_work_fn work_proc; // a thread per connection when there is no callback
    int32_t port;           // written back with the port bound
    verr_info *errp;
    uintptr_t user;
    // Non-zero (TCP): connections are accepted, and the callback run, on a thread of the
    // server's own instead of the event loop, so that a slow callback (a peer check that asks
    // the kernel) holds up no other server's accepts.
    int32_t own_thread;
};

struct sock_udp_server_conf {
    const char *name;
    int32_t log;
    sock_accept_fn callback;
    int32_t port;
    verr_info *errp;
    uintptr_t user;
};

// Also the poller's user word for its sockets.
struct sock_server {
    int32_t type; // SOCKET_TYPE_TCP or SOCKET_TYPE_UDP
    char *name;
    sock_accept_fn callback;
    sock_work_fn work_proc;
    uintptr_t user;
    int32_t count;
    os_socket socks[SOCK_SERVER_MAX];
    os_poller *own;             // the own thread's poller (own_thread), else NULL
    os_thread *thread;          // the own thread
    std::atomic<bool> stopping; // set by sock_server_close: accepting ends
};

// list: addresses separated by ";" or "," (NULL or empty: 0.0.0.0 and ::). Port 0 or 1: one
// port chosen by the system for all. NULL when no address binds (conf->errp holds why).
sock_server *sock_tcp_server_bind(const char *list, int32_t port, sock_server_conf *conf) noexcept;
sock_server *sock_udp_server_bind(const char *list, int32_t port,
                                  sock_udp_server_conf *conf) noexcept;
// One listening (TCP) or bound (UDP) socket; family_out receives the address family.
os_socket sock_bind(int32_t type, const char *addr, int32_t port, uint8_t *family_out,
                    sock_server_conf *conf) noexcept;
// Removes the sockets from the event loop, or stops the server's own thread (either no longer
// dispatches to srv on return), closes them and frees the record; 0.
int sock_server_close(sock_server *srv) noexcept;
int sock_server_free(sock_server *srv) noexcept;
os_socket sock_server_first_sock(const sock_server *srv) noexcept;
// Accepts the pending connections of the listening socket s (on "listen" or the server's own
// thread), SOCK_ACCEPT_BATCH at most, until none is left or srv is being closed.
void sock_server_accept(sock_server *srv, os_socket s) noexcept;

// A single IPv4 TCP listener outside the event loop.
os_socket sock_server2(const char *addr, int32_t port, int32_t *port_out, int32_t reuse,
                       int32_t buf_size, int32_t backlog) noexcept;
os_socket sock_server_listen(const char *addr, int32_t port, int32_t reuse, int32_t buf_size,
                             int32_t backlog) noexcept;

// One-shot accept waiter.
struct sock_accept_waiter {
    sock_server *srv;
    std::atomic<os_socket> sock;
    pcond *ev;
};
sock_accept_waiter *sock_accept_waiter_open(const char *list, int32_t port,
                                            sock_server_conf *conf) noexcept;
// Tries first, first + 1, ... below last; port 0 when first is 0 or last is below first.
sock_accept_waiter *sock_accept_waiter_open_range(const char *list, int32_t first, int32_t last,
                                                  sock_server_conf *conf) noexcept;
// The accepted socket (now the caller's), waiting up to n ms; NULL when none came.
os_socket sock_accept_waiter_wait(sock_accept_waiter *w, int32_t n) noexcept;
void sock_accept_waiter_close(sock_accept_waiter *w) noexcept;
