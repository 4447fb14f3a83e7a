// One md set, one assembly: projects that name one set (its members in any order, some listed
// missing) share one view of which members are in service, opened through the block layer as
// served connections open them. A project missing a member either joins an assembly that lacks
// it too or is refused while the member is in use; what is written without a member never
// reads back stale, and mdadm --examine finds the member that missed it out of date. Opens at
// the same moment in other member orders make one assembly, and a member of another set is
// refused, naming it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "libblock/bd_dev.h"
#include "libraid/libraid.h"
#include "libraid/md_examine.h"
#include "libraid/md_files.h"
#include "libraid/md_mem_set.h"
#include "libraid/mdadm.h"
#include "libraid/raid_mem_ops.h"

namespace md_assembly_cases {

using raid_test::cfg_holder;
using raid_test::pattern;
using raid_test::raid_ptr;

constexpr uint32_t kChunkBytes = 65536;
constexpr size_t kMemberData = 1u << 20; // data bytes of each member
constexpr uint32_t kWrite = 64 * 1024;

raid_ptr open_project(cfg_holder &h, const std::string &project) {
    return raid_test::open_served(h, project);
}

// Writes data at byte at of the set and flushes it; a test failure when either fails.
void write_flushed(raid_ctx *r, const std::string &data, uint64_t at, const cfg_holder &h) {
    EXPECT_EQ(
        raid_pwrite(r, data.data(), static_cast<uint32_t>(data.size()), static_cast<int64_t>(at)),
        static_cast<int32_t>(data.size()))
        << h.error();
    EXPECT_EQ(raid_sync(r), 0) << h.error();
}

// The 512-byte sectors at byte at of the set that differ from want (all when the read fails).
size_t wrong_sectors(raid_ctx *r, const std::string &want, uint64_t at) {
    std::string got(want.size(), '\0');
    const size_t sectors = want.size() / RAID_SECTOR_SIZE;
    if (raid_pread(r, got.data(), static_cast<uint32_t>(got.size()), static_cast<int64_t>(at)) !=
        static_cast<int32_t>(got.size()))
        return sectors;
    size_t wrong = 0;
    for (size_t s = 0; s < sectors; s++)
        wrong += got.compare(s * RAID_SECTOR_SIZE, RAID_SECTOR_SIZE, want, s * RAID_SECTOR_SIZE,
                             RAID_SECTOR_SIZE) != 0;
    return wrong;
}

struct assembly_case {
    const char *name;
    const char *level;
    int members;
    bool v090;
    bool loops;
};

// An md set made over image files, listed by the files or by loop devices over them.
struct md_set {
    raid_test::md_files md;
    std::vector<std::unique_ptr<test_util::loop_device>> loops;
    int n = 0;

    // Makes the set; false (the test skipped) when it needs loop devices and has none.
    bool make(const assembly_case &c) {
        EXPECT_EQ(bd_init(), 0); // the block layer's drivers, before any open
        n = c.members;
        if (c.v090) {
            cfg_holder h;
            EXPECT_EQ(raid_init_option(c.level, &h.cfg), 0);
            md.make090(h.cfg.level, h.cfg.layout, n, kChunkBytes, kMemberData, 0x67);
        } else if (!md.make(c.level, n, kChunkBytes, kMemberData)) {
            return false;
        }
        // mdadm reads the 0.90 superblocks written here as md's own.
        for (size_t i = 0; c.v090 && raid_test::have_mdadm() && i < md.members.size(); i++) {
            auto ex = raid_test::examine(md.members[i]);
            EXPECT_NE(ex["Checksum"].find(" - correct"), std::string::npos) << ex["_raw"];
            EXPECT_EQ(ex["Raid Level"], c.level) << ex["_raw"];
        }
        for (size_t i = 0; c.loops && i < md.members.size(); i++) {
            loops.push_back(
                std::make_unique<test_util::loop_device>(md.members[i], RAID_SECTOR_SIZE));
            if (loops.back()->dev().empty()) return false;
        }
        return true;
    }
    std::string member(int i) const {
        const auto k = static_cast<size_t>(i);
        return loops.empty() ? md.members[k] : loops[k]->dev();
    }
    // A project of the members in order; an index past them is listed missing.
    std::string project(const std::string &name, const std::vector<int> &order) const {
        std::string text = "[base]\ntype=raid_mdadm\n[raid_dlist]\n";
        for (size_t i = 0; i < order.size(); i++)
            text += std::to_string(i) + "=" +
                    (order[i] < n ? member(order[i]) : RAID_SLOT_MISSING) + "\n";
        const std::string p = md.d.file(name + ".kti");
        test_util::write_all(p, text);
        return p;
    }
    // The whole set, and the set with member 0 listed missing.
    std::string full() const {
        std::vector<int> order;
        for (int i = 0; i < n; i++)
            order.push_back(i);
        return project("full", order);
    }
    std::string deg() const {
        std::vector<int> order{n};
        for (int i = 1; i < n; i++)
            order.push_back(i);
        return project("deg", order);
    }
    // mdadm --examine finds member 0 out of date: fewer events than every other member, whose
    // superblocks record role 0 out of service (1.x: missing from "Array State"; 0.90: its
    // descriptor faulty).
    void expect_member0_out_of_date() const {
        if (!raid_test::have_mdadm()) return;
        auto ex0 = raid_test::examine(member(0));
        for (int i = 1; i < n; i++) {
            auto ex = raid_test::examine(member(i));
            EXPECT_LT(raid_test::examined_events(ex0), raid_test::examined_events(ex))
                << ex0["_raw"] << ex["_raw"];
            EXPECT_TRUE(raid_test::examined_role_out(ex, 0)) << ex["_raw"];
        }
    }
    // Both projects, opened again one after the other, read back what was written.
    void expect_reopened_reads(const std::string &data, uint64_t at) const {
        for (const std::string &p : {full(), deg()}) {
            cfg_holder h;
            raid_ptr r = open_project(h, p);
            ASSERT_TRUE(r) << p << ": " << h.error();
            EXPECT_EQ(wrong_sectors(r.get(), data, at), 0u) << p;
        }
    }
};

class MdOneAssembly : public ::testing::TestWithParam<assembly_case> {};

// The degraded project first: the whole set's project joins its assembly and leaves member 0
// out, so each project reads what the other wrote; afterwards member 0 is out of date and
// both projects read the new data.
TEST_P(MdOneAssembly, AProjectJoinsTheAssemblyWithoutAMember) {
    md_set set;
    if (!set.make(GetParam())) GTEST_SKIP() << "no loop device (needs root and losetup)";
    const std::string first = pattern(kWrite, 1), second = pattern(kWrite, 2);
    {
        cfg_holder hd, hf;
        raid_ptr deg = open_project(hd, set.deg());
        ASSERT_TRUE(deg) << hd.error();
        raid_ptr full = open_project(hf, set.full());
        ASSERT_TRUE(full) << hf.error();
        write_flushed(deg.get(), first, 0, hd);
        EXPECT_EQ(wrong_sectors(full.get(), first, 0), 0u)
            << "written through deg, read through full";
        write_flushed(full.get(), second, kWrite, hf);
        EXPECT_EQ(wrong_sectors(deg.get(), second, kWrite), 0u)
            << "written through full, read through deg";
    }
    set.expect_member0_out_of_date();
    set.expect_reopened_reads(first + second, 0);
}

// The whole set first: the degraded project is refused while member 0 is in use, naming it;
// opened alone afterwards it writes, and the whole set's project then leaves member 0 out.
TEST_P(MdOneAssembly, AProjectWithoutAMemberInUseIsRefused) {
    md_set set;
    if (!set.make(GetParam())) GTEST_SKIP() << "no loop device (needs root and losetup)";
    const std::string data = pattern(kWrite, 3);
    {
        cfg_holder hf, hd;
        raid_ptr full = open_project(hf, set.full());
        ASSERT_TRUE(full) << hf.error();
        raid_ptr deg = open_project(hd, set.deg());
        EXPECT_FALSE(deg);
        EXPECT_NE(hd.error().find("member [" + set.member(0) + "] in service in role 0"),
                  std::string::npos)
            << hd.error();
        write_flushed(full.get(), pattern(kWrite, 4), 0, hf);
    }
    {
        cfg_holder hd;
        raid_ptr deg = open_project(hd, set.deg());
        ASSERT_TRUE(deg) << hd.error();
        write_flushed(deg.get(), data, 0, hd);
    }
    set.expect_member0_out_of_date();
    set.expect_reopened_reads(data, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, MdOneAssembly,
    ::testing::Values(assembly_case{"raid1_12_files", "raid1", 2, false, false},
                      assembly_case{"raid1_090_files", "raid1", 2, true, false},
                      assembly_case{"raid1_12_loops", "raid1", 2, false, true},
                      assembly_case{"raid1_090_loops", "raid1", 2, true, true},
                      assembly_case{"raid10_12_files", "raid10", 4, false, false}),
    [](const ::testing::TestParamInfo<assembly_case> &i) { return std::string(i.param.name); });

// Two projects of one raid5 set in other member orders, round after round, their threads
// released together: one opens, writes and closes its set several times (each first write marks
// the set active on every member, each close clean again), while the other opens and writes.
// Each open is one assembly of every member (a degraded one would refuse the writes), never a
// member left out because a mark was half written when it was read.
TEST(MdAssemblyRace, OpensBesideTheMarksOfAnotherMemberOrderTakeEveryMember) {
    md_set set;
    ASSERT_TRUE(set.make({"raid5", "raid5_ls", 3, false, false}));
    const std::string projects[2] = {set.project("a", {0, 1, 2}), set.project("b", {2, 0, 1})};
    constexpr int kRounds = 60;
    constexpr int kCycles = 4; // opens of the project that comes and goes
    constexpr uint32_t kPiece = 4096;
    for (int round = 0; round < kRounds; round++) {
        const int cycling = round % 2; // which order comes and goes
        std::latch go(2);
        cfg_holder h[2];
        std::string data[2], err[2];
        raid_ptr stays;
        std::vector<std::thread> threads;
        for (int k = 0; k < 2; k++) {
            data[k] = pattern(kPiece, static_cast<uint32_t>(round * 2 + k));
            threads.emplace_back([&, k] {
                go.arrive_and_wait();
                for (int c = 0; c < (k == cycling ? kCycles : 1) && err[k].empty(); c++) {
                    cfg_holder hc;
                    raid_ptr r = open_project(hc, projects[k]);
                    if (!r ||
                        raid_pwrite(r.get(), data[k].data(), kPiece,
                                    static_cast<int64_t>(k) * kChunkBytes) !=
                            static_cast<int32_t>(kPiece) ||
                        raid_sync(r.get()) != 0)
                        err[k] = "open " + std::to_string(c) + ": " + hc.error() + " ";
                    if (k != cycling) stays = std::move(r);
                }
            });
        }
        for (std::thread &t : threads)
            t.join();
        for (int k = 0; k < 2; k++)
            ASSERT_EQ(err[k], "") << "round " << round << " project " << k;
        for (int k = 0; k < 2; k++)
            EXPECT_EQ(wrong_sectors(stays.get(), data[k], static_cast<uint64_t>(k) * kChunkBytes),
                      0u)
                << "round " << round;
    }
    if (raid_test::have_mdadm())
        for (int i = 0; i < 3; i++) {
            auto ex = raid_test::examine(set.member(i));
            EXPECT_EQ(ex["State"], "clean") << ex["_raw"];
            EXPECT_EQ(ex["Array State"], "AAA ('A' == active, '.' == missing, 'R' == replacing)")
                << ex["_raw"];
        }
}

// A handle stopped in the middle of writing its marks (the first member's superblock written,
// the second's held): an open of another member order beside it does not read the superblocks
// until the marks are written, and then finds every member at the same events.
TEST(MdAssemblyRace, AnOpenWaitsForTheMarksAnotherHandleIsWriting) {
    raid_test::md_mem_set set("raid5_ls", 3, "marks_race");
    cfg_holder ha;
    raid_ptr a = set.open(ha, raid_test::kRW);
    ASSERT_TRUE(a) << ha.error();
    raid_test::gate_close_writes(0, 1);
    const std::string data = pattern(4096, 5);
    int32_t wrote = 0;
    std::thread writer([&] { wrote = raid_pwrite(a.get(), data.data(), 4096, 0); });
    ASSERT_TRUE(raid_test::gate_wait_holding());

    cfg_holder hb;
    hb.cfg.type = RAID_TYPE_MDADM;
    hb.cfg.flags = raid_test::kRW;
    hb.cfg.ops = raid_test::mem_ops;
    hb.members({set.names[2], set.names[0], set.names[1]});
    std::mutex mu;
    std::condition_variable cv;
    bool opened = false;
    raid_ptr b;
    std::thread opener([&] {
        raid_ptr r(raid_open(&hb.cfg));
        std::lock_guard<std::mutex> g(mu);
        b = std::move(r);
        opened = true;
        cv.notify_all();
    });
    // The open must still wait while the marks are held: it is given ample time to finish
    // reading what is half written.
    bool opened_while_held = false;
    {
        std::unique_lock<std::mutex> g(mu);
        opened_while_held = cv.wait_for(g, std::chrono::seconds(2), [&] { return opened; });
    }
    raid_test::gate_open();
    writer.join();
    opener.join();
    EXPECT_FALSE(opened_while_held) << "the open read superblocks while another handle wrote them";
    EXPECT_EQ(wrote, 4096) << ha.error();
    ASSERT_TRUE(b) << hb.error();
    for (int32_t slot = 0; slot < 3; slot++) {
        EXPECT_NE(b->disk[slot].h, nullptr) << "member " << slot << " left out";
        EXPECT_EQ(b->disk[slot].sb_events, b->disk[0].sb_events) << "member " << slot;
    }
    EXPECT_EQ(wrong_sectors(b.get(), data, 0), 0u);
}

struct foreign_case {
    const char *name;
    const char *level;
    int members;
};

class MdForeignMember : public ::testing::TestWithParam<foreign_case> {};

// A project whose last member comes from another set of the same geometry is refused, naming
// that member, before anything is written to either set.
TEST_P(MdForeignMember, IsRefusedNamingIt) {
    const foreign_case c = GetParam();
    md_set a, b;
    ASSERT_TRUE(a.make({c.name, c.level, c.members, false, false}));
    ASSERT_TRUE(b.make({c.name, c.level, c.members, false, false}));
    const std::string before = test_util::read_all(b.member(c.members - 1));
    std::string text = "[base]\ntype=raid_mdadm\n[raid_dlist]\n";
    for (int i = 0; i < c.members; i++)
        text += std::to_string(i) + "=" + (i + 1 < c.members ? a.member(i) : b.member(i)) + "\n";
    const std::string project = a.md.d.file("mixed.kti");
    test_util::write_all(project, text);
    cfg_holder h;
    raid_ptr r = open_project(h, project);
    EXPECT_FALSE(r);
    EXPECT_NE(h.error().find("member [" + b.member(c.members - 1) + "] belongs to another md set"),
              std::string::npos)
        << h.error();
    EXPECT_EQ(test_util::read_all(b.member(c.members - 1)), before);
    // Each set's own project still opens.
    for (const md_set *s : {&a, &b}) {
        cfg_holder ho;
        EXPECT_TRUE(open_project(ho, s->full())) << ho.error();
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, MdForeignMember,
                         ::testing::Values(foreign_case{"raid1", "raid1", 2},
                                           foreign_case{"raid5", "raid5_ls", 3}),
                         [](const ::testing::TestParamInfo<foreign_case> &i) {
                             return std::string(i.param.name);
                         });

} // namespace md_assembly_cases
