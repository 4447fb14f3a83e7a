// The level table, its texts and the lookup of a level by name.
#include <gtest/gtest.h>
#include <string>

#include "libraid/libraid.h"
#include "libraid/raid_internal.h"
#include "libraid/raid_mem_ops.h"

namespace {

// The table holds 13 levels, and each text joins them with '|' in table order. The long names mark
// the default raid5 and raid6 layouts with " (default)". The chunk sizes double from 512 up to 4M,
// giving 14 entries.
TEST(RaidLevelTable, NamesInTableOrder) {
    EXPECT_EQ(raid_level_table_size, 13u);
    EXPECT_STREQ(raid_level_names(), "jbod|raid0|raid1|raid10|raid4|raid5_ls|raid5_la|raid5_ra|"
                                     "raid5_rs|raid6_ls|raid6_la|raid6_ra|raid6_rs");
    EXPECT_STREQ(raid_level_long_names(),
                 "jbod|raid0|raid1|raid10|raid4|raid5_left-symmetric (default)|"
                 "raid5_left-asymmetric|raid5_right-asymmetric|raid5_right-symmetric|"
                 "raid6_left-symmetric (default)|raid6_left-asymmetric|raid6_right-asymmetric|"
                 "raid6_right-symmetric");
    EXPECT_STREQ(raid_chunk_sizes(), "512|1K|2K|4K|8K|16K|32K|64K|128K|256K|512K|1M|2M|4M");
    EXPECT_STREQ(raid_meta_versions(), "1.2");
}

// One lookup: the name passed in, and the level, layout and long name the config should then hold.
struct option_case {
    const char *name;
    int32_t level;
    int32_t layout;
    const char *long_name;
};

// Lookup accepts a short or a long name in any case, including the "(default)" suffix. jbod is
// level 100. At raid5 and raid6 the layouts are la 0, ra 1, ls 2 and rs 3.
TEST(RaidLevelTable, OptionByShortOrLongNameWithoutCase) {
    const option_case cases[] = {
        {"jbod", 100, 0, "jbod"},
        {"RAID0", 0, 0, "raid0"},
        {"raid1", 1, 0, "raid1"},
        {"raid10", 10, 0, "raid10"},
        {"raid4", 4, 0, "raid4"},
        {"raid5_ls", 5, 2, "raid5_left-symmetric (default)"},
        {"raid5_left-asymmetric", 5, 0, "raid5_left-asymmetric"},
        {"Raid5_RA", 5, 1, "raid5_right-asymmetric"},
        {"raid5_rs", 5, 3, "raid5_right-symmetric"},
        {"raid6_left-symmetric (default)", 6, 2, "raid6_left-symmetric (default)"},
        {"raid6_la", 6, 0, "raid6_left-asymmetric"},
        {"raid6_ra", 6, 1, "raid6_right-asymmetric"},
        {"raid6_rs", 6, 3, "raid6_right-symmetric"},
    };
    for (const auto &c : cases) {
        // A fresh holder for each case, so no field is left over from an earlier lookup.
        raid_test::cfg_holder h;
        ASSERT_EQ(raid_init_option(c.name, &h.cfg), 0) << c.name;
        EXPECT_EQ(h.cfg.level, c.level) << c.name;
        EXPECT_EQ(h.cfg.layout, c.layout) << c.name;
        EXPECT_STREQ(h.cfg.level_name, c.long_name) << c.name;
    }
}

// A refused name leaves the level at -1, and the error shows the name in brackets.
TEST(RaidLevelTable, UnknownOptionIsRefused) {
    raid_test::cfg_holder h;
    EXPECT_EQ(raid_init_option("raid7", &h.cfg), -1);
    EXPECT_EQ(h.cfg.level, -1);
    EXPECT_EQ(h.error(), "invalid raid option: [raid7]");
}

// A long name maps to its lowercase short name, and so does a short name in any case; an unknown
// name comes back unchanged.
TEST(RaidLevelTable, ShortNames) {
    EXPECT_STREQ(raid_level_short_name("raid6_right-symmetric"), "raid6_rs");
    EXPECT_STREQ(raid_level_short_name("RAID5_LS"), "raid5_ls");
    EXPECT_STREQ(raid_level_short_name("other"), "other");
}

// At raid5 an unknown layout (99) gives ls, raid10 ignores its layout, and an unknown level 7 is
// written into buf as "raid7".
TEST(RaidLevelTable, LevelNameFallbacks) {
    char buf[32];
    EXPECT_STREQ(raid_level_name(5, 1, buf, sizeof buf), "raid5_ra");
    EXPECT_STREQ(raid_level_name(5, 99, buf, sizeof buf), "raid5_ls");
    EXPECT_STREQ(raid_level_name(10, 0x102, buf, sizeof buf), "raid10");
    EXPECT_STREQ(raid_level_name(7, 0, buf, sizeof buf), "raid7");
}

// Whole multiples of 1024 become K or M; 1536 is 1.5K, so it stays in bytes.
TEST(RaidLevelTable, SizeTexts) {
    EXPECT_EQ(raid_size_text(512), "512");
    EXPECT_EQ(raid_size_text(65536), "64K");
    EXPECT_EQ(raid_size_text(1048576), "1M");
    EXPECT_EQ(raid_size_text(1536), "1536");
}

} // namespace
