/*
 * Checks pl_glob_match and its '|'-separated list forms: fixed rows for '*', '?', classes with
 * ranges and '!' negation, backslash escapes and case folding; the debug variants through the
 * messages they log; and a seeded random comparison with glibc's fnmatch(3) on patterns limited to
 * forms both read alike.
 */
#include <gtest/gtest.h>

#include <fnmatch.h>
#include <random>
#include <string>

#include "libpal/string/str_glob.h"
#include "libpal/str_test_log.h"

namespace {

// Patterns made of the forms both matchers read the same way: glibc's fnmatch(3) also reads
// "[]...]" (a leading ']' as a member), "[^...]", "[:class:]" and backslashes inside classes,
// which this matcher does not; an unterminated '[' is left out too.
std::string random_pattern(std::mt19937 &rng) {
    static const std::string lit = "abcAB-!]";
    std::uniform_int_distribution<int> kind(0, 9), n(0, 6), pick(0, 255);
    std::string p;
    for (int i = n(rng); i > 0; i--) {
        switch (kind(rng)) {
        case 0:
            p += '?';
            break;
        case 1:
        case 2:
            p += '*';
            break;
        case 3: {
            p += '[';
            if (pick(rng) % 3 == 0) p += '!';
            for (int m = 1 + pick(rng) % 3; m > 0; m--) {
                if (pick(rng) % 3 == 0)
                    p += "a-c";
                else
                    p += "abcAB-"[pick(rng) % 5];
            }
            if (pick(rng) % 4 == 0) p += '-';
            p += ']';
            break;
        }
        case 4:
            // One of '*', '?', '[', '\\' or 'a' behind a backslash.
            p += std::string("\\") + "*?[\\a"[pick(rng) % 5];
            break;
        default:
            p += lit[pick(rng) % lit.size()];
        }
    }
    return p;
}

std::string random_text(std::mt19937 &rng) {
    // The text holds the same metacharacters, so escaped and literal '[', '*' and '?' can really
    // be matched.
    static const std::string alpha = "abcAB-!*?[]\\";
    std::uniform_int_distribution<size_t> len(0, 8), pick(0, alpha.size() - 1);
    std::string s;
    for (size_t i = len(rng); i > 0; i--)
        s += alpha[pick(rng)];
    return s;
}

} // namespace

TEST(StrGlob, KnownRows) {
    EXPECT_TRUE(pl_glob_match("*.ini", "a.ini", false, false));
    EXPECT_FALSE(pl_glob_match("*.ini", "a.ini.bak", false, false));
    EXPECT_TRUE(pl_glob_match("[!a-c]x", "dx", false, false));
    EXPECT_FALSE(pl_glob_match("[!a-c]x", "bx", false, false));
    EXPECT_TRUE(pl_glob_match("a\\*b", "a*b", false, false));
    EXPECT_FALSE(pl_glob_match("a\\*b", "axb", false, false));
    EXPECT_TRUE(pl_glob_match("*.INI", "a.ini", true, false));
    EXPECT_FALSE(pl_glob_match("*.INI", "a.ini", false, false));
    EXPECT_TRUE(pl_glob_match_list("sda", "ram*|sd?"));
    EXPECT_FALSE(pl_glob_match_list("sda1", "ram*|sd?"));
    EXPECT_TRUE(pl_glob_imatch_list("SDA", "ram*|sd?"));
    EXPECT_FALSE(pl_glob_match_list("SDA", "ram*|sd?"));
    // A null text never matches, even against "*".
    EXPECT_FALSE(pl_glob_match_list(nullptr, "*"));
    EXPECT_TRUE(pl_glob_match("**", "", false, false));
    EXPECT_TRUE(pl_glob_match("a[-]b", "a-b", false, false));
    // A '-' that is first or last in a class is a literal member.
    EXPECT_TRUE(pl_glob_match("[a-]", "-", false, false));
    // A class without ']' is a literal '['.
    EXPECT_TRUE(pl_glob_match("a[b", "a[b", false, false));
    EXPECT_FALSE(pl_glob_match("a[b", "ab", false, false));
}

TEST(StrGlob, DebugMessages) {
    str_test::log_capture cap;
    // The debug form logs its steps; '?' needs one character, so an empty text fails.
    EXPECT_FALSE(pl_glob_match_list_dbg("", "?"));
    EXPECT_TRUE(cap.has_text("Wildcard: anything but nul\n"));
    EXPECT_FALSE(pl_glob_match("[ab]", "", false, true));
    EXPECT_TRUE(cap.has_text("Character class: No possible match\n"));
    cap.clear();
    EXPECT_FALSE(pl_glob_imatch_list_dbg("x", "y"));
    EXPECT_TRUE(cap.has_text("d=[y] c=[x] back_pat=0 return false\n"));
    cap.clear();
    EXPECT_FALSE(pl_glob_match("y", "x", false, false));
    // With debug off nothing is logged.
    EXPECT_EQ(cap.count(), 0u);
}

TEST(StrGlob, AgainstFnmatch) {
    std::mt19937 rng(1234);
    int matches = 0;
    for (int i = 0; i < 40000; i++) {
        std::string p = random_pattern(rng), t = random_text(rng);
        for (bool nocase : {false, true}) {
            // No FNM_PATHNAME or FNM_PERIOD, so '/' and a leading '.' are ordinary characters, as
            // in pl_glob_match.
            bool want = fnmatch(p.c_str(), t.c_str(), nocase ? FNM_CASEFOLD : 0) == 0;
            bool got = pl_glob_match(p.c_str(), t.c_str(), nocase, false);
            ASSERT_EQ(got, want) << "pattern [" << p << "] text [" << t << "] nocase " << nocase;
            matches += got;
        }
    }
    // Enough positive matches show the random patterns test more than just mismatches.
    EXPECT_GT(matches, 1000);
}
