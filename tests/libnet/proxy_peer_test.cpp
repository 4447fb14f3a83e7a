// Tunnels through real proxies from Debian: tinyproxy (HTTP CONNECT with Basic authentication)
// and microsocks (SOCKS5 with user name and password).
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "common/tcp_peer.h"
#include "common/test_util.h"
#include "common/tls_peer.h"
#include "libnet/libnet.h"
#include "libnet/net_inter.h"
#include "libpal/env/os_time.h"

using namespace test_util;

namespace {

bool have(const char *prog) {
    int st = -1;
    run(std::string("command -v ") + prog + " >/dev/null", &st);
    return st == 0;
}

// Opens url through the proxy URL and checks an echo round trip; the error text otherwise.
std::string echo_through(int target_port, const std::string &proxy_url) {
    net_chan nc{};
    verr_info err{};
    std::string url = "tcp://127.0.0.1:" + std::to_string(target_port) + "?proxy_url=";
    for (char c : proxy_url) {
        char hex[4];
        snprintf(hex, sizeof hex, "%%%02X", (unsigned char)c);
        url += isalnum((unsigned char)c) ? std::string(1, c) : std::string(hex);
    }
    if (net_open3(&nc, url.c_str(), nullptr, &err) != 0) return err.msg;
    char buf[6] = {};
    std::string r = net_write(&nc, "hello", 5) == 5 && net_read(&nc, buf, 5) == 5
                        ? std::string(buf, 5)
                        : std::string("io: ") + nc.err.msg;
    net_close(&nc);
    return r;
}

TEST(ProxyPeers, Tinyproxy) {
    if (!have("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
    temp_dir dir;
    int port = free_port();
    write_all(dir.file("tp.conf"), "Port " + std::to_string(port) +
                                       "\nListen 127.0.0.1\nTimeout 60\n"
                                       "BasicAuth alice secret\nAllow 127.0.0.1\nLogLevel Error\n");
    child_proc proxy("tinyproxy -d -c " + shq(dir.file("tp.conf")));
    ASSERT_TRUE(wait_listening(port)) << proxy.output();
    tcp_peer target(fd_echo, 2);
    std::string p = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(echo_through(target.port(), "http://alice:secret@" + p), "hello");
    EXPECT_EQ(echo_through(target.port(), "http://alice:wrong@" + p), "proxy user or pwd error");
    EXPECT_EQ(echo_through(target.port(), "http://" + p), "proxy user or pwd error");
}

TEST(ProxyPeers, Microsocks) {
    if (!have("microsocks")) GTEST_SKIP() << "microsocks is not installed";
    for (bool auth : {false, true}) {
        int port = free_port();
        child_proc proxy("microsocks -i 127.0.0.1 -p " + std::to_string(port) +
                         (auth ? " -u bob -P s3cret" : ""));
        ASSERT_TRUE(wait_listening(port));
        tcp_peer target(fd_echo, 2);
        std::string p = "127.0.0.1:" + std::to_string(port);
        if (auth) {
            EXPECT_EQ(echo_through(target.port(), "socks5://bob:s3cret@" + p), "hello");
            EXPECT_EQ(echo_through(target.port(), "socks5://bob:bad@" + p),
                      "Proxy password or user name error");
            // Without credentials the proxy offers no method we may use.
            EXPECT_EQ(echo_through(target.port(), "socks5://" + p), "Proxy read return error");
        } else {
            EXPECT_EQ(echo_through(target.port(), "socks5://" + p), "hello");
            // A target that refuses: the proxy's reply code names it.
            int closed;
            {
                tcp_peer gone([](int) {});
                closed = gone.port();
            }
            EXPECT_EQ(echo_through(closed, "socks5://" + p), "Connection refused!");
        }
    }
}

} // namespace
