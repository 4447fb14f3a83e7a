// The remote file client against the test server (tests/libktcli/ktsd_fake.py), which is
// written from the wire protocol alone, over TCP and TLS.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ktsd_fake.h"
#include "libktcli/ktsd_session.h"
#include "libktcli/ktsd/ktsd_cli.h"
#include "libpack/pack_ex.h"
#include "libssl/polarssl/ssl_cli.h"

using ktsd_test::session;
using test_util::ktsd_fake;
using test_util::temp_dir;

namespace {

// The test server's file content: byte i is (7 i + 3) mod 256.
uint8_t pattern_byte(size_t i) {
    // Byte 50000, for example, is 350003 mod 256 = 51. The mask keeps the low eight bits.
    return static_cast<uint8_t>((i * 7 + 3) & 0xFF);
}

class KtsdClient : public ::testing::Test {
  protected:
    temp_dir dir{"ktsd_cli"};
    verr_info err{};
    std::unique_ptr<ktsd_fake> srv;

    // The old server is dropped first, before a new one starts. req.log is emptied so that
    // requests of an earlier case cannot match.
    void start(const std::string &args) {
        srv.reset();
        test_util::write_all(dir.file("req.log"), "");
        srv = std::make_unique<ktsd_fake>(args, dir.file("req.log"));
        // A port of 0 or less means the server did not start, and its output is shown.
        ASSERT_GT(srv->port(), 0) << srv->output();
    }
    // cred must carry its own trailing '@', as in "bob:p%40ss@". The query is appended only when
    // it is not empty.
    std::string url(const std::string &path, const std::string &query = "",
                    const std::string &cred = "", const char *scheme = "ktp") {
        std::string u =
            std::string(scheme) + "://" + cred + "127.0.0.1:" + std::to_string(srv->port()) + path;
        return query.empty() ? u : u + "?" + query;
    }
    // The session wrapper owns the returned handle, and failures are written to err.
    session connect(const std::string &u) {
        return session(ktsd_cli_connect(u.c_str(), nullptr, &err));
    }
};

TEST_F(KtsdClient, ReadWriteSeekAndInfo) {
    start("--file /disk=100000");
    session s = connect(url("/"));
    ASSERT_TRUE(s) << verr_info_str(&err);
    EXPECT_STREQ(s->srv_ver, "1.8.7");
    EXPECT_TRUE(s->block_size == KTSD_BS_FAST || s->block_size == KTSD_BS_DEFAULT ||
                s->block_size == KTSD_BS_SLOW)
        << s->block_size;
    // Without a pack parameter the connection settles on LZ4.
    EXPECT_EQ(s->pack.pack_type, ZCOMP_LZ4);
    ktsd_file *f = ktsd_cli_open(s.get(), "/disk", 0);
    ASSERT_NE(f, nullptr) << verr_info_str(&err);
    EXPECT_EQ(ktsd_cli_get_size(f), 100000);
    // Small chunks make every transfer below take several requests.
    s->block_size = 4096;
    std::vector<uint8_t> buf(10000);
    ASSERT_EQ(ktsd_cli_pread(f, buf.data(), 10000, 50000), 10000);
    for (size_t i = 0; i < buf.size(); i++)
        ASSERT_EQ(buf[i], pattern_byte(50000 + i)) << i;
    // A positional read still moves the handle to its end: 50000 + 10000.
    EXPECT_EQ(f->pos, 60000);
    // Reading past the end stops at the short chunk.
    EXPECT_EQ(ktsd_cli_pread(f, buf.data(), 10000, 95000), 5000);
    std::vector<uint8_t> w(9000);
    for (size_t i = 0; i < w.size(); i++)
        w[i] = static_cast<uint8_t>(i * 13);
    // Bytes 1000 to 9999 are written and read back to show the server kept them.
    ASSERT_EQ(ktsd_cli_pwrite(f, w.data(), 9000, 1000), 9000);
    std::vector<uint8_t> back(9000);
    ASSERT_EQ(ktsd_cli_pread(f, back.data(), 9000, 1000), 9000);
    EXPECT_EQ(back, w);
    EXPECT_EQ(ktsd_cli_seek(f, 10, SEEK_SET), 10);
    EXPECT_EQ(ktsd_cli_seek(f, 5, SEEK_CUR), 15);
    EXPECT_EQ(ktsd_cli_get_offset(f), 15);
    // Offset -1 reads at the handle's position with the plain read command.
    srv->clear_log();
    ASSERT_EQ(ktsd_cli_pread(f, back.data(), 100, -1), 100);
    EXPECT_EQ(back[0], pattern_byte(15));
    // Exactly one plain read command goes out, with no seek before it.
    EXPECT_EQ(srv->matching("CMD 12 ").size(), 1u);
    EXPECT_EQ(ktsd_cli_flush(f), 0);
    // Shrinking the file to 2048 shows in both the size call and fstat.
    ASSERT_EQ(ktsd_cli_set_length(f, 2048), 0);
    EXPECT_EQ(ktsd_cli_get_size(f), 2048);
    ktsd_stat st{};
    ASSERT_EQ(ktsd_cli_fstat(f, &st), 0);
    EXPECT_EQ(st.len, 2048);
    // time_write_ns and st_blksize are the values the test server reports.
    EXPECT_EQ(st.time_write_ns, 2);
    EXPECT_EQ(st.st_blksize, 4096);
    EXPECT_EQ(ktsd_cli_close(f), 0);
    // Closing takes the handle out of the session's list of open files.
    EXPECT_TRUE(s->files->empty());
}

TEST_F(KtsdClient, CompressedPassThrough) {
    start("--file /disk=8192");
    session s = connect(url("/"));
    ASSERT_TRUE(s) << verr_info_str(&err);
    ktsd_file *f = ktsd_cli_open(s.get(), "/disk", 0);
    ASSERT_NE(f, nullptr);
    // The compressed buffer is twice the block size, so even an incompressible block fits.
    std::vector<uint8_t> z(2 * 4096), plain(4096);
    uint32_t zlen = 0;
    // The call returns the plain length 4096 and stores the compressed length in zlen. The block
    // covers bytes 4096 to 8191.
    ASSERT_EQ(ktsd_cli_preadz(f, z.data(), 4096, &zlen, 4096), 4096);
    zcomp_handle *h = zcomp_open("lz4");
    ASSERT_NE(h, nullptr);
    // The block arrives still compressed; the test unpacks it with the same LZ4 method to check
    // the content.
    ASSERT_EQ(zcomp_unpack(h, z.data(), zlen, plain.data(), 4096), 4096);
    for (size_t i = 0; i < plain.size(); i++)
        ASSERT_EQ(plain[i], pattern_byte(4096 + i));
    // The same compressed block written back at offset 0 lands unchanged.
    ASSERT_EQ(ktsd_cli_pwritez(f, z.data(), 4096, zlen, 0), 4096);
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(ktsd_cli_pread(f, back.data(), 4096, 0), 4096);
    // Offset 0 now holds the bytes that were at 4096, so the server unpacked the block on write.
    EXPECT_EQ(back, plain);
    zcomp_close(h);
}

TEST_F(KtsdClient, PackNoneAndUnknownMethod) {
    start("--file /disk=4096");
    // pack=none turns compression off, and the open file reports the same method.
    session s = connect(url("/", "pack=none"));
    ASSERT_TRUE(s) << verr_info_str(&err);
    EXPECT_EQ(s->pack.pack_type, ZCOMP_NONE);
    ktsd_file *f = ktsd_cli_open(s.get(), "/disk", 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ktsd_cli_pack_id(f), ZCOMP_NONE);
    uint8_t b[16];
    ASSERT_EQ(ktsd_cli_pread(f, b, 16, 0), 16);
    EXPECT_EQ(b[1], pattern_byte(1));
    // An unknown pack method makes connect fail with code -1.
    session bad = connect(url("/", "pack=zzz"));
    EXPECT_FALSE(bad);
    EXPECT_EQ(err.code, -1);
}

// Logins: none needed, version 1 with the password hash, version 2 with the challenge.
TEST_F(KtsdClient, Logins) {
    struct lcase {
        const char *args;
        const char *cred;
        bool ok;
        int32_t code;
    } cases[] = {
        {"", "someone:x@", true, 0},
        {"--user bob --password p@ss", "bob:p%40ss@", true, 0},
        {"--user bob --password p@ss --proto 2", "bob:p%40ss@", true, 0},
        {"--user bob --password p@ss", "bob:wrong@", false, 13},
        {"--user bob --password p@ss --proto 2", "bob:wrong@", false, 13},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        // Each case starts its own server, so the request log holds only this case's logins.
        start(std::string("--file /d=16 ") + c.args);
        test_util::log_capture cap;
        // The '@' in the password travels percent-encoded as %40.
        session s = connect(url("/", "", c.cred));
        EXPECT_EQ(static_cast<bool>(s), c.ok) << verr_info_str(&err);
        // Neither the right nor the wrong password may appear in any log line.
        EXPECT_FALSE(cap.any_contains("p@ss"));
        EXPECT_FALSE(cap.any_contains("wrong"));
        auto logins = srv->matching("CMD 1 ");
        ASSERT_FALSE(logins.empty());
        EXPECT_NE(logins[0].find("user=:"), std::string::npos); // the probe comes first
        if (!c.ok) {
            // 13 is the failed-login code, and the message is fixed text.
            EXPECT_EQ(err.code, c.code);
            EXPECT_STREQ(err.msg, "Wrong user or password");
        }
        if (c.args[0] == 0) {
            EXPECT_EQ(logins.size(), 1u); // credentials never sent
        }
        bool v2 = strstr(c.args, "--proto 2") != nullptr;
        // Only a proto 2 server receives the challenge request, and only once.
        EXPECT_EQ(srv->matching("CMD 90 ").size(), v2 ? 1u : 0u);
    }
}

// A user name or password that holds CR, LF or NUL (percent-encoded in the URL) is refused
// before the client connects: the server sees no login at all.
TEST_F(KtsdClient, LineBreaksInCredentialsAreRefused) {
    start("--file /d=16 --user bob --password pw");
    // Three encode CR LF, LF and NUL as percent escapes, and one holds a raw newline.
    for (const char *cred : {"bob%0d%0aX:pw@", "bob:pw%0a@", "bob%00:pw@", "bob:p\nw@"}) {
        SCOPED_TRACE(cred);
        err = {};
        session s = connect(url("/", "", cred));
        EXPECT_FALSE(s);
        EXPECT_EQ(err.code, KTSD_E_PARAM);
        EXPECT_STREQ(err.msg, "user name or password holds CR, LF or NUL");
    }
    // None of the four attempts reached the server's login.
    EXPECT_TRUE(srv->matching("CMD 1 ").empty());
    // The same credentials without line breaks still connect.
    EXPECT_TRUE(connect(url("/", "", "bob:pw@")));
}

TEST_F(KtsdClient, LoginKeyMatchesSha1sum) {
    char key[KTSD_LKEY_SIZE];
    // The key is the SHA-1 hex digest of "KTBD" followed by user, password and challenge, checked
    // here against sha1sum.
    ASSERT_EQ(ktsd_pwd_build_key("bob", "p@ss", "c0ffee", key, sizeof key), 0);
    std::string ref = test_util::run("printf '%s' 'KTBDbobp@ssc0ffee' | sha1sum | cut -c1-40");
    EXPECT_EQ(std::string(key), test_util::rtrim(ref));
    char hash[64];
    // The stored hash is "{SHA}" plus base64 of the password's SHA-1 digest. An empty password
    // gives an empty hash.
    ASSERT_EQ(ktsd_pwd_hash("p@ss", hash, sizeof hash), 0);
    std::string py = test_util::py(
        "import "
        "base64,hashlib;print('{SHA}'+base64.b64encode(hashlib.sha1(b'p@ss').digest()).decode())");
    EXPECT_EQ(std::string(hash), py);
    ASSERT_EQ(ktsd_pwd_hash("", hash, sizeof hash), 0);
    EXPECT_STREQ(hash, "");
}

// Version gates: positional commands from 1.6.4, a seek first before that.
TEST_F(KtsdClient, PositionalCommandsByVersion) {
    for (const char *ver : {"1.6.3", "1.6.4"}) {
        SCOPED_TRACE(ver);
        start(std::string("--file /d=65536 --ver ") + ver);
        session s = connect(url("/"));
        ASSERT_TRUE(s) << verr_info_str(&err);
        ktsd_file *f = ktsd_cli_open(s.get(), "/d", 0);
        ASSERT_NE(f, nullptr);
        // 1000-byte blocks split the 3000-byte read into three requests.
        s->block_size = 1000;
        srv->clear_log();
        std::vector<uint8_t> b(3000);
        ASSERT_EQ(ktsd_cli_pread(f, b.data(), 3000, 500), 3000);
        EXPECT_EQ(b[0], pattern_byte(500));
        EXPECT_EQ(b[2999], pattern_byte(3499));
        bool old = strcmp(ver, "1.6.3") == 0;
        // Before 1.6.4 the read is one seek to 500 followed by three plain reads. From 1.6.4 it is
        // three positional reads with no seek, the last at 500 + 2000.
        EXPECT_EQ(srv->matching("CMD 15 ").size(), old ? 1u : 0u);
        EXPECT_EQ(srv->matching("CMD 12 ").size(), old ? 3u : 0u);
        auto p = srv->matching("CMD 29 ");
        ASSERT_EQ(p.size(), old ? 0u : 3u);
        if (!old) {
            EXPECT_NE(p[2].find("offset=2500"), std::string::npos) << p[2];
        }
    }
}

// Server time limits: sent once before the first read and write, clamped to one second, and
// never to a windows server.
TEST_F(KtsdClient, ServerTimeLimits) {
    struct tcase {
        const char *plat;
        const char *query;
        const char *read_text;
        const char *write_text;
    } cases[] = {
        {"linux", "read_timeout=15&write_timeout=8", "14000", "8000"},
        {"linux", "read_timeout=1&write_timeout=1", "1000", "1000"},
        {"windows", "", nullptr, nullptr},
    };
    // Read 15 s goes out as 14000 ms, one second less. Write 8 s goes out as 8000. With both at 1
    // s, the read stays at 1000 instead of 0. A windows server gets neither.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        start(std::string("--file /d=4096 --plat ") + c.plat);
        session s = connect(url("/", c.query));
        ASSERT_TRUE(s) << verr_info_str(&err);
        ktsd_file *f = ktsd_cli_open(s.get(), "/d", 0);
        ASSERT_NE(f, nullptr);
        uint8_t b[64];
        // Two reads and one write are made, yet each limit must be sent once.
        ASSERT_EQ(ktsd_cli_pread(f, b, 64, 0), 64);
        ASSERT_EQ(ktsd_cli_pread(f, b, 64, 0), 64);
        ASSERT_EQ(ktsd_cli_pwrite(f, b, 64, 0), 64);
        auto r = srv->matching("CMD 20 fd=" + std::to_string(f->fd) + " cmd=10100");
        auto w = srv->matching("CMD 20 fd=" + std::to_string(f->fd) + " cmd=10105");
        ASSERT_EQ(r.size(), c.read_text ? 1u : 0u);
        ASSERT_EQ(w.size(), c.write_text ? 1u : 0u);
        if (c.read_text) {
            // the logged data is the text with its NUL
            EXPECT_NE(r[0].find("len=" + std::to_string(strlen(c.read_text) + 1)),
                      std::string::npos);
        }
    }
}

// A misbehaving reply fails the request with a clear error; a reply that was lost, cut or
// unreadable also retires the connection, so that a late reply never answers a later request.
TEST_F(KtsdClient, MisbehavingServer) {
    struct fcase {
        const char *fault;
        const char *query;
        int32_t code;
        bool broken;
    } cases[] = {
        {"kind=magic", "", KTSD_E_DATA, true},
        {"kind=head", "", KTSD_E_DATA, true},
        {"kind=cut", "", KTSD_E_DATA, true},
        {"kind=nofield", "", KTSD_E_DATA, false},
        {"kind=errno,val=5", "", 5, false},
        {"kind=delay,ms=2500,val=twice", "read_timeout=1", KTSD_E_TIMEOUT, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        // The fault hits the second positional read (cmd 29, n=2), so the first read succeeds and
        // the second fails. In the delay case, 2500 ms passes the 1 s read limit.
        start(std::string("--file /d=8192 --fault cmd=29,n=2,") + c.fault);
        session s = connect(url("/", c.query));
        ASSERT_TRUE(s) << verr_info_str(&err);
        ktsd_file *f = ktsd_cli_open(s.get(), "/d", 0);
        ASSERT_NE(f, nullptr);
        uint8_t b[512];
        ASSERT_EQ(ktsd_cli_pread(f, b, 512, 0), 512);
        EXPECT_EQ(ktsd_cli_pread(f, b, 512, 1024), -1);
        EXPECT_EQ(ktsd_cli_last_error(f), c.code) << ktsd_cli_last_error_str(f);
        if (c.code == 5) {
            EXPECT_STREQ(ktsd_cli_last_error_str(f), "injected error");
        }
        memset(b, 0, sizeof b);
        // The third read shows whether the connection lived on. Broken cases retired it, so the
        // read fails with KTSD_E_TIMEOUT; the others read correct data on the same connection.
        int32_t r = ktsd_cli_pread(f, b, 512, 2048);
        if (c.broken) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(ktsd_cli_last_error(f), KTSD_E_TIMEOUT);
        } else {
            ASSERT_EQ(r, 512);
            EXPECT_EQ(b[0], pattern_byte(2048));
        }
    }
}

TEST_F(KtsdClient, DamagedWriteCountsAreErrors) {
    // One fault damages the count in the write reply. With version 1.6.2, pwritex goes out as
    // command 8 code 10108, and the second fault makes its reply the text "abc" instead of a
    // count.
    start("--file /d=8192 --fault cmd=13,n=1,kind=badlen --ver 1.6.2 --fault "
          "cmd=8,code=10108,kind=text,val=abc");
    session s = connect(url("/"));
    ASSERT_TRUE(s) << verr_info_str(&err);
    ktsd_file *f = ktsd_cli_open(s.get(), "/d", 0);
    ASSERT_NE(f, nullptr);
    uint8_t b[100] = {1};
    EXPECT_EQ(ktsd_cli_pwrite(f, b, 100, 0), -1);
    EXPECT_EQ(ktsd_cli_last_error(f), KTSD_E_DATA);
    EXPECT_EQ(ktsd_cli_pwritex(f, 0, 4096, 0), -1);
    EXPECT_EQ(ktsd_cli_last_error(f), KTSD_E_DATA);
}

TEST_F(KtsdClient, OpenFailuresAndErrorClass) {
    start("--file /d=100 --readonly --ver 1.6.6");
    session s = connect(url("/"));
    ASSERT_TRUE(s) << verr_info_str(&err);
    EXPECT_EQ(ktsd_cli_open(s.get(), "/missing", 0), nullptr);
    // The session keeps the server's errno 2 and its text.
    EXPECT_EQ(ktsd_cli_last_error(s.get()), 2);
    EXPECT_STREQ(ktsd_cli_last_error_str(s.get()), "No such file or directory");
    int32_t cls = -1;
    srv->clear_log();
    // The class is worked out on the client side; nothing reaches the server.
    ASSERT_EQ(ktsd_cli_ioctl(s.get(), KTSD_IOCTL_ERR_CLASS, &cls, sizeof cls), 0);
    EXPECT_EQ(cls, 3); // a missing name is neither a media error nor a vanished device
    EXPECT_TRUE(srv->lines().empty());
    // A flag that needs a newer server is refused against 1.6.6 with the upgrade text.
    EXPECT_EQ(ktsd_cli_open(s.get(), "/d", KTSD_OPEN_F_167), nullptr);
    EXPECT_EQ(err.code, KTSD_E_UPGRADE);
    EXPECT_STREQ(err.msg, KTSD_UPGRADE_TEXT);
    // The name-list open is refused as well, without an open command (CMD 10) being sent.
    EXPECT_EQ(ktsd_cli_open(s.get(), "", KTSD_OPEN_NAME_LIST), nullptr);
    EXPECT_STREQ(err.msg, "unkown error=9");
    EXPECT_TRUE(srv->matching("CMD 10 ").empty());
    ktsd_file *f = ktsd_cli_open(s.get(), "/d", 0);
    ASSERT_NE(f, nullptr);
    // --readonly makes set_length fail with the read-only text.
    EXPECT_EQ(ktsd_cli_set_length(f, 10), -1);
    EXPECT_STREQ(ktsd_cli_last_error_str(f), "Read-only file system");
    // A pointer to neither a session nor an open file is reported as an invalid handle.
    int32_t kind = 9;
    EXPECT_EQ(ktsd_cli_last_error_str(&kind), std::string("invalid handle"));
}

TEST_F(KtsdClient, DisconnectClosesOpenFilesThenLogsOut) {
    start("--file /a=10 --file /b=10");
    session s = connect(url("/"));
    ASSERT_TRUE(s);
    ASSERT_NE(ktsd_cli_open(s.get(), "/a", 0), nullptr);
    ASSERT_NE(ktsd_cli_open(s.get(), "/b", 0), nullptr);
    srv->clear_log();
    // release hands ownership to disconnect, so the wrapper does not free the handle again.
    ktsd_cli_disconnect(s.release());
    // Disconnect can return before the server logs the logout, so the test waits for it.
    ASSERT_TRUE(srv->wait_for("CMD 2 "));
    std::vector<std::string> l = srv->lines();
    // Exactly one close per open file, with the logout last.
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].compare(0, 7, "CMD 11 "), 0);
    EXPECT_EQ(l[1].compare(0, 7, "CMD 11 "), 0);
    EXPECT_EQ(l[2].compare(0, 6, "CMD 2 "), 0);
}

TEST_F(KtsdClient, JobsAndContextIoctls) {
    for (const char *ver : {"1.6.0", "1.6.2", "1.6.3"}) {
        SCOPED_TRACE(ver);
        start(std::string("--file /d=100 --ver ") + ver);
        session s = connect(url("/"));
        ASSERT_TRUE(s);
        ktsd_file *f = ktsd_cli_open(s.get(), "/d", 0);
        ASSERT_NE(f, nullptr);
        srv->clear_log();
        uint64_t mask = 0;
        ASSERT_EQ(ktsd_cli_hash_algs(f, &mask), 0);
        // v162 is true for 1.6.2 and 1.6.3.
        bool v163 = strcmp(ver, "1.6.3") == 0, v162 = strcmp(ver, "1.6.0") != 0;
        // 1.6.3 offers bits 0 to 13 (0x3FFF); the older versions offer bits 0 to 9 (1023).
        EXPECT_EQ(mask, v163 ? 0x3FFFu : 1023u);
        // Algorithm 1024 lies outside the older mask, so only 1.6.3 accepts it. The others fail
        // with the upgrade code.
        EXPECT_EQ(ktsd_cli_hash_init(f, 1024, 4096, 0, "") == 0, v163);
        if (!v163) {
            EXPECT_EQ(ktsd_cli_last_error(f), KTSD_E_UPGRADE);
        }
        EXPECT_EQ(ktsd_cli_hash_init(f, 1023, 4096, 1, "st"), 0);
        // 1.6.0 sends the pattern write as command 50. From 1.6.2 it goes as command 8 code 10108.
        EXPECT_EQ(ktsd_cli_pwritex(f, 0, 4096, 8192), 4096);
        EXPECT_EQ(srv->matching("CMD 50 ").size(), v162 ? 0u : 1u);
        auto px = srv->matching("CMD 8 fd=" + std::to_string(f->fd) + " cmd=10108");
        EXPECT_EQ(px.size(), v162 ? 1u : 0u);
        // pwritex_init returns 0 on every version, but only 1.6.2 and later send command 8 code
        // 10109.
        EXPECT_EQ(ktsd_cli_pwritex_init(f, 0, 65536), 0);
        EXPECT_EQ(srv->matching("CMD 8 fd=" + std::to_string(f->fd) + " cmd=10109").size(),
                  v162 ? 1u : 0u);
        char out[64] = "";
        ASSERT_EQ(ktsd_cli_hash_cal(f, -5, 512, out, sizeof out), 0);
        // The test server echoes back the range it received.
        EXPECT_STREQ(out, "ctx:-5\t512");
        // Output cut to the capacity, and the cut length reported.
        int32_t n = 0;
        char small[4];
        ASSERT_EQ(ktsd_cli_ctx_ioctl(f, KTSD_IOCTL2_CHAIN_READ, "abcdefgh", 8, small, 4, &n), 0);
        // The reply is cut to the 4-byte buffer, and n reports 4.
        EXPECT_EQ(n, 4);
        EXPECT_EQ(std::string(small, 4), "abcd");
        EXPECT_EQ(ktsd_cli_chain_write(f, "xy", 2, small, 4), 2);
        EXPECT_EQ(ktsd_cli_hash_get2(f, nullptr, 0), 0);
        // An unknown ioctl fails with error 22.
        EXPECT_EQ(ktsd_cli_ctx_ioctl(f, 99999, nullptr, 0, nullptr, 0, nullptr), -1);
        EXPECT_EQ(ktsd_cli_last_error(f), 22);
    }
}

TEST_F(KtsdClient, TlsVerifiesTheServer) {
    ASSERT_TRUE(test_util::make_pki(dir.path()));
    start("--file /d=70000 --tls " + dir.file("srv.crt") + " " + dir.file("srv.key"));
    // This CA did not sign the server's certificate, so the handshake must fail.
    libssl_ca_file_set(dir.file("other_ca.crt").c_str());
    libssl_exit(); // configurations load their CA file when first made
    session bad = connect(url("/", "", "", "ktps"));
    EXPECT_FALSE(bad);
    libssl_ca_file_set(dir.file("ca.crt").c_str());
    libssl_exit();
    session s = connect(url("/", "", "", "ktps"));
    ASSERT_TRUE(s) << verr_info_str(&err);
    ktsd_file *f = ktsd_cli_open(s.get(), "/d", 0);
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> b(70000);
    ASSERT_EQ(ktsd_cli_pread(f, b.data(), 70000, 0), 70000);
    EXPECT_EQ(b[69999], pattern_byte(69999));
    // Writing the bytes read back at offset 1 shifts the content by one, so byte 1 then holds the
    // pattern's byte 0.
    ASSERT_EQ(ktsd_cli_pwrite(f, b.data(), 70000, 1), 70000);
    ASSERT_EQ(ktsd_cli_pread(f, b.data(), 2, 0), 2);
    EXPECT_EQ(b[1], pattern_byte(0));
    // Clearing the CA file and the configurations keeps later tests from using this test's CA.
    libssl_ca_file_set(nullptr);
    libssl_exit();
}

TEST_F(KtsdClient, ConnectErrors) {
    start("");
    // A port past 65535 is refused as a parameter, before any connection is tried.
    session s(ktsd_cli_connect("ktp://127.0.0.1:99999/", nullptr, &err));
    EXPECT_FALSE(s);
    EXPECT_EQ(err.code, KTSD_E_PARAM);
    test_util::log_capture cap;
    // A read_timeout of 601 is replaced by the 15 s default (15000 ms) instead of failing the
    // connection.
    s = connect(url("/", "read_timeout=601"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->read_timeout, 15000);
}

} // namespace

namespace {

// Recovery: a reply lost after the server ran the request is fetched again (105); a request
// that never arrived is sent again (104); either way the caller sees the right data.
TEST_F(KtsdClient, ReconnectAndReplay) {
    struct rcase {
        const char *fault;
        int32_t attach;
    } cases[] = {
        {"kind=close", KTSD_IOCTL2_ATTACH_CTX_REPLY},
        {"kind=lost", KTSD_IOCTL2_ATTACH_CTX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        start(std::string("--file /d=8192 --fault cmd=29,n=2,") + c.fault);
        session s = connect(url("/"));
        ASSERT_TRUE(s) << verr_info_str(&err);
        // Enabling reconnection gives a nonzero session id, which identifies the session when it
        // attaches again.
        ASSERT_EQ(ktsd_cli_enable_reconnect(s.get()), 0) << verr_info_str(&err);
        EXPECT_NE(s->session_id, 0u);
        ktsd_file *f = ktsd_cli_open(s.get(), "/d", 0);
        ASSERT_NE(f, nullptr);
        uint8_t b[256];
        ASSERT_EQ(ktsd_cli_pread(f, b, 256, 0), 256);
        ASSERT_EQ(ktsd_cli_pread(f, b, 256, 1000), 256) << verr_info_str(&err);
        EXPECT_EQ(b[0], pattern_byte(1000));
        EXPECT_EQ(b[255], pattern_byte(1255));
        // Recovery attaches exactly once on fd 0. With close, the reply is fetched again; with
        // lost, the request is sent again.
        EXPECT_EQ(srv->matching("CMD 8 fd=0 cmd=" + std::to_string(c.attach)).size(), 1u);
        // The session goes on with matching request counts.
        ASSERT_EQ(ktsd_cli_pread(f, b, 256, 4000), 256);
        EXPECT_EQ(b[0], pattern_byte(4000));
        // The later read succeeds, and the session is not marked broken.
        EXPECT_EQ(s->broken, 0);
    }
}

TEST_F(KtsdClient, EmptyRequestFrameBytes) {
    start("");
    session s = connect(url("/"));
    ASSERT_TRUE(s);
    ktsd_cli_disconnect(s.release());
    // Waits for the logout before reading its raw bytes.
    ASSERT_TRUE(srv->wait_for("CMD 2 "));
    // the logout carries no fields: "KT", version 1, command 2, an empty root table
    EXPECT_NE(srv->matching("CMD 2 ")[0].find("raw=4b54010202000004"), std::string::npos);
}

} // namespace

namespace {

// Each job request goes out as one text: the opening ones start with the descriptor in hex and
// end with the saved state, which may not make the text longer than the request allows (then
// nothing is sent); the range ones carry the offset and the length.
TEST_F(KtsdClient, JobRequestTexts) {
    start("--file /d=100");
    session s = connect(url("/"));
    ASSERT_TRUE(s);
    ktsd_file *f = ktsd_cli_open(s.get(), "/d", 0);
    ASSERT_NE(f, nullptr);
    char fd[32];
    // The descriptor in lowercase hex without a prefix, which is how the opening texts start.
    snprintf(fd, sizeof fd, "%llx", static_cast<unsigned long long>(f->fd));
    // 8440 bytes of state make an opening text longer than a request allows.
    const std::string too_long(8440, 's');
    char out[64];
    struct row {
        const char *what;
        std::function<int()> call;
        int cmd, code, result;
        std::string text;
    };
    // Fields are tab-separated and numbers are sent as given. 1 << 40 appears as 1099511627776,
    // the digest index as unsigned 4294967295, and the limits unchanged as 1500 and -2.
    const row rows[] = {
        {"hash init", [&] { return ktsd_cli_hash_init(f, 7, 512, 2, "st"); }, 8, 10103, 0,
         std::string(fd) + "\t7\t512\t2\tst"},
        {"hash init, no state", [&] { return ktsd_cli_hash_init(f, 7, 512, 0, nullptr); }, 8, 10103,
         0, std::string(fd) + "\t7\t512\t0\t"},
        {"hash init, state too long",
         [&] { return ktsd_cli_hash_init(f, 7, 512, 0, too_long.c_str()); }, 8, 10103, -1,
         "<none>"},
        {"count init", [&] { return ktsd_cli_bcount_init(f, -3, 4096, -1, "c"); }, 8, 10106, 0,
         std::string(fd) + "\t-3\t4096\t-1\tc"},
        {"count init, state too long",
         [&] { return ktsd_cli_bcount_init(f, 1, 4096, 0, too_long.c_str()); }, 8, 10106, -1,
         "<none>"},
        {"hash range", [&] { return ktsd_cli_hash_cal(f, -5, 9, out, sizeof out); }, 8, 10104, 0,
         "-5\t9"},
        {"count range", [&] { return ktsd_cli_bcount_cal(f, 1LL << 40, 1, out, sizeof out); }, 8,
         10107, 0, "1099511627776\t1"},
        {"digest", [&] { return ktsd_cli_hash_get(f, 4294967295u, out, sizeof out); }, 8, 10105, 0,
         "4294967295"},
        {"pattern init", [&] { return ktsd_cli_pwritex_init(f, 3, 65536); }, 8, 10109, 0,
         std::string(fd) + "\t3\t65536"},
        {"read limit", [&] { return ktsd_cli_set_fd_read_timeout(f, 1500); }, 20, 10100, 0, "1500"},
        {"write limit", [&] { return ktsd_cli_set_fd_write_timeout(f, -2); }, 20, 10105, 0, "-2"},
    };
    for (const row &r : rows) {
        srv->clear_log();
        // The log is cleared before each row, so sent_text sees only that row's request.
        EXPECT_EQ(r.call(), r.result) << r.what;
        EXPECT_EQ(srv->sent_text(r.cmd, r.code), r.text) << r.what;
    }
}

} // namespace
