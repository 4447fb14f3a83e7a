// The registry of the process's own outgoing connections: a listener on the loopback address
// (IPv4, and IPv6 taking IPv4 peers in their mapped form) accepts connections made through the
// socket layer, through the callback-style sockets libcurl gets, and by a python3 child; only
// the first two are this process's own, and only while they are open.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/test_util.h"
#include "common/tls_peer.h"
#include "libpal/os/os_poller.h"
#include "libpal/os/posix/os_own_conn.h"
#include "libpal/os/posix/os_socket.h"
#include "libpal/os/sockaddr.h"

namespace {

using namespace test_util;

// A listener on the loopback address of the family: IPv4 127.0.0.1, or IPv6 [::] taking IPv4
// connections as IPv6-mapped peers.
struct listener {
    int fd = -1;
    uint16_t port = 0;
    explicit listener(bool v6, int backlog = 8) {
        fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        socklen_t len;
        if (v6) {
            int off = 0;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_any;
            len = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        }
        if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, backlog) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
            return;
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                        : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    }
    ~listener() { close(fd); }
    // The next connection's peer address as the accepting server sees it.
    bool accept_peer(os_ipaddr *peer, int *conn) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        *conn = accept4(fd, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_CLOEXEC);
        return *conn >= 0 && os_sockaddr_save(peer, reinterpret_cast<sockaddr *>(&ss)) > 0;
    }
};

os_ipaddr loopback(uint16_t port) {
    os_ipaddr a{};
    os_ipaddr_set(&a, "127.0.0.1", port, OS_IPADDR_FAMILY_IPV4);
    return a;
}

// The socket layer's connect of s to a, waited for while in progress: 1 connected, -1 failed.
int finish_connect(os_socket s, const os_ipaddr *a) {
    int r = os_socket_connect(s, a);
    // Ready or failed: the next connect says which.
    while (r == 0 && os_socket_wait(os_socket_fd(s) + 1, OS_POLLER_EVENT_WRITE, 30000) != 0)
        r = os_socket_connect(s, a);
    return r;
}

// Connected through the socket layer, waiting for a connect in progress.
os_socket layer_connect(uint16_t port) {
    os_socket s = os_socket_init(OS_SOCKET_TCP, OS_IPADDR_FAMILY_IPV4);
    os_ipaddr a = loopback(port);
    EXPECT_EQ(finish_connect(s, &a), 1);
    return s;
}

class OwnConn : public ::testing::TestWithParam<bool> {};

TEST_P(OwnConn, OwnConnectionsAreKnownWhileOpen) {
    listener l(GetParam());
    ASSERT_GT(l.port, 0);
    os_ipaddr peer{};
    int conn = -1;

    // Through the socket layer.
    os_socket s = layer_connect(l.port);
    ASSERT_TRUE(l.accept_peer(&peer, &conn));
    EXPECT_EQ(os_ipaddr_family(&peer), GetParam() ? OS_IPADDR_FAMILY_IPV6 : OS_IPADDR_FAMILY_IPV4);
    EXPECT_TRUE(os_own_conn_is_own(&peer));
    // Another port of the same address is someone else's.
    os_ipaddr other = peer;
    os_ipaddr_port_set(&other, (uint16_t)(os_ipaddr_port(&peer) ^ 1));
    EXPECT_FALSE(os_own_conn_is_own(&other));
    os_socket_exit(s);
    EXPECT_FALSE(os_own_conn_is_own(&peer));
    close(conn);

    // Through the callback-style socket, connected by its owner (as libcurl does).
    int fd = os_own_conn_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(l.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_TRUE(l.accept_peer(&peer, &conn));
    EXPECT_TRUE(os_own_conn_is_own(&peer));
    EXPECT_EQ(os_own_conn_close(fd), 0);
    EXPECT_FALSE(os_own_conn_is_own(&peer));
    close(conn);

    // Another program's connection to the same listener.
    child_proc other_prog(python() + " -c 'import socket;socket.create_connection((\"127.0.0.1\"," +
                          std::to_string(l.port) + "))'");
    ASSERT_TRUE(l.accept_peer(&peer, &conn));
    EXPECT_FALSE(os_own_conn_is_own(&peer));
    close(conn);
}

INSTANTIATE_TEST_SUITE_P(Listeners, OwnConn, ::testing::Values(false, true),
                         [](const auto &p) { return std::string(p.param ? "ipv6" : "ipv4"); });

// The IPv4 address and its IPv6-mapped form name one endpoint; UDP sockets are not recorded.
TEST(OwnConnForms, MappedFormAndDatagrams) {
    listener l(false);
    ASSERT_GT(l.port, 0);
    os_socket s = layer_connect(l.port);
    os_ipaddr local{};
    ASSERT_TRUE(os_socket_local(s, &local));
    os_ipaddr mapped{};
    ASSERT_TRUE(
        os_ipaddr_set(&mapped, "::ffff:127.0.0.1", os_ipaddr_port(&local), OS_IPADDR_FAMILY_IPV6));
    EXPECT_TRUE(os_own_conn_is_own(&local));
    EXPECT_TRUE(os_own_conn_is_own(&mapped));
    os_socket_exit(s);
    EXPECT_FALSE(os_own_conn_is_own(&mapped));

    os_socket u = os_socket_init(OS_SOCKET_UDP, OS_IPADDR_FAMILY_IPV4);
    os_ipaddr to = loopback(l.port);
    ASSERT_EQ(os_socket_connect(u, &to), 1);
    ASSERT_TRUE(os_socket_local(u, &local));
    EXPECT_FALSE(os_own_conn_is_own(&local));
    os_socket_exit(u);
    EXPECT_FALSE(os_own_conn_is_own(nullptr));
}

// A socket whose connect was refused may connect again (Linux allows it), from another port:
// it is known by the end its last connect chose.
TEST(OwnConnForms, SocketConnectedAgainKnownByItsNewEnd) {
    int closed_port = 0;
    {
        listener gone(false);
        closed_port = gone.port;
    }
    listener l(false);
    ASSERT_GT(l.port, 0);
    os_socket s = os_socket_init(OS_SOCKET_TCP, OS_IPADDR_FAMILY_IPV4);
    ASSERT_NE(s, nullptr);
    os_ipaddr refused = loopback((uint16_t)closed_port);
    EXPECT_EQ(finish_connect(s, &refused), -1);
    os_ipaddr to = loopback(l.port);
    const bool connected = finish_connect(s, &to) == 1;
    EXPECT_TRUE(connected);
    os_ipaddr peer{};
    int conn = -1;
    if (connected) {
        EXPECT_TRUE(l.accept_peer(&peer, &conn));
        EXPECT_TRUE(os_own_conn_is_own(&peer));
    }
    os_socket_exit(s);
    EXPECT_FALSE(connected && os_own_conn_is_own(&peer));
    if (conn >= 0) close(conn);
}

// However many outgoing connections the process holds (thousands of URL exports), checking an
// accepted connection costs the same few steps: the held connections' descriptors are not read
// again, and a lookup compares a few recorded entries. Each held connection's own end is found,
// and the same port on another loopback address is not.
TEST(OwnConnCost, CheckDoesNotGrowWithConnectionsHeld) {
    constexpr size_t WANTED = 4096, LEFT_FOR_OTHERS = 256;
    // Steps per lookup on average: a hash probe, never a walk.
    constexpr double STEPS_PER_LOOKUP = 4;
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    const size_t held_n = std::min<size_t>(WANTED, rl.rlim_cur - LEFT_FOR_OTHERS);
    ASSERT_GE(held_n, 1000u) << "descriptor limit " << rl.rlim_cur;
    listener l(false, (int)held_n);
    ASSERT_GT(l.port, 0);
    std::vector<os_socket> held;
    std::vector<os_ipaddr> own, foreign;
    std::vector<int> by_owner;
    for (size_t i = 0; i < held_n; i++) {
        // Not waited for: a connect in progress already has its local end. Every other one is
        // connected by its owner, as libcurl does, and read at the first check after it.
        os_ipaddr to = loopback(l.port);
        os_socket s = nullptr;
        if (i % 2 == 0) {
            s = os_socket_init(OS_SOCKET_TCP, OS_IPADDR_FAMILY_IPV4);
            ASSERT_NE(s, nullptr);
            held.push_back(s);
            ASSERT_GE(os_socket_connect(s, &to), 0);
        } else {
            const int fd = os_own_conn_socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ASSERT_GE(fd, 0);
            by_owner.push_back(fd);
            sockaddr_storage ss{};
            const int len = os_sockaddr_load(&ss, &to);
            ASSERT_TRUE(connect(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0 ||
                        errno == EINPROGRESS);
            s = os_socket_from_fd(fd);
        }
        os_ipaddr local{};
        ASSERT_TRUE(os_socket_local(s, &local));
        own.push_back(local);
        os_ipaddr other{};
        os_ipaddr_set(&other, "127.0.0.2", os_ipaddr_port(&local), OS_IPADDR_FAMILY_IPV4);
        foreign.push_back(other);
    }
    struct lookups {
        const char *name;
        const std::vector<os_ipaddr> &peers;
        bool is_own;
    };
    for (const lookups &c : {lookups{"own", own, true}, lookups{"foreign", foreign, false}}) {
        const uint64_t before = os_own_conn_probe_work();
        size_t wrong = 0;
        for (const os_ipaddr &p : c.peers)
            wrong += os_own_conn_is_own(&p) != c.is_own;
        const double steps = (double)(os_own_conn_probe_work() - before) / (double)c.peers.size();
        EXPECT_EQ(wrong, 0u) << c.name;
        EXPECT_LE(steps, STEPS_PER_LOOKUP) << c.name << " peers, " << held_n << " held";
    }
    for (os_socket s : held)
        os_socket_exit(s);
    for (int fd : by_owner)
        EXPECT_EQ(os_own_conn_close(fd), 0);
    for (const os_ipaddr &p : own)
        EXPECT_FALSE(os_own_conn_is_own(&p));
}

} // namespace
