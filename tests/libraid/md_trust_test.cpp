// md superblocks trusted only as far as md trusts them, on sets made by the set's own creator
// and then edited field by field as mdadm leaves them (checked with mdadm --examine): a member
// being rebuilt is never read as current, a reshape or another feature the service does not
// implement is refused by name, and the project's list places its members as md would (the
// geometry from whichever member is listed first, no entry beyond the set's roles).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "libraid/libraid.h"
#include "libraid/md_mem_set.h"
#include "libraid/mdadm.h"
#include "libraid/raid_mem_ops.h"

namespace md_trust_cases {

using raid_test::cfg_holder;
using raid_test::devs;
using raid_test::kDataOffset;
using raid_test::kRO;
using raid_test::kRW;
using raid_test::md_mem_set;
using raid_test::pattern;
using raid_test::raid_ptr;

constexpr uint64_t kRecoveryOffset = 256; // sectors: 128 KiB of the member rebuilt so far

std::vector<uint8_t> &member(const md_mem_set &set, int i) {
    return devs().at(set.names[static_cast<size_t>(i)])->data;
}

// Edits member i's 1.2 superblock and sets its checksum again, as md writes it.
void edit_sb(const md_mem_set &set, int i, const std::function<void(uint8_t *)> &edit) {
    uint8_t *sb = member(set, i).data() + MD_SB12_OFFSET;
    edit(sb);
    md_put32(sb + MD_SB1_CSUM, md_sb1_csum(sb, md_le32(sb + MD_SB1_MAX_DEV)));
}

// Opens a project listing `list` (member indexes; -1 is the placeholder of a missing one).
raid_ptr open_list(const md_mem_set &set, cfg_holder &h, uint32_t flags,
                   const std::vector<int> &list) {
    std::vector<std::string> names;
    for (int i : list)
        names.push_back(i < 0 ? std::string(RAID_SLOT_MISSING) : set.names[static_cast<size_t>(i)]);
    h.cfg.type = RAID_TYPE_MDADM;
    h.cfg.flags = flags;
    h.cfg.ops = raid_test::mem_ops;
    h.members(names);
    return raid_ptr(raid_open(&h.cfg));
}

// A raid1 whose second member is being rebuilt, as md leaves it when it stops in the middle of
// the rebuild: the feature bit and the recovery offset in its superblock, and above the offset
// bytes that were never copied to it. Neither a read of the set nor a project of that member
// alone may take them as the set's data.
TEST(MdRebuildingMember, IsNeverReadAsCurrent) {
    md_mem_set set("raid1", 2, "rebuild");
    const std::string data = pattern(kDataOffset, 11);
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        raid_test::write_all_of(r.get(), data);
    }
    edit_sb(set, 1, [](uint8_t *sb) {
        md_put32(sb + MD_SB1_FEATURE_MAP,
                 md_le32(sb + MD_SB1_FEATURE_MAP) | MD_FEATURE_RECOVERY_OFFSET);
        md_put64(sb + MD_SB1_RECOVERY_OFFSET, kRecoveryOffset);
    });
    std::vector<uint8_t> &m1 = member(set, 1);
    std::fill(m1.begin() + static_cast<std::ptrdiff_t>(kDataOffset + kRecoveryOffset * 512),
              m1.end(), 0xAA);
    if (raid_test::have_mdadm()) {
        test_util::temp_dir dir;
        auto ex = set.examine_member(dir, 1);
        EXPECT_EQ(ex["Recovery Offset"], std::to_string(kRecoveryOffset) + " sectors")
            << ex["_raw"];
        EXPECT_NE(ex["Checksum"].find("correct"), std::string::npos) << ex["_raw"];
    }
    // Both listed, in either order: every byte comes from the member in sync.
    for (const std::vector<int> &list : {std::vector<int>{0, 1}, std::vector<int>{1, 0}}) {
        cfg_holder h;
        raid_ptr r = open_list(set, h, kRO, list);
        ASSERT_TRUE(r) << h.error();
        EXPECT_EQ(raid_test::wrong_bytes(r.get(), data), 0u) << "listed first: " << list[0];
    }
    // The member being rebuilt alone is not the set.
    cfg_holder alone;
    EXPECT_FALSE(open_list(set, alone, kRO, {1, -1}));
    EXPECT_EQ(alone.error(), "missing disks=2 exceeds limit=1 for raid1");
    // Written while it is left out, the set records its role out of service on the member in
    // sync, so that md does not take it in again either.
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        raid_test::write_all_of(r.get(), pattern(4096, 12));
    }
    const md_probe_info in_sync = set.sb(0);
    EXPECT_FALSE(md_sb_role_active(member(set, 0).data() + MD_SB12_OFFSET, RAID_META_12,
                                   set.sb(1).dev_number, 1));
    EXPECT_GT(in_sync.events, set.sb(1).events);
}

// A member whose own superblock gives it no role (a spare, or a member md recorded faulty)
// fails the probe, and the refusal says which it is.
TEST(MdNotAMember, IsRefusedSayingWhatItIs) {
    struct role_case {
        uint16_t role;
        const char *says;
    };
    for (const role_case &c :
         {role_case{MD_ROLE_SPARE, "is a spare"}, role_case{MD_ROLE_FAULTY, "is marked faulty"}}) {
        md_mem_set set("raid1", 2, "notmember");
        edit_sb(set, 1, [&](uint8_t *sb) {
            md_put16(sb + MD_SB1_ROLES_OFF + 2 * md_le32(sb + MD_SB1_DEV_NUMBER), c.role);
        });
        cfg_holder h;
        EXPECT_FALSE(set.open(h, kRO));
        EXPECT_EQ(h.error(), "invalid mdadm superblock (support: 0.90, 1.0, 1.1, 1.2): member [" +
                                 set.names[1] + "] " + c.says);
    }
}

// A member whose superblock cannot be read (the disk answers an I/O error) is refused as
// unreadable, with the member's error, not as a device without a superblock.
TEST(MdUnreadableMember, IsNamedAsUnreadable) {
    md_mem_set set("raid1", 2, "unreadable");
    devs().at(set.names[1])->fail_reads = true;
    cfg_holder h;
    EXPECT_FALSE(set.open(h, kRO));
    EXPECT_EQ(h.error(), "mdadm superblock of member [" + set.names[1] +
                             "] cannot be read (1.2 at byte 4096): mem device error");
    EXPECT_EQ(h.err.code, VERR_DEV_IO_ERROR);
}

// Superblocks at equal events that disagree about a role: members 1 and 2 record role 0
// faulty, member 0's own superblock still lists it in service (a superblock write that reached
// it after it left service), and its data is older. The set is read from the others, however
// it is listed, and a write through it never touches member 0. Two members that record each
// other faulty are both left out.
TEST(MdEqualEvents, AMemberTheOthersRecordFaultyIsLeftOut) {
    md_mem_set set("raid1", 3, "disagree");
    const std::string data = pattern(kDataOffset, 21);
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        raid_test::write_all_of(r.get(), data);
    }
    for (int i : {1, 2})
        edit_sb(set, i, [](uint8_t *sb) { md_sb_mark_faulty(sb, RAID_META_12, 0); });
    std::vector<uint8_t> &m0 = member(set, 0);
    std::fill(m0.begin() + static_cast<std::ptrdiff_t>(kDataOffset), m0.end(), 0x5A);
    for (int i : {1, 2})
        ASSERT_EQ(set.sb(i).events, set.sb(0).events);
    const std::vector<uint8_t> sb0(m0.begin() + MD_SB12_OFFSET,
                                   m0.begin() + MD_SB12_OFFSET + MD_SB_BYTES);
    for (const std::vector<int> &list :
         {std::vector<int>{0, 1, 2}, std::vector<int>{1, 2, 0}, std::vector<int>{0, 2, -1}}) {
        cfg_holder h;
        raid_ptr r = open_list(set, h, kRO, list);
        ASSERT_TRUE(r) << h.error();
        EXPECT_EQ(raid_test::wrong_bytes(r.get(), data), 0u) << "listed " << list[0] << list[1];
    }
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        raid_test::write_all_of(r.get(), data.substr(0, 4096));
    }
    EXPECT_TRUE(std::equal(sb0.begin(), sb0.end(), m0.begin() + MD_SB12_OFFSET));
    EXPECT_GT(set.sb(1).events, set.sb(0).events);

    md_mem_set pair("raid1", 2, "each_other");
    for (int i : {0, 1})
        edit_sb(pair, i, [i](uint8_t *sb) { md_sb_mark_faulty(sb, RAID_META_12, 1 - i); });
    cfg_holder h;
    EXPECT_FALSE(pair.open(h, kRO));
    EXPECT_EQ(h.error(), "missing disks=2 exceeds limit=1 for raid1");
}

struct feature_case {
    const char *what;
    uint32_t bits;
    const char *error; // "" when the set opens
};

void PrintTo(const feature_case &c, std::ostream *os) {
    *os << c.what;
}

class MdFeature : public ::testing::TestWithParam<feature_case> {};

// Each feature bit on one member of a raid5: the set opens where the service reads it as md
// does, and is refused with the feature named where it does not implement it.
TEST_P(MdFeature, IsImplementedOrRefusedByName) {
    const feature_case c = GetParam();
    md_mem_set set("raid5_ls", 3, std::string("feat_") + c.what + "_");
    edit_sb(set, 1, [&](uint8_t *sb) { md_put32(sb + MD_SB1_FEATURE_MAP, c.bits); });
    cfg_holder h;
    raid_ptr r = set.open(h, kRO);
    if (!*c.error) {
        EXPECT_TRUE(r) << h.error();
        return;
    }
    EXPECT_FALSE(r);
    char feature_map[16];
    snprintf(feature_map, sizeof feature_map, "0x%x", c.bits);
    const std::string want = std::string(c.error).find("invalid") == 0
                                 ? std::string(c.error) + ": member [" + set.names[1] +
                                       "] has a 1.2 superblock at byte 4096 that md would not "
                                       "load (feature bits md does not know)"
                                 : "member [" + set.names[1] + "] has " + c.error +
                                       " (feature_map " + feature_map + "): not supported";
    EXPECT_EQ(h.error(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Bits, MdFeature,
    ::testing::Values(
        feature_case{"bitmap", MD_FEATURE_BITMAP_OFFSET, ""},
        feature_case{"raid0_layout", MD_FEATURE_RAID0_LAYOUT, ""},
        feature_case{"reshape", MD_FEATURE_RESHAPE_ACTIVE, "an mdadm reshape in progress"},
        feature_case{"reshape_backwards", MD_FEATURE_RESHAPE_ACTIVE | MD_FEATURE_RESHAPE_BACKWARDS,
                     "an mdadm reshape in progress"},
        feature_case{"bad_blocks", MD_FEATURE_BAD_BLOCKS, "an mdadm bad-block log with entries"},
        feature_case{"replacement", MD_FEATURE_REPLACEMENT,
                     "an mdadm replacement of another member"},
        feature_case{"clustered", MD_FEATURE_CLUSTERED, "an mdadm clustered set"},
        feature_case{"journal", MD_FEATURE_JOURNAL, "an mdadm write journal"},
        feature_case{"ppl", MD_FEATURE_PPL, "an mdadm partial parity log"},
        // A bit md itself does not know: md does not load the superblock.
        feature_case{"unknown", MD_FEATURE_ALL + 1,
                     "invalid mdadm superblock (support: 0.90, 1.0, 1.1, 1.2)"}),
    [](const auto &row) { return std::string(row.param.what); });

// A degraded set whose placeholder is listed first reads like the same list with the
// placeholder last: the geometry comes from the first member present.
TEST(MdMemberList, PlaceholderFirstTakesTheGeometryFromTheFirstMemberPresent) {
    md_mem_set set("raid5_ls", 3, "first");
    const std::string data = pattern(2 * kDataOffset, 21);
    {
        cfg_holder h;
        raid_ptr r = set.open(h, kRW);
        ASSERT_TRUE(r) << h.error();
        raid_test::write_all_of(r.get(), data);
    }
    for (const std::vector<int> &list :
         {std::vector<int>{-1, 1, 2}, std::vector<int>{2, -1, 0}, std::vector<int>{-1, 0, 1}}) {
        cfg_holder h;
        raid_ptr r = open_list(set, h, kRO, list);
        ASSERT_TRUE(r) << h.error();
        EXPECT_EQ(r->ndisks, 3);
        EXPECT_EQ(raid_test::wrong_bytes(r.get(), data), 0u);
    }
}

// A project with one entry more than the set has roles is refused at open, naming the entry,
// before anything is written to the members.
TEST(MdMemberList, AnEntryBeyondTheSetsRolesIsRefusedBeforeAnyWrite) {
    md_mem_set set("raid1", 2, "extra");
    const std::vector<uint8_t> m0 = member(set, 0), m1 = member(set, 1);
    struct list_case {
        std::vector<int> list;
        int extra; // the entry named
    };
    for (const list_case &c : {list_case{{0, -1, 1}, 2}, list_case{{1, 0, -1}, 2},
                               list_case{{-1, 0, 1}, 2}, list_case{{0, 1, -1, -1}, 2}}) {
        cfg_holder h;
        EXPECT_FALSE(open_list(set, h, kRW, c.list));
        const int at = c.list[static_cast<size_t>(c.extra)];
        const std::string name =
            at < 0 ? std::string(RAID_SLOT_MISSING) : set.names[static_cast<size_t>(at)];
        EXPECT_EQ(h.error(), "the mdadm set has 2 members: entry 2 [" + name + "] is one too many");
    }
    EXPECT_TRUE(member(set, 0) == m0) << "member 0 was written";
    EXPECT_TRUE(member(set, 1) == m1) << "member 1 was written";
    set.expect_marks(1, set.sb(0).events, "after the refused opens");
}

} // namespace md_trust_cases
