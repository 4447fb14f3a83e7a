// How large an md set is, read as md reads its members: a 0.90 member at linear and raid0 is
// used from byte 0 up to its superblock (rounded down to the chunk where md rounds), whatever
// its used size says; at levels 1 and above the used size bounds it, and one beyond the room
// before the superblock is refused. A set that comes out with no sectors is refused naming the
// member and the field, never served as an empty device. 1.x members give their data size.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/ktbd_child.h"
#include "common/test_util.h"
#include "libraid/libraid.h"
#include "libraid/md_examine.h"
#include "libraid/md_files.h"
#include "libraid/md_mem_set.h"
#include "libraid/md_nbd_py.h"
#include "libraid/mdadm.h"
#include "libraid/raid_mem_ops.h"

namespace md_090_sizes_cases {

using test_util::shq;

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

struct size_case {
    const char *name;
    bool v090;     // 0.90 superblocks, else 1.0
    int32_t level; // as the superblock holds it (-1: linear)
    int32_t layout;
    uint32_t chunk;                // bytes
    std::vector<uint64_t> members; // bytes of each member (1.0: their count)
    uint64_t used;                 // bytes: 0.90 the used size field, 1.0 the data size
    const char *examined;          // mdadm --examine's "Raid Level"
    uint64_t want;                 // the set's bytes, 0 when it is refused
    const char *says;              // the refusal, "{m}" standing for member 0
};

void PrintTo(const size_case &c, std::ostream *os) {
    *os << c.name;
}

std::string with_member(std::string says, const std::string &member) {
    const size_t at = says.find("{m}");
    return at == std::string::npos ? says : says.replace(at, 3, member);
}

class Md090Sizes : public ::testing::TestWithParam<size_case> {};

// Made as mdadm makes it and read back by mdadm --examine, the set opens with md's size and
// reads to its last byte, or is refused naming the member and what it holds.
TEST_P(Md090Sizes, OpensWithMdsSizeOrIsRefused) {
    const size_case &c = GetParam();
    bd_init();
    raid_test::md_files md;
    if (c.v090)
        md.make090_sized(c.level, c.layout, c.chunk, c.members, c.used, 31);
    else
        md.make10(c.level, c.layout, static_cast<int>(c.members.size()), c.chunk, c.used, 31);
    if (raid_test::have_mdadm()) {
        for (const std::string &m : md.members) {
            auto ex = raid_test::examine(m);
            EXPECT_EQ(ex["Raid Level"], c.examined) << m << "\n" << ex["_raw"];
            EXPECT_EQ(ex["State"], "clean") << m << "\n" << ex["_raw"];
            // mdadm shows the used size in KiB (with other units after it when large).
            const std::string used = ex["Used Dev Size"];
            if (c.v090 && c.level >= 1)
                EXPECT_EQ(used.substr(0, used.find(' ')), std::to_string(c.used / KiB))
                    << m << "\n"
                    << ex["_raw"];
        }
    }
    std::vector<int> order;
    for (size_t i = 0; i < md.members.size(); i++)
        order.push_back(static_cast<int>(i));
    raid_test::cfg_holder h;
    raid_test::raid_ptr r = raid_test::open_served(h, md.project("set", order));
    if (c.want == 0) {
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(h.error(), with_member(c.says, md.members[0]));
        return;
    }
    ASSERT_NE(r, nullptr) << h.error();
    EXPECT_EQ(static_cast<uint64_t>(raid_size(r.get())), c.want);
    std::string last(4096, '\0');
    EXPECT_EQ(raid_pread(r.get(), last.data(), 4096, static_cast<int64_t>(c.want - 4096)), 4096)
        << h.error();
}

const std::string kInvalid = "invalid mdadm superblock (support: 0.90, 1.0, 1.1, 1.2): member [";

// Sizes md serves for 0.90 linear sets made by mdadm 4.2 (members of 40, 56 and 72 MiB, and
// two of 40 MiB): each member's bytes before its superblock.
INSTANTIATE_TEST_SUITE_P(
    Sets, Md090Sizes,
    ::testing::Values(
        size_case{"linear_40_56_72",
                  true,
                  RAID_LEVEL_LINEAR,
                  0,
                  0,
                  {40 * MiB, 56 * MiB, 72 * MiB},
                  0,
                  "linear",
                  175964160,
                  ""},
        size_case{"linear_40_40",
                  true,
                  RAID_LEVEL_LINEAR,
                  0,
                  0,
                  {40 * MiB, 40 * MiB},
                  0,
                  "linear",
                  83755008,
                  ""},
        // Rooms of 3 MiB + 64 KiB, 2 MiB and 4 MiB + 128 KiB, each rounded down to 128 KiB.
        size_case{"linear_rounded",
                  true,
                  RAID_LEVEL_LINEAR,
                  0,
                  128 * KiB,
                  {3 * MiB + 133 * KiB, 2 * MiB + 64 * KiB, 4 * MiB + 192 * KiB},
                  0,
                  "linear",
                  9 * MiB + 128 * KiB,
                  ""},
        // Rooms of 3 MiB - 64 KiB, 5 MiB - 64 KiB and 4 MiB in zones, the used size ignored.
        size_case{"raid0_zones",
                  true,
                  RAID_LEVEL_0,
                  RAID_LAYOUT_RAID0_ORIG,
                  64 * KiB,
                  {3 * MiB + 5 * KiB, 5 * MiB, 4 * MiB + 64 * KiB},
                  3 * MiB - 64 * KiB,
                  "raid0",
                  12 * MiB - 128 * KiB,
                  ""},
        // The same rooms rounded down to 512 KiB: 2.5, 4.5 and 4 MiB.
        size_case{"raid0_zones_rounded",
                  true,
                  RAID_LEVEL_0,
                  RAID_LAYOUT_RAID0_ORIG,
                  512 * KiB,
                  {3 * MiB + 5 * KiB, 5 * MiB, 4 * MiB + 64 * KiB},
                  2 * MiB + 512 * KiB,
                  "raid0",
                  11 * MiB,
                  ""},
        size_case{"raid1_used_size",
                  true,
                  RAID_LEVEL_1,
                  0,
                  64 * KiB,
                  {3 * MiB, 4 * MiB},
                  2 * MiB,
                  "raid1",
                  2 * MiB,
                  ""},
        size_case{"raid1_used_fills_room",
                  true,
                  RAID_LEVEL_1,
                  0,
                  64 * KiB,
                  {4 * MiB, 4 * MiB},
                  4032 * KiB,
                  "raid1",
                  4032 * KiB,
                  ""},
        // md rounds the used size down to the chunk: 3000 KiB gives 2944 KiB per member.
        size_case{"raid5_used_size_rounded",
                  true,
                  RAID_LEVEL_5,
                  RAID_LAYOUT_LEFT_SYMMETRIC,
                  64 * KiB,
                  {4 * MiB, 4 * MiB, 4 * MiB},
                  3000 * KiB,
                  "raid5",
                  2 * 2944 * KiB,
                  ""},
        size_case{"raid1_used_past_room",
                  true,
                  RAID_LEVEL_1,
                  0,
                  64 * KiB,
                  {4 * MiB, 4 * MiB},
                  4033 * KiB,
                  "raid1",
                  0,
                  "invalid mdadm superblock (support: 0.90, 1.0, 1.1, 1.2): member [{m}] has a "
                  "0.90 superblock at byte 4128768 whose used size (size field, 4033 KiB) "
                  "exceeds the room before it (4032 KiB)"},
        size_case{"raid1_used_zero",
                  true,
                  RAID_LEVEL_1,
                  0,
                  64 * KiB,
                  {4 * MiB, 4 * MiB},
                  0,
                  "raid1",
                  0,
                  "set of size 0 refused: member [{m}]: its superblock's size field (used "
                  "device size) is 0 sectors"},
        size_case{"raid5_used_under_chunk",
                  true,
                  RAID_LEVEL_5,
                  RAID_LAYOUT_LEFT_SYMMETRIC,
                  512 * KiB,
                  {4 * MiB, 4 * MiB, 4 * MiB},
                  256 * KiB,
                  "raid5",
                  0,
                  "set of size 0 refused: member [{m}]: its superblock's size field (used "
                  "device size) is 512 sectors, under one chunk of 1024 sectors"},
        // Far copies each take a whole chunk of the used size: one chunk over two far copies
        // gives the set nothing.
        size_case{"raid10_far2_used_one_chunk",
                  true,
                  RAID_LEVEL_10,
                  0x201,
                  64 * KiB,
                  {4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB},
                  64 * KiB,
                  "raid10",
                  0,
                  "set of size 0 refused: member [{m}]: its superblock's size field (used "
                  "device size) is 128 sectors, under one chunk of 128 sectors for each of the "
                  "set's 2 far copies"},
        size_case{"raid10_far2_used_two_chunks",
                  true,
                  RAID_LEVEL_10,
                  0x201,
                  64 * KiB,
                  {4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB},
                  128 * KiB,
                  "raid10",
                  256 * KiB,
                  ""},
        size_case{"raid0_rooms_under_chunk",
                  true,
                  RAID_LEVEL_0,
                  RAID_LAYOUT_RAID0_ORIG,
                  512 * KiB,
                  {320 * KiB, 256 * KiB},
                  0,
                  "raid0",
                  0,
                  "set of size 0 refused: member [{m}]: its room before the 0.90 superblock is "
                  "512 sectors, under one chunk of 1024 sectors"},
        size_case{"linear_no_room",
                  true,
                  RAID_LEVEL_LINEAR,
                  0,
                  0,
                  {100 * KiB, 100 * KiB},
                  0,
                  "linear",
                  0,
                  "set of size 0 refused: member [{m}]: its room before the 0.90 superblock is 0 "
                  "sectors"},
        // 1.x members give their data size, not the room before a 1.0 superblock.
        size_case{"v1_linear_data_size",
                  false,
                  RAID_LEVEL_LINEAR,
                  0,
                  0,
                  {0, 0, 0},
                  1 * MiB,
                  "linear",
                  3 * MiB,
                  ""},
        size_case{"v1_linear_no_data",
                  false,
                  RAID_LEVEL_LINEAR,
                  0,
                  0,
                  {0, 0},
                  0,
                  "linear",
                  0,
                  "set of size 0 refused: member [{m}]: its superblock's data_size field is 0 "
                  "sectors"}),
    [](const auto &row) { return std::string(row.param.name); });

// size URI: the export's size.
// write URI WANT_FILE SEED: random bytes over the whole export in 1 MiB writes, then a flush;
// what the export holds goes to WANT_FILE, then "written".
// check WANT_FILE URI: "ok", "bad <sectors>" or "refused".
constexpr const char *kClient = R"PY(
if sys.argv[1] == "size":
    for h in exports(sys.argv[2:3]):
        print(h.get_size(), flush=True)
        h.shutdown()
elif sys.argv[1] == "write":
    for h in exports(sys.argv[2:3]):
        size = h.get_size()
        want = random.Random(int(sys.argv[4])).randbytes(size)
        for at in range(0, size, 1 << 20):
            h.pwrite(want[at:at + (1 << 20)], at)
        h.flush()
        h.shutdown()
        with open(sys.argv[3], "wb") as f:
            f.write(want)
        print("written", flush=True)
else:
    check(open(sys.argv[2], "rb").read(), sys.argv[3:])
)PY";

// A 0.90 linear set of three members of different sizes, made as mdadm makes it, served by the
// program: md's size, the members' bytes in order, and a write over the whole set that a second
// open reads back and that lands on the members before their superblocks, which stay the set's.
TEST(Md090LinearServed, ServesMembersInOrderAndKeepsWrites) {
    if (!raid_test::have_mdadm()) GTEST_SKIP() << "mdadm not installed";
    bd_init();
    raid_test::md_files md;
    // Rooms before the superblocks: 3 MiB + 64 KiB, 1 MiB and 2 MiB - 64 KiB; the bytes after
    // each superblock's 64 KiB are no data.
    const std::vector<uint64_t> sizes{3 * MiB + 133 * KiB, 1 * MiB + 64 * KiB, 2 * MiB + 20 * KiB};
    const std::vector<uint64_t> rooms{3 * MiB + 64 * KiB, 1 * MiB, 2 * MiB - 64 * KiB};
    const std::vector<uint64_t> at = md.make090_sized(RAID_LEVEL_LINEAR, 0, 0, sizes, 0, 0x5e);
    ASSERT_EQ(at, rooms);
    std::string want;
    for (size_t i = 0; i < sizes.size(); i++) {
        const std::string data = raid_test::pattern(rooms[i], static_cast<uint32_t>(i) + 1);
        ASSERT_TRUE(test_util::write_at(md.members[i], 0, data));
        const uint64_t tail = at[i] + MD_SB090_RESERVED;
        ASSERT_TRUE(test_util::write_at(md.members[i], tail, std::string(sizes[i] - tail, 'T')));
        want += data;
    }
    for (const std::string &m : md.members) {
        auto ex = raid_test::examine(m);
        EXPECT_EQ(ex["Raid Level"], "linear") << ex["_raw"];
        EXPECT_EQ(ex["State"], "clean") << ex["_raw"];
        EXPECT_EQ(ex["Raid Devices"], "3") << ex["_raw"];
    }
    test_util::temp_dir dir{"ktbd_md090"};
    const std::string script = dir.file("client.py");
    test_util::write_all(script, std::string(raid_test::kMdNbdPrelude) + kClient);
    const std::string want0 = dir.file("want0"), want1 = dir.file("want1");
    test_util::write_all(want0, want);
    const int port = test_util::free_port();
    const std::string uri = test_util::nbd_uri(port, md.project("linear", {0, 1, 2}));
    auto client = [&](const std::string &args) {
        return test_util::run(test_util::python() + " " + shq(script) + " " + args + " 2>&1");
    };
    const std::string log = dir.file("ktbd.log");
    {
        auto k = test_util::start_nbd_writable(port, log);
        EXPECT_EQ(client("size " + shq(uri)), std::to_string(want.size()) + "\n")
            << test_util::read_all(log);
        EXPECT_EQ(client("check " + shq(want0) + " " + shq(uri)), "ok\n");
        EXPECT_EQ(client("write " + shq(uri) + " " + shq(want1) + " 9"), "written\n")
            << test_util::read_all(log);
        // A second open reads back what the first wrote.
        EXPECT_EQ(client("check " + shq(want1) + " " + shq(uri)), "ok\n");
        EXPECT_EQ(k->stop(SIGTERM), 0);
    }
    const std::string written = test_util::read_all(want1);
    ASSERT_EQ(written.size(), want.size());
    uint64_t from = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
        const std::string whole = test_util::read_all(md.members[i]);
        EXPECT_TRUE(whole.compare(0, rooms[i], written, from, rooms[i]) == 0)
            << "member " << i << " does not hold its part of the set";
        from += rooms[i];
        const uint64_t tail = at[i] + MD_SB090_RESERVED;
        EXPECT_EQ(whole.substr(tail), std::string(sizes[i] - tail, 'T')) << "member " << i;
        auto ex = raid_test::examine(md.members[i]);
        EXPECT_EQ(ex["Raid Level"], "linear") << ex["_raw"];
        EXPECT_EQ(ex["State"], "clean") << ex["_raw"];
        EXPECT_NE(ex["Checksum"].find("correct"), std::string::npos) << ex["_raw"];
    }
}

} // namespace md_090_sizes_cases
