// The debug servers' refusal of this process's own connections: a client decides how often it
// comes (each URL export naming the service's own page), so its log line takes from the budget
// of the connection's address like every other line a peer causes.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libdbg/dbg_own_conn.h"
#include "liblog/log2.h"
#include "liblog/log_burst.h"
#include "libpal/os/posix/os_own_conn.h"
#include "libpal/os/posix/os_socket.h"
#include "libpal/os/sockaddr.h"

namespace {

std::atomic<uint32_t> g_refusal_lines{0};

void count_refusals(int32_t, const char *, const char *line, int32_t) {
    if (strstr(line, "this service opened it itself")) g_refusal_lines++;
}

// An address of this host that no other test's peer uses, so that its budget is whole.
constexpr const char *OWN_CONN_ADDR = "127.0.0.77";
constexpr int OWN_CONN_REFUSALS = 300;

sockaddr_in loopback_at(const char *addr, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
}

TEST(DbgOwnConn, RefusalLinesTakeTheAddressesShare) {
    const int32_t level = log2_get_level(nullptr);
    log2_set_level(nullptr, LOG2_INFO);
    g_refusal_lines = 0;
    log2_ioctl(nullptr, LOG2_CTL_SET_LOW_CB, reinterpret_cast<const void *>(count_refusals), 0);
    log2_ioctl(nullptr, LOG2_CTL_SET_HIGH_CB, reinterpret_cast<const void *>(count_refusals), 0);
    int lst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in la = loopback_at("127.0.0.1", 0);
    socklen_t len = sizeof la;
    ASSERT_EQ(bind(lst, reinterpret_cast<sockaddr *>(&la), sizeof la), 0);
    ASSERT_EQ(listen(lst, 8), 0);
    ASSERT_EQ(getsockname(lst, reinterpret_cast<sockaddr *>(&la), &len), 0);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < OWN_CONN_REFUSALS; i++) {
        // One of this process's own connections, as the URL client makes them.
        int fd = os_own_conn_socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in from = loopback_at(OWN_CONN_ADDR, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&la), sizeof la), 0);
        os_own_conn_connected(fd);
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        int conn = accept4(lst, reinterpret_cast<sockaddr *>(&ss), &sl, SOCK_CLOEXEC);
        ASSERT_GE(conn, 0);
        os_ipaddr peer{};
        ASSERT_GT(os_sockaddr_save(&peer, reinterpret_cast<sockaddr *>(&ss)), 0);
        EXPECT_TRUE(dbg_refuse_own_conn(os_socket_from_fd(conn), &peer, "web server"));
        EXPECT_EQ(os_own_conn_close(fd), 0);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    close(lst);
    log2_ioctl(nullptr, LOG2_CTL_SET_LOW_CB, nullptr, 0);
    log2_ioctl(nullptr, LOG2_CTL_SET_HIGH_CB, nullptr, 0);
    log2_set_level(nullptr, level);
    const uint32_t intervals = (uint32_t)((uint64_t)elapsed / LOG_BURST_EVERY_MS + 1);
    EXPECT_GE(g_refusal_lines.load(), 1u);
    EXPECT_LE(g_refusal_lines.load(), LOG2_PEER_LINES * intervals) << elapsed << " ms";
}

} // namespace
