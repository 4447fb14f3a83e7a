// GUIDs: kernel random bytes and the text form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string>

#include "libpal/hash/guid.h"

// Bytes 0 to 15 print with the 4-byte word and each 2-byte group reversed, so 00 01 02 03 becomes
// 03020100 and 08 09 becomes 0908. The length 38 is 32 hex digits, four dashes and two braces.
TEST(Guid, TextFormUsesLittleEndianWords) {
    uint8_t g[16];
    for (int i = 0; i < 16; i++)
        g[i] = (uint8_t)i;
    char out[PL_GUID_MAX_STR];
    EXPECT_STREQ(guid_fmt_str(g, out, sizeof(out)), "{03020100-0504-0706-0908-0B0A0D0C0F0E}");
    EXPECT_EQ(strlen(out), 38u);
}

// A thousand GUIDs made back to back must all have the upper-case braced form and must all differ.
TEST(Guid, NewGuidsDifferEvenInTheSameSecond) {
    std::set<std::string> seen;
    std::regex form("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
    for (int i = 0; i < 1000; i++) {
        char out[PL_GUID_MAX_STR];
        guid_new_str(out, sizeof(out));
        EXPECT_TRUE(std::regex_match(out, form)) << out;
        seen.insert(out);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

// Reseeding with the same value and checking the next random() shows that guid_get_buf draws
// nothing from the C library generator.
TEST(Guid, GetBufLeavesTheCGeneratorAlone) {
    srandom(12345);
    long a = random();
    srandom(12345);
    guid g;
    ASSERT_EQ(guid_get_buf(&g, sizeof(g)), 0);
    EXPECT_EQ(random(), a);
    guid z{};
    EXPECT_NE(memcmp(&g, &z, sizeof(g)), 0);
}

TEST(GuidDeathTest, WrongSizesAreHardAssertions) {
    // The threadsafe style re-runs the test binary for each death check, and these sizes must
    // abort rather than return an error.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint8_t g[16] = {};
    char out[64];
    EXPECT_DEATH(guid_get_buf(g, 15), "");
    EXPECT_DEATH(guid_fmt_str(g, out, 39), "");
}
