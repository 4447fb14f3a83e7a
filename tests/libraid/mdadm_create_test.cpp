// Writing md 1.2 superblocks, checked with mdadm --examine (which reads the members without the
// kernel's md driver), then opened again as an md set.
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "libraid/libraid.h"
#include "libraid/mdadm.h"
#include "libraid/md_examine.h"
#include "libraid/raid_mem_ops.h"

namespace {

using raid_test::cfg_holder;
using raid_test::examine;
using raid_test::have_mdadm;
using test_util::shq;
// Images default to 4 MiB, so each member keeps 4 MiB less the 1 MiB data offset for data: 3 MiB,
// or 6144 sectors of 512 bytes.
constexpr uint64_t kMiB = 1048576;

// One level to create and what mdadm --examine and the reopened set must show for it. set_blocks
// is 6144 times the number of members' worth that carry data, e.g. raid5 on 3 members keeps 2, so
// 12288.
struct create_case {
    const char *level;
    int ndisks;
    const char *md_level;  // mdadm's "Raid Level"
    const char *md_layout; // "Layout" ("" when mdadm shows none)
    bool has_chunk;
    uint64_t set_blocks; // per member data 6144 sectors (4 MiB less 1 MiB) x factor
};

class MdCreate : public ::testing::Test {
  protected:
    test_util::temp_dir dir_;
    // Makes n sparse image files of the given size, named d0.img, d1.img and so on in the
    // fixture's directory. A second call in one test returns the same paths, so the level loop
    // unlinks them after each case to start the next from fresh files.
    std::vector<std::string> images(int n, uint64_t bytes = 4 * kMiB) {
        std::vector<std::string> v;
        for (int i = 0; i < n; i++) {
            std::string p = dir_.file("d" + std::to_string(i) + ".img");
            // truncate fails on a file that does not exist yet, so on failure the file is first
            // created empty and then truncated again.
            EXPECT_EQ(truncate(p.c_str(), static_cast<off_t>(bytes)) == 0 ||
                          (test_util::write_all(p, ""),
                           truncate(p.c_str(), static_cast<off_t>(bytes)) == 0),
                      true);
            v.push_back(p);
        }
        return v;
    }
};

// Creates every level with mdadm_create, checks each member field by field with mdadm --examine,
// then reopens the members as an md set and checks its size.
TEST_F(MdCreate, EveryLevelPassesMdadmExamine) {
    if (!have_mdadm()) GTEST_SKIP() << "mdadm not installed";
    const create_case cases[] = {
        {"raid0", 3, "raid0", "", true, 6144 * 3},
        {"raid1", 2, "raid1", "", false, 6144},
        {"raid10", 4, "raid10", "near=2", true, 6144 * 2},
        {"raid4", 3, "raid4", "", true, 6144 * 2},
        {"raid5_ls", 3, "raid5", "left-symmetric", true, 6144 * 2},
        {"raid5_ra", 4, "raid5", "right-asymmetric", true, 6144 * 3},
        {"raid6_la", 4, "raid6", "left-asymmetric", true, 6144 * 2},
        {"raid6_rs", 5, "raid6", "right-symmetric", true, 6144 * 3},
        {"jbod", 2, "linear", "", false, 6144 * 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        std::vector<std::string> paths = images(c.ndisks);
        cfg_holder h;
        ASSERT_EQ(raid_init_option(c.level, &h.cfg), 0);
        // A 65536-byte chunk is what mdadm shows as 64K. With report set, mdadm_create fills
        // report_text with one line per member.
        h.cfg.chunk = 65536;
        h.cfg.report = 1;
        h.members(paths);
        ASSERT_EQ(mdadm_create(&h.cfg), 0) << h.error();
        std::string report;
        // Each report line is the member's size in bytes, its sector size 512, its path and OK!,
        // separated by tabs.
        for (const auto &p : paths)
            report += std::to_string(4 * kMiB) + "\t512\t" + p + "\tOK!\n";
        EXPECT_EQ(h.cfg.report_text, report);
        std::string uuid;
        for (int i = 0; i < c.ndisks; i++) {
            auto m = examine(paths[static_cast<size_t>(i)]);
            EXPECT_EQ(m["Magic"], "a92b4efc") << m["_raw"];
            EXPECT_EQ(m["Version"], "1.2");
            EXPECT_EQ(m["Raid Level"], c.md_level);
            EXPECT_EQ(m["Raid Devices"], std::to_string(c.ndisks));
            EXPECT_NE(m["Checksum"].find("- correct"), std::string::npos) << m["Checksum"];
            EXPECT_EQ(m["Device Role"], "Active device " + std::to_string(i));
            // Data starts at 2048 sectors (1 MiB). The 1.2 superblock lies at 8 sectors, which is
            // byte 4096.
            EXPECT_EQ(m["Data Offset"], "2048 sectors");
            EXPECT_EQ(m["Super Offset"], "8 sectors");
            EXPECT_EQ(m["Events"], "1");
            // The log offset counts from the superblock: sector 8 plus 16 is sector 24, byte
            // 12288, the area SmallestMemberSetsTheDataSize checks is all ones.
            EXPECT_EQ(m["Bad Block Log"], "512 entries available at offset 16 sectors");
            EXPECT_NE(m["Name"].find("raid:"), std::string::npos);
            if (*c.md_layout) {
                EXPECT_EQ(m["Layout"], c.md_layout);
            }
            if (c.has_chunk) {
                EXPECT_EQ(m["Chunk Size"], "64K");
            }
            // Member 0's array uuid is the one every other member of the same set must repeat.
            if (i == 0) uuid = m["Array UUID"];
            EXPECT_EQ(m["Array UUID"], uuid);
            // The bad-block log holds no entries.
            std::string bb = test_util::run("mdadm --examine-badblocks " +
                                            shq(paths[static_cast<size_t>(i)]) + " 2>&1");
            EXPECT_NE(bb.find("Bad-blocks list is empty"), std::string::npos) << bb;
        }
        EXPECT_FALSE(uuid.empty());

        // Opened with no flags, the new set must be found as 1.2 metadata with set_blocks blocks.
        cfg_holder o;
        o.cfg.type = RAID_TYPE_MDADM;
        o.members(paths);
        raid_ctx *r = raid_open(&o.cfg);
        ASSERT_NE(r, nullptr) << o.error();
        EXPECT_EQ(r->raid_blocks, c.set_blocks);
        EXPECT_EQ(r->meta, 12);
        raid_close(r);
        for (const auto &p : paths)
            unlink(p.c_str());
    }
}

// Within one set the device uuids differ, and two sets created one after the other get different
// array uuids.
TEST_F(MdCreate, EachSetGetsItsOwnUuid) {
    if (!have_mdadm()) GTEST_SKIP() << "mdadm not installed";
    std::vector<std::string> uuids;
    for (int k = 0; k < 2; k++) {
        std::vector<std::string> paths = images(2);
        cfg_holder h;
        ASSERT_EQ(raid_init_option("raid1", &h.cfg), 0);
        h.members(paths);
        ASSERT_EQ(mdadm_create(&h.cfg), 0) << h.error();
        auto a = examine(paths[0]), b = examine(paths[1]);
        EXPECT_NE(a["Device UUID"], b["Device UUID"]);
        uuids.push_back(a["Array UUID"]);
    }
    EXPECT_NE(uuids[0], uuids[1]);
}

// Each case fails with its error. The second member's size is set per case: 1053183 bytes is
// refused as too small for 1.2 metadata, 0 bytes as an invalid size.
TEST_F(MdCreate, RefusedConfigurations) {
    struct refuse_case {
        const char *level;
        int n;
        uint64_t second_bytes;
        const char *error;
    };
    const refuse_case cases[] = {
        {"raid5_ls", 2, 4 * kMiB, "RAID5 requires at least 3 disks"},
        {"raid4", 2, 4 * kMiB, "RAID4 requires at least 3 disks"},
        {"raid6_ls", 3, 4 * kMiB, "RAID6 requires at least 4 disks"},
        {"raid10", 3, 4 * kMiB, "RAID10 requires even disks"},
        {"raid1", 2, 1053183, "disk too small for metadata1.2 idx=1"},
        {"raid1", 2, 0, "invalid disk size idx=1 size=0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        std::vector<std::string> paths = images(c.n);
        ASSERT_EQ(truncate(paths[1].c_str(), static_cast<off_t>(c.second_bytes)), 0);
        cfg_holder h;
        ASSERT_EQ(raid_init_option(c.level, &h.cfg), 0);
        h.members(paths);
        // After a refusal, bytes 4096 to 4099 of member 0, where the superblock would begin, must
        // still be zero, so the checks run before any member is written.
        EXPECT_EQ(mdadm_create(&h.cfg), -1);
        EXPECT_EQ(h.error(), c.error);
        // Nothing was written.
        EXPECT_EQ(test_util::read_all(paths[0]).substr(4096, 4), std::string(4, '\0'));
    }
    // A config with no member list at all is refused as an invalid parameter, before the count
    // checks.
    cfg_holder h;
    EXPECT_EQ(mdadm_create(&h.cfg), -1);
    EXPECT_EQ(h.error(), "invalid mdadm_create param");
    h.members({});
    EXPECT_EQ(mdadm_create(&h.cfg), -1);
    EXPECT_EQ(h.error(), "Disk count cannot be empty");
    // 129 entries exceed the 128-member limit. The names "x" are never opened, because the count
    // is checked first, and likewise for the unsupported level below.
    h.members(std::vector<std::string>(129, "x"));
    EXPECT_EQ(mdadm_create(&h.cfg), -1);
    EXPECT_EQ(h.error(), "Supports up to 128 disks");
    h.cfg.level = 7;
    h.members({"x"});
    EXPECT_EQ(mdadm_create(&h.cfg), -1);
    EXPECT_EQ(h.error(), "mdadm_create unsupported level=7");
}

// Member 1 is cut to 3 MiB, so every member gets its 2 MiB of data: 4096 sectors, 6144 - 2048,
// read from member 2's superblock at byte 4096.
TEST_F(MdCreate, SmallestMemberSetsTheDataSize) {
    std::vector<std::string> paths = images(3);
    ASSERT_EQ(truncate(paths[1].c_str(), static_cast<off_t>(3 * kMiB)), 0);
    cfg_holder h;
    ASSERT_EQ(raid_init_option("raid5_ls", &h.cfg), 0);
    h.members(paths);
    ASSERT_EQ(mdadm_create(&h.cfg), 0) << h.error();
    std::string img = test_util::read_all(paths[2]);
    const auto *sb = reinterpret_cast<const uint8_t *>(img.data()) + 4096;
    EXPECT_EQ(md_le64(sb + MD_SB1_SIZE), 6144u - 2048u);
    EXPECT_EQ(md_le64(sb + MD_SB1_DATA_SIZE), 6144u - 2048u);
    EXPECT_EQ(md_le32(sb + MD_SB1_CHUNK), 64u); // default chunk
    EXPECT_EQ(md_le32(sb + MD_SB1_DEV_NUMBER), 2u);
    EXPECT_EQ(md_le32(sb + MD_SB1_SECTOR_SIZE), 512u);
    EXPECT_EQ(md_le64(sb + MD_SB1_RESYNC_OFFSET), ~0ull);
    // The role table starts at byte 256 of the superblock, 2 bytes per entry. Entry 3, the first
    // past the three members, holds 0xFFFF.
    EXPECT_EQ(md_le16(sb + 256 + 2 * 3), 0xFFFF);
    // Bytes 512 to 4095 of the superblock area stay zero; the bad-block log is all ones.
    EXPECT_EQ(img.substr(4096 + 512, 4096 - 512), std::string(4096 - 512, '\0'));
    // The bad-block log at byte 12288 is filled with 0xff bytes, i.e. it holds no entries.
    EXPECT_EQ(img.substr(12288, 4096), std::string(4096, '\xff'));
}

// Real block devices: loop devices over the images (root only).
TEST_F(MdCreate, LoopDevicesAreOpenedExclusively) {
    // Loop devices need root, and the test is skipped when none can be set up.
    if (!have_mdadm()) GTEST_SKIP() << "mdadm not installed";
    std::vector<std::string> paths = images(2);
    test_util::loop_device a(paths[0], 512), b(paths[1], 512);
    if (a.dev().empty() || b.dev().empty()) GTEST_SKIP() << "no loop devices";
    cfg_holder h;
    ASSERT_EQ(raid_init_option("raid1", &h.cfg), 0);
    h.members({a.dev(), b.dev()});
    ASSERT_EQ(mdadm_create(&h.cfg), 0) << h.error();
    EXPECT_EQ(examine(a.dev())["Device Role"], "Active device 0");
    cfg_holder o;
    o.cfg.type = RAID_TYPE_MDADM;
    o.cfg.flags = 0x8001;
    // Listed in the order b, a. disk[0] is b, whose superblock gives it role 1, so map follows the
    // role in the superblock, not the place in the list.
    o.members({b.dev(), a.dev()});
    raid_ctx *r = raid_open(&o.cfg);
    ASSERT_NE(r, nullptr) << o.error();
    EXPECT_EQ(r->disk[0].map, 1);
    // While the set holds them, nobody else opens the members exclusively.
    int st = 0;
    // The child exits 3 when its O_EXCL open fails with OSError, so status 3 means the set's hold
    // on the member blocked it.
    test_util::run(test_util::python() + " -c " +
                       shq("import os,sys\ntry:\n os.open(sys.argv[1], os.O_RDONLY|os.O_EXCL)\n "
                           "sys.exit(0)\nexcept OSError:\n sys.exit(3)") +
                       " " + shq(a.dev()),
                   &st);
    EXPECT_EQ(st, 3);
    raid_close(r);
}

} // namespace

namespace {

// add_dev's third argument is the member's sector size. Mismatched sizes, 3072 (which the
// 4096-byte superblock offset is not a multiple of) and 100 are refused; 4096 on both succeeds.
TEST(MdCreateMembers, SectorSizeChecks) {
    using raid_test::add_dev;
    struct sector_case {
        uint32_t first, second;
        const char *error; // "" succeeds
    };
    const sector_case cases[] = {
        {512, 4096, "sector size mismatch idx=1 ssize=4096 != 512"},
        {3072, 3072, "unaligned metadata layout idx=0 ssize=3072"},
        {100, 512, "invalid sector size idx=0 ssize=100"},
        {4096, 4096, ""},
    };
    // k makes each case's device names unique, so a case never reuses another case's memory
    // devices.
    int k = 0;
    for (const auto &c : cases) {
        std::string a = "/mem/cs" + std::to_string(k) + "a",
                    b = "/mem/cs" + std::to_string(k) + "b";
        k++;
        add_dev(a, 4 * kMiB, c.first);
        add_dev(b, 4 * kMiB, c.second);
        cfg_holder h;
        ASSERT_EQ(raid_init_option("raid1", &h.cfg), 0);
        h.cfg.ops = raid_test::mem_ops;
        h.members({a, b});
        if (*c.error) {
            EXPECT_EQ(mdadm_create(&h.cfg), -1);
            EXPECT_EQ(h.error(), c.error);
            continue;
        }
        ASSERT_EQ(mdadm_create(&h.cfg), 0) << h.error();
        const uint8_t *sb = raid_test::devs()[b]->data.data() + 4096;
        EXPECT_EQ(md_le32(sb + MD_SB1_SECTOR_SIZE), c.second);
        EXPECT_EQ(md_le32(sb + MD_SB1_LEVEL), 1u);
        EXPECT_EQ(md_le32(sb + MD_SB1_LAYOUT), 0u);
        // open_count 0 means mdadm_create closed every member it opened.
        EXPECT_EQ(raid_test::devs()[a]->open_count, 0);
        // The memory members open again as an md set with 4096-byte member sectors.
        cfg_holder o;
        o.cfg.type = RAID_TYPE_MDADM;
        o.cfg.ops = raid_test::mem_ops;
        o.members({a, b});
        raid_ctx *r = raid_open(&o.cfg);
        ASSERT_NE(r, nullptr) << o.error();
        EXPECT_EQ(r->disk[0].sector_size, 4096);
        // 4 MiB is 8192 sectors of 512 bytes; less the 2048-sector data offset, that leaves 6144
        // for the set.
        EXPECT_EQ(r->raid_blocks, 8192u - 2048u);
        raid_close(r);
    }
}

TEST(MdCreateMembers, Raid10GetsNear2AndAWriteFailureStops) {
    using raid_test::add_dev;
    std::vector<std::string> names;
    for (int i = 0; i < 4; i++) {
        names.push_back("/mem/r10_" + std::to_string(i));
        add_dev(names.back(), 2 * kMiB);
    }
    cfg_holder h;
    ASSERT_EQ(raid_init_option("raid10", &h.cfg), 0);
    h.cfg.ops = raid_test::mem_ops;
    h.members(names);
    ASSERT_EQ(mdadm_create(&h.cfg), 0) << h.error();
    // In md's raid10 layout the low byte is the near copy count and the next byte the far copy
    // count, so 0x102 is near=2, far=1.
    EXPECT_EQ(md_le32(raid_test::devs()[names[3]]->data.data() + 4096 + MD_SB1_LAYOUT), 0x102u);
    // A sync failure on member 2 makes a second create fail with the device's error. Afterwards
    // every member, including those opened before the failure, must be closed again.
    raid_test::devs()[names[2]]->fail_sync = true;
    EXPECT_EQ(mdadm_create(&h.cfg), -1);
    EXPECT_EQ(h.error(), "mem device error");
    for (const auto &n : names)
        EXPECT_EQ(raid_test::devs()[n]->open_count, 0);
}

} // namespace
