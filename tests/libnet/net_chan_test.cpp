// The network channel against real sockets on 127.0.0.1: scripted peers that answer, stall,
// drip, half-close and reset; openssl s_server for TLS schemes; memory channels for the
// text readers.
#include <atomic>
#include <csignal>
#include <termios.h>
#include <cstring>
#include <future>
#include <memory>
#include <poll.h>
#include <thread>
#include <vector>

#include "common/tcp_peer.h"
#include "common/test_util.h"
#include "common/tls_peer.h"
#include "libnet/libnet.h"
#include "libnet/net_drain.h"
#include "libnet/net_inter.h"
#include "libnet/net_pipe.h"
#include "libpal/os/posix/name_pipe_cli.h"
#include "libpal/os/posix/name_pipe_srv.h"
#include "libpal/os/posix/os_serial.h"
#include "libpal/env/os_time.h"
#include "libssl/polarssl/ssl_cli.h"

using namespace test_util;

namespace {

std::string url_of(int port, const std::string &scheme = "tcp", const std::string &q = "") {
    return scheme + "://127.0.0.1:" + std::to_string(port) + q;
}

// Opens url into nc; the test fails when it does not open.
void open_ok(net_chan &nc, const std::string &url) {
    verr_info err{};
    ASSERT_EQ(net_open3(&nc, url.c_str(), nullptr, &err), 0) << err.msg;
}

TEST(NetChan, MemoryChannel) {
    net_chan nc{};
    open_ok(nc, "net://mem");
    EXPECT_EQ(nc.type, NET_MEM_TYPE);
    char buf[16] = {};
    EXPECT_EQ(net_read(&nc, buf, sizeof buf), 0);
    EXPECT_EQ(net_write(&nc, "abc", 3), 3);
    EXPECT_EQ(net_write(&nc, "de", 2), 2);
    EXPECT_EQ(net_read(&nc, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "ab");
    // A write after a read starts a new buffer.
    EXPECT_EQ(net_write(&nc, "xy", 2), 2);
    EXPECT_EQ(net_read(&nc, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "xy");
    EXPECT_EQ(net_read(&nc, buf, sizeof buf), 0);
    EXPECT_EQ(net_write(&nc, buf, 0), 0);
    EXPECT_EQ(net_close(&nc), 0);
    EXPECT_EQ(nc.obj, nullptr);
}

TEST(NetChan, UrlErrors) {
    struct {
        const char *url;
        int32_t code;
        const char *msg;
    } cases[] = {{"tcp://127.0.0.1", -2, "needs to specify the port"},
                 {"udp://127.0.0.1:5", -37, "unkouwn protocol"},
                 {"TCP://127.0.0.1:5", -37, "unkouwn protocol"},
                 {"tcp://127.0.0.1:99999", -2, "url syntax error"},
                 {"tcp://127.0.0.1:5?proxy=p1", -2, "%KT_ENV_PROXY_FILE% Is NULL"},
                 {"tcp://no-such-host.invalid:5", -2, "addrinfo_addr no-such-host.invalid failed"}};
    unsetenv("KT_PROXY_FILE");
    unsetenv("http_proxy");
    for (auto &c : cases) {
        net_chan nc{};
        verr_info err{};
        EXPECT_LT(net_open3(&nc, c.url, nullptr, &err), 0) << c.url;
        EXPECT_EQ(err.code, c.code) << c.url;
        EXPECT_STREQ(err.msg, c.msg) << c.url;
    }
}

TEST(NetChan, UrlPlans) {
    unsetenv("KT_PROXY_FILE");
    unsetenv("http_proxy");
    struct {
        const char *url;
        int mem, tls, port, read_ms, connect_ms;
        const char *host;
    } cases[] = {
        {"net://mem", 1, 0, 0, 0, 0, nullptr},
        {"http://h.example", 0, 0, 80, 15000, 6000, "h.example"},
        {"https://h.example/x", 0, 1, 443, 15000, 6000, "h.example"},
        {"ktps://[::1]:7000?connect_timeout=0", 0, 1, 7000, 15000, 6000, "::1"},
        {"ktp://h:7000?connect_timeout=9&read_timeout=2", 0, 0, 7000, 2000, 9000, "h"},
        {"tcps://h:1?connect_timeout=601", 0, 1, 1, 15000, 6000, "h"},
    };
    for (auto &c : cases) {
        auto buf = std::make_unique<char[]>(8192);
        auto plan = std::make_unique<net_url_plan>();
        verr_info err{};
        ASSERT_EQ(net_url_prepare(c.url, buf.get(), nullptr, nullptr, plan.get(), &err), 0)
            << c.url << err.msg;
        EXPECT_EQ(plan->mem, c.mem) << c.url;
        if (c.mem) continue;
        EXPECT_EQ(plan->tls, c.tls) << c.url;
        EXPECT_EQ(plan->port, c.port) << c.url;
        EXPECT_EQ(plan->read_timeout, c.read_ms) << c.url;
        EXPECT_EQ(plan->opts.connect_timeout, c.connect_ms) << c.url;
        EXPECT_STREQ(plan->host, c.host) << c.url;
        EXPECT_EQ(plan->opts.proxy.type, 0) << c.url;
    }
    // The environment's proxy applies when the URL names none (only read here, never dialled).
    setenv("http_proxy", "socks4://127.0.0.1:1080", 1);
    auto buf = std::make_unique<char[]>(8192);
    auto plan = std::make_unique<net_url_plan>();
    verr_info err{};
    ASSERT_EQ(net_url_prepare("tcp://h:5", buf.get(), nullptr, nullptr, plan.get(), &err), 0);
    EXPECT_EQ(plan->opts.proxy.type, 2);
    EXPECT_EQ(plan->opts.proxy.port, 1080);
    unsetenv("http_proxy");
}

TEST(NetChan, ReadTimeoutQueryKey) {
    struct {
        const char *query;
        int32_t ms;
    } cases[] = {{"", 15000},
                 {"?read_timeout=0", 15000},
                 {"?read_timeout=601", 15000},
                 {"?read_timeout=7", 7000},
                 {"?read_timeout=600", 600000}};
    for (auto &c : cases) {
        tcp_peer peer([](int) {});
        net_chan nc{};
        open_ok(nc, url_of(peer.port(), "tcp", c.query));
        EXPECT_EQ(nc.io_timeout, c.ms) << c.query;
        net_close(&nc);
    }
    // A limit the owner set stays.
    tcp_peer peer([](int) {});
    net_chan nc{};
    nc.io_timeout = 1234;
    open_ok(nc, url_of(peer.port(), "tcp", "?read_timeout=7"));
    EXPECT_EQ(nc.io_timeout, 1234);
    net_close(&nc);
}

// A listener whose accept queue is full: a further connect stays in progress, so the connect
// loop polls the abort record, whose callback sees the connect limit.
class full_listener {
  public:
    full_listener() {
        lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(lfd_, (sockaddr *)&a, sizeof a);
        listen(lfd_, 0);
        getsockname(lfd_, (sockaddr *)&a, &len);
        port_ = ntohs(a.sin_port);
        for (int i = 0; i < 4; i++) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            connect(c, (sockaddr *)&a, sizeof a);
            fillers_.push_back(c);
        }
    }
    ~full_listener() {
        for (int c : fillers_)
            close(c);
        close(lfd_);
    }
    int port() const { return port_; }

  private:
    int lfd_;
    int port_;
    std::vector<int> fillers_;
};

std::atomic<int32_t> g_seen_limit{0};
bool record_limit_and_abort(uintptr_t, int32_t limit) {
    g_seen_limit.store(limit);
    return true;
}

TEST(NetChan, ConnectAbortAndRoundedLimit) {
    full_listener l;
    for (auto [ms, want] : {std::pair{300, 1000}, std::pair{1000, 1000}, std::pair{1001, 2000}}) {
        net_abort ab{};
        ab.callback = record_limit_and_abort;
        net_chan nc{};
        nc.abort_rec = &ab;
        g_seen_limit.store(0);
        EXPECT_EQ(net_open_timeout(&nc, url_of(l.port()).c_str(), ms), -1);
        EXPECT_EQ(g_seen_limit.load(), want) << ms;
    }
    // The flag alone ends the connect too, with "connection aborted".
    auto opts = std::make_unique<net_conn_opts>();
    net_abort ab{};
    ab.flag.store(1);
    opts->connect_timeout = 60000;
    opts->abort = &ab;
    verr_info err{};
    EXPECT_EQ(sock_tcp_connect("127.0.0.1", l.port(), opts.get(), &err), nullptr);
    EXPECT_EQ(err.code, -14);
    EXPECT_STREQ(err.msg, "connection aborted");
    // A connect that never completes ends at its limit.
    ab.flag.store(0);
    opts->connect_timeout = 400;
    uint64_t t0 = os_get_tick_ms();
    EXPECT_EQ(sock_tcp_connect("127.0.0.1", l.port(), opts.get(), &err), nullptr);
    EXPECT_GE(os_get_tick_ms() - t0, 400u);
    EXPECT_EQ(err.code, -40);
    EXPECT_STREQ(err.msg, "connection timeout");
}

TEST(NetChan, RefusedConnect) {
    int port;
    {
        tcp_peer gone([](int) {});
        port = gone.port();
    }
    net_chan nc{};
    verr_info err{};
    EXPECT_EQ(net_open3(&nc, url_of(port).c_str(), nullptr, &err), -1);
    EXPECT_EQ(err.code, -461);
    EXPECT_EQ(nc.obj, nullptr);
}

TEST(NetChan, FullTransfersInChunks) {
    tcp_peer peer(fd_echo);
    net_chan nc{};
    open_ok(nc, url_of(peer.port()));
    nc.chunk = 1000;
    std::vector<uint8_t> out(300000), in(out.size());
    for (size_t i = 0; i < out.size(); i++)
        out[i] = (uint8_t)(i * 7);
    std::thread w([&] {
        EXPECT_EQ(net_write_full(&nc, out.data(), (int32_t)out.size()), (int32_t)out.size());
    });
    EXPECT_EQ(net_read_full(&nc, in.data(), (int32_t)in.size()), (int32_t)in.size());
    w.join();
    EXPECT_EQ(in, out);
    net_close(&nc);
}

TEST(NetChan, PeerCloseSetsEof) {
    for (bool half : {false, true}) {
        tcp_peer peer([half](int fd) {
            fd_write(fd, "abc");
            if (half) {
                shutdown(fd, SHUT_WR);
                char b;
                while (recv(fd, &b, 1, 0) > 0) {
                }
            }
        });
        net_chan nc{};
        open_ok(nc, url_of(peer.port()));
        char buf[10];
        EXPECT_EQ(net_read(&nc, buf, 10), 3);
        EXPECT_EQ(nc.eof, 1);
        EXPECT_EQ(net_read(&nc, buf, 10), -1);
        EXPECT_EQ(nc.err.code, -452);
        EXPECT_EQ(net_write(&nc, "x", 1), -1);
        net_reset_flags(&nc);
        EXPECT_EQ(nc.eof, 0);
        net_close(&nc);
    }
}

TEST(NetChan, ResetPeerFailsTheRead) {
    tcp_peer peer([](int fd) {
        char go;
        fd_read_n(fd, &go, 1); // the connect is complete on both sides
        fd_write(fd, "ab");
        linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    });
    net_chan nc{};
    open_ok(nc, url_of(peer.port(), "tcp", "?read_timeout=60"));
    ASSERT_EQ(net_write(&nc, "g", 1), 1);
    char buf[10];
    peer.join();
    int32_t r = net_read(&nc, buf, 10);
    EXPECT_LT(r, 10);
    EXPECT_NE(nc.err.code, 0);
    net_close(&nc);
}

TEST(NetChan, SilentPeerTimesOut) {
    tcp_peer peer([&](int fd) {
        char b;
        recv(fd, &b, 1, 0); // until the client closes
    });
    net_chan nc{};
    open_ok(nc, url_of(peer.port()));
    nc.io_timeout = 400;
    char buf[4];
    uint64_t t0 = os_get_tick_ms();
    EXPECT_EQ(net_read(&nc, buf, 4), 0);
    EXPECT_GE(os_get_tick_ms() - t0, 400u);
    EXPECT_EQ(nc.err.code, -40);
    EXPECT_EQ(nc.eof, 0);
    net_close(&nc);
}

// The limit counts from the last byte: a peer that drips slower than the whole read would
// take, but faster than the limit, is read to the end.
TEST(NetChan, DrippingPeerIsReadToTheEnd) {
    tcp_peer peer([](int fd) {
        for (int i = 0; i < 8; i++) {
            fd_write(fd, std::string(1, (char)('a' + i)));
            os_sleep_ms(100);
        }
    });
    net_chan nc{};
    open_ok(nc, url_of(peer.port()));
    nc.io_timeout = 400;
    char buf[9] = {};
    uint64_t t0 = os_get_tick_ms();
    EXPECT_EQ(net_read(&nc, buf, 8), 8) << nc.err.msg;
    EXPECT_GE(os_get_tick_ms() - t0, 700u);
    EXPECT_STREQ(buf, "abcdefgh");
    net_close(&nc);
}

TEST(NetChan, StalledReaderTimesOutAWrite) {
    std::atomic<bool> release{false};
    tcp_peer peer([&](int fd) {
        while (!release.load())
            std::this_thread::yield();
    });
    net_chan nc{};
    open_ok(nc, url_of(peer.port()));
    nc.io_timeout = 300;
    std::vector<char> big(64 << 20);
    int32_t r = net_write(&nc, big.data(), (int32_t)big.size());
    release.store(true);
    EXPECT_GE(r, 0);
    EXPECT_LT(r, (int32_t)big.size());
    EXPECT_EQ(nc.err.code, -40);
    net_close(&nc);
}

TEST(NetChan, AbortEndsABlockedRead) {
    for (int kind = 0; kind < 2; kind++) {
        tcp_peer peer([](int fd) {
            char b;
            recv(fd, &b, 1, 0);
        });
        net_chan nc{};
        net_abort ab{};
        nc.abort_rec = &ab;
        open_ok(nc, url_of(peer.port(), "tcp", "?read_timeout=600"));
        std::thread t([&] {
            if (kind == 0)
                net_set_abort(&nc);
            else
                ab.flag.store(1);
        });
        char buf[4];
        EXPECT_EQ(net_read(&nc, buf, 4), -1);
        EXPECT_EQ(nc.err.code, -70);
        t.join();
        net_close(&nc);
        EXPECT_EQ(nc.abort.load(), 0);
    }
}

TEST(NetChan, ShortFullReadIsAFailure) {
    tcp_peer peer([](int fd) { fd_write(fd, "12345"); });
    net_chan nc{};
    open_ok(nc, url_of(peer.port()));
    char buf[10];
    EXPECT_EQ(net_read_full2(&nc, buf, 10, 4), -1);
    net_close(&nc);
}

TEST(NetChan, ThroughProxyUrl) {
    // The peer plays the proxy and echoes in place of the target: nothing connects to 4444.
    tcp_peer proxy([](int fd) {
        std::string req = fd_read_until(fd, "\r\n\r\n");
        if (req.rfind("CONNECT 127.0.0.1:4444 HTTP/1.1\r\n", 0) != 0) return;
        fd_write(fd, "HTTP/1.1 200 OK\r\n\r\n");
        fd_echo(fd);
    });
    net_chan nc{};
    open_ok(nc, "tcp://127.0.0.1:4444?proxy_url=" + std::string("http%3A%2F%2F127.0.0.1%3A") +
                    std::to_string(proxy.port()));
    char buf[3] = {};
    ASSERT_EQ(net_write(&nc, "hey", 3), 3);
    ASSERT_EQ(net_read(&nc, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "hey");
    net_close(&nc);
}

TEST(NetChan, LineAndReplyReaders) {
    struct {
        std::string in;
        int32_t n;
        int32_t ret;
        std::string text;
        bool line;
    } cases[] = {
        {"ab\r\n", 16, 2, "ab", true},
        {"\n", 16, 1, "", true},
        {"\r\n", 16, 0, "", true},
        {"", 16, 0, "", true},
        {std::string("x\0y", 3), 16, 1, "x", true},
        {"abcdef\n", 4, -1, "", true},
        {"abc\n", 4, 3, "abc", true},
        {std::string("a\nb\0", 4), 16, 3, "a\nb", false},
        {std::string("\0", 1), 16, 1, "", false},
        {"tail", 16, 4, "tail", false},
    };
    for (auto &c : cases) {
        net_chan nc{};
        open_ok(nc, "net://mem");
        net_write(&nc, c.in.data(), (int32_t)c.in.size());
        char buf[16];
        int32_t r = c.line ? net_read_line(&nc, buf, c.n) : net_read_reply(&nc, buf, c.n);
        EXPECT_EQ(r, c.ret) << c.in;
        if (r >= 0) {
            EXPECT_EQ(std::string(buf), c.text) << c.in;
        }
        net_close(&nc);
    }
    // A too long line is consumed whole: the next line reads cleanly.
    net_chan nc{};
    open_ok(nc, "net://mem");
    std::string two = "abcdefgh\nok\n";
    net_write(&nc, two.data(), (int32_t)two.size());
    char buf[4];
    EXPECT_EQ(net_read_line(&nc, buf, 4), -1);
    EXPECT_EQ(net_read_line(&nc, buf, 4), 2);
    EXPECT_STREQ(buf, "ok");
    net_close(&nc);
}

TEST(NetChan, SmallWriters) {
    net_chan nc{};
    open_ok(nc, "net://mem");
    EXPECT_EQ(net_printf(&nc, "v=%d;", 42), 5);
    EXPECT_EQ(net_write_end(&nc), 1);
    char buf[16] = {};
    EXPECT_EQ(net_read(&nc, buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), std::string("v=42;\0", 6));
    // Longer than the format buffer: cut to 8191 bytes.
    std::string big(9000, 'z');
    EXPECT_EQ(net_printf(&nc, "%s", big.c_str()), 8191);
    net_close(&nc);
}

TEST(NetChan, OtherTypes) {
    net_chan nc{};
    nc.type = 99;
    char b;
    EXPECT_EQ(net_read(&nc, &b, 1), -1);
    EXPECT_EQ(net_write(&nc, "x", 1), -1);
    EXPECT_EQ(net_shutdown(&nc, 2), -1);
    nc.type = NET_SERIAL_TYPE;
    EXPECT_EQ(net_close(&nc), -1);
    nc.type = NET_PIPE_CLI_TYPE;
    EXPECT_EQ(net_close(&nc), 0);
}

TEST(NetChan, ShutdownAndClose) {
    std::string got;
    tcp_peer peer([&](int fd) { got = fd_read_until(fd, "never"); });
    net_chan nc{};
    open_ok(nc, url_of(peer.port()));
    net_write(&nc, "bye", 3);
    EXPECT_EQ(net_shutdown(&nc, 1), 1);
    peer.join(); // the peer sees the end of the stream
    EXPECT_EQ(got, "bye");
    EXPECT_EQ(net_close(&nc), 0);
    EXPECT_EQ(nc.obj, nullptr);
}

// Generous: only a drain that never lets go of a connection takes this long.
constexpr int32_t DRAIN_WAIT_MS = 60000;

// Waits until the drain holds no connection: true when that came within the wait's limit.
bool drain_empties(net_drain *d) {
    for (const uint64_t t0 = os_get_tick_ms(); net_drain_count(d) > 0;) {
        if (os_get_tick_ms() - t0 > (uint64_t)DRAIN_WAIT_MS) return false;
        os_sleep_ms(5);
    }
    return true;
}

// A channel that ends with its peer's bytes unread: handed to a drain, it closes with the end
// of the stream after everything it sent, where a plain close would reset the connection. The
// drain takes the socket at once (the caller's thread goes on), and lets it go at the peer's
// end of stream, or at its limit while the peer keeps its side open.
TEST(NetDrain, LetsThePeerReadEverythingSent) {
    constexpr int32_t kLimitMs = 300;
    net_drain *d = net_drain_open("drain_test", 4, kLimitMs, UINT64_MAX);
    ASSERT_NE(d, nullptr);
    const std::string sent(64 << 10, 'd');
    for (bool peer_half_closes : {true, false}) {
        SCOPED_TRACE(peer_half_closes ? "peer half-closes" : "peer keeps its side open");
        std::promise<void> closed;
        std::shared_future<void> closed_f = closed.get_future().share();
        std::string got;
        ssize_t last = 1;
        int last_errno = 0;
        tcp_peer peer([&](int fd) {
            fd_write(fd, std::string(100, 'r'));
            if (peer_half_closes) shutdown(fd, SHUT_WR);
            closed_f.wait();
            char b[4096];
            ssize_t n;
            while ((n = recv(fd, b, sizeof b, 0)) > 0)
                got.append(b, (size_t)n);
            last = n;
            last_errno = errno;
        });
        net_chan nc{};
        open_ok(nc, url_of(peer.port(), "tcp", "?read_timeout=60"));
        ASSERT_EQ(net_write(&nc, sent.data(), (int32_t)sent.size()), (int32_t)sent.size());
        const uint64_t t0 = os_get_tick_ms();
        net_drain_add(d, &nc);
        EXPECT_EQ(nc.obj, nullptr) << "the drain did not take the socket";
        EXPECT_TRUE(drain_empties(d));
        if (!peer_half_closes) {
            EXPECT_GE(os_get_tick_ms() - t0, (uint64_t)kLimitMs);
        }
        closed.set_value();
        peer.join();
        EXPECT_TRUE(got == sent) << got.size() << " bytes";
        EXPECT_EQ(last, 0) << strerror(last_errno);
    }
    // An aborted channel and one that is no socket are closed at once.
    std::string got = "unset";
    tcp_peer peer([&](int fd) { got = fd_read_all(fd); });
    net_chan nc{};
    open_ok(nc, url_of(peer.port()));
    net_set_abort(&nc);
    net_drain_add(d, &nc);
    EXPECT_EQ(nc.obj, nullptr);
    EXPECT_EQ(net_drain_count(d), 0u);
    peer.join(); // the peer sees the end of the stream
    EXPECT_EQ(got, "");
    net_chan mem{};
    open_ok(mem, "net://mem");
    net_drain_add(d, &mem);
    EXPECT_EQ(mem.obj, nullptr);
    EXPECT_EQ(net_drain_count(d), 0u);
    net_drain_close(d);
}

// For a peer that has read the drain's end of stream and keeps its own side open until go is
// ready: sends a byte, and is true when the other end answers with a reset, which it does once
// its socket is closed (a socket still held would take the byte and leave the connection be).
bool reset_after(int fd, const std::shared_future<void> &go) {
    go.wait();
    send(fd, "s", 1, MSG_NOSIGNAL);
    pollfd p{fd, 0, 0}; // only an error or a hang-up
    return poll(&p, 1, 60000) == 1 && (p.revents & POLLERR);
}

// A drain is bounded in time however the peer spaces its bytes, in bytes however fast they
// come, and in the connections it holds: a peer that trickles a byte every 50 ms for 10 s is let
// go at the drain's limit while it still trickles, one that sends 1 MiB at once is let go after
// the drain's bytes (its time is 10 minutes), and a connection past the most held is closed at
// once. A stop closes what the drain holds at once. The peers that are to be held keep their
// side open, so that the drain holds them when counted however slow the machine is.
TEST(NetDrain, IsBoundedInTimeBytesAndConnections) {
    constexpr int32_t kLimitMs = 300;
    constexpr int kTrickled = 200;
    net_drain *d = net_drain_open("drain_test", 1, kLimitMs, UINT64_MAX);
    ASSERT_NE(d, nullptr);
    std::promise<void> done;
    std::shared_future<void> done_f = done.get_future().share();
    std::atomic<bool> trickle_over{false};
    tcp_peer trickling([&](int fd) {
        for (int i = 0; i < kTrickled && done_f.wait_for(std::chrono::milliseconds(50)) ==
                                             std::future_status::timeout;
             i++)
            send(fd, "x", 1, MSG_NOSIGNAL);
        trickle_over = true;
        shutdown(fd, SHUT_WR);
        done_f.wait();
    });
    net_chan nc{};
    open_ok(nc, url_of(trickling.port(), "tcp", "?read_timeout=60"));
    const uint64_t t0 = os_get_tick_ms();
    net_drain_add(d, &nc);
    EXPECT_EQ(nc.obj, nullptr) << "the drain did not take the socket";
    // Held until its limit: a drain that closed it at once, or followed the trickle, fails here.
    EXPECT_TRUE(drain_empties(d));
    EXPECT_GE(os_get_tick_ms() - t0, (uint64_t)kLimitMs);
    EXPECT_FALSE(trickle_over.load()) << "the drain followed the trickle";
    done.set_value();
    trickling.join();
    net_drain_close(d);

    constexpr uint64_t kMax = 64 << 10;
    constexpr int32_t kLongMs = 600000;
    d = net_drain_open("drain_test", 4, kLongMs, kMax);
    ASSERT_NE(d, nullptr);
    std::promise<void> done2;
    std::shared_future<void> done2_f = done2.get_future().share();
    tcp_peer flooding([&](int fd) {
        fd_write(fd, std::string(1 << 20, 'f'));
        done2_f.wait();
    });
    net_chan nc3{};
    open_ok(nc3, url_of(flooding.port(), "tcp", "?read_timeout=60"));
    net_drain_add(d, &nc3);
    EXPECT_TRUE(drain_empties(d)) << "the drain went on past its bytes";
    done2.set_value();
    flooding.join();
    net_drain_close(d);

    // One place, 10 minutes: a silent peer holds it, a second connection is closed at once, and
    // the silent one is let go as soon as the drain stops. Each peer sends its probe only once
    // the drain is done with its connection (net_drain_add returned, net_drain_close returned):
    // a probe sent as soon as the peer sees the end of stream could reach the drain between its
    // shutdown and its close, be read and dropped, and leave nothing unread for a reset.
    d = net_drain_open("drain_test", 1, kLongMs, kMax);
    ASSERT_NE(d, nullptr);
    std::promise<void> stopped, at_once;
    std::shared_future<void> stopped_f = stopped.get_future().share(),
                             at_once_f = at_once.get_future().share();
    std::string rest = "unset", got = "unset";
    bool silent_reset = false, second_reset = false;
    tcp_peer silent([&](int fd) {
        rest = fd_read_all(fd);
        silent_reset = reset_after(fd, stopped_f);
    });
    net_chan nc4{};
    open_ok(nc4, url_of(silent.port()));
    net_drain_add(d, &nc4);
    EXPECT_EQ(net_drain_count(d), 1u);
    tcp_peer second([&](int fd) {
        got = fd_read_all(fd);
        second_reset = reset_after(fd, at_once_f);
    });
    net_chan nc2{};
    open_ok(nc2, url_of(second.port()));
    net_drain_add(d, &nc2);
    EXPECT_EQ(nc2.obj, nullptr);
    at_once.set_value();
    second.join();
    EXPECT_EQ(got, "");
    EXPECT_TRUE(second_reset) << "the connection past the most held was not closed";
    EXPECT_EQ(net_drain_count(d), 1u);
    net_drain_close(d);
    stopped.set_value();
    silent.join();
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(silent_reset) << "the stopped drain still held the connection";
}

// A deadline is a fixed point in time for a channel's reads and writes, however the peer spaces
// its bytes: a read of a peer that trickles a byte every 50 ms ends short at the deadline (where
// the inactivity limit alone would wait for every byte), a read that starts past it moves
// nothing, a write to a peer that reads nothing ends there too; cleared, reads go on.
TEST(NetChan, DeadlineEndsReadsAndWritesHoweverThePeerSpacesItsBytes) {
    constexpr int32_t kLimitMs = 400;
    constexpr int32_t kWant = 1000; // 50 s of the peer's bytes
    std::promise<void> done;
    std::shared_future<void> done_f = done.get_future().share();
    tcp_peer peer([&](int fd) {
        trickler t(std::chrono::milliseconds(50));
        t.add(fd);
        done_f.wait();
    });
    net_chan nc{};
    open_ok(nc, url_of(peer.port(), "tcp", "?read_timeout=60"));
    std::string buf(kWant, '\0');
    uint64_t t0 = os_get_tick_ms();
    net_deadline_set(&nc, kLimitMs);
    int32_t r = net_read(&nc, buf.data(), kWant);
    EXPECT_GE(os_get_tick_ms() - t0, (uint64_t)kLimitMs);
    EXPECT_GE(r, 0);
    EXPECT_LT(r, kWant);
    EXPECT_EQ(nc.err.code, NET_ERR_TIMEOUT);
    EXPECT_EQ(nc.eof, 0);
    EXPECT_TRUE(net_deadline_passed(&nc));
    EXPECT_EQ(net_read(&nc, buf.data(), 1), 0) << "a read past the deadline moved bytes";
    net_deadline_clear(&nc);
    EXPECT_FALSE(net_deadline_passed(&nc));
    EXPECT_EQ(net_read(&nc, buf.data(), 2), 2);
    // The peer reads nothing: a write larger than the socket buffers ends at the deadline.
    const std::string big(64 << 20, 'w');
    t0 = os_get_tick_ms();
    net_deadline_set(&nc, kLimitMs);
    r = net_write(&nc, big.data(), (int32_t)big.size());
    EXPECT_GE(os_get_tick_ms() - t0, (uint64_t)kLimitMs);
    EXPECT_GE(r, 0);
    EXPECT_LT(r, (int32_t)big.size());
    EXPECT_EQ(nc.err.code, NET_ERR_TIMEOUT);
    done.set_value();
    net_close(&nc);
    peer.join();
}

int32_t ping_fast(void *) {
    return 0;
}
int32_t ping_sleep(void *arg) {
    os_sleep_ms(*static_cast<int *>(arg));
    return 0;
}
int32_t ping_fail(void *) {
    return -1;
}

// A limits scope puts the channel's inactivity limit and deadline back as they were, however
// the scope is left.
TEST(NetChan, LimitsScopePutsTheLimitsBack) {
    net_chan nc{};
    nc.io_timeout = 1234;
    net_deadline_set(&nc, 60000);
    const uint64_t deadline = nc.deadline_ms;
    auto changed = [&](bool early) {
        net_limits_scope keep(&nc);
        nc.io_timeout = NET_NO_INACTIVITY_LIMIT;
        net_deadline_clear(&nc);
        if (early) return 1;
        net_deadline_set(&nc, 5);
        return 2;
    };
    for (bool early : {true, false}) {
        EXPECT_EQ(changed(early), early ? 1 : 2);
        EXPECT_EQ(nc.io_timeout, 1234);
        EXPECT_EQ(nc.deadline_ms, deadline);
    }
}

TEST(NetChan, Measure) {
    double ms = -1;
    EXPECT_EQ(net_measure(ping_fast, nullptr, &ms), 0x200000);
    EXPECT_GE(ms, 0.0);
    int slow = 150, mid = 30;
    EXPECT_EQ(net_measure(ping_sleep, &slow, &ms), 0x4000);
    EXPECT_GE(ms, 150.0);
    EXPECT_EQ(net_measure(ping_sleep, &mid, nullptr), 0x10000);
    EXPECT_EQ(net_measure(ping_fail, nullptr, &ms), -1);
}

// TLS schemes against openssl s_server, verified against the test's own authority.
class NetTls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new temp_dir("ktbd_nettls");
        ASSERT_TRUE(make_pki(dir_->path()));
    }
    static void TearDownTestSuite() {
        libssl_exit();
        libssl_ca_file_set(nullptr);
        delete dir_;
    }
    void use_ca(const char *name) {
        libssl_exit(); // the next TLS connect creates the configuration anew
        libssl_ca_file_set(dir_->file(name).c_str());
    }
    static std::string s_server() {
        return "openssl s_server -accept 127.0.0.1:0 -tls1_2 -rev -cert " + dir_->file("srv.crt") +
               " -key " + dir_->file("srv.key");
    }
    static temp_dir *dir_;
};
temp_dir *NetTls::dir_ = nullptr;

TEST_F(NetTls, VerifiedSchemes) {
    use_ca("ca.crt");
    for (const char *scheme : {"tcps", "ktps", "https"}) {
        child_proc srv(s_server());
        int port = srv.accept_port();
        ASSERT_GT(port, 0);
        net_chan nc{};
        open_ok(nc, url_of(port, scheme));
        ASSERT_NE(nc.tls, nullptr);
        char buf[4] = {};
        ASSERT_EQ(net_write(&nc, "abc\n", 4), 4);
        ASSERT_EQ(net_read(&nc, buf, 4), 4);
        EXPECT_EQ(std::string(buf, 4), "cba\n");
        EXPECT_EQ(net_close(&nc), 0);
        EXPECT_EQ(nc.tls, nullptr);
    }
}

TEST_F(NetTls, UntrustedServerFails) {
    use_ca("other_ca.crt");
    child_proc srv(s_server());
    int port = srv.accept_port();
    net_chan nc{};
    verr_info err{};
    EXPECT_EQ(net_open3(&nc, url_of(port, "tcps").c_str(), nullptr, &err), -1);
    EXPECT_STREQ(err.msg, "ssl connection failed");
    EXPECT_EQ(nc.obj, nullptr);
}

TEST_F(NetTls, PeerClosingInHandshakeIsRetriedOnce) {
    use_ca("ca.crt");
    // The peer ends its side at once and reads what the client sent until the client closes:
    // closing with the client's hello unread would reset the connection instead.
    tcp_peer peer(
        [](int fd) {
            shutdown(fd, SHUT_WR);
            char b[4096];
            while (recv(fd, b, sizeof b, 0) > 0) {
            }
        },
        3);
    net_chan nc{};
    verr_info err{};
    EXPECT_EQ(net_open3(&nc, url_of(peer.port(), "ktps").c_str(), nullptr, &err), -1);
    EXPECT_STREQ(err.msg, "ssl connection failed");
    EXPECT_EQ(peer.accepted(), 2);
}

} // namespace

// Named pipes and serial lines, through the platform's transports.

namespace {

TEST(NetChanPipe, ServerAndClientChannels) {
    temp_dir dir;
    chmod(dir.path().c_str(), 0700);
    os_name_pipe_set_dir(dir.path().c_str());
    npipe_srv *srv = os_name_pipe_srv_open("chan");
    ASSERT_NE(srv, nullptr);
    std::string reply;
    std::thread client([&] {
        npipe_cli *cli = os_name_pipe_cli_open("chan");
        if (!cli) return;
        net_chan c{};
        c.type = NET_PIPE_CLI_TYPE;
        c.obj = cli;
        net_write(&c, "hello\n", 6);
        char buf[64];
        if (net_read_reply(&c, buf, sizeof buf) > 0) reply = buf;
        EXPECT_EQ(net_close(&c), 0); // the pipe stays with its opener
        os_name_pipe_cli_close(cli);
    });
    net_chan s{};
    s.type = NET_PIPE_SRV_TYPE;
    s.obj = srv;
    s.io_timeout = 60000;
    char line[64];
    EXPECT_EQ(net_read_line(&s, line, sizeof line), 5);
    EXPECT_STREQ(line, "hello");
    EXPECT_EQ(net_printf(&s, "ok"), 2);
    EXPECT_EQ(net_write_end(&s), 1);
    client.join();
    EXPECT_EQ(reply, "ok");
    os_name_pipe_srv_close(srv);
    os_name_pipe_set_dir(nullptr);
}

TEST(NetChanSerial, PseudoTerminal) {
    int32_t master = -1, slave = -1;
    ASSERT_EQ(os_serial_openpty(&master, &slave, nullptr, 0), 0);
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t); // a line in raw mode, as its owner would open it
    tcsetattr(slave, TCSANOW, &t);
    net_chan nc{};
    nc.type = NET_SERIAL_TYPE;
    nc.obj = net_serial_obj(slave);
    nc.io_timeout = 200;
    char buf[8] = {};
    EXPECT_EQ(net_read(&nc, buf, 3), 0); // nothing within the limit
    ASSERT_EQ(write(master, "abc", 3), 3);
    nc.io_timeout = 60000;
    EXPECT_EQ(net_read(&nc, buf, 3), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(net_write(&nc, "xy", 2), 2);
    char got[2];
    EXPECT_EQ(read(master, got, 2), 2);
    EXPECT_EQ(std::string(got, 2), "xy");
    EXPECT_EQ(net_close(&nc), -1); // the descriptor stays with its opener
    os_serial_close(slave);
    close(master);
}

} // namespace
