// Device faults under a connected client, injected with the block layer's test disk: each
// request gets the NBD error its fault deserves, no data follows an error, and the connection
// goes on serving.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "libblock/test_disk.h"
#include "libnbd/cli_mgr.h"
#include "libnbd/nbd_test_util.h"

using namespace test_util;
using namespace nbd_test;

namespace {

constexpr size_t kFaultDiskSize = 1 << 20;
constexpr uint64_t kFaultOffset = 8192;
constexpr uint32_t kFaultLen = 4096;

struct fault_case {
    const char *name;
    uint32_t kind;   // BD_KIND_DISK: whole sectors through the block layer; BD_KIND_FILE: direct
    uint16_t cmd;    // NBD_CMD_READ or NBD_CMD_WRITE
    int fail_after;  // as the test disk counts them
    int short_after; // likewise
    verr fail_code;
    uint32_t error; // the NBD error expected
};

const fault_case kFaultCases[] = {
    {"ReadIoError", BD_KIND_DISK, NBD_CMD_READ, 0, -1, VERR_DEV_IO_ERROR, NBD_EIO},
    {"ReadCrcError", BD_KIND_DISK, NBD_CMD_READ, 0, -1, VERR_IO_CRC_ERROR, NBD_EIO},
    {"ReadNoMemory", BD_KIND_DISK, NBD_CMD_READ, 0, -1, VERR_NO_MEMORY, NBD_ENOMEM},
    {"ReadOtherFailure", BD_KIND_DISK, NBD_CMD_READ, 0, -1, -35, NBD_EINVAL},
    // A short answer without a status of the device's own is an I/O error.
    {"ReadShortFile", BD_KIND_FILE, NBD_CMD_READ, -1, 0, 0, NBD_EIO},
    // On a disk too: the sector piece that came back short is an I/O error.
    {"ReadShortDisk", BD_KIND_DISK, NBD_CMD_READ, -1, 0, 0, NBD_EIO},
    {"WriteDiskFull", BD_KIND_DISK, NBD_CMD_WRITE, 0, -1, VERR_DISK_FULL, NBD_ENOSPC},
    {"WriteFileTooBig", BD_KIND_DISK, NBD_CMD_WRITE, 0, -1, VERR_FILE_TOO_BIG, NBD_ENOSPC},
    {"WriteShortFile", BD_KIND_FILE, NBD_CMD_WRITE, -1, 0, 0, NBD_ENOSPC},
    {"WriteAccessDenied", BD_KIND_DISK, NBD_CMD_WRITE, 0, -1, VERR_ACCESS_DENIED, NBD_EPERM},
    {"WriteIoError", BD_KIND_FILE, NBD_CMD_WRITE, 0, -1, VERR_DEV_IO_ERROR, NBD_EIO},
};

class NbdFault : public ::testing::TestWithParam<fault_case> {};

TEST_P(NbdFault, ErrorWithoutDataThenTheConnectionGoesOn) {
    const fault_case &fc = GetParam();
    test_disk::reset(kFaultDiskSize, 512, fc.kind);
    server srv(false);
    ASSERT_TRUE(srv.ok());
    raw_client c(srv.port());
    ASSERT_TRUE(c.handshake());
    uint64_t size = 0;
    uint16_t flags = 0;
    ASSERT_TRUE(c.go("testdisk://fault", &size, &flags));
    ASSERT_EQ(size, kFaultDiskSize);
    ASSERT_EQ(flags, NBD_TFLAGS_RW);

    // The client's thread waits for the next request meanwhile: the fault is in place before
    // the device is called.
    test_disk::state &s = test_disk::st();
    s.fail_after = fc.fail_after;
    s.short_after = fc.short_after;
    s.fail_code = fc.fail_code;
    std::string payload = fc.cmd == NBD_CMD_WRITE ? std::string(kFaultLen, '\xA5') : "";
    ASSERT_TRUE(c.request(fc.cmd, 0, 1, kFaultOffset, kFaultLen, payload));
    reply r = c.read_reply();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.magic, NBD_REPLY_MAGIC);
    EXPECT_EQ(r.handle, 1u);
    EXPECT_EQ(r.error, fc.error);

    // No data followed the error: the next reply header comes straight after, with the bytes
    // the device holds now.
    s.fail_after = -1;
    s.short_after = -1;
    ASSERT_TRUE(c.request(NBD_CMD_READ, 0, 2, kFaultOffset, kFaultLen));
    r = c.read_reply();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.magic, NBD_REPLY_MAGIC);
    EXPECT_EQ(r.handle, 2u);
    EXPECT_EQ(r.error, 0u);
    std::string data;
    ASSERT_TRUE(c.recv_n(data, kFaultLen));
    EXPECT_EQ(data, std::string(s.data.begin() + kFaultOffset,
                                s.data.begin() + kFaultOffset + kFaultLen));
    ASSERT_TRUE(c.request(NBD_CMD_DISC, 0, 3, 0, 0));
    EXPECT_TRUE(c.closed_by_server());
}

INSTANTIATE_TEST_SUITE_P(Faults, NbdFault, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<fault_case> &i) {
                             return std::string(i.param.name);
                         });

// A read longer than one piece whose device read fails: at its first piece it is answered with
// the error and no data, and the connection goes on; at a later one the reply's header (error
// 0) and the pieces before have left, so the connection ends with the reply cut short: the
// client gets the device's own bytes up to there and nothing after them.
struct piece_fault_case {
    const char *name;
    int fail_after;  // as the test disk counts them
    int short_after; // likewise
    bool first;      // the first piece fails
};

const piece_fault_case kPieceFaultCases[] = {
    {"FirstPieceFails", 0, -1, true},
    {"FirstPieceShort", -1, 0, true},
    {"LaterPieceFails", 1, -1, false},
    {"LaterPieceShort", -1, 1, false},
};

// The read whose pieces fail: unaligned and over several of the largest pieces.
constexpr size_t kPieceDiskSize = 8u << 20;
constexpr uint64_t kPieceFrom = 3 * 4096 + 512;
constexpr uint32_t kPieceLen = 3 * NBD_READ_PIECE + 1000;
static_assert(kPieceFrom + kPieceLen <= kPieceDiskSize, "the read fits the disk");

// The test disk (kPieceDiskSize, afresh) served read-only, and a client in transmission on it.
bool fault_disk_client(std::unique_ptr<server> &srv, std::unique_ptr<raw_client> &c) {
    test_disk::reset(kPieceDiskSize, 512, BD_KIND_FILE);
    srv = std::make_unique<server>(true);
    if (!srv->ok()) return false;
    c = std::make_unique<raw_client>(srv->port());
    return c->handshake() && c->go("testdisk://fault");
}

class NbdPieceFault : public ::testing::TestWithParam<piece_fault_case> {};

TEST_P(NbdPieceFault, ErrorBeforeTheHeaderOrTheConnectionEnds) {
    const piece_fault_case &fc = GetParam();
    std::unique_ptr<server> srv;
    std::unique_ptr<raw_client> client;
    ASSERT_TRUE(fault_disk_client(srv, client));
    raw_client &c = *client;
    test_disk::state &s = test_disk::st();
    const std::string want(s.data.begin() + kPieceFrom, s.data.begin() + kPieceFrom + kPieceLen);

    s.fail_after = fc.fail_after;
    s.short_after = fc.short_after;
    s.fail_code = VERR_DEV_IO_ERROR;
    ASSERT_TRUE(c.request(NBD_CMD_READ, 0, 1, kPieceFrom, kPieceLen));
    // After a failing later piece the next request, there already, is never answered.
    if (!fc.first) {
        ASSERT_TRUE(c.request(NBD_CMD_READ, 0, 2, kPieceFrom, 4096));
    }
    reply r = c.read_reply();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.magic, NBD_REPLY_MAGIC);
    EXPECT_EQ(r.handle, 1u);
    if (fc.first) {
        EXPECT_EQ(r.error, (uint32_t)NBD_EIO);
        s.fail_after = -1;
        s.short_after = -1;
        ASSERT_TRUE(c.request(NBD_CMD_READ, 0, 2, kPieceFrom, 4096));
        r = c.read_reply();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.handle, 2u);
        ASSERT_EQ(r.error, 0u);
        std::string data;
        ASSERT_TRUE(c.recv_n(data, 4096));
        EXPECT_EQ(data, want.substr(0, 4096));
        return;
    }
    ASSERT_EQ(r.error, 0u);
    // Up to the end of the stream; a connection that goes on stops sending after its replies.
    std::string got;
    char buf[65536];
    bool ended = false;
    for (pollfd p{c.fd(), POLLIN, 0}; !ended && poll(&p, 1, 30000) == 1;) {
        const ssize_t n = recv(c.fd(), buf, sizeof buf, 0);
        if (n > 0)
            got.append(buf, (size_t)n);
        else
            ended = true;
    }
    EXPECT_TRUE(ended) << "the connection went on after a reply it could not finish";
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), (size_t)kPieceLen) << "the reply was not cut short";
    EXPECT_TRUE(got == want.substr(0, got.size())) << "bytes other than the device's";
}

INSTANTIATE_TEST_SUITE_P(Faults, NbdPieceFault, ::testing::ValuesIn(kPieceFaultCases),
                         [](const ::testing::TestParamInfo<piece_fault_case> &i) {
                             return std::string(i.param.name);
                         });

// A reply cut short by a failing device, with a request pipelined behind it that the server
// never reads: the connection that ends still lets the client read every byte it was sent (the
// header and the first piece), then the end of the stream, never a reset, though the client
// reads nothing until the server has given the connection up; whether or not the client has
// ended its own side by then.
class NbdCutShortReply : public ::testing::TestWithParam<bool> {};

TEST_P(NbdCutShortReply, ClientReadsEverythingSentThenTheEnd) {
    const bool client_half_closes = GetParam();
    // The first piece ends where the following ones are aligned.
    constexpr uint32_t kFirstPiece = NBD_READ_PIECE - kPieceFrom % NBD_PIECE_ALIGN;
    std::unique_ptr<server> srv;
    std::unique_ptr<raw_client> client;
    ASSERT_TRUE(fault_disk_client(srv, client));
    raw_client &c = *client;
    test_disk::state &s = test_disk::st();
    // A small window: most of the reply is still in the server's socket when it gives up.
    const int rcvbuf = 64 << 10;
    setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    s.fail_after = 1;
    s.short_after = -1;
    s.fail_code = VERR_DEV_IO_ERROR;
    ASSERT_TRUE(c.send(be32(NBD_REQUEST_MAGIC) + be16(0) + be16(NBD_CMD_READ) + be64(1) +
                       be64(kPieceFrom) + be32(kPieceLen) + be32(NBD_REQUEST_MAGIC) + be16(0) +
                       be16(NBD_CMD_READ) + be64(2) + be64(kPieceFrom) + be32(4096)));
    if (client_half_closes) {
        ASSERT_EQ(shutdown(c.fd(), SHUT_WR), 0);
    }
    const auto t0 = std::chrono::steady_clock::now();
    while (cli_mgr_live() > 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60))
        poll(nullptr, 0, 10);
    ASSERT_EQ(cli_mgr_live(), 0u) << "the server did not give the connection up";

    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = recv(c.fd(), buf, sizeof buf, 0)) > 0)
        got.append(buf, (size_t)n);
    EXPECT_EQ(n, 0) << "the stream ended with " << strerror(errno) << " after " << got.size()
                    << " bytes";
    ASSERT_EQ(got.size(), NBD_REPLY_SIZE + kFirstPiece);
    auto *h = (const uint8_t *)got.data();
    EXPECT_EQ(nbd_get32(h), NBD_REPLY_MAGIC);
    EXPECT_EQ(nbd_get32(h + 4), 0u);
    EXPECT_EQ(nbd_get64(h + 8), 1u);
    EXPECT_TRUE(got.compare(NBD_REPLY_SIZE, kFirstPiece,
                            std::string(s.data.begin() + kPieceFrom,
                                        s.data.begin() + kPieceFrom + kFirstPiece)) == 0)
        << "bytes other than the device's";
}

INSTANTIATE_TEST_SUITE_P(Pipelined, NbdCutShortReply, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "ClientHalfCloses"
                                                        : "ClientKeepsItsSide");
                         });

} // namespace
