// Sockets against python3 socket peers on the loopback address, plus socket pairs, UDP and
// address conversion.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "libpal/os/os_poller.h"
#include "libpal/os/posix/addrinfo.h"
#include "common/own_netns.h"
#include "common/test_util.h"
#include "libpal/os/posix/os_peer_owner.h"
#include "libpal/os/posix/os_socket.h"
#include "libpal/os/sockaddr.h"
#include "libpal/str_test_log.h"

namespace {

// A listening TCP socket on a free loopback port.
os_socket listen_on(const char *ip, uint8_t family, uint16_t *port) {
    os_socket s = os_socket_init(OS_SOCKET_TCP, family);
    if (!s) return nullptr;
    os_ipaddr a{};
    os_ipaddr_set(&a, ip, 0, family);
    os_socket_reuse_addr_port(s);
    if (!os_socket_bind(s, &a) || !os_socket_listen(s, 16)) {
        os_socket_exit(s);
        return nullptr;
    }
    os_ipaddr local{};
    EXPECT_TRUE(os_socket_local(s, &local));
    *port = os_ipaddr_port(&local);
    return s;
}

// A python3 peer started in the background; its output is read at the end.
struct py_peer {
    FILE *p = nullptr;
    // runner: a command prefix the peer runs under (another user), or "".
    explicit py_peer(const std::string &script, const std::string &args,
                     const std::string &runner = "") {
        std::string cmd = runner + test_util::python() + " -c '" + script + "' " + args;
        p = popen(cmd.c_str(), "r");
    }
    std::string finish() {
        std::string out;
        if (!p) return out;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        pclose(p);
        p = nullptr;
        return out;
    }
    ~py_peer() { finish(); }
};

os_socket accept_within(os_socket listener, os_ipaddr *peer, int ms) {
    if (os_socket_wait(os_socket_fd(listener) + 1, OS_POLLER_EVENT_READ, ms) != 1) return nullptr;
    return os_socket_accept(listener, peer);
}

TEST(os_socket, init_kinds_and_flags) {
    os_socket s = os_socket_init(0x101, 1);
    ASSERT_NE(s, nullptr);
    int fd = os_socket_fd(s);
    EXPECT_EQ((uintptr_t)s, (uintptr_t)fd + 1);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(os_socket_exit(s));

    s = os_socket_init(0x202, 2);
    ASSERT_NE(s, nullptr);
    int v = 0;
    socklen_t l = sizeof(v);
    getsockopt(os_socket_fd(s), SOL_SOCKET, SO_TYPE, &v, &l);
    EXPECT_EQ(v, SOCK_DGRAM);
    getsockopt(os_socket_fd(s), SOL_SOCKET, SO_DOMAIN, &v, &l);
    EXPECT_EQ(v, AF_INET6);
    os_socket_exit(s);

    str_test::log_capture cap;
    EXPECT_EQ(os_socket_init(0, 1), nullptr);
    EXPECT_TRUE(cap.has_text("expr[type]: chk_assert failed\n"));
}

TEST(os_socket, ctrl_codes) {
    os_socket s = os_socket_init(OS_SOCKET_TCP, 1);
    ASSERT_NE(s, nullptr);
    bool b = true;
    EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_BLOCK, &b));
    EXPECT_FALSE(b);
    EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_BLOCK, 1));
    EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_BLOCK, &b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_BLOCK, 0));
    EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, 65536));
    int32_t size = 0;
    EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, &size));
    EXPECT_GE(size, 65536); // Linux doubles it
    EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, 32768));
    EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE, &size));
    EXPECT_GE(size, 32768);
    EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1));
    b = false;
    EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_TCP_NODELAY, &b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_KEEPALIVE, 1));
    EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_KEEPIDLE, 30));
    EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_KEEPINTVL, 5));
    EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_KEEPCNT, 3));
    EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_NOSIGPIPE, 1));
    {
        str_test::log_capture cap;
        EXPECT_FALSE(os_socket_ctrl(s, 14, 0));
        EXPECT_TRUE(cap.has_text("unknown socket ctrl: 14\n"));
        EXPECT_FALSE(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_BLOCK, (uintptr_t)0));
        EXPECT_TRUE(cap.any_contains("pis_block"));
        EXPECT_FALSE(os_socket_ctrl(nullptr, OS_SOCKET_CTRL_SET_BLOCK, 0));
    }
    os_socket_exit(s);

    os_socket u = os_socket_init(OS_SOCKET_UDP, 1);
    ASSERT_NE(u, nullptr);
    EXPECT_TRUE(os_socket_ctrl(u, OS_SOCKET_CTRL_ADD_MEMBERSHIP, "239.1.2.3") ||
                errno == ENODEV); // no multicast route in some sandboxes
    EXPECT_FALSE(os_socket_ctrl(u, OS_SOCKET_CTRL_ADD_MEMBERSHIP, "not.an.ip"));
    os_socket_exit(u);
}

const char *py_client = "import socket,sys\n"
                        "s=socket.create_connection((sys.argv[1],int(sys.argv[2])))\n"
                        "s.settimeout(150)\n"
                        "s.sendall(b\"hello\")\n"
                        "print(s.recv(100).decode())\n"
                        "s.close()\n";

TEST(os_socket, tcp_with_python_client) {
    uint16_t port = 0;
    os_socket l = listen_on("127.0.0.1", 1, &port);
    ASSERT_NE(l, nullptr);
    ASSERT_NE(port, 0);
    int v = 1;
    socklen_t len = sizeof(v);
    getsockopt(os_socket_fd(l), SOL_SOCKET, SO_REUSEPORT, &v, &len);
    EXPECT_EQ(v, 0);
    // A second listener on the same port is refused even with the reuse option set.
    os_socket l2 = os_socket_init(OS_SOCKET_TCP, 1);
    os_socket_reuse_addr_port(l2);
    os_ipaddr same{};
    os_ipaddr_set(&same, "127.0.0.1", port, 1);
    EXPECT_FALSE(os_socket_bind(l2, &same));
    os_socket_exit(l2);

    py_peer peer(py_client, "127.0.0.1 " + std::to_string(port));
    os_ipaddr from{};
    os_socket c = accept_within(l, &from, 120000);
    ASSERT_NE(c, nullptr);
    int fd = os_socket_fd(c);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    v = 0;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
    EXPECT_NE(v, 0);
    char buf[OS_IPADDR_CSTR_MAXN];
    EXPECT_STREQ(os_ipaddr_cstr_noport(&from, buf, sizeof(buf)), "127.0.0.1");
    os_ipaddr peer_addr{};
    EXPECT_TRUE(os_socket_peer(c, &peer_addr));
    EXPECT_TRUE(os_ipaddr_is_equal(&peer_addr, &from));

    char in[16] = {};
    ASSERT_TRUE(os_socket_recv_all(c, in, 5));
    EXPECT_STREQ(in, "hello");
    ASSERT_TRUE(os_socket_send_all(c, "world", 5));
    EXPECT_EQ(peer.finish(), "world\n");
    // The peer closed: a receive gives 0 and leaves errno alone.
    ASSERT_EQ(os_socket_wait(os_socket_fd(c) + 1, OS_POLLER_EVENT_READ, 5000), 1);
    errno = 0;
    EXPECT_EQ(os_socket_recv(c, in, sizeof(in)), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_TRUE(os_socket_kill(c, 2));
    os_socket_exit(c);
    os_socket_exit(l);
}

// A python3 peer that sends "hello" and then, by its third argument, waits for the answer
// ("open"), or shuts its sending side and waits until the server's kernel has acknowledged that
// (FIN_WAIT2) before it waits for the answer ("shut") or exits, which closes its socket ("close").
const char *py_ending_client =
    "import socket,sys,time\n"
    "s=socket.create_connection((sys.argv[1],int(sys.argv[2])))\n"
    "s.settimeout(150)\n"
    "s.sendall(b\"hello\")\n"
    "if sys.argv[3]!=\"open\":\n"
    "  s.shutdown(socket.SHUT_WR)\n"
    "  limit=time.monotonic()+150\n"
    "  while s.getsockopt(socket.IPPROTO_TCP,socket.TCP_INFO,1)!=b\"\\x05\":\n"
    "    if time.monotonic()>limit: sys.exit(\"no FIN_WAIT2\")\n"
    "    time.sleep(0.005)\n"
    "if sys.argv[3]==\"close\": sys.exit()\n"
    "print(s.recv(100).decode())\n";

// A listener on every IPv6 address that takes IPv4 clients too (their addresses IPv4-mapped).
os_socket listen_dual_stack(uint16_t *port) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    int off = 0;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    socklen_t len = sizeof a;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return nullptr;
    }
    *port = ntohs(a.sin6_port);
    return os_socket_from_fd(fd);
}

// The owner of a connection's other end on this host, as the kernel tells it for that one
// socket: this process's user, and another user's (the test runs as root and starts a peer as
// nobody), also once the peer has shut its sending side; a peer that has closed its socket has
// no owner any more, though the kernel still holds the socket, and it alone has gone.
TEST(os_socket, peer_uid_of_local_connections) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    EXPECT_EQ(os_user_euid(), 0u);
    const uint32_t nobody = (uint32_t)std::stoul(test_util::run("id -u nobody"));
    constexpr uint32_t NONE = UINT32_MAX;
    const struct {
        const char *listen, *connect; // listen "dual": IPv6 and IPv4 on one socket
        uint8_t family;
        bool as_nobody;
        const char *end;
        uint32_t uid; // NONE: no owner
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", 1, false, "open", 0},
        {"127.0.0.1", "127.0.0.1", 1, true, "open", nobody},
        {"127.0.0.1", "127.0.0.1", 1, true, "shut", nobody},
        {"127.0.0.1", "127.0.0.1", 1, true, "close", NONE},
        {"127.0.0.1", "127.0.0.1", 1, false, "close", NONE},
        {"127.0.0.1", "::ffff:127.0.0.1", 1, true, "shut", nobody},
        {"127.0.0.1", "::ffff:127.0.0.1", 1, false, "close", NONE},
        {"dual", "127.0.0.1", 2, true, "open", nobody},
        {"dual", "127.0.0.1", 2, true, "close", NONE},
        {"::1", "::1", 2, true, "open", nobody},
        {"::1", "::1", 2, false, "shut", 0},
        {"::1", "::1", 2, true, "close", NONE},
    };
    for (const auto &c : cases) {
        const std::string what = std::string(c.listen) + " <- " + c.connect + " " + c.end +
                                 (c.as_nobody ? " as nobody" : "");
        uint16_t port = 0;
        os_socket l = strcmp(c.listen, "dual") == 0 ? listen_dual_stack(&port)
                                                    : listen_on(c.listen, c.family, &port);
        if (!l && c.family == 2) continue; // no IPv6 here
        ASSERT_NE(l, nullptr) << what;
        py_peer peer(py_ending_client,
                     std::string(c.connect) + " " + std::to_string(port) + " " + c.end,
                     c.as_nobody ? test_util::as_nobody("") : "");
        os_ipaddr from{};
        os_socket s = accept_within(l, &from, 120000);
        ASSERT_NE(s, nullptr) << what;
        char in[8] = {};
        ASSERT_TRUE(os_socket_recv_all(s, in, 5)) << what;
        if (strcmp(c.end, "close") == 0) {
            EXPECT_EQ(peer.finish(), "") << what; // the peer has exited: its socket is closed
        } else if (strcmp(c.end, "shut") == 0) {
            pollfd p{os_socket_fd(s), POLLRDHUP, 0};
            EXPECT_EQ(poll(&p, 1, 120000), 1) << what;
        }
        uint32_t uid = 12345;
        EXPECT_EQ(os_socket_peer_uid(s, &uid), c.uid != NONE) << what;
        sock_diag_owner o{};
        EXPECT_EQ(os_socket_peer_owner(s, &o), OS_PEER_FOUND) << what;
        if (c.uid != NONE) {
            EXPECT_EQ(uid, c.uid) << what;
            EXPECT_NE(o.inode, 0u) << what;
        } else {
            EXPECT_EQ(o.inode, 0u) << what; // still known to the kernel, but held by no process
        }
        // The peer has gone once it has closed its socket; one that only shut its sending side
        // (and still reads) has not.
        const bool closed = strcmp(c.end, "close") == 0;
        if (closed) {
            pollfd p{os_socket_fd(s), POLLRDHUP, 0};
            EXPECT_EQ(poll(&p, 1, 120000), 1) << what;
        }
        EXPECT_EQ(os_socket_peer_gone(s), closed) << what;
        if (strcmp(c.end, "close") != 0) {
            ASSERT_TRUE(os_socket_send_all(s, "ok", 2)) << what;
            EXPECT_EQ(peer.finish(), "ok\n") << what;
        }
        os_socket_exit(s);
        os_socket_exit(l);
    }
}

TEST(os_socket, ipv6_listener_is_ipv6_only) {
    uint16_t port = 0;
    os_socket l = listen_on("::", 2, &port);
    if (!l) GTEST_SKIP() << "no IPv6 here";
    int v = 0;
    socklen_t len = sizeof(v);
    getsockopt(os_socket_fd(l), IPPROTO_IPV6, IPV6_V6ONLY, &v, &len);
    EXPECT_EQ(v, 1);
    // An IPv4 client is refused.
    os_socket c4 = os_socket_init(OS_SOCKET_TCP, 1);
    os_ipaddr a4{};
    os_ipaddr_set(&a4, "127.0.0.1", port, 1);
    int r = os_socket_connect(c4, &a4);
    if (r == 0) r = os_socket_wait(os_socket_fd(c4) + 1, OS_POLLER_EVENT_WRITE, 5000);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    os_socket_exit(c4);

    py_peer peer(py_client, "::1 " + std::to_string(port));
    os_ipaddr from{};
    os_socket c = accept_within(l, &from, 120000);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(os_ipaddr_family(&from), OS_IPADDR_FAMILY_IPV6);
    EXPECT_TRUE(os_ipaddr_ip_is_loopback(&from));
    EXPECT_NE(os_ipaddr_port(&from), 0);
    char in[8] = {};
    ASSERT_TRUE(os_socket_recv_all(c, in, 5));
    ASSERT_TRUE(os_socket_send_all(c, "v6!", 3));
    EXPECT_EQ(peer.finish(), "v6!\n");
    os_socket_exit(c);
    os_socket_exit(l);
}

TEST(os_socket, refused_connect_and_nothing_pending) {
    // A port that was free a moment ago.
    uint16_t port = 0;
    os_socket l = listen_on("127.0.0.1", 1, &port);
    ASSERT_NE(l, nullptr);
    os_ipaddr none{};
    EXPECT_EQ(os_socket_accept(l, &none), nullptr);
    EXPECT_EQ(errno, EAGAIN);
    os_socket_exit(l);

    os_socket c = os_socket_init(OS_SOCKET_TCP, 1);
    os_ipaddr a{};
    os_ipaddr_set(&a, "127.0.0.1", port, 1);
    int r = os_socket_connect(c, &a);
    if (r == 0) {
        r = os_socket_wait(os_socket_fd(c) + 1, OS_POLLER_EVENT_WRITE, 5000);
        EXPECT_EQ(r, -1);
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    os_socket_exit(c);

    str_test::log_capture cap;
    os_ipaddr empty{};
    c = os_socket_init(OS_SOCKET_TCP, 1);
    EXPECT_EQ(os_socket_connect(c, &empty), -1);
    EXPECT_TRUE(cap.any_contains("!os_ipaddr_is_empty(addr)"));
    os_socket_exit(c);
}

// A connect stays in progress when the listener's accept queue is full: the kernel drops the
// SYN and retries it later. The second call on the pending socket sees it still in progress.
TEST(os_socket, repeated_connect_in_progress) {
    os_socket l = os_socket_init(OS_SOCKET_TCP, 1);
    ASSERT_NE(l, nullptr);
    os_ipaddr a{};
    os_ipaddr_set(&a, "127.0.0.1", 0, 1);
    ASSERT_TRUE(os_socket_bind(l, &a));
    ASSERT_TRUE(os_socket_listen(l, 0)); // room for one connection that is never accepted
    ASSERT_TRUE(os_socket_local(l, &a));
    os_socket first = os_socket_init(OS_SOCKET_TCP, 1);
    int r = os_socket_connect(first, &a);
    ASSERT_GE(r, 0);
    if (r == 0) {
        ASSERT_EQ(os_socket_wait(os_socket_fd(first) + 1, OS_POLLER_EVENT_WRITE, 60000), 2);
    }
    ASSERT_EQ(os_socket_connect(first, &a), 1); // established, waiting in the accept queue

    os_socket c = os_socket_init(OS_SOCKET_TCP, 1);
    EXPECT_EQ(os_socket_connect(c, &a), 0);
    EXPECT_EQ(os_socket_connect(c, &a), 0) << strerror(errno);
    EXPECT_EQ(os_socket_wait(os_socket_fd(c) + 1, OS_POLLER_EVENT_WRITE, 0), 0);
    os_socket_exit(c);
    os_socket_exit(first);
    os_socket_exit(l);
}

TEST(os_socket, pair_io_and_no_sigpipe) {
    os_socket pair[2];
    ASSERT_TRUE(os_socket_pair(OS_SOCKET_TCP, pair));
    char buf[32];
    errno = 0;
    EXPECT_EQ(os_socket_recv(pair[0], buf, sizeof(buf)), 0);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(os_socket_send(pair[0], buf, 0), 0);
    struct iovec out[2] = {{(void *)"ab", 2}, {(void *)"cde", 3}};
    EXPECT_EQ(os_socket_sendv(pair[0], out, 2), 5);
    char x[2], y[8];
    struct iovec in[2] = {{x, 2}, {y, 8}};
    EXPECT_EQ(os_socket_recvv(pair[1], in, 2), 5);
    EXPECT_EQ(std::string(x, 2) + std::string(y, 3), "abcde");
    os_ipaddr local{};
    EXPECT_TRUE(os_socket_local(pair[0], &local));
    EXPECT_EQ(os_ipaddr_family(&local), OS_IPADDR_FAMILY_UNIX);

    // Writing to a closed peer fails with EPIPE instead of raising SIGPIPE.
    os_socket_exit(pair[1]);
    EXPECT_EQ(os_socket_send(pair[0], "z", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(os_socket_sendv(pair[0], out, 2), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_FALSE(os_socket_send_all(pair[0], "z", 1));
    os_socket_exit(pair[0]);
}

TEST(os_socket, udp_send_and_receive) {
    os_socket a = os_socket_init(OS_SOCKET_UDP, 1), b = os_socket_init(OS_SOCKET_UDP, 1);
    ASSERT_TRUE(a && b);
    os_ipaddr any{};
    os_ipaddr_set(&any, "127.0.0.1", 0, 1);
    ASSERT_TRUE(os_socket_bind(a, &any));
    ASSERT_TRUE(os_socket_bind(b, &any));
    os_ipaddr aa{}, ba{};
    os_socket_local(a, &aa);
    os_socket_local(b, &ba);
    EXPECT_EQ(os_socket_usend(a, &ba, "ping", 4), 4);
    ASSERT_EQ(os_socket_wait(os_socket_fd(b) + 1, OS_POLLER_EVENT_READ, 5000), 1);
    os_ipaddr from{};
    char buf[16];
    EXPECT_EQ(os_socket_urecv(b, &from, buf, sizeof(buf)), 4);
    EXPECT_TRUE(os_ipaddr_is_equal(&from, &aa));
    struct iovec out[2] = {{(void *)"po", 2}, {(void *)"ng", 2}};
    EXPECT_EQ(os_socket_usendv(b, &aa, out, 2), 4);
    ASSERT_EQ(os_socket_wait(os_socket_fd(a) + 1, OS_POLLER_EVENT_READ, 5000), 1);
    struct iovec in[1] = {{buf, sizeof(buf)}};
    os_ipaddr from2{};
    EXPECT_EQ(os_socket_urecvv(a, &from2, in, 1), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
    EXPECT_TRUE(os_ipaddr_is_equal(&from2, &ba));
    os_socket_exit(a);
    os_socket_exit(b);
}

TEST(os_sockaddr, conversions) {
    struct sockaddr_in6 s6 {};
    s6.sin6_family = AF_INET6;
    s6.sin6_port = htons(5000);
    inet_pton(AF_INET6, "fe80::1", &s6.sin6_addr);
    s6.sin6_scope_id = 3;
    os_ipaddr a{};
    EXPECT_EQ(os_sockaddr_save(&a, (struct sockaddr *)&s6), (int)sizeof(sockaddr_in6));
    EXPECT_EQ(a.ipv6.scope_id, 3u);
    EXPECT_EQ(os_ipaddr_port(&a), 5000);
    inet_pton(AF_INET6, "2001:db8::1", &s6.sin6_addr);
    EXPECT_EQ(os_sockaddr_save(&a, (struct sockaddr *)&s6), (int)sizeof(sockaddr_in6));
    EXPECT_EQ(a.ipv6.scope_id, 0u);

    struct sockaddr_storage ss;
    os_ipaddr_set(&a, "fe80::9%4", 77, 2);
    EXPECT_EQ(os_sockaddr_load(&ss, &a), (int)sizeof(sockaddr_in6));
    EXPECT_EQ(((sockaddr_in6 *)&ss)->sin6_scope_id, 4u);
    EXPECT_EQ(ntohs(((sockaddr_in6 *)&ss)->sin6_port), 77);
    os_ipaddr_set(&a, "10.0.0.1", 8, 1);
    EXPECT_EQ(os_sockaddr_load(&ss, &a), (int)sizeof(sockaddr_in));
    EXPECT_EQ(ss.ss_family, AF_INET);

    std::string p107(107, 'u'), p108(108, 'u');
    os_ipaddr_unix_set_cstr(&a, p107.c_str(), false);
    EXPECT_GT(os_sockaddr_load(&ss, &a), 0);
    EXPECT_EQ(ss.ss_family, AF_UNIX);
    // 107 characters do not fit an abstract name (the leading 0 takes a byte).
    os_ipaddr_unix_set_cstr(&a, p107.c_str(), true);
    {
        str_test::log_capture cap;
        EXPECT_EQ(os_sockaddr_load(&ss, &a), 0);
    }
    EXPECT_FALSE(os_ipaddr_unix_set_cstr(&a, p108.c_str(), false));
}

TEST(os_sockaddr, abstract_unix_listener) {
    os_socket l = os_socket_init(OS_SOCKET_TCP, 3);
    ASSERT_NE(l, nullptr);
    std::string name = "ktbd_test_" + std::to_string(getpid());
    os_ipaddr a{};
    ASSERT_TRUE(os_ipaddr_unix_set_cstr(&a, name.c_str(), true));
    ASSERT_TRUE(os_socket_bind(l, &a));
    ASSERT_TRUE(os_socket_listen(l, 4));
    os_ipaddr local{};
    ASSERT_TRUE(os_socket_local(l, &local));
    ASSERT_NE(os_ipaddr_unix(&local), nullptr);
    EXPECT_TRUE(os_unixaddr_is_abstract(os_ipaddr_unix(&local)));
    EXPECT_STREQ(local.unixaddr.path, name.c_str());
    os_socket c = os_socket_init(OS_SOCKET_TCP, 3);
    int r = os_socket_connect(c, &a);
    EXPECT_GE(r, 0);
    os_socket s = accept_within(l, nullptr, 5000);
    ASSERT_NE(s, nullptr);
    os_socket_exit(s);
    os_socket_exit(c);
    os_socket_exit(l);
}

// Leaves non-zero bytes on the stack where a following call keeps its locals.
__attribute__((noinline)) void dirty_stack() {
    volatile char junk[4096];
    for (size_t i = 0; i < sizeof(junk); i++)
        junk[i] = 'x';
}

TEST(os_sockaddr, accept_from_unnamed_unix_peer) {
    os_socket l = os_socket_init(OS_SOCKET_TCP, 3);
    ASSERT_NE(l, nullptr);
    std::string name = "ktbd_unnamed_" + std::to_string(getpid());
    os_ipaddr a{};
    ASSERT_TRUE(os_ipaddr_unix_set_cstr(&a, name.c_str(), true));
    ASSERT_TRUE(os_socket_bind(l, &a));
    ASSERT_TRUE(os_socket_listen(l, 4));
    os_socket c = os_socket_init(OS_SOCKET_TCP, 3); // never bound: the peer has no name
    ASSERT_GE(os_socket_connect(c, &a), 0);
    ASSERT_EQ(os_socket_wait(os_socket_fd(l) + 1, OS_POLLER_EVENT_READ, 5000), 1);
    os_ipaddr peer{};
    memset(&peer, 0x55, sizeof(peer));
    dirty_stack();
    os_socket s = os_socket_accept(l, &peer);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(os_ipaddr_family(&peer), 3);
    EXPECT_STREQ(peer.unixaddr.path, "");
    EXPECT_FALSE(os_unixaddr_is_abstract(&peer.unixaddr));
    os_socket_exit(s);
    os_socket_exit(c);
    os_socket_exit(l);
}

TEST(os_addrinfo, resolve) {
    os_ipaddr a{};
    os_ipaddr_set(&a, nullptr, 80, 1);
    ASSERT_TRUE(os_addrinfo_addr("127.0.0.1", &a));
    char buf[OS_IPADDR_CSTR_MAXN];
    EXPECT_STREQ(os_ipaddr_cstr(&a, buf, sizeof(buf)), "127.0.0.1:80");
    os_ipaddr b{};
    os_ipaddr_set(&b, nullptr, 443, 1);
    ASSERT_TRUE(os_addrinfo_addr("localhost", &b));
    EXPECT_TRUE(os_ipaddr_ip_is_loopback(&b));
    EXPECT_EQ(os_ipaddr_port(&b), 443);
    os_ipaddr c{};
    EXPECT_FALSE(os_addrinfo_addr("no-such-host.invalid", &c));
    char name[256];
    // 127.0.0.1 has a name in /etc/hosts.
    EXPECT_NE(os_addrinfo_name(&a, name, sizeof(name)), nullptr);
}

} // namespace

namespace {

// Connects from a socket bound to the device argv[3] (when not empty) and to the address argv[5]
// (when not empty; IP_FREEBIND lets any address be taken without privilege), to argv[1] (an IPv6
// address through the interface argv[4]) on port argv[2], sends "hello" and prints the answer.
const char *const py_bound_client =
    "import socket,sys\n"
    "host,port,dev,scope,src=sys.argv[1:6]\n"
    "v6=\":\" in host\n"
    "s=socket.socket(socket.AF_INET6 if v6 else socket.AF_INET)\n"
    "if dev: s.setsockopt(socket.SOL_SOCKET,socket.SO_BINDTODEVICE,dev.encode())\n"
    "if src:\n"
    "  s.setsockopt(*((41,78) if v6 else (0,15)),1)\n" // IPV6_FREEBIND, IP_FREEBIND
    "  s.bind((src,0))\n"
    "s.settimeout(150)\n"
    "s.connect((host,int(port),0,socket.if_nametoindex(scope) if scope else 0) if v6 else "
    "(host,int(port)))\n"
    "s.sendall(b\"hello\")\n"
    "print(s.recv(100).decode())\n";

} // namespace

// A peer whose socket is bound to a device, or that reaches a link-local address through the
// other end of a pair, is not found by an exact lookup of its address pair: the one query of the
// table finds it all the same, and it is on this host, also when its address is one the kernel
// keeps here without an interface listing it (a subnet-router anycast address, an address of a
// locally routed range, a range kept here for TCP only by a rule that a route lookup of the
// address alone does not meet, whose main table sends it out of the pair), and from an IPv6
// socket with an IPv4-mapped pair.
TEST(os_socket, peer_owner_of_device_bound_and_link_local_peers) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    test_util::own_netns ns;
    if (!ns.why_not().empty()) GTEST_SKIP() << ns.why_not();
    int st = -1;
    const std::string out =
        test_util::run(std::string("{ ip -6 route add default dev ") + test_util::own_netns::END_A +
                           " && ip -6 rule add ipproto tcp lookup 100 && ip -6 route add local "
                           "2001:db8:77::/48 dev lo table 100; } 2>&1",
                       &st);
    ASSERT_EQ(st, 0) << out;
    const uint32_t nobody = (uint32_t)std::stoul(test_util::run("id -u nobody"));
    using ns_t = test_util::own_netns;
    const struct {
        const char *listen;
        uint8_t family;
        const char *connect, *dev, *scope, *src;
    } cases[] = {
        {"0.0.0.0", 1, ns_t::V4, ns_t::END_A, "-", "-"},
        {"::", 2, ns_t::LINK_A, "-", ns_t::END_B, "-"},
        {"::", 2, ns_t::PREFIX_A, ns_t::END_A, "-", ns_t::ANYCAST_A},
        {"0.0.0.0", 1, ns_t::V4, "lo", "-", ns_t::LOCAL_RANGE_V4},
        {"::", 2, "::1", "lo", "-", "2001:db8:77::5"},
        {"0.0.0.0", 1, "::ffff:198.18.56.1", ns_t::END_A, "-", "-"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.listen) + " " + c.connect + " from " + c.src);
        uint16_t port = 0;
        os_socket l = listen_on(c.listen, c.family, &port);
        ASSERT_NE(l, nullptr);
        auto arg = [](const char *a) { return std::string(strcmp(a, "-") == 0 ? "\"\"" : a); };
        py_peer peer(py_bound_client,
                     std::string(c.connect) + " " + std::to_string(port) + " " + arg(c.dev) + " " +
                         arg(c.scope) + " " + arg(c.src),
                     test_util::as_nobody(""));
        os_ipaddr from{};
        os_socket s = accept_within(l, &from, 120000);
        ASSERT_NE(s, nullptr);
        char in[8] = {};
        ASSERT_TRUE(os_socket_recv_all(s, in, 5));
        EXPECT_TRUE(os_socket_peer_on_host(s));
        sock_diag_owner o{};
        EXPECT_EQ(os_socket_peer_owner(s, &o), OS_PEER_FOUND);
        EXPECT_EQ(o.uid, nobody);
        EXPECT_NE(o.inode, 0u);
        ASSERT_TRUE(os_socket_send_all(s, "ok", 2));
        EXPECT_EQ(peer.finish(), "ok\n");
        os_socket_exit(s);
        os_socket_exit(l);
    }
}

// A peer on another host (a namespace of its own across the pair) is not on this host: the
// kernel routes its address out of the pair, and no socket of this host has its pair.
TEST(os_socket, peer_on_another_host_is_not_on_host) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    test_util::own_netns ns;
    if (!ns.why_not().empty()) GTEST_SKIP() << ns.why_not();
    if (std::string why = ns.make_remote(); !why.empty()) GTEST_SKIP() << why;
    uint16_t port = 0;
    os_socket l = listen_on("0.0.0.0", 1, &port);
    ASSERT_NE(l, nullptr);
    py_peer peer(py_client, std::string(test_util::own_netns::V4) + " " + std::to_string(port),
                 ns.on_remote(""));
    os_ipaddr from{};
    os_socket s = accept_within(l, &from, 120000);
    ASSERT_NE(s, nullptr);
    char in[8] = {};
    ASSERT_TRUE(os_socket_recv_all(s, in, 5));
    EXPECT_FALSE(os_socket_peer_on_host(s));
    sock_diag_owner o{};
    EXPECT_EQ(os_socket_peer_owner(s, &o), OS_PEER_NOT_HERE);
    ASSERT_TRUE(os_socket_send_all(s, "ok", 2));
    EXPECT_EQ(peer.finish(), "ok\n");
    os_socket_exit(s);
    os_socket_exit(l);
}

// A peer that resets its connection at once (it leaves this host's table before its reset
// arrives) is nobody's, never another host. It connects to an address of this host beyond
// loopback.
TEST(os_socket, peer_that_resets_is_not_another_host) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    test_util::own_netns ns;
    if (!ns.why_not().empty()) GTEST_SKIP() << ns.why_not();
    uint16_t port = 0;
    os_socket l = listen_on("0.0.0.0", 1, &port);
    ASSERT_NE(l, nullptr);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, test_util::own_netns::V4, &sa.sin_addr);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    os_ipaddr from{};
    os_socket s = accept_within(l, &from, 120000);
    ASSERT_NE(s, nullptr);
    linger now{1, 0};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(c);
    // The reset has arrived once the socket is ready (its error, read by the wait).
    ASSERT_NE(os_socket_wait(os_socket_fd(s) + 1, OS_POLLER_EVENT_READ, 120000), 0);
    sock_diag_owner o{};
    EXPECT_EQ(os_socket_peer_owner(s, &o), OS_PEER_NO_ANSWER);
    EXPECT_TRUE(os_socket_peer_on_host(s));
    os_socket_exit(s);
    os_socket_exit(l);
}

// A local peer that sends, closes with the shortest FIN_WAIT2 time (TCP_LINGER2, which any user
// may set) and so leaves this host's table while this end waits in CLOSE_WAIT with its bytes, is
// nobody's, never another host: from one of this host's addresses to a loopback listener, from
// one to another of this host's addresses, and from an address that no interface holds (kept
// here by a local route, taken with IP_FREEBIND). While the table still holds its socket, the
// exact lookup finds it, held by no process.
TEST(os_socket, peer_that_left_the_table_while_closing_is_not_another_host) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    test_util::own_netns ns;
    if (!ns.why_not().empty()) GTEST_SKIP() << ns.why_not();
    using ns_t = test_util::own_netns;
    constexpr int FIN_WAIT2_S = 1;
    const struct {
        const char *listen, *connect, *src;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", ns_t::V4},
        {"0.0.0.0", ns_t::V4, ns_t::V4},
        {"0.0.0.0", ns_t::V4, ns_t::LOCAL_RANGE_V4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.src) + " -> " + c.connect);
        uint16_t port = 0;
        os_socket l = listen_on(c.listen, 1, &port);
        ASSERT_NE(l, nullptr);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        const int one = 1;
        sockaddr_in src{}, dst{};
        src.sin_family = dst.sin_family = AF_INET;
        dst.sin_port = htons(port);
        inet_pton(AF_INET, c.src, &src.sin_addr);
        inet_pton(AF_INET, c.connect, &dst.sin_addr);
        ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one), 0);
        ASSERT_EQ(setsockopt(fd, IPPROTO_TCP, TCP_LINGER2, &FIN_WAIT2_S, sizeof FIN_WAIT2_S), 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src), 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst), 0);
        os_ipaddr from{};
        os_socket s = accept_within(l, &from, 120000);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(write(fd, "hello", 5), 5);
        close(fd);
        // This end has the bytes and the FIN.
        pollfd p{os_socket_fd(s), POLLRDHUP, 0};
        ASSERT_EQ(poll(&p, 1, 120000), 1);
        sock_diag_owner o{};
        // The peer's socket is found exactly until its FIN_WAIT2 time runs out.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        bool found_once = false;
        while (os_socket_peer_owner_exact(s, &o) == OS_PEER_FOUND) {
            found_once = true;
            EXPECT_EQ(o.inode, 0u);
            ASSERT_TRUE(std::chrono::steady_clock::now() < limit)
                << "the peer never left the table";
            usleep(20000);
        }
        EXPECT_TRUE(found_once);
        EXPECT_EQ(os_socket_peer_owner(s, &o), OS_PEER_NO_ANSWER);
        EXPECT_TRUE(os_socket_peer_on_host(s));
        os_socket_exit(s);
        os_socket_exit(l);
    }
}

// A loopback peer is on this host, and so is one whose address cannot be read.
TEST(os_socket, peer_on_host_for_loopback_peers) {
    uint16_t port = 0;
    os_socket l = listen_on("127.0.0.1", 1, &port);
    ASSERT_NE(l, nullptr);
    py_peer peer(py_client, "127.0.0.1 " + std::to_string(port));
    os_ipaddr from{};
    os_socket s = accept_within(l, &from, 120000);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(os_socket_peer_on_host(s));
    char in[8] = {};
    ASSERT_TRUE(os_socket_recv_all(s, in, 5));
    ASSERT_TRUE(os_socket_send_all(s, "ok", 2));
    peer.finish();
    os_socket_exit(s);
    os_socket_exit(l);
    // A socket without a peer cannot say, and counts as on this host.
    os_socket lone = os_socket_init(OS_SOCKET_TCP, 1);
    EXPECT_TRUE(os_socket_peer_on_host(lone));
    os_socket_exit(lone);
}

// The owner of the listener a connection reaches, before its process accepts (the queued socket
// carries the listener's owner), once accepted, once the server has closed its end (the owner of
// the listener still there), and nobody once the listener is gone too.
TEST(os_socket, server_uid_of_listeners) {
    ASSERT_EQ(getuid(), 0u) << "the tests run as root, so that they can act as another user";
    const uint32_t nobody = (uint32_t)std::stoul(test_util::run("id -u nobody"));
    test_util::temp_dir d;
    chmod(d.path().c_str(), 0777);
    for (const char *mode : {"queue", "accept", "close", "gone"}) {
        SCOPED_TRACE(mode);
        const std::string stop = d.file(std::string("stop_") + mode);
        const std::string script = "import os,socket,sys,time\n"
                                   "mode,stop=sys.argv[1],sys.argv[2]\n"
                                   "l=socket.socket()\n"
                                   "l.bind((\"127.0.0.1\",0))\n"
                                   "l.listen(4)\n"
                                   "print(l.getsockname()[1],flush=True)\n"
                                   "if mode!=\"queue\":\n"
                                   "  c,_=l.accept()\n"
                                   "  if mode!=\"accept\": c.close()\n"
                                   "  if mode==\"gone\": l.close()\n"
                                   "  print(mode,flush=True)\n"
                                   "while not os.path.exists(stop): time.sleep(0.01)\n";
        FILE *p = popen((test_util::as_nobody(test_util::python()) + " -c " +
                         test_util::shq(script) + " " + mode + " " + test_util::shq(stop))
                            .c_str(),
                        "r");
        ASSERT_NE(p, nullptr);
        char line[32] = "";
        ASSERT_NE(fgets(line, sizeof line, p), nullptr);
        const int port = atoi(line);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        if (strcmp(mode, "queue") != 0) {
            ASSERT_NE(fgets(line, sizeof line, p), nullptr);
            EXPECT_EQ(std::string(line), std::string(mode) + "\n");
        }
        const bool gone = strcmp(mode, "gone") == 0;
        if (strcmp(mode, "close") == 0 || gone) {
            // The server's FIN has arrived once a read sees the end.
            char b;
            EXPECT_EQ(read(fd, &b, 1), 0);
        }
        uint32_t uid = 12345;
        EXPECT_EQ(os_socket_server_uid(os_socket_from_fd(fd), &uid), !gone);
        if (!gone) {
            EXPECT_EQ(uid, nobody);
        }
        close(fd);
        test_util::write_all(stop, "");
        pclose(p);
    }
}
