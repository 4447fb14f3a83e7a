// Proxy answers: the first byte picks HTTP CONNECT, SOCKS4 or SOCKS5 (with or without a user);
// the rest is what the proxy sends before closing. The handshake must end, report success only
// with a clean record, and fill the record on every failure.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#include "libnet/sock_proxy.h"
#include "libpal/os/posix/os_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 60000) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) return 0;
    size_t off = 1;
    while (off < size) {
        ssize_t n = send(sv[1], data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += (size_t)n;
    }
    shutdown(sv[1], SHUT_WR);
    auto px = std::make_unique<net_proxy>();
    if (data[0] & 4) {
        strcpy(px->user, "user");
        strcpy(px->pwd, "pwd");
    }
    net_chan nc{};
    nc.obj = os_socket_from_fd(sv[0]);
    nc.io_timeout = 50;
    verr_info err{};
    int r;
    switch (data[0] % 3) {
    case 0:
        r = proxy_http_init(&nc, "target.example", 443, px.get(), &err);
        break;
    case 1:
        r = proxy_sock4_init(&nc, "127.0.0.1", 80, px.get(), &err);
        break;
    default:
        r = proxy_sock5_init(&nc, "target.example", 80, px.get(), &err);
        break;
    }
    if (r != 0 && r != -1) abort();
    if (r == -1 && err.code == 0) abort();
    if (r == 0 && err.code != 0) abort();
    close(sv[0]);
    close(sv[1]);
    return 0;
}
