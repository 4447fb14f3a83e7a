// md sets whose data starts at byte 0 of every member (0.90 and 1.0), served by the program to a
// client that writes a checksum-correct 1.2 superblock image into the set's data where a 1.2
// superblock lies (byte 4096 of a member), as a guest that makes its disk an md member does.
// After a clean stop the set opens as the set it is, whole and with each member missing in
// turn, with every byte the client wrote; the real superblocks stay intact (mdadm --examine),
// and an image whose data area reaches the member's end never leads to a write over them.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "common/ktbd_child.h"
#include "common/test_util.h"
#include "libraid/libraid.h"
#include "libraid/md_examine.h"
#include "libraid/md_files.h"
#include "libraid/md_nbd_py.h"
#include "libraid/mdadm.h"
#include "libraid/raid_mem_ops.h"

namespace md_guest_superblock_cases {

using test_util::run;
using test_util::shq;

constexpr size_t kData = 2u << 20; // data bytes of every member (the superblock after them)
constexpr uint32_t kChunk = 65536; // byte 4096 of the set lies on member 0 at every level
constexpr uint32_t kSetCtime = 1700000000;
constexpr int64_t kDay = 86400;

// write URI WANT_FILE SEED CTIME DATA_SECTORS: fills the export with random bytes holding at
// byte 4096 a 1.2 superblock of a two-member mirror (member 0, made at CTIME, data from 1 MiB
// for DATA_SECTORS), as one write after another and a flush; what the set holds goes to
// WANT_FILE, then "written".
// check WANT_FILE URI...: for each export "ok", "bad <sectors>", "size <bytes>" or "refused".
// poke WANT_FILE URI...: writes the last 64 KiB of each export that opens (with what the set
// holds there when the export is the set's size) and flushes: "poked" or "refused".
constexpr const char *kClient = R"PY(
import struct
def image(rng, ctime, data_sectors):
    sb = bytearray(4096)
    struct.pack_into('<III', sb, 0, 0xA92B4EFC, 1, 0)
    sb[16:32] = rng.randbytes(16)                      # set uuid
    sb[32:39] = b'guest:0'
    struct.pack_into('<Q', sb, 64, ctime)
    struct.pack_into('<iIQII', sb, 72, 1, 0, data_sectors, 0, 2)
    struct.pack_into('<QQQQ', sb, 128, 2048, data_sectors, 8, 0)
    struct.pack_into('<I', sb, 160, 0)                 # dev_number
    sb[168:184] = rng.randbytes(16)                    # device uuid
    struct.pack_into('<QQQ', sb, 192, ctime, 5, 0xFFFFFFFFFFFFFFFF)
    struct.pack_into('<I', sb, 220, 128)               # max_dev
    for i in range(128):
        struct.pack_into('<H', sb, 256 + 2 * i, i if i < 2 else 0xFFFF)
    s = sum(struct.unpack_from('<128I', sb, 0)) - struct.unpack_from('<I', sb, 216)[0]
    struct.pack_into('<I', sb, 216, ((s & 0xFFFFFFFF) + (s >> 32)) & 0xFFFFFFFF)
    return bytes(sb)
if sys.argv[1] == "write":
    h = connect(sys.argv[2])
    size = h.get_size()
    rng = random.Random(int(sys.argv[4]))
    want = bytearray(rng.randbytes(size))
    want[4096:8192] = image(rng, int(sys.argv[5]), int(sys.argv[6]))
    for at in range(0, size, 1 << 20):
        h.pwrite(bytes(want[at:at + (1 << 20)]), at)
    h.flush()
    h.shutdown()
    with open(sys.argv[3], "wb") as f:
        f.write(want)
    print("written", flush=True)
    sys.exit(0)
want = open(sys.argv[2], "rb").read()
for h in exports(sys.argv[3:]):
    size = h.get_size()
    if sys.argv[1] == "poke":
        tail = want[size - 65536:size] if size == len(want) else b"\xA5" * 65536
        h.pwrite(tail, size - 65536)
        h.flush()
        print("poked", flush=True)
    elif size != len(want):
        print("size %d" % size, flush=True)
    else:
        bad = bad_sectors(h.pread(size, 0), want)
        print("ok" if bad == 0 else "bad %d" % bad, flush=True)
    h.shutdown()
)PY";

struct guest_case {
    const char *level;
    int ndisks;
    const char *meta; // the set's superblocks: "0.90" or "1.0"
    int64_t ctime_by; // the image's creation time against the set's
    bool reaches_end; // the image's data area runs to the member's end
};

void PrintTo(const guest_case &c, std::ostream *os) {
    *os << c.level << " " << c.meta << " image made " << c.ctime_by << " s after the set"
        << (c.reaches_end ? ", its data to the member's end" : "");
}

std::string case_name(const testing::TestParamInfo<guest_case> &i) {
    std::string meta = i.param.meta;
    for (char &ch : meta)
        if (ch == '.') ch = '_';
    return std::string(i.param.level) + "_" + meta + (i.param.ctime_by < 0 ? "_older" : "_newer") +
           (i.param.reaches_end ? "_to_end" : "");
}

class MdGuestSuperblock : public ::testing::TestWithParam<guest_case> {
  protected:
    raid_test::md_files md_;
    test_util::temp_dir dir_{"ktbd_md_guest"};
    std::string script_ = dir_.file("client.py");
    std::string want_ = dir_.file("want");
    int port_ = test_util::free_port();
    std::vector<std::string> degraded_;

    void SetUp() override {
        bd_init();
        test_util::write_all(script_, std::string(raid_test::kMdNbdPrelude) + kClient);
    }

    void make_set(const guest_case &c) {
        raid_test::cfg_holder h;
        ASSERT_EQ(raid_init_option(c.level, &h.cfg), 0);
        md_.ctime = kSetCtime;
        if (std::string(c.meta) == "0.90") {
            md_.make090(h.cfg.level, h.cfg.layout, c.ndisks, kChunk, kData, 100);
        } else {
            const int32_t layout =
                h.cfg.level == RAID_LEVEL_10 ? RAID_LAYOUT_RAID10_NEAR2 : h.cfg.layout;
            md_.make10(h.cfg.level, layout, c.ndisks, kChunk, kData, 100);
        }
        std::vector<int> whole;
        for (int i = 0; i < c.ndisks; i++)
            whole.push_back(i);
        md_.project("whole", whole);
        // Each member missing in turn: its placeholder last.
        for (int gone = 0; gone < c.ndisks; gone++) {
            std::vector<int> order;
            for (int i = 0; i < c.ndisks; i++)
                if (i != gone) order.push_back(i);
            order.push_back(c.ndisks);
            const std::string name = "without_m" + std::to_string(gone);
            md_.project(name, order);
            degraded_.push_back(uri(name));
        }
    }

    std::string uri(const std::string &name) const {
        return "nbd://127.0.0.1:" + std::to_string(port_) + "/" + md_.d.file(name + ".kti");
    }

    std::unique_ptr<test_util::ktbd_child> start(const std::string &log) {
        return test_util::start_nbd_writable(port_, dir_.file(log));
    }

    std::string client(const std::string &args) const {
        return run(test_util::python() + " " + shq(script_) + " " + args + " 2>&1");
    }

    // The set's uuid, as mdadm reads it from a member's superblock of the set's kind (empty
    // when it finds none); the rest of the output goes to *out.
    static std::string examined_uuid(const guest_case &c, const std::string &member,
                                     std::string *out) {
        *out =
            run("mdadm --examine --metadata=" + std::string(c.meta) + " " + shq(member) + " 2>&1");
        std::smatch m;
        return std::regex_search(*out, m, std::regex(R"((^|\n)\s*(Array )?UUID : (\S+))"))
                   ? m[3].str()
                   : std::string();
    }

    // Every member's own superblock, read by mdadm as the set's kind, is still the set's: its
    // uuid, a right checksum, stopped cleanly.
    void expect_superblocks(const guest_case &c, const std::string &uuid, const char *when) const {
        for (const std::string &m : md_.members) {
            std::string out;
            EXPECT_EQ(examined_uuid(c, m, &out), uuid) << when << " " << m << "\n" << out;
            EXPECT_NE(out.find("State : clean"), std::string::npos) << when << " " << m << "\n"
                                                                    << out;
            EXPECT_NE(out.find(" - correct"), std::string::npos) << when << " " << m << "\n" << out;
        }
    }
};

TEST_P(MdGuestSuperblock, OpensAsTheSetItIsWholeAndDegraded) {
    if (!raid_test::have_mdadm()) GTEST_SKIP() << "mdadm not installed";
    const guest_case c = GetParam();
    make_set(c);
    const uint64_t member_sectors = (kData + MD_SB090_RESERVED) / RAID_SECTOR_SIZE;
    // An image that fits the member's data, or one that runs to the member's end.
    const uint64_t image_sectors =
        (c.reaches_end ? member_sectors : kData / RAID_SECTOR_SIZE) - MD_CREATE_DATA_OFFSET;
    std::string examined;
    const std::string uuid = examined_uuid(c, md_.members[0], &examined);
    ASSERT_FALSE(uuid.empty()) << examined;
    std::string degraded;
    for (const std::string &u : degraded_)
        degraded += " " + shq(u);
    {
        auto k = start("ktbd1.log");
        EXPECT_EQ(client("write " + shq(uri("whole")) + " " + shq(want_) + " 7 " +
                         std::to_string(static_cast<int64_t>(kSetCtime) + c.ctime_by) + " " +
                         std::to_string(image_sectors)),
                  "written\n")
            << test_util::read_all(dir_.file("ktbd1.log"));
        EXPECT_EQ(k->stop(SIGTERM), 0);
    }
    expect_superblocks(c, uuid, "after the image was written");
    // Whole and degraded, the set reads back what the client wrote. A lone member whose image
    // runs to its end holds two superblocks each lying in the data the other gives: nothing
    // tells which is the set's, and that open may be refused rather than guessed.
    std::string want_lines = "ok\n";
    for (int i = 0; i < c.ndisks; i++)
        want_lines += c.reaches_end && c.ndisks == 2 ? "refused\n" : "ok\n";
    {
        auto k = start("ktbd2.log");
        EXPECT_EQ(client("check " + shq(want_) + " " + shq(uri("whole")) + degraded), want_lines)
            << test_util::read_all(dir_.file("ktbd2.log"));
        // A write at the end of each degraded export lands in the set's data, never on a
        // superblock.
        if (c.reaches_end) client("poke " + shq(want_) + degraded);
        EXPECT_EQ(k->stop(SIGTERM), 0);
    }
    expect_superblocks(c, uuid, "after writes at the exports' end");
    auto k = start("ktbd3.log");
    EXPECT_EQ(client("check " + shq(want_) + " " + shq(uri("whole"))), "ok\n")
        << test_util::read_all(dir_.file("ktbd3.log"));
    EXPECT_EQ(k->stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Sets, MdGuestSuperblock,
                         ::testing::Values(guest_case{"raid1", 2, "0.90", -kDay, false},
                                           guest_case{"raid1", 2, "0.90", kDay, false},
                                           guest_case{"raid1", 2, "1.0", -kDay, false},
                                           guest_case{"raid1", 2, "1.0", kDay, false},
                                           guest_case{"raid5_ls", 3, "0.90", kDay, false},
                                           guest_case{"raid10", 4, "1.0", -kDay, false},
                                           guest_case{"raid1", 2, "0.90", kDay, true},
                                           guest_case{"raid1", 2, "1.0", -kDay, true}),
                         case_name);

} // namespace md_guest_superblock_cases
