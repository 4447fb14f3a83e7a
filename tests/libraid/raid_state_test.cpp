// The clean and active marks of md sets: made once per set before its first write and cleared
// when its last handle closes; a set stopped between a data write and its parity write is
// resynchronised in the background from its next open, and refused while degraded, so that a lost
// member is never rebuilt from stale parity.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "libraid/libraid.h"
#include "libraid/mdadm.h"
#include "libraid/md_mem_set.h"
#include "libraid/raid_mem_ops.h"

namespace raid_state_cases {

using raid_test::cfg_holder;
using raid_test::devs;
using raid_test::kChunk;
using raid_test::kDataOffset;
using raid_test::kRO;
using raid_test::kRW;
using raid_test::md_mem_set;
using raid_test::mem_ops;
using raid_test::pattern;
using raid_test::raid_ptr;
using raid_test::stop_guard;
using raid_test::stop_point;
using raid_test::wrong_bytes;

struct torn_case {
    const char *level;
    int members;
};

class RaidTorn : public ::testing::TestWithParam<torn_case> {};

// The set stops after the data of a write reached its member and before its parity did.
TEST_P(RaidTorn, StaleParityIsRewrittenBeforeAMemberIsLost) {
    stop_guard guard;
    const torn_case c = GetParam();
    md_mem_set set(c.level, c.members, std::string("torn_") + c.level + "_");
    set.expect_marks(1, 1, "created");
    std::string data;
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        data = pattern(static_cast<size_t>(raid_size(r.get())), 1);
        ASSERT_EQ(raid_pwrite(r.get(), data.data(), static_cast<uint32_t>(data.size()), 0),
                  static_cast<int32_t>(data.size()));
        set.expect_marks(0, 2, "written");
    }
    set.expect_marks(1, 3, "closed");
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        // The active mark goes first; then one data write passes and its parity does not.
        std::string chunk = pattern(kChunk, 2);
        ASSERT_EQ(raid_pwrite(r.get(), chunk.data(), kChunk, 0), kChunk);
        set.expect_marks(0, 4, "written again");
        stop_point() = {true, kDataOffset, 1, false};
        chunk = pattern(kChunk, 3);
        ASSERT_EQ(raid_pwrite(r.get(), chunk.data(), kChunk, kChunk), kChunk);
        ASSERT_TRUE(stop_point().stopped);
        data.replace(kChunk, kChunk, chunk);
        data.replace(0, kChunk, pattern(kChunk, 2));
    }
    // The closing writes never happened: the members still say active.
    stop_point() = {};
    set.expect_marks(0, 4, "stopped");
    {
        cfg_holder h;
        EXPECT_FALSE(set.open(h, kRW, 0));
        EXPECT_NE(h.error().find("not stopped cleanly"), std::string::npos) << h.error();
        EXPECT_NE(h.error().find(RAID_SLOT_MISSING), std::string::npos) << h.error();
        cfg_holder ro;
        EXPECT_FALSE(set.open(ro, kRO, 1)) << "a dirty degraded set is refused read-only too";
    }
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        // Served at once; the members say active until the resync ended and the set closed.
        std::string back(data.size(), '\0');
        ASSERT_EQ(raid_pread(r.get(), back.data(), static_cast<uint32_t>(back.size()), 0),
                  static_cast<int32_t>(back.size()));
        EXPECT_TRUE(back == data);
        ASSERT_EQ(raid_resync_wait(r.get()), 0);
        set.expect_marks(0, 4, "resynchronised");
    }
    set.expect_marks(1, 5, "resynchronised and closed");
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
    }
    // Not written since: the close leaves the marks alone.
    set.expect_marks(1, 5, "closed unwritten");
    expect_reads_without_each_member(set, data, 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, RaidTorn,
                         ::testing::Values(torn_case{"raid4", 3}, torn_case{"raid5_ls", 4},
                                           torn_case{"raid5_ra", 3}, torn_case{"raid6_ls", 5},
                                           torn_case{"raid6_la", 4}),
                         [](const auto &i) { return std::string(i.param.level); });

// Mirrors stopped between the copies of a write hold different data; the resync at the next
// open makes every copy the one a read returns.
TEST(RaidMarks, DirtyMirrorsAreCopied) {
    stop_guard guard;
    for (const torn_case &c : {torn_case{"raid1", 2}, torn_case{"raid10", 4}}) {
        const char *level = c.level;
        const int n = c.members;
        SCOPED_TRACE(level);
        md_mem_set set(level, n, std::string("mirror_") + level + "_");
        std::string x = pattern(65536, 6);
        {
            cfg_holder h;
            raid_ptr r = set.open(h, kRW);
            ASSERT_TRUE(r) << h.error();
            stop_point() = {true, kDataOffset, 1, false};
            ASSERT_EQ(raid_pwrite(r.get(), x.data(), 65536, 0), 65536);
        }
        stop_point() = {};
        set.expect_marks(0, 2, "stopped");
        auto differing = [&] {
            size_t diff = 0;
            for (int i = 0; i < n; i += 2) {
                const auto &a = devs().at(set.names[static_cast<size_t>(i)])->data;
                const auto &b = devs().at(set.names[static_cast<size_t>(i) + 1])->data;
                for (size_t k = kDataOffset; k < a.size(); k++)
                    diff += a[k] != b[k];
            }
            return diff;
        };
        EXPECT_NE(differing(), 0u);
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        ASSERT_EQ(raid_resync_wait(r.get()), 0);
        EXPECT_EQ(differing(), 0u);
        r.reset();
        set.expect_marks(1, 3, "resynchronised");
    }
}

// Handles of one set share its marks: active once at the first write of any of them, clean
// when the last one closes.
TEST(RaidMarks, OncePerSetNotPerHandle) {
    md_mem_set set("raid5_ls", 3, "shared_");
    cfg_holder ha, hb, hc;
    raid_ptr a = set.open(ha, kRW), b = set.open(hb, kRW), c = set.open(hc, kRO);
    ASSERT_TRUE(a && b && c) << ha.error() << hb.error() << hc.error();
    set.expect_marks(1, 1, "opened");
    std::string x = pattern(8192, 4);
    ASSERT_EQ(raid_pwrite(a.get(), x.data(), 8192, 0), 8192);
    set.expect_marks(0, 2, "written by one");
    ASSERT_EQ(raid_pwrite(b.get(), x.data(), 8192, 65536), 8192);
    ASSERT_EQ(raid_pwrite(a.get(), x.data(), 8192, 16384), 8192);
    set.expect_marks(0, 2, "written by both");
    a.reset();
    c.reset();
    set.expect_marks(0, 2, "one writer left");
    // A handle opened meanwhile joins the active set without a resync.
    cfg_holder hd;
    raid_ptr d = set.open(hd, kRW);
    ASSERT_TRUE(d) << hd.error();
    b.reset();
    set.expect_marks(0, 2, "another writer left");
    d.reset();
    set.expect_marks(1, 3, "last closed");
    // Opened and closed without a write: nothing changes.
    cfg_holder he;
    raid_ptr e = set.open(he, kRW);
    ASSERT_TRUE(e);
    e.reset();
    set.expect_marks(1, 3, "unwritten");
}

// A member that leaves service while the set is written keeps the set active: its parity no
// longer covers every write.
TEST(RaidMarks, LostMemberKeepsTheSetActive) {
    md_mem_set set("raid5_ls", 3, "lost_");
    cfg_holder h;
    raid_ptr r = set.open(h, kRW);
    ASSERT_TRUE(r) << h.error();
    std::string x = pattern(8192, 5);
    ASSERT_EQ(raid_pwrite(r.get(), x.data(), 8192, 0), 8192);
    ASSERT_EQ(disk_array_fail_disk(r.get(), 1), 0);
    r.reset();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(set.sb(i).clean, 0) << i;
}

} // namespace raid_state_cases
