// Listening servers on the shared event loop, the TCP server context and the accept waiter,
// against real sockets on loopback addresses; ss shows what is bound.
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/tcp_peer.h"
#include "common/test_util.h"
#include "libnet/net_inter.h"
#include "libnet/sock_cli.h"
#include "libnet/sock_ctx.h"
#include "libnet/sock_event.h"
#include "libnet/sock_srv.h"
#include "libpal/env/os_time.h"
#include "libpal/memory/lbuf.h"
#include "libpal/os/os_thread.h"

using namespace test_util;

namespace {

// Counts events from other threads; wait() returns once count reaches n (generous limit).
struct latch {
    std::mutex mx;
    std::condition_variable cv;
    int count = 0;
    void hit() {
        std::lock_guard<std::mutex> lk(mx);
        count++;
        cv.notify_all();
    }
    bool wait(int n) {
        std::unique_lock<std::mutex> lk(mx);
        return cv.wait_for(lk, std::chrono::seconds(60), [&] { return count >= n; });
    }
};

int32_t accept_and_close(os_socket s, os_ipaddr *peer, uintptr_t user) {
    auto *l = reinterpret_cast<latch *>(user);
    sock_close(s);
    l->hit();
    return 0;
}

sock_server_conf tcp_conf(latch *l, verr_info *err = nullptr) {
    sock_server_conf c{};
    c.name = "test";
    c.log = 1;
    c.callback = accept_and_close;
    c.user = reinterpret_cast<uintptr_t>(l);
    c.errp = err;
    return c;
}

// A blocking client connect; the descriptor or -1.
int connect_to(const char *addr, int port) {
    sockaddr_storage ss{};
    socklen_t len;
    int fam = strchr(addr, ':') ? AF_INET6 : AF_INET;
    if (fam == AF_INET) {
        auto *a = (sockaddr_in *)&ss;
        a->sin_family = AF_INET;
        a->sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, addr, &a->sin_addr);
        len = sizeof *a;
    } else {
        auto *a = (sockaddr_in6 *)&ss;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons((uint16_t)port);
        inet_pton(AF_INET6, addr, &a->sin6_addr);
        len = sizeof *a;
    }
    int fd = socket(fam, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, (sockaddr *)&ss, len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int sockopt(os_socket s, int level, int name) {
    int v = -1;
    socklen_t l = sizeof v;
    getsockopt(os_socket_fd(s), level, name, &v, &l);
    return v;
}

TEST(SockServer, DefaultAddressesShareOnePort) {
    latch l;
    sock_server_conf c = tcp_conf(&l);
    sock_server *srv = sock_tcp_server_bind(nullptr, 0, &c);
    ASSERT_NE(srv, nullptr);
    ASSERT_EQ(srv->count, 2);
    int port = c.port;
    ASSERT_GT(port, 0);
    // ss, the reference for what is bound.
    std::string out = run("ss -ltnH 'sport = :" + std::to_string(port) + "'");
    EXPECT_NE(out.find("0.0.0.0:" + std::to_string(port)), std::string::npos) << out;
    EXPECT_NE(out.find("[::]:" + std::to_string(port)), std::string::npos) << out;
    os_socket v6 = srv->socks[1];
    EXPECT_EQ(sockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY), 1);
    for (os_socket s : {srv->socks[0], srv->socks[1]}) {
        EXPECT_EQ(sockopt(s, SOL_SOCKET, SO_REUSEADDR), 1);
        EXPECT_EQ(sockopt(s, SOL_SOCKET, SO_REUSEPORT), 0);
    }
    int a = connect_to("127.0.0.1", port), b = connect_to("::1", port);
    EXPECT_GE(a, 0);
    EXPECT_GE(b, 0);
    EXPECT_TRUE(l.wait(2));
    close(a);
    close(b);
    // A socket asking to share the port is refused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    EXPECT_NE(bind(fd, (sockaddr *)&sa, sizeof sa), 0);
    close(fd);
    EXPECT_EQ(sock_server_close(srv), 0);
}

TEST(SockServer, AddressLists) {
    latch l;
    sock_server_conf c = tcp_conf(&l);
    sock_server *srv = sock_tcp_server_bind("127.0.0.1;::1,,", 0, &c);
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(srv->count, 2);
    EXPECT_EQ(os_socket_fd(sock_server_first_sock(srv)), os_socket_fd(srv->socks[0]));
    sock_server_close(srv);
    // 33 fields: only the first 32 are taken.
    std::string list;
    for (int i = 1; i <= 33; i++)
        list += (i > 1 ? "," : "") + std::string("127.0.0.") + std::to_string(i);
    // The port is chosen on the first address and then bound on the others, where another
    // program of the suite may hold it already: a bind short of an address is tried again on
    // another port.
    for (int attempt = 0; attempt < 20; attempt++) {
        c.port = 0;
        srv = sock_tcp_server_bind(list.c_str(), 0, &c);
        ASSERT_NE(srv, nullptr);
        if (srv->count >= 32) break;
        sock_server_close(srv);
        srv = nullptr;
    }
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(srv->count, 32);
    int port = c.port;
    int fd = connect_to("127.0.0.32", port);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(l.wait(1));
    close(fd);
    EXPECT_LT(connect_to("127.0.0.33", port), 0);
    sock_server_close(srv);
}

TEST(SockServer, BindFailures) {
    latch l;
    verr_info err{};
    sock_server_conf c = tcp_conf(&l, &err);
    EXPECT_EQ(sock_tcp_server_bind("300.1.1.1;bogus", 0, &c), nullptr);
    EXPECT_EQ(err.code, -2);
    EXPECT_STREQ(err.msg, "addr [bogus]:0 error");
    err = {};
    EXPECT_EQ(sock_tcp_server_bind("127.0.0.1", 65535, &c), nullptr);
    EXPECT_EQ(err.code, -2);
    // A port in use.
    tcp_peer busy([](int) {});
    err = {};
    EXPECT_EQ(sock_tcp_server_bind("127.0.0.1", busy.port(), &c), nullptr);
    EXPECT_NE(err.code, 0);
}

// The accept queue each listener asked for, as the kernel reports it (ss shows a listener's
// backlog in its Send-Q column); the burst setting takes the system's maximum.
TEST(SockServer, BacklogDefaultAndSystemMaximum) {
    std::string somaxconn = rtrim(read_all("/proc/sys/net/core/somaxconn"));
    ASSERT_FALSE(somaxconn.empty());
    EXPECT_EQ(std::to_string(os_socket_backlog_max()), somaxconn);
    struct row {
        int32_t backlog;
        std::string expect;
    } rows[] = {
        {0, std::to_string(SOCK_BACKLOG_DEF)}, {100, "100"}, {SOCK_BACKLOG_SYSTEM_MAX, somaxconn}};
    for (const row &r : rows) {
        latch l;
        verr_info err{};
        sock_server_conf c = tcp_conf(&l, &err);
        c.backlog = r.backlog;
        sock_server *srv = sock_tcp_server_bind("127.0.0.1", 0, &c);
        ASSERT_NE(srv, nullptr);
        std::string line =
            run("ss -ltnH 'sport = :" + std::to_string(c.port) + "' | awk '{print $3}'");
        EXPECT_EQ(rtrim(line), r.expect) << "backlog " << r.backlog;
        sock_server_close(srv);
    }
}

TEST(SockServer, RestartRightAfterStopBinds) {
    std::atomic<int> n{0};
    sock_server_conf c{};
    c.name = "restart";
    // The server side closes first, which leaves its end in TIME_WAIT.
    c.callback = [](os_socket s, os_ipaddr *, uintptr_t u) -> int32_t {
        sock_close(s);
        reinterpret_cast<latch *>(u)->hit();
        return 0;
    };
    latch l;
    c.user = reinterpret_cast<uintptr_t>(&l);
    sock_server *srv = sock_tcp_server_bind("127.0.0.1", 0, &c);
    ASSERT_NE(srv, nullptr);
    int port = c.port;
    int fd = connect_to("127.0.0.1", port);
    ASSERT_TRUE(l.wait(1));
    char b;
    EXPECT_EQ(recv(fd, &b, 1, 0), 0); // the server closed
    close(fd);
    sock_server_close(srv);
    srv = sock_tcp_server_bind("127.0.0.1", port, &c);
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(c.port, port);
    sock_server_close(srv);
    (void)n;
}

// After close returns, "listen" (or the server's own thread) never calls the server's callback
// again, also while connections keep coming.
struct close_race {
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
    std::atomic<int> calls{0};
};

int32_t race_cb(os_socket s, os_ipaddr *, uintptr_t u) {
    auto *r = reinterpret_cast<close_race *>(u);
    if (r->closed.load()) r->late++;
    r->calls++;
    sock_close(s);
    return 0;
}

TEST(SockServer, CloseEndsDispatch) {
    for (int round = 0; round < 10; round++) {
        close_race r;
        sock_server_conf c{};
        c.name = "race";
        c.callback = race_cb;
        c.user = reinterpret_cast<uintptr_t>(&r);
        c.own_thread = round % 2;
        sock_server *srv = sock_tcp_server_bind("127.0.0.1", 0, &c);
        ASSERT_NE(srv, nullptr);
        int port = c.port;
        std::atomic<bool> stop{false};
        std::thread client([&] {
            while (!stop.load()) {
                int fd = connect_to("127.0.0.1", port);
                if (fd < 0) break;
                close(fd);
            }
        });
        while (r.calls.load() < 3)
            std::this_thread::yield();
        sock_server_close(srv);
        r.closed.store(true);
        stop.store(true);
        client.join();
        EXPECT_EQ(r.late.load(), 0);
    }
}

// A server that accepts on a thread of its own holds up no other server while its callback runs:
// the event loop still accepts the other server's connections.
TEST(SockServer, OwnThreadHoldsUpNoOtherServer) {
    struct gate {
        std::mutex mx;
        std::condition_variable cv;
        bool entered = false, open = false;
    } g;
    sock_server_conf slow{};
    slow.name = "slow";
    slow.own_thread = 1;
    slow.user = reinterpret_cast<uintptr_t>(&g);
    slow.callback = [](os_socket s, os_ipaddr *, uintptr_t u) -> int32_t {
        auto *gt = reinterpret_cast<gate *>(u);
        std::unique_lock<std::mutex> lk(gt->mx);
        gt->entered = true;
        gt->cv.notify_all();
        gt->cv.wait(lk, [gt] { return gt->open; });
        sock_close(s);
        return 0;
    };
    sock_server *a = sock_tcp_server_bind("127.0.0.1", 0, &slow);
    ASSERT_NE(a, nullptr);
    latch l;
    sock_server_conf other = tcp_conf(&l);
    sock_server *b = sock_tcp_server_bind("127.0.0.1", 0, &other);
    ASSERT_NE(b, nullptr);
    int held = connect_to("127.0.0.1", slow.port);
    ASSERT_GE(held, 0);
    {
        std::unique_lock<std::mutex> lk(g.mx);
        ASSERT_TRUE(g.cv.wait_for(lk, std::chrono::seconds(60), [&] { return g.entered; }));
    }
    int fd = connect_to("127.0.0.1", other.port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(l.wait(1)); // while the slow server's callback still runs
    {
        std::lock_guard<std::mutex> lk(g.mx);
        g.open = true;
    }
    g.cv.notify_all();
    close(fd);
    close(held);
    sock_server_close(b);
    sock_server_close(a);
}

// A listener whose queue is long (a flood) gives up the loop after a batch: another server's
// connection, queued behind a long line on the first, is taken within two batches of it, and
// the rest of the line is still accepted on the turns after.
TEST(SockServer, EveryReadyListenerServedInTurn) {
    constexpr int QUEUED = 8 * SOCK_ACCEPT_BATCH;
    struct line {
        std::mutex mx;
        std::condition_variable cv;
        bool entered = false, open = false;
        std::atomic<int> taken{0};
    } a_line;
    sock_server_conf flooded{};
    flooded.name = "flooded";
    flooded.backlog = 2 * QUEUED; // the kernel keeps the whole line
    flooded.user = reinterpret_cast<uintptr_t>(&a_line);
    // The first connection holds the loop until the line is queued behind it.
    flooded.callback = [](os_socket s, os_ipaddr *, uintptr_t u) -> int32_t {
        auto *ln = reinterpret_cast<line *>(u);
        sock_close(s);
        std::unique_lock<std::mutex> lk(ln->mx);
        ln->taken++;
        ln->entered = true;
        ln->cv.notify_all();
        ln->cv.wait(lk, [ln] { return ln->open; });
        return 0;
    };
    sock_server *a = sock_tcp_server_bind("127.0.0.1", 0, &flooded);
    ASSERT_NE(a, nullptr);
    struct other_seen {
        line *a;
        latch l;
        std::atomic<int> a_before{-1};
    } seen{&a_line, {}, {}};
    sock_server_conf other{};
    other.name = "other";
    other.user = reinterpret_cast<uintptr_t>(&seen);
    other.callback = [](os_socket s, os_ipaddr *, uintptr_t u) -> int32_t {
        auto *sn = reinterpret_cast<other_seen *>(u);
        sock_close(s);
        sn->a_before = sn->a->taken.load();
        sn->l.hit();
        return 0;
    };
    sock_server *b = sock_tcp_server_bind("127.0.0.1", 0, &other);
    ASSERT_NE(b, nullptr);
    std::vector<int> fds;
    fds.push_back(connect_to("127.0.0.1", flooded.port));
    ASSERT_GE(fds.back(), 0);
    {
        std::unique_lock<std::mutex> lk(a_line.mx);
        ASSERT_TRUE(
            a_line.cv.wait_for(lk, std::chrono::seconds(60), [&] { return a_line.entered; }));
    }
    for (int i = 0; i < QUEUED; i++) {
        fds.push_back(connect_to("127.0.0.1", flooded.port));
        ASSERT_GE(fds.back(), 0);
    }
    fds.push_back(connect_to("127.0.0.1", other.port));
    ASSERT_GE(fds.back(), 0);
    {
        std::lock_guard<std::mutex> lk(a_line.mx);
        a_line.open = true;
    }
    a_line.cv.notify_all();
    EXPECT_TRUE(seen.l.wait(1));
    // The batch the first connection began, then one more of the line's, then the other's.
    EXPECT_GE(seen.a_before.load(), 1);
    EXPECT_LE(seen.a_before.load(), 2 * SOCK_ACCEPT_BATCH);
    // The whole line is taken on later turns.
    {
        std::unique_lock<std::mutex> lk(a_line.mx);
        EXPECT_TRUE(a_line.cv.wait_for(lk, std::chrono::seconds(60), [&] {
            return a_line.taken.load() == QUEUED + 1;
        })) << a_line.taken.load();
    }
    for (int fd : fds)
        close(fd);
    sock_server_close(b);
    sock_server_close(a);
}

TEST(SockServer, WorkThreadPerConnection) {
    sock_server_conf c{};
    c.name = "wk";
    c.work_proc = [](os_socket s) -> int32_t {
        os_socket_send(s, "hi", 2);
        sock_close(s);
        return 0;
    };
    sock_server *srv = sock_tcp_server_bind("127.0.0.1", 0, &c);
    ASSERT_NE(srv, nullptr);
    int fd = connect_to("127.0.0.1", c.port);
    char buf[3] = {};
    EXPECT_TRUE(fd_read_n(fd, buf, 2));
    EXPECT_STREQ(buf, "hi");
    close(fd);
    sock_server_close(srv);
}

TEST(SockServer, UdpServer) {
    struct rx {
        latch l;
        std::string got;
    } r;
    sock_udp_server_conf c{};
    c.name = "udp";
    c.callback = [](os_socket s, os_ipaddr *peer, uintptr_t u) -> int32_t {
        auto *rec = reinterpret_cast<rx *>(u);
        char buf[64];
        int32_t n = os_socket_urecv(s, nullptr, buf, sizeof buf);
        if (n > 0 && peer == nullptr) {
            rec->got.assign(buf, (size_t)n);
            rec->l.hit();
        }
        return 0;
    };
    c.user = reinterpret_cast<uintptr_t>(&r);
    sock_server *srv = sock_udp_server_bind("127.0.0.1", 0, &c);
    ASSERT_NE(srv, nullptr);
    verr_info err{};
    os_socket u = sock_udp_open("127.0.0.1", c.port, &err);
    ASSERT_NE(u, nullptr) << err.msg;
    os_socket_send(u, "dgram", 5);
    ASSERT_TRUE(r.l.wait(1));
    EXPECT_EQ(r.got, "dgram");
    sock_close(u);
    sock_server_close(srv);
}

TEST(SockEvents, DataEventsAndTimeLimits) {
    os_socket pair[2];
    ASSERT_TRUE(os_socket_pair(OS_SOCKET_TCP, pair));
    struct ev {
        latch l;
        std::string got;
    } e;
    sock_event_ctx *ctx = sock_add_event(
        pair[0], OS_POLLER_EVENT_READ,
        [](os_socket s, uint32_t, uintptr_t u) -> int32_t {
            auto *rec = reinterpret_cast<ev *>(u);
            char buf[16];
            int32_t n = os_socket_recv(s, buf, sizeof buf);
            if (n > 0) rec->got.append(buf, (size_t)n);
            rec->l.hit();
            return n > 0 ? 0 : -1; // the end of the stream deletes the event
        },
        reinterpret_cast<uintptr_t>(&e));
    ASSERT_NE(ctx, nullptr);
    sock_event_env *env = sock_env_get();
    ASSERT_NE(env, nullptr);
    os_socket_send(pair[1], "abc", 3);
    ASSERT_TRUE(e.l.wait(1));
    EXPECT_EQ(e.got, "abc");
    os_socket_kill(pair[1], 2);
    uint64_t t0 = os_get_tick_ms();
    while (lbuf_count(env->events) != 0 && os_get_tick_ms() - t0 < 60000)
        os_sleep_ms(10);
    EXPECT_EQ(lbuf_count(env->events), 0u);
    os_socket_exit(pair[0]);
    os_socket_exit(pair[1]);

    // A data event that never sees its first byte ends at the first-receive limit.
    ASSERT_TRUE(os_socket_pair(OS_SOCKET_TCP, pair));
    sock_env_timeouts t{200, 0, nullptr, 0};
    sock_env_set_timeouts(&t);
    ASSERT_NE(sock_add_event(
                  pair[0], OS_POLLER_EVENT_READ,
                  [](os_socket, uint32_t, uintptr_t) -> int32_t { return 0; }, 0),
              nullptr);
    t0 = os_get_tick_ms();
    while (lbuf_count(env->events) != 0 && os_get_tick_ms() - t0 < 60000)
        os_sleep_ms(10);
    EXPECT_EQ(lbuf_count(env->events), 0u);
    EXPECT_GE(os_get_tick_ms() - t0, 200u);
    t = {};
    sock_env_set_timeouts(&t);
    os_socket_exit(pair[0]);
    os_socket_exit(pair[1]);
}

TEST(SockWaiter, RangeAndWait) {
    // Two ports in use: a range over just them fails, one more port binds the third.
    tcp_peer a([](int) {});
    int p = a.port();
    int fd1 = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons((uint16_t)(p + 1));
    if (bind(fd1, (sockaddr *)&sa, sizeof sa) != 0 || listen(fd1, 1) != 0) {
        close(fd1);
        GTEST_SKIP() << "port " << p + 1 << " is taken";
    }
    sock_server_conf c{};
    c.name = "waiter";
    EXPECT_EQ(sock_accept_waiter_open_range("127.0.0.1", p, p + 2, &c), nullptr);
    sock_accept_waiter *w = sock_accept_waiter_open_range("127.0.0.1", p, p + 3, &c);
    if (!w) {
        close(fd1);
        GTEST_SKIP() << "port " << p + 2 << " is taken";
    }
    EXPECT_EQ(c.port, p + 2);
    EXPECT_EQ(sock_accept_waiter_wait(w, 0), nullptr);
    int fd = connect_to("127.0.0.1", c.port);
    os_socket s = sock_accept_waiter_wait(w, 60000);
    ASSERT_NE(s, nullptr);
    os_socket_send(s, "w", 1);
    char b = 0;
    EXPECT_TRUE(fd_read_n(fd, &b, 1));
    EXPECT_EQ(b, 'w');
    sock_close(s);
    close(fd);
    sock_accept_waiter_close(w);
    close(fd1);
    // first 0: any port.
    w = sock_accept_waiter_open_range("127.0.0.1", 0, 0, &c);
    ASSERT_NE(w, nullptr);
    EXPECT_GT(c.port, 0);
    sock_accept_waiter_close(w);
}

// The connection threads of a TCP server context echo lines until their channel fails.
struct conn_state {
    std::atomic<int> closed{0};
    latch started;
};
conn_state g_conn;

struct echo_item {
    sock_tcp_ctx_item base;
    int32_t lines;
};

int32_t echo_thread(sock_tcp_ctx_item *item) {
    item->nc.io_timeout = 600000;
    g_conn.started.hit();
    char line[256];
    int32_t n;
    while ((n = net_read_line(&item->nc, line, sizeof line)) >= 0) {
        if (n == 0 && item->nc.err.code != 0) break;
        reinterpret_cast<echo_item *>(item)->lines++;
        if (net_printf(&item->nc, "%s\n", line) < 0) break;
        if (item->nc.eof) break;
    }
    sock_tcp_ctx_close_conn(item->ctx, item);
    return 0;
}

void count_close(sock_tcp_ctx_item *) {
    g_conn.closed++;
}

// A listener on a free port of 127.0.0.1 whose connections a TCP server context serves.
struct ctx_listener {
    int32_t port = 0;
    sock_server *bind(sock_tcp_ctx *ctx, const char *name) {
        sock_server_conf c{};
        c.name = name;
        c.callback = [](os_socket s, os_ipaddr *, uintptr_t u) -> int32_t {
            sock_tcp_ctx_open(reinterpret_cast<sock_tcp_ctx *>(u), s);
            return 0;
        };
        c.user = reinterpret_cast<uintptr_t>(ctx);
        sock_server *srv = sock_tcp_server_bind("127.0.0.1", 0, &c);
        port = c.port;
        return srv;
    }
};

TEST(SockTcpCtx, ConnectionsAndStop) {
    g_conn.closed.store(0);
    sock_tcp_ctx_param prm{"netsh_srv", sizeof(echo_item), count_close, echo_thread};
    sock_tcp_ctx *ctx = sock_tcp_ctx_init(&prm);
    ASSERT_NE(ctx, nullptr);
    ctx_listener c;
    sock_server *srv = c.bind(ctx, "ctx");
    ASSERT_NE(srv, nullptr);
    std::vector<int> fds;
    for (int i = 0; i < 4; i++) {
        int fd = connect_to("127.0.0.1", c.port);
        ASSERT_GE(fd, 0);
        fd_write(fd, "line " + std::to_string(i) + "\n");
        EXPECT_EQ(fd_read_until(fd, "\n"), "line " + std::to_string(i) + "\n");
        fds.push_back(fd);
    }
    EXPECT_EQ(sock_tcp_ctx_count(ctx), 4u);
    // A client that leaves ends its own connection.
    close(fds.back());
    fds.pop_back();
    uint64_t t0 = os_get_tick_ms();
    while (sock_tcp_ctx_count(ctx) != 3 && os_get_tick_ms() - t0 < 60000)
        os_sleep_ms(5);
    EXPECT_EQ(sock_tcp_ctx_count(ctx), 3u);
    EXPECT_EQ(g_conn.closed.load(), 1);
    sock_server_close(srv);
    // Three threads blocked in reads with a long limit: the stop ends them, runs close_proc
    // and closes their channels.
    sock_tcp_ctx_exit(ctx);
    EXPECT_EQ(g_conn.closed.load(), 4);
    for (int fd : fds) {
        char b;
        EXPECT_EQ(recv(fd, &b, 1, 0), 0);
        close(fd);
    }
}

// An owner's pool with its item callbacks, and a stop of many connections at once: every
// connection thread is joined and every item released exactly once.
std::atomic<int> g_items_made{0}, g_items_freed{0};

TEST(SockTcpCtx, OwnerPoolAndStopOfManyConnections) {
    constexpr int CONNS = 64;
    g_conn.closed.store(0);
    g_items_made.store(0);
    g_items_freed.store(0);
    sock_tcp_ctx_param prm{};
    prm.name = "many_srv";
    prm.item_size = sizeof(echo_item);
    prm.close_proc = count_close;
    prm.thread_proc = echo_thread;
    prm.pool_name = "many_pool";
    prm.item_init = [](void *, void *) { g_items_made++; };
    prm.item_exit = [](void *, void *) { g_items_freed++; };
    sock_tcp_ctx *ctx = sock_tcp_ctx_init(&prm);
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(ctx->pool->name, "many_pool");
    ctx_listener c;
    sock_server *srv = c.bind(ctx, "many");
    ASSERT_NE(srv, nullptr);
    std::vector<int> fds;
    for (int i = 0; i < CONNS; i++) {
        int fd = connect_to("127.0.0.1", c.port);
        ASSERT_GE(fd, 0);
        fd_write(fd, "x\n");
        EXPECT_EQ(fd_read_until(fd, "\n"), "x\n");
        fds.push_back(fd);
    }
    EXPECT_EQ(sock_tcp_ctx_count(ctx), (uint64_t)CONNS);
    EXPECT_EQ(g_items_made.load(), CONNS);
    sock_server_close(srv);
    sock_tcp_ctx_exit(ctx);
    EXPECT_EQ(g_conn.closed.load(), CONNS);
    EXPECT_EQ(g_items_freed.load(), CONNS);
    for (int fd : fds) {
        char b;
        EXPECT_EQ(recv(fd, &b, 1, 0), 0);
        close(fd);
    }
}

// A connection thread gets the stack its owner asks for, or the larger one KT_THREAD_STACK_SIZE
// gives every thread; never the smaller one.
std::atomic<size_t> g_conn_stack{0};

int32_t stack_thread(sock_tcp_ctx_item *item) {
    pthread_attr_t a;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
        pthread_attr_getstacksize(&a, &size);
        pthread_attr_destroy(&a);
    }
    g_conn_stack.store(size);
    sock_tcp_ctx_close_conn(item->ctx, item);
    return 0;
}

TEST(SockTcpCtx, ConnectionThreadsTakeTheOwnersStack) {
    const struct {
        uint32_t asked;  // the owner's stack size
        const char *env; // KT_THREAD_STACK_SIZE, or none
        size_t least, below;
    } cases[] = {
        {1u << 20, nullptr, 1u << 20, 2u << 20},
        {1u << 20, "128K", 1u << 20, 2u << 20},
        {1u << 20, "4M", 4u << 20, 5u << 20},
        {0, nullptr, OS_THREAD_STACK_SIZE_DEF, 1u << 20},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(std::to_string(t.asked) + " " + (t.env ? t.env : "-"));
        if (t.env) setenv("KT_THREAD_STACK_SIZE", t.env, 1);
        sock_tcp_ctx_param prm{};
        prm.name = "stack_srv";
        prm.item_size = sizeof(sock_tcp_ctx_item);
        prm.thread_proc = stack_thread;
        prm.stack_size = t.asked;
        sock_tcp_ctx *ctx = sock_tcp_ctx_init(&prm);
        if (t.env) unsetenv("KT_THREAD_STACK_SIZE");
        ASSERT_NE(ctx, nullptr);
        ctx_listener c;
        sock_server *srv = c.bind(ctx, "stack");
        ASSERT_NE(srv, nullptr);
        g_conn_stack.store(0);
        int fd = connect_to("127.0.0.1", c.port);
        ASSERT_GE(fd, 0);
        char b;
        EXPECT_EQ(recv(fd, &b, 1, 0), 0); // the thread has run and closed the connection
        close(fd);
        sock_server_close(srv);
        sock_tcp_ctx_exit(ctx);
        EXPECT_GE(g_conn_stack.load(), t.least);
        EXPECT_LT(g_conn_stack.load(), t.below);
    }
}

TEST(SockEnv, ExitAndRestart) {
    sock_env_exit();
    EXPECT_EQ(sock_env_get(), nullptr);
    sock_env_exit(); // nothing to do
    latch l;
    sock_server_conf c = tcp_conf(&l);
    sock_server *srv = sock_tcp_server_bind("127.0.0.1", 0, &c);
    ASSERT_NE(srv, nullptr);
    EXPECT_NE(sock_env_get(), nullptr);
    int fd = connect_to("127.0.0.1", c.port);
    EXPECT_TRUE(l.wait(1));
    close(fd);
    sock_server_close(srv);
    sock_env_exit();
}

} // namespace
