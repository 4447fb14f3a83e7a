// The proxy handshakes over a channel already connected to the proxy: HTTP CONNECT, SOCKS4/4a
// and SOCKS5. Each returns 0 when the channel is a tunnel to host:port, else -1 with errp filled.
#pragma once

#include <cstdint>

#include "libnet/net_chan.h"
#include "libnet/proxy_conf.h"

int proxy_http_init(net_chan *nc, const char *host, int32_t port, const net_proxy *px,
                    verr_info *errp) noexcept;
int proxy_sock4_init(net_chan *nc, const char *host, int32_t port, const net_proxy *px,
                     verr_info *errp) noexcept;
int proxy_sock5_init(net_chan *nc, const char *host, int32_t port, const net_proxy *px,
                     verr_info *errp) noexcept;
