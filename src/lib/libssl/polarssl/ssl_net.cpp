// Registers the TLS sessions of this library with the network channels, which reach TLS only
// through net_tls_ops. The registration runs at start-up wherever this library is linked: its
// link interface names ssl_net_registered, which pulls this file into the program.
#include "libnet/net_chan.h"
#include "libssl/polarssl/ssl_cli.h"

namespace {

void *tls_connect(net_chan *nc, const char *cipher, int32_t connect_ms, int32_t *out_code,
                  const char *host) {
    return ssl_cli_connect2(nullptr, nc, cipher, connect_ms, out_code, host);
}

void tls_close(void *session) {
    ssl_close(static_cast<mbedtls_ssl_context *>(session));
}

constexpr net_tls_ops TLS_OPS = {
    .connect = tls_connect,
    .close = tls_close,
    .exit = libssl_exit,
};

} // namespace

extern const bool ssl_net_registered;
const bool ssl_net_registered = (net_tls_register(&TLS_OPS), true);
