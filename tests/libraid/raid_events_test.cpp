// What the members of an md set say about one another: a member that missed writes (left out
// of a project, or out of service after a failed write) has fewer events than the others, or a
// faulty role in their superblocks, and is never read or copied from again; a failed write keeps
// the set from being marked clean; copies of a set's members are not opened beside it; two
// handles closing at once mark the set clean once. mdadm --examine is the reference reader of
// what the members say.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "libraid/libraid.h"
#include "libraid/md_mem_set.h"
#include "libraid/raid_layout.h"
#include "libraid/raid_mem_ops.h"

namespace raid_events_cases {

using raid_test::add_dev;
using raid_test::cfg_holder;
using raid_test::devs;
using raid_test::have_mdadm;
using raid_test::kChunk;
using raid_test::kDataOffset;
using raid_test::kMemberBytes;
using raid_test::kRO;
using raid_test::kRW;
using raid_test::md_mem_set;
using raid_test::mem_dev;
using raid_test::mem_ops;
using raid_test::pattern;
using raid_test::raid_ptr;
using raid_test::set_stop_point;
using raid_test::stop_guard;
using raid_test::stop_point;
using raid_test::write_all_of;
using raid_test::wrong_bytes;

struct member_case {
    const char *level;
    int members;
    bool killed; // the session after the member's absence or failure ends without its close
};

std::string case_name(const member_case &c) {
    return std::string(c.level) + (c.killed ? "Killed" : "Closed");
}

// Ends a session as a killed process would: nothing it would still write reaches a member.
void kill_session(raid_ptr &r) {
    set_stop_point({true, 0, 0, false});
    r.reset();
    set_stop_point({});
}

// The role of Array State (".A", "A.A", ...): 'A' in service, '.' not.
char array_state(std::map<std::string, std::string> &ex, int role) {
    const std::string &s = ex["Array State"];
    return static_cast<size_t>(role) < s.size() ? s[static_cast<size_t>(role)] : '?';
}

class RaidStale : public ::testing::TestWithParam<member_case> {};

// Role 0 is left out of the project while the set is written, then comes back.
TEST_P(RaidStale, AMemberThatMissedWritesStaysOut) {
    if (!have_mdadm()) GTEST_SKIP() << "mdadm not installed";
    stop_guard guard;
    const member_case c = GetParam();
    test_util::temp_dir dir("ktbd_raid_stale");
    md_mem_set set(c.level, c.members, "stale_" + case_name(c) + "_");
    std::string data;
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        data = pattern(static_cast<size_t>(raid_size(r.get())), 1);
        write_all_of(r.get(), data);
    }
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW, 0);
        ASSERT_TRUE(r) << h.error();
        data = pattern(data.size(), 2);
        write_all_of(r.get(), data);
        ASSERT_EQ(raid_sync(r.get()), 0);
        if (c.killed) kill_session(r);
    }
    const uint64_t stale = set.sb(0).events;
    for (int i = 1; i < c.members; i++)
        EXPECT_GT(set.sb(i).events, stale) << i;
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        EXPECT_EQ(wrong_bytes(r.get(), data), 0u) << "read with role 0 back";
        ASSERT_EQ(raid_resync_wait(r.get()), 0);
        const std::string more = pattern(65536, 3);
        write_all_of(r.get(), more, 65536);
        data.replace(65536, more.size(), more);
    }
    EXPECT_EQ(set.sb(0).events, stale) << "the stale member keeps its events";
    auto ex0 = set.examine_member(dir, 0);
    EXPECT_EQ(ex0["Events"], std::to_string(stale)) << ex0["_raw"];
    for (int i = 1; i < c.members; i++) {
        auto ex = set.examine_member(dir, i);
        EXPECT_EQ(ex["State"], "clean") << ex["_raw"];
        EXPECT_EQ(ex["Events"], std::to_string(set.sb(i).events)) << ex["_raw"];
        EXPECT_GT(set.sb(i).events, stale);
        EXPECT_EQ(array_state(ex, 0), '.') << ex["_raw"];
        EXPECT_EQ(array_state(ex, i), 'A') << ex["_raw"];
    }
    // The current members hold the data, read the same with role 0 listed or not.
    for (int missing : {-1, 0}) {
        cfg_holder h;
        raid_ptr r = set.open(h, kRO, missing);
        ASSERT_TRUE(r) << h.error();
        EXPECT_EQ(wrong_bytes(r.get(), data), 0u) << "missing " << missing;
    }
}

// One write to role 0 fails; the service goes on with the other copy.
TEST_P(RaidStale, AMemberWhoseWriteFailedStaysOut) {
    if (!have_mdadm()) GTEST_SKIP() << "mdadm not installed";
    stop_guard guard;
    const member_case c = GetParam();
    test_util::temp_dir dir("ktbd_raid_failed");
    md_mem_set set(c.level, c.members, "failed_" + case_name(c) + "_");
    std::string data;
    uint64_t before = 0;
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        data = pattern(static_cast<size_t>(raid_size(r.get())), 4);
        write_all_of(r.get(), data);
        ASSERT_EQ(raid_sync(r.get()), 0);
        before = set.sb(0).events;
        mem_dev &m0 = *devs().at(set.names[0]);
        m0.fail_from = kDataOffset;
        m0.fail_writes = 1;
        const std::string x = pattern(65536, 5), y = pattern(8192, 6);
        write_all_of(r.get(), x, 0); // acknowledged: the other copy took it
        EXPECT_EQ(m0.fail_writes, 0);
        write_all_of(r.get(), y, 131072);
        data.replace(0, x.size(), x);
        data.replace(131072, y.size(), y);
        ASSERT_EQ(raid_sync(r.get()), 0);
        // Recorded while the set is still open: role 0 is faulty on the others.
        EXPECT_EQ(set.sb(0).events, before);
        auto ex = set.examine_member(dir, 1);
        EXPECT_EQ(array_state(ex, 0), '.') << ex["_raw"];
        EXPECT_GT(set.sb(1).events, before);
        if (c.killed) kill_session(r);
    }
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        EXPECT_EQ(wrong_bytes(r.get(), data), 0u);
        ASSERT_EQ(raid_resync_wait(r.get()), 0);
    }
    EXPECT_EQ(set.sb(0).events, before) << "the failed member keeps its events";
    auto ex0 = set.examine_member(dir, 0);
    EXPECT_EQ(ex0["Events"], std::to_string(before)) << ex0["_raw"];
    for (int i = 1; i < c.members; i++) {
        auto ex = set.examine_member(dir, i);
        EXPECT_EQ(ex["Events"], std::to_string(set.sb(i).events)) << ex["_raw"];
        EXPECT_EQ(array_state(ex, 0), '.') << ex["_raw"];
    }
    cfg_holder h;
    raid_ptr r = set.open(h, kRO);
    ASSERT_TRUE(r) << h.error();
    EXPECT_EQ(wrong_bytes(r.get(), data), 0u) << "read again";
}

INSTANTIATE_TEST_SUITE_P(Mirrors, RaidStale,
                         ::testing::Values(member_case{"raid1", 2, false},
                                           member_case{"raid1", 2, true},
                                           member_case{"raid10", 4, false},
                                           member_case{"raid10", 4, true}),
                         [](const auto &i) { return case_name(i.param); });

struct copy_case {
    const char *level;
    int members;
};

std::string copy_case_name(const ::testing::TestParamInfo<copy_case> &i) {
    return std::string(i.param.level) + "x" + std::to_string(i.param.members);
}

class RaidFailedCopy : public ::testing::TestWithParam<copy_case> {};

// Whether every 512-byte sector of got holds either the one of a or the one of b.
bool sectors_of_either(const std::string &got, const std::string &a, const std::string &b) {
    for (size_t i = 0; i < got.size(); i += 512)
        if (got.compare(i, 512, a, i, 512) != 0 && got.compare(i, 512, b, i, 512) != 0)
            return false;
    return true;
}

// A copy of a write fails on role 0, and the superblocks of the other members refuse the writes
// that would record role 0 faulty: the write is not answered with success, since a crash would
// leave every member saying role 0 is in service and the resync could copy its old data over the
// others. The failure is recorded at the flush that follows; later writes and the flush before
// a kill read back after the reopen.
TEST_P(RaidFailedCopy, AFailureThatIsNotRecordedFailsTheWrite) {
    if (!have_mdadm()) GTEST_SKIP() << "mdadm not installed";
    stop_guard guard;
    const copy_case c = GetParam();
    test_util::temp_dir dir("ktbd_raid_unrecorded");
    md_mem_set set(c.level, c.members, std::string("unrecorded_") + c.level + "_");
    std::string data;
    const std::string x = pattern(65536, 52);
    uint64_t before = 0;
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        data = pattern(static_cast<size_t>(raid_size(r.get())), 51);
        write_all_of(r.get(), data);
        ASSERT_EQ(raid_sync(r.get()), 0);
        before = set.sb(0).events;
        mem_dev &m0 = *devs().at(set.names[0]);
        m0.fail_from = kDataOffset;
        m0.fail_writes = 1;
        // Each other member refuses its superblock write twice: the record made when role 0
        // fails, and the one tried again before the write is answered.
        for (int i = 1; i < set.n; i++) {
            mem_dev &m = *devs().at(set.names[static_cast<size_t>(i)]);
            m.fail_from = set.sb(i).sb_offset;
            m.fail_to = m.fail_from + MD_SB_BYTES;
            m.fail_writes = 2;
        }
        const int32_t wrote = raid_pwrite(r.get(), x.data(), static_cast<uint32_t>(x.size()), 0);
        const bool flushed = raid_sync(r.get()) == 0;
        if (wrote == static_cast<int32_t>(x.size()) && flushed) data.replace(0, x.size(), x);
        EXPECT_EQ(wrote, -1);
        EXPECT_NE(h.error().find("not recorded"), std::string::npos) << h.error();
        EXPECT_TRUE(flushed) << h.error();
        for (int i = 0; i < set.n; i++)
            EXPECT_EQ(devs().at(set.names[static_cast<size_t>(i)])->fail_writes, 0) << i;
        // The next write goes to the other copies.
        const std::string y = pattern(8192, 53);
        write_all_of(r.get(), y, 131072);
        data.replace(131072, y.size(), y);
        ASSERT_EQ(raid_sync(r.get()), 0) << h.error();
        for (int i = 1; i < set.n; i++) {
            auto ex = set.examine_member(dir, i);
            EXPECT_EQ(array_state(ex, 0), '.') << ex["_raw"];
        }
        kill_session(r);
    }
    EXPECT_EQ(set.sb(0).events, before) << "the failed member keeps its events";
    cfg_holder h;
    raid_ptr r = set.open(h, kRW);
    ASSERT_TRUE(r) << h.error();
    ASSERT_EQ(raid_resync_wait(r.get()), 0);
    std::string back(data.size(), '\0');
    ASSERT_EQ(raid_pread(r.get(), back.data(), static_cast<uint32_t>(back.size()), 0),
              static_cast<int32_t>(back.size()));
    EXPECT_EQ(back.compare(x.size(), std::string::npos, data, x.size(), std::string::npos), 0)
        << "acknowledged writes read back";
    EXPECT_TRUE(sectors_of_either(back.substr(0, x.size()), data.substr(0, x.size()), x));
}

INSTANTIATE_TEST_SUITE_P(Mirrors, RaidFailedCopy,
                         ::testing::Values(copy_case{"raid1", 2}, copy_case{"raid1", 3},
                                           copy_case{"raid10", 4}),
                         copy_case_name);

// A 4 KiB write whose parity write fails gets an error: the parity member leaves service and
// the other members record its role faulty at once, as at the mirror levels. The set takes no
// more writes (a degraded parity set), reads every other byte right and stays active: the next
// open refuses it as a dirty degraded set.
TEST(RaidFailedWrite, FailedParityWriteKeepsTheSetActive) {
    if (!have_mdadm()) GTEST_SKIP() << "mdadm not installed";
    test_util::temp_dir dir("ktbd_raid_parity");
    md_mem_set set("raid5_ls", 3, "parity_fail_");
    std::string data;
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        data = pattern(static_cast<size_t>(raid_size(r.get())), 7);
        write_all_of(r.get(), data);
        ASSERT_EQ(raid_sync(r.get()), 0);
        // Left-symmetric over 3 members: stripe 0 holds data on roles 0 and 1, parity on 2.
        mem_dev &p = *devs().at(set.names[2]);
        p.fail_from = kDataOffset;
        p.fail_writes = 1;
        const std::string x = pattern(kChunk, 8);
        EXPECT_EQ(raid_pwrite(r.get(), x.data(), kChunk, 0), -1);
        EXPECT_EQ(p.fail_writes, 0);
        for (int i = 0; i < 2; i++) {
            auto ex = set.examine_member(dir, i);
            EXPECT_EQ(array_state(ex, 2), '.') << ex["_raw"];
            EXPECT_EQ(array_state(ex, i), 'A') << ex["_raw"];
            EXPECT_GT(set.sb(i).events, set.sb(2).events) << i;
        }
        EXPECT_EQ(raid_pwrite(r.get(), x.data(), kChunk, 65536), -1);
        EXPECT_NE(h.error().find("degraded write not supported"), std::string::npos) << h.error();
        // The failed write's own chunk may hold either version; every other byte must be right.
        std::string back(data.size() - kChunk, '\0');
        ASSERT_EQ(raid_pread(r.get(), back.data(), static_cast<uint32_t>(back.size()), kChunk),
                  static_cast<int32_t>(back.size()));
        EXPECT_TRUE(back == data.substr(kChunk));
    }
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(set.sb(i).clean, 0) << i;
    set.expect_examined(dir, "active");
    cfg_holder h;
    EXPECT_FALSE(set.open(h, kRW));
    EXPECT_NE(h.error().find("not stopped cleanly"), std::string::npos) << h.error();
}

// A member one handle takes out of service is out of service for every handle of the set, and
// no handle takes it back in.
TEST(RaidFailedWrite, OtherHandlesFollowAFailedMember) {
    md_mem_set set("raid1", 2, "follow_");
    cfg_holder ha, hb;
    raid_ptr a = set.open(ha, kRW), b = set.open(hb, kRO);
    ASSERT_TRUE(a && b) << ha.error() << hb.error();
    write_all_of(a.get(), pattern(131072, 10));
    mem_dev &m0 = *devs().at(set.names[0]);
    m0.fail_from = kDataOffset;
    m0.fail_writes = 1;
    const std::string x = pattern(65536, 11);
    write_all_of(a.get(), x);
    std::string back(x.size(), '\0');
    ASSERT_EQ(raid_pread(b.get(), back.data(), static_cast<uint32_t>(back.size()), 0),
              static_cast<int32_t>(back.size()));
    EXPECT_TRUE(back == x);
    for (raid_ctx *r : {a.get(), b.get()}) {
        EXPECT_EQ(disk_array_recover_disk(r, 0), -1);
        EXPECT_EQ(r->disk[0].h, nullptr);
    }
    EXPECT_EQ(hb.error(),
              "idx=0 is out of service in the md set, recorded faulty on its other members");
}

// One handle's write passes its check of role 0 and waits at that member's write; another
// handle's write fails there, taking role 0 out of service for the set, and then the first
// write fails on role 1. Its only copy lies on a member out of service: the write fails rather
// than be acknowledged with bytes the set no longer holds.
class RaidLostCopies : public ::testing::TestWithParam<copy_case> {};

TEST_P(RaidLostCopies, AWriteWhoseCopiesAllLeftServiceFails) {
    struct gate_guard {
        ~gate_guard() { raid_test::gate_open(); }
    } gates;
    const copy_case c = GetParam();
    md_mem_set set(c.level, c.members, std::string("lost_copies_") + c.level + "_");
    cfg_holder ha, hb;
    raid_ptr a = set.open(ha, kRW), b = set.open(hb, kRW);
    ASSERT_TRUE(a && b) << ha.error() << hb.error();
    // Both handles have written: the set is marked active, and no superblock is written below.
    write_all_of(a.get(), pattern(131072, 60));
    write_all_of(b.get(), pattern(kChunk, 61), 65536);
    // Set sectors 0 and 128 lie on roles 0 and 1 at both levels, role 0 written first.
    mem_dev &m0 = *devs().at(set.names[0]);
    mem_dev &m1 = *devs().at(set.names[1]);
    raid_test::gate_close_writes(kDataOffset, 0);
    const std::string x = pattern(kChunk, 62);
    int32_t wrote = 0;
    std::thread writer(
        [&] { wrote = raid_pwrite(a.get(), x.data(), static_cast<uint32_t>(x.size()), 0); });
    // Lets the writer go and waits for it however the test ends.
    struct joiner {
        std::thread &t;
        ~joiner() {
            raid_test::gate_open();
            if (t.joinable()) t.join();
        }
    } join{writer};
    ASSERT_TRUE(raid_test::gate_wait_holding());
    m0.fail_from = kDataOffset;
    m0.fail_writes = 1;
    const std::string y = pattern(kChunk, 63);
    write_all_of(b.get(), y, 65536);
    EXPECT_EQ(m0.fail_writes, 0);
    m1.fail_from = kDataOffset;
    m1.fail_writes = 1;
    raid_test::gate_open();
    writer.join();
    EXPECT_EQ(m1.fail_writes, 0);
    EXPECT_EQ(wrote, -1) << "acknowledged with its only copy out of service";
    // Nothing acknowledged is unreadable.
    if (wrote == static_cast<int32_t>(x.size())) {
        std::string back(x.size(), '\0');
        EXPECT_EQ(raid_pread(a.get(), back.data(), static_cast<uint32_t>(back.size()), 0),
                  static_cast<int32_t>(back.size()))
            << ha.error();
    }
}

INSTANTIATE_TEST_SUITE_P(Mirrors, RaidLostCopies,
                         ::testing::Values(copy_case{"raid1", 2}, copy_case{"raid10", 4}),
                         copy_case_name);

// The last writer closing during a resync (as the service's stop closes every connection)
// ends it; the set stays active with the resync's position kept, and the next open resumes
// there.
TEST(RaidMarks, AStopEndsTheResync) {
    if (!have_mdadm()) GTEST_SKIP() << "mdadm not installed";
    stop_guard guard;
    struct gate_guard {
        ~gate_guard() { raid_test::gate_open(); }
    } gates;
    test_util::temp_dir dir("ktbd_raid_stop");
    md_mem_set set("raid5_ls", 3, "stopped_");
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        write_all_of(r.get(), pattern(static_cast<size_t>(raid_size(r.get())), 12));
        kill_session(r);
    }
    constexpr uint64_t kPoint = 1024; // member sector where the gate holds the resync
    raid_test::gate_close(kDataOffset + kPoint * 512);
    raid_resync_info info{};
    {
        cfg_holder ha, hb;
        raid_ptr a = set.open(ha, kRW);
        ASSERT_TRUE(a) << ha.error();
        ASSERT_TRUE(raid_test::gate_wait_holding());
        raid_ptr b = set.open(hb, kRO); // keeps the set's record after the writer left
        ASSERT_TRUE(b) << hb.error();
        std::thread closer([&a] { a.reset(); });
        // Waits until the close asked the resync to stop, then lets it end its slice.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        do {
            ASSERT_EQ(raid_resync_status(b.get(), &info), 0);
            std::this_thread::yield();
        } while (info.running && std::chrono::steady_clock::now() < limit);
        raid_test::gate_open();
        closer.join();
        EXPECT_EQ(raid_resync_wait(b.get()), -1);
        ASSERT_EQ(raid_resync_status(b.get(), &info), 0);
        EXPECT_GT(info.done, kPoint);
        EXPECT_LT(info.done, info.total);
        EXPECT_EQ(info.running, 0);
    }
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(set.sb(i).clean, 0) << i;
        EXPECT_EQ(set.sb(i).resync_from, info.done) << i;
    }
    set.expect_examined(dir, "active");
    raid_test::gate_close(kDataOffset + info.done * 512);
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        ASSERT_TRUE(raid_test::gate_wait_holding());
        raid_resync_info resumed{};
        ASSERT_EQ(raid_resync_status(r.get(), &resumed), 0);
        EXPECT_EQ(resumed.done, info.done);
        raid_test::gate_open();
        EXPECT_EQ(raid_resync_wait(r.get()), 0);
    }
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(set.sb(i).clean, 1) << i;
}

// Copies of a set's members carry its uuid; opened beside the set they would share its marks.
TEST(RaidSameUuid, CopiesAreNotOpenedBesideTheSet) {
    md_mem_set set("raid1", 2, "orig_");
    std::vector<std::string> copies;
    for (int i = 0; i < 2; i++) {
        copies.push_back("/mem/copy_" + std::to_string(i));
        add_dev(copies.back(), kMemberBytes).data =
            devs().at(set.names[static_cast<size_t>(i)])->data;
    }
    struct drop {
        std::vector<std::string> &names;
        ~drop() {
            for (const auto &n : names)
                devs().erase(n);
        }
    } dropper{copies};
    cfg_holder ha;
    raid_ptr a = set.open(ha, kRW);
    ASSERT_TRUE(a) << ha.error();
    for (uint32_t flags : {kRW, kRO}) {
        cfg_holder hb;
        hb.cfg.type = RAID_TYPE_MDADM;
        hb.cfg.flags = flags;
        hb.cfg.ops = mem_ops;
        hb.members(copies);
        raid_ptr b(raid_open(&hb.cfg));
        EXPECT_FALSE(b);
        EXPECT_NE(hb.error().find(set.names[0]), std::string::npos) << hb.error();
        EXPECT_NE(hb.error().find(copies[0]), std::string::npos) << hb.error();
    }
    // The set itself opens again beside its first handle.
    cfg_holder hc;
    raid_ptr c = set.open(hc, kRO);
    EXPECT_TRUE(c) << hc.error();
}

// Writable handles closing at the same moment: one of them is the last and marks the set
// clean.
TEST(RaidMarks, SimultaneousClosesMarkTheSetClean) {
    constexpr int kRounds = 40;
    constexpr int kHandles = 4;
    md_mem_set set("raid5_ls", 3, "closes_");
    const std::string x = pattern(4096, 9);
    for (int round = 0; round < kRounds; round++) {
        std::vector<cfg_holder> hs(kHandles);
        std::vector<raid_ptr> rs;
        for (cfg_holder &h : hs) {
            rs.push_back(set.open(h, kRW));
            ASSERT_TRUE(rs.back()) << h.error();
        }
        ASSERT_EQ(raid_pwrite(rs[0].get(), x.data(), 4096, 0), 4096);
        std::atomic<int> ready{0};
        std::vector<std::thread> closers;
        for (raid_ptr &r : rs)
            closers.emplace_back([&ready, &r] {
                ready++;
                while (ready.load() < kHandles) {
                }
                r.reset();
            });
        for (std::thread &t : closers)
            t.join();
        bool clean = true;
        for (int i = 0; i < 3; i++)
            clean = clean && set.sb(i).clean == 1;
        ASSERT_TRUE(clean) << "round " << round;
    }
}

} // namespace raid_events_cases

namespace raid_ahead_cases {

using raid_test::cfg_holder;
using raid_test::have_mdadm;
using raid_test::kChunk;
using raid_test::kDataOffset;
using raid_test::kRO;
using raid_test::kRW;
using raid_test::md_mem_set;
using raid_test::pattern;
using raid_test::raid_ptr;
using raid_test::set_stop_point;
using raid_test::stop_guard;
using raid_test::write_all_of;
using raid_test::wrong_bytes;

struct ahead_case {
    const char *level;
    int members;
};

class RaidEventAhead : public ::testing::TestWithParam<ahead_case> {};

// The process is killed while it writes the active mark: the first member's superblock says
// active one event ahead, the others still say clean. No data was written, so every member
// is current: the set opens whole, is resynchronised and reads right with each member missing.
TEST_P(RaidEventAhead, AMarkCutOffAfterOneMemberOpensWhole) {
    if (!have_mdadm()) GTEST_SKIP() << "mdadm not installed";
    stop_guard stops;
    const ahead_case c = GetParam();
    test_util::temp_dir dir("ktbd_raid_ahead");
    md_mem_set set(c.level, c.members, std::string("ahead_") + c.level + "_");
    std::string data;
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        data = pattern(static_cast<size_t>(raid_size(r.get())), 41);
        write_all_of(r.get(), data);
    }
    const uint64_t events = set.sb(0).events;
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        // One member write passes (the first member's active mark), then the process is gone.
        set_stop_point({true, 0, 1, false});
        const std::string x = pattern(4096, 42);
        raid_pwrite(r.get(), x.data(), 4096, 0);
        r.reset();
        set_stop_point({});
    }
    auto ex = set.examine_member(dir, 0);
    EXPECT_EQ(ex["State"], "active") << ex["_raw"];
    EXPECT_EQ(ex["Events"], std::to_string(events + 1)) << ex["_raw"];
    for (int i = 1; i < set.n; i++) {
        ex = set.examine_member(dir, i);
        EXPECT_EQ(ex["State"], "clean") << ex["_raw"];
        EXPECT_EQ(ex["Events"], std::to_string(events)) << ex["_raw"];
    }
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        raid_resync_info info{};
        ASSERT_EQ(raid_resync_status(r.get(), &info), 0);
        EXPECT_GT(info.total, 0u) << "the set is resynchronised";
        EXPECT_EQ(wrong_bytes(r.get(), data), 0u);
        ASSERT_EQ(raid_resync_wait(r.get()), 0);
    }
    for (int i = 0; i < set.n; i++) {
        ex = set.examine_member(dir, i);
        EXPECT_EQ(ex["State"], "clean") << ex["_raw"];
        EXPECT_EQ(ex["Events"], std::to_string(events + 2)) << ex["_raw"];
        EXPECT_EQ(ex["Array State"].substr(0, static_cast<size_t>(set.n)),
                  std::string(static_cast<size_t>(set.n), 'A'))
            << ex["_raw"];
    }
    expect_reads_without_each_member(set, data);
}

// The active mark is refused by one member (its superblock write fails) while the others take
// it: that member leaves service and the others record it faulty, as after a failed data
// write, instead of falling further behind them at every write. A mirror set's write goes to
// the other copies; a parity set's write reports the member's error and the set takes no more
// writes. The member keeps its events and the next open leaves it out: the mirror set reads
// what was written, the parity set, left active, is refused as a dirty degraded set.
TEST_P(RaidEventAhead, AMarkRefusedByOneMemberTakesItOutOfService) {
    if (!have_mdadm()) GTEST_SKIP() << "mdadm not installed";
    const ahead_case c = GetParam();
    const bool mirror = std::string(c.level) == "raid1";
    test_util::temp_dir dir("ktbd_raid_ahead_sb");
    md_mem_set set(c.level, c.members, std::string("ahead_sb_") + c.level + "_");
    std::string data;
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        data = pattern(static_cast<size_t>(raid_size(r.get())), 43);
        write_all_of(r.get(), data);
    }
    const uint64_t events = set.sb(0).events;
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        raid_test::mem_dev &m1 = *raid_test::devs().at(set.names[1]);
        m1.fail_from = set.sb(1).sb_offset;
        m1.fail_to = m1.fail_from + MD_SB_BYTES;
        m1.fail_writes = 1;
        const std::string x = pattern(4096, 44);
        EXPECT_EQ(raid_pwrite(r.get(), x.data(), 4096, 0), mirror ? 4096 : -1) << h.error();
        EXPECT_EQ(m1.fail_writes, 0);
        if (mirror) {
            data.replace(0, x.size(), x);
        } else {
            EXPECT_EQ(raid_pwrite(r.get(), x.data(), 4096, 65536), -1);
            EXPECT_NE(h.error().find("degraded write not supported"), std::string::npos)
                << h.error();
        }
        EXPECT_EQ(wrong_bytes(r.get(), data), 0u);
        EXPECT_EQ(raid_sync(r.get()), 0) << h.error();
    }
    for (int i = 0; i < set.n; i++) {
        auto ex = set.examine_member(dir, i);
        EXPECT_EQ(ex["State"], i == 1 ? "clean" : "active") << ex["_raw"];
        EXPECT_EQ(ex["Events"], std::to_string(i == 1 ? events : events + 2)) << ex["_raw"];
        if (i != 1) {
            EXPECT_TRUE(raid_test::examined_role_out(ex, 1)) << ex["_raw"];
        }
    }
    cfg_holder h;
    raid_ptr r = set.open(h, kRW);
    if (!mirror) {
        EXPECT_FALSE(r);
        EXPECT_NE(h.error().find("not stopped cleanly"), std::string::npos) << h.error();
        return;
    }
    ASSERT_TRUE(r) << h.error();
    EXPECT_EQ(raid_resync_wait(r.get()), 0);
    EXPECT_EQ(wrong_bytes(r.get(), data), 0u);
}

// The run after a mark cut off by a crash (the first member active one event ahead, the others
// clean) resyncs the set, then writes: before the first byte reaches a member, every member
// says active. A second crash while a write's parity (or second copy) is held back then leaves
// no member saying clean: a project without a member is refused as a dirty degraded set
// (parity levels) or reads every other byte as written.
TEST_P(RaidEventAhead, ASecondCrashAfterATornMarkFindsEveryMemberActive) {
    if (!have_mdadm()) GTEST_SKIP() << "mdadm not installed";
    stop_guard stops;
    const ahead_case c = GetParam();
    test_util::temp_dir dir("ktbd_raid_torn");
    md_mem_set set(c.level, c.members, std::string("torn_") + c.level + "_");
    std::string data;
    cfg_holder named;
    ASSERT_EQ(raid_init_option(c.level, &named.cfg), 0);
    const int32_t level = named.cfg.level;
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        data = pattern(static_cast<size_t>(raid_size(r.get())), 45);
        write_all_of(r.get(), data);
    }
    const uint64_t events = set.sb(0).events;
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        set_stop_point({true, 0, 1, false}); // the first member's active mark, then the kill
        const std::string x = pattern(4096, 46);
        raid_pwrite(r.get(), x.data(), 4096, 0);
        r.reset();
        set_stop_point({});
    }
    for (int i = 0; i < set.n; i++)
        ASSERT_EQ(set.sb(i).events, i == 0 ? events + 1 : events) << i;
    // The project without the member that said active (as a crash leaves it) reads that
    // member's chunks from the others. The written chunk lies in a stripe where role 0 holds
    // data and lands on its own member only: without its parity, role 0's data rebuilt from the
    // stripe would be wrong. raid1: the chunk's second copy is lost.
    uint64_t at = 0;
    if (level == RAID_LEVEL_5 || level == RAID_LEVEL_6) {
        const uint64_t chunk = kChunk / 512;
        const uint32_t width = static_cast<uint32_t>(set.n - (level == RAID_LEVEL_6 ? 2 : 1));
        for (uint64_t stripe = 0; at == 0 && stripe < static_cast<uint64_t>(set.n); stripe++) {
            bool has_role0 = false;
            uint64_t other = 0;
            for (uint32_t k = 0; k < width; k++) {
                raid_stripe_pos pos{};
                const uint64_t s = (stripe * width + k) * chunk;
                ASSERT_EQ(raid_parity_map(level, RAID_LAYOUT_LEFT_SYMMETRIC,
                                          static_cast<uint32_t>(set.n), chunk, s, &pos),
                          0);
                if (pos.member == 0)
                    has_role0 = true;
                else if (other == 0)
                    other = s * 512 + 1;
            }
            if (has_role0 && other) at = other - 1;
        }
        ASSERT_NE(at, 0u);
    }
    const std::string x = pattern(kChunk, 47);
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        ASSERT_EQ(raid_resync_wait(r.get()), 0);
        set_stop_point({true, kDataOffset, 1, false});
        ASSERT_EQ(raid_pwrite(r.get(), x.data(), kChunk, static_cast<int64_t>(at)), kChunk);
        for (int i = 0; i < set.n; i++) {
            auto ex = set.examine_member(dir, i);
            EXPECT_EQ(ex["State"], "active") << "while written, member " << i << ex["_raw"];
        }
        set_stop_point({true, 0, 0, false});
        r.reset();
        set_stop_point({});
    }
    // Every byte but the unacknowledged chunk's is as written before.
    auto expect_data = [&](const std::string &back, const char *when) {
        EXPECT_TRUE(back.compare(0, at, data, 0, at) == 0) << when;
        EXPECT_TRUE(
            back.compare(at + kChunk, std::string::npos, data, at + kChunk, std::string::npos) == 0)
            << when;
        const std::string chunk = back.substr(at, kChunk);
        EXPECT_TRUE(chunk == x || chunk == data.substr(at, kChunk)) << when;
    };
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRO, 0);
        if (!r) {
            EXPECT_NE(h.error().find("not stopped cleanly"), std::string::npos) << h.error();
        } else {
            std::string back(data.size(), '\0');
            ASSERT_EQ(raid_pread(r.get(), back.data(), static_cast<uint32_t>(back.size()), 0),
                      static_cast<int32_t>(back.size()));
            expect_data(back, "without the member");
        }
    }
    set.resync();
    set.expect_examined(dir, "clean");
    std::string back(data.size(), '\0');
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRO);
        ASSERT_TRUE(r) << h.error();
        ASSERT_EQ(raid_pread(r.get(), back.data(), static_cast<uint32_t>(back.size()), 0),
                  static_cast<int32_t>(back.size()));
    }
    expect_data(back, "resynchronised");
    expect_reads_without_each_member(set, back);
}

INSTANTIATE_TEST_SUITE_P(Levels, RaidEventAhead,
                         ::testing::Values(ahead_case{"raid5_ls", 3}, ahead_case{"raid1", 2},
                                           ahead_case{"raid6_ls", 4}),
                         [](const auto &i) { return std::string(i.param.level); });

} // namespace raid_ahead_cases
