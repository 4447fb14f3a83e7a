// The owner of a connection's other end, read from /proc/net/tcp and tcp6: each line gives a
// socket's local and remote address and port and its owner's uid.

#include "libpal/os/posix/os_peer_owner.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A line of the tables is short; a longer one is not a socket line.
constexpr size_t TABLE_LINE_MAX = 512;
constexpr size_t V4_HEX = 8, V6_HEX = 32, PORT_HEX = 4;

// An address as the tables compare it: IPv4 (also an IPv4-mapped IPv6 address) or IPv6.
struct end_point {
    bool v6;
    uint8_t addr[16];
    uint16_t port;
};

bool from_sockaddr(const sockaddr_storage &ss, end_point *e) {
    *e = {};
    if (ss.ss_family == AF_INET) {
        const auto *s4 = (const sockaddr_in *)&ss;
        memcpy(e->addr, &s4->sin_addr, 4);
        e->port = ntohs(s4->sin_port);
        return true;
    }
    if (ss.ss_family == AF_INET6) {
        const auto *s6 = (const sockaddr_in6 *)&ss;
        e->port = ntohs(s6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
            memcpy(e->addr, s6->sin6_addr.s6_addr + 12, 4);
            return true;
        }
        e->v6 = true;
        memcpy(e->addr, s6->sin6_addr.s6_addr, 16);
        return true;
    }
    return false;
}

bool same(const end_point &a, const end_point &b) {
    return a.v6 == b.v6 && a.port == b.port && memcmp(a.addr, b.addr, a.v6 ? 16 : 4) == 0;
}

bool hex_word(const char *p, size_t n, uint32_t *out) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++) {
        char c = p[i];
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = (uint32_t)(c - '0');
        else if (c >= 'A' && c <= 'F')
            d = (uint32_t)(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            d = (uint32_t)(c - 'a' + 10);
        else
            return false;
        v = v << 4 | d;
    }
    *out = v;
    return true;
}

// "0100007F:1F90": the address as 32-bit words in the kernel's own byte order, then the port.
const char *parse_end(const char *p, end_point *e) {
    *e = {};
    const char *colon = strchr(p, ':');
    if (!colon) return nullptr;
    size_t n = (size_t)(colon - p);
    if (n != V4_HEX && n != V6_HEX) return nullptr;
    uint8_t raw[16];
    for (size_t w = 0; w < n / 8; w++) {
        uint32_t word;
        if (!hex_word(p + w * 8, 8, &word)) return nullptr;
        memcpy(raw + w * 4, &word, 4); // host order in the table: the bytes as in memory
    }
    uint32_t port;
    if (!hex_word(colon + 1, PORT_HEX, &port)) return nullptr;
    e->port = (uint16_t)port;
    if (n == V4_HEX) {
        memcpy(e->addr, raw, 4);
        return colon + 1 + PORT_HEX;
    }
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (memcmp(raw, mapped, sizeof mapped) == 0) {
        memcpy(e->addr, raw + 12, 4);
    } else {
        e->v6 = true;
        memcpy(e->addr, raw, 16);
    }
    return colon + 1 + PORT_HEX;
}

// "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid ...".
bool find_in(const char *table, const end_point &local, const end_point &remote, uint32_t *uid) {
    if (!table) return false;
    FILE *f = fopen(table, "re");
    if (!f) return false;
    char line[TABLE_LINE_MAX];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        const char *p = strchr(line, ':'); // after the slot number
        if (!p) continue;
        p++;
        while (*p == ' ')
            p++;
        end_point l, r;
        p = parse_end(p, &l);
        if (!p || *p != ' ') continue;
        p = parse_end(p + 1, &r);
        if (!p || !same(l, local) || !same(r, remote)) continue;
        // State, queues, timer and retransmits, then the uid.
        char *q = (char *)p;
        for (int field = 0; field < 4 && q; field++) {
            while (*q == ' ')
                q++;
            q = strchr(q, ' ');
        }
        if (!q) continue;
        char *end = nullptr;
        unsigned long v = strtoul(q, &end, 10);
        if (end == q) continue;
        *uid = (uint32_t)v;
        found = true;
    }
    fclose(f);
    return found;
}

} // namespace

bool os_socket_peer_uid(os_socket s, uint32_t *uid) noexcept {
    if (!s || !uid) return false;
    sockaddr_storage mine{}, peer{};
    socklen_t lm = sizeof mine, lp = sizeof peer;
    int fd = os_socket_fd(s);
    if (getsockname(fd, (sockaddr *)&mine, &lm) != 0 ||
        getpeername(fd, (sockaddr *)&peer, &lp) != 0)
        return false;
    end_point local, remote;
    // The peer's socket has the peer's address as its local end and ours as its remote end.
    if (!from_sockaddr(peer, &local) || !from_sockaddr(mine, &remote)) return false;
    // An IPv4 peer may have connected from an IPv4 or an IPv6 socket; IPv6 only from IPv6.
    return (!local.v6 && find_in(OS_PROC_NET_TCP, local, remote, uid)) ||
           find_in(OS_PROC_NET_TCP6, local, remote, uid);
}

uint32_t os_user_euid() noexcept {
    return (uint32_t)geteuid();
}
