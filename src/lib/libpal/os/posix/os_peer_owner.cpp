// The owner of a connection's other end, asked of the kernel's socket diagnostics in one dump of
// this host's socket table filtered to that exact address and port pair, and whether a peer is on
// this host: the table holds its socket.

#include "libpal/os/posix/os_peer_owner.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The one request a fresh netlink socket sends.
constexpr uint32_t REQUEST_SEQ = 1;
constexpr uint8_t LOOPBACK_NET_V4 = 127;
constexpr uint8_t LOOPBACK_V6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

bool to_end(const sockaddr_storage &ss, sock_diag_end *e) {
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
    return true;
}

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) close(fd);
    }
};

// Sends one request to the kernel over a fresh netlink socket of protocol proto; the socket, or
// -1 (closed) when the request did not go.
int send_request(int proto, const uint8_t *req, size_t n) {
    fd_closer nl{socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, proto)};
    if (nl.fd < 0 || n == 0) return -1;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(nl.fd, req, n, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) !=
        (ssize_t)n)
        return -1;
    const int fd = nl.fd;
    nl.fd = -1;
    return fd;
}

// Receives the kernel's next datagram on nl into reply, waiting until deadline; its length, or 0
// when there is none to believe.
size_t receive_answer(int nl, std::vector<uint8_t> &reply,
                      std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{nl, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, (int)left.count()) != 1) return 0;
    sockaddr_nl from{};
    iovec iov{reply.data(), reply.size()};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    ssize_t got = recvmsg(nl, &m, MSG_DONTWAIT);
    // Only the kernel (port 0) speaks, and a cut answer is no answer.
    if (got <= 0 || (m.msg_flags & MSG_TRUNC) || m.msg_namelen < sizeof from || from.nl_pid != 0)
        return 0;
    return (size_t)got;
}

std::chrono::steady_clock::time_point answer_deadline() {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(OS_PEER_DIAG_WAIT_MS);
}

// The kernel's answer (SOCK_DIAG_*) for the one socket q names, found by an exact lookup.
int32_t ask_kernel(const sock_diag_query &q, sock_diag_owner *owner) {
    uint8_t req[SOCK_DIAG_REQUEST_SIZE];
    const size_t n = sock_diag_request(&q, REQUEST_SEQ, req, sizeof req);
    fd_closer nl{send_request(NETLINK_SOCK_DIAG, req, n)};
    if (nl.fd < 0) return SOCK_DIAG_BAD;
    std::vector<uint8_t> reply(SOCK_DIAG_REPLY_MAX);
    const size_t got = receive_answer(nl.fd, reply, answer_deadline());
    if (got == 0) return SOCK_DIAG_BAD;
    return sock_diag_reply(reply.data(), got, REQUEST_SEQ, &q, owner);
}

// The kernel's answer (SOCK_DIAG_*) for the socket with q's pair, however it is bound: one dump
// of this host's socket table, filtered in the kernel to that pair.
int32_t ask_table(const sock_diag_query &q, sock_diag_owner *owner) {
    uint8_t req[SOCK_DIAG_DUMP_REQUEST_MAX];
    const size_t n = sock_diag_dump_request(&q, REQUEST_SEQ, req, sizeof req);
    fd_closer nl{send_request(NETLINK_SOCK_DIAG, req, n)};
    if (nl.fd < 0) return SOCK_DIAG_BAD;
    std::vector<uint8_t> reply(SOCK_DIAG_DUMP_DATAGRAM_MAX);
    const auto deadline = answer_deadline();
    sock_diag_dump d{};
    for (size_t i = 0; i < OS_PEER_DIAG_DATAGRAMS_MAX; i++) {
        const size_t got = receive_answer(nl.fd, reply, deadline);
        if (got == 0) return SOCK_DIAG_BAD;
        const int32_t r = sock_diag_dump_reply(reply.data(), got, REQUEST_SEQ, &q, &d);
        if (r == SOCK_DIAG_FOUND) *owner = d.owner;
        if (r != SOCK_DIAG_MORE) return r;
    }
    return SOCK_DIAG_BAD;
}

// Whether a socket in this state can be the other end of a connection this host accepted: it has
// finished its handshake. One still opening with the same pair (a connect racing ours, a socket
// bound to no device beside one bound to a device) is not it.
bool is_connected_state(uint8_t state) {
    return state != TCP_SYN_SENT && state != TCP_SYN_RECV && state != TCP_LISTEN;
}

// The TCP state of the socket fd, or 0 when it cannot be read.
uint8_t tcp_state(int fd) {
    tcp_info t{};
    socklen_t n = sizeof t;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &t, &n) != 0 || n < sizeof t.tcpi_state) return 0;
    return t.tcpi_state;
}

bool is_loopback_address(const sock_diag_end &e) {
    if (e.v6) return memcmp(e.addr, LOOPBACK_V6, sizeof LOOPBACK_V6) == 0;
    return e.addr[0] == LOOPBACK_NET_V4;
}

// Whether an interface of this host holds the address of e; also true when the list of
// addresses cannot be had (the side that trusts less).
bool is_host_address(const sock_diag_end &e) {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return true;
    bool found = false;
    for (const ifaddrs *i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        sockaddr_storage ss{};
        const size_t n = i->ifa_addr->sa_family == AF_INET    ? sizeof(sockaddr_in)
                         : i->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                              : 0;
        if (n == 0) continue;
        memcpy(&ss, i->ifa_addr, n);
        sock_diag_end a{};
        found = to_end(ss, &a) && a.v6 == e.v6 && memcmp(a.addr, e.addr, e.v6 ? 16 : 4) == 0;
    }
    freeifaddrs(list);
    return found;
}

// The socket with q's pair that the kernel's exact lookup finds: constant time, and it finds
// every socket bound to no device.
bool find_exactly(const sock_diag_query &q, sock_diag_owner *owner) {
    sock_diag_owner o{};
    if (ask_kernel(q, &o) != SOCK_DIAG_FOUND || !is_connected_state(o.state)) return false;
    *owner = o;
    return true;
}

// The peer's socket is not in this host's table. Its absence says "another host" only while
// nothing else can explain it: a local peer leaves the table once it has closed (a FIN, then
// its FIN_WAIT2 or orphan time running out) or reset (it leaves before its reset arrives), and
// a local account reaches this host's own addresses from them. So a connection with a loopback
// end, one that is no longer established (read after the table, so that a close that emptied
// the table has been seen), or a peer address an interface of this host holds, is nobody's.
int32_t judge_absent(int fd, const sock_diag_query &q) {
    if (is_loopback_address(q.remote) || is_loopback_address(q.local)) return OS_PEER_NO_ANSWER;
    if (tcp_state(fd) != TCP_ESTABLISHED) return OS_PEER_NO_ANSWER;
    if (is_host_address(q.local)) return OS_PEER_NO_ANSWER;
    return OS_PEER_NOT_HERE;
}

// The pair of the connected socket fd as the peer's socket holds it: its own end is the peer's
// address, its remote end ours. False when fd has no peer.
bool peer_pair(int fd, sock_diag_query *q) {
    sockaddr_storage mine{}, peer{};
    socklen_t lm = sizeof mine, lp = sizeof peer;
    *q = {};
    return getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &lm) == 0 &&
           getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &lp) == 0 &&
           to_end(peer, &q->local) && to_end(mine, &q->remote);
}

} // namespace

int32_t os_socket_peer_owner_exact(os_socket s, sock_diag_owner *owner) noexcept {
    sock_diag_query q;
    if (!s || !owner || !peer_pair(os_socket_fd(s), &q)) return OS_PEER_NO_ANSWER;
    return find_exactly(q, owner) ? OS_PEER_FOUND : OS_PEER_NO_ANSWER;
}

int32_t os_socket_peer_owner(os_socket s, sock_diag_owner *owner) noexcept {
    sock_diag_query q;
    const int fd = s ? os_socket_fd(s) : -1;
    if (!s || !owner || !peer_pair(fd, &q)) return OS_PEER_NO_ANSWER;
    if (find_exactly(q, owner)) return OS_PEER_FOUND;
    switch (ask_table(q, owner)) {
    case SOCK_DIAG_FOUND:
        return OS_PEER_FOUND;
    case SOCK_DIAG_NONE:
        return judge_absent(fd, q);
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
    if (o.inode != 0 || o.state == TCP_ESTABLISHED) {
        *uid = o.uid;
        return true;
    }
    // The server has closed its end (a refusal): who listens there says who it was.
    sockaddr_storage peer{};
    socklen_t lp = sizeof peer;
    sock_diag_query q{};
    q.listener = true;
    if (getpeername(os_socket_fd(s), reinterpret_cast<sockaddr *>(&peer), &lp) != 0 ||
        !to_end(peer, &q.local))
        return false;
    q.remote.v6 = q.local.v6;
    sock_diag_owner l{};
    if (ask_kernel(q, &l) != SOCK_DIAG_FOUND || l.inode == 0) return false;
    *uid = l.uid;
    return true;
}

bool os_socket_peer_gone(os_socket s) noexcept {
    const int fd = os_socket_fd(s);
    if (fd < 0) return true;
    pollfd p{fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
    if (!(p.revents & POLLRDHUP)) return false;
    // The peer has ended its sending only, as a client does that half-closes and still reads
    // its replies. A process that ends closes its socket the same way; that one is gone once
    // no process holds its socket. A peer on another host is known gone only by the connection
    // failing (the keep-alive probes find it).
    sock_diag_owner o{};
    return os_socket_peer_owner(s, &o) == OS_PEER_FOUND && o.inode == 0;
}

bool os_socket_peer_on_host(os_socket s) noexcept {
    sock_diag_owner o{};
    return os_socket_peer_owner(s, &o) != OS_PEER_NOT_HERE;
}

uint32_t os_user_euid() noexcept {
    return (uint32_t)geteuid();
}
