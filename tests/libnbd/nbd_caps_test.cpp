// What each kind of export says it can do on a writable server, checked with the clients that
// rely on it: a memory disk takes writes, flushes and FUA writes; devices that keep no data are
// served read-only; a directory is no export. An export that cannot be opened for writing is
// opened again read-only only when the device refuses writing: a silent remote server, a
// refused login or a cache another connection writes fail once, with their own error.
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "common/ktsd_fake.h"
#include "common/tcp_peer.h"
#include "libnbd/nbd_test_util.h"

using namespace test_util;
using namespace nbd_test;

namespace {

// A Python libnbd script; its output, status in *st.
std::string nbd_script(const std::string &body, int *st) {
    temp_dir d("ktbd_nbdcaps");
    write_all(d.file("t.py"), "import nbd, errno\n" + body);
    return rtrim(run(python() + " " + d.file("t.py") + " 2>&1", st));
}

// NBD_OPT_GO for name on a new connection: the error reply's text, or "" when the export
// opened.
std::string go_error(int port, const std::string &name) {
    raw_client c(port);
    if (c.fd() < 0 || !c.handshake()) return "no connection";
    if (!c.send_opt(NBD_OPT_GO, raw_client::info_data(name, {}))) return "not sent";
    for (;;) {
        opt_reply r = c.read_opt_reply();
        if (!r.ok) return "no reply";
        if (r.type == NBD_REP_ACK) return "";
        if (r.type == NBD_REP_ERR_UNKNOWN) return r.data.empty() ? "(empty)" : r.data;
        if (r.type != NBD_REP_INFO) return "reply type " + std::to_string(r.type);
    }
}

struct caps_case {
    const char *name;
    std::string (*dev)(const temp_dir &); // the export name
    const char *flags;                    // is_read_only can_flush can_fua, as Python prints
    const char *io;                       // what a FUA write and a flush give
};

const caps_case kCaps[] = {
    {"plain_file",
     [](const temp_dir &d) {
         make_pattern_file(d.file("plain.img"), 1 << 20, 3);
         return d.file("plain.img");
     },
     "False True True", "written flushed True"},
    {"memory_disk", [](const temp_dir &) { return std::string("dev://umem_disk?size=1M"); },
     "False True True", "written flushed True"},
    // Keeps no data: every write would fail.
    {"size_only_memory_disk",
     [](const temp_dir &) { return std::string("dev://kmem_disk?size=1M"); }, "True False False",
     "EPERM"},
    // A write cache cannot copy blocks of a disk that keeps none: served read-only as well.
    {"size_only_memory_disk_with_write_cache",
     [](const temp_dir &) { return std::string("dev://kmem_disk?size=1M&wcache=memory"); },
     "True False False", "EPERM"},
};

void PrintTo(const caps_case &c, std::ostream *os) {
    *os << c.name;
}

class NbdCaps : public ::testing::TestWithParam<caps_case> {};

TEST_P(NbdCaps, FlagsOnAWritableServerAreWhatTheExportDoes) {
    const caps_case &c = GetParam();
    temp_dir d("ktbd_nbdcaps");
    server srv(false);
    ASSERT_TRUE(srv.ok());
    const std::string dev = c.dev(d);
    int st = -1;
    std::string out = nbd_script(
        "h = nbd.NBD()\nh.set_export_name('" + dev + "')\nh.connect_tcp('127.0.0.1', '" +
            std::to_string(srv.port()) +
            "')\n"
            "print(h.is_read_only(), h.can_flush(), h.can_fua())\n"
            "try:\n"
            "    h.pwrite(b'\\xab' * 4096, 4096, nbd.CMD_FLAG_FUA if h.can_fua() else 0)\n"
            "    print('written', end=' ')\n"
            "    h.flush()\n"
            "    print('flushed', h.pread(4096, 4096) == b'\\xab' * 4096)\n"
            "except nbd.Error as e:\n"
            "    print(errno.errorcode.get(e.errno, e.errno))\n"
            "h.shutdown()\n",
        &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, std::string(c.flags) + "\n" + c.io);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NbdCaps, ::testing::ValuesIn(kCaps),
                         [](const ::testing::TestParamInfo<caps_case> &i) {
                             return std::string(i.param.name);
                         });

// qemu-io writes through FUA or a flush; the write must not be reported failed although the
// data landed.
TEST(NbdCapsClients, QemuIoWritesAMemoryDisk) {
    server srv(false);
    ASSERT_TRUE(srv.ok());
    const std::string uri =
        srv.uri("dev%3A%2F%2Fumem_disk%3Fsize%3D1048576"); // dev://umem_disk?size=1048576
    int st = -1;
    std::string out = run("qemu-io -f raw -c 'write -P 0xab 0 4096' -c 'read -P 0xab 0 4096' "
                          "-c flush " +
                              shq(uri) + " 2>&1",
                          &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out.find("failed"), std::string::npos) << out;
    EXPECT_NE(out.find("read 4096/4096"), std::string::npos) << out;
}

// A directory is refused at open, by a read-only and by a writable server alike, with the
// reason; nothing is served as a disk of its entry size.
TEST(NbdCapsClients, DirectoryIsNoExport) {
    temp_dir d("ktbd_nbdcaps");
    for (bool readonly : {true, false}) {
        server srv(readonly);
        ASSERT_TRUE(srv.ok());
        // Refused as what it is, naming it, as every file a client names that is no file.
        const std::string why = " is a directory, not a regular file or block device";
        EXPECT_EQ(go_error(srv.port(), d.path()), d.path() + why) << readonly;
        EXPECT_EQ(go_error(srv.port(), d.path() + "/"), d.path() + "/" + why) << readonly;
        int st = -1;
        std::string out = run("nbdinfo " + shq(srv.uri(d.path())) + " 2>&1", &st);
        EXPECT_NE(st, 0) << out;
    }
}

// A remote file server that accepts and never answers: one connection, one time limit.
TEST(NbdCapsRetry, SilentRemoteServerIsAskedOnce) {
    tcp_peer silent(
        [](int fd) {
            char c;
            while (recv(fd, &c, 1, 0) > 0) {
            }
        },
        2);
    ASSERT_GT(silent.port(), 0);
    server srv(false);
    ASSERT_TRUE(srv.ok());
    log_capture cap;
    const auto t0 = std::chrono::steady_clock::now();
    std::string e = go_error(srv.port(), "ktp://127.0.0.1:" + std::to_string(silent.port()) +
                                             "/d?read_timeout=1&connect_timeout=1");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_NE(e, "");
    EXPECT_NE(e, "no reply");
    EXPECT_EQ(silent.accepted(), 1);
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_FALSE(cap.any_contains("read-write err:")) << "no second attempt to report";
}

// A refused login is not retried: the server sees one login with the credentials.
TEST(NbdCapsRetry, RefusedLoginLogsInOnce) {
    temp_dir d("ktbd_nbdcaps");
    ktsd_fake fake("--user bob --password p@ss --file /d=4096", d.file("req.log"));
    ASSERT_GT(fake.port(), 0) << fake.output();
    server srv(false);
    ASSERT_TRUE(srv.ok());
    std::string e =
        go_error(srv.port(), "ktp://bob:wrong@127.0.0.1:" + std::to_string(fake.port()) + "/d");
    EXPECT_NE(e.find("Wrong user or password"), std::string::npos) << e;
    size_t logins = 0;
    for (const std::string &l : fake.matching("CMD 1 "))
        if (l.find("user=:") == std::string::npos) logins++;
    EXPECT_EQ(logins, 1u);
    // The right credentials still give a writable export.
    raw_client c(srv.port());
    ASSERT_TRUE(c.handshake());
    uint16_t flags = 0;
    ASSERT_TRUE(
        c.go("ktp://bob:p%40ss@127.0.0.1:" + std::to_string(fake.port()) + "/d", nullptr, &flags));
    EXPECT_EQ(flags & NBD_FLAG_READ_ONLY, 0);
}

// A remote file that its server refuses to open for writing is served read-only; a remote
// refusal of another kind is not retried.
TEST(NbdCapsRetry, RemoteFileRefusedForWritingIsServedReadOnly) {
    struct remote_case {
        int remote_errno;
        bool served;
    } cases[] = {{30, true}, {13, true}, {5, false}}; // EROFS, EACCES, EIO
    for (const remote_case &rc : cases) {
        SCOPED_TRACE(rc.remote_errno);
        temp_dir d("ktbd_nbdcaps");
        ktsd_fake fake("--file /d=4096 --fault cmd=10,kind=errno,n=1,val=" +
                           std::to_string(rc.remote_errno),
                       d.file("req.log"));
        ASSERT_GT(fake.port(), 0) << fake.output();
        server srv(false);
        ASSERT_TRUE(srv.ok());
        raw_client c(srv.port());
        ASSERT_TRUE(c.handshake());
        uint16_t flags = 0;
        const std::string dev = "ktp://127.0.0.1:" + std::to_string(fake.port()) + "/d";
        EXPECT_EQ(c.go(dev, nullptr, &flags), rc.served);
        if (rc.served) {
            EXPECT_NE(flags & NBD_FLAG_READ_ONLY, 0);
        }
        EXPECT_EQ(fake.matching("CMD 10 ").size(), rc.served ? 2u : 1u);
    }
}

// A write cache that another connection writes is refused to a second writer, not handed to
// it read-only.
TEST(NbdCapsRetry, BusyWriteCacheIsRefused) {
    temp_dir d("ktbd_nbdcaps");
    make_pattern_file(d.file("raw.img"), 1 << 20, 4);
    // Cache files live in the client cache directory.
    setenv("KT_CACHE", d.path().c_str(), 1);
    struct unset {
        ~unset() { unsetenv("KT_CACHE"); }
    } unset_cache;
    const std::string dev = d.file("raw.img") + "?wcache=c.cache";
    server srv(false);
    ASSERT_TRUE(srv.ok());
    raw_client first(srv.port());
    ASSERT_TRUE(first.handshake());
    uint16_t flags = 0;
    ASSERT_TRUE(first.go(dev, nullptr, &flags));
    EXPECT_EQ(flags & NBD_FLAG_READ_ONLY, 0);
    std::string e = go_error(srv.port(), dev);
    EXPECT_NE(e.find("in use"), std::string::npos) << e;
}

// An image format that is only read is still served read-only; when that open fails too, both
// reasons are logged.
TEST(NbdCapsRetry, ReadOnlyFormatFallsBackAndBothFailuresAreLogged) {
    temp_dir d("ktbd_nbdcaps");
    write_all(d.file("junk.vdi"), std::string(4096, 'j'));
    server srv(false);
    ASSERT_TRUE(srv.ok());
    log_capture cap;
    std::string e = go_error(srv.port(), d.file("junk.vdi"));
    EXPECT_NE(e, "");
    EXPECT_TRUE(cap.any_contains("read-write err:oflag=0x8084 Only read-only open files"));
    EXPECT_TRUE(cap.any_contains("] err:" + e)) << e;
}

} // namespace
