// In-place text tools.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libpal/env/os_mem.h"
#include "libpal/str_test_log.h"
#include "libpal/string/str_tools.h"

namespace {

// Copies in into a 256-byte stack buffer, so in must be shorter than 256 bytes. It runs f in place
// and returns only the buffer contents. Because f's return value is ignored, str_trim must shift
// kept text to the buffer start for these expectations to hold.
template <typename F> std::string apply(const char *in, F f) {
    char buf[256];
    strcpy(buf, in);
    f(buf);
    return buf;
}

} // namespace

TEST(StrTools, Trimming) {
    EXPECT_EQ(apply(" \t a b \r\n", str_trim), "a b");
    // A text of nothing but spaces trims to empty.
    EXPECT_EQ(apply("   ", str_trim), "");
    EXPECT_EQ(apply("\xC2\xA0 x \xC2\xA0", str_trim), "\xC2\xA0 x \xC2\xA0"); // stops at 0x80+
    EXPECT_EQ(apply("'\"a'\"", str_trim_quotes), "a");
    EXPECT_EQ(apply("//a/b//", [](char *s) { str_trim_chr(s, '/'); }), "a/b");
    // '\n' is not blank, so with it last nothing is trimmed. Without it, the trailing space, tab,
    // \v and \f are all removed.
    EXPECT_EQ(apply("ab \t\v\f\n", str_rtrim_blank), "ab \t\v\f\n");
    EXPECT_EQ(apply("ab \t\v\f", str_rtrim_blank), "ab");
    // Any mix of set characters at the tail goes, here "xyx".
    EXPECT_EQ(apply("abxyx", [](char *s) { str_rtrim_set(s, "xy"); }), "ab");
    EXPECT_EQ(apply("abcc", [](char *s) { str_rtrim_chr(s, 'c'); }), "ab");
    // A null text gives null back.
    EXPECT_EQ(str_trim(nullptr), nullptr);
}

TEST(StrTools, CaseAndDeleting) {
    // Only ASCII letters change, and the two-byte non-ASCII sequence passes through untouched.
    EXPECT_EQ(apply("aBc\xC3\x89", str_tolower), "abc\xC3\x89");
    EXPECT_EQ(apply("aBc", str_toupper), "ABC");
    EXPECT_EQ(apply("a-b-c", [](char *s) { str_del_chr(s, '-'); }), "abc");
    EXPECT_EQ(apply("a-b_c", [](char *s) { str_del_chrs(s, "-_"); }), "abc");
    EXPECT_EQ(apply("a-b_c", [](char *s) { str_del_set(s, "_"); }), "a-bc");
    // Only the last '.' is deleted.
    EXPECT_EQ(apply("a.b.c", [](char *s) { str_rdelchar(s, '.'); }), "a.bc");
    // Each run of '/' collapses to a single '/'.
    EXPECT_EQ(apply("a//b///c", [](char *s) { str_squeeze(s, '/'); }), "a/b/c");
    EXPECT_EQ(apply("[x]", str_strip_ends), "x");
    // str_strip_ends drops the first and last characters whatever they are, so "ab" becomes empty.
    EXPECT_EQ(apply("ab", str_strip_ends), "");
    EXPECT_EQ(apply("(x)", [](char *s) { str_strip_pair(s, '(', ')'); }), "x");
    EXPECT_EQ(apply("(x", [](char *s) { str_strip_pair(s, '(', ')'); }), "(x");
    EXPECT_EQ(apply("()", [](char *s) { str_strip_pair(s, '(', ')'); }), "");
    EXPECT_EQ(apply("file.txt", [](char *s) { str_del_suffix(s, ".txt"); }), "file");
    EXPECT_EQ(apply("file.txt", [](char *s) { str_del_suffix(s, ".doc"); }), "file.txt");
    // Deletes 2 characters starting at index 1: "a" + "def".
    EXPECT_EQ(apply("abcdef", [](char *s) { str_del_range(s, 1, 2); }), "adef");
    // A count running past the end stops at the end, and a start beyond the length changes
    // nothing.
    EXPECT_EQ(apply("abcdef", [](char *s) { str_del_range(s, 4, 100); }), "abcd");
    EXPECT_EQ(apply("abc", [](char *s) { str_del_range(s, 5, 1); }), "abc");
    char out[16];
    EXPECT_STREQ(str_del_range_copy(out, "abcdef", 0, 3), "def");
    // Only the first occurrence is removed.
    EXPECT_EQ(apply("abcabc", [](char *s) { str_del_first(s, "bc"); }), "aabc");
    EXPECT_EQ(apply("abc", str_reverse), "cba");
    EXPECT_EQ(apply("", str_reverse), "");
}

TEST(StrTools, PrependAndTail) {
    char buf[8] = "def";
    EXPECT_EQ(str_prepend(buf, sizeof(buf), "abc"), 0);
    EXPECT_STREQ(buf, "abcdef");
    // "xyz" + "abcdef" needs 10 bytes, but only 8 are available.
    EXPECT_NE(str_prepend(buf, sizeof(buf), "xyz"), 0); // strict: emptied
    EXPECT_STREQ(buf, "");

    char d[8] = "dir";
    EXPECT_EQ(str_add_chr_not_exist_tail(d, sizeof(d), '/'), 0);
    EXPECT_STREQ(d, "dir/");
    // The character is not added when it already ends the text.
    EXPECT_EQ(str_add_chr_not_exist_tail(d, sizeof(d), '/'), 0);
    EXPECT_STREQ(d, "dir/");
    char e[4] = "";
    EXPECT_EQ(str_add_chr_not_exist_tail(e, sizeof(e), '/'), 0);
    EXPECT_STREQ(e, "/");
    char full[4] = "dir"; // a full buffer keeps its text rather than becoming "di/"
    // "dir/" plus its terminator needs 5 bytes, and the buffer holds 4.
    EXPECT_EQ(str_add_chr_not_exist_tail(full, sizeof(full), '/'), -1);
    EXPECT_STREQ(full, "dir");
    str_test::log_capture cap;
    memcpy(d, "abc", 4); // a size of one byte cannot hold a text of three characters
    // A size of 1 fails the chk_assert, which is logged; the text is kept.
    EXPECT_EQ(str_add_chr_not_exist_tail(d, 1, '/'), -1);
    EXPECT_STREQ(d, "abc");
    EXPECT_TRUE(cap.any_contains("expr[len+1 <= slen || slen >= 2]: chk_assert failed\n"));
}

TEST(StrTools, WipeAndCrlf) {
    char pw[] = "secret";
    str_wipe(pw);
    // Checks all sizeof(pw) bytes, the terminator included, so every byte of the buffer must be
    // zero.
    for (char c : std::string(pw, sizeof(pw)))
        EXPECT_EQ(c, '\0');
    str_wipe(nullptr);
    // A bare \n and a bare \r each become \r\n, while an existing \r\n stays single. The result is
    // a heap block released with os_free.
    char *c = str_to_crlf("a\nb\rc\r\nd");
    EXPECT_STREQ(c, "a\r\nb\r\nc\r\nd");
    os_free(c);
}
