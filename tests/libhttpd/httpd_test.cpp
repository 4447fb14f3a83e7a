// The HTTP server on 127.0.0.1 with a free port, driven by curl and by raw sockets sending
// hostile requests; request parsing and path cleaning on texts.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/http_flood.h"
#include "common/tcp_peer.h"
#include "common/test_util.h"
#include "libhttpd/api/httpd.h"
#include "libnet/sock_srv.h"
#include "libpal/env/os_mem.h"

using namespace test_util;

namespace {

// A server with one thread per connection, joined when the fixture ends.
class web : public ::testing::Test {
  protected:
    httpd_server *srv = nullptr;
    sock_server *lst = nullptr;
    int port = 0;
    std::mutex mx;
    std::vector<std::thread> threads;
    std::atomic<int> last_read{0};
    temp_dir dir;
    FILE *access = nullptr, *error = nullptr;
    httpd_gate *gate = nullptr;

    void SetUp() override {
        srv = httpdServerNew();
        ASSERT_NE(srv, nullptr);
        access = fopen(dir.file("access.log").c_str(), "w");
        error = fopen(dir.file("error.log").c_str(), "w");
        httpdSetAccessStream(srv, access);
        httpdSetErrorStream(srv, error);
    }

    // Requests are gathered by a gate first; a thread starts once one is all there.
    void start_gated() {
        gate = httpdGateOpen(srv, ready_cb, (uintptr_t)this);
        ASSERT_NE(gate, nullptr);
        start();
    }

    void start() {
        sock_server_conf c{};
        c.name = "httpd_test";
        c.backlog = SOCK_BACKLOG_SYSTEM_MAX;
        c.callback = accept_cb;
        c.user = (uintptr_t)this;
        lst = sock_tcp_server_bind("127.0.0.1", 0, &c);
        ASSERT_NE(lst, nullptr);
        port = c.port;
    }

    static int32_t accept_cb(os_socket s, os_ipaddr *, uintptr_t user) {
        auto *self = (web *)user;
        httpd_request *r = httpdAccpetConnection(s, self->srv);
        if (!r) return 0;
        if (self->gate) {
            httpdGateAdd(self->gate, r);
            return 0;
        }
        ready_cb(r, user);
        return 0;
    }

    static void ready_cb(httpd_request *r, uintptr_t user) {
        auto *self = (web *)user;
        std::lock_guard<std::mutex> lk(self->mx);
        self->threads.emplace_back([self, r] {
            int rc = httpdReadRequest(self->srv, r);
            self->last_read = rc;
            if (rc == 0) httpdProcessRequest(self->srv, r);
            httpdCloseRequest(r);
        });
    }

    void TearDown() override {
        if (lst) sock_server_close(lst);
        if (gate) httpdGateClose(gate);
        {
            std::lock_guard<std::mutex> lk(mx);
            for (auto &t : threads)
                t.join();
        }
        httpd_acl *acl = srv->default_acl;
        (void)acl;
        httpdServerFree(srv);
        fclose(access);
        fclose(error);
    }

    std::string url(const std::string &path) {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    // curl's output for the arguments (with -s), its exit status to *st.
    std::string curl(const std::string &args, int *st = nullptr) {
        return run("curl -s --max-time 20 " + args, st);
    }

    std::string raw(const std::string &request) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, (sockaddr *)&sa, sizeof sa), 0);
        fd_write(fd, request);
        shutdown(fd, SHUT_WR);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            out.append(buf, (size_t)n);
        close(fd);
        return out;
    }

    // Waits for every connection thread so far (logs complete).
    void drain() {
        std::lock_guard<std::mutex> lk(mx);
        for (auto &t : threads)
            t.join();
        threads.clear();
    }
};

// Echoes what the request carried.
void echo_handler(httpd_server *, httpd_request *r) {
    std::string out = std::string("path=") + r->path + "\nversion=" + std::to_string(r->version) +
                      "\nuser=" + r->auth_user + "\npassword=" + r->auth_password +
                      "\ngzip=" + std::to_string(r->gzip) + "\nhost=" + r->host +
                      "\norigin=" + r->origin + "\nfetch_site=" + r->fetch_site + "\n";
    for (httpd_var *v = r->variables; v; v = v->next_variable)
        for (httpd_var *x = v; x; x = x->next_value)
            out += std::string("var ") + x->name + "=" + x->value + "|\n";
    out += "query_len=" + std::to_string(strlen(r->query)) + "\n";
    httpdWriteString(r, out.c_str());
}

void hello_handler(httpd_server *, httpd_request *r) {
    httpdReplaceVariable(r, "name", "World");
    httpdOutputTemplate(r, "Hello $name! $unknown $");
}

void auth_handler(httpd_server *, httpd_request *r) {
    httpdRequireAuth(r, "kolte");
}

TEST_F(web, HandlerIndexQueryAndLastRegisteredWins) {
    ASSERT_EQ(httpdAddHandler(srv, "/", "cmd", 1, nullptr, hello_handler), 0);
    ASSERT_EQ(httpdAddHandler(srv, "/", "cmd", 1, nullptr, echo_handler), 0);
    start();
    std::string out = curl(shq(url("/cmd?x=1&y=a%20b&x=2&flag&z=a+b")));
    EXPECT_NE(out.find("path=/cmd\n"), std::string::npos) << out;
    EXPECT_NE(out.find("var x=1|\nvar x=2|\n"), std::string::npos) << out;
    EXPECT_NE(out.find("var y=a b|"), std::string::npos);
    EXPECT_NE(out.find("var flag=|"), std::string::npos);
    EXPECT_NE(out.find("var z=a b|"), std::string::npos);
    EXPECT_NE(curl(url("/")).find("path=/\n"), std::string::npos);
    // Every answer closes its connection and carries the fixed headers.
    std::string head = curl("-i " + url("/cmd"));
    EXPECT_EQ(head.rfind("HTTP/1.1 200 Output Follows\r\nServer: KOLTE Http Server\r\nDate: ", 0),
              0u)
        << head;
    EXPECT_NE(head.find("Connection: close\r\nContent-Type: text/html\r\n"), std::string::npos);
    EXPECT_NE(head.find("Cache-Control: no-store, must-revalidate\r\n"), std::string::npos);
    std::string date = head.substr(head.find("Date: ") + 6);
    date = date.substr(0, date.find("\r\n"));
    int st = -1;
    py("import email.utils,sys;email.utils.parsedate_to_datetime(sys.argv[1])", &st);
    EXPECT_EQ(rtrim(run(python() +
                        " -c 'import email.utils,sys;print(email.utils.parsedate_to_datetime("
                        "sys.argv[1]).tzname())' " +
                        shq(date))),
              "UTC");
}

TEST_F(web, QueryIsSplitBeforeThePathIsCleaned) {
    httpdAddHandler(srv, "/", "cmd", 0, nullptr, echo_handler);
    start();
    std::string out = curl("--path-as-is " + shq(url("/cmd?command=x/../y//z/./w")));
    EXPECT_NE(out.find("path=/cmd\n"), std::string::npos) << out;
    EXPECT_NE(out.find("var command=x/../y//z/./w|"), std::string::npos) << out;
    // The path itself is cleaned.
    out = curl("--path-as-is " + shq(url("/x/..//cmd?a=1")));
    EXPECT_NE(out.find("path=/cmd\n"), std::string::npos) << out;
}

TEST_F(web, LongTargetsAreReadWholeOrRefused) {
    httpdAddHandler(srv, "/", "cmd", 0, nullptr, echo_handler);
    start();
    std::string base = "/cmd?c=";
    std::string fits = base + std::string(HTTPD_TARGET_MAX - base.size(), 'a');
    std::string out = raw("GET " + fits + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(out.find("query_len=" + std::to_string(HTTPD_TARGET_MAX - 5)), std::string::npos);
    out = raw("GET " + fits + "b HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 414 ", 0), 0u) << out.substr(0, 100);
    EXPECT_EQ(out.find("var c="), std::string::npos);
    // Longer than a line may be at all.
    out = raw("GET /cmd?c=" + std::string(70000, 'q') + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 414 ", 0), 0u);
    // A path over its field is refused the same way, not cut.
    out = raw("GET /" + std::string(1100, 'p') + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 414 ", 0), 0u);
}

// Header lines sent before any check of who sends them are held to one bounded block: a flood
// is answered 431 and cut off, and the server's memory stays where it was.
TEST_F(web, HeaderFloodIsRefusedAndMemoryStaysBounded) {
    httpdAddHandler(srv, "/", "", 1, nullptr, echo_handler);
    start();
    constexpr size_t FLOOD = 96u << 20;
    constexpr long GROWTH_MAX_KIB = 24 * 1024;
    long before = process_rss_kib(getpid());
    flood_result f = http_header_flood(port, FLOOD);
    drain();
    long after = process_rss_kib(getpid());
    EXPECT_EQ(f.answer.rfind("HTTP/1.1 431 ", 0), 0u) << f.answer.substr(0, 200);
    EXPECT_EQ(f.answer.find("path=/"), std::string::npos);
    EXPECT_LT(f.sent, FLOOD);
    EXPECT_EQ(last_read.load(), -1);
    EXPECT_LT(after - before, GROWTH_MAX_KIB) << before << " -> " << after << " KiB";
    // The cap counts every line: many short headers are refused the same way as long ones.
    std::string many = "GET / HTTP/1.1\r\n";
    while (many.size() <= (size_t)HTTPD_HEADER_BLOCK_MAX)
        many += "X-A: b\r\n";
    std::string out = raw(many + "\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 431 ", 0), 0u) << out.substr(0, 200);
    // A block just under the cap is read whole.
    std::string fits = "GET / HTTP/1.1\r\nHost: h\r\n";
    std::string pad = "X-Pad: " + std::string(1000, 'p') + "\r\n";
    while (fits.size() + pad.size() + 2 <= (size_t)HTTPD_HEADER_BLOCK_MAX)
        fits += pad;
    out = raw(fits + "\r\n");
    EXPECT_NE(out.find("path=/\n"), std::string::npos) << out.substr(0, 200);
}

// A request announcing a body over the limit is refused before anything runs.
TEST_F(web, OversizedBodyIsRefusedWith413) {
    httpdAddHandler(srv, "/", "cmd", 0, nullptr, echo_handler);
    start();
    const struct {
        std::string length;
        bool refused;
    } cases[] = {
        {"0", false},
        {std::to_string(HTTPD_BODY_MAX), false},
        {std::to_string(HTTPD_BODY_MAX + 1), true},
        {"99999999999999999999999", true},
        {"-1", true},
        {"12abc", true},
    };
    for (const auto &c : cases) {
        std::string out =
            raw("POST /cmd?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: " + c.length + "\r\n\r\n");
        if (c.refused) {
            EXPECT_EQ(out.rfind("HTTP/1.1 413 ", 0), 0u) << c.length << ": " << out;
            EXPECT_EQ(out.find("var x="), std::string::npos) << c.length;
        } else {
            EXPECT_NE(out.find("var x=1|"), std::string::npos) << c.length << ": " << out;
        }
    }
    // curl sending a body over the limit gets the same answer.
    std::string body = dir.file("body");
    write_all(body, std::string((size_t)HTTPD_BODY_MAX * 2, 'b'));
    std::string out = curl("-i --data-binary @" + body + " " + url("/cmd"));
    EXPECT_NE(out.find("HTTP/1.1 413 "), std::string::npos) << out.substr(0, 200);
}

// The headers a browser adds about where a request comes from reach the request record.
TEST_F(web, OriginAndFetchSiteAreRead) {
    httpdAddHandler(srv, "/", "cmd", 0, nullptr, echo_handler);
    start();
    std::string out =
        curl("-H 'Origin: http://evil.example' -H 'Sec-Fetch-Site:  cross-site ' " + url("/cmd"));
    EXPECT_NE(out.find("\norigin=http://evil.example\nfetch_site=cross-site\n"), std::string::npos)
        << out;
    out = curl(url("/cmd"));
    EXPECT_NE(out.find("\norigin=\nfetch_site=\n"), std::string::npos) << out;
}

TEST_F(web, BadMethodIsRefusedWithoutEcho) {
    httpdAddHandler(srv, "/", "cmd", 0, nullptr, echo_handler);
    start();
    std::string out = curl("-i -X PUT " + shq(url("/cmd?<script>evil</script>")));
    EXPECT_NE(out.find("501"), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR : Method Not Implemented"), std::string::npos);
    EXPECT_EQ(out.find("script"), std::string::npos);
    drain();
    EXPECT_EQ(last_read.load(), -1);
    EXPECT_NE(
        read_all(dir.file("error.log")).find("[error] [client 127.0.0.1] Invalid method received"),
        std::string::npos);
    // Lower-case get is a GET.
    out = raw("get /cmd HTTP/1.0\r\n\r\n");
    EXPECT_NE(out.find("path=/cmd\nversion=1\n"), std::string::npos) << out;
}

TEST_F(web, BasicCredentialsHostGzipAndHighBytes) {
    httpdAddHandler(srv, "/", "cmd", 0, nullptr, echo_handler);
    start();
    std::string out = curl("-u alice:pa:ss -H 'Accept-Encoding: GZIP, deflate' " + url("/cmd"));
    EXPECT_NE(out.find("user=alice\npassword=pa:ss\ngzip=1\n"), std::string::npos) << out;
    out = curl("-u bob: " + url("/cmd"));
    EXPECT_NE(out.find("user=bob\npassword=\n"), std::string::npos) << out;
    // A user name alone, an empty Accept-Encoding, and a high byte that is one byte of a value
    // like any other.
    out = raw("GET /cmd HTTP/1.1\r\nAuthorization: Basic Y2Fyb2w=\r\nAccept-Encoding:\r\n"
              "Host: ab\xff"
              "cd\r\n\r\n");
    EXPECT_NE(out.find("user=carol\npassword=\ngzip=0\nhost=ab\xff"
                       "cd\n"),
              std::string::npos)
        << out;
    // Credentials longer than 99 bytes are cut.
    std::string b64 = py("import base64;print(base64.b64encode(b'u'*150+b':p').decode())");
    out = raw("GET /cmd HTTP/1.1\r\nHost: h\r\nAuthorization: Basic " + b64 + "\r\n\r\n");
    EXPECT_NE(out.find("user=" + std::string(99, 'u') + "\n"), std::string::npos);
}

TEST_F(web, TemplatesAndAuthAnswer) {
    httpdAddHandler(srv, "/", "hello", 0, nullptr, hello_handler);
    httpdAddHandler(srv, "/", "auth", 0, nullptr, auth_handler);
    httpdAddText(srv, "/", "text", 0, nullptr, "T=$t.");
    start();
    EXPECT_EQ(curl(url("/hello")), "Hello World! $unknown $");
    std::string out = curl("-i " + url("/auth"));
    EXPECT_EQ(out.rfind("HTTP/1.1 401 Please Authenticate\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("WWW-Authenticate: Basic realm=\"kolte\"\n"), std::string::npos);
    // A static text's length is the length after substitution: curl checks it (exit 18).
    int st = -1;
    out = curl("-i " + shq(url("/text?t=a-much-longer-value")), &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(out.find("Content-Length: 22\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("T=a-much-longer-value."), std::string::npos);
}

TEST_F(web, FilesDirectoriesAnd404) {
    write_all(dir.file("style.css"), "body { color: red }\n");
    std::string docs = dir.file("docs");
    mkdir(docs.c_str(), 0700);
    write_all(docs + "/a.png", std::string(200000, 'x'));
    write_all(dir.file("secret"), "top secret");
    symlink(dir.file("secret").c_str(), (docs + "/link").c_str());
    mkdir((docs + "/sub").c_str(), 0700);
    httpdSetFileRoot(srv, dir.path().c_str());
    ASSERT_EQ(httpdAddFile(srv, "/", "style.css", 0, nullptr, "style.css"), 0);
    ASSERT_EQ(httpdAddFileDir(srv, "/docs", nullptr, docs.c_str()), 0);
    ASSERT_EQ(httpdAddFile(srv, "/", "gone", 0, nullptr, "missing-file"), 0);
    start();
    int st = -1;
    std::string out = curl("-i " + url("/style.css"), &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(out.find("Content-Type: text/css\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Content-Length: 20\r\n"), std::string::npos);
    EXPECT_NE(out.find("Last-Modified: "), std::string::npos);
    curl("-o " + dir.file("got.png") + " " + url("/docs/a.png"), &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(read_all(dir.file("got.png")), std::string(200000, 'x'));
    for (const char *bad : {"/docs/link", "/docs/sub", "/docs/../secret", "/docs/./../secret",
                            "/gone", "/missing", "/docs/%2e%2e"}) {
        out = curl("--path-as-is -o /dev/null -w '%{http_code}' " + shq(url(bad)));
        EXPECT_EQ(out, "404") << bad;
    }
    out = curl(url("/missing"));
    EXPECT_NE(out.find("<TITLE>404 Not Found</TITLE>"), std::string::npos);
    drain();
    std::string err = read_all(dir.file("error.log"));
    EXPECT_NE(err.find("[error] [client 127.0.0.1] File does not exist: /missing\n"),
              std::string::npos)
        << err;
    // Common Log Format lines: a 200 with the counted bytes, a 404.
    std::string acc = read_all(dir.file("access.log"));
    std::regex clf(
        R"(127\.0\.0\.1 - - \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d \w+\] GET "/docs/a\.png" 200 200000)");
    EXPECT_TRUE(std::regex_search(acc, clf)) << acc;
    EXPECT_NE(acc.find("GET \"/missing\" 404 "), std::string::npos);
}

TEST_F(web, AccessRules) {
    httpd_acl *acl = httpdAclAppend(srv, nullptr, "127.0.0.1/32", HTTPD_ACL_PERMIT);
    ASSERT_NE(acl, nullptr);
    ASSERT_EQ(httpdAclAppend(srv, acl, "0.0.0.0/0", HTTPD_ACL_DENY), acl);
    EXPECT_EQ(httpdAclAppend(srv, acl, "10.0.0.0/33", HTTPD_ACL_DENY), nullptr);
    EXPECT_EQ(httpdAclAppend(srv, acl, "10.0.0.0/8", 3), nullptr);
    httpdSetAcl(srv, acl);
    httpdAddHandler(srv, "/", "cmd", 0, nullptr, echo_handler);
    start();
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + url("/cmd")), "200");
    // From 127.0.0.2 the connection is refused with 403 before the request is read.
    sock_server_close(lst);
    sock_server_conf c{};
    c.name = "httpd_test2";
    c.callback = accept_cb;
    c.user = (uintptr_t)this;
    lst = sock_tcp_server_bind("0.0.0.0", 0, &c);
    ASSERT_NE(lst, nullptr);
    port = c.port;
    std::string out = curl("--interface 127.0.0.2 -o /dev/null -w '%{http_code}' " + url("/cmd"));
    EXPECT_EQ(out, "403");
    EXPECT_EQ(srv->last_error, HTTPD_ERR_ACL);
    std::string err = read_all(dir.file("error.log"));
    EXPECT_NE(err.find("Invalid IP address format"), std::string::npos);
    EXPECT_NE(err.find("Invalid acl action"), std::string::npos);
    EXPECT_NE(err.find("[client 127.0.0.2] Access denied by ACL"), std::string::npos);
}

TEST(HttpdRules, TableOfNetworks) {
    struct {
        const char *rules, *client;
        int32_t want;
    } cases[] = {
        {"10.0.0.0/8 allow;0.0.0.0/0 deny", "10.1.2.3", HTTPD_ACL_PERMIT},
        {"10.0.0.0/8 allow;0.0.0.0/0 deny", "192.168.1.1", HTTPD_ACL_DENY},
        {"0.0.0.0/0 allow", "1.2.3.4", HTTPD_ACL_PERMIT},
        {"192.168.1.0/24 deny;0.0.0.0/0 allow", "192.168.1.7", HTTPD_ACL_DENY},
        {"192.168.1.0/24 deny;0.0.0.0/0 allow", "192.168.2.7", HTTPD_ACL_PERMIT},
        {"10.0.0.0/8 allow", "not-an-ip", HTTPD_ACL_DENY},
        {"10.0.0.0/8 allow", "11.0.0.1", HTTPD_ACL_DENY},
    };
    for (auto &c : cases) {
        httpd_server *srv = httpdServerNew();
        httpd_acl *list = nullptr;
        std::string rules = c.rules;
        size_t p = 0;
        while (p < rules.size()) {
            size_t e = rules.find(';', p);
            std::string r = rules.substr(p, e == std::string::npos ? std::string::npos : e - p);
            std::string net = r.substr(0, r.find(' '));
            int action = r.find("allow") != std::string::npos ? HTTPD_ACL_PERMIT : HTTPD_ACL_DENY;
            list = httpdAclAppend(srv, list, net.c_str(), action);
            p = e == std::string::npos ? rules.size() : e + 1;
        }
        httpdSetAcl(srv, list);
        httpd_request *r = httpdRequestFromChannel(nullptr);
        snprintf(r->client_addr, sizeof r->client_addr, "%s", c.client);
        EXPECT_EQ(httpdAclAllows(srv, r, list), c.want) << c.rules << " " << c.client;
        httpdCloseRequest(r);
        httpdServerFree(srv);
    }
    int32_t a, l;
    EXPECT_EQ(httpdParseIpv4Net("1.2.3", &a, &l), -1);
    EXPECT_EQ(httpdParseIpv4Net("1.2.3.256", &a, &l), -1);
    ASSERT_EQ(httpdParseIpv4Net("1.2.3.4", &a, &l), 0);
    EXPECT_EQ((uint32_t)a, 0x01020304u);
    EXPECT_EQ(l, 32);
}

TEST(HttpdText, CleanPath) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"/a//b/./c/../d", "/a/b/d"}, {"/a/../b", "/b"}, {"/../x", "/x"},
        {"/a/b/../../c", "/a/c"},     {"////", "/"},     {"/./", "/"},
        {"/a/./b", "/a/b"},           {"/", "/"},        {"", ""},
    };
    for (auto &c : cases) {
        char buf[64];
        snprintf(buf, sizeof buf, "%s", c.in);
        httpdCleanPath(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST(HttpdText, ParseFromText) {
    httpd_server *srv = httpdServerNew();
    httpd_request *r = httpdRequestFromChannel(nullptr);
    // A block without its empty line decides nothing.
    std::string cut = "GET / HTTP/1.1\r\nHost: h\r\n";
    EXPECT_EQ(httpdParseRequestText(srv, r, cut.data(), cut.size()), HTTPD_READ_INCOMPLETE);
    httpdCloseRequest(r);
    r = httpdRequestFromChannel(nullptr);
    std::string req =
        "POST /a//b?x=1&y=a%20b&x=2 HTTP/1.1\r\nHost: h\r\nauthorization: Basic dTpw\r\n\r\n";
    ASSERT_EQ(httpdParseRequestText(srv, r, req.data(), req.size()), 0);
    EXPECT_EQ(r->method, HTTPD_POST);
    EXPECT_STREQ(r->path, "/a/b");
    EXPECT_STREQ(r->auth_user, "u");
    EXPECT_STREQ(r->auth_password, "p");
    httpd_var *x = httpdFindVariable(r, "x");
    ASSERT_NE(x, nullptr);
    EXPECT_STREQ(x->value, "1");
    ASSERT_NE(x->next_value, nullptr);
    EXPECT_STREQ(x->next_value->value, "2");
    EXPECT_STREQ(httpdFindVariable(r, "y")->value, "a b");
    EXPECT_EQ(httpdFindVariablePrefixSuffix(r, "", "y"), httpdFindVariable(r, "y"));
    EXPECT_EQ(httpdNextVariableWithPrefix(httpdFirstVariableWithPrefix(r, nullptr), nullptr),
              httpdFindVariable(r, "y"));
    httpdCloseRequest(r);
    r = httpdRequestFromChannel(nullptr);
    std::string put = "PUT / HTTP/1.1\r\n\r\n";
    EXPECT_EQ(httpdParseRequestText(srv, r, put.data(), put.size()), -1);
    httpdCloseRequest(r);
    // A request line is a method, a target and an HTTP/1.x version, one blank between each.
    for (const char *line : {"GET /a b HTTP/1.0", "GET /a", "GET  /a HTTP/1.0", "GET /a HTTP/1.0 ",
                             "GET /a HTTP/0.9", "PUT /a b HTTP/1.0"}) {
        r = httpdRequestFromChannel(nullptr);
        const std::string text = std::string(line) + "\r\n\r\n";
        EXPECT_EQ(httpdParseRequestText(srv, r, text.data(), text.size()), HTTPD_READ_BAD_REQUEST)
            << line;
        httpdCloseRequest(r);
    }
    // The header block is bounded as a whole, on text as on the wire.
    std::string big = "GET / HTTP/1.1\r\n";
    while (big.size() <= (size_t)HTTPD_HEADER_BLOCK_MAX)
        big += "X-A: b\r\n";
    big += "\r\n";
    r = httpdRequestFromChannel(nullptr);
    EXPECT_EQ(httpdParseRequestText(srv, r, big.data(), big.size()), HTTPD_READ_HEADERS_TOO_LARGE);
    httpdCloseRequest(r);
    r = httpdRequestFromChannel(nullptr);
    std::string body = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 70000\r\n\r\n";
    EXPECT_EQ(httpdParseRequestText(srv, r, body.data(), body.size()), HTTPD_READ_BODY_TOO_LARGE);
    httpdCloseRequest(r);
    httpdServerFree(srv);
}

// Header names compare without regard to case, the blank after the colon is optional, bytes
// from 0x80 on are ordinary bytes of a line (they end nothing, so a header after them is read),
// and an HTTP/1.1 request names exactly one host; no request names two.
TEST_F(web, HeaderLinesAndTheHostRule) {
    httpdAddHandler(srv, "/", "cmd", 0, nullptr, echo_handler);
    start();
    const struct {
        const char *name;
        std::string request;
        const char *expect;
    } cases[] = {
        {"no blank", "GET /cmd HTTP/1.1\r\nHost:evil.example\r\n\r\n", "\nhost=evil.example\n"},
        {"upper case", "GET /cmd HTTP/1.1\r\nHOST:evil.example\r\n\r\n", "\nhost=evil.example\n"},
        {"tab and trailing blanks", "GET /cmd HTTP/1.1\r\nhost:\tevil.example \t\r\n\r\n",
         "\nhost=evil.example\n"},
        {"a longer name", "GET /cmd HTTP/1.1\r\nHostname: a\r\nHost: b\r\n\r\n", "\nhost=b\n"},
        {"high byte before Origin",
         "GET /cmd HTTP/1.1\r\nHost: h\r\nAccept: \xe9\r\nOrigin: http://evil.example\r\n"
         "Sec-Fetch-Site:cross-site\r\n\r\n",
         "\norigin=http://evil.example\nfetch_site=cross-site\n"},
        {"HTTP/1.0 without Host", "GET /cmd HTTP/1.0\r\n\r\n", "\nhost=\n"},
        {"HTTP/1.1 without Host", "GET /cmd HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
        {"two Hosts", "GET /cmd HTTP/1.1\r\nHost: evil.example\r\nHost: 127.0.0.1\r\n\r\n",
         "HTTP/1.1 400 "},
        {"two Hosts in HTTP/1.0", "GET /cmd HTTP/1.0\r\nHost: a\r\nhost: a\r\n\r\n",
         "HTTP/1.1 400 "},
    };
    for (const auto &c : cases) {
        std::string out = raw(c.request);
        EXPECT_NE(out.find(c.expect), std::string::npos) << c.name << ": " << out;
        if (strstr(c.expect, " 400 ")) {
            EXPECT_EQ(out.find("path="), std::string::npos) << c.name;
        }
    }
}

std::atomic<int> g_runs{0};

// Sends head, then one byte every 50 ms of a request that never ends, until the server answers
// (or 20 s have passed); the answer.
std::string trickle_until_answer(int fd, const std::string &head) {
    constexpr int TRICKLE_MS = 50, TRICKLES_MAX = 400;
    fd_write(fd, head);
    for (int i = 0; i < TRICKLES_MAX; i++) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, TRICKLE_MS) > 0) return fd_read_all(fd);
        send(fd, "x", 1, MSG_NOSIGNAL);
    }
    return "";
}

void count_handler(httpd_server *, httpd_request *r) {
    g_runs++;
    httpdWriteString(r, "ran\n");
}

// A request trickled in one byte at a time is answered 408, and not before limit_ms: the limit
// runs from the connection's acceptance, so from before the connect at the latest.
void expect_answered_408(int port, const std::string &head, int limit_ms) {
    auto t0 = std::chrono::steady_clock::now();
    int fd = tcp_connect_loopback(port);
    ASSERT_GE(fd, 0);
    std::string got = trickle_until_answer(fd, head);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    close(fd);
    EXPECT_EQ(got.rfind("HTTP/1.1 408 ", 0), 0u) << got;
    EXPECT_GE(ms, limit_ms);
}

// Nothing is decided on a header block that has not ended: a client that stops part way gets
// no answer, one too slow for the whole-request limit gets 408 however it trickles bytes, and
// neither reaches a route.
TEST_F(web, RequestsWithoutTheirEndRunNothing) {
    constexpr int LIMIT_MS = 300;
    httpdAddHandler(srv, "/", "cmd", 0, nullptr, count_handler);
    httpdSetRequestLimit(srv, LIMIT_MS);
    start();
    g_runs = 0;
    EXPECT_EQ(raw("GET /cmd HTTP/1.0\r\nHost: h\r\n"), "");
    expect_answered_408(port, "GET /cmd HTTP/1.0\r\nX-Slow: ", LIMIT_MS);
    drain();
    EXPECT_EQ(g_runs.load(), 0);
    // A whole request still runs.
    EXPECT_NE(raw("GET /cmd HTTP/1.0\r\n\r\n").find("ran\n"), std::string::npos);
}

// Behind the gate, connections still sending their request hold no thread: with more of them
// than the gate holds, a whole request is answered at once and the one waiting longest was
// closed without an answer to make room; a slow one is answered 408 when its time is up.
TEST_F(web, SlowSendersBehindTheGate) {
    constexpr int LIMIT_MS = 300;
    constexpr int LONG_MS = 120000;
    httpdAddHandler(srv, "/", "cmd", 0, nullptr, echo_handler);
    // None of the slow ones runs out of time while the others connect, however slow the build.
    httpdSetRequestLimit(srv, LONG_MS);
    start_gated();
    std::vector<int> slow;
    {
        trickler pace(std::chrono::milliseconds(500));
        for (int i = 0; i < HTTPD_GATE_MAX + 20; i++) {
            int fd = tcp_connect_loopback(port);
            ASSERT_GE(fd, 0) << i;
            fd_write(fd, "GET /cmd HTTP/1.1\r\nX-Slow: ");
            slow.push_back(fd);
            pace.add(fd);
        }
        std::string out = curl(url("/cmd?x=1"));
        EXPECT_NE(out.find("var x=1|"), std::string::npos) << out;
        EXPECT_LE(httpdGateCount(gate), HTTPD_GATE_MAX);
    }
    // Accepted in order, so the first was made room for before the request above came in: it
    // was closed without an answer.
    EXPECT_EQ(fd_read_all(slow[0]), "");
    for (int fd : slow)
        close(fd);
    httpdSetRequestLimit(srv, LIMIT_MS);
    expect_answered_408(port, "GET /cmd HTTP/1.1\r\nX-Slow: ", LIMIT_MS);
}

// The end of a header block as the reader finds it, however the bytes arrive.
TEST(HttpdText, HeaderEnd) {
    const struct {
        std::string text;
        int64_t end;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\nbody", 27},
        {"GET / HTTP/1.0\n\n", 16},
        {"\n", 1},
        {"a\r\n\r\r\nb", 6},
        {"a\nb\r\n", -1},
        {"a\xff\n\xff\n", -1},
    };
    for (const auto &c : cases) {
        int32_t st = 0;
        EXPECT_EQ(httpdHeaderEnd(&st, c.text.data(), c.text.size()), c.end) << c.text;
        // Byte by byte: the same place.
        st = 0;
        int64_t at = -1;
        for (size_t i = 0; i < c.text.size() && at < 0; i++)
            if (httpdHeaderEnd(&st, c.text.data() + i, 1) == 1) at = (int64_t)i + 1;
        EXPECT_EQ(at, c.end) << c.text;
        // And the text up to there parses as a whole block.
        if (c.end > 0) {
            httpd_server *srv = httpdServerNew();
            httpd_request *r = httpdRequestFromChannel(nullptr);
            EXPECT_NE(httpdParseRequestText(srv, r, c.text.data(), (size_t)c.end),
                      HTTPD_READ_INCOMPLETE)
                << c.text;
            httpdCloseRequest(r);
            httpdServerFree(srv);
        }
    }
}

TEST(HttpdText, Escapes) {
    char *e = httpdEscapeUrl("a b&c/\"!$'()*+,-.@_~");
    EXPECT_STREQ(e, "a%20b%26c%2F\"!$'()*+,-.@_%7E");
    os_free(e);
    e = httpdEscapeUrlPlus("a b");
    EXPECT_STREQ(e, "a%20b");
    os_free(e);
    char u[] = "a%41%6a+b%zz%";
    httpdUnescapeUrl(u);
    EXPECT_STREQ(u, "aAj b%zz%");
    e = httpdEscapeHtml("<script>\"&'");
    EXPECT_STREQ(e, "&lt;script&gt;&quot;&amp;&#39;");
    os_free(e);
    char d[HTTPD_DATE_SIZE];
    EXPECT_STREQ(httpdFormatDate(d, 784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

} // namespace
