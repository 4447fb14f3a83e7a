// Start and end of the networking library, and client channels opened from URLs.
#pragma once

#include <cstdint>

#include "libnet/net_chan.h"
#include "libnet/sock_cli.h"

// Query keys of client URLs and their bounds, in seconds.
constexpr int32_t NET_READ_TIMEOUT_DEF_S = 15;
constexpr int32_t NET_CONNECT_TIMEOUT_DEF_S = 6;
constexpr int32_t NET_TIMEOUT_MIN_S = 1;
constexpr int32_t NET_TIMEOUT_MAX_S = 600;

// Nothing to start: the TLS library makes its client configuration when first used; 0.
int libnet_init() noexcept;
// Frees the TLS client configuration and ends the event environment; 0.
int libnet_exit() noexcept;

// What a client URL asks for, before anything is connected.
struct net_url_plan {
    int32_t mem;          // 1: "net://mem", a memory channel; nothing else is set
    int32_t tls;          // 1: tcps, https, ktps
    int32_t read_timeout; // ms, from the query key read_timeout (1..600 s, else 15 s)
    uint16_t port;
    const char *host;   // inside the caller's parse buffer
    net_conn_opts opts; // connect limit, abort record and proxy
};

// Steps of net_open3 up to the connect: parse url into buf (URL_BUF_SIZE bytes), check the
// scheme, read the time limits and the proxy, find the port. 0, or negative with errp filled
// and plan untouched. opts and abort_rec as for net_open3.
int net_url_prepare(const char *url, char *buf, const net_conn_opts *opts, net_abort *abort_rec,
                    net_url_plan *plan, verr_info *errp) noexcept;

// Opens a client channel from url (tcp, tcps, http, https, ktp, ktps, or "net://mem"); 0, or
// negative with errp filled. opts may be NULL (limits from the URL's query keys). Schemes with
// TLS verify the server against the configured CA file and the URL's host name.
int net_open3(net_chan *nc, const char *url, const net_conn_opts *opts, verr_info *errp) noexcept;
// net_open3 with the connect limit connect_ms (rounded up to whole seconds).
int net_open_timeout(net_chan *nc, const char *url, int32_t connect_ms) noexcept;
