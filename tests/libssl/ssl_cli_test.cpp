// TLS sessions against openssl s_server / s_client, and the PKCS #1 routines against openssl
// pkeyutl.
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/ssl.h>

#include <atomic>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

#include "common/tls_peer.h"
#include "common/test_util.h"
#include "libnet/net_chan.h"
#include "libpal/env/os_time.h"
#include "libssl/polarssl/ssl_cli.h"
#include "libssl/polarssl/tls_util.h"

using namespace test_util;

namespace {

// Fixture for the TLS tests. One temporary directory and one PKI are shared by every test in the
// suite. Tests read ca.crt, other_ca.crt, srv.crt, srv.key, srv_chain.crt and ca.key from it, and
// some tests add their own files.
class SslCli : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The directory is built once per suite, not once per test. Files issued by one test
        // therefore stay visible to the tests that run after it, until TearDownTestSuite deletes
        // the directory.
        dir_ = new temp_dir("ktbd_ssl");
        ASSERT_TRUE(make_pki(dir_->path()));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Maps a bare file name to its path inside the shared directory. It only works between
    // SetUpTestSuite and TearDownTestSuite, while dir_ is set.
    static std::string f(const std::string &name) { return dir_->file(name); }
    // Port 0 lets the OS choose a free loopback port, which accept_port reads back. The server is
    // held to TLS 1.2 and serves srv.crt and srv.key. The extra options are appended; -rev makes
    // openssl echo each line back reversed.
    static std::string s_server(const std::string &extra) {
        return "openssl s_server -accept 127.0.0.1:0 -tls1_2 -cert " + f("srv.crt") + " -key " +
               f("srv.key") + " " + extra;
    }
    // Opens a plain TCP connection only; nc.tls stays null until a handshake succeeds. The timeout
    // is in milliseconds, as the quiet-peer test shows by timing a 400 ms wait with
    // os_get_tick_ms.
    void open_chan(net_chan &nc, int port) {
        nc.obj = tcp_connect_local(port);
        ASSERT_NE(nc.obj, nullptr);
        nc.io_timeout = 30000;
    }
    // Tears down the TLS context before the socket and nulls each field. It therefore also works
    // on a channel whose handshake failed (tls null) or whose connect failed (obj null).
    static void close_chan(net_chan &nc) {
        if (nc.tls) ssl_close(static_cast<mbedtls_ssl_context *>(nc.tls));
        nc.tls = nullptr;
        if (nc.obj) os_socket_exit((os_socket)nc.obj);
        nc.obj = nullptr;
    }
    static temp_dir *dir_;
};
temp_dir *SslCli::dir_ = nullptr;

TEST_F(SslCli, VerifiedSessionMovesData) {
    child_proc srv(s_server("-rev"));
    // A non-positive port means s_server did not start, so its output is printed to explain why.
    int port = srv.accept_port();
    ASSERT_GT(port, 0) << srv.output();
    ssl_cli_conf *conf = ssl_cli_conf_new2(f("ca.crt").c_str());
    ASSERT_NE(conf, nullptr);
    net_chan nc{};
    open_chan(nc, port);
    int32_t code = 0;
    // The arguments after the channel are: no forced cipher name, 0, an out-code, and the expected
    // server name. A null return means failure, and nc.err then holds the reason.
    ASSERT_NE(ssl_cli_connect2(conf, &nc, nullptr, 0, &code, "localhost"), nullptr)
        << verr_info_str(&nc.err);
    // A successful handshake switches the channel's read hook to the TLS receive routine.
    EXPECT_EQ(nc.read_proc, ssl_recv_proc);
    auto *ssl = static_cast<mbedtls_ssl_context *>(nc.tls);
    EXPECT_STREQ(mbedtls_ssl_get_version(ssl), "TLSv1.2");
    ASSERT_EQ(net_ssl_write_proc(&nc, "hello\n", 6), 6);
    // Seven bytes for a six-byte read, so the zero left at the end lets EXPECT_STREQ treat buf as
    // a string.
    char buf[7] = {};
    ASSERT_EQ(net_ssl_read_proc(&nc, buf, 6), 6);
    EXPECT_STREQ(buf, "olleh\n");
    close_chan(nc);
    ssl_cli_conf_free(conf);
}

// Each case must fail the handshake with out-code -1.
TEST_F(SslCli, UnverifiedPeersAreRefused) {
    struct {
        const char *ca;
        const char *host;
    } cases[] = {{"other_ca.crt", "localhost"}, {"ca.crt", "wrong.example"}, {"ca.crt", ""}};
    for (auto &c : cases) {
        child_proc srv(s_server("-rev"));
        int port = srv.accept_port();
        ASSERT_GT(port, 0);
        ssl_cli_conf *conf = ssl_cli_conf_new2(f(c.ca).c_str());
        ASSERT_NE(conf, nullptr);
        net_chan nc{};
        open_chan(nc, port);
        int32_t code = 0;
        EXPECT_EQ(ssl_cli_connect2(conf, &nc, nullptr, 0, &code, c.host), nullptr) << c.host;
        EXPECT_EQ(code, -1);
        // After a refused handshake the channel holds no TLS context, so close_chan only closes
        // the socket.
        EXPECT_EQ(nc.tls, nullptr);
        close_chan(nc);
        ssl_cli_conf_free(conf);
    }
}

// A server named by an IP address is matched against the certificate's IP-address entries,
// as openssl verify -verify_ip decides; the chain is still checked.
TEST_F(SslCli, IpLiteralsMatchIpAddressEntries) {
    // These certificates are issued into the shared suite directory, so they remain there for the
    // tests that follow. ip_other is signed by other_ca and fails on the chain, not on the
    // address.
    ASSERT_TRUE(make_server_cert(dir_->path(), "ip_ok", "IP:127.0.0.1,IP:::1"));
    ASSERT_TRUE(make_server_cert(dir_->path(), "ip_wrong", "IP:10.9.8.7,DNS:localhost"));
    ASSERT_TRUE(make_server_cert(dir_->path(), "ip_other", "IP:127.0.0.1", "other_ca"));
    struct {
        const char *cert;
        const char *host;
        // One verdict is checked twice: against the exit status of openssl verify and against
        // ssl_cli_connect2.
        bool accepted; // openssl's verdict must agree
    } cases[] = {
        {"ip_ok", "127.0.0.1", true},       {"ip_ok", "::1", true},
        {"ip_ok", "0:0:0:0:0:0:0:1", true}, {"ip_ok", "127.0.0.2", false},
        {"ip_wrong", "127.0.0.1", false},   {"ip_wrong", "localhost", true},
        {"ip_other", "127.0.0.1", false},
    };
    // A single configuration is reused for all seven cases, so a refusal in one case must not
    // spoil the next.
    ssl_cli_conf *conf = ssl_cli_conf_new2(f("ca.crt").c_str());
    ASSERT_NE(conf, nullptr);
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " " + c.host);
        int st = -1;
        // Every host except "localhost" goes to openssl as -verify_ip. The long form
        // 0:0:0:0:0:0:0:1 is therefore compared as an address and matches the ::1 entry, though
        // the text differs.
        bool is_ip = strcmp(c.host, "localhost") != 0;
        run("openssl verify -CAfile " + shq(f("ca.crt")) +
                (is_ip ? " -verify_ip " : " -verify_hostname ") + shq(c.host) + " " +
                shq(f(std::string(c.cert) + ".crt")) + " >/dev/null 2>&1",
            &st);
        // openssl always verifies against ca.crt, so for ip_other the chain failure alone makes it
        // reject.
        EXPECT_EQ(st == 0, c.accepted);
        // The server serves the case's own certificate and key, which is why s_server(), tied to
        // srv.crt, is not used here.
        child_proc srv("openssl s_server -accept 127.0.0.1:0 -tls1_2 -rev -cert " +
                       f(std::string(c.cert) + ".crt") + " -key " +
                       f(std::string(c.cert) + ".key"));
        int port = srv.accept_port();
        ASSERT_GT(port, 0) << srv.output();
        net_chan nc{};
        open_chan(nc, port);
        int32_t code = 0;
        bool ok = ssl_cli_connect2(conf, &nc, nullptr, 0, &code, c.host) != nullptr;
        EXPECT_EQ(ok, c.accepted) << verr_info_str(&nc.err);
        if (ok) {
            ASSERT_EQ(net_ssl_write_proc(&nc, "ip\n", 3), 3);
            char buf[4] = {};
            ASSERT_EQ(net_ssl_read_proc(&nc, buf, 3), 3);
            EXPECT_STREQ(buf, "pi\n");
        } else {
            // A refusal on a name or address mismatch gives the same out-code, -1, as the chain
            // failures in the previous test.
            EXPECT_EQ(code, -1);
        }
        close_chan(nc);
    }
    ssl_cli_conf_free(conf);
}

TEST_F(SslCli, MissingCaFileGivesNoConfiguration) {
    // A CA file that cannot be read is caught when the configuration is built, not later at
    // connect time.
    EXPECT_EQ(ssl_cli_conf_new2(f("none.crt").c_str()), nullptr);
}

TEST_F(SslCli, ForcedSuiteOnlyForItsSession) {
    ssl_cli_conf *conf = ssl_cli_conf_new2(f("ca.crt").c_str());
    ASSERT_NE(conf, nullptr);
    {
        // This server offers only AES256-SHA. Forcing "aes_256_ecb" still completes a handshake,
        // on suite id 0x35.
        child_proc srv(s_server("-rev -cipher AES256-SHA"));
        int port = srv.accept_port();
        net_chan nc{};
        open_chan(nc, port);
        // Passing a null out-code pointer shows the code argument is optional.
        ASSERT_NE(ssl_cli_connect2(conf, &nc, "aes_256_ecb", 0, nullptr, "localhost"), nullptr);
        EXPECT_EQ(mbedtls_ssl_get_ciphersuite_id(
                      mbedtls_ssl_get_ciphersuite(static_cast<mbedtls_ssl_context *>(nc.tls))),
                  0x35);
        close_chan(nc);
    }
    // This server offers only an ECDHE-RSA GCM suite. The forced name must make the handshake
    // fail. "RC4-SHA" must still connect, so that name does not narrow the offer. Because conf is
    // shared, that success also shows the earlier forced sessions left no restriction on the
    // configuration.
    for (const char *name : {"aes_256_ecb", "RC4-SHA"}) {
        child_proc srv(s_server("-rev -cipher ECDHE-RSA-AES128-GCM-SHA256"));
        int port = srv.accept_port();
        net_chan nc{};
        open_chan(nc, port);
        bool forced = strcmp(name, "aes_256_ecb") == 0;
        EXPECT_EQ(ssl_cli_connect2(conf, &nc, name, 0, nullptr, "localhost") != nullptr, !forced)
            << name;
        close_chan(nc);
    }
    ssl_cli_conf_free(conf);
}

// A TCP peer that closes during the handshake, however it closes, ends the handshake with the
// connection-EOF code (worth a retry): at once (an end of stream, or a reset when the greeting
// came first), with an abortive close after the greeting arrived (a reset), with one before the
// client starts (the greeting's send meets the reset), or by ending its sending side (an end of
// stream).
TEST_F(SslCli, PeerClosingDuringHandshakeGivesRetryCode) {
    // Each mode runs once, with its own listener, peer thread, pipes and configuration.
    enum class close_how { at_once, after_greeting, reset_first, shut_sending };
    for (close_how how : {close_how::at_once, close_how::after_greeting, close_how::reset_first,
                          close_how::shut_sending}) {
        SCOPED_TRACE(static_cast<int>(how));
        // A raw listener on a loopback port chosen by the OS. os_socket_local writes the assigned
        // port back into a.
        os_socket l = os_socket_init(OS_SOCKET_TCP, OS_IPADDR_FAMILY_IPV4);
        os_ipaddr a{};
        os_ipaddr_set(&a, "127.0.0.1", 0, OS_IPADDR_FAMILY_IPV4);
        ASSERT_TRUE(os_socket_bind(l, &a) && os_socket_listen(l, 4));
        os_socket_local(l, &a);
        // go_pipe tells the peer that the client's connect has returned. done_pipe tells it that
        // the client has seen the end of stream.
        int done_pipe[2], go_pipe[2];
        ASSERT_EQ(pipe(done_pipe), 0);
        ASSERT_EQ(pipe(go_pipe), 0);
        std::thread t([&] {
            os_socket_wait(os_socket_fd(l) + 1, OS_POLLER_EVENT_READ, -1);
            os_socket c = os_socket_accept(l, nullptr);
            if (!c) return;
            pollfd p{os_socket_fd(c), POLLIN, 0};
            char b;
            // after_greeting waits until the client's first handshake bytes are readable. It never
            // reads them, and unread data also turns the close into a reset.
            if (how == close_how::after_greeting) poll(&p, 1, -1);
            // Not before the client's connect has finished, which a reset would fail.
            if (how == close_how::reset_first) (void)!read(go_pipe[0], &b, 1);
            if (how == close_how::after_greeting || how == close_how::reset_first) {
                // An abortive close: a reset and no end of stream.
                linger lg{1, 0};
                setsockopt(os_socket_fd(c), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            }
            if (how == close_how::shut_sending) {
                shutdown(os_socket_fd(c), SHUT_WR);
                // Open until the client has seen the end, so that no reset follows.
                (void)!read(done_pipe[0], &b, 1);
            }
            os_socket_exit(c);
        });
        ssl_cli_conf *conf = ssl_cli_conf_new2(f("ca.crt").c_str());
        net_chan nc{};
        open_chan(nc, os_ipaddr_port(&a));
        (void)!write(go_pipe[1], "x", 1);
        if (how == close_how::reset_first && nc.obj) {
            // The reset has arrived once the socket reports it.
            pollfd p{os_socket_fd(static_cast<os_socket>(nc.obj)), POLLIN, 0};
            poll(&p, 1, -1);
        }
        int32_t code = 0;
        EXPECT_EQ(ssl_cli_connect2(conf, &nc, nullptr, 0, &code, "localhost"), nullptr);
        // All four modes must give the same connection-EOF code, whatever the peer did.
        EXPECT_EQ(code, -52);
        (void)!write(done_pipe[1], "x", 1);
        t.join();
        // All four pipe ends are closed each round so the four rounds leave no descriptors open.
        for (int fd : {done_pipe[0], done_pipe[1], go_pipe[0], go_pipe[1]})
            close(fd);
        close_chan(nc);
        os_socket_exit(l);
        ssl_cli_conf_free(conf);
    }
}

TEST_F(SslCli, QuietPeerTimesOutWithoutEndingTheSession) {
    child_proc srv(s_server("-rev"));
    int port = srv.accept_port();
    ssl_cli_conf *conf = ssl_cli_conf_new2(f("ca.crt").c_str());
    net_chan nc{};
    open_chan(nc, port);
    // The shorter connect variant takes the configuration, the channel, a null third argument and
    // the host name.
    ASSERT_NE(ssl_cli_connect(conf, &nc, nullptr, "localhost"), nullptr);
    nc.io_timeout = 400;
    char buf[16];
    uint64_t t0 = os_get_tick_ms();
    // Nothing has been written, so the echo server has nothing to send. The read must wait out the
    // 400 ms, return 0 rather than -1, set code -40, and leave eof at 0.
    EXPECT_EQ(net_ssl_read_proc(&nc, buf, 4), 0);
    EXPECT_GE(os_get_tick_ms() - t0, 400u);
    EXPECT_EQ(nc.err.code, -40);
    EXPECT_EQ(nc.eof, 0);
    // The session still works afterwards.
    nc.io_timeout = 30000;
    ASSERT_EQ(net_ssl_write_proc(&nc, "ab\n", 3), 3);
    ASSERT_EQ(net_ssl_read_proc(&nc, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "ba\n");
    close_chan(nc);
    ssl_cli_conf_free(conf);
}

TEST_F(SslCli, AbortEndsBlockedRead) {
    child_proc srv(s_server("-rev"));
    int port = srv.accept_port();
    ssl_cli_conf *conf = ssl_cli_conf_new2(f("ca.crt").c_str());
    net_chan nc{};
    open_chan(nc, port);
    ASSERT_NE(ssl_cli_connect(conf, &nc, nullptr, "localhost"), nullptr);
    std::atomic<bool> started{false};
    // The flag only guarantees the abort comes after the main thread sets started. The abort may
    // land before the read blocks or during it, and either way the read must return -1 with code
    // -70.
    std::thread t([&] {
        while (!started.load())
            std::this_thread::yield();
        nc.abort.store(NET_ABORT_SET);
    });
    char buf[4];
    started.store(true);
    EXPECT_EQ(net_ssl_read_proc(&nc, buf, 4), -1);
    EXPECT_EQ(nc.err.code, -70);
    t.join();
    // The abort flag is cleared before the channel is torn down.
    nc.abort.store(0);
    close_chan(nc);
    ssl_cli_conf_free(conf);
}

// Our server side against openssl s_client, which verifies it.
TEST_F(SslCli, ServerSessionVerifiedByOpensslClient) {
    // The server configuration uses the certificate chain file. The s_client options below verify
    // that chain up to ca.crt and check the name localhost.
    ssl_srv_conf *sc = ssl_srv_conf_new(f("srv_chain.crt").c_str(), f("srv.key").c_str());
    ASSERT_NE(sc, nullptr);
    os_socket l = os_socket_init(OS_SOCKET_TCP, OS_IPADDR_FAMILY_IPV4);
    os_ipaddr a{};
    os_ipaddr_set(&a, "127.0.0.1", 0, OS_IPADDR_FAMILY_IPV4);
    ASSERT_TRUE(os_socket_bind(l, &a) && os_socket_listen(l, 4));
    os_socket_local(l, &a);
    std::string got;
    std::thread t([&] {
        os_socket_wait(os_socket_fd(l) + 1, OS_POLLER_EVENT_READ, -1);
        net_chan nc{};
        nc.obj = os_socket_accept(l, nullptr);
        nc.io_timeout = 30000;
        // If accept or the server handshake fails, the thread returns and got stays empty, which
        // fails the check on got below.
        if (!nc.obj || !ssl_srv_new(sc, &nc)) return;
        char buf[3];
        // The session reads exactly three bytes before replying. That matches "hi\n" from printf,
        // and -ign_eof keeps s_client reading after its input ends so it can receive "ok".
        if (net_ssl_read_proc(&nc, buf, 3) == 3) got.assign(buf, 3);
        net_ssl_write_proc(&nc, "ok\n", 3);
        ssl_srv_close(static_cast<mbedtls_ssl_context *>(nc.tls));
        os_socket_exit((os_socket)nc.obj);
    });
    int st = -1;
    std::string out = run("printf 'hi\\n' | openssl s_client -connect 127.0.0.1:" +
                              std::to_string(os_ipaddr_port(&a)) + " -CAfile " + f("ca.crt") +
                              " -verify_return_error -verify_hostname localhost -quiet"
                              " -ign_eof 2>&1",
                          &st);
    // run() returns only when s_client exits, which is after the server closes, so the join does
    // not wait on a live session.
    t.join();
    EXPECT_EQ(got, "hi\n");
    EXPECT_NE(out.find("ok"), std::string::npos) << out;
    // -verify_return_error makes s_client exit non-zero on any verification failure, so a zero
    // status means chain and name were accepted.
    EXPECT_EQ(st, 0) << out;
    os_socket_exit(l);
    ssl_srv_conf_free(sc);
}

TEST_F(SslCli, ServerConfigurationFailures) {
    // Each of the three failures (missing certificate, missing key, key not matching the
    // certificate) makes the constructor return null.
    EXPECT_EQ(ssl_srv_conf_new(f("none.crt").c_str(), f("srv.key").c_str()), nullptr);
    EXPECT_EQ(ssl_srv_conf_new(f("srv.crt").c_str(), f("none.key").c_str()), nullptr);
    // A key that does not belong to the certificate.
    EXPECT_EQ(ssl_srv_conf_new(f("srv.crt").c_str(), f("ca.key").c_str()), nullptr);
}

// PKCS #1 v1.5 against openssl pkeyutl in both directions.
class TlsRsa : public ::testing::Test {
  protected:
    // A fresh 2048-bit key is made for each test in its own directory, with the public half
    // written separately for the -pubin operations.
    void SetUp() override {
        ASSERT_EQ(run("cd " + shq(dir.path()) +
                      " && openssl genrsa -out k.pem 2048 2>/dev/null"
                      " && openssl rsa -in k.pem -pubout -out pub.pem 2>/dev/null && echo ok"),
                  "ok\n");
        mbedtls_pk_init(&pk);
        ASSERT_EQ(mbedtls_pk_parse_keyfile(&pk, dir.file("k.pem").c_str(), nullptr), 0);
        rsa = mbedtls_pk_rsa(pk);
        // k is the modulus length in bytes, 256 for this key size, and is also the length of every
        // ciphertext and signature.
        k = mbedtls_rsa_get_len(rsa);
    }
    void TearDown() override { mbedtls_pk_free(&pk); }
    std::string pkeyutl(const std::string &op, const std::string &in) {
        write_all(dir.file("in"), in);
        int st = -1;
        run("openssl pkeyutl " + op + " -pkeyopt rsa_padding_mode:pkcs1 -in " + dir.file("in") +
                " -out " + dir.file("out") + " 2>/dev/null",
            &st);
        // "<failed>" marks a failed openssl run so that the comparisons below report a mismatch
        // instead of comparing stale output.
        return st == 0 ? read_all(dir.file("out")) : "<failed>";
    }
    std::string key() { return " -inkey " + dir.file("k.pem"); }
    std::string pub() { return " -pubin -inkey " + dir.file("pub.pem"); }
    temp_dir dir{"ktbd_rsa"};
    mbedtls_pk_context pk;
    mbedtls_rsa_context *rsa = nullptr;
    size_t k = 0;
};

TEST_F(TlsRsa, MatchesOpenssl) {
    std::string msg = "block device key material";
    uint8_t out[512];
    // n is in/out: the caller sets it to the buffer capacity, and a successful call replaces it
    // with the output length.
    size_t n = sizeof out;
    auto *in = reinterpret_cast<const uint8_t *>(msg.data());
    // Ours encrypts, openssl decrypts.
    ASSERT_EQ(tls_rsa_pub_encrypt(rsa, out, &n, in, msg.size()), 0);
    ASSERT_EQ(n, k);
    EXPECT_EQ(pkeyutl("-decrypt" + key(), std::string((char *)out, n)), msg);
    // Openssl encrypts, ours decrypts.
    std::string c = pkeyutl("-encrypt" + pub(), msg);
    ASSERT_EQ(c.size(), k);
    n = sizeof out;
    ASSERT_EQ(tls_rsa_priv_decrypt(rsa, out, &n, (const uint8_t *)c.data(), c.size()), 0);
    EXPECT_EQ(std::string((char *)out, n), msg);
    // Type 1 blocks are deterministic: ours must equal openssl's signature over the raw data.
    n = sizeof out;
    ASSERT_EQ(tls_rsa_priv_encrypt(rsa, out, &n, in, msg.size()), 0);
    std::string sig((char *)out, n);
    EXPECT_EQ(sig, pkeyutl("-sign" + key(), msg));
    // -verifyrecover returns the data carried in our signature, checking our block format from
    // openssl's side.
    EXPECT_EQ(pkeyutl("-verifyrecover" + pub(), sig), msg);
    n = sizeof out;
    // The public-key decryption of the same block must recover the message, closing the loop with
    // our own code.
    ASSERT_EQ(tls_rsa_pub_decrypt(rsa, out, &n, (const uint8_t *)sig.data(), sig.size()), 0);
    EXPECT_EQ(std::string((char *)out, n), msg);
}

TEST_F(TlsRsa, SizeLimitsAndBadBlocks) {
    std::vector<uint8_t> in(k, 0x41);
    uint8_t out[512];
    size_t n = sizeof out;
    // PKCS #1 v1.5 padding needs at least 11 bytes, so k - 10 input bytes are too many for both
    // block types; k - 11 is the largest accepted, e.g. 245 for k = 256.
    EXPECT_EQ(tls_rsa_pub_encrypt(rsa, out, &n, in.data(), k - 10), -1);
    EXPECT_EQ(tls_rsa_priv_encrypt(rsa, out, &n, in.data(), k - 10), -1);
    n = sizeof out;
    ASSERT_EQ(tls_rsa_pub_encrypt(rsa, out, &n, in.data(), k - 11), 0);
    EXPECT_EQ(pkeyutl("-decrypt" + key(), std::string((char *)out, n)), std::string(k - 11, 'A'));
    // A capacity of k - 1 is refused even for a four-byte message, since the output is always k
    // bytes.
    n = k - 1; // output capacity below k
    EXPECT_EQ(tls_rsa_pub_encrypt(rsa, out, &n, in.data(), 4), -1);
    // A damaged ciphertext and a signature block offered for decryption are refused.
    n = sizeof out;
    ASSERT_EQ(tls_rsa_pub_encrypt(rsa, out, &n, in.data(), 16), 0);
    // One bit flipped in the middle of the ciphertext must make the padding check fail.
    out[k / 2] ^= 1;
    size_t m = sizeof out;
    uint8_t plain[512];
    EXPECT_EQ(tls_rsa_priv_decrypt(rsa, plain, &m, out, k), -1);
    n = sizeof out;
    ASSERT_EQ(tls_rsa_priv_encrypt(rsa, out, &n, in.data(), 16), 0);
    m = sizeof out;
    // A block made by private-key encryption is the signature type, and decryption must refuse it.
    EXPECT_EQ(tls_rsa_priv_decrypt(rsa, plain, &m, out, k), -1);
    m = sizeof out;
    // An input one byte longer than k is refused.
    EXPECT_EQ(tls_rsa_pub_decrypt(rsa, plain, &m, out, k + 1), -1);
}

TEST(TlsRand, FillsFromSystemSource) {
    uint8_t a[64] = {}, b[64] = {};
    // A null first argument is accepted. Two 64-byte fills must differ.
    ASSERT_EQ(tls_rand_fill(nullptr, a, sizeof a), 0);
    ASSERT_EQ(tls_rand_fill(nullptr, b, sizeof b), 0);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
}

TEST(TlsSuites, DumpListsLibrarySuites) {
    log_capture cap;
    // At log level 8 the dump is captured, and one suite must appear in bracketed form.
    log2_set_level(nullptr, 8);
    ssl_ciphersuite_dump();
    EXPECT_TRUE(cap.has_text("[TLS-RSA-WITH-AES-256-CBC-SHA]"));
}

} // namespace
