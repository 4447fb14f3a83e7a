// A user-memory disk exported over NBD and driven by Python's libnbd on one connection: written
// ranges read back, holes read as zeros, and a request past the end is refused.
#include "libnbd/nbd_test_util.h"
#include "libpal/memory/mem_disk.h"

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

// A disk far larger than the memory disks' limit: writes that need a new page beyond the limit
// are refused with ENOSPC, and the connection goes on reading and rewriting what it holds.
TEST(NbdMemDisk, WritesBeyondTheLimitAreRefusedWithEnospc) {
    server srv(false);
    ASSERT_TRUE(srv.ok());
    mem_disk_set_limit(mem_disk_used() + (3u << 20)); // three 1 MiB pages of a 1 TiB disk
    temp_dir d("ktbd_nbdmem");
    write_all(
        d.file("t.py"),
        "import nbd\n"
        "h = nbd.NBD()\n"
        "h.set_export_name('dev://umem_disk?size=1T')\n"
        "h.connect_tcp('127.0.0.1', '" +
            std::to_string(srv.port()) +
            "')\n"
            "G = 1 << 30\n"
            "for i in range(3):\n    h.pwrite(bytes([i + 1]) * 65536, i * G)\n"
            "def write(off):\n"
            "    try:\n        h.pwrite(b'\\x77' * 4096, off)\n        return 'ok'\n"
            "    except nbd.Error as e:\n        return 'ENOSPC' if e.errno == 28 else e.errno\n"
            "print(write(3 * G), write(512 << 30), write(G + 4096))\n"
            "print(h.pread(65536, 0) == b'\\x01' * 65536,\n"
            "      h.pread(4096, G + 4096) == b'\\x77' * 4096,\n"
            "      h.pread(4096, 3 * G) == bytes(4096))\n"
            "h.shutdown()\n");
    int st = -1;
    std::string out = rtrim(run(python() + " " + d.file("t.py") + " 2>&1", &st));
    mem_disk_set_limit(0);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, "ENOSPC ENOSPC ok\nTrue True True") << out;
}

} // namespace
