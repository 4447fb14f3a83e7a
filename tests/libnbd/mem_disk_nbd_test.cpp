// A user-memory disk exported over NBD and driven by Python's libnbd on one connection: written
// ranges read back, holes read as zeros, and a request past the end is refused.
#include "libnbd/nbd_test_util.h"

using namespace test_util;
using namespace nbd_test;

namespace {

TEST(NbdMemDisk, WriteReadBackAndEnd) {
    server srv(false);
    ASSERT_TRUE(srv.ok());
    temp_dir d("ktbd_nbdmem");
    write_all(d.file("t.py"),
              "import nbd\n"
              "h = nbd.NBD()\n"
              "h.set_export_name('dev://umem_disk?size=4M')\n"
              "h.connect_tcp('127.0.0.1', '" +
                  std::to_string(srv.port()) +
                  "')\n"
                  "print(h.get_size())\n"
                  "h.pwrite(b'\\xa5' * 8192, 4096)\n"
                  "h.pwrite(b'\\x3c' * 512, (4 << 20) - 512)\n"
                  "print(h.pread(8192, 4096) == b'\\xa5' * 8192,\n"
                  "      h.pread(4096, 0) == bytes(4096),\n"
                  "      h.pread(65536, 1 << 20) == bytes(65536),\n"
                  "      h.pread(512, (4 << 20) - 512) == b'\\x3c' * 512)\n"
                  "h.set_strict_mode(0)\n"
                  "try:\n    h.pread(512, 4 << 20)\n    print('read ok?')\n"
                  "except nbd.Error as e:\n    print('EINVAL' if e.errno == 22 else e.errno)\n"
                  "h.shutdown()\n");
    int st = -1;
    std::string out = rtrim(run(python() + " " + d.file("t.py") + " 2>&1", &st));
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, std::to_string(4 << 20) + "\nTrue True True True\nEINVAL") << out;
}

} // namespace
