// Device faults under a connected client, injected with the block layer's test disk: each
// request gets the NBD error its fault deserves, no data follows an error, and the connection
// goes on serving.
#include "libblock/test_disk.h"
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

} // namespace
