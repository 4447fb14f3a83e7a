// The registry of this process's own outgoing connections, kept as a set of their local ends
// (address and port), so that a server checks a connection it accepts with one hash probe
// however many connections the process holds. A socket is recorded before its connect; its
// local end is known once the connect has chosen it (the kernel chooses the port when the
// connect starts, before the peer can accept), and is read then: by the socket layer right
// after its connect, and for sockets connected by their owner (libcurl) at the first check
// after it. Closing forgets it.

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
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "libpal/os/sockaddr.h"

namespace {

// An endpoint in one form for both families: IPv4 as its IPv6-mapped address.
struct endpoint {
    uint8_t addr[16];
    uint16_t port;
    bool operator==(const endpoint &o) const noexcept {
        return port == o.port && memcmp(addr, o.addr, sizeof addr) == 0;
    }
};

struct endpoint_hash {
    size_t operator()(const endpoint &e) const noexcept {
        // FNV-1a over the address and port bytes.
        uint64_t h = 0xcbf29ce484222325ULL;
        for (uint8_t b : e.addr)
            h = (h ^ b) * 0x100000001b3ULL;
        h = (h ^ (e.port & 0xff)) * 0x100000001b3ULL;
        h = (h ^ (e.port >> 8)) * 0x100000001b3ULL;
        return (size_t)(h ^ (h >> 32));
    }
};

// The recorded sockets: each one's local end once known, the ends with the number of sockets
// on each (sockets to different peers may share one), and the sockets whose end is not known
// yet (not connected yet, or connected by their owner since the last check).
struct own_socket {
    endpoint end;
    bool known;
};

struct own_registry {
    std::unordered_map<int, own_socket> sockets;
    std::unordered_map<endpoint, uint32_t, endpoint_hash> ends;
    std::unordered_set<int> unknown;
};

std::mutex g_own_mx;
own_registry *g_own; // under g_own_mx; made at the first registration, never freed
thread_local uint64_t t_probe_work = 0;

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

// The local end the connect chose, false while there is none (no connect yet): a port alone
// (a socket bound to a port before its connect) is not yet the end the peer sees.
bool chosen_end(int fd, endpoint *e) {
    struct sockaddr_storage local {};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &len) != 0 ||
        !endpoint_of(local, e) || e->port == 0)
        return false;
    static const uint8_t any4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
    static const uint8_t any6[16] = {};
    return memcmp(e->addr, any4, 16) != 0 && memcmp(e->addr, any6, 16) != 0;
}

// Takes one socket off the end it was on. Under g_own_mx.
void drop_end(own_registry *r, const endpoint &e) {
    auto at = r->ends.find(e);
    if (at != r->ends.end() && --at->second == 0) r->ends.erase(at);
}

// Records e as the end of the socket rec (of descriptor fd), moving it off the end it had.
// Under g_own_mx; false (nothing changed) when there is no memory for it.
bool set_end(own_registry *r, int fd, own_socket &rec, const endpoint &e) {
    if (rec.known && rec.end == e) return true;
    try {
        r->ends[e]++;
    } catch (...) {
        return false;
    }
    if (rec.known)
        drop_end(r, rec.end);
    else
        r->unknown.erase(fd);
    rec.end = e;
    rec.known = true;
    return true;
}

// The sockets whose connect has chosen their end since they were recorded: each is read once.
// Under g_own_mx.
void learn_ends(own_registry *r) {
    for (auto it = r->unknown.begin(); it != r->unknown.end();) {
        const int fd = *it++; // set_end erases fd from the set
        endpoint e;
        t_probe_work++;
        if (chosen_end(fd, &e)) set_end(r, fd, r->sockets.at(fd), e);
    }
}

} // namespace

bool os_own_conn_add(int fd) noexcept {
    if (fd < 0 || !is_tcp_ip(fd)) return true;
    std::lock_guard<std::mutex> lk(g_own_mx);
    try {
        if (!g_own) g_own = new own_registry();
        if (g_own->sockets.count(fd)) return true;
        g_own->unknown.insert(fd);
        try {
            g_own->sockets.emplace(fd, own_socket{});
        } catch (...) {
            g_own->unknown.erase(fd);
            throw;
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

void os_own_conn_connected(int fd) noexcept {
    // Read before the lock: only the socket's owner connects or closes it.
    endpoint e;
    if (!chosen_end(fd, &e)) return;
    std::lock_guard<std::mutex> lk(g_own_mx);
    if (!g_own) return;
    auto at = g_own->sockets.find(fd);
    // Without memory for it the socket stays unknown and is read at the next check.
    if (at != g_own->sockets.end()) set_end(g_own, fd, at->second, e);
}

void os_own_conn_del(int fd) noexcept {
    std::lock_guard<std::mutex> lk(g_own_mx);
    if (!g_own) return;
    auto at = g_own->sockets.find(fd);
    if (at == g_own->sockets.end()) return;
    if (at->second.known)
        drop_end(g_own, at->second.end);
    else
        g_own->unknown.erase(fd);
    g_own->sockets.erase(at);
}

bool os_own_conn_is_own(const os_ipaddr *peer) noexcept {
    if (!peer) return false;
    struct sockaddr_storage ss {};
    if (os_sockaddr_load(&ss, peer) <= 0) return false;
    endpoint want;
    if (!endpoint_of(ss, &want) || want.port == 0) return false;
    std::lock_guard<std::mutex> lk(g_own_mx);
    if (!g_own) return false;
    // Descriptors are removed before they are closed, so every one read here is still the
    // recorded socket.
    learn_ends(g_own);
    const auto &ends = g_own->ends;
    if (ends.bucket_count() == 0) return false;
    const size_t b = ends.bucket(want);
    for (auto it = ends.begin(b); it != ends.end(b); ++it) {
        t_probe_work++;
        if (it->first == want) return true;
    }
    return false;
}

uint64_t os_own_conn_probe_work() noexcept {
    return t_probe_work;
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
