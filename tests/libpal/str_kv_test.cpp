/*
 * Tests the key-value helpers. The str_kv_get family parses separator-delimited key=value lists,
 * and str_kv_set rewrites them in a caller buffer. URL arguments are built with escaping and read
 * back both here and by Python's parse_qsl. The file also covers boolean words, and the str_kv2
 * field, token, substring and typed format/scan helpers. Failures usually return -1 and log a
 * message, which log_capture collects so the tests can check its text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "libpal/env/os_mem.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_kv2.h"
#include "common/test_util.h"
#include "libpal/str_test_log.h"

namespace {

using test_util::py_map;

// The length is uniform over 0..max_len inclusive. alphabet must not be empty, because the pick
// range ends at size()-1.
std::string rand_text(std::mt19937 &rng, size_t max_len, const std::string &alphabet) {
    std::uniform_int_distribution<size_t> len(0, max_len), pick(0, alphabet.size() - 1);
    std::string s;
    for (size_t n = len(rng); n > 0; n--)
        s += alphabet[pick(rng)];
    return s;
}

} // namespace

TEST(StrKv, GetTrimsBothSides) {
    char out[32];
    // Whitespace around keys and values is trimmed. A missing key returns -1 and leaves out empty.
    EXPECT_EQ(str_kv_get("a=1;b = 2", ";", "b", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "2");
    EXPECT_EQ(str_kv_get("a=1;b = 2", ";", "a", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "1");
    EXPECT_EQ(str_kv_get("a=1;b = 2", ";", "c", out, sizeof(out)), -1);
    EXPECT_STREQ(out, "");
    // Keys are compared exactly.
    EXPECT_EQ(str_kv_get("Key=1", ";", "key", out, sizeof(out)), -1);
}

TEST(StrKv, ItemWithoutSeparatorEndsSearch) {
    char out[32];
    // "junk" has no '=', so the search stops there and b is never reached. Empty items, in
    // contrast, are passed over.
    EXPECT_EQ(str_kv_get("junk;b=2", ";", "b", out, sizeof(out)), -1);
    // Empty items are skipped.
    EXPECT_EQ(str_kv_get(";;b=2;", ";", "b", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "2");
}

TEST(StrKv, ValueTooLongLeavesOutEmpty) {
    str_test::log_capture cap;
    char out[4];
    // A value larger than out still returns 0, but out is left empty and a "need_size" message is
    // logged.
    EXPECT_EQ(str_kv_get("k=12345", "&", "k", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(cap.any_contains("need_size"));
}

TEST(StrKv, LineBracketAndUnquoted) {
    char out[64];
    // Lines may end in CRLF. The value is trimmed, which drops the space before "\r\n".
    EXPECT_EQ(str_kv_get_line("x=1\r\nname = disk0 \r\n", "name", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "disk0");
    // The value runs from '[' to the last ']' on the line, so an inner ']' survives. Without
    // brackets it fails. "abcdef" needs 7 bytes and fails with 6, while "abcde" fits in 6.
    EXPECT_EQ(str_kv_get_bracket("a=1\nkey=[a]b]\n", "key", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "a]b");
    EXPECT_EQ(str_kv_get_bracket("key=no brackets\n", "key", out, sizeof(out)), -1);
    EXPECT_EQ(str_kv_get_bracket("key=[abcdef]\n", "key", out, 6), -1);
    EXPECT_EQ(str_kv_get_bracket("key=[abcde]\n", "key", out, 6), 0);
    EXPECT_STREQ(out, "abcde");
    // Matching single quotes, double quotes or brackets are removed. An unmatched opening quote,
    // as in d='e, is kept as part of the value.
    EXPECT_EQ(str_kv_get_line_unquoted("a='x y'\nb=\"q\"\nc=[z]\nd='e", "a", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "x y");
    EXPECT_EQ(str_kv_get_line_unquoted("a='x y'\nb=\"q\"\nc=[z]\nd='e", "b", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "q");
    EXPECT_EQ(str_kv_get_line_unquoted("a='x y'\nb=\"q\"\nc=[z]\nd='e", "c", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "z");
    EXPECT_EQ(str_kv_get_line_unquoted("a='x y'\nb=\"q\"\nc=[z]\nd='e", "d", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "'e");
    EXPECT_EQ(str_kv_get_unquoted("k:'v'", ",", ':', "k", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "v");
}

TEST(StrKv, FindKey) {
    char out[32];
    // A reverse lookup that returns the key whose value matches. Items without the '=' character,
    // such as "bare", are skipped.
    EXPECT_EQ(str_kv_find_key("bare, a = 1 , b=2", ",", '=', "2", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "b");
    EXPECT_EQ(str_kv_find_key("a=1,b=2", ",", '=', "3", out, sizeof(out)), -1);
    EXPECT_STREQ(out, "");
}

// ALWAYS replaces every item with the key or appends one. NOT_EXIST only appends. EXIST only
// replaces. DEL_EXIST removes every copy. The rewrite also drops empty items, and "kk" is not
// treated as a match for "k".
TEST(StrKv, SetModes) {
    struct row {
        const char *list;
        uint32_t mode;
        const char *want;
    } rows[] = {
        {"a=1&k=2&b=3", STR_KV_SET_ALWAYS, "a=1&k=9&b=3"},
        {"a=1&k=2&k=3", STR_KV_SET_ALWAYS, "a=1&k=9&k=9"},
        {"a=1", STR_KV_SET_ALWAYS, "a=1&k=9"},
        {"", STR_KV_SET_ALWAYS, "k=9"},
        {"a=1&k=2", STR_KV_SET_NOT_EXIST, "a=1&k=2"},
        {"a=1", STR_KV_SET_NOT_EXIST, "a=1&k=9"},
        {"a=1&k=2", STR_KV_SET_EXIST, "a=1&k=9"},
        {"a=1", STR_KV_SET_EXIST, "a=1"},
        {"k=1&a=1&k=2", STR_KV_DEL_EXIST, "a=1"},
        {"a=1&&kk=2&", STR_KV_SET_ALWAYS, "a=1&kk=2&k=9"},
    };
    for (const row &r : rows) {
        char list[64];
        strcpy(list, r.list);
        EXPECT_EQ(str_kv_set(list, sizeof(list), "&", r.mode, "k", "9"), 0) << r.list;
        EXPECT_STREQ(list, r.want) << r.list << " mode " << r.mode;
    }
    // Multi-character separator texts join the items.
    char lines[64] = "a=1\r\nk=2";
    // The whole separator text is used as the joiner when an item is appended.
    EXPECT_EQ(str_kv_set(lines, sizeof(lines), "\r\n", STR_KV_SET_ALWAYS, "b", "3"), 0);
    EXPECT_STREQ(lines, "a=1\r\nk=2\r\nb=3");
}

TEST(StrKv, SetRefusesValuesThatAddKeys) {
    str_test::log_capture cap;
    char list[64] = "a=1";
    // A value containing the separator, '=', LF or CR could smuggle in another item, so it is
    // refused with -1 and the list stays unchanged.
    for (const char *v : {"x&wcache=/path", "x=y", "x\ny", "x\r"}) {
        EXPECT_EQ(str_kv_set(list, sizeof(list), "&", STR_KV_SET_ALWAYS, "k", v), -1) << v;
        EXPECT_STREQ(list, "a=1");
    }
    // A key that contains the separator is refused, and so is the unknown mode 9.
    EXPECT_EQ(str_kv_set(list, sizeof(list), "&", STR_KV_SET_ALWAYS, "k&x", "1"), -1);
    EXPECT_EQ(str_kv_set(list, sizeof(list), "&", 9, "k", "1"), -1);
    // A result that does not fit leaves the list as it was.
    char small[8] = "a=1";
    // "a=1&key=long" needs 13 bytes, which does not fit in 8.
    EXPECT_EQ(str_kv_set(small, sizeof(small), "&", STR_KV_SET_ALWAYS, "key", "long"), -1);
    EXPECT_STREQ(small, "a=1");
}

TEST(StrKv, UrlArgsAgainstParseQsl) {
    // Values escaped by str_url_args_add read back unchanged through Python's parse_qsl and
    // through str_kv_get_url_arg. '+' is escaped, so parse_qsl's '+'-as-space never applies.
    std::mt19937 rng(7);
    // The alphabet mixes URL-special characters, control bytes and raw high bytes. Decoding as
    // latin-1 maps each byte to one code point, so Python hands back exactly the original bytes.
    std::string alpha = "ab Z09&=+;?#%/:@\"'~-._\t\x01\x7f\xc3\xa9";
    std::vector<std::string> vals, args;
    for (int i = 0; i < 200; i++) {
        std::string v = rand_text(rng, 12, alpha);
        char buf[512] = "";
        // Adding "first" beforehand makes v a later item, so the '&' joining is exercised too.
        str_url_args_add(buf, sizeof(buf), "first", "1");
        str_url_args_add(buf, sizeof(buf), "v", v.c_str());
        vals.push_back(v);
        args.push_back(buf);
        char out[256];
        ASSERT_EQ(str_kv_get_url_arg(buf, "v", out, sizeof(out)), 0);
        EXPECT_EQ(std::string(out), v);
    }
    // The script reads each built argument string from items and writes the decoded v value to
    // out, followed by a NUL byte that splits the results.
    std::vector<std::string> got =
        py_map("from urllib.parse import parse_qsl\n"
               "for it in items:\n"
               "    d = dict(parse_qsl(it.decode(), keep_blank_values=True, encoding='latin-1'))\n"
               "    out.write(d['v'].encode('latin-1') + b'\\0')\n",
               args);
    ASSERT_EQ(got.size(), vals.size());
    for (size_t i = 0; i < vals.size(); i++)
        EXPECT_EQ(got[i], vals[i]) << args[i];
}

TEST(StrKv, UrlArgsAddRefusesBadKey) {
    str_test::log_capture cap;
    char buf[64] = "a=1";
    // A key containing '&' is dropped without changing the buffer. A space in a value is escaped
    // as %20.
    str_url_args_add(buf, sizeof(buf), "x&y", "1");
    EXPECT_STREQ(buf, "a=1");
    str_url_args_add(buf, sizeof(buf), "b", "c d");
    EXPECT_STREQ(buf, "a=1&b=c%20d");
}

TEST(StrKv, ParseBool) {
    // The words match regardless of case. Anything unknown, empty, null or overlong gives -1.
    for (const char *t :
         {"1", "TRUE", "t", "Yes", "y", "on", "UP", "running", "enabled", "available"})
        EXPECT_EQ(str_parse_bool(t), 1) << t;
    for (const char *t :
         {"0", "false", "F", "no", "n", "Off", "down", "unused", "disabled", "unavailable"})
        EXPECT_EQ(str_parse_bool(t), 0) << t;
    str_test::log_capture cap;
    EXPECT_EQ(str_parse_bool("maybe"), -1);
    EXPECT_EQ(str_parse_bool(""), -1);
    EXPECT_EQ(str_parse_bool(nullptr), -1);
    EXPECT_EQ(str_parse_bool("yesyesyesyesyesyes"), -1);
}

TEST(StrKv2, Fields) {
    char out[16], out2[16];
    // Field indexes start at 0, and two adjacent separators yield an empty field. An index past
    // the end, or a field longer than the buffer, yields null.
    EXPECT_STREQ(str_get_field("a,,b", ",", 2, out, sizeof(out)), "b");
    EXPECT_STREQ(str_get_field("a,,b", ",", 1, out, sizeof(out)), "");
    EXPECT_EQ(str_get_field("a,,b", ",", 3, out, sizeof(out)), nullptr);
    EXPECT_EQ(str_get_field("a,toolongfield", ",", 1, out, 4), nullptr);
    // Splits out the first two fields and fails when only one is present.
    EXPECT_EQ(str_get_field2("k v", " ", out, sizeof(out), out2, sizeof(out2)), 0);
    EXPECT_STREQ(out, "k");
    EXPECT_STREQ(out2, "v");
    EXPECT_EQ(str_get_field2("k", " ", out, sizeof(out), out2, sizeof(out2)), -1);
}

TEST(StrKv2, Tokens) {
    // Tokens are compared after trimming spaces, and an empty token never matches.
    EXPECT_EQ(str_tok_find("a, b ,c", ",", "b"), 0);
    EXPECT_EQ(str_tok_find("a,,c", ",", ""), -1);
    EXPECT_EQ(str_tok_find("a,b", ",", "x"), -1);
    // A mutable array is passed, and runs of separators count as one, so " one  two" has "two" at
    // index 1.
    char t[] = "  one  two three";
    EXPECT_STREQ(str_tok_nth(t, " ", 1), "two");
    char t2[] = "a b";
    EXPECT_EQ(str_tok_nth(t2, " ", 2), nullptr);
    char *d = str_tok_nth_dup("x:y:z", ":", 2);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "z");
    os_free(d);
    EXPECT_EQ(str_tok_nth_dup("x:y", ":", 5), nullptr);
}

TEST(StrKv2, LinesFindField) {
    const char *text = "sda 8 0 disk\nsdb 8 16 part\nsdc 8\n";
    // Finds the line whose field 0 equals "sdb" and returns a copy of its field 3. A line with too
    // few fields, like "sdc 8", yields null.
    char *r = str_lines_find_field(text, " ", "sdb", 0, 3);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "part");
    os_free(r);
    EXPECT_EQ(str_lines_find_field(text, " ", "sdc", 0, 3), nullptr);
    // Finds the line that contains "16" and returns a copy of its field 0.
    r = str_lines_find_sub_field(text, "16", " ", 0);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "sdb");
    os_free(r);
    EXPECT_EQ(str_lines_find_sub_field(text, "nvme", " ", 0), nullptr);
}

TEST(StrKv2, Substrings) {
    char buf[8];
    // Start 6 of a 6-character text gives "". A length past the end is clamped to what the 8-byte
    // buffer holds, which is 7 characters.
    EXPECT_STREQ(str_substr_buf("abcdef", 2, 3, buf, sizeof(buf)), "cde");
    EXPECT_STREQ(str_substr_buf("abcdef", 6, 3, buf, sizeof(buf)), "");
    EXPECT_STREQ(str_substr_buf("abcdefghijkl", 0, 100, buf, sizeof(buf)), "abcdefg");
    char *s = str_substr("abcdef", 4, 10);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "ef");
    os_free(s);
    // Unlike the buffer form, a start equal to the text length yields null.
    EXPECT_EQ(str_substr("abc", 3, 1), nullptr);
    char b2[8];
    // Keeps the longest prefix that ends at a separator and fits. "a,bb,ccc" needs 9 bytes, so
    // "a,bb" is returned.
    EXPECT_STREQ(str_get_sep_max_substr_buf("a,bb,ccc,dddd", ',', b2, sizeof(b2)), "a,bb");
    EXPECT_STREQ(str_get_sep_max_substr_buf("a,b", ',', b2, sizeof(b2)), "a,b");
}

TEST(StrKv2, SprintfSepVal) {
    char out[128];
    // The types are '|'-separated and the return value is the number of values written. x64 and
    // x32 print lowercase hex without a prefix.
    EXPECT_EQ(str_sprintf_sep_val(out, sizeof(out), "|", "u64|x64|u32|x32|int|str",
                                  (uint64_t)18446744073709551615ull, (uint64_t)255, 7u, 0xabu, -5,
                                  "txt"),
              6);
    EXPECT_STREQ(out, "18446744073709551615|ff|7|ab|-5|txt");
    // Narrow and wide integer arguments reach the same text through the template front.
    EXPECT_EQ(str_sprintf_sep_val(out, sizeof(out), ",", "u64|int", 3, (int64_t)-1), 2);
    EXPECT_STREQ(out, "3,-1");
    str_test::log_capture cap;
    // An unknown type name fails the whole call with -1 and logs it.
    EXPECT_EQ(str_sprintf_sep_val(out, sizeof(out), ",", "u64|bad", 3, 4), -1);
    EXPECT_TRUE(cap.has_text("invalid param [bad]"));
}

TEST(StrKv2, ScanfSepVal) {
    uint32_t a = 0, b = 0;
    char *s = nullptr;
    // With true, each pointer is followed by the size of its target. A "str" result is allocated
    // and must be freed.
    EXPECT_EQ(str_scanf_sep_val("1|2|abc", "|", true, "u32|x32|str", &a, sizeof(a), &b, sizeof(b),
                                &s, sizeof(s)),
              3);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "abc");
    os_free(s);
    {
        str_test::log_capture cap;
        // Size 8 does not match a uint32_t, so the call fails and the failed size check is logged.
        EXPECT_EQ(str_scanf_sep_val("1|2|abc", "|", true, "u32|x32|str", &a, 8, &b, sizeof(b), &s,
                                    sizeof(s)),
                  -1);
        EXPECT_TRUE(cap.has_text("expr[vlen==sizeof(uint32_t)]: chk_assert failed\n"));
        EXPECT_EQ(str_scanf_sep_val("1", "|", false, "nope", &a), -1);
        EXPECT_TRUE(cap.has_text("invalid param [nope]"));
        EXPECT_EQ(str_scanf_sep_val("1", "|", false, "u32", nullptr), -1);
    }
    uint64_t big = 0, hx = 0;
    int neg = 0;
    // Hex digits are read regardless of case. Fields beyond the type list are ignored, so 3 is
    // returned.
    EXPECT_EQ(str_scanf_sep_val("18446744073709551615,DEADbeef,-7,extra", ",", false, "u64|x64|int",
                                &big, &hx, &neg),
              3);
    EXPECT_EQ(big, 18446744073709551615ull);
    EXPECT_EQ(hx, 0xdeadbeefull);
    EXPECT_EQ(neg, -7);

    char text[] = "a\\tb|plain|9";
    char *e = nullptr, *p = nullptr;
    int n = 0;
    // The _inplace form points str results into text itself, and estr resolves backslash escapes
    // in place, so "\\t" becomes a tab.
    EXPECT_EQ(str_scanf_sep_val_inplace(text, "|", false, "estr|str|int", &e, &p, &n), 3);
    EXPECT_STREQ(e, "a\tb");
    EXPECT_STREQ(p, "plain");
    EXPECT_GE(p, text);
    EXPECT_LT(p, text + sizeof(text));
    EXPECT_EQ(n, 9);
    char *ce = nullptr;
    // Outside the in-place form, estr allocates its result. Here \x41 decodes to 'A'.
    EXPECT_EQ(str_scanf_sep_val("x\\x41y", "|", false, "estr", &ce), 1);
    EXPECT_STREQ(ce, "xAy");
    os_free(ce);
}
