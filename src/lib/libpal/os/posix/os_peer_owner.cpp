// The owner of a connection's other end, asked of the kernel's socket diagnostics for the one
// socket with that exact address and port pair (on each interface when the pair alone finds
// none), and whether a peer is on this host: anything the kernel does not route away from it.

#include "libpal/os/posix/os_peer_owner.h"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "libpal/os/posix/route_msg.h"

namespace {

// The one request a fresh netlink socket sends.
constexpr uint32_t REQUEST_SEQ = 1;
constexpr uint8_t LOOPBACK_NET_V4 = 127;
constexpr uint8_t STATE_ESTABLISHED = 1; // the kernel's TCP_ESTABLISHED
constexpr uint8_t LOOPBACK_V6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

bool to_end(const sockaddr_storage &ss, sock_diag_end *e, uint32_t *scope) {
    *e = {};
    if (ss.ss_family == AF_INET) {
        const auto *s4 = reinterpret_cast<const sockaddr_in *>(&ss);
        memcpy(e->addr, &s4->sin_addr, 4);
        e->port = ntohs(s4->sin_port);
        return true;
    }
    if (ss.ss_family != AF_INET6) return false;
    const auto *s6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
    e->port = ntohs(s6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
        memcpy(e->addr, s6->sin6_addr.s6_addr + 12, 4);
        return true;
    }
    e->v6 = true;
    memcpy(e->addr, s6->sin6_addr.s6_addr, 16);
    *scope = s6->sin6_scope_id;
    return true;
}

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) close(fd);
    }
};

// Sends one request to the kernel over a fresh netlink socket of protocol proto and receives
// its answer into reply; the answer's length, or 0 when there is none to believe.
size_t ask_netlink(int proto, const uint8_t *req, size_t n, std::vector<uint8_t> &reply) {
    fd_closer nl{socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, proto)};
    if (nl.fd < 0 || n == 0) return 0;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(nl.fd, req, n, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) !=
        (ssize_t)n)
        return 0;
    pollfd p{nl.fd, POLLIN, 0};
    if (poll(&p, 1, OS_PEER_DIAG_WAIT_MS) != 1) return 0;
    sockaddr_nl from{};
    iovec iov{reply.data(), reply.size()};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    ssize_t got = recvmsg(nl.fd, &m, MSG_DONTWAIT);
    // Only the kernel (port 0) speaks, and a cut answer is no answer.
    if (got <= 0 || (m.msg_flags & MSG_TRUNC) || m.msg_namelen < sizeof from || from.nl_pid != 0)
        return 0;
    return (size_t)got;
}

// The kernel's answer (SOCK_DIAG_*) for the socket q names.
int32_t ask_kernel(const sock_diag_query &q, sock_diag_owner *owner) {
    uint8_t req[SOCK_DIAG_REQUEST_SIZE];
    const size_t n = sock_diag_request(&q, REQUEST_SEQ, req, sizeof req);
    std::vector<uint8_t> reply(SOCK_DIAG_REPLY_MAX);
    const size_t got = ask_netlink(NETLINK_SOCK_DIAG, req, n, reply);
    if (got == 0) return SOCK_DIAG_BAD;
    return sock_diag_reply(reply.data(), got, REQUEST_SEQ, &q, owner);
}

// Whether the interface numbered index is a loopback device: a route through it stays here.
bool is_loopback_interface(uint32_t index) {
    char name[IF_NAMESIZE];
    if (!if_indextoname(index, name)) return true;
    fd_closer s{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    ifreq r{};
    memcpy(r.ifr_name, name, sizeof name);
    if (s.fd < 0 || ioctl(s.fd, SIOCGIFFLAGS, &r) != 0) return true;
    return (r.ifr_flags & IFF_LOOPBACK) != 0;
}

// Whether the kernel sends what goes to peer (from mine, through the interface scope when it is
// not 0) away from this host: a unicast route through an interface other than a loopback one.
// A local, anycast, broadcast or multicast address, one without a route, or no answer at all
// keeps the packets here (or says nothing), and that is not another host.
bool routed_away(const sock_diag_end &peer, const sock_diag_end &mine, uint32_t scope) {
    route_query q{};
    q.dst = peer;
    q.src = mine;
    q.has_src = mine.v6 == peer.v6;
    q.oif = scope;
    uint8_t req[ROUTE_MSG_REQUEST_MAX];
    const size_t n = route_msg_request(&q, REQUEST_SEQ, req, sizeof req);
    std::vector<uint8_t> reply(ROUTE_MSG_REPLY_MAX);
    const size_t got = ask_netlink(NETLINK_ROUTE, req, n, reply);
    route_answer a{};
    if (got == 0 || route_msg_reply(reply.data(), got, REQUEST_SEQ, &q, &a) != ROUTE_MSG_FOUND)
        return false;
    return a.type == RTN_UNICAST && a.oif != 0 && !is_loopback_interface(a.oif);
}

// The socket q names on one interface after another (q's own interface has been asked already):
// a socket bound to a device is found only by a lookup that names that device.
int32_t ask_each_interface(sock_diag_query q, sock_diag_owner *owner) {
    struct if_nameindex *list = if_nameindex();
    if (!list) return SOCK_DIAG_BAD;
    const uint32_t asked = q.ifindex;
    int32_t result = SOCK_DIAG_NONE;
    size_t n = 0;
    for (struct if_nameindex *i = list; i->if_index != 0 && n < OS_PEER_IFACE_MAX; i++, n++) {
        if (i->if_index == asked) continue;
        q.ifindex = i->if_index;
        int32_t r = ask_kernel(q, owner);
        if (r == SOCK_DIAG_FOUND) {
            result = r;
            break;
        }
        if (r == SOCK_DIAG_BAD) result = r;
    }
    if_freenameindex(list);
    return result;
}

// An address of one of this host's interfaces: IPv4 (e holds 4 bytes) or IPv6, whatever scope.
bool is_interface_address(const sock_diag_end &e) {
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) return false;
    bool found = false;
    for (ifaddrs *i = all; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        if (!e.v6 && i->ifa_addr->sa_family == AF_INET)
            found = memcmp(&reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr, e.addr,
                           4) == 0;
        else if (e.v6 && i->ifa_addr->sa_family == AF_INET6)
            found = memcmp(&reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr)->sin6_addr, e.addr,
                           16) == 0;
    }
    freeifaddrs(all);
    return found;
}

} // namespace

int32_t os_socket_peer_owner(os_socket s, sock_diag_owner *owner) noexcept {
    if (!s || !owner) return OS_PEER_NO_ANSWER;
    sockaddr_storage mine{}, peer{};
    socklen_t lm = sizeof mine, lp = sizeof peer;
    int fd = os_socket_fd(s);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &lm) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &lp) != 0)
        return OS_PEER_NO_ANSWER;
    // The peer's socket has the peer's address as its own end and ours as its remote end.
    sock_diag_query q{};
    uint32_t unused = 0;
    if (!to_end(peer, &q.local, &q.ifindex) || !to_end(mine, &q.remote, &unused))
        return OS_PEER_NO_ANSWER;
    int32_t r = ask_kernel(q, owner);
    // Only a peer on this host can have its socket here.
    if (r == SOCK_DIAG_NONE && os_socket_peer_on_host(s)) r = ask_each_interface(q, owner);
    switch (r) {
    case SOCK_DIAG_FOUND:
        return OS_PEER_FOUND;
    case SOCK_DIAG_NONE:
        return OS_PEER_NOT_HERE;
    default:
        return OS_PEER_NO_ANSWER;
    }
}

bool os_socket_peer_uid(os_socket s, uint32_t *uid) noexcept {
    sock_diag_owner o{};
    if (!uid || os_socket_peer_owner(s, &o) != OS_PEER_FOUND || o.inode == 0) return false;
    *uid = o.uid;
    return true;
}

bool os_socket_server_uid(os_socket s, uint32_t *uid) noexcept {
    sock_diag_owner o{};
    if (!uid || os_socket_peer_owner(s, &o) != OS_PEER_FOUND) return false;
    if (o.inode != 0 || o.state == STATE_ESTABLISHED) {
        *uid = o.uid;
        return true;
    }
    // The server has closed its end (a refusal): who listens there says who it was.
    sockaddr_storage peer{};
    socklen_t lp = sizeof peer;
    sock_diag_query q{};
    q.listener = true;
    uint32_t scope = 0;
    if (getpeername(os_socket_fd(s), reinterpret_cast<sockaddr *>(&peer), &lp) != 0 ||
        !to_end(peer, &q.local, &scope))
        return false;
    q.remote.v6 = q.local.v6;
    sock_diag_owner l{};
    if (ask_kernel(q, &l) != SOCK_DIAG_FOUND || l.inode == 0) return false;
    *uid = l.uid;
    return true;
}

bool os_socket_peer_on_host(os_socket s) noexcept {
    sockaddr_storage peer{}, own{};
    socklen_t lp = sizeof peer, lo = sizeof own;
    sock_diag_end e{}, mine{};
    uint32_t scope = 0, unused = 0;
    if (!s || getpeername(os_socket_fd(s), reinterpret_cast<sockaddr *>(&peer), &lp) != 0 ||
        getsockname(os_socket_fd(s), reinterpret_cast<sockaddr *>(&own), &lo) != 0 ||
        !to_end(peer, &e, &scope) || !to_end(own, &mine, &unused))
        return true;
    if (!e.v6 && e.addr[0] == LOOPBACK_NET_V4) return true;
    if (e.v6 && memcmp(e.addr, LOOPBACK_V6, sizeof LOOPBACK_V6) == 0) return true;
    // A link-local address of this host reached through another interface is routed out of
    // that interface, so the addresses the interfaces list are asked first.
    if (is_interface_address(e)) return true;
    return !routed_away(e, mine, scope);
}

uint32_t os_user_euid() noexcept {
    return (uint32_t)geteuid();
}
