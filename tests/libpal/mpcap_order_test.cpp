// Capture files in either byte order, read back by Python's struct: the file header and the
// record headers are written in the order asked for, and the size cap reads the record
// lengths in that order too.
#include <string>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "libpal/mpcap/mpcap.h"

namespace {

TEST(Mpcap, FilesOfEitherByteOrder) {
    struct row {
        int32_t order; // 1: big-endian
        const char *fmt;
    } rows[] = {{0, "<"}, {1, ">"}};
    for (const row &r : rows) {
        test_util::temp_dir dir;
        const std::string path = dir.file("c.pcap");
        pcap_hdr *h = pcap_open_dead(147, 65535, r.order);
        ASSERT_NE(h, nullptr);
        pcap_dumper *d = pcap_dump_open(h, path.c_str());
        ASSERT_NE(d, nullptr);
        for (uint32_t i = 0; i < 8; i++) {
            const pcap_pkthdr rec{1700000000 + i, 5, 100, 1000 + i};
            ASSERT_EQ(pcap_dump(d, &rec, std::string(100, char('a' + i)).data()), 0);
        }
        // At the cap: the newest records within half of it stay (here the last four).
        ASSERT_EQ(pcap_dump_set_fsize(d, 24 + 8 * 116), 0);
        pcap_dump_close(d);
        pcap_close(h);
        std::string got = test_util::py(std::string("import struct\n"
                                                    "b = open('") +
                                        path + "', 'rb').read()\no = '" + r.fmt +
                                        "'\n"
                                        "out = [struct.unpack_from(o + 'IHHiIII', b, 0)]\n"
                                        "p = 24\n"
                                        "while p < len(b):\n"
                                        "    s, u, c, l = struct.unpack_from(o + 'IIII', b, p)\n"
                                        "    out.append((s, u, c, l, b[p + 16:p + 17].decode()))\n"
                                        "    p += 16 + c\n"
                                        "print(out)");
        EXPECT_EQ(got, "[(2712847316, 2, 4, 0, 0, 65535, 147), (1700000004, 5, 100, 1004, 'e'), "
                       "(1700000005, 5, 100, 1005, 'f'), (1700000006, 5, 100, 1006, 'g'), "
                       "(1700000007, 5, 100, 1007, 'h')]")
            << r.fmt;
    }
}

} // namespace
