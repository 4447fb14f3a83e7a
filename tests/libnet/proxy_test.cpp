// Proxy choice and the proxy list file; HTTP CONNECT, SOCKS4 and SOCKS5 tunnels against
// minimal proxies on 127.0.0.1, with curl's requests as the reference for the SOCKS bytes.
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "common/tcp_peer.h"
#include "common/test_util.h"
#include "libnet/proxy_conf.h"
#include "libnet/sock_cli.h"
#include "libpal/utils/url_parser.h"

using namespace test_util;

namespace {

// Unsets/sets an environment variable for a scope.
class env_guard {
  public:
    env_guard(const char *name, const char *value) : name_(name) {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~env_guard() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

  private:
    std::string name_, old_;
    bool had_ = false;
};

std::unique_ptr<net_proxy> proxy() {
    return std::make_unique<net_proxy>();
}

TEST(ProxyConf, ChoiceOrder) {
    env_guard e1("http_proxy", nullptr);
    env_guard e2(KT_PROXY_FILE_ENV, nullptr);
    auto p = proxy();
    verr_info err{};
    EXPECT_EQ(conf_proxy_get("", "", p.get(), &err), 1);
    EXPECT_EQ(conf_proxy_get(nullptr, nullptr, p.get(), &err), 1);
    // An explicit URL beats the environment (only parsed: nothing connects to these ports).
    {
        env_guard e3("http_proxy", "http://10.0.0.9:3128");
        ASSERT_EQ(conf_proxy_get("socks5://u:p%40ss@127.0.0.1:1080", "", p.get(), &err), 0);
        EXPECT_EQ(p->type, NET_PROXY_SOCKS5);
        EXPECT_STREQ(p->host, "127.0.0.1");
        EXPECT_EQ(p->port, 1080);
        EXPECT_STREQ(p->user, "u");
        ASSERT_EQ(conf_proxy_get("", "", p.get(), &err), 0);
        EXPECT_EQ(p->type, NET_PROXY_HTTP);
        EXPECT_STREQ(p->host, "10.0.0.9");
        EXPECT_EQ(p->port, 3128);
    }
    struct {
        const char *url;
        const char *msg;
    } bad[] = {{"socks6://h:1", "proxy protocol [socks6] Unsupported\n"},
               {"http://h", "proxy port is empty"},
               {"http://:8080", "proxy ip is empty"}};
    for (auto &b : bad) {
        err = {};
        EXPECT_EQ(conf_proxy_get(b.url, "", p.get(), &err), -1) << b.url;
        EXPECT_STREQ(err.msg, b.msg);
        EXPECT_EQ(err.code, -2);
    }
    err = {};
    EXPECT_EQ(conf_proxy_get("", "office", p.get(), &err), -1);
    EXPECT_STREQ(err.msg, "%KT_ENV_PROXY_FILE% Is NULL");
}

TEST(ProxyConf, InvalidUrlsKeepCredentialsOutOfMessages) {
    env_guard e1("http_proxy", "http://user:s3cret@host:99999");
    auto p = proxy();
    verr_info err{};
    EXPECT_EQ(conf_proxy_get("", "", p.get(), &err), -1);
    EXPECT_EQ(std::string(err.msg).find("s3cret"), std::string::npos) << err.msg;
    err = {};
    EXPECT_EQ(conf_proxy_get("http://user:s3cret@host:99999", "", p.get(), &err), -1);
    EXPECT_EQ(std::string(err.msg).find("s3cret"), std::string::npos) << err.msg;
}

TEST(ProxyConf, ListFileRoundTripAndMode) {
    temp_dir dir;
    std::string file = dir.file("kt_proxy.ini");
    auto p = proxy();
    p->type = NET_PROXY_SOCKS5;
    strcpy(p->host, "proxy.example");
    p->port = 1080;
    strcpy(p->user, "alice");
    strcpy(p->pwd, "pa:ss\xff");
    umask(022);
    ASSERT_EQ(conf_proxy_save(file.c_str(), "office", p.get()), 0);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The password is stored as lower-case hex of its bytes (Python's configparser reads it).
    std::string ini = "import configparser;c=configparser.ConfigParser();c.read(" + shq(file) +
                      ",encoding='utf-8-sig');s=c['office'];";
    EXPECT_EQ(py(ini + "print(s['pwd'],s['proto'],s['ip'],s['port'],s['user'])"),
              "70613a7373ff socks5 proxy.example 1080 alice");
    // An existing file that was opened up is narrowed again by the next save.
    chmod(file.c_str(), 0644);
    strcpy(p->host, "proxy2.example");
    ASSERT_EQ(conf_proxy_save(file.c_str(), "home", p.get()), 0);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto q = proxy();
    char url[URL_BUF_SIZE];
    verr_info err{};
    ASSERT_EQ(conf_proxy_load(file.c_str(), "office", q.get(), url, &err), 0) << err.msg;
    EXPECT_EQ(q->type, NET_PROXY_SOCKS5);
    EXPECT_STREQ(q->proto, "socks5");
    EXPECT_STREQ(q->host, "proxy.example");
    EXPECT_STREQ(q->pwd, "pa:ss\xff");
    EXPECT_STREQ(url, "socks5://alice:pa:ss\xff@proxy.example:1080");

    env_guard e(KT_PROXY_FILE_ENV, file.c_str());
    log_capture cap;
    log2_set_level(nullptr, 8);
    ASSERT_EQ(conf_proxy_get("", "home", q.get(), &err), 0);
    EXPECT_STREQ(q->host, "proxy2.example");
    EXPECT_TRUE(cap.has_text("use proxy=home [socks5://proxy2.example:1080]\n"));
    for (auto &m : cap.messages())
        EXPECT_EQ(m.text.find("pa:ss"), std::string::npos) << m.text;
    err = {};
    EXPECT_EQ(conf_proxy_get("", "nowhere", q.get(), &err), -1);
    EXPECT_STREQ(err.msg, "proxy name [nowhere] does not exist");

    // The module-wide list operations.
    conf_proxy_file_set(file.c_str());
    char name[NET_PROXY_NAME_SIZE];
    EXPECT_STREQ(conf_proxy_name_at(1, name), "office");
    EXPECT_STREQ(conf_proxy_name_at(2, name), "home");
    EXPECT_STREQ(conf_proxy_name_at(3, name), "");
    EXPECT_STREQ(conf_proxy_name_at(0, name), "");
    ASSERT_EQ(conf_proxy_load(file.c_str(), "home", q.get(), nullptr, &err), 0);
    ASSERT_EQ(conf_proxy_rename_save("home", "lab", q.get()), 0);
    EXPECT_EQ(items(conf_proxy_list()), (std::vector<std::string>{"office", "lab"}));
    ASSERT_EQ(conf_proxy_get_at(2, name, q.get()), 0);
    EXPECT_STREQ(q->host, "proxy2.example");
    EXPECT_STREQ(name, "lab");
    EXPECT_EQ(conf_proxy_load_name("lab", url), 0);
    conf_proxy_file_set(nullptr);
}

// A proxy at an IPv6 address is written back as a URL with the address in brackets.
TEST(ProxyConf, Ipv6AddressKeepsItsBrackets) {
    temp_dir dir;
    std::string file = dir.file("kt_proxy.ini");
    auto p = proxy();
    p->type = NET_PROXY_SOCKS5;
    strcpy(p->proto, "socks5");
    strcpy(p->host, "fd00::7");
    p->port = 1080;
    ASSERT_EQ(conf_proxy_save(file.c_str(), "v6", p.get()), 0);
    auto q = proxy();
    char url[URL_BUF_SIZE];
    verr_info err{};
    ASSERT_EQ(conf_proxy_load(file.c_str(), "v6", q.get(), url, &err), 0) << err.msg;
    EXPECT_STREQ(q->host, "fd00::7");
    EXPECT_STREQ(url, "socks5://[fd00::7]:1080");
    // Python's urllib reads the host and port back.
    EXPECT_EQ(py(std::string("from urllib.parse import urlsplit;u=urlsplit('") + url +
                 "');print(u.hostname,u.port)"),
              "fd00::7 1080");
    env_guard e(KT_PROXY_FILE_ENV, file.c_str());
    log_capture cap;
    log2_set_level(nullptr, 8);
    ASSERT_EQ(conf_proxy_get("", "v6", q.get(), &err), 0);
    EXPECT_TRUE(cap.has_text("use proxy=v6 [socks5://[fd00::7]:1080]\n"));
}

TEST(ProxyConf, BadListEntries) {
    temp_dir dir;
    std::string file = dir.file("p.ini");
    write_all(file, "[odd]\nproto=http\nip=h\nport=1\npwd=abc\n"
                    "[nothex]\nproto=http\nip=h\nport=1\npwd=zz\n"
                    "[six]\nproto=socks6\nip=h\nport=1\n"
                    "[noport]\nproto=http\nip=h\nport=0\n");
    env_guard e(KT_PROXY_FILE_ENV, file.c_str());
    struct {
        const char *name;
        const char *msg;
    } cases[] = {{"odd", "proxy pwd [odd] invalid"},
                 {"nothex", "proxy pwd [nothex] invalid"},
                 {"six", "proxy protocol [socks6] Unsupported\n"},
                 {"noport", "proxy port is empty"}};
    for (auto &c : cases) {
        auto p = proxy();
        verr_info err{};
        EXPECT_EQ(conf_proxy_get("", c.name, p.get(), &err), -1) << c.name;
        EXPECT_STREQ(err.msg, c.msg);
    }
    verr_info err{};
    auto p = proxy();
    EXPECT_EQ(conf_proxy_load(dir.file("none.ini").c_str(), "x", p.get(), nullptr, &err), -1);
    EXPECT_EQ(conf_proxy_2_id("HTTP", nullptr), -1);
    EXPECT_STREQ(conf_proxy_2_str(7), "unkown");
}

// A tunnel through proxy px: sock_tcp_connect to host:port, then an echo round trip.
os_socket tunnel(const net_proxy &px, const char *host, int port, verr_info *err) {
    auto opts = std::make_unique<net_conn_opts>();
    opts->connect_timeout = 30000;
    opts->proxy = px;
    return sock_tcp_connect(host, port, opts.get(), err);
}

bool echo_ok(os_socket s) {
    net_chan nc{};
    nc.obj = s;
    nc.io_timeout = 30000;
    char buf[5] = {};
    bool ok = net_sock_write(&nc, "ping", 4) == 4 && net_sock_read(&nc, buf, 4) == 4 &&
              std::string(buf) == "ping";
    sock_close(s);
    return ok;
}

net_proxy make_proxy(int32_t type, int port, const char *user = "", const char *pwd = "") {
    net_proxy p{};
    p.type = type;
    strcpy(p.host, "127.0.0.1");
    p.port = port;
    strcpy(p.user, user);
    strcpy(p.pwd, pwd);
    return p;
}

TEST(ProxyHttp, ConnectTunnel) {
    std::string req;
    tcp_peer peer([&](int fd) {
        req = fd_read_until(fd, "\r\n\r\n");
        fd_write(fd, "HTTP/1.1 200 Connection established\r\nVia: x\r\r\n\r\n");
        fd_echo(fd);
    });
    verr_info err{};
    os_socket s = tunnel(make_proxy(NET_PROXY_HTTP, peer.port(), "alice", "pw:1"), "target.example",
                         443, &err);
    ASSERT_NE(s, nullptr) << err.msg;
    EXPECT_TRUE(echo_ok(s));
    peer.join();
    std::string auth = py("import base64;print(base64.b64encode(b'alice:pw:1').decode())");
    EXPECT_EQ(req, "CONNECT target.example:443 HTTP/1.1\r\nHost: target.example:443\r\n"
                   "Proxy-Authorization: Basic " +
                       auth + "\r\n\r\n");
}

TEST(ProxyHttp, Ipv6TargetAndNoUser) {
    std::string req;
    tcp_peer peer([&](int fd) {
        req = fd_read_until(fd, "\r\n\r\n");
        fd_write(fd, "HTTP/1.0 200 OK\r\n\n");
        fd_echo(fd);
    });
    verr_info err{};
    os_socket s = tunnel(make_proxy(NET_PROXY_HTTP, peer.port()), "fe80::1", 8080, &err);
    ASSERT_NE(s, nullptr) << err.msg;
    EXPECT_TRUE(echo_ok(s));
    peer.join();
    EXPECT_EQ(req, "CONNECT [fe80::1]:8080 HTTP/1.1\r\nHost: [fe80::1]:8080\r\n\r\n");
}

TEST(ProxyHttp, Failures) {
    struct {
        std::string answer;
        const char *msg;
    } cases[] = {
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "proxy user or pwd error"},
        {"HTTP/1.1 502 Bad Gateway\r\n\r\n", "proxy read return error"},
        {"HTTP/1.1", "proxy recv len error"},
        // A lone LF ends no line: the header never ends before the proxy closes.
        {"HTTP/1.1 200 OK\n\n", "proxy read return error"},
        // A header without end is cut off.
        {"HTTP/1.1 200 OK\r\n" + std::string(70000, 'x'), "proxy read return error"},
    };
    for (auto &c : cases) {
        tcp_peer peer([&](int fd) {
            fd_read_until(fd, "\r\n\r\n");
            fd_write(fd, c.answer);
            shutdown(fd, SHUT_WR);
            char b;
            while (recv(fd, &b, 1, 0) > 0) {
            }
        });
        verr_info err{};
        EXPECT_EQ(tunnel(make_proxy(NET_PROXY_HTTP, peer.port()), "t.example", 80, &err), nullptr);
        EXPECT_STREQ(err.msg, c.msg) << c.answer.substr(0, 40);
    }
}

TEST(ProxyHttp, ControlCharactersInHostAreRefused) {
    tcp_peer peer([&](int fd) {});
    verr_info err{};
    EXPECT_EQ(tunnel(make_proxy(NET_PROXY_HTTP, peer.port()), "a\r\nX-Evil: 1", 80, &err), nullptr);
    EXPECT_STREQ(err.msg, "proxy target host invalid");
}

// User and password of every proxy kind go into the handshake: one holding CR or LF is refused
// before the proxy is even connected, whether it was given directly or read from a proxy URL.
TEST(ProxyHttp, LineBreaksInCredentialsAreRefused) {
    tcp_peer peer([&](int fd) {});
    const struct {
        const char *user, *pwd;
    } creds[] = {{"u\r\nX-Evil: 1", "pw"}, {"u", "p\nw"}, {"u\r", ""}};
    for (int32_t type : {NET_PROXY_HTTP, NET_PROXY_SOCKS4, NET_PROXY_SOCKS5})
        for (const auto &c : creds) {
            verr_info err{};
            EXPECT_EQ(tunnel(make_proxy(type, peer.port(), c.user, c.pwd), "t.example", 80, &err),
                      nullptr);
            EXPECT_STREQ(err.msg, "proxy user or password holds CR or LF");
        }
    EXPECT_EQ(peer.accepted(), 0);
    auto p = proxy();
    for (const char *url : {"http://u\r\nX:pw@127.0.0.1:8", "socks5://u:p\nw@127.0.0.1:8"}) {
        verr_info err{};
        EXPECT_EQ(conf_proxy_get(url, "", p.get(), &err), -1) << url;
        EXPECT_STREQ(err.msg, "proxy host, user or password holds CR or LF") << url;
    }
}

TEST(ProxyHttp, UnreachableProxy) {
    int port;
    {
        tcp_peer gone([](int) {});
        port = gone.port();
    }
    verr_info err{};
    EXPECT_EQ(tunnel(make_proxy(NET_PROXY_HTTP, port), "t.example", 80, &err), nullptr);
    EXPECT_EQ(err.code, -461);
}

// Minimal SOCKS servers: they record what the client sent up to the connect request.
void socks4_serve(int fd, std::string *rec, uint8_t status) {
    std::string head(8, '\0');
    if (!fd_read_n(fd, head.data(), 8)) return;
    std::string user = fd_read_until(fd, std::string(1, '\0'));
    *rec = head + user;
    if (head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0)
        *rec += fd_read_until(fd, std::string(1, '\0'));
    fd_write(fd, std::string("\0", 1) + (char)status + std::string(6, '\0'));
    if (status == 90) fd_echo(fd);
}

void socks5_serve(int fd, std::string *rec, uint8_t method, uint8_t reply, uint8_t atyp = 1) {
    uint8_t h[2];
    if (!fd_read_n(fd, h, 2)) return;
    std::string m(h[1], '\0');
    fd_read_n(fd, m.data(), m.size());
    *rec = std::string((char *)h, 2) + m;
    fd_write(fd, std::string("\x05", 1) + (char)method);
    if (method == 0xff) return;
    if (method == 2) {
        uint8_t v[2];
        fd_read_n(fd, v, 2);
        std::string u(v[1], '\0');
        fd_read_n(fd, u.data(), u.size());
        uint8_t pl;
        fd_read_n(fd, &pl, 1);
        std::string p(pl, '\0');
        fd_read_n(fd, p.data(), p.size());
        *rec += std::string((char *)v, 2) + u + (char)pl + p;
        fd_write(fd, std::string("\x01\x00", 2));
    }
    uint8_t r[4];
    if (!fd_read_n(fd, r, 4)) return;
    *rec += std::string((char *)r, 4);
    std::string addr;
    if (r[3] == 1) addr.resize(4);
    if (r[3] == 4) addr.resize(16);
    if (r[3] == 3) {
        uint8_t l;
        fd_read_n(fd, &l, 1);
        *rec += (char)l;
        addr.resize(l);
    }
    addr.resize(addr.size() + 2);
    fd_read_n(fd, addr.data(), addr.size());
    *rec += addr;
    std::string ans = std::string("\x05", 1) + (char)reply + '\0' + (char)atyp;
    if (atyp == 1) ans += std::string(6, '\1');
    if (atyp == 3) ans += std::string("\x04host\x00\x50", 7);
    if (atyp == 4) ans += std::string(18, '\2');
    fd_write(fd, ans);
    if (reply == 0) fd_echo(fd);
}

// curl through the same minimal proxy: what it sent up to the connect request.
std::string curl_socks(const std::string &proxy_url, const std::string &target,
                       std::function<void(int, std::string *)> serve) {
    std::string rec;
    tcp_peer peer([&](int fd) { serve(fd, &rec); });
    std::string url = proxy_url;
    url.replace(url.find("PORT"), 4, std::to_string(peer.port()));
    run("curl -s -m 20 -x " + shq(url) + " " + shq(target) + " >/dev/null 2>&1");
    peer.join();
    return rec;
}

TEST(ProxySocks, Socks5MatchesCurl) {
    for (bool with_user : {false, true}) {
        std::string rec;
        uint8_t method = with_user ? 2 : 0;
        tcp_peer peer([&](int fd) { socks5_serve(fd, &rec, method, 0); });
        verr_info err{};
        net_proxy px = with_user ? make_proxy(NET_PROXY_SOCKS5, peer.port(), "alice", "secret")
                                 : make_proxy(NET_PROXY_SOCKS5, peer.port());
        os_socket s = tunnel(px, "target.example", 8080, &err);
        ASSERT_NE(s, nullptr) << err.msg;
        EXPECT_TRUE(echo_ok(s));
        peer.join();
        std::string ref = curl_socks(
            with_user ? "socks5h://alice:secret@127.0.0.1:PORT" : "socks5h://127.0.0.1:PORT",
            "http://target.example:8080/",
            [&](int fd, std::string *r) { socks5_serve(fd, r, method, 0); });
        // curl offers more methods in its greeting; what follows it must be the same.
        auto after_greeting = [](const std::string &r) {
            return r.size() < 2 ? r : r.substr(2 + (uint8_t)r[1]);
        };
        EXPECT_EQ(after_greeting(rec), after_greeting(ref)) << with_user;
        EXPECT_EQ(rec.substr(0, 2 + (uint8_t)rec[1]),
                  with_user ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3));
    }
}

TEST(ProxySocks, Socks5AddressForms) {
    struct {
        const char *host;
        std::string tail; // address type and address of the request
        uint8_t atyp;     // bound address type of the answer
    } cases[] = {{"127.0.0.1", std::string("\x01\x7f\x00\x00\x01", 5), 3},
                 {"::1", std::string("\x04", 1) + std::string(15, '\0') + "\x01", 4},
                 {"a.example",
                  "\x03\x09"
                  "a.example",
                  1},
                 {"b.example",
                  "\x03\x09"
                  "b.example",
                  9}};
    for (auto &c : cases) {
        std::string rec;
        tcp_peer peer([&](int fd) { socks5_serve(fd, &rec, 0, 0, c.atyp); });
        verr_info err{};
        os_socket s = tunnel(make_proxy(NET_PROXY_SOCKS5, peer.port()), c.host, 80, &err);
        ASSERT_NE(s, nullptr) << c.host << err.msg;
        if (c.atyp != 9)
            EXPECT_TRUE(echo_ok(s));
        else
            sock_close(s);
        peer.join();
        EXPECT_EQ(rec, std::string("\x05\x01\x00\x05\x01\x00", 6) + c.tail + std::string("\0P", 2))
            << c.host;
    }
}

TEST(ProxySocks, Socks5Failures) {
    struct {
        uint8_t method;
        uint8_t reply;
        const char *user;
        const char *msg;
    } cases[] = {
        {0, 5, "", "Connection refused!"},         {0, 1, "", "General SOCKS server failure!"},
        {0, 8, "", "Address type not supported!"}, {0, 9, "", "proxy unkown error: 9"},
        {2, 0, "", "Proxy read return error"},     {0xff, 0, "", "Proxy read return error"},
        {0xff, 0, "u", "Proxy read return error"}};
    for (auto &c : cases) {
        std::string rec;
        tcp_peer peer([&](int fd) { socks5_serve(fd, &rec, c.method, c.reply); });
        verr_info err{};
        EXPECT_EQ(
            tunnel(make_proxy(NET_PROXY_SOCKS5, peer.port(), c.user, "p"), "t.example", 80, &err),
            nullptr);
        EXPECT_STREQ(err.msg, c.msg);
    }
    // Fields of one-byte length.
    tcp_peer peer([&](int fd) {});
    std::string longname(256, 'u');
    verr_info err{};
    EXPECT_EQ(
        tunnel(make_proxy(NET_PROXY_SOCKS5, peer.port(), longname.c_str(), "p"), "t", 80, &err),
        nullptr);
    EXPECT_STREQ(err.msg, "proxy user name or password longer than 255 bytes");
}

TEST(ProxySocks, Socks4MatchesCurl) {
    std::string rec;
    tcp_peer peer([&](int fd) { socks4_serve(fd, &rec, 90); });
    verr_info err{};
    os_socket s = tunnel(make_proxy(NET_PROXY_SOCKS4, peer.port(), "bob"), "127.0.0.1", 8080, &err);
    ASSERT_NE(s, nullptr) << err.msg;
    EXPECT_TRUE(echo_ok(s));
    peer.join();
    std::string ref = curl_socks("socks4://bob@127.0.0.1:PORT", "http://127.0.0.1:8080/",
                                 [](int fd, std::string *r) { socks4_serve(fd, r, 90); });
    EXPECT_EQ(rec, ref);
    EXPECT_EQ(rec, std::string("\x04\x01\x1f\x90\x7f\x00\x00\x01"
                               "bob\0",
                               12));
}

TEST(ProxySocks, Socks4Failures) {
    {
        tcp_peer peer([&](int fd) {
            std::string r;
            socks4_serve(fd, &r, 91);
        });
        verr_info err{};
        EXPECT_EQ(tunnel(make_proxy(NET_PROXY_SOCKS4, peer.port()), "127.0.0.1", 80, &err),
                  nullptr);
        EXPECT_STREQ(err.msg, "proxy read return error");
    }
    for (const char *host : {"::1", "[::1]"}) {
        tcp_peer peer([&](int fd) {});
        verr_info err{};
        EXPECT_EQ(tunnel(make_proxy(NET_PROXY_SOCKS4, peer.port()), host, 80, &err), nullptr);
        EXPECT_STREQ(err.msg, "SOCK4 does not support IPv6") << host;
    }
    tcp_peer peer([&](int fd) {});
    verr_info err{};
    EXPECT_EQ(tunnel(make_proxy(NET_PROXY_SOCKS4, peer.port()), "no-such-host.invalid", 80, &err),
              nullptr);
    EXPECT_STREQ(err.msg, "addrinfo_addr no-such-host.invalid error");
    net_proxy bad = make_proxy(9, peer.port());
    tcp_peer peer2([&](int fd) {});
    bad.port = peer2.port();
    EXPECT_EQ(tunnel(bad, "t", 80, &err), nullptr);
    EXPECT_STREQ(err.msg, "Unsupported proxy type=9");
}

} // namespace
