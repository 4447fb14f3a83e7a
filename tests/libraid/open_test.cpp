// Opening raw sets: member checks, missing-member limits, size rules, failing and recovering
// members, the report and the diagnostics.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "libraid/libraid.h"
#include "libraid/raid_mem_ops.h"

namespace {

using raid_test::add_dev;
using raid_test::cfg_holder;
using raid_test::mem_ops;
// Bytes in one MiB; image sizes and the expected set size below are built from it.
constexpr uint64_t kOpenMiB = 1048576;

// Deleter so a set that opened is always passed to raid_close when its raid_ptr goes out of scope;
// a null result from a failed open is never handed to it.
struct raid_closer {
    void operator()(raid_ctx *c) const { raid_close(c); }
};
using raid_ptr = std::unique_ptr<raid_ctx, raid_closer>;

// Fills the holder for a raw set of the given level over in-memory devices and opens it. It
// returns an empty pointer when raid_open refuses, and the reason is then read back through
// h.error().
raid_ptr open_raw(cfg_holder &h, const char *level, const std::vector<std::string> &members,
                  int32_t chunk = 65536) {
    // raid_init_option turns the level name into the config's level and layout; it runs first so
    // the fields set after it are not overwritten.
    EXPECT_EQ(raid_init_option(level, &h.cfg), 0);
    h.cfg.type = RAID_TYPE_RAW;
    // The chunk is given in bytes here; the set keeps it in 512-byte sectors, so 65536 becomes
    // 128.
    h.cfg.chunk = chunk;
    h.cfg.ops = mem_ops;
    h.members(members);
    return raid_ptr(raid_open(&h.cfg));
}

TEST(RaidOpen, Raid5OfImageFilesRoundsToChunk) {
    test_util::temp_dir d;
    // Each image is created empty and then grown with truncate, so the files take the stated size
    // without writing their data.
    for (auto [name, mib] : {std::pair{"a.img", 100}, {"b.img", 120}, {"c.img", 120}}) {
        test_util::write_all(d.file(name), "");
        ASSERT_EQ(truncate(d.file(name).c_str(), static_cast<off_t>(mib * kOpenMiB)), 0);
    }
    // 100 MiB is a multiple of 64 KiB; a member 1000 bytes longer is rounded down.
    ASSERT_EQ(truncate(d.file("a.img").c_str(), static_cast<off_t>(100 * kOpenMiB + 1000)), 0);
    cfg_holder h;
    ASSERT_EQ(raid_init_option("raid5_ls", &h.cfg), 0);
    h.cfg.chunk = 65536;
    h.cfg.report = 1;
    h.cfg.flags = 0x8001;
    // Relative member names such as "a.img" are looked up in work_dir; c.img is given by its full
    // path to show that both forms work.
    snprintf(h.cfg.work_dir, sizeof h.cfg.work_dir, "%s", d.path().c_str());
    h.members({"a.img", "b.img", d.file("c.img")});
    raid_ptr r(raid_open(&h.cfg));
    ASSERT_TRUE(r) << h.error();
    // The smallest member, a.img, is 204800 sectors plus 1000 bytes, which is 204801 whole
    // sectors; rounding down to a 128-sector chunk gives 204800. Two of the three members hold
    // data, so 2 × 100 MiB = 200 MiB.
    EXPECT_EQ(raid_size(r.get()), static_cast<int64_t>(200 * kOpenMiB));
    EXPECT_EQ(raid_sector_size(r.get()), 512);
    EXPECT_EQ(r->chunk, 128);
    char info[128];
    ASSERT_EQ(raid_info_text(r.get(), info, sizeof info), 0);
    EXPECT_STREQ(info, "raw raid5_ls chunk=64K disks=3");
    // The report gives each member's raw byte size, before any rounding, then its sector size, its
    // name as listed and its status, separated by tabs.
    std::string expect = std::to_string(100 * kOpenMiB + 1000) + "\t512\ta.img\tOK\n" +
                         std::to_string(120 * kOpenMiB) + "\t512\tb.img\tOK\n" +
                         std::to_string(120 * kOpenMiB) + "\t512\t" + d.file("c.img") + "\tOK\n";
    EXPECT_EQ(h.cfg.report_text, expect);
    EXPECT_EQ(raid_sync(r.get()), 0);
}

// One row of SizeRules: the member sizes and chunk to open with, and either the expected
// raid_blocks or -1 with the error text that open must give.
struct size_case {
    const char *level;
    std::vector<uint64_t> sizes; // in 512-byte sectors
    int32_t chunk_bytes;
    int64_t blocks; // -1: open fails
    const char *error;
};

// Worked rows: raid0 rounds 700 down to 640 (five 128-sector chunks) and uses it on all 3 members;
// raid5_rs with a 4096-byte chunk (8 sectors) rounds 999 down to 992 and uses 3 of 4 members;
// raid10 takes 999 unrounded over 2 pairs. A 100-byte chunk is 0 sectors, which raid0 refuses and
// raid1 ignores.
TEST(RaidOpen, SizeRules) {
    const size_case cases[] = {
        {"jbod", {1000, 3001, 17}, 65536, 4018, ""},
        {"raid0", {1000, 3001, 700}, 65536, 640 * 3, ""},
        {"raid1", {1000, 3001}, 65536, 1000, ""},
        {"raid4", {1000, 1000, 1000}, 4096, 1000 * 2, ""},
        {"raid5_rs", {1000, 999, 1000, 1000}, 4096, 992 * 3, ""},
        {"raid6_la", {1024, 1024, 1024, 1024, 1024}, 65536, 1024 * 3, ""},
        {"raid10", {1000, 999, 1000, 1000}, 65536, 999 * 2, ""},
        {"raid10", {1000, 1000, 1000}, 65536, -1, "RAID10 requires even disks"},
        {"raid0", {1000, 1000}, 100, -1, "invalid chunk size=0 for raid0"},
        {"raid1", {1000, 1000}, 100, 1000, ""},
    };
    int k = 0;
    for (const auto &c : cases) {
        std::vector<std::string> names;
        for (size_t i = 0; i < c.sizes.size(); i++) {
            // The case index k goes into every device name, so each case registers its own devices
            // and reads its own open counts.
            std::string n = "/mem/size" + std::to_string(k) + "_" + std::to_string(i);
            add_dev(n, c.sizes[i] * 512);
            names.push_back(n);
        }
        k++;
        cfg_holder h;
        raid_ptr r = open_raw(h, c.level, names, c.chunk_bytes);
        if (c.blocks < 0) {
            EXPECT_FALSE(r) << c.level;
            EXPECT_EQ(h.error(), c.error) << c.level;
            // A refused open must close every member it had opened, which leaves each device's
            // open_count at zero.
            for (const auto &n : names)
                EXPECT_EQ(raid_test::devs()[n]->open_count, 0);
            continue;
        }
        ASSERT_TRUE(r) << c.level << ": " << h.error();
        EXPECT_EQ(r->raid_blocks, static_cast<uint64_t>(c.blocks)) << c.level;
    }
}

// A set that comes out with no sectors is refused naming the member it owes that to, never
// opened as an empty device.
TEST(RaidOpen, EmptySetIsRefusedNamingTheMember) {
    // Each row lists member sizes whose set rounds to zero sectors and the index of the member the
    // refusal must blame. For raid0 {100, 1000}, member 0 has 100 sectors, less than one
    // 128-sector chunk, so nothing remains after rounding.
    struct empty_case {
        const char *level;
        std::vector<uint64_t> sizes; // sectors
        int32_t chunk_bytes;
        size_t named; // the member the refusal names
        const char *says;
    };
    const empty_case cases[] = {
        {"jbod", {0, 0}, 65536, 0, "its size is 0 sectors"},
        {"raid1", {1000, 0}, 65536, 1, "its size is 0 sectors"},
        {"raid0", {100, 1000}, 65536, 0, "its size is 100 sectors, under one chunk of 128 sectors"},
        {"raid5_ls",
         {1000, 64, 1000},
         65536,
         1,
         "its size is 64 sectors, under one chunk of 128 sectors"},
        {"raid10", {1000, 1000, 0, 1000}, 65536, 2, "its size is 0 sectors"},
    };
    int k = 0;
    for (const auto &c : cases) {
        std::vector<std::string> names;
        for (size_t i = 0; i < c.sizes.size(); i++) {
            names.push_back("/mem/empty" + std::to_string(k) + "_" + std::to_string(i));
            add_dev(names.back(), c.sizes[i] * 512);
        }
        k++;
        cfg_holder h;
        raid_ptr r = open_raw(h, c.level, names, c.chunk_bytes);
        EXPECT_FALSE(r) << c.level;
        EXPECT_EQ(h.error(),
                  "set of size 0 refused: member [" + names[c.named] + "]: " + std::string(c.says))
            << c.level;
    }
}

// The level is set directly to a value that raid_init_option would not produce; open must refuse
// it before touching any member, as the zero open_count shows.
TEST(RaidOpen, UnknownLevel) {
    add_dev("/mem/u0", 4096);
    cfg_holder h;
    h.cfg.level = 7;
    h.cfg.ops = mem_ops;
    h.members({"/mem/u0"});
    raid_ptr r(raid_open(&h.cfg));
    EXPECT_FALSE(r);
    EXPECT_EQ(h.error(), "unknown raid level=7");
    EXPECT_EQ(raid_test::devs()["/mem/u0"]->open_count, 0);
}

// One row of MissingMemberLimits: which slots hold a device, and the expected error, where an
// empty string means the open must succeed.
struct miss_case {
    const char *level;
    std::vector<bool> present;
    const char *error; // "" opens
};

// Slots 0 and 1 of raid10 form pair 0 and slots 2 and 3 form pair 1. The set can open with one
// member lost from each pair, but not with both members of one pair lost.
TEST(RaidOpen, MissingMemberLimits) {
    const miss_case cases[] = {
        {"raid1", {true, false}, ""},
        {"raid1", {false, false}, "missing disks=2 exceeds limit=1 for raid1"},
        {"raid10",
         {false, false, true, true},
         "raid10 degraded invalid, mirror pair 0 lost 2 disks"},
        {"raid10", {false, true, false, true}, ""},
        {"raid10",
         {true, true, false, false},
         "raid10 degraded invalid, mirror pair 1 lost 2 disks"},
        {"raid5_ls", {true, false, true}, ""},
        {"raid5_ls", {false, false, true}, "missing disks=2 exceeds limit=1 for raid5"},
        {"raid6_ls", {true, false, true, true}, ""},
        {"raid0", {true, false}, "missing disks=1 exceeds limit=0 for raid0"},
        {"jbod", {false, true}, "missing disks=1 exceeds limit=0 for raid100"},
    };
    int k = 0;
    for (const auto &c : cases) {
        std::vector<std::string> names;
        for (size_t i = 0; i < c.present.size(); i++) {
            std::string n = "/mem/miss" + std::to_string(k) + "_" + std::to_string(i);
            add_dev(n, 64 * 1024);
            // Missing slots take the literal placeholder in odd slots and RAID_SLOT_MISSING in
            // even ones, so both spellings are checked to mean a missing member.
            names.push_back(c.present[i] ? n : (i % 2 ? "RAID://slot/missing" : RAID_SLOT_MISSING));
        }
        k++;
        cfg_holder h;
        raid_ptr r = open_raw(h, c.level, names);
        if (*c.error) {
            EXPECT_FALSE(r) << c.level;
            EXPECT_EQ(h.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r) << c.level << ": " << h.error();
        for (size_t i = 0; i < c.present.size(); i++) {
            // An opened set marks each absent slot as failed (-1) with no handle, and each present
            // slot as in service (0) with a handle.
            EXPECT_EQ(r->disk[i].failed, c.present[i] ? 0 : -1);
            EXPECT_EQ(r->disk[i].h != nullptr, c.present[i]);
        }
    }
}

// Mirror members must share one sector size; the mismatch is reported on the second member,
// against the 512 bytes of the first. jbod accepts mixed sizes.
TEST(RaidOpen, SectorSizeMismatch) {
    add_dev("/mem/s0", 1 << 20, 512);
    add_dev("/mem/s1", 1 << 20, 4096);
    cfg_holder h;
    raid_ptr r = open_raw(h, "raid1", {"/mem/s0", "/mem/s1"});
    EXPECT_FALSE(r);
    EXPECT_EQ(h.error(), "[/mem/s1] idx=1 sector_size mismatch: 4096 != 512");
    cfg_holder h2;
    raid_ptr j = open_raw(h2, "jbod", {"/mem/s0", "/mem/s1"});
    EXPECT_TRUE(j) << h2.error();
}

// Without a report, the first member that fails ends the open. With report set, open still fails,
// but it first goes through every member and writes one report line for each, including the
// missing slot. Every member it opened is closed again either way.
TEST(RaidOpen, MemberFailuresWithAndWithoutReport) {
    add_dev("/mem/f0", 1 << 20);
    add_dev("/mem/f1", 1 << 20).fail_info = true;
    add_dev("/mem/f2", 1 << 20);
    cfg_holder h;
    raid_ptr r = open_raw(h, "raid5_ls", {"/mem/f0", "/mem/nope?key=SECRET1", "/mem/f1"});
    EXPECT_FALSE(r);
    EXPECT_EQ(h.error(), "no such memory device");
    cfg_holder h2;
    h2.cfg.report = 1;
    raid_ptr r2 = open_raw(h2, "raid5_ls",
                           {"/mem/f0", "/mem/nope?key=SECRET1", "/mem/f1", RAID_SLOT_MISSING});
    EXPECT_FALSE(r2);
    std::string rep = h2.cfg.report_text ? h2.cfg.report_text : "";
    EXPECT_EQ(rep, "1048576\t512\t/mem/f0\tOK\n"
                   "\t\tno such memory device\t\n"
                   "\t\t[/mem/f1] get_finfo failed\t\n"
                   "\t\tMISSING\t\n");
    for (const char *n : {"/mem/f0", "/mem/f1"})
        EXPECT_EQ(raid_test::devs()[n]->open_count, 0);
}

// The log is captured at verbose level. The failed open must be logged, and the key value in the
// member name's query must not appear.
TEST(RaidOpen, SecretsAreMaskedInLogs) {
    test_util::log_capture cap;
    log2_set_level(nullptr, LOG2_VERB);
    add_dev("/mem/k0", 1 << 20);
    cfg_holder h;
    raid_ptr r = open_raw(h, "raid1", {"/mem/k0", "/mem/k1?key=SECRET2&x=1"});
    EXPECT_FALSE(r);
    EXPECT_TRUE(cap.any_contains("open [")) << "the failed open is logged";
    EXPECT_FALSE(cap.any_contains("SECRET2"));
}

// Failing a member closes its device and logs a dump of the set; raid_blocks=2048 is the 1 MiB
// member in 512-byte sectors. Failing it again, failing index 2 of a 2-member set, and recovering
// a member already in service all return -1.
TEST(RaidOpen, FailRecoverAndDump) {
    add_dev("/mem/r0", 1 << 20);
    add_dev("/mem/r1", 1 << 20);
    cfg_holder h;
    raid_ptr r = open_raw(h, "raid1", {"/mem/r0", "/mem/r1"});
    ASSERT_TRUE(r) << h.error();
    test_util::log_capture cap;
    log2_set_level(nullptr, LOG2_VERB);
    ASSERT_EQ(disk_array_fail_disk(r.get(), 1), 0);
    EXPECT_EQ(r->disk[1].h, nullptr);
    EXPECT_EQ(r->disk[1].failed, -1);
    EXPECT_EQ(raid_test::devs()["/mem/r1"]->open_count, 0);
    EXPECT_TRUE(cap.any_contains("raid dump[fail_disk] type=0 level=1 layout=0 chunk=128 "
                                 "ndisks=2 raid_blocks=2048 sector=512 missing=1"));
    EXPECT_EQ(disk_array_fail_disk(r.get(), 1), -1);
    EXPECT_EQ(h.error(), "idx=1 invalid disk");
    EXPECT_EQ(disk_array_fail_disk(r.get(), 2), -1);
    ASSERT_EQ(disk_array_recover_disk(r.get(), 1), 0);
    EXPECT_NE(r->disk[1].h, nullptr);
    EXPECT_EQ(r->disk[1].failed, 0);
    EXPECT_TRUE(cap.any_contains("raid dump[recover_disk]"));
    EXPECT_EQ(disk_array_recover_disk(r.get(), 1), -1);
}

// raid_debug_log_io_error looks at the error already stored in h.err. An ordinary device I/O error
// leaves member 0 in service, while "no such device" takes it out and keeps that error as the
// set's error.
TEST(RaidOpen, GoneMemberIsFailedByTheIoErrorLog) {
    add_dev("/mem/g0", 1 << 20);
    add_dev("/mem/g1", 1 << 20);
    cfg_holder h;
    raid_ptr r = open_raw(h, "raid1", {"/mem/g0", "/mem/g1"});
    ASSERT_TRUE(r);
    VERR_SET(&h.err, VERR_DEV_IO_ERROR, "media error");
    raid_debug_log_io_error(r.get(), "raid_read", "middle", 0, 0, 0, 8, 0, 512, 1, 0, 8, 0, 0);
    EXPECT_NE(r->disk[0].h, nullptr) << "an ordinary I/O error leaves the member in service";
    VERR_SET(&h.err, VERR_IO_NO_SUCH_DEVICE, "Device i/o: No such device or address.");
    raid_debug_log_io_error(r.get(), nullptr, "head", 0, 0, 0, 8, 0, 512, 1, 0, 8, 0, 0);
    EXPECT_EQ(r->disk[0].h, nullptr);
    EXPECT_EQ(r->disk[0].failed, -1);
    EXPECT_EQ(h.err.code, VERR_IO_NO_SUCH_DEVICE);
    EXPECT_EQ(h.error(), "Device i/o: No such device or address.");
}

// A raw set cannot record a member out of service, so a sync that fails answers the failure;
// the member leaves service all the same, and a later sync does not bring it back.
TEST(RaidOpen, SyncReportsTheFirstFailure) {
    // fail_sync makes y1 fail its sync, which is where the set's error text comes from.
    add_dev("/mem/y0", 1 << 20);
    add_dev("/mem/y1", 1 << 20).fail_sync = true;
    cfg_holder h;
    raid_ptr r = open_raw(h, "raid1", {"/mem/y0", "/mem/y1"});
    ASSERT_TRUE(r);
    EXPECT_EQ(raid_sync(r.get()), -1);
    EXPECT_EQ(h.error(), "mem device error");
    EXPECT_EQ(r->disk[1].h, nullptr);
    EXPECT_EQ(raid_sync(r.get()), 0);
    EXPECT_EQ(r->disk[1].h, nullptr);
}

// With no copy of some sector in service (nor the parity to rebuild it), a sync fails and so do
// reads and writes, as I/O errors (EIO to an NBD client), never as a success or an invalid
// request.
TEST(RaidOpen, NoCopyInServiceFailsEverythingAsAnIoError) {
    // Each row fails slots that together leave some sector with no copy: both raid1 mirrors,
    // raid10's pair 1, or two of raid5's three members.
    struct lost_case {
        const char *level;
        int members;
        std::vector<int> fail; // slots taken out of service
    };
    for (const lost_case &c : {lost_case{"raid1", 2, {0, 1}}, lost_case{"raid10", 4, {2, 3}},
                               lost_case{"raid5_ls", 3, {0, 2}}}) {
        std::vector<std::string> names;
        for (int i = 0; i < c.members; i++) {
            names.push_back("/mem/lost_" + std::string(c.level) + std::to_string(i));
            add_dev(names.back(), 1 << 20);
        }
        cfg_holder h;
        raid_ptr r = open_raw(h, c.level, names);
        ASSERT_TRUE(r) << h.error();
        for (int slot : c.fail)
            ASSERT_EQ(disk_array_fail_disk(r.get(), slot), 0);
        std::vector<char> buf(1 << 16);
        // raid10's mirror pairs go sector by sector: the first 64 KiB touch every pair.
        EXPECT_EQ(raid_pread(r.get(), buf.data(), static_cast<uint32_t>(buf.size()), 0), -1);
        // The code is checked after each call, so read, write and sync must each report their own
        // I/O error.
        EXPECT_EQ(h.err.code, VERR_DEV_IO_ERROR) << c.level << ": " << h.error();
        EXPECT_EQ(raid_pwrite(r.get(), buf.data(), static_cast<uint32_t>(buf.size()), 0), -1);
        EXPECT_EQ(h.err.code, VERR_DEV_IO_ERROR) << c.level << ": " << h.error();
        EXPECT_EQ(raid_sync(r.get()), -1) << c.level;
        EXPECT_EQ(h.err.code, VERR_DEV_IO_ERROR) << c.level << ": " << h.error();
    }
}

// The checks run in order: no list at all, then an empty list, then more than 128 entries. The 129
// placeholders are refused on the count alone, before any missing-member limit applies.
TEST(RaidOpen, EmptyAndOversizedLists) {
    cfg_holder h;
    h.cfg.level = 1;
    EXPECT_EQ(raid_open(&h.cfg), nullptr);
    EXPECT_EQ(h.error(), "no disk list");
    h.members({});
    EXPECT_EQ(raid_open(&h.cfg), nullptr);
    EXPECT_EQ(h.error(), "at least one disk is required");
    h.members(std::vector<std::string>(129, RAID_SLOT_MISSING));
    EXPECT_EQ(raid_open(&h.cfg), nullptr);
    EXPECT_EQ(h.error(), "max number of disks 128");
}

} // namespace
