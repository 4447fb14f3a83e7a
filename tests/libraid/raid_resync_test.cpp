// The background resync of an md set found active: the open returns at once and the set is
// served while the resync runs (held at a chosen point by a gate on the members); a write to a
// stripe the resync has not reached computes its parity from the whole stripe; writes before
// and after the resync's point, then a kill, a reopen and reads with each member missing give
// back every flushed byte.
#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "libraid/libraid.h"
#include "libraid/md_mem_set.h"
#include "libraid/raid_layout.h"
#include "libraid/raid_mem_ops.h"

namespace raid_resync_cases {

using raid_test::cfg_holder;
using raid_test::devs;
using raid_test::gate_close;
using raid_test::gate_open;
using raid_test::gate_wait_holding;
using raid_test::have_mdadm;
using raid_test::io_mu;
using raid_test::kChunk;
using raid_test::kDataOffset;
using raid_test::kRO;
using raid_test::kRW;
using raid_test::md_mem_set;
using raid_test::mem_dev;
using raid_test::pattern;
using raid_test::raid_ptr;
using raid_test::set_stop_point;
using raid_test::stop_guard;
using raid_test::write_all_of;
using raid_test::wrong_bytes;

constexpr uint64_t kSec = 512;

struct bg_case {
    const char *level;
    int members;
    uint64_t member_bytes;
    uint64_t point;  // member sector where the gate holds the resync
    uint64_t before; // set byte written before the point
    uint64_t torn;   // set byte of a chunk whose parity (or second copy) the kill loses
    uint64_t after;  // set byte written after the point, in the torn chunk's stripe
};

// Opens the gate however the test ends.
struct gate_guard {
    ~gate_guard() { gate_open(); }
};

// Whether P of the stripe holding set sector s is the XOR of the stripe's data, read straight
// from the members (roles are the members' order of creation).
bool parity_matches(const md_mem_set &set, int32_t level, uint64_t s) {
    raid_stripe_pos pos{};
    const uint64_t chunk = kChunk / kSec;
    if (raid_parity_map(level, RAID_LAYOUT_LEFT_SYMMETRIC, static_cast<uint32_t>(set.n), chunk, s,
                        &pos) < 0)
        return false;
    const uint64_t first = (pos.sector / chunk * chunk) * kSec + kDataOffset;
    std::string sum(kChunk, '\0');
    for (int r = 0; r < set.n; r++) {
        if (r == pos.q) continue;
        const auto &d = devs().at(set.names[static_cast<size_t>(r)])->data;
        for (size_t i = 0; i < sum.size(); i++)
            sum[i] = static_cast<char>(sum[i] ^ d[first + i]);
    }
    return sum == std::string(kChunk, '\0');
}

class RaidBackgroundResync : public ::testing::TestWithParam<bg_case> {};

TEST_P(RaidBackgroundResync, ServedWhileItRunsAndSafeAcrossAKill) {
    if (!have_mdadm()) GTEST_SKIP() << "mdadm not installed";
    stop_guard stops;
    gate_guard gates;
    const bg_case c = GetParam();
    const bool parity = std::string(c.level) != "raid1";
    const int32_t level = std::string(c.level).substr(0, 5) == "raid6" ? 6 : parity ? 5 : 1;
    test_util::temp_dir dir("ktbd_raid_bg");
    md_mem_set set(c.level, c.members, std::string("bg_") + c.level + "_", c.member_bytes);
    std::string data;
    {
        // A whole write, then one whose parity (or second copy) never lands: the set is left
        // active with a torn stripe after the point.
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        data = pattern(static_cast<size_t>(raid_size(r.get())), 21);
        write_all_of(r.get(), data);
        ASSERT_EQ(raid_sync(r.get()), 0);
        const std::string torn = pattern(kChunk, 22);
        set_stop_point({true, kDataOffset, 1, false});
        ASSERT_EQ(raid_pwrite(r.get(), torn.data(), kChunk, static_cast<int64_t>(c.torn)), kChunk);
        data.replace(c.torn, kChunk, torn);
        r.reset();
        set_stop_point({});
    }
    if (parity) {
        EXPECT_FALSE(parity_matches(set, level, c.torn / kSec)) << "the torn stripe";
    }
    gate_close(kDataOffset + c.point * kSec);
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        ASSERT_TRUE(gate_wait_holding());
        // Served while the resync waits at its point.
        raid_resync_info info{};
        ASSERT_EQ(raid_resync_status(r.get(), &info), 0);
        EXPECT_EQ(info.running, 1);
        EXPECT_LE(info.done, c.point);
        EXPECT_LT(info.done, info.total);
        EXPECT_EQ(wrong_bytes(r.get(), data), 0u);
        const std::string b = pattern(kChunk, 23), a = pattern(kChunk, 24);
        ASSERT_EQ(raid_pwrite(r.get(), b.data(), kChunk, static_cast<int64_t>(c.before)), kChunk);
        ASSERT_EQ(raid_pwrite(r.get(), a.data(), kChunk, static_cast<int64_t>(c.after)), kChunk);
        data.replace(c.before, kChunk, b);
        data.replace(c.after, kChunk, a);
        ASSERT_EQ(raid_sync(r.get()), 0);
        if (parity) {
            // Reconstruct-write: the torn stripe's parity now matches its data.
            EXPECT_TRUE(parity_matches(set, level, c.after / kSec)) << "written after the point";
            EXPECT_TRUE(parity_matches(set, level, c.before / kSec)) << "written before the point";
        }
        ASSERT_EQ(raid_resync_status(r.get(), &info), 0);
        EXPECT_EQ(info.running, 1);
        // Killed: nothing more reaches a member, the resync's writes neither.
        set_stop_point({true, 0, 0, false});
        gate_open();
        r.reset();
        set_stop_point({});
    }
    set.expect_examined(dir, "active");
    set.resync();
    set.expect_examined(dir, "clean");
    expect_reads_without_each_member(set, data);
}

// raid5 over 3 members, raid6 over 4: two data chunks per stripe of 8 sectors, 256 stripes;
// the resync held at stripe 128, the torn stripe 200 (its first chunk torn, its second written
// while the resync waits). raid1: slices of 1 MiB, held at the second.
INSTANTIATE_TEST_SUITE_P(Levels, RaidBackgroundResync,
                         ::testing::Values(bg_case{"raid5_ls", 3, 2u << 20, 1024, 8192,
                                                   200 * 16 * kSec, (200 * 16 + 8) * kSec},
                                           bg_case{"raid6_ls", 4, 2u << 20, 1024, 8192,
                                                   200 * 16 * kSec, (200 * 16 + 8) * kSec},
                                           bg_case{"raid1", 2, 4u << 20, 2048, 8192, 5u << 19,
                                                   (5u << 19) + 8192}),
                         [](const auto &i) { return std::string(i.param.level); });

struct lost_case {
    const char *level;
    int members;
};

class RaidResyncLostMember : public ::testing::TestWithParam<lost_case> {};

// While the background resync of a parity set waits in a stripe, a write of the set's handle
// fails on member 0 in stripe 0, which takes the member out of service. The resync finishes
// the slice it is in, then from its next slice on neither reads nor writes member 0: it ends
// there without passing the set, which stays active.
TEST_P(RaidResyncLostMember, StopsUsingAMemberAnotherHandleTookOut) {
    stop_guard stops;
    gate_guard gates;
    const lost_case c = GetParam();
    md_mem_set set(c.level, c.members, std::string("lost_") + c.level + "_");
    {
        // Written and flushed, then gone before its close: the set is left active.
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        write_all_of(r.get(), pattern(static_cast<size_t>(raid_size(r.get())), 31));
        ASSERT_EQ(raid_sync(r.get()), 0);
        set_stop_point({true, 0, 0, false});
        r.reset();
        set_stop_point({});
    }
    constexpr uint64_t kPoint = 1024; // member sector where the resync waits (a chunk's start)
    gate_close(kDataOffset + kPoint * kSec);
    cfg_holder h;
    raid_ptr r = set.open(h, kRW);
    ASSERT_TRUE(r) << h.error();
    ASSERT_TRUE(gate_wait_holding());
    mem_dev &m0 = *devs().at(set.names[0]);
    {
        std::lock_guard<std::mutex> g(io_mu());
        m0.count_from = kDataOffset + kPoint * kSec + kChunk; // past the resync's slice
        m0.fail_from = kDataOffset;
        m0.fail_to = kDataOffset + kChunk;
        m0.fail_writes = 1;
    }
    const std::string x = pattern(kChunk, 32);
    EXPECT_EQ(raid_pwrite(r.get(), x.data(), kChunk, 0), -1) << "member 0 refuses its piece";
    EXPECT_EQ(m0.fail_writes, 0);
    gate_open();
    EXPECT_EQ(raid_resync_wait(r.get()), -1) << "the resync ends before the set is in line";
    raid_resync_info info{};
    ASSERT_EQ(raid_resync_status(r.get(), &info), 0);
    EXPECT_EQ(info.running, 0);
    EXPECT_LE(info.done, kPoint + kChunk / kSec);
    std::lock_guard<std::mutex> g(io_mu());
    EXPECT_EQ(m0.counted_io, 0) << "member 0 used by the resync after it left service";
}

INSTANTIATE_TEST_SUITE_P(Levels, RaidResyncLostMember,
                         ::testing::Values(lost_case{"raid5_ls", 3}, lost_case{"raid4", 3},
                                           lost_case{"raid6_ls", 4}),
                         [](const auto &i) { return std::string(i.param.level); });

class RaidResyncWriteFails : public ::testing::TestWithParam<lost_case> {};

// The resync of a parity set found active writes a stripe's parity to member 0, which refuses
// every write of its data: the member leaves service and is recorded faulty on the others
// (mdadm --examine, their events past member 0's) before the resync ends, without passing the
// set. The set is degraded now: a write is refused, and a read of a stripe the resync did not
// reach fails, both as I/O errors.
TEST_P(RaidResyncWriteFails, TheMemberLeavesServiceRecordedFaulty) {
    if (!have_mdadm()) GTEST_SKIP() << "mdadm not installed";
    stop_guard stops;
    const lost_case c = GetParam();
    test_util::temp_dir dir("ktbd_raid_resync_fail");
    md_mem_set set(c.level, c.members, std::string("wfail_") + c.level + "_");
    {
        // Written and flushed, then gone before its close: the set is left active.
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        write_all_of(r.get(), pattern(static_cast<size_t>(raid_size(r.get())), 36));
        ASSERT_EQ(raid_sync(r.get()), 0);
        set_stop_point({true, 0, 0, false});
        r.reset();
        set_stop_point({});
    }
    mem_dev &m0 = *devs().at(set.names[0]);
    m0.fail_from = kDataOffset;
    m0.fail_writes = INT32_MAX;
    cfg_holder h;
    raid_ptr r = set.open(h, kRW);
    ASSERT_TRUE(r) << h.error();
    EXPECT_EQ(raid_resync_wait(r.get()), -1) << "the resync ends before the set is in line";
    EXPECT_LT(m0.fail_writes, INT32_MAX) << "the resync wrote parity to member 0";
    auto ex0 = set.examine_member(dir, 0);
    for (int i = 1; i < set.n; i++) {
        auto ex = set.examine_member(dir, i);
        EXPECT_TRUE(raid_test::examined_role_out(ex, 0)) << i << "\n" << ex["_raw"];
        EXPECT_GT(raid_test::examined_events(ex), raid_test::examined_events(ex0))
            << ex0["_raw"] << ex["_raw"];
    }
    // The stripes the resync did not reach cannot be rebuilt without member 0.
    std::string back(static_cast<size_t>(raid_size(r.get())), '\0');
    EXPECT_EQ(raid_pread(r.get(), back.data(), static_cast<uint32_t>(back.size()), 0), -1);
    EXPECT_EQ(h.err.code, VERR_DEV_IO_ERROR) << h.error();
    const std::string x = pattern(kChunk, 37);
    const int32_t writes_left = m0.fail_writes;
    EXPECT_EQ(raid_pwrite(r.get(), x.data(), kChunk, 0), -1);
    EXPECT_EQ(h.err.code, VERR_DEV_IO_ERROR) << h.error();
    EXPECT_EQ(m0.fail_writes, writes_left) << "member 0 written after it left service";
}

INSTANTIATE_TEST_SUITE_P(Levels, RaidResyncWriteFails,
                         ::testing::Values(lost_case{"raid5_ls", 3}, lost_case{"raid6_ls", 4}),
                         [](const auto &i) { return std::string(i.param.level); });

} // namespace raid_resync_cases

namespace raid_kept_cases {

using raid_test::cfg_holder;
using raid_test::devs;
using raid_test::gate_close;
using raid_test::gate_open;
using raid_test::gate_wait_holding;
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

struct kept_case {
    const char *level;
    int members;
    uint64_t kept;    // the resync position the members keep (resync sectors)
    uint64_t written; // set byte of the chunk written below it and torn by the kill
    uint64_t floor;   // the resync sector of that write: the next resync starts at or below it
};

// Every member's superblock says the set was stopped cleanly with its resync at `at`, as a
// close that stopped the resync there leaves it.
void keep_position(const md_mem_set &set, uint64_t at) {
    for (int i = 0; i < set.n; i++) {
        const md_probe_info pi = set.sb(i);
        auto &d = devs().at(set.names[static_cast<size_t>(i)])->data;
        md_sb_set_resync(d.data() + pi.sb_offset, pi.meta, at, pi.events + 1,
                         static_cast<uint64_t>(time(nullptr)));
    }
}

class RaidKeptPosition : public ::testing::TestWithParam<kept_case> {};

// A run opened at a kept resync position writes below it and is killed between the data and
// its parity (or second copy): the members must say that the next resync starts at or below
// that write, so that every byte reads right with each member missing afterwards.
TEST_P(RaidKeptPosition, AWriteBelowItIsResyncedAfterAKill) {
    stop_guard stops;
    struct gate_guard {
        ~gate_guard() { gate_open(); }
    } gates;
    const kept_case c = GetParam();
    md_mem_set set(c.level, c.members, std::string("kept_") + c.level + "_");
    std::string data;
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        data = pattern(static_cast<size_t>(raid_size(r.get())), 31);
        write_all_of(r.get(), data);
    }
    keep_position(set, c.kept);
    gate_close(kDataOffset + c.kept * 512);
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        ASSERT_TRUE(gate_wait_holding());
        raid_resync_info info{};
        ASSERT_EQ(raid_resync_status(r.get(), &info), 0);
        EXPECT_EQ(info.done, c.kept);
        // The data reaches its member, its parity (second copy) never does.
        const std::string x = pattern(kChunk, 32);
        set_stop_point({true, kDataOffset, 1, false});
        ASSERT_EQ(raid_pwrite(r.get(), x.data(), kChunk, static_cast<int64_t>(c.written)), kChunk);
        data.replace(c.written, kChunk, x);
        set_stop_point({true, 0, 0, false});
        gate_open();
        r.reset();
        set_stop_point({});
    }
    for (int i = 0; i < set.n; i++) {
        EXPECT_EQ(set.sb(i).clean, 0) << i;
        EXPECT_LE(set.sb(i).resync_from, c.floor) << i;
    }
    set.resync();
    expect_reads_without_each_member(set, data);
}

// A run that writes only at or above the kept position leaves it kept: the resync from there
// covers those writes after a kill.
TEST(RaidKeptPositionAbove, AWriteAboveItKeepsThePosition) {
    stop_guard stops;
    struct gate_guard {
        ~gate_guard() { gate_open(); }
    } gates;
    md_mem_set set("raid5_ls", 3, "kept_above_");
    std::string data;
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        data = pattern(static_cast<size_t>(raid_size(r.get())), 34);
        write_all_of(r.get(), data);
    }
    constexpr uint64_t kKept = 1024;
    keep_position(set, kKept);
    gate_close(kDataOffset + kKept * 512);
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        ASSERT_TRUE(gate_wait_holding());
        // Stripe 200 (member sector 1600); the data lands, its parity does not.
        const std::string x = pattern(kChunk, 35);
        set_stop_point({true, kDataOffset, 1, false});
        ASSERT_EQ(raid_pwrite(r.get(), x.data(), kChunk, 200 * 16 * 512), kChunk);
        data.replace(200 * 16 * 512, kChunk, x);
        set_stop_point({true, 0, 0, false});
        gate_open();
        r.reset();
        set_stop_point({});
    }
    for (int i = 0; i < set.n; i++)
        EXPECT_EQ(set.sb(i).resync_from, kKept) << i;
    set.resync();
    expect_reads_without_each_member(set, data);
}

// A resync resumed at a kept position reports its progress from there on: no line for the
// tenths it had passed before; the members are synced once at its end.
TEST(RaidResyncProgress, CountsFromTheResumePoint) {
    md_mem_set set("raid5_ls", 3, "progress_");
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        write_all_of(r.get(), pattern(static_cast<size_t>(raid_size(r.get())), 33));
    }
    constexpr uint64_t kKept = 1024; // of 2048 member sectors: half done
    keep_position(set, kKept);
    std::vector<int32_t> syncs;
    for (const std::string &m : set.names)
        syncs.push_back(devs().at(m)->syncs.load());
    std::vector<int> percents;
    {
        test_util::log_capture logs;
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        ASSERT_EQ(raid_resync_wait(r.get()), 0);
        for (size_t i = 0; i < set.names.size(); i++)
            EXPECT_EQ(devs().at(set.names[i])->syncs.load(), syncs[i] + 1) << "member " << i;
        for (const test_util::logged &m : logs.messages()) {
            int level = 0, percent = 0;
            if (sscanf(m.text.c_str(), "raid%d resync %d%%", &level, &percent) == 2)
                percents.push_back(percent);
        }
    }
    ASSERT_FALSE(percents.empty());
    for (int p : percents)
        EXPECT_GT(static_cast<uint64_t>(p) * 2048, kKept * 100) << p << "%";
}

// Two data chunks of 8 sectors per stripe at raid5 over 3 and raid6 over 4 members: set byte
// 819200 is stripe 100, member sector 800; raid1 counts set sectors.
INSTANTIATE_TEST_SUITE_P(Levels, RaidKeptPosition,
                         ::testing::Values(kept_case{"raid5_ls", 3, 1024, 819200, 800},
                                           kept_case{"raid6_ls", 4, 1024, 819200, 800},
                                           kept_case{"raid1", 2, 1024, 409600, 800}),
                         [](const auto &i) { return std::string(i.param.level); });

struct waiting_case {
    const char *level;
    int members;
    int partner; // the member holding the only other copy of member 0's data (-1: none)
};

class RaidWriteWaitsForAFailingResync : public ::testing::TestWithParam<waiting_case> {};

// A mirror set found with a resync position: its resync writes member 0 in its first unit and
// is held there (a gate on the members); a write of the set's handle across the position waits
// for that unit. Only then does member 0 refuse the resync's write: it leaves service in the
// resync's handle while the waiting write still has it in. That write must not write member 0
// again (its superblock stays as it was), and after a kill every flushed byte reads back, whole
// and with each member missing (the set is refused only without member 0's one other copy).
TEST_P(RaidWriteWaitsForAFailingResync, TheWriteLeavesTheMemberOut) {
    stop_guard stops;
    struct gate_guard {
        ~gate_guard() { gate_open(); }
    } gates;
    const waiting_case c = GetParam();
    constexpr uint64_t kKept = 1024; // set sectors, inside the resync's first unit
    md_mem_set set(c.level, c.members, std::string("waiting_") + c.level + "_");
    std::string data;
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        data = pattern(static_cast<size_t>(raid_size(r.get())), 51);
        write_all_of(r.get(), data);
    }
    keep_position(set, kKept);
    auto &m0 = *devs().at(set.names[0]);
    const std::vector<uint8_t> sb0(m0.data.begin() + MD_SB12_OFFSET,
                                   m0.data.begin() + MD_SB12_OFFSET + MD_SB_BYTES);
    raid_test::gate_close_writes(kDataOffset, 0);
    cfg_holder h;
    raid_ptr r = set.open(h, kRW);
    ASSERT_TRUE(r) << h.error();
    ASSERT_TRUE(gate_wait_holding()) << "the resync writes member 0";
    const std::string x = pattern(8192, 52);
    const uint64_t at = kKept * 512 - 4096;
    std::atomic<pid_t> tid{0};
    int32_t wrote = 0;
    std::thread writer([&] {
        tid = test_util::thread_id();
        wrote = raid_pwrite(r.get(), x.data(), static_cast<uint32_t>(x.size()),
                            static_cast<int64_t>(at));
    });
    while (tid.load() == 0)
        std::this_thread::yield();
    EXPECT_TRUE(test_util::wait_in_syscall(tid.load(), {SYS_futex})) << "the write waits";
    {
        std::lock_guard<std::mutex> g(raid_test::io_mu());
        m0.fail_from = kDataOffset;
        m0.fail_writes = INT32_MAX;
    }
    gate_open();
    writer.join();
    ASSERT_EQ(wrote, static_cast<int32_t>(x.size())) << h.error();
    data.replace(at, x.size(), x);
    ASSERT_EQ(raid_sync(r.get()), 0) << h.error();
    set_stop_point({true, 0, 0, false});
    r.reset();
    set_stop_point({});
    EXPECT_TRUE(std::equal(sb0.begin(), sb0.end(), m0.data.begin() + MD_SB12_OFFSET))
        << "member 0's superblock was written after it left service";
    for (int i = 1; i < set.n; i++)
        EXPECT_GT(set.sb(i).events, set.sb(0).events) << i;
    m0.fail_writes = 0;
    for (int m = -1; m < set.n; m++) {
        cfg_holder again;
        raid_ptr back = set.open(again, kRO, m);
        if (m >= 0 && m == c.partner) {
            EXPECT_FALSE(back) << "without member " << m;
            continue;
        }
        ASSERT_TRUE(back) << again.error();
        EXPECT_EQ(wrong_bytes(back.get(), data), 0u) << "without member " << m;
    }
}

INSTANTIATE_TEST_SUITE_P(Mirrors, RaidWriteWaitsForAFailingResync,
                         ::testing::Values(waiting_case{"raid1", 3, -1},
                                           waiting_case{"raid10", 4, 1}),
                         [](const auto &i) { return std::string(i.param.level); });

} // namespace raid_kept_cases
