// The URL driver against real servers on 127.0.0.1: lighttpd (ranges, compared with the curl
// program's own ranged reads), python's http.server (ignores ranges: refused at open, so no
// read can return data from the wrong place), lighttpd over TLS with a CA made here, pyftpdlib, and
// a scripted HTTP peer that shows exactly what the driver sends and answers what a test needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <vector>

#include "common/lighttpd.h"
#include "common/tcp_peer.h"
#include "common/test_util.h"
#include "common/tls_peer.h"
#include "libblock/bd_curl.h"
#include "libblock/bd_dev.h"
#include "libblock/block.h"
#include "libpal/env/os_time.h"
#include "libpal/string/str_base64.h"

namespace {

using namespace test_util;

constexpr uint32_t kRo = OS_O_RO | OS_O_BDEV;
constexpr size_t kImageSize = (1u << 20) + 777; // not a multiple of any sector size

struct curl_dev_closer {
    void operator()(bd_dev *d) const { bd_close(d); }
};
using curl_dev_ptr = std::unique_ptr<bd_dev, curl_dev_closer>;

curl_dev_ptr open_dev(const std::string &s, verr_info *e, uint32_t flags = kRo) {
    *e = verr_info{};
    return curl_dev_ptr(bd_open2(s.c_str(), flags, e));
}

std::string curl_random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, 0);
    for (char &c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

bool have(const std::string &prog) {
    int st = -1;
    run("command -v " + prog + " >/dev/null 2>&1", &st);
    return st == 0;
}

bool have_py_module(const std::string &m) {
    int st = -1;
    py("import " + m, &st);
    return st == 0;
}

// A served directory holding img.bin.
struct served_dir {
    temp_dir dir{"ktbd_curl"};
    std::string data = curl_random_bytes(kImageSize, 21);
    served_dir() {
        std::filesystem::create_directory(dir.file("www"));
        write_all(dir.file("www/img.bin"), data);
    }
    std::string www() const { return dir.file("www"); }
};

// lighttpd on a free port, plain or with TLS (srv.crt/srv.key of make_pki under dir).
struct lighttpd : lighttpd_server {
    lighttpd(const served_dir &s, bool tls, const std::string &extra = "")
        : lighttpd_server(s.www(), s.dir.path(), tls ? s.dir.file("srv.crt") : "",
                          tls ? s.dir.file("srv.key") : "", extra) {}
    std::string url(bool tls, const std::string &path = "/img.bin") const {
        return lighttpd_server::url(tls, path);
    }
};

// Reads (off, len) through the driver and through the curl program's own ranged read; both
// must equal the file's bytes.
// An empty url skips the curl program (its scp ignores ranges).
void compare_reads(bd_dev *d, const std::string &url, const std::string &data,
                   const std::string &curl_opts) {
    const std::pair<uint64_t, uint32_t> cases[] = {{0, 512},
                                                   {0, 65536},
                                                   {1, 1},
                                                   {4095, 4097},
                                                   {123457, 300000},
                                                   {data.size() - 100, 4096},
                                                   {data.size() - 1, 1}};
    std::vector<char> buf(300000);
    for (auto [off, len] : cases) {
        uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(len, data.size() - off));
        ASSERT_EQ(bd_pread(d, buf.data(), len, static_cast<int64_t>(off)),
                  static_cast<int32_t>(want))
            << off << "+" << len << ": " << bd_get_last_error_str(d);
        if (!url.empty()) {
            std::string ref = run("curl -sf " + curl_opts + " -r " + std::to_string(off) + "-" +
                                  std::to_string(off + want - 1) + " " + shq(url));
            EXPECT_EQ(ref, data.substr(off, want)) << "curl -r at " << off;
        }
        EXPECT_EQ(std::string(buf.data(), want), data.substr(off, want)) << "at " << off;
    }
    // At and beyond the end: nothing, without a request.
    EXPECT_EQ(bd_pread(d, buf.data(), 512, static_cast<int64_t>(data.size())), 0);
}

TEST(CurlDriver, ProbeTakesTheSixSchemes) {
    ASSERT_EQ(bd_init(), 0);
    const char *yes[] = {"http://h/x", "https://h/x", "ftp://h/x",
                         "ftps://h/x", "scp://h/x",   "sftp://h/x"};
    const char *no[] = {"HTTP://h/x", "http:/h/x",    "file:///x",
                        "ktp://h/x",  "gopher://h/x", "/tmp/http://x"};
    for (const char *s : yes) {
        EXPECT_EQ(bdrv_curl_probe(s, 0, nullptr), 0) << s;
        EXPECT_STREQ(bd_probe_drv_name(s), "curl") << s;
    }
    for (const char *s : no)
        EXPECT_EQ(bdrv_curl_probe(s, 0, nullptr), -1) << s;
}

TEST(CurlDriver, ReadWriteOpenIsRefused) {
    verr_info e;
    for (uint32_t f : {uint32_t{OS_O_RW}, uint32_t{OS_O_WO}, uint32_t{OS_O_RO | OS_O_RW}}) {
        curl_dev_ptr d = open_dev("http://127.0.0.1:1/img.bin", &e, f | OS_O_BDEV);
        EXPECT_FALSE(d);
        EXPECT_STREQ(e.msg, "Only read-only operations are supported");
        EXPECT_EQ(e.code, BD_ERR_WRITE_PROTECT);
    }
}

// A server that accepts and never answers: the open waits until its caller's abort record
// says stop (a service stopping), not for its own time limit (300 s here, so that an open that
// ended at its limit is told from one that ended at the stop however slow the machine is).
TEST(CurlDriver, OpenOnASilentServerEndsWhenAborted) {
    std::atomic<bool> reached{false};
    tcp_peer silent([&](int fd) {
        reached = true;
        char b;
        while (recv(fd, &b, 1, 0) > 0) {
        }
    });
    net_abort ab{};
    std::atomic<uint64_t> aborted_ms{0};
    std::thread stopper([&] {
        uint64_t t0 = os_get_tick_ms();
        while (!reached && os_get_tick_ms() - t0 < 60000)
            os_sleep_ms(5);
        aborted_ms = os_get_tick_ms();
        ab.flag.store(1);
    });
    std::string url =
        "http://127.0.0.1:" + std::to_string(silent.port()) + "/img.bin?read_timeout=300";
    verr_info e{};
    bd_dev *d = bd_open2s(url.c_str(), kRo, reinterpret_cast<uintptr_t>(&ab), &e);
    uint64_t ended_ms = os_get_tick_ms();
    stopper.join();
    EXPECT_TRUE(reached.load());
    EXPECT_EQ(d, nullptr);
    if (d) bd_close(d);
    EXPECT_NE(e.code, 0);
    // libcurl asks about once a second while a transfer waits: the open ends long before its
    // own limit.
    EXPECT_LT(ended_ms - aborted_ms.load(), 300000u) << "the open ran to its own limit";
}

TEST(CurlDriver, LighttpdRangesMatchCurl) {
    if (!have("lighttpd")) GTEST_SKIP() << "lighttpd is not installed";
    served_dir s;
    lighttpd srv(s, false);
    ASSERT_TRUE(wait_listening(srv.port)) << srv.proc->output();
    verr_info e;
    curl_dev_ptr d = open_dev(srv.url(false), &e);
    ASSERT_TRUE(d) << verr_info_str(&e);
    EXPECT_EQ(bd_size(d.get()), static_cast<int64_t>(kImageSize));
    EXPECT_EQ(bd_get_drv_type(d.get()), static_cast<int32_t>(BDRV_TYPE_CURL));
    compare_reads(d.get(), srv.url(false), s.data, "");
    bd_dev_info_ex ex{};
    ASSERT_EQ(bd_get_dev_info_ex(d.get(), &ex), 0);
    EXPECT_STREQ(ex.bd_type, "curl");
    EXPECT_EQ(bd_get_zmethod(d.get()), 0);
    char buf[512] = {};
    EXPECT_LT(bd_ioctl(d.get(), BD_IOCTL_SYNC, nullptr, 0), 0);
    EXPECT_EQ(bdrv_curl_write(d.get(), d->priv, 0, buf, sizeof buf), BD_ERR_NOT_SUPPORTED);

    // A missing object fails the open with the server's answer.
    curl_dev_ptr m = open_dev(srv.url(false, "/none.bin"), &e);
    EXPECT_FALSE(m);
    EXPECT_NE(std::string(e.msg).find("404"), std::string::npos) << e.msg;
}

// A server that answers every range with the whole object would fail every read: the open is
// refused, with the reason, before any client is served.
TEST(CurlDriver, ServerIgnoringRangesIsRefusedAtOpen) {
    served_dir s;
    int port = free_port();
    child_proc srv(python() + " -m http.server " + std::to_string(port) +
                   " --bind 127.0.0.1 --directory " + shq(s.www()));
    ASSERT_TRUE(wait_listening(port)) << srv.output();
    verr_info e;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/img.bin";
    curl_dev_ptr d = open_dev(url, &e);
    EXPECT_FALSE(d);
    EXPECT_EQ(e.code, BD_ERR_NOT_SUPPORTED);
    EXPECT_NE(std::string(e.msg).find("server ignored the byte range (status 200"),
              std::string::npos)
        << verr_info_str(&e);
}

TEST(CurlDriver, HttpsNeedsTheTrustedCa) {
    if (!have("lighttpd")) GTEST_SKIP() << "lighttpd is not installed";
    served_dir s;
    ASSERT_TRUE(make_pki(s.dir.path()));
    lighttpd tls(s, true);
    lighttpd plain(s, false);
    // https may not be redirected to plain http.
    std::string redir = "url.redirect = (\"^/down$\" => \"" + plain.url(false) + "\", " +
                        "\"^/up$\" => \"" + "https://localhost:" + std::to_string(tls.port) +
                        "/img.bin\")\n";
    lighttpd tls_redir(s, true, redir);
    ASSERT_TRUE(wait_listening(tls.port)) << tls.proc->output();
    ASSERT_TRUE(wait_listening(plain.port));
    ASSERT_TRUE(wait_listening(tls_redir.port));
    verr_info e;
    // A handshake on a loaded machine may take longer than the default connect limit, and a
    // timeout would hide the refusal this test is after.
    const std::string patient = tls.url(true) + "?connect_timeout=120";
    unsetenv(BD_CURL_CA_ENV);
    curl_dev_ptr d = open_dev(patient, &e);
    EXPECT_FALSE(d);
    EXPECT_NE(std::string(e.msg).find("certificate"), std::string::npos) << e.msg;

    // Another authority does not help either.
    setenv(BD_CURL_CA_ENV, s.dir.file("other_ca.crt").c_str(), 1);
    d = open_dev(patient, &e);
    EXPECT_FALSE(d);

    setenv(BD_CURL_CA_ENV, s.dir.file("ca.crt").c_str(), 1);
    d = open_dev(patient, &e);
    ASSERT_TRUE(d) << verr_info_str(&e);
    compare_reads(d.get(), tls.url(true), s.data, "--cacert " + shq(s.dir.file("ca.crt")));

    std::string base = "https://localhost:" + std::to_string(tls_redir.port);
    curl_dev_ptr up = open_dev(base + "/up", &e);
    ASSERT_TRUE(up) << verr_info_str(&e);
    char buf[100];
    EXPECT_EQ(bd_pread(up.get(), buf, sizeof buf, 1000), 100);
    EXPECT_EQ(std::string(buf, 100), s.data.substr(1000, 100));
    curl_dev_ptr down = open_dev(base + "/down", &e);
    EXPECT_FALSE(down);
    EXPECT_NE(std::string(e.msg).find("http"), std::string::npos) << e.msg;
    unsetenv(BD_CURL_CA_ENV);
}

TEST(CurlDriver, FtpReadsAndTheQueryStaysHome) {
    if (!have_py_module("pyftpdlib")) GTEST_SKIP() << "python3-pyftpdlib is not installed";
    served_dir s;
    for (bool auth : {false, true}) {
        int port = free_port();
        child_proc srv(python() + " -m pyftpdlib -i 127.0.0.1 -p " + std::to_string(port) + " -d " +
                       shq(s.www()) + (auth ? " -u alice -P s3cret" : ""));
        ASSERT_TRUE(wait_listening(port)) << srv.output();
        std::string host = "127.0.0.1:" + std::to_string(port);
        std::string url = std::string("ftp://") + (auth ? "alice:s3cret@" : "") + host + "/img.bin";
        verr_info e;
        // A query sent on would name another file ("img.bin?x=1").
        curl_dev_ptr d = open_dev(url + "?x=1&read_timeout=20", &e);
        ASSERT_TRUE(d) << verr_info_str(&e);
        EXPECT_EQ(bd_size(d.get()), static_cast<int64_t>(kImageSize));
        compare_reads(d.get(), url, s.data, "");
        if (auth) {
            curl_dev_ptr bad = open_dev("ftp://alice:wrong@" + host + "/img.bin", &e);
            EXPECT_FALSE(bad);
            // The credentials of the query count as well.
            curl_dev_ptr q =
                open_dev("ftp://" + host + "/img.bin?username=alice&password=s3cret", &e);
            EXPECT_TRUE(q) << verr_info_str(&e);
        }
    }
}

// A scripted HTTP/1.1 server: every request is recorded; answer() makes the reply.
struct http_request {
    std::string method, target;
    std::map<std::string, std::string> headers; // names in lower case
};

class http_peer {
  public:
    using answer_fn = std::function<std::string(const http_request &)>;
    explicit http_peer(answer_fn fn, int conns = 8)
        : answer_(std::move(fn)), peer_([this](int fd) { serve(fd); }, conns) {}
    int port() const { return peer_.port(); }
    int connections() const { return peer_.accepted(); }
    std::vector<http_request> requests() {
        std::lock_guard<std::mutex> g(mu_);
        return reqs_;
    }
    std::string url(const std::string &target) const {
        return "http://127.0.0.1:" + std::to_string(port()) + target;
    }

  private:
    void serve(int fd) {
        for (;;) {
            std::string head = fd_read_until(fd, "\r\n\r\n");
            if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) return;
            http_request r;
            std::istringstream in(head);
            std::string line;
            std::getline(in, line);
            std::istringstream first(line);
            first >> r.method >> r.target;
            while (std::getline(in, line) && line != "\r") {
                size_t c = line.find(':');
                if (c == std::string::npos) continue;
                std::string name = line.substr(0, c), value = line.substr(c + 1);
                std::transform(name.begin(), name.end(), name.begin(), ::tolower);
                value.erase(0, value.find_first_not_of(' '));
                if (!value.empty() && value.back() == '\r') value.pop_back();
                r.headers[name] = value;
            }
            {
                std::lock_guard<std::mutex> g(mu_);
                reqs_.push_back(r);
            }
            std::string reply = answer_(r);
            if (!fd_write(fd, reply) || reply.find("Connection: close") != std::string::npos)
                return;
        }
    }
    answer_fn answer_;
    std::mutex mu_;
    std::vector<http_request> reqs_;
    tcp_peer peer_;
};

// Ranges of "bytes=a-b" served correctly from data (HEAD with the length).
std::string range_reply(const http_request &r, const std::string &data) {
    if (r.method == "HEAD")
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n";
    auto it = r.headers.find("range");
    if (it == r.headers.end())
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n" +
               data;
    unsigned long long a = 0, b = 0;
    sscanf(it->second.c_str(), "bytes=%llu-%llu", &a, &b);
    std::string body = data.substr(a, b - a + 1);
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(a) + "-" +
           std::to_string(b) + "/" + std::to_string(data.size()) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(CurlDriver, OwnQueryItemsAreNotSentAndRangesAreExact) {
    const std::string data = curl_random_bytes(10000, 3);
    http_peer peer([&](const http_request &r) { return range_reply(r, data); });
    verr_info e;
    curl_dev_ptr d =
        open_dev(peer.url("/img?sig=a%2Fb&read_timeout=9&username=alice&password=pw"
                          "&cookie=c1%3Dv&debug=0&x=1&ftpport=-&proxy=&sector_size=512"),
                 &e);
    ASSERT_TRUE(d) << verr_info_str(&e);
    ASSERT_EQ(bd_size(d.get()), 10000);
    char buf[4096];
    // 100 bytes before the end: exactly the last 100 are asked for.
    ASSERT_EQ(bd_pread(d.get(), buf, sizeof buf, 9900), 100) << bd_get_last_error_str(d.get());
    EXPECT_EQ(std::string(buf, 100), data.substr(9900));
    ASSERT_EQ(bd_pread(d.get(), buf, 10, 5), 10);
    EXPECT_EQ(std::string(buf, 10), data.substr(5, 10));
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].method, "HEAD");
    for (auto &r : reqs) {
        EXPECT_EQ(r.target, "/img?sig=a%2Fb&x=1");
        EXPECT_EQ(r.headers["cookie"], "c1=v");
        // Basic alice:pw
        EXPECT_EQ(r.headers["authorization"], "Basic YWxpY2U6cHc=");
    }
    // The open's one-byte range proves that ranges are served.
    EXPECT_EQ(reqs[1].headers["range"], "bytes=0-0");
    EXPECT_EQ(reqs[2].headers["range"], "bytes=9900-9999");
    EXPECT_EQ(reqs[3].headers["range"], "bytes=5-14");
    // One connection for the probe and every read.
    EXPECT_EQ(peer.connections(), 1);
}

TEST(CurlDriver, DebugTraceHidesSecrets) {
    const std::string data = curl_random_bytes(3000, 4);
    http_peer peer([&](const http_request &r) {
        std::string rep = range_reply(r, data);
        return rep.insert(rep.find("\r\n") + 2, "Set-Cookie: sess=topsecret\r\n");
    });
    log2_set_level(nullptr, LOG2_VERB);
    log_capture cap;
    verr_info e;
    curl_dev_ptr d = open_dev(peer.url("/img?username=alice&password=hunter2&cookie=k%3Dcookieval&"
                                       "debug=1"),
                              &e);
    ASSERT_TRUE(d) << verr_info_str(&e);
    char buf[100];
    ASSERT_EQ(bd_pread(d.get(), buf, sizeof buf, 7), 100);
    EXPECT_TRUE(cap.any_contains("Range: bytes=7-106")) << "the trace is on";
    for (const char *secret : {"hunter2", "YWxpY2U6aHVudGVyMg", "cookieval", "topsecret"})
        EXPECT_FALSE(cap.any_contains(secret)) << secret;
    EXPECT_TRUE(cap.any_contains("<hidden>"));
}

TEST(CurlDriver, WrongRangesAndMissingSizesFail) {
    const std::string data = curl_random_bytes(5000, 5);
    // Answers every range with the first 100 bytes.
    http_peer wrong([&](const http_request &r) {
        if (r.method == "HEAD") return range_reply(r, data);
        return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/5000\r\n"
               "Content-Length: 100\r\n\r\n" +
               data.substr(0, 100);
    });
    verr_info e;
    curl_dev_ptr d = open_dev(wrong.url("/img"), &e);
    ASSERT_TRUE(d) << verr_info_str(&e);
    char buf[100];
    EXPECT_EQ(bd_pread(d.get(), buf, sizeof buf, 0), 100);
    EXPECT_EQ(bd_pread(d.get(), buf, sizeof buf, 100), -1);
    EXPECT_NE(std::string(bd_get_last_error_str(d.get())).find("does not match"), std::string::npos)
        << bd_get_last_error_str(d.get());

    // No length from HEAD, none from the one-byte range either.
    http_peer nolen([&](const http_request &r) {
        if (r.method == "HEAD") return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + data;
    });
    curl_dev_ptr n = open_dev(nolen.url("/img"), &e);
    EXPECT_FALSE(n);
    EXPECT_STREQ(e.msg, "Unknown file size or zero-length file");

    // HEAD refused, the one-byte range names the total.
    http_peer nohead([&](const http_request &r) {
        if (r.method == "HEAD")
            return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        return range_reply(r, data);
    });
    curl_dev_ptr h = open_dev(nohead.url("/img"), &e);
    ASSERT_TRUE(h) << verr_info_str(&e);
    EXPECT_EQ(bd_size(h.get()), 5000);
    auto reqs = nohead.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].headers["range"], "bytes=0-0");
}

TEST(CurlDriver, ProxySettings) {
    verr_info e;
    // Not Base64.
    curl_dev_ptr d = open_dev("http://127.0.0.1:1/img?proxy_url=%25%25%25", &e);
    EXPECT_FALSE(d);
    EXPECT_EQ(e.code, BD_ERR_INVALID_PARAM) << verr_info_str(&e);
    // A local file other than the configured proxy list.
    char enc[256];
    ASSERT_GT(str_base64_encode("/etc/passwd", 11, enc, sizeof enc), 0);
    unsetenv(KT_PROXY_FILE_ENV);
    d = open_dev(std::string("http://127.0.0.1:1/img?proxy_url=") + enc, &e);
    EXPECT_FALSE(d);
    EXPECT_NE(std::string(e.msg).find("not the configured"), std::string::npos) << e.msg;
    // A proxy URL of an unknown kind: the proxy layer's error.
    ASSERT_GT(str_base64_encode("ftp://127.0.0.1:3", 17, enc, sizeof enc), 0);
    d = open_dev(std::string("http://127.0.0.1:1/img?proxy_url=") + enc, &e);
    EXPECT_FALSE(d);
    EXPECT_NE(std::string(e.msg).find("Unsupported"), std::string::npos) << e.msg;

    if (!have("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
    const std::string data = curl_random_bytes(2000, 6);
    http_peer target([&](const http_request &r) { return range_reply(r, data); });
    temp_dir dir;
    int port = free_port();
    write_all(dir.file("tp.conf"), "Port " + std::to_string(port) +
                                       "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                                       "LogLevel Error\n");
    child_proc proxy("tinyproxy -d -c " + shq(dir.file("tp.conf")));
    ASSERT_TRUE(wait_listening(port)) << proxy.output();
    std::string purl = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_GT(str_base64_encode(purl.c_str(), purl.size(), enc, sizeof enc), 0);
    std::string q(enc);
    std::string esc;
    for (char c : q)
        esc += c == '=' ? std::string("%3D") : c == '+' ? std::string("%2B") : std::string(1, c);
    d = open_dev(target.url("/img?proxy_url=" + esc), &e);
    ASSERT_TRUE(d) << verr_info_str(&e);
    char buf[50];
    ASSERT_EQ(bd_pread(d.get(), buf, sizeof buf, 1950), 50);
    EXPECT_EQ(std::string(buf, 50), data.substr(1950));
    // The requests came through the proxy, which names itself in Via on the first one (it
    // relays the rest of a kept connection unchanged).
    auto reqs = target.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_NE(reqs.front().headers["via"].find("tinyproxy"), std::string::npos);
}

// Every value the driver would put into a request line, a header or an FTP command is refused
// at open when it holds CR, LF or NUL (raw or percent-encoded): nothing reaches the server, and
// the message names the carrier without its value.
TEST(CurlDriver, LineBreaksInSentValuesAreRefused) {
    http_peer peer([](const http_request &) { return std::string("HTTP/1.1 500 x\r\n\r\n"); });
    const std::string host = "127.0.0.1:" + std::to_string(peer.port());
    auto b64 = [](const std::string &t) {
        std::vector<char> enc(PL_BASE64_ENCODE_LEN(t.size()));
        str_base64_encode(t.data(), t.size(), enc.data(), enc.size());
        std::string esc;
        for (char c : std::string(enc.data()))
            esc += c == '='   ? std::string("%3D")
                   : c == '+' ? std::string("%2B")
                              : std::string(1, c);
        return esc;
    };
    const struct {
        std::string dev, carrier;
    } cases[] = {
        {"http://" + host + "/img?cookie=a%0d%0aX-Evil:%201", "cookie"},
        {"http://" + host + "/img?cookie=a%00b", "cookie"},
        {"http://" + host + "/img?username=u%0aX&password=p", "username"},
        {"http://" + host + "/img?username=u&password=p%0d", "password"},
        {"ftp://" + host + "/img?username=u&password=p%0aSITE%20x", "password"},
        {"ftp://" + host + "/img?ftpport=%0d%0aDELE%20x", "ftpport"},
        {"http://u%0d%0aX:pw@" + host + "/img", "user name or password of the URL"},
        {"ftp://u:pw%0aDELE%20x@" + host + "/img", "user name or password of the URL"},
        {"http://u:p\r\nX@" + host + "/img", "user name or password of the URL"},
        {"http://" + host + "/img%0d%0aX-Evil:%201", "URL path or query"},
        {"ftp://" + host + "/img%0aDELE%20x", "URL path or query"},
        {"http://" + host + "/img?x=1%0d%0aX-Evil:%201", "URL path or query"},
        {"http://" + host + "/img\r\nX-Evil: 1", "URL path or query"},
        {"http://" + host + "/img?proxy_url=" + b64("http://u\r\nX:pw@" + host), "proxy"},
        {"http://" + host + "/img?proxy_url=" + b64("socks5://u:p\nw@" + host), "proxy"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dev);
        verr_info e;
        curl_dev_ptr d = open_dev(c.dev, &e);
        EXPECT_FALSE(d);
        std::string msg = e.msg;
        EXPECT_EQ(msg.rfind(c.carrier, 0), 0u) << msg;
        EXPECT_NE(msg.find("CR"), std::string::npos) << msg;
        EXPECT_EQ(msg.find("X-Evil"), std::string::npos) << msg;
    }
    EXPECT_EQ(peer.connections(), 0);
    // The same server is reached when the values are clean.
    verr_info e;
    EXPECT_FALSE(open_dev("http://" + host + "/img?cookie=a%20b&x=%2F", &e));
    EXPECT_GE(peer.connections(), 1);
}

// sshd from Debian on a free port: hosts must be listed in the known-hosts file with their
// own key; sftp reads by range, scp (which has no ranges) still returns the right bytes.
TEST(CurlDriver, SshHostKeysAndReads) {
    if (getuid() != 0 || access("/usr/sbin/sshd", X_OK) != 0 || !have("ssh-keygen"))
        GTEST_SKIP() << "needs root and openssh-server";
    served_dir s;
    std::string home = s.dir.file("home"), ssh = home + "/.ssh";
    ASSERT_TRUE(std::filesystem::create_directories(ssh));
    int st = -1;
    run("cd " + shq(s.dir.path()) +
            " && ssh-keygen -q -t ed25519 -N '' -f hostkey && ssh-keygen -q -t ed25519 -N '' -f "
            "otherkey && ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f " +
            shq(ssh + "/id_rsa") + " && cp " + shq(ssh + "/id_rsa.pub") +
            " authorized_keys >/dev/null 2>&1",
        &st);
    ASSERT_EQ(st, 0);
    int port = free_port();
    write_all(s.dir.file("sshd.conf"),
              "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " +
                  s.dir.file("hostkey") + "\nAuthorizedKeysFile " + s.dir.file("authorized_keys") +
                  "\nPasswordAuthentication no\nStrictModes no\nUsePAM no\nPidFile none\n"
                  "Subsystem sftp internal-sftp\nPubkeyAcceptedAlgorithms +ssh-rsa\n");
    mkdir("/run/sshd", 0755);
    child_proc sshd("/usr/sbin/sshd -D -e -f " + shq(s.dir.file("sshd.conf")));
    ASSERT_TRUE(wait_listening(port)) << sshd.output();
    // libcurl takes the client key from $HOME/.ssh; the known-hosts file is found there too.
    setenv("HOME", home.c_str(), 1);
    unsetenv(BD_CURL_KNOWN_HOSTS_ENV);
    auto key_of = [&](const std::string &f) {
        std::string k = rtrim(read_all(s.dir.file(f)));
        return k.substr(0, k.rfind(' '));
    };
    std::string listed = "[127.0.0.1]:" + std::to_string(port) + " ";
    const char *user = getpwuid(getuid())->pw_name;
    for (const char *scheme : {"sftp", "scp"}) {
        std::string url = std::string(scheme) + "://" + user +
                          "@127.0.0.1:" + std::to_string(port) + s.www() + "/img.bin";
        verr_info e;
        write_all(ssh + "/known_hosts", "");
        curl_dev_ptr d = open_dev(url, &e);
        EXPECT_FALSE(d) << scheme << ": an unknown host is refused";
        write_all(ssh + "/known_hosts", listed + key_of("otherkey.pub") + "\n");
        d = open_dev(url, &e);
        EXPECT_FALSE(d) << scheme << ": a host with another key is refused";
        write_all(ssh + "/known_hosts", listed + key_of("hostkey.pub") + "\n");
        d = open_dev(url, &e);
        ASSERT_TRUE(d) << scheme << ": " << verr_info_str(&e);
        EXPECT_EQ(bd_size(d.get()), static_cast<int64_t>(kImageSize));
        compare_reads(d.get(), std::string(scheme) == "sftp" ? url : "", s.data, "");
    }
}

} // namespace
