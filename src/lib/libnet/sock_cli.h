// Client sockets: TCP connect with a time limit, an abort check and an optional proxy; UDP.
#pragma once

#include <cstdint>

#include "libnet/net_chan.h"
#include "libnet/proxy_conf.h"
#include "libpal/os/posix/os_socket.h"

// Connect time limit when none is given.
constexpr int32_t NET_CONNECT_TIMEOUT_DEF_MS = 6000;

struct net_conn_opts {
    int32_t connect_timeout; // ms
    int32_t buf_size;        // receive and send buffer size; 0 keeps the system's own sizing
    int32_t nowait;          // one connect call decides; in progress counts as made
    net_proxy proxy;         // type 0: direct
    net_abort *abort;
};

// A connected TCP socket to host:port (through the proxy of opts when one is set), or NULL
// with errp filled. opts may be NULL.
os_socket sock_tcp_connect(const char *host, int32_t port, const net_conn_opts *opts,
                           verr_info *errp) noexcept;
os_socket sock_udp_open(const char *host, int32_t port, verr_info *errp) noexcept;
// Shuts both directions down and frees the socket; 0.
int sock_close(os_socket s) noexcept;
// how: 0 read side, 1 write side, else both; 0 or -1.
int sock_shutdown(os_socket s, int32_t how) noexcept;
int32_t sock_send(os_socket s, const void *buf, uint32_t len) noexcept;
int32_t sock_recv(os_socket s, void *buf, uint32_t len) noexcept;
int32_t sock_urecv(os_socket s, os_ipaddr *from, void *buf, uint32_t len) noexcept;
int32_t sock_usend(os_socket s, const os_ipaddr *to, const void *buf, uint32_t len) noexcept;

// Opens a tunnel to host:port through the proxy of opts; the socket or NULL.
os_socket proxy_tcp_connect(const char *host, int32_t port, const net_conn_opts *opts,
                            verr_info *errp) noexcept;
