#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libpal/env/os_mem.h"
#include "libpal/proc_test_util.h"
#include "libpal/regex/regex_ex.h"

using namespace proc_test;

namespace {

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
    EXPECT_FALSE(regmatch("abc", "a(b"));
    EXPECT_FALSE(regmatch_icase("abc", "[z-a]"));
    EXPECT_TRUE(cap.any_contains("regcomp"));
}

TEST(cns_reg, matches_gnu_sed_global_replace) {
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
    temp_dir td;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " s/" + c.pattern + "/" + c.repl + "/g");
        std::string in = td.file("in.txt");
        write_file(in, c.text);
        std::string script = std::string("s/") + c.pattern + "/" + c.repl + "/g";
        int rc = 0;
        std::string expect = run("sed -E " + shq(script) + " " + shq(in), &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(replaced(c.text, c.pattern, c.repl), expect);
    }
}

TEST(cns_reg, spec_cases) {
    EXPECT_EQ(replaced("aXbXc", "X", "YY"), "aYYbYYc");
    // A replacement equal to the pattern gives the text back unchanged.
    EXPECT_EQ(replaced("aXbXc", "X", "X"), "aXbXc");
    EXPECT_EQ(replaced("abc", "q", "r"), "abc");
    // An empty text still offers one empty match, as re.sub does.
    EXPECT_EQ(replaced("", "x*", "y"), "y");
    EXPECT_EQ(replaced("", "x", "y"), "");
}

TEST(cns_reg, empty_matches_on_long_text_terminate) {
    std::string text(100000, 'a');
    std::string r = replaced(text.c_str(), "z*", "");
    EXPECT_EQ(r, text);
    std::string r2 = replaced(text.c_str(), "b*", "-");
    EXPECT_EQ(r2.size(), text.size() * 2 + 1);
}

TEST(cns_reg, bad_pattern_returns_copy_and_logs) {
    log_capture cap;
    EXPECT_EQ(replaced("a(b", "(", "x"), "a(b");
    EXPECT_TRUE(cap.any_contains(": regex '('"));
}
