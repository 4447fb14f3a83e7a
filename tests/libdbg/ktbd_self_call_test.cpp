// The running ktbd never serves a connection it opened itself: an NBD client (nbdinfo) names
// URL and remote-file exports that lead back to the service's own debug web server or debug
// shell (directly under every spelling of the loopback address, through a redirect, over TLS,
// FTP, the remote-file protocol and proxies), and no command runs; the service logs each
// refusal. Ordinary servers, the operator's own requests and "-e" are still served.
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/ktbd_child.h"
#include "common/lighttpd.h"
#include "common/test_util.h"
#include "common/tls_peer.h"
#include "libpal/string/str_base64.h"

using namespace test_util;

// Named: the tests of this folder are compiled as one unit.
namespace self_call_test {

const std::string TOKEN = "47365174";
const std::string REFUSED = "refused: this service opened it itself";

bool exists(const std::string &path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

std::string b64(const std::string &t) {
    std::vector<char> enc(PL_BASE64_ENCODE_LEN(t.size()));
    str_base64_encode(t.data(), t.size(), enc.data(), enc.size());
    return pct_quote(enc.data());
}

// An HTTP server that answers every request with a redirect to its second argument.
constexpr const char REDIRECTOR[] = R"PY(
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(302)
        self.send_header("Location", sys.argv[2])
        self.send_header("Content-Length", "0")
        self.end_headers()
    do_HEAD = do_GET
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)PY";

struct self_call {
    temp_dir d;
    int nbd = free_port(), web = free_port(), shell = free_port(), redir = free_port();
    std::string log = d.file("ktbd.log");
    ktbd_child k{{"-q", "-s", "nbd_server_port=" + std::to_string(nbd), "-s",
                  "http_server_port=" + std::to_string(web), "-s",
                  "debug_server_port=" + std::to_string(shell)},
                 log};
    // The web server's command route for a command that creates file, under host.
    std::string touch_url(const std::string &host, const std::string &file) const {
        return "http://" + host + ":" + std::to_string(web) + "/cmd?token=" + TOKEN +
               "&command=" + pct_quote("system2 \"touch " + file + "\"");
    }
    // Opens the export dev through NBD; true when it opened.
    bool open_export(const std::string &dev) {
        int st = -1;
        run("nbdinfo --size " +
                shq("nbd://127.0.0.1:" + std::to_string(nbd) + "/" + pct_quote(dev)) +
                " >/dev/null 2>&1",
            &st);
        return st == 0;
    }
};

TEST(KtbdSelfCall, OwnConnectionsAreNeverServed) {
    self_call s;
    ASSERT_TRUE(s.k.wait_port(s.nbd)) << read_all(s.log);
    const std::string shell = "127.0.0.1:" + std::to_string(s.shell);
    const std::string web = "127.0.0.1:" + std::to_string(s.web);
    // Connections that go nowhere else are given up quickly.
    const std::string quick = "connect_timeout=5&read_timeout=5";
    child_proc redir(python() + " -c " + shq(REDIRECTOR) + " " + std::to_string(s.redir) + " " +
                     shq(s.touch_url("127.0.0.1", s.d.file("made_redirect"))));
    ASSERT_TRUE(wait_listening(s.redir)) << redir.output();

    const struct {
        std::string name, dev, server;
    } cases[] = {
        {"127.0.0.1", s.touch_url("127.0.0.1", s.d.file("made_127.0.0.1")), "web server"},
        {"localhost", s.touch_url("localhost", s.d.file("made_localhost")), "web server"},
        {"127.1", s.touch_url("127.1", s.d.file("made_127.1")), "web server"},
        {"0.0.0.0", s.touch_url("0.0.0.0", s.d.file("made_0.0.0.0")), "web server"},
        {"mapped", s.touch_url("[::ffff:127.0.0.1]", s.d.file("made_mapped")), "web server"},
        {"foo.localhost", s.touch_url("foo.localhost", s.d.file("made_foo")), "web server"},
        {"redirect", "http://127.0.0.1:" + std::to_string(s.redir) + "/go", "web server"},
        {"http proxy",
         s.touch_url("127.0.0.1", s.d.file("made_proxy")) + "&proxy_url=" + b64("http://" + web),
         "web server"},
        {"https", "https://" + web + "/x?" + quick, "web server"},
        {"ftp", "ftp://" + shell + "/x?" + quick, "debug shell"},
        {"ktp", "ktp://" + shell + "/x?" + quick, "debug shell"},
        {"ktp proxy", "ktp://127.0.0.1:1/x?" + quick + "&proxy_url=http://" + shell, "debug shell"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name + ": " + c.dev);
        size_t before = count_of(read_all(s.log), c.server + ": connection from ");
        EXPECT_FALSE(s.open_export(c.dev));
        // Logged before the connection is closed, so before the open failed.
        EXPECT_TRUE(wait_file_written(
            s.log,
            [&] {
                std::string l = read_all(s.log);
                return count_of(l, c.server + ": connection from ") > before;
            },
            s.k.pid));
    }
    const std::string l = read_all(s.log);
    EXPECT_GE(count_of(l, REFUSED), std::size(cases)) << l;
    for (const char *made : {"made_127.0.0.1", "made_localhost", "made_127.1", "made_0.0.0.0",
                             "made_mapped", "made_foo", "made_redirect", "made_proxy"})
        EXPECT_FALSE(exists(s.d.file(made))) << made;

    // What is not the service's own is served as before: a local HTTP server for an export, the
    // operator's request to the web server, another process on the debug shell.
    write_all(s.d.file("disk.img"), std::string(65536, 'x'));
    lighttpd_server files(s.d.path(), s.d.path());
    ASSERT_TRUE(wait_listening(files.port)) << files.proc->output();
    EXPECT_TRUE(s.open_export("http://127.0.0.1:" + std::to_string(files.port) + "/disk.img"));
    std::string own = s.d.file("made_by_operator");
    EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' " + shq(s.touch_url("127.0.0.1", own))),
              "200");
    EXPECT_TRUE(exists(own));
    std::string reply =
        run(shq(KTBD_BIN) + " -e 'echo from-e' -s debug_server_port=" + std::to_string(s.shell) +
            " 2>&1");
    EXPECT_NE(reply.find("from-e"), std::string::npos) << reply;
    EXPECT_EQ(count_of(read_all(s.log), REFUSED), count_of(l, REFUSED));
    EXPECT_EQ(s.k.stop(), 0);
}

// A proxy between the service and its own servers opens the connection they see, as root
// here: the web server still knows the relayed request (tinyproxy's "Via", or the URL driver's
// own mark when the proxy adds no "Via"), and the debug shell closes a connection whose first
// line is an HTTP request (sent on by the proxy) or binary (a tunnel's TLS) before anything
// runs. The service keeps serving.
TEST(KtbdSelfCall, RelayedRequestsAreNeverServed) {
    self_call s;
    const int proxy = free_port(), quiet_proxy = free_port();
    write_all(s.d.file("tp.conf"), "Port " + std::to_string(proxy) +
                                       "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                                       "LogLevel Error\n");
    write_all(s.d.file("tq.conf"), "Port " + std::to_string(quiet_proxy) +
                                       "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                                       "LogLevel Error\nDisableViaHeader Yes\n");
    child_proc tp("tinyproxy -d -c " + shq(s.d.file("tp.conf")));
    child_proc tq("tinyproxy -d -c " + shq(s.d.file("tq.conf")));
    ASSERT_TRUE(s.k.wait_port(s.nbd)) << read_all(s.log);
    ASSERT_TRUE(wait_listening(proxy)) << tp.output();
    ASSERT_TRUE(wait_listening(quiet_proxy)) << tq.output();
    const std::string via = b64("http://127.0.0.1:" + std::to_string(proxy));
    const std::string no_via = b64("http://127.0.0.1:" + std::to_string(quiet_proxy));
    const std::string shell = "http://127.0.0.1:" + std::to_string(s.shell);
    const std::string tls_shell = "https://127.0.0.1:" + std::to_string(s.shell);
    const std::string quick = "connect_timeout=5&read_timeout=5";

    const struct {
        std::string name, dev, logged;
    } cases[] = {
        {"web, Via", s.touch_url("127.0.0.1", s.d.file("made_via")) + "&proxy_url=" + via,
         "relayed request (header Via)"},
        {"web, no Via", s.touch_url("127.0.0.1", s.d.file("made_no_via")) + "&proxy_url=" + no_via,
         "relayed request (header X-Ktbd-Origin)"},
        {"shell, request line", shell + "/;exit?" + quick + "&proxy_url=" + via,
         "line not run (HTTP request line)"},
        {"shell, request line, no Via", shell + "/;exit?" + quick + "&proxy_url=" + no_via,
         "line not run (HTTP request line)"},
        {"shell, tunnel", tls_shell + "/;exit?" + quick + "&proxy_url=" + via,
         "line not run (control byte)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name + ": " + c.dev);
        size_t before = count_of(read_all(s.log), c.logged);
        EXPECT_FALSE(s.open_export(c.dev));
        EXPECT_TRUE(wait_file_written(
            s.log, [&] { return count_of(read_all(s.log), c.logged) > before; }, s.k.pid))
            << read_all(s.log);
        // Still serving: the NBD port answers.
        ASSERT_TRUE(tcp_port_answers(s.nbd)) << read_all(s.log);
    }
    EXPECT_FALSE(exists(s.d.file("made_via")));
    EXPECT_FALSE(exists(s.d.file("made_no_via")));
    // The mark's value is never logged.
    EXPECT_EQ(read_all(s.log).find("X-Ktbd-Origin:"), std::string::npos);
    EXPECT_EQ(s.k.stop(), 0);
}

} // namespace self_call_test
