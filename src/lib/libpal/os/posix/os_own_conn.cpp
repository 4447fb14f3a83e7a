// The registry of this process's own outgoing connections. It holds the descriptors, not their
// addresses: the local address is read when a server asks, so that it is the one the connect
// chose even when the connect was still in progress at registration.

#include "libpal/os/posix/os_own_conn.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "libpal/os/sockaddr.h"

namespace {

std::mutex g_own_mx;
std::vector<int> *g_own_fds; // under g_own_mx; made at the first registration, never freed

// An endpoint in one form for both families: IPv4 as its IPv6-mapped address.
struct endpoint {
    uint8_t addr[16];
    uint16_t port;
};

bool endpoint_of(const struct sockaddr_storage &ss, endpoint *e) {
    memset(e, 0, sizeof *e);
    if (ss.ss_family == AF_INET) {
        auto *a = reinterpret_cast<const struct sockaddr_in *>(&ss);
        e->addr[10] = e->addr[11] = 0xff;
        memcpy(e->addr + 12, &a->sin_addr, 4);
        e->port = ntohs(a->sin_port);
        return true;
    }
    if (ss.ss_family == AF_INET6) {
        auto *a = reinterpret_cast<const struct sockaddr_in6 *>(&ss);
        memcpy(e->addr, &a->sin6_addr, 16);
        e->port = ntohs(a->sin6_port);
        return true;
    }
    return false;
}

bool is_tcp_ip(int fd) {
    int type = 0;
    socklen_t tl = sizeof type;
    struct sockaddr_storage ss {};
    socklen_t al = sizeof ss;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) == 0 && type == SOCK_STREAM &&
           getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &al) == 0 &&
           (ss.ss_family == AF_INET || ss.ss_family == AF_INET6);
}

} // namespace

bool os_own_conn_add(int fd) noexcept {
    if (fd < 0 || !is_tcp_ip(fd)) return true;
    std::lock_guard<std::mutex> lk(g_own_mx);
    try {
        if (!g_own_fds) g_own_fds = new std::vector<int>();
        if (std::find(g_own_fds->begin(), g_own_fds->end(), fd) == g_own_fds->end())
            g_own_fds->push_back(fd);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

void os_own_conn_del(int fd) noexcept {
    std::lock_guard<std::mutex> lk(g_own_mx);
    if (!g_own_fds) return;
    auto it = std::find(g_own_fds->begin(), g_own_fds->end(), fd);
    if (it == g_own_fds->end()) return;
    *it = g_own_fds->back();
    g_own_fds->pop_back();
}

bool os_own_conn_is_own(const os_ipaddr *peer) noexcept {
    if (!peer) return false;
    struct sockaddr_storage ss {};
    if (os_sockaddr_load(&ss, peer) <= 0) return false;
    endpoint want;
    if (!endpoint_of(ss, &want)) return false;
    // Descriptors are removed before they are closed, so every one read here is still the
    // recorded socket.
    std::lock_guard<std::mutex> lk(g_own_mx);
    if (!g_own_fds) return false;
    for (int fd : *g_own_fds) {
        struct sockaddr_storage local {};
        socklen_t len = sizeof local;
        endpoint have;
        if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &len) == 0 &&
            endpoint_of(local, &have) && have.port == want.port && have.port != 0 &&
            memcmp(have.addr, want.addr, sizeof have.addr) == 0)
            return true;
    }
    return false;
}

int os_own_conn_socket(int family, int type, int protocol) noexcept {
    int fd = socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd >= 0 && !os_own_conn_add(fd)) {
        close(fd);
        errno = ENOMEM;
        return -1;
    }
    return fd;
}

int os_own_conn_close(int fd) noexcept {
    os_own_conn_del(fd);
    return close(fd);
}

const char *os_own_conn_origin() noexcept {
    static const struct origin {
        char hex[OS_OWN_CONN_ORIGIN_LEN + 1];
        origin() noexcept {
            uint8_t raw[OS_OWN_CONN_ORIGIN_LEN / 2] = {};
            size_t got = 0;
            while (got < sizeof raw) {
                ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
                if (n < 0 && errno == EINTR) continue;
                // The kernel's source does not fail on a running system; should it, the value
                // still differs from any other process's through the clock and the pid.
                if (n <= 0) {
                    uint64_t mix = static_cast<uint64_t>(getpid()) * 0x9e3779b97f4a7c15ULL ^
                                   static_cast<uint64_t>(time(nullptr));
                    for (size_t i = got; i < sizeof raw; i++)
                        raw[i] = static_cast<uint8_t>(mix >> (i % 8 * 8));
                    break;
                }
                got += static_cast<size_t>(n);
            }
            static const char digits[] = "0123456789abcdef";
            for (size_t i = 0; i < sizeof raw; i++) {
                hex[2 * i] = digits[raw[i] >> 4];
                hex[2 * i + 1] = digits[raw[i] & 0xf];
            }
            hex[OS_OWN_CONN_ORIGIN_LEN] = 0;
            explicit_bzero(raw, sizeof raw);
        }
    } value;
    return value.hex;
}
