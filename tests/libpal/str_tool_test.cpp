/*
 * Checks the str_tool search, prefix and suffix, list and copy helpers in two ways. Fixed edge
 * cases compare each returned pointer by address against a hand-worked offset. Seeded random texts
 * compare the same functions against glibc, a brute-force reference, or a Python re script run
 * through str_test::run. random_text draws from small alphabets so that matches, case pairs and
 * separators occur often. Tests that expect diagnostics open a log_capture first and then inspect
 * its text or its message count.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "libpal/env/os_mem.h"
#include "libpal/string/str_tool.h"
#include "libpal/str_test_log.h"

using str_test::log_capture;

namespace {

// The length is drawn uniformly from 0..max_len inclusive, so empty strings occur about once in
// max_len+1 draws. Each byte comes from alphabet, which must be non-empty, since rng() % n would
// otherwise divide by zero.
std::string random_text(std::mt19937 &rng, size_t max_len, const char *alphabet) {
    std::string s(rng() % (max_len + 1), 0);
    size_t n = strlen(alphabet);
    for (auto &c : s)
        c = alphabet[rng() % n];
    return s;
}

// Reference for str_rstr: the last match found with memmem from every start.
const char *ref_rstr(const char *t, const char *s) {
    // Tries every start i with i + sn <= tn and keeps the highest match. An empty s therefore
    // yields t + tn, and an s longer than t yields nullptr. For example, t="abcabc" with s="bc"
    // matches at 1 and 4, so the result is t+4.
    const char *last = nullptr;
    size_t tn = strlen(t), sn = strlen(s);
    for (size_t i = 0; i + sn <= tn; i++)
        if (memcmp(t + i, s, sn) == 0) last = t + i;
    return last;
}

} // namespace

TEST(StrTool, SearchEdgeCases) {
    const char *t = "xabcx";
    EXPECT_EQ(str_istr(t, "ABC"), t + 1);
    EXPECT_EQ(str_istr("\x31", "\x11"), nullptr); // non-letters are not folded
    EXPECT_EQ(str_istr("ab", "abc"), nullptr);
    // An empty needle matches at the very start of the text, as strstr does.
    EXPECT_EQ(str_istr(t, ""), t);
    const char *r = "abcabc";
    EXPECT_EQ(str_rstr(r, "bc"), r + 4);
    EXPECT_EQ(str_rstr(r, "x"), nullptr);
    const char *w = "pid id";
    // The "id" inside "pid" is rejected because 'p' is a word character, so the standalone "id" at
    // offset 4 is the match.
    EXPECT_EQ(str_find_word(w, "id"), w + 4);
    // '_' counts as a word character, so "my_id" has no boundary before "id".
    EXPECT_EQ(str_find_word("my_id", "id"), nullptr);
    // The "aa" at 0 is followed by 'a', and the "aa" at 1 is preceded by 'a', so neither has a
    // boundary on both sides.
    EXPECT_EQ(str_find_word("aaa b", "aa"), nullptr);
    // An empty or null word gives nullptr, unlike str_istr, which returns the start for an empty
    // needle.
    EXPECT_EQ(str_find_word("x", ""), nullptr);
    EXPECT_EQ(str_find_word("x", nullptr), nullptr);
    const char *wi = "Pid ID";
    EXPECT_EQ(str_ifind_word(wi, "id"), wi + 4);
    const char *a = "abc";
    EXPECT_EQ(str_chr_any(a, "cb"), a + 2);
    EXPECT_EQ(str_chr_any(a, "xy"), nullptr);
    const char *p = "a,b;c,d";
    // The offsets are a0 ,1 b2 ;3 c4 ,5 d6. The last byte from the set is the ',' at 5, which lies
    // after the ';' at 3.
    EXPECT_EQ(str_rpbrk(p, ",;"), p + 5);
    EXPECT_EQ(str_rpbrk(p, "x"), nullptr);
    // Commas sit at 1 and 5, and n counts from 1, so the second comma is at 5. An n of 3 or 0
    // gives nullptr.
    EXPECT_EQ(str_chr_nth(p, ',', 2), p + 5);
    EXPECT_EQ(str_chr_nth(p, ',', 3), nullptr);
    EXPECT_EQ(str_chr_nth(p, ',', 0), nullptr);
    EXPECT_EQ(str_count_chr(p, ','), 2u);
    // Two ',' plus one ';' make 3.
    EXPECT_EQ(str_count_chrs(p, ",;"), 3u);
    const char bom[] = "\xEF\xBB\xBFtext";
    EXPECT_EQ(str_skip_bom(bom), bom + 3);
    const char two[] = "\xEF\xBB";
    // Only the first two bytes of the three-byte marker are present, so nothing is skipped and the
    // input pointer comes back unchanged.
    EXPECT_EQ(str_skip_bom(two), two);
    const char *sp = "word\tnext";
    // A tab counts as space. A text with no space at all yields a pointer to its terminator.
    EXPECT_EQ(str_skip_to_space(sp), sp + 4);
    EXPECT_EQ(*str_skip_to_space("word"), 0);
}

// Searches against glibc: strcasestr (C locale), memmem-based last match, strpbrk.
TEST(StrTool, SearchAgainstLibc) {
    // A fixed seed keeps any failing case reproducible.
    std::mt19937 rng(17);
    for (int i = 0; i < 20000; i++) {
        // '1' (0x31) and 0x11 differ only in 0x20, the bit that ASCII case folding toggles. Mixing
        // them with case pairs catches folding applied to non-letters.
        std::string t = random_text(rng, 24, "abAB1\x11 -");
        std::string s = random_text(rng, 3, "abAB1\x11");
        ASSERT_EQ(str_istr(t.c_str(), s.c_str()), strcasestr(t.c_str(), s.c_str()))
            << t << "|" << s;
        ASSERT_EQ(str_rstr(t.c_str(), s.c_str()), ref_rstr(t.c_str(), s.c_str()));
        std::string set = random_text(rng, 3, "ab1 -");
        // Reference for str_chr_any: it takes the first character of set, in set order, that
        // occurs anywhere in t, not the earliest position in t. This matches the "cb" edge case
        // above, which returns the 'c' at 2.
        const char *ref_any = nullptr;
        for (char c : set)
            if ((ref_any = strchr(t.c_str(), c)) != nullptr) break;
        ASSERT_EQ(str_chr_any(t.c_str(), set.c_str()), set.empty() ? nullptr : ref_any);
        const char *last = nullptr;
        // Stepping one past each strpbrk hit leaves last on the rightmost byte of t that is in
        // set.
        for (const char *q = t.c_str(); (q = strpbrk(q, set.c_str())) != nullptr; q++)
            last = q;
        ASSERT_EQ(str_rpbrk(t.c_str(), set.c_str()), last);
    }
}

// Whole-word search against Python's re with explicit word-boundary look-arounds.
TEST(StrTool, FindWordAgainstPythonRe) {
    test_util::temp_dir tmp("str_tool_test");
    ASSERT_FALSE(tmp.path().empty());
    const char *dir = tmp.path().c_str();
    std::mt19937 rng(2);
    std::vector<std::pair<std::string, std::string>> cases;
    std::string data;
    for (int i = 0; i < 2000; i++) {
        // Every word ends in 'a', so it is never empty. Texts contain '_' to exercise the
        // word-character rule, while ' ', '.' and '-' act as boundaries.
        std::string t = random_text(rng, 16, "ab_ 1.-");
        std::string w = random_text(rng, 2, "ab1") + "a";
        cases.emplace_back(t, w);
        // One tab-separated case per line. Neither alphabet contains a tab or a newline, so the
        // script's splits are unambiguous.
        data += t + "\t" + w + "\n";
    }
    std::string in = std::string(dir) + "/in.txt", py = std::string(dir) + "/f.py";
    std::ofstream(in) << data;
    // The look-arounds treat ASCII letters, digits and '_' as word characters. [:-1] drops the
    // empty piece after the final newline, and one offset or -1 is printed per case, in input
    // order.
    std::ofstream(py)
        << "import re\n"
           "for line in open('"
        << in
        << "').read().split('\\n')[:-1]:\n"
           "    t, w = line.split('\\t')\n"
           "    m = re.search('(?<![A-Za-z0-9_])' + re.escape(w) + '(?![A-Za-z0-9_])', t)\n"
           "    print(m.start() if m else -1)\n";
    // run returns the script's standard output, which is read back in the order the cases were
    // written.
    std::string out = str_test::run("python3 " + py);
    size_t pos = 0;
    for (auto &[t, w] : cases) {
        size_t nl = out.find('\n', pos);
        // A missing output line fails here instead of reading past the end of the output.
        ASSERT_NE(nl, std::string::npos);
        long expect = std::stol(out.substr(pos, nl - pos));
        pos = nl + 1;
        const char *got = str_find_word(t.c_str(), w.c_str());
        // Compares offsets, with -1 standing for "no match" on both sides.
        ASSERT_EQ(got ? got - t.c_str() : -1, expect) << "[" << t << "] [" << w << "]";
    }
}

TEST(StrTool, Tests) {
    EXPECT_TRUE(str_iequal("MiXeD", "mixed"));
    EXPECT_FALSE(str_iequal("abc", "abcd"));
    EXPECT_TRUE(str_starts_with("abc", ""));
    EXPECT_TRUE(str_starts_with("abc", "ab"));
    EXPECT_FALSE(str_starts_with("ab", "abc"));
    EXPECT_TRUE(str_istarts_with("ABC def", "abc"));
    EXPECT_FALSE(str_istarts_with("ABC def", "abc d"));
    EXPECT_TRUE(str_istarts_with("ABCD", "abc"));
    // A text shorter than the prefix never matches, even when what is there agrees.
    EXPECT_FALSE(str_istarts_with("AB", "abc"));
    EXPECT_TRUE(str_ends_with("file.vmdk", ".vmdk"));
    // A suffix longer than the text gives false.
    EXPECT_FALSE(str_ends_with("k", ".vmdk"));
    EXPECT_TRUE(str_iends_with("file.VMDK", ".vmdk"));
    EXPECT_FALSE(str_iends_with("a b", " b"));
    EXPECT_FALSE(str_iends_with("a b", "a b"));
    EXPECT_TRUE(str_is_quoted("\"x\"", '"', '"'));
    // A single character cannot be both the opening and the closing mark, so at least two
    // characters are needed.
    EXPECT_FALSE(str_is_quoted("\"", '"', '"'));
    EXPECT_TRUE(str_is_quoted("[x]", '[', ']'));
    EXPECT_TRUE(str_is_all_chr("---", '-'));
    // An empty text is not "all '-'", yet an empty text passes str_is_class; the two functions
    // differ on empty input.
    EXPECT_FALSE(str_is_all_chr("", '-'));
    EXPECT_FALSE(str_is_all_chr("--+", '-'));
    EXPECT_TRUE(str_is_class("", STR_CLASS_DIGIT));
    EXPECT_TRUE(str_is_class("0123", STR_CLASS_DIGIT));
    EXPECT_FALSE(str_is_class("01a", STR_CLASS_DIGIT));
    // XDIGIT accepts a-f in either case and rejects 'G'.
    EXPECT_TRUE(str_is_class("01aF", STR_CLASS_XDIGIT));
    EXPECT_FALSE(str_is_class("01aG", STR_CLASS_XDIGIT));
    // Class flags OR together, so any character in either class passes.
    EXPECT_TRUE(str_is_class("abZ9", STR_CLASS_ALPHA | STR_CLASS_DIGIT));
    EXPECT_FALSE(str_is_class("ab\xe9", STR_CLASS_ALPHA)); // ASCII letters only
}

TEST(StrTool, Lists) {
    EXPECT_EQ(str_in_list("b", "a,b,c", ','), 0);
    EXPECT_EQ(str_in_list("c", "a,b,c", ','), 0);
    // Items match whole, never as a substring, so a key containing the separator can never match.
    EXPECT_EQ(str_in_list("a,b", "a,b,c", ','), -1);
    EXPECT_EQ(str_in_list("B", "a,b,c", ','), -1);
    // The empty item between the two commas matches an empty key.
    EXPECT_EQ(str_in_list("", "a,,c", ','), 0);
    EXPECT_EQ(str_in_list("ab", "a,b", ','), -1);
    EXPECT_EQ(str_in_list_nocase("B", "a,b,c", ','), 0);
    EXPECT_EQ(str_in_list_nocase("C", "a|b|c", '|'), 0);
    // Each item is NUL-terminated, and an extra NUL ends the list. str_zz_index returns a 0-based
    // position, or -1 when the key is absent.
    const char zz[] = "one\0two\0three\0";
    EXPECT_EQ(str_zz_index(zz, "two"), 1);
    EXPECT_EQ(str_zz_index(zz, "three"), 2);
    EXPECT_EQ(str_zz_index(zz, "four"), -1);
}

TEST(StrTool, Copies) {
    log_capture log;
    char tok[4];
    const char *kv = "key=value";
    // tok receives the text before the first '='. The return points at the separator, and with no
    // separator it points at the terminator.
    EXPECT_EQ(str_ctok(kv, "=", tok, 4), kv + 3);
    EXPECT_STREQ(tok, "key");
    EXPECT_EQ(*str_ctok("abc", "=", tok, 4), 0);
    EXPECT_EQ(log.count(), 0u);
    // need_len=4 is "key" plus its terminator. With only 3 bytes, nullptr comes back and both
    // sizes and the input are logged.
    EXPECT_EQ(str_ctok(kv, "=", tok, 3), nullptr);
    EXPECT_TRUE(log.has_text("need_len=4 req_len=3 head=[key=value]\n"));
    // Clearing here means the next has_text can only match the copy's message.
    log.clear();

    char buf[4];
    EXPECT_STREQ(str_copy_from_mem(buf, sizeof(buf), "ab", 2), "ab");
    // Since len 6 >= bsize 4, the copy keeps bsize-1 = 3 bytes and logs.
    EXPECT_STREQ(str_copy_from_mem(buf, sizeof(buf), "abcdef", 6), "abc");
    EXPECT_TRUE(log.has_text("len >= bsize len=6 bsize=4\n"));

    char *s = str_concat_dup("ab", "cd");
    EXPECT_STREQ(s, "abcd");
    os_free(s);
    // A null second part copies the first, but a null first part gives nullptr. Results are heap
    // blocks released with os_free.
    s = str_concat_dup("ab", nullptr);
    EXPECT_STREQ(s, "ab");
    os_free(s);
    EXPECT_EQ(str_concat_dup(nullptr, "x"), nullptr);
    s = str_add_chr_dup("name", '=');
    EXPECT_STREQ(s, "name=");
    os_free(s);
    EXPECT_EQ(str_add_chr_dup("name", 0), nullptr);
    EXPECT_EQ(str_add_chr_dup(nullptr, 'x'), nullptr);

    char q[] = "a b 'c d' e 'f g";
    // Only spaces inside a closed pair of quotes become '_'. The unterminated "'f g" is left as it
    // is.
    EXPECT_STREQ(str_replace_in_quotes(q, '\'', ' ', '_'), "a b 'c_d' e 'f g");
}

TEST(StrTool, CmpShowDbgStaysInsideShorterText) {
    log_capture log;
    EXPECT_EQ(str_cmp_show_dbg("abcd", "abXd"), 0);
    EXPECT_TRUE(log.has_text("off=2 c=X\n"));
    log.clear();
    // b shorter than a: read up to its NUL only (ASan would catch more).
    char *b = static_cast<char *>(os_malloc(2));
    // b is exactly two heap bytes, 'a' and NUL, so any read beyond its terminator leaves the
    // allocation.
    memcpy(b, "a", 2);
    EXPECT_EQ(str_cmp_show_dbg("abcdef", b), 0);
    EXPECT_EQ(log.count(), 5u);
    os_free(b);
}
