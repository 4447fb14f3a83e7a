// The owner of a connection's other end, asked of the kernel's socket diagnostics in one dump of
// this host's socket table filtered to that exact address and port pair, and whether a peer is on
// this host: the table holds its socket.

#include "libpal/os/posix/os_peer_owner.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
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

// Whether the connected socket fd is still connected to its peer: a peer that resets its
// connection leaves this host's table before its reset reaches fd, so a peer missing from the
// table counts as another host only while fd still has it.
bool still_connected(int fd) {
    tcp_info t{};
    socklen_t n = sizeof t;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &t, &n) != 0 || n < sizeof t.tcpi_state) return false;
    return t.tcpi_state == TCP_ESTABLISHED || t.tcpi_state == TCP_CLOSE_WAIT;
}

bool is_loopback_address(const sock_diag_end &e) {
    if (e.v6) return memcmp(e.addr, LOOPBACK_V6, sizeof LOOPBACK_V6) == 0;
    return e.addr[0] == LOOPBACK_NET_V4;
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
    if (!to_end(peer, &q.local) || !to_end(mine, &q.remote)) return OS_PEER_NO_ANSWER;
    switch (ask_table(q, owner)) {
    case SOCK_DIAG_FOUND:
        return OS_PEER_FOUND;
    case SOCK_DIAG_NONE:
        // No other host can use a loopback address; a connection reset meanwhile says nothing.
        if (is_loopback_address(q.local) || !still_connected(fd)) return OS_PEER_NO_ANSWER;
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

bool os_socket_peer_on_host(os_socket s) noexcept {
    sock_diag_owner o{};
    return os_socket_peer_owner(s, &o) != OS_PEER_NOT_HERE;
}

uint32_t os_user_euid() noexcept {
    return (uint32_t)geteuid();
}
