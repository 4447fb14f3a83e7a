// Sockets on the system's calls: creation as non-blocking, options, bind, listen, accept with
// a back-off when descriptors run out, connect, and sends that never raise SIGPIPE.

#include "libpal/os/posix/os_socket.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libpal/env/os_time.h"
#include "libpal/os/pl_assert.h"
#include "libpal/os/posix/os_own_conn.h"
#include "libpal/os/sockaddr.h"

namespace {

// The socket kind sits in the bits above the low byte of type: a type whose value shifted right by
// 8 equals OS_SOCKET_KIND_DGRAM gives SOCK_DGRAM, and any kind not listed gives -1.
int sock_kind(uint32_t type) {
    switch (type >> 8) {
    case OS_SOCKET_KIND_STREAM:
        return SOCK_STREAM;
    case OS_SOCKET_KIND_DGRAM:
        return SOCK_DGRAM;
    case OS_SOCKET_KIND_RAW:
        return SOCK_RAW;
    default:
        return -1;
    }
}

// The protocol comes from the low byte of type, except for Unix-domain sockets, which always get 0
// whatever that byte holds. ICMP picks the IPv4 or IPv6 number by family, and any other family
// asserts and gives -1, as an unknown protocol does.
int os_socket_proto(uint32_t type, uint8_t family) {
    if (family == OS_IPADDR_FAMILY_UNIX) return 0;
    switch (type & 0xff) {
    case OS_SOCKET_PROTO_TCP:
        return IPPROTO_TCP;
    case OS_SOCKET_PROTO_UDP:
        return IPPROTO_UDP;
    case OS_SOCKET_PROTO_ICMP:
        if (family == OS_IPADDR_FAMILY_IPV4) return IPPROTO_ICMP;
        if (family == OS_IPADDR_FAMILY_IPV6) return IPPROTO_ICMPV6;
        pl_assert(0);
        return -1;
    default:
        return -1;
    }
}

// The I/O wrappers below turn these errors into a result of 0 ("nothing moved now") rather than
// -1, so an interrupted call looks the same to the caller as a full or empty buffer.
inline bool would_block(int e) {
    return e == EINTR || e == EAGAIN || e == EWOULDBLOCK;
}

// The option is passed by address with the size of an int; the setsockopt result comes back as it
// is, 0 on success.
int set_int_opt(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof(value));
}

// Clock of the last accept back-off, so that a listener out of descriptors is throttled.
std::atomic<uint64_t> accept_backoff_logged_ms{0};
// Read by os_socket_backlog_max for the system's cap on a listen queue.
constexpr const char SOMAXCONN_PATH[] = "/proc/sys/net/core/somaxconn";

} // namespace

// Any family other than IPv6 or Unix gets AF_INET. Non-blocking and close-on-exec are set by the
// socket call itself, so no fork and exec in another thread can inherit the descriptor before the
// flags are in place.
os_socket os_socket_init(uint32_t type, uint8_t family) noexcept {
    chk_assert(type, nullptr);
    int t = sock_kind(type);
    int p = os_socket_proto(type, family);
    if (!(t >= 0 && p >= 0)) chk_note_msg("t >= 0 && p >= 0");
    int domain = family == OS_IPADDR_FAMILY_IPV6   ? AF_INET6
                 : family == OS_IPADDR_FAMILY_UNIX ? AF_UNIX
                                                   : AF_INET;
    int fd = socket(domain, t | SOCK_NONBLOCK | SOCK_CLOEXEC, p);
    if (fd < 0) {
        chk_note_msg("fd >= 0");
        return nullptr;
    }
    return os_socket_from_fd(fd);
}

// The pair is always AF_UNIX with protocol 0; both slots are cleared first, so a failed socketpair
// leaves two nulls.
bool os_socket_pair(uint32_t type, os_socket pair[2]) noexcept {
    chk_assert(type && pair, false);
    pair[0] = pair[1] = nullptr;
    int t = sock_kind(type);
    chk_assert(t >= 0, false);
    int fds[2];
    if (socketpair(AF_UNIX, t | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return false;
    pair[0] = os_socket_from_fd(fds[0]);
    pair[1] = os_socket_from_fd(fds[1]);
    return true;
}

// value carries a number for the SET codes and a pointer cast to uintptr_t for the GET codes; an
// unknown code is logged and gives false.
bool os_socket_ctrl(os_socket sock, uint32_t code, uintptr_t value) noexcept {
    chk_assert(sock, false);
    int fd = os_socket_fd(sock);
    switch (code) {
    case OS_SOCKET_CTRL_SET_BLOCK: {
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0) return false;
        // Only the low byte of value counts: nonzero means blocking, so 0x100 (low byte 0) makes
        // the socket non-blocking. The second fcntl is skipped when the flags already match.
        int nfl = (value & 0xff) ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
        return nfl == fl || fcntl(fd, F_SETFL, nfl) == 0;
    }
    case OS_SOCKET_CTRL_GET_BLOCK: {
        bool *pis_block = reinterpret_cast<bool *>(value);
        chk_assert(pis_block, false);
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0) return false;
        *pis_block = (fl & O_NONBLOCK) == 0;
        return true;
    }
    case OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE:
        // value is cut to int32_t. The kernel may adjust the size it keeps, so a later GET can
        // report a figure other than the one set.
        return set_int_opt(fd, SOL_SOCKET, SO_RCVBUF, (int32_t)value) == 0;
    case OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE:
        return set_int_opt(fd, SOL_SOCKET, SO_SNDBUF, (int32_t)value) == 0;
    case OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE:
    case OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE: {
        int32_t *pbuff_size = reinterpret_cast<int32_t *>(value);
        chk_assert(pbuff_size, false);
        int v = 0;
        socklen_t l = sizeof(v);
        int name = code == OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE ? SO_RCVBUF : SO_SNDBUF;
        bool ok = getsockopt(fd, SOL_SOCKET, name, &v, &l) == 0;
        *pbuff_size = ok ? v : 0;
        return ok;
    }
    case OS_SOCKET_CTRL_SET_TCP_NODELAY:
        return set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, (int32_t)value) == 0;
    case OS_SOCKET_CTRL_GET_TCP_NODELAY: {
        bool *penable = reinterpret_cast<bool *>(value);
        chk_assert(penable, false);
        int v = 0;
        socklen_t l = sizeof(v);
        bool ok = getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &l) == 0;
        *penable = ok && v != 0;
        return ok;
    }
    case OS_SOCKET_CTRL_SET_KEEPINTVL:
        return set_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL, (int32_t)value) == 0;
    case OS_SOCKET_CTRL_SET_KEEPALIVE:
        return set_int_opt(fd, SOL_SOCKET, SO_KEEPALIVE, (int32_t)value) == 0;
    case OS_SOCKET_CTRL_SET_NOSIGPIPE:
        // Linux has no SO_NOSIGPIPE; every send here passes MSG_NOSIGNAL instead.
        return true;
    case OS_SOCKET_CTRL_SET_KEEPIDLE:
        return set_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE, (int32_t)value) == 0;
    case OS_SOCKET_CTRL_SET_KEEPCNT:
        return set_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT, (int32_t)value) == 0;
    case OS_SOCKET_CTRL_ADD_MEMBERSHIP: {
        // value is a NUL-terminated dotted IPv4 group address; text inet_aton cannot parse gives
        // false. The group is joined on whatever interface the system picks (INADDR_ANY).
        const char *group = reinterpret_cast<const char *>(value);
        if (!group) return false;
        struct ip_mreq mreq {};
        if (inet_aton(group, &mreq.imr_multiaddr) == 0) return false;
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0;
    }
    default:
        log_err("pal", "unknown socket ctrl: %lu\n", (unsigned long)code);
        return false;
    }
}

// Returns 1 when connected, 0 while the connection is still in progress, and -1 on failure;
// os_own_conn_connected runs whatever the outcome, with errno saved around it so the caller sees
// the connect's own error.
int os_socket_connect(os_socket sock, const os_ipaddr *addr) noexcept {
    chk_assert(sock && addr, -1);
    chk_assert(!os_ipaddr_is_empty(addr), -1);
    struct sockaddr_storage ss;
    int len = os_sockaddr_load(&ss, addr);
    if (len <= 0) return -1;
    // Recorded before the connect: a server of this process may accept it at once.
    if (!os_own_conn_add(os_socket_fd(sock))) return -1;
    int r = connect(os_socket_fd(sock), reinterpret_cast<struct sockaddr *>(&ss), (socklen_t)len);
    int e = errno;
    // The connect has chosen the local end, even while it is still in progress.
    os_own_conn_connected(os_socket_fd(sock));
    errno = e;
    // EISCONN counts as success: a repeated connect on a non-blocking socket whose earlier attempt
    // has finished reports it.
    if (r == 0 || e == EISCONN) return 1;
    // EALREADY: an earlier attempt is still in progress.
    if (e == EINTR || e == EINPROGRESS || e == EAGAIN || e == EALREADY) return 0;
    return -1;
}

// A failure is only logged at debug level; the caller is not told.
void os_socket_reuse_addr_port(os_socket sock) noexcept {
    chk_assert_void(sock);
    // SO_REUSEPORT is left off on purpose: on Linux it would let a second instance share the
    // port and its connections.
    if (set_int_opt(os_socket_fd(sock), SOL_SOCKET, SO_REUSEADDR, 1) != 0)
        LOG2(LOG2_DBG | LOG2_ERRNO, "pal", "reuseaddr: error: ");
}

// IPv6 sockets are made IPv6-only before bind, so an IPv6 wildcard address does not also take the
// IPv4 port; failing that is only logged and the bind goes on.
bool os_socket_bind(os_socket sock, const os_ipaddr *addr) noexcept {
    chk_assert(sock && addr, false);
    struct sockaddr_storage ss;
    int len = os_sockaddr_load(&ss, addr);
    if (len <= 0) return false;
    int fd = os_socket_fd(sock);
    if (ss.ss_family == AF_INET6 && set_int_opt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1) != 0)
        LOG2(LOG2_DBG | LOG2_ERRNO, "pal", "set only ipv6 error: ");
    return bind(fd, reinterpret_cast<struct sockaddr *>(&ss), (socklen_t)len) == 0;
}

// backlog is passed unchanged; see os_socket_backlog_max for the system's cap.
bool os_socket_listen(os_socket sock, int32_t backlog) noexcept {
    chk_assert(sock, false);
    return listen(os_socket_fd(sock), backlog) == 0;
}

// Falls back to the SOMAXCONN constant when the file is missing or unreadable, or holds a value
// that is not positive.
int32_t os_socket_backlog_max() noexcept {
    int32_t n = 0;
    if (FILE *f = fopen(SOMAXCONN_PATH, "re")) {
        if (fscanf(f, "%d", &n) != 1) n = 0;
        fclose(f);
    }
    return n > 0 ? n : SOMAXCONN;
}

// Gives null on any failure with errno from accept4 in place; for the out-of-resources errors
// errno is restored after the log and the sleep, which may change it.
os_socket os_socket_accept(os_socket sock, os_ipaddr *peer) noexcept {
    chk_assert(sock, nullptr);
    // Zeroed: an unnamed Unix-domain peer fills in only the family, and the path would
    // otherwise be read from stale stack bytes.
    struct sockaddr_storage ss {};
    socklen_t len = sizeof(ss);
    int fd = accept4(os_socket_fd(sock), reinterpret_cast<struct sockaddr *>(&ss), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
            // The pending connection keeps the listener readable: pause briefly so that an
            // event loop out of descriptors does not spin, and say so at most once a second.
            uint64_t now = os_get_tick_ms();
            uint64_t last = accept_backoff_logged_ms.load(std::memory_order_relaxed);
            // Of several threads hitting the limit at once, only the one whose compare-exchange
            // wins writes the line; a thread that lost the race sees last replaced and skips the
            // log.
            if (now - last >= 1000 && accept_backoff_logged_ms.compare_exchange_strong(last, now)) {
                LOG2(LOG2_WARN | LOG2_ERRNO, "pal", "accept: out of descriptors, backing off: ");
            }
            // The 100 ms pause happens on every such failure, logged or not, and blocks the
            // calling thread.
            os_sleep_ms(100);
            errno = e;
        }
        return nullptr;
    }
    // Nagle's delay is turned off for each accepted IP connection; a failure is ignored.
    if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6)
        set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    if (peer) {
        // A zero address length or a family other than IPv4, IPv6 or Unix leaves the peer cleared
        // instead of filled.
        if (len > 0 &&
            (ss.ss_family == AF_INET || ss.ss_family == AF_INET6 || ss.ss_family == AF_UNIX))
            os_sockaddr_save(peer, reinterpret_cast<struct sockaddr *>(&ss));
        else
            os_ipaddr_clear(peer);
    }
    return os_socket_from_fd(fd);
}

namespace {

// With a null addr it only reports whether the query worked; an unsupported family gives false and
// leaves addr untouched.
bool sock_name(os_socket sock, os_ipaddr *addr, bool peer) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    memset(&ss, 0, sizeof(ss));
    auto *sa = reinterpret_cast<struct sockaddr *>(&ss);
    int r = peer ? getpeername(os_socket_fd(sock), sa, &len)
                 : getsockname(os_socket_fd(sock), sa, &len);
    if (r != 0) return false;
    if (addr) {
        if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6 && ss.ss_family != AF_UNIX)
            return false;
        os_sockaddr_save(addr, sa);
    }
    return true;
}

} // namespace

bool os_socket_local(os_socket sock, os_ipaddr *addr) noexcept {
    chk_assert(sock, false);
    return sock_name(sock, addr, false);
}

bool os_socket_peer(os_socket sock, os_ipaddr *addr) noexcept {
    chk_assert(sock, false);
    return sock_name(sock, addr, true);
}

bool os_socket_kill(os_socket sock, int32_t how) noexcept {
    chk_assert(sock, false);
    // 0 shuts reading, 1 writing, and any other value both.
    int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
    if (shutdown(os_socket_fd(sock), h) != 0) {
        LOG2(LOG2_VERB | LOG2_ERRNO, "pal", "kill: %p failed, eno: %d error: ", (void *)sock,
             errno);
        return false;
    }
    return true;
}

bool os_socket_exit(os_socket sock) noexcept {
    chk_assert(sock, false);
    // Removed from the own-connection record before close: once closed, the descriptor number can
    // be handed to a new socket at once, and a later removal could then drop that socket's entry.
    os_own_conn_del(os_socket_fd(sock));
    if (close(os_socket_fd(sock)) != 0) {
        log_err("pal", "close: %p failed, errno: %d\n", (void *)sock, errno);
        return false;
    }
    return true;
}

// A result of 0 stands both for no data now and for the peer's orderly shutdown; a zero len
// returns 0 without calling recv.
int32_t os_socket_recv(os_socket sock, void *data, uint32_t len) noexcept {
    chk_assert(sock && data, -1);
    if (len == 0) return 0;
    ssize_t n = recv(os_socket_fd(sock), data, len, 0);
    if (n >= 0) return (int32_t)n;
    return would_block(errno) ? 0 : -1;
}

// A partial send returns the count taken; MSG_NOSIGNAL turns a closed peer into -1 (EPIPE) instead
// of a signal.
int32_t os_socket_send(os_socket sock, const void *data, uint32_t len) noexcept {
    chk_assert(sock && data, -1);
    if (len == 0) return 0;
    ssize_t n = send(os_socket_fd(sock), data, len, MSG_NOSIGNAL);
    if (n >= 0) return (int32_t)n;
    return would_block(errno) ? 0 : -1;
}

// There is no shortcut for a zero len, so a zero-length datagram and a would-block both give 0.
int32_t os_socket_urecv(os_socket sock, os_ipaddr *from, void *data, uint32_t len) noexcept {
    chk_assert(sock && data, -1);
    struct sockaddr_storage ss {}; // see os_socket_accept: unnamed senders fill in no path
    socklen_t alen = sizeof(ss);
    ssize_t n =
        recvfrom(os_socket_fd(sock), data, len, 0, reinterpret_cast<struct sockaddr *>(&ss), &alen);
    if (n < 0) return would_block(errno) ? 0 : -1;
    if (from) {
        if (alen > 0 &&
            (ss.ss_family == AF_INET || ss.ss_family == AF_INET6 || ss.ss_family == AF_UNIX))
            os_sockaddr_save(from, reinterpret_cast<struct sockaddr *>(&ss));
        else
            os_ipaddr_clear(from);
    }
    return (int32_t)n;
}

// Each datagram goes to addr, converted per call; an address the conversion rejects gives -1
// before any send.
int32_t os_socket_usend(os_socket sock, const os_ipaddr *addr, const void *data,
                        uint32_t len) noexcept {
    chk_assert(sock && addr && data, -1);
    chk_assert(!os_ipaddr_is_empty(addr), -1);
    if (len == 0) return 0;
    struct sockaddr_storage ss;
    int alen = os_sockaddr_load(&ss, addr);
    if (alen <= 0) return -1;
    ssize_t n = sendto(os_socket_fd(sock), data, len, MSG_NOSIGNAL,
                       reinterpret_cast<struct sockaddr *>(&ss), (socklen_t)alen);
    if (n >= 0) return (int32_t)n;
    return would_block(errno) ? 0 : -1;
}

// size is cast to int for readv, which refuses more buffers than the system limit; the result is
// the total over all buffers.
int32_t os_socket_recvv(os_socket sock, const struct iovec *list, uint32_t size) noexcept {
    chk_assert(sock && list && size, -1);
    ssize_t n = readv(os_socket_fd(sock), list, (int)size);
    if (n >= 0) return (int32_t)n;
    return would_block(errno) ? 0 : -1;
}

int32_t os_socket_sendv(os_socket sock, const struct iovec *list, uint32_t size) noexcept {
    chk_assert(sock && list && size, -1);
    // sendmsg rather than writev, so that a closed peer gives EPIPE instead of SIGPIPE.
    struct msghdr msg {};
    msg.msg_iov = const_cast<struct iovec *>(list);
    msg.msg_iovlen = size;
    ssize_t n = sendmsg(os_socket_fd(sock), &msg, MSG_NOSIGNAL);
    if (n >= 0) return (int32_t)n;
    return would_block(errno) ? 0 : -1;
}

// recvmsg sets msg_namelen to the sender's actual address length, which the check below uses the
// same way urecv uses alen.
int32_t os_socket_urecvv(os_socket sock, os_ipaddr *from, const struct iovec *list,
                         uint32_t size) noexcept {
    chk_assert(sock && list && size, -1);
    struct sockaddr_storage ss {}; // see os_socket_accept: unnamed senders fill in no path
    struct msghdr msg {};
    msg.msg_name = &ss;
    msg.msg_namelen = sizeof(ss);
    msg.msg_iov = const_cast<struct iovec *>(list);
    msg.msg_iovlen = size;
    ssize_t n = recvmsg(os_socket_fd(sock), &msg, 0);
    if (n < 0) return would_block(errno) ? 0 : -1;
    if (from) {
        if (msg.msg_namelen > 0 &&
            (ss.ss_family == AF_INET || ss.ss_family == AF_INET6 || ss.ss_family == AF_UNIX))
            os_sockaddr_save(from, reinterpret_cast<struct sockaddr *>(&ss));
        else
            os_ipaddr_clear(from);
    }
    return (int32_t)n;
}

// As os_socket_sendv, with the destination in msg_name, for unconnected datagram sockets.
int32_t os_socket_usendv(os_socket sock, const os_ipaddr *addr, const struct iovec *list,
                         uint32_t size) noexcept {
    chk_assert(sock && addr && list && size, -1);
    chk_assert(!os_ipaddr_is_empty(addr), -1);
    struct sockaddr_storage ss;
    int alen = os_sockaddr_load(&ss, addr);
    if (alen <= 0) return -1;
    struct msghdr msg {};
    msg.msg_name = &ss;
    msg.msg_namelen = (socklen_t)alen;
    msg.msg_iov = const_cast<struct iovec *>(list);
    msg.msg_iovlen = size;
    ssize_t n = sendmsg(os_socket_fd(sock), &msg, MSG_NOSIGNAL);
    if (n >= 0) return (int32_t)n;
    return would_block(errno) ? 0 : -1;
}

#undef SOFT_NOTE
