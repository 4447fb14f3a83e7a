// The remote file driver through the block layer, against the protocol-only test server
// (tests/libktcli/ktsd_fake.py) over TCP and TLS.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/ktsd_fake.h"
#include "libblock/bd_dev.h"
#include "libblock/bd_ktsd.h"
#include "libblock/block.h"
#include "libktcli/client/kt_conf.h"
#include "libpack/pack_ex.h"
#include "libpal/os/os_file.h"
#include "libssl/polarssl/ssl_cli.h"

using test_util::ktsd_fake;

namespace {

uint8_t pattern_byte(size_t i) {
    // The content the tests expect the fake server's files to hold at byte i.
    return static_cast<uint8_t>((i * 7 + 3) & 0xFF);
}

struct dev_closer {
    // dev_ptr closes the device when it leaves scope. A failed open gives a null pointer, for
    // which unique_ptr calls no deleter.
    void operator()(bd_dev *d) const { bd_close(d); }
};
using dev_ptr = std::unique_ptr<bd_dev, dev_closer>;

class KtsdDriver : public ::testing::Test {
  protected:
    test_util::temp_dir dir{"bd_ktsd"};
    verr_info err{};
    std::unique_ptr<ktsd_fake> srv;
    void start(const std::string &args) {
        srv = std::make_unique<ktsd_fake>(args, dir.file("req.log"));
        // Only a positive port shows that the server came up; otherwise its output is printed.
        ASSERT_GT(srv->port(), 0) << srv->output();
    }
    std::string str(const std::string &path, const char *scheme = "ktp",
                    const std::string &cred = "") {
        return std::string(scheme) + "://" + cred + "127.0.0.1:" + std::to_string(srv->port()) +
               path;
    }
    dev_ptr open(const std::string &s, uint32_t flags = OS_O_RW) {
        return dev_ptr(bd_open2s(s.c_str(), flags, 0, &err));
    }
};

TEST(KtsdProbe, Schemes) {
    EXPECT_EQ(bdrv_ktsd_probe("ktp://h/p", 0, nullptr), 0);
    EXPECT_EQ(bdrv_ktsd_probe("ktps://h/p", 0, nullptr), 0);
    EXPECT_NE(bdrv_ktsd_probe("ktpx://h/p", 0, nullptr), 0);
    EXPECT_NE(bdrv_ktsd_probe("/ktp://", 0, nullptr), 0);
    EXPECT_STREQ(bd_probe_drv_name("ktp://127.0.0.1/disk"), "ktsd");
    EXPECT_STREQ(bd_probe_drv_name("ktps://127.0.0.1/disk"), "ktsd");
}

TEST_F(KtsdDriver, ReadWriteAndIoctls) {
    start("--file /disk.img=1048576 --kind 2");
    dev_ptr d = open(str("/disk.img"));
    ASSERT_TRUE(d) << err.msg;
    EXPECT_EQ(bd_size(d.get()), 1048576);
    EXPECT_EQ(d->sector_size, 512u);
    std::vector<uint8_t> b(300000);
    // This read ends at byte 1000000, inside the 1 MiB file, and every 997th byte is checked
    // against the pattern.
    ASSERT_EQ(bd_pread(d.get(), b.data(), 300000, 700000), 300000);
    for (size_t i = 0; i < b.size(); i += 997)
        ASSERT_EQ(b[i], pattern_byte(700000 + i)) << i;
    std::vector<uint8_t> w(5000, 0x5A);
    ASSERT_EQ(bd_pwrite(d.get(), w.data(), 5000, 123), 5000);
    // Reading one byte on each side of the write at 123 shows both neighbours still hold the
    // pattern: b[0] is byte 122 and b[5001] is byte 5123.
    ASSERT_EQ(bd_pread(d.get(), b.data(), 5002, 122), 5002);
    EXPECT_EQ(b[0], pattern_byte(122));
    EXPECT_EQ(b[1], 0x5A);
    EXPECT_EQ(b[5000], 0x5A);
    EXPECT_EQ(b[5001], pattern_byte(5123));
    // Driver ioctls: nothing to write back, the codec, the 1.8.2 capability, information.
    srv->clear_log();
    EXPECT_EQ(bd_ioctl(d.get(), BD_IOCTL_FLUSH_STATE, nullptr, 0), 0);
    // A flush sends nothing to the server, so the log stays empty.
    EXPECT_TRUE(srv->lines().empty());
    uint32_t v = 9;
    ASSERT_EQ(bd_ioctl(d.get(), BD_IOCTL_GET_ZMETHOD, &v, sizeof v), 0);
    EXPECT_EQ(v, static_cast<uint32_t>(ZCOMP_LZ4));
    EXPECT_EQ(bd_sync(d.get()), 0);
    // The sync goes out as exactly one request of the kind logged as CMD 14.
    EXPECT_EQ(srv->matching("CMD 14 ").size(), 1u);
    bd_seek_param sp{0, 4096, 0};
    ASSERT_EQ(bd_ioctl(d.get(), BD_IOCTL_SEEK, &sp, sizeof sp), 0);
    EXPECT_EQ(sp.result, 4096u);
    bd_dev_info info{};
    ASSERT_EQ(bdrv_ktsd_ioctl(d.get(), d->priv, BD_IOCTL_DEV_INFO, &info, sizeof info), 0);
    EXPECT_EQ(info.size, 1048576u);
    // The seek to 4096 is seen afterwards as the position in the device information.
    EXPECT_EQ(info.pos, 4096u);
    EXPECT_STREQ(info.text, "fake /disk.img");
    uint64_t mask = 0;
    ASSERT_EQ(bdrv_ktsd_ioctl(d.get(), d->priv, BD_IOCTL_HASH_ALGS, &mask, sizeof mask), 0);
    EXPECT_EQ(mask, 0x3FFFu);
    // An unknown code fails with -37 in the handle's record and is logged.
    test_util::log_capture cap;
    // Code 77 is unknown to the driver.
    EXPECT_EQ(bdrv_ktsd_ioctl(d.get(), d->priv, 77, nullptr, 0), -1);
    EXPECT_EQ(d->errp.code, -37);
    EXPECT_TRUE(cap.has_fmt("invliad cmd_code=%d\n"));
    ASSERT_EQ(bd_ftruncate(d.get(), 4096), 0);
    // After truncation, the driver's own size query reports the new length.
    EXPECT_EQ(d->drv->bdrv_size(d.get(), d->priv), 4096);
}

TEST_F(KtsdDriver, CompressedReadsPassThrough) {
    start("--file /disk.img=65536");
    dev_ptr d = open(str("/disk.img"));
    ASSERT_TRUE(d) << err.msg;
    // The compressed buffer is twice the plain size, leaving room for output that does not shrink.
    std::vector<uint8_t> z(2 * 8192), plain(8192);
    uint32_t zlen = 0;
    // The driver hands back the compressed bytes with their length in zlen. They unpack with lz4
    // to the 8192 plain bytes at that offset.
    ASSERT_EQ(d->drv->bdrv_readz(d.get(), d->priv, 8192, z.data(), 8192, &zlen), 8192);
    zcomp_handle *h = zcomp_open("lz4");
    ASSERT_EQ(zcomp_unpack(h, z.data(), zlen, plain.data(), 8192), 8192);
    zcomp_close(h);
    EXPECT_EQ(plain[5], pattern_byte(8192 + 5));
}

TEST_F(KtsdDriver, RefusedPathFailsTheOpenWithTheServersError) {
    // The server requires a user and password. Opening a path it does not have fails, with the
    // code and text taken from the server's answer.
    start("--file /disk.img=1024 --user bob --password secret");
    test_util::log_capture cap;
    dev_ptr d = open(str("/nothere", "ktp", "bob:secret@"));
    EXPECT_FALSE(d);
    EXPECT_EQ(err.code, 2);
    EXPECT_STREQ(err.msg, "No such file or directory");
    EXPECT_TRUE(cap.any_contains("ktsd_cli_open"));
    // The log names the open call but must never contain the password.
    EXPECT_FALSE(cap.any_contains("secret"));
    // The connection was closed: the server saw the logout.
    EXPECT_TRUE(srv->wait_for("CMD 2 "));
    d = open(str("/disk.img", "ktp", "bob:wrong@"));
    EXPECT_FALSE(d);
    EXPECT_EQ(err.code, 13);
}

TEST_F(KtsdDriver, OverTls) {
    ASSERT_TRUE(test_util::make_pki(dir.path()));
    start("--file /disk.img=200000 --tls " + dir.file("srv.crt") + " " + dir.file("srv.key"));
    // libssl_exit is called after each change of CA file and before the next connection. The
    // device is released before the CA file is cleared again for later tests.
    libssl_ca_file_set(dir.file("ca.crt").c_str());
    libssl_exit();
    dev_ptr d = open(str("/disk.img", "ktps"));
    ASSERT_TRUE(d) << err.msg;
    std::vector<uint8_t> b(200000);
    ASSERT_EQ(bd_pread(d.get(), b.data(), 200000, 0), 200000);
    EXPECT_EQ(b[199999], pattern_byte(199999));
    d.reset();
    libssl_ca_file_set(nullptr);
    libssl_exit();
}

// A server on the IPv6 loopback, named by its address in brackets and through a named session
// whose ip writes the colons as underscores ("__1" for "::1").
TEST_F(KtsdDriver, Ipv6AddressAndNamedSession) {
    // The server listens on the IPv6 loopback, which the URL names in brackets before the port.
    start("--file /disk.img=300000 --addr ::1");
    std::string port = std::to_string(srv->port());
    std::vector<uint8_t> b(100000);
    {
        dev_ptr d = open("ktp://[::1]:" + port + "/disk.img");
        ASSERT_TRUE(d) << err.msg;
        EXPECT_EQ(bd_size(d.get()), 300000);
        ASSERT_EQ(bd_pread(d.get(), b.data(), 100000, 150000), 100000);
        for (size_t i = 0; i < b.size(); i += 991)
            ASSERT_EQ(b[i], pattern_byte(150000 + i)) << i;
    }
    // A named session v6 is written to kt_client.ini in the temp directory. The configuration is
    // pointed there only for this open, then reset so later tests do not see it.
    test_util::write_all(dir.file("kt_client.ini"),
                         "[session/v6]\nprot = ktp\nuse_ssl = 0\nip = __1\nport = " + port + "\n");
    kt_conf_env_reset();
    kt_set_conf_env(dir.path().c_str());
    dev_ptr d = open("///v6/disk.img");
    kt_conf_env_reset();
    ASSERT_TRUE(d) << err.msg;
    // 1000 bytes at 299000 end exactly at the 300000-byte end of the file.
    ASSERT_EQ(bd_pread(d.get(), b.data(), 1000, 299000), 1000);
    EXPECT_EQ(b[999], pattern_byte(299999));
}

// ktps to an IP address: a certificate whose IP-address entry names it is accepted, one for
// another address is refused.
TEST_F(KtsdDriver, OverTlsToAnIpAddress) {
    ASSERT_TRUE(test_util::make_pki(dir.path()));
    ASSERT_TRUE(test_util::make_server_cert(dir.path(), "ip_ok", "IP:127.0.0.1"));
    ASSERT_TRUE(test_util::make_server_cert(dir.path(), "ip_bad", "IP:10.1.2.3"));
    libssl_ca_file_set(dir.file("ca.crt").c_str());
    libssl_exit();
    for (bool good : {true, false}) {
        std::string c = good ? "ip_ok" : "ip_bad";
        // Each pass starts a fresh server with its own certificate, and assigning srv replaces the
        // server from the previous pass.
        start("--file /disk.img=5000 --tls " + dir.file(c + ".crt") + " " + dir.file(c + ".key"));
        dev_ptr d = open(str("/disk.img", "ktps"), OS_O_RO);
        EXPECT_EQ((bool)d, good) << c << ": " << err.msg;
        if (d) {
            std::vector<uint8_t> b(5000);
            ASSERT_EQ(bd_pread(d.get(), b.data(), 5000, 0), 5000);
            EXPECT_EQ(b[4999], pattern_byte(4999));
        }
    }
    libssl_ca_file_set(nullptr);
    libssl_exit();
}

} // namespace

namespace {

// The hashing and counting jobs of a remote device run on the server: each call goes out as
// one context ioctl with its numbers as text, and the server's answer comes back.
TEST_F(KtsdDriver, HashAndCountJobsAreForwardedToTheServer) {
    start("--file /disk.img=65536");
    dev_ptr d = open(str("/disk.img"));
    ASSERT_TRUE(d) << err.msg;
    bd_dev *dev = d.get();
    bd_hash_param hp{};
    // These fields are expected on the wire as tab-separated text: mask 5, block size 4096,
    // threaded 1, then the ctx bytes "saved".
    hp.alg_mask = 0x5;
    hp.block_size = 4096;
    hp.threaded = 1;
    memcpy(hp.ctx, "saved", 5);
    bd_bcount_param bp{};
    // 0xFFFFFFFF is expected to appear as -1 in the count-open text.
    bp.server_word = 0xFFFFFFFF;
    bp.block_size = 65536;
    char out[64];
    struct row {
        const char *what;
        std::function<int32_t()> call;
        int code;
        std::string text, reply;
    };
    // Each row names the call, the context ioctl code it must send, the text it must carry, and
    // what the server's answer must leave in out.
    const row rows[] = {
        {"hash open", [&] { return bd_hash_open(dev, &hp); }, 10103, "{fd}\t5\t4096\t1\tsaved", ""},
        {"hash range", [&] { return bd_hash_cal(dev, 100, 512, out, sizeof out); }, 10104,
         "100\t512", "ctx:100\t512"},
        {"digest", [&] { return bd_hash_get_digest(dev, 4, out, sizeof out); }, 10105, "4",
         "digest-of-4"},
        {"block list", [&] { return bd_hash_get_plist(dev, out, sizeof out); }, 10113, "",
         "digest-of-"},
        {"count open", [&] { return bd_bcount_open(dev, &bp); }, 10106, "{fd}\t-1\t65536\t0\t", ""},
        {"count range", [&] { return bd_count_cal(dev, 7, 9, out, sizeof out); }, 10107, "7\t9",
         "ctx:7\t9"},
    };
    for (const row &r : rows) {
        srv->clear_log();
        memset(out, 0, sizeof out);
        EXPECT_EQ(r.call(), 0) << r.what << ": " << bd_get_last_error_str(dev);
        // The opening texts start with the file's descriptor in hex.
        std::string want = r.text;
        auto req = srv->matching("CMD 8 fd=");
        // rfind at position 0 tests whether the text starts with {fd}. The logged descriptor after
        // "CMD 8 fd=" is read as decimal and put back as hex.
        if (want.rfind("{fd}", 0) == 0 && !req.empty()) {
            char fd[32];
            snprintf(fd, sizeof fd, "%llx", std::stoull(req.back().substr(9)));
            want.replace(0, 4, fd);
        }
        EXPECT_EQ(srv->sent_text(8, r.code), want) << r.what;
        EXPECT_EQ(std::string(out), r.reply) << r.what;
    }
    // Refused before anything is sent: no parameters, or an offset before the device.
    srv->clear_log();
    EXPECT_EQ(bd_hash_open(dev, nullptr), -1);
    EXPECT_EQ(bd_get_last_errno(dev), BD_ERR_INVALID_PARAM);
    EXPECT_EQ(bd_bcount_open(dev, nullptr), -1);
    EXPECT_EQ(bd_get_last_errno(dev), BD_ERR_INVALID_PARAM);
    EXPECT_EQ(bd_hash_cal(dev, -1, 512, out, sizeof out), -1);
    EXPECT_EQ(bd_count_cal(dev, -1, 512, out, sizeof out), -1);
    EXPECT_EQ(bd_get_last_errno(dev), BD_ERR_INVALID_PARAM);
    EXPECT_TRUE(srv->matching("CMD 8 ").empty());
}

} // namespace
