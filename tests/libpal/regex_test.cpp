/*
 * Tests the regex helpers: regmatch and regmatch_icase search anywhere in the text, cns_reg
 * replaces every match and is compared with GNU sed -E output, and regcomp_bounded refuses a
 * pattern whose counted expansion passes REGEX_EXPANDED_MAX. regex_expanded_size gives that count,
 * and the matching routines go through the same bound.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libpal/env/os_mem.h"
#include "libpal/proc_test_util.h"
#include "libpal/regex/regex_ex.h"

using namespace proc_test;

namespace {

// Turns a null result into "<null>" so a failure shows in the comparison, and frees the result
// with os_free.
std::string replaced(const char *text, const char *pattern, const char *repl) {
    char *r = cns_reg(text, pattern, repl);
    std::string s = r ? r : "<null>";
    os_free(r);
    return s;
}

struct reg_case {
    const char *text;
    const char *pattern;
    const char *repl; // no '&', '\\' or '/': taken literally by sed too
};

} // namespace

TEST(regmatch, plain_and_icase) {
    // Matching is an unanchored search; a null text is false, and an empty text matches "^$".
    EXPECT_TRUE(regmatch_icase("ABC", "abc"));
    EXPECT_FALSE(regmatch("ABC", "abc"));
    EXPECT_TRUE(regmatch("xxabcxx", "abc"));
    EXPECT_TRUE(regmatch("sda1", "^sd[a-z][0-9]+$"));
    EXPECT_FALSE(regmatch("sda", "^sd[a-z][0-9]+$"));
    EXPECT_TRUE(regmatch("a+b", "a\\+b"));
    EXPECT_TRUE(regmatch("", "^$"));
    EXPECT_FALSE(regmatch(nullptr, "a"));
}

TEST(regmatch, bad_pattern_is_false_and_logged) {
    log_capture cap;
    // An unbalanced group and a reversed range both compile-fail, giving false and a log
    // mentioning regcomp.
    EXPECT_FALSE(regmatch("abc", "a(b"));
    EXPECT_FALSE(regmatch_icase("abc", "[z-a]"));
    EXPECT_TRUE(cap.any_contains("regcomp"));
}

TEST(cns_reg, matches_gnu_sed_global_replace) {
    // Many cases stress empty matches: "x*" on "abc" matches at every position, giving "-a-b-c-"
    // under sed.
    const std::vector<reg_case> cases = {
        {"aXbXc", "X", "YY"},
        {"aaa", "^a", "b"},
        {"abc", "x*", "-"},
        {"baaac", "a*", "x"},
        {"hello world", "o?", "0"},
        {"abc", "b*$", "X"},
        {"aaa", "a", "bb"},
        {"abcabc", "(ab)c", "Z"},
        {"foo  bar baz", "[[:space:]]+", "_"},
        {"xyz", "q", "r"},
        {"aaaa", "aa", "b"},
        {"a.b.c", "\\.", ":"},
        {"line", "$", "!"},
        {"ab", "^", ">"},
        {"mississippi", "s+", "S"},
        {"a1b22c333", "[0-9]*", "#"},
    };
    // One temp directory serves every case, and in.txt is overwritten each time.
    temp_dir td;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " s/" + c.pattern + "/" + c.repl + "/g");
        std::string in = td.file("in.txt");
        write_file(in, c.text);
        std::string script = std::string("s/") + c.pattern + "/" + c.repl + "/g";
        int rc = 0;
        // sed's exit status must be 0, so a malformed script cannot pass as an expected output.
        std::string expect = run("sed -E " + shq(script) + " " + shq(in), &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(replaced(c.text, c.pattern, c.repl), expect);
    }
}

TEST(cns_reg, documented_cases) {
    EXPECT_EQ(replaced("aXbXc", "X", "YY"), "aYYbYYc");
    // A replacement equal to the pattern gives the text back unchanged.
    EXPECT_EQ(replaced("aXbXc", "X", "X"), "aXbXc");
    EXPECT_EQ(replaced("abc", "q", "r"), "abc");
    // An empty text still offers one empty match, as re.sub does.
    EXPECT_EQ(replaced("", "x*", "y"), "y");
    // A pattern that cannot match empty leaves an empty text empty.
    EXPECT_EQ(replaced("", "x", "y"), "");
}

TEST(cns_reg, empty_matches_on_long_text_terminate) {
    std::string text(100000, 'a');
    // "z*" matches empty at each of the 100000 positions and replaces it with nothing, so the text
    // comes back unchanged; "b*" inserts "-" before each character and once at the end, giving 2n
    // + 1 bytes.
    std::string r = replaced(text.c_str(), "z*", "");
    EXPECT_EQ(r, text);
    std::string r2 = replaced(text.c_str(), "b*", "-");
    EXPECT_EQ(r2.size(), text.size() * 2 + 1);
}

TEST(cns_reg, bad_pattern_returns_copy_and_logs) {
    log_capture cap;
    // On a compile failure the text itself is returned as a copy, and the pattern is logged.
    EXPECT_EQ(replaced("a(b", "(", "x"), "a(b");
    EXPECT_TRUE(cap.any_contains(": regex '('"));
}

// Patterns are counted as the C library's compiler would write out their repetitions, and one
// that would grow past the bound is refused before it reaches regcomp, which would otherwise
// take gigabytes for a stack of repetitions.
TEST(regcomp_bounded, expansion_is_counted_and_bounded) {
    // One 'a' followed by 100 stacked '+' operators.
    const std::string stacked = "a" + std::string(100, '+');
    std::string nested = "a";
    // Forty levels of "( )+" wrapped around "a".
    for (int i = 0; i < 40; i++)
        nested = "(" + nested + ")+";
    const struct {
        std::string pattern;
        int flags;
        size_t size; // REGEX_EXPANDED_MAX + 1: refused
    } cases[] = {
        {"abc", REG_EXTENDED, 3},
        {"a+", REG_EXTENDED, 2},
        {"a*b?", REG_EXTENDED, 2},
        {"a{3,5}", REG_EXTENDED, 5},
        {"a{4,}", REG_EXTENDED, 5},
        {"(ab)+", REG_EXTENDED, 6},
        {"[]a+]+x", REG_EXTENDED, 3},
        {"[[:alpha:]]{10}", REG_EXTENDED, 10},
        {"a{1000}", REG_EXTENDED, 1000},
        {"(.{100}){100}", REG_EXTENDED, 10100},
        {"a\\{3\\}", 0, 3},
        {"\\(ab\\)*c", 0, 4},
        {"a+", 0, 2}, // a plain '+' in the basic syntax
        {stacked, REG_EXTENDED, REGEX_EXPANDED_MAX + 1},
        {nested, REG_EXTENDED, REGEX_EXPANDED_MAX + 1},
        {"(a{1000}){1000}", REG_EXTENDED, REGEX_EXPANDED_MAX + 1},
        {"\\(a\\{1000\\}\\)\\{1000\\}", 0, REGEX_EXPANDED_MAX + 1},
    };
    // The count must equal the expected size; a pattern above the bound gets REG_ESPACE from
    // regcomp_bounded, and any other must compile and be freed.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(regex_expanded_size(c.pattern.c_str(), c.flags), c.size);
        regex_t re;
        int r = regcomp_bounded(&re, c.pattern.c_str(), c.flags);
        if (c.size > REGEX_EXPANDED_MAX) {
            EXPECT_EQ(r, REG_ESPACE);
        } else {
            ASSERT_EQ(r, 0);
            regfree(&re);
        }
    }
    // The matching routines refuse such a pattern like any other bad one.
    log_capture cap;
    EXPECT_FALSE(regmatch("aaaa", stacked.c_str()));
    EXPECT_EQ(replaced("aaaa", stacked.c_str(), "b"), "aaaa");
    // A small interval still compiles and matches after the refusals.
    EXPECT_TRUE(regmatch("xaaay", "a{2,3}"));
}
