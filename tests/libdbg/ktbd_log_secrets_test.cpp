// The ktbd program's log never shows a credential of a device string: each form a client can
// name (passwords of the URL, of a nested proxy URL plain, percent-encoded or in Base64, secret
// query items) is opened by nbdinfo through URL exports from lighttpd, pyftpdlib
// and tinyproxy, and the log of every place that shows a device string (NBD open, close and
// errors, block layer open errors, the URL driver and its trace, proxy connect errors, the
// remote-file client, cached images) is searched for the secret. The log goes to a pipe: it
// also carries no colour codes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/lighttpd.h"
#include "common/test_util.h"
#include "common/tls_peer.h"
#include "libpal/string/str_base64.h"

using namespace test_util;

namespace {

std::string b64(const std::string &t) {
    std::vector<char> enc(PL_BASE64_ENCODE_LEN(t.size()));
    str_base64_encode(t.data(), t.size(), enc.data(), enc.size());
    return enc.data();
}

std::string pct(const std::string &t) {
    return rtrim(run(python() +
                     " -c 'import urllib.parse,sys;print(urllib.parse.quote(sys.argv[1]," +
                     "safe=\"\"))' " + shq(t)));
}

bool have(const std::string &prog) {
    int st = -1;
    run("command -v " + prog + " >/dev/null 2>&1", &st);
    return st == 0;
}

TEST(KtbdLogSecrets, NoCredentialFormReachesTheLog) {
    int st = -1;
    py("import pyftpdlib", &st);
    if (st != 0 || !have("tinyproxy") || !have("lighttpd"))
        GTEST_SKIP() << "pyftpdlib, tinyproxy or lighttpd is missing";
    temp_dir d;
    write_all(d.file("disk.img"), std::string(65536, 'x'));
    const int ftp = free_port(), proxy = free_port(), nbd = free_port();
    const int dead = free_port(); // nothing listens here
    // Each case has its own secret, so that a leak names the case; the FTP and proxy servers
    // take theirs as the password they ask for.
    auto mark = [](int i) { return "Zq" + std::to_string(i) + "SECRETq"; };
    const std::string ftp_pw = mark(90), proxy_pw = mark(91);
    // A web server that serves byte ranges: one that ignores them is refused at open.
    lighttpd_server web(d.path(), d.path());
    const int http = web.port;
    child_proc ftpd(python() + " -m pyftpdlib -i 127.0.0.1 -p " + std::to_string(ftp) + " -d " +
                    shq(d.path()) + " -u u -P " + ftp_pw);
    write_all(d.file("tp.conf"), "Port " + std::to_string(proxy) +
                                     "\nListen 127.0.0.1\nTimeout 60\nBasicAuth u " + proxy_pw +
                                     "\nAllow 127.0.0.1\nLogLevel Error\n");
    child_proc tp("tinyproxy -d -c " + shq(d.file("tp.conf")));
    ASSERT_TRUE(wait_listening(http)) << web.proc->output();
    ASSERT_TRUE(wait_listening(ftp)) << ftpd.output();
    ASSERT_TRUE(wait_listening(proxy)) << tp.output();

    const std::string h = "127.0.0.1:" + std::to_string(http) + "/disk.img";
    const std::string f = "127.0.0.1:" + std::to_string(ftp) + "/disk.img";
    const std::string k = "127.0.0.1:" + std::to_string(dead) + "/disk.img";
    const std::string p = "127.0.0.1:" + std::to_string(proxy);
    const std::string dead_proxy = "127.0.0.1:" + std::to_string(free_port());
    const struct {
        std::string dev, secret;
        bool opens;
    } cases[] = {
        {"http://" + h + "?debug=1&username=u&password=" + mark(1) + "&tag=c1", mark(1), true},
        {"http://u:" + mark(2) + "@" + h + "?debug=1&tag=c2", mark(2), true},
        {"ftp://u:" + ftp_pw + "@" + f + "?debug=1&tag=c3", ftp_pw, true},
        {"ftp://" + f + "?debug=1&username=u&password=" + ftp_pw + "&tag=c4", ftp_pw, true},
        {"http://" + h + "?debug=1&cookie=sid%3D" + mark(5) + "&tag=c5", mark(5), true},
        {"http://" + h + "?debug=1&tag=c6&proxy_url=" + b64("http://u:" + proxy_pw + "@" + p),
         proxy_pw, true},
        {"http://" + h +
             "?debug=1&tag=c7&proxy_url=" + b64("http://u:" + mark(7) + "@" + dead_proxy),
         mark(7), false},
        {"ktp://" + k + "?tag=c8&proxy_url=" + pct("http://u:" + proxy_pw + "@" + p), proxy_pw,
         false},
        {"ktp://" + k + "?tag=c9&proxy_url=http://u:" + mark(9) + "@" + dead_proxy, mark(9), false},
        {"ktp://u:" + mark(10) + "@" + k + "?tag=c10", mark(10), false},
        {d.file("disk.img") + "?tag=c11&alg=aes&key=" + mark(11), mark(11), false},
        {d.file("disk.img") + "?tag=c12&pwd=" + mark(12), mark(12), true},
        {"http://" + h + "?tag=c13&password=" + mark(13) + "&wcache=memory", mark(13), true},
        // The readers take a value on to the next "&", past "?" and "#".
        {d.file("disk.img") + "?tag=c14&pwd=ab?" + mark(14), mark(14), true},
        {"http://" + h + "?tag=c15&password=k1#" + mark(15) + "&x=1", mark(15), true},
    };

    child_proc ktbd("env KT_LOG_LEVEL=verb " + shq(KTBD_BIN) + " -q -s nbd_server_port=" +
                    std::to_string(nbd) + " -s http_server_port=0 -s debug_server_port=0");
    ASSERT_TRUE(wait_listening(nbd)) << ktbd.output();
    const std::string base = "nbd://127.0.0.1:" + std::to_string(nbd) + "/";
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto &c = cases[i];
        std::string out = run("nbdinfo --size " + shq(base + pct(c.dev)) + " 2>&1", &st);
        EXPECT_EQ(st == 0, c.opens) << c.dev << "\n" << out;
    }
    ASSERT_EQ(kill(ktbd.pid(), SIGTERM), 0);
    ktbd.wait_line("\x01 the end of its output");
    const std::string &log = ktbd.output();
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.dev);
        // The case reached the log, masked.
        std::string tag = "tag=c" + std::to_string(i + 1);
        EXPECT_TRUE(log.find(tag + "&") != std::string::npos ||
                    log.find(tag + "]") != std::string::npos)
            << log;
        for (const std::string &form : {c.secret, b64("u:" + c.secret), pct(c.secret)})
            EXPECT_EQ(log.find(form), std::string::npos) << form << " in\n" << log;
    }
    // The URL driver's trace ran, hiding what it hides.
    EXPECT_NE(log.find("PASS <hidden>"), std::string::npos) << log;
    EXPECT_NE(log.find("Authorization: <hidden>"), std::string::npos) << log;
    EXPECT_NE(log.find("Proxy-Authorization: <hidden>"), std::string::npos) << log;
    EXPECT_NE(log.find("Cookie: <hidden>"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

} // namespace
