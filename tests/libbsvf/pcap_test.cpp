// pcap files of binary records, read back by python3 and tcpdump.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "libbsv/bsv_log.h"
#include "libbsvf/pcap.h"
#include "libpal/mpcap/mpcap.h"

namespace {

// "count first_seq last_seq size": records of the file by a reader written from the format,
// each packet's text after "seq=" giving its sequence number.
std::string py_read(const std::string &path) {
    // The byte order is taken from the magic, and each record must have equal captured and
    // original lengths. A record with no "seq=" counts as -1. It also prints the link type and
    // snap length.
    return test_util::py(
        "import struct,re\n"
        "d=open('" +
        path +
        "','rb').read()\n"
        "m=d[:4]\n"
        "e='<' if m==b'\\xd4\\xc3\\xb2\\xa1' else '>'\n"
        "assert struct.unpack(e+'I',d[:4])[0]==0xa1b2c3d4\n"
        "maj,mi,tz,acc,snap,link=struct.unpack(e+'HHiIII',d[4:24])\n"
        "o=24; seqs=[]\n"
        "while o<len(d):\n"
        "  s,us,cap,ln=struct.unpack(e+'IIII',d[o:o+16]); o+=16\n"
        "  assert cap==ln and o+cap<=len(d)\n"
        "  m=re.search(rb'seq=(\\d+)',d[o:o+cap]); seqs.append(int(m.group(1)) if m else -1); "
        "o+=cap\n"
        "print(len(seqs),seqs[0] if seqs else -1,seqs[-1] if seqs else -1,len(d),link,snap)");
}

// Each message starts "seq=N " and is padded with pad 'p' characters, so records are about equal
// in size and can be traced by number.
int32_t write_log(bsvf_pcap *p, int seq, size_t pad = 100) {
    uint8_t rec[BSV_LOG_MAX];
    std::string msg = "seq=" + std::to_string(seq) + " " + std::string(pad, 'p');
    int32_t n = bsv_make_log_rec(rec, sizeof rec, 6, "pal", "f.c", 1, "fn", msg.c_str());
    return bsvf_pcap_write(p, rec, (size_t)n);
}

} // namespace

TEST(Pcap, HeaderOfANewLogFile) {
    test_util::temp_dir dir;
    std::string path = dir.file("a.pcap");
    bsvf_pcap *p = bsvf_pcap_create(path.c_str(), 1);
    ASSERT_NE(p, nullptr);
    bsvf_pcap_close(p);
    std::string d = test_util::read_all(path);
    const uint8_t want[24] = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0,    0, 0, 0,
                              0,    0,    0,    0,    0, 0, 1, 0, 0x93, 0, 0, 0};
    // A new file holds only its 24-byte header until records are written.
    ASSERT_EQ(d.size(), 24u);
    EXPECT_EQ(memcmp(d.data(), want, 24), 0);

    test_util::log_capture cap;
    // Record type 16 is refused before any file is opened.
    EXPECT_EQ(bsvf_pcap_create(path.c_str(), 16), nullptr);
    EXPECT_TRUE(cap.has_text("type=16 error\n"));
    // A path in a missing directory fails inside the dump open.
    EXPECT_EQ(bsvf_pcap_create((dir.path() + "/no/such/x.pcap").c_str(), 1), nullptr);
    EXPECT_TRUE(cap.has_text("pcap_dump_open failed.\n"));
}

TEST(Pcap, RecordsAppendAndShortRecords) {
    test_util::temp_dir dir;
    std::string path = dir.file("a.pcap");
    bsvf_pcap *p = bsvf_pcap_create(path.c_str(), 1);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 3; i++)
        write_log(p, i);
    bsvf_pcap_sync(p);
    bsvf_pcap_close(p);
    // Appending adds after the existing records without writing a second header.
    p = bsvf_pcap_append(path.c_str(), 1);
    write_log(p, 3);
    uint8_t thirteen[13] = {0};
    // A 13-byte record is accepted, while 12 bytes fail the length check.
    EXPECT_EQ(bsvf_pcap_write(p, thirteen, 13), 0);
    {
        test_util::log_capture cap;
        EXPECT_EQ(bsvf_pcap_write(p, thirteen, 12), -1);
        EXPECT_TRUE(cap.any_contains("len > 12"));
    }
    // A null, zero-length record returns 0 and still leaves an empty packet in the file.
    EXPECT_EQ(bsvf_pcap_write(p, nullptr, 0), 0);
    bsvf_pcap_close(p);
    // 6 packets, one header (the python reader stops on a second one).
    std::string r = py_read(path);
    EXPECT_EQ(r.substr(0, r.find(' ')), "6") << r;
    // Link type 147 for record type 1, and a snap length of 65536.
    EXPECT_NE(r.find(" 147 65536"), std::string::npos) << r;

    // tcpdump reads the same packets; it stops at the empty one (libpcap refuses a length of 0).
    std::string out = test_util::run("tcpdump -r " + path + " -tt -n 2>&1");
    size_t lines = 0;
    for (size_t at = 0; (at = out.find("UNSUPPORTED", at)) != std::string::npos; at++)
        lines++;
    // Four log records and the 13-byte one print; the empty sixth stops tcpdump.
    EXPECT_EQ(lines, 5u) << out;
    EXPECT_NE(out.find("link-type 147"), std::string::npos) << out;
}

TEST(Pcap, CapKeepsNewestRecordsInBothByteOrders) {
    for (int type : {1, 2}) {
        test_util::temp_dir dir;
        std::string path = dir.file("cap.pcap");
        bsvf_pcap *p = bsvf_pcap_create(path.c_str(), type);
        ASSERT_NE(p, nullptr);
        int seq = 0;
        for (; seq < 40; seq++) {
            write_log(p, seq);
            // Capping after every write keeps the file under 4096 bytes. Trimming leaves it near
            // or above half the cap (2048), less up to one 200-byte record.
            bsvf_pcap_set_fsize(p, 4096);
        }
        bsvf_pcap_close(p);
        std::string r = py_read(path);
        unsigned count, first, last, size, link, snap;
        ASSERT_EQ(
            sscanf(r.c_str(), "%u %u %u %u %u %u", &count, &first, &last, &size, &link, &snap), 6)
            << r;
        EXPECT_EQ(last, 39u);
        EXPECT_LT(size, 4096u);
        EXPECT_GE(size, 2048u - 200);
        // Every sequence number from first to last is present, so only the oldest whole records
        // were removed.
        EXPECT_EQ(last - first + 1, count); // whole records, oldest dropped first
        // Link type is 146 plus the record type: 147 and 148.
        EXPECT_EQ(link, 146u + type);
    }
}

TEST(Pcap, CapFromTheFirstBoundaryAfterHalf) {
    test_util::temp_dir dir;
    std::string path = dir.file("cap.pcap");
    pcap_hdr *h = pcap_open_dead(147, 65536, 0);
    pcap_dumper *d = pcap_dump_open(h, path.c_str());
    // Records of 16 + 184 = 200 bytes: the file reaches 4096 after 21 records (24 + 4200).
    std::vector<uint8_t> data(184, 0);
    for (uint32_t i = 0; i < 21; i++) {
        // The seconds field holds the record's index, which identifies the first record kept.
        pcap_pkthdr ph{i, 0, 184, 184};
        pcap_dump(d, &ph, data.data());
    }
    // After 21 records the file is 4224 bytes, over the 4096 cap.
    ASSERT_EQ(pcap_dump_set_fsize(d, 4096), 0);
    pcap_dump_close(d);
    pcap_close(h);
    // Boundaries at 24 + 200k: the first at or after 2048 is 2224 (k = 11).
    std::string all = test_util::read_all(path);
    // Records 11 through 20 remain: 10 of 200 bytes after the header.
    EXPECT_EQ(all.size(), 24u + 200u * 10);
    uint32_t first_sec;
    memcpy(&first_sec, all.data() + 24, 4);
    // Read in host order, as pcap_dump wrote it, so this is record 11's index.
    EXPECT_EQ(first_sec, 11u);
}
