/*
 * Exercises the libpal escape and unescape routines for JSON, tab/C-style, CSV and percent/URL
 * text, plus the URL name checks and argument cutting, using fixed rows and seeded random inputs.
 * The random tests compare against outside references: Python's json and urllib.parse, libcurl's
 * curl_easy_escape loaded at run time, and g++ compiling the same string literals. hex and unhex
 * carry arbitrary bytes through text files and program output as lowercase hex lines, and lines
 * splits that output back per row. Scopes holding a log_capture collect the library's log messages
 * so error paths can be checked; the g++ and libcurl tests skip when those are unavailable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "libpal/env/os_mem.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_escape2.h"
#include "libpal/string/str_escape_uri.h"
#include "libpal/str_test_log.h"

using str_test::log_capture;

namespace {

using TempDir = test_util::temp_dir;

// Each byte becomes two lowercase digits, high nibble first, e.g. 0xA7 gives "a7"; lowercase
// matches what Python's hex() prints.
std::string hex(const std::string &s) {
    static const char d[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s)
        h += {d[c >> 4], d[c & 15]};
    return h;
}

// Reads digit pairs; a trailing odd digit is dropped by the i + 1 < size test, and the char cast
// keeps values above 0x7f as single bytes.
std::string unhex(const std::string &h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s += (char)std::stoi(h.substr(i, 2), nullptr, 16);
    return s;
}

// Only pieces ended by '\n' are kept, so output ending in a newline gives exactly one entry per
// printed line and any unterminated tail is dropped.
std::vector<std::string> lines(const std::string &s) {
    std::vector<std::string> v;
    size_t p = 0;
    for (size_t q; (q = s.find('\n', p)) != std::string::npos; p = q + 1)
        v.push_back(s.substr(p, q - p));
    return v;
}

// The length is uniform in 0..max; about a third of the bytes are forced into 0x00-0x1f so control
// escapes come up often, and nul_free turns NUL into 0x01 for callers that pass c_str().
std::string random_bytes(std::mt19937 &rng, size_t max, bool nul_free) {
    std::string s(rng() % (max + 1), 0);
    for (auto &c : s) {
        c = (char)(rng() % 3 == 0 ? rng() % 0x20 : rng());
        if (nul_free && c == 0) c = 1;
    }
    return s;
}

std::string pct(const std::string &s, int table) {
    std::vector<char> out(str_percent_escape(nullptr, s.data(), s.size(), table));
    size_t n = str_percent_escape(out.data(), s.data(), s.size(), table);
    EXPECT_EQ(n + 1, out.size());
    return std::string(out.data(), n);
}

} // namespace

TEST(StrEscape, Json) {
    char out[64];
    EXPECT_STREQ(str_escape_json("a\"b\tc\x01", out, sizeof(out)), "a\\\"b\\tc\\u0001");
    EXPECT_STREQ(str_escape_json("\v\\\b\f\n\r\x1f", out, sizeof(out)),
                 "\\u000B\\\\\\b\\f\\n\\r\\u001F");
    // Bytes at or above 0x80 pass through unchanged, so UTF-8 text stays as it is.
    EXPECT_STREQ(str_escape_json("\xc3\xa9", out, sizeof(out)), "\xc3\xa9");
    EXPECT_STREQ(str_escape_json(nullptr, out, sizeof(out)), "");
    EXPECT_STREQ(str_escape_json("", out, sizeof(out)), "");
    {
        log_capture log;
        char small[4];
        // Escaping 0x01 needs 6 characters plus the NUL, more than 4, so the result is an empty
        // string rather than a cut escape.
        EXPECT_STREQ(str_escape_json("\x01", small, sizeof(small)), "");
        // "abc" fits exactly with its NUL, and the buffer pointer itself is returned.
        EXPECT_EQ(str_escape_json("abc", small, sizeof(small)), small);
        EXPECT_STREQ(small, "abc");
        // A buffer of size 0 has no room even for the NUL: nothing is written.
        char guard[2] = {'z', 'z'};
        EXPECT_EQ(str_escape_json("abc", guard, 0), guard);
        EXPECT_EQ(str_escape_json(nullptr, guard, 0), guard);
        EXPECT_EQ(str_escape_tab_buf("a\tb", guard, 0), guard);
        EXPECT_EQ(str_escape_tab_zz_buf("a\0", 0, guard, 0), guard);
        EXPECT_EQ(str_escape_tab_zz_buf("\0", 0, guard, 0), guard);
        EXPECT_EQ(guard[0], 'z');
    }
    char *d = str_escape_json_dup("q\"");
    EXPECT_STREQ(d, "q\\\"");
    os_free(d);
    d = str_escape_json_dup(nullptr);
    EXPECT_STREQ(d, "");
    os_free(d);
}

// JSON escapes of random bytes read back as the same code points with Python's json.loads.
TEST(StrEscape, JsonAgainstPython) {
    TempDir dir;
    std::mt19937 rng(6);
    std::vector<std::string> inputs;
    std::string data;
    for (int i = 0; i < 500; i++) {
        // NUL-free because the escaper reads s.c_str(), where a NUL would end the input early.
        std::string s = random_bytes(rng, 30, true);
        for (auto &c : s)
            if ((unsigned char)c >= 0x80)
                c = (char)(c & 0x7f ? c & 0x7f : 'x'); // ASCII: one code point each
        inputs.push_back(s);
        char *e = str_escape_json_dup(s.c_str());
        // The escaped text goes into the file as hex so its quotes, backslashes and newlines
        // cannot break the line-per-input format.
        data += hex(e) + "\n";
        os_free(e);
    }
    std::ofstream(dir.file("in.txt")) << data;
    std::ofstream(dir.file("j.py"))
        << "import json\n"
           "for h in open('"
        << dir.file("in.txt")
        << "').read().split('\\n')[:-1]:\n"
           "    print(json.loads('\"' + bytes.fromhex(h).decode() + '\"').encode().hex())\n";
    auto got = lines(str_test::run("python3 " + dir.file("j.py")));
    // Asserted so that row i of the output always lines up with inputs[i].
    ASSERT_EQ(got.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); i++)
        EXPECT_EQ(unhex(got[i]), inputs[i]) << i;
}

TEST(StrEscape, Tab) {
    // The literal is split so the compiler does not read "\x01b" as one hex escape.
    char *d = str_escape_tab_dup("a\x01"
                                 "b\\c\"");
    // 0x01 is written raw after a backslash, the backslash is doubled and the double quote is left
    // alone.
    EXPECT_STREQ(d, "a\\\x01"
                    "b\\\\c\"");
    os_free(d);
    d = str_escape_tab_dup_n("a\0b\0"
                             "7\t",
                             6);
    // A NUL before the digit '7' becomes the three-digit \000 so a decoder cannot take the 7 as
    // another octal digit; the NUL before 'b' keeps the short \0.
    EXPECT_EQ(std::string(d), "a\\0b\\0007\\t");
    os_free(d);
    char out[16];
    EXPECT_STREQ(str_escape_tab_buf("x\ny", out, sizeof(out)), "x\\ny");
    EXPECT_STREQ(str_escape_tab_buf(nullptr, out, sizeof(out)), "");
    d = str_escape_tab_dup("");
    EXPECT_STREQ(d, "");
    os_free(d);
}

TEST(StrEscape, TabZzList) {
    char out[64];
    const char list[] = "a\0"
                        "1\0"
                        "b c\0";
    // Entries end in NUL and the list ends in an extra NUL; the first NUL is followed by '1', so
    // it gets the long \000 form, and the final \0 stands for the list end.
    EXPECT_STREQ(str_escape_tab_zz_buf(list, 0, out, sizeof(out)), "a\\0001\\0b c\\0\\0");
    EXPECT_STREQ(str_escape_tab_zz_buf("\0", 0, out, sizeof(out)), "\\0\\0");
    {
        log_capture log;
        const char open_list[] = {'a', 'b', 'c', 'd'};
        // With a length of 4 and no closing double NUL inside it, only the empty-list marker is
        // written and an error is logged.
        EXPECT_STREQ(str_escape_tab_zz_buf(open_list, 4, out, sizeof(out)), "\\0\\0");
        EXPECT_TRUE(log.any_contains("error: not zz end"));
    }
    // Names that start with a digit come back whole through the C-style decoder.
    size_t n = 0;
    char *back = str_unescape_cstr_dup("a\\0001\\0b c\\0\\0", &n);
    ASSERT_NE(back, nullptr);
    // The decoded bytes a,0,1,0,b, ,c,0,0 are 9, which is sizeof(list); the reported length counts
    // one more for the terminator the decoder appends.
    EXPECT_EQ(n, sizeof(list) + 1);
    EXPECT_EQ(memcmp(back, list, sizeof(list)), 0);
    os_free(back);
}

// The tab escape decodes back to the same bytes (NULs and digits included).
TEST(StrEscape, TabRoundTrip) {
    std::mt19937 rng(10);
    log_capture log; // control bytes written raw are reported by the decoder
    for (int i = 0; i < 3000; i++) {
        std::string s = random_bytes(rng, 20, false);
        for (auto &c : s)
            if (rng() % 4 == 0) c = (char)('0' + rng() % 10);
        char *e = str_escape_tab_dup_n(s.data(), s.size());
        // strlen(e) + 1 bytes are enough because decoding never lengthens the text.
        std::vector<char> back(strlen(e) + 1);
        size_t len = 0;
        str_unescape_cstr_buf(e, back.data(), back.size(), &len);
        // len counts the appended terminator, so len - 1 is the decoded size, NULs included.
        ASSERT_EQ(std::string(back.data(), len - 1), s) << e;
        os_free(e);
    }
}

TEST(StrEscape, Csv) {
    char out[32];
    EXPECT_STREQ(str_escape_csv("a,b", out, sizeof(out)), "\"a,b\"");
    EXPECT_STREQ(str_escape_csv("\"a,b\"", out, sizeof(out)), "\\\"a,b\\\"");
    EXPECT_STREQ(str_escape_csv("ab", out, sizeof(out)), "ab");
    EXPECT_STREQ(str_escape_csv(nullptr, out, sizeof(out)), "");
    {
        log_capture log;
        char small[5] = "keep";
        // Quoting "a,b" needs 5 characters plus the NUL, more than 5 bytes, so the check fails and
        // the buffer keeps its old content.
        EXPECT_STREQ(str_escape_csv("a,b", small, sizeof(small)), "keep");
        EXPECT_TRUE(log.has_text("expr[dsize >= (nsize + 2)]: chk_assert failed\n"));
    }
    char *d = str_escape_csv_dup("x,y\t");
    EXPECT_STREQ(d, "\"x,y\\t\"");
    os_free(d);
}

TEST(StrUnescape, CStyle) {
    char out[32];
    size_t n = 0;
    // \x41 and octal \101 both give 'A'; the four decoded bytes plus terminator make n equal 5.
    EXPECT_STREQ(str_unescape_cstr_buf("a\\x41\\101\\n", out, sizeof(out), &n), "aAA\n");
    EXPECT_EQ(n, 5u);
    {
        log_capture log;
        EXPECT_STREQ(str_unescape_cstr_buf("a\\q", out, sizeof(out), &n), "aq");
        EXPECT_TRUE(log.has_fmt("unknown escape sequence: '\\%c'\n"));
        log.clear();
        EXPECT_STREQ(str_unescape_cstr_buf("a\\\x01", out, sizeof(out), &n), "a\x01");
        EXPECT_TRUE(log.has_fmt("unknown escape sequence: '\\x%x'"));
        log.clear();
        char small[3];
        // "abc" needs 4 bytes but only 3 are given, so the output is empty and n counts only the
        // terminator.
        EXPECT_STREQ(str_unescape_cstr_buf("abc", small, sizeof(small), &n), "");
        EXPECT_EQ(n, 1u);
        EXPECT_TRUE(log.has_text("blen=3 error: too small\n"));
    }
    EXPECT_STREQ(str_unescape_cstr_buf(nullptr, out, sizeof(out), &n), "");
    EXPECT_EQ(n, 1u);
    // A trailing backslash stays; nothing past the text is read.
    char *t = static_cast<char *>(os_malloc(3));
    memcpy(t, "a\\", 3);
    EXPECT_STREQ(str_unescape_cstr_buf(t, out, sizeof(out), &n), "a\\");
    os_free(t);
    EXPECT_STREQ(str_unescape_cstr_buf("\\e\\a\\v\\?\\'\\\"\\\\", out, sizeof(out), &n),
                 "\x1b\a\v?'\"\\");
    EXPECT_STREQ(str_unescape_cstr_buf("\\u20AC|\\x1234", out, sizeof(out), &n), "\xAC|\x34");
    // Decoded NULs stay in the output; the length tells the real size.
    EXPECT_EQ(std::string(str_unescape_cstr_buf("a\\0b", out, sizeof(out), &n), 3),
              std::string("a\0b", 3));
    EXPECT_EQ(n, 4u);

    char *d = str_unescape_cstr_dup("x\\ty", &n);
    EXPECT_STREQ(d, "x\ty");
    EXPECT_EQ(n, 4u);
    os_free(d);
    // An empty input gives nullptr from the dup form, not an empty string.
    EXPECT_EQ(str_unescape_cstr_dup("", &n), nullptr);
    char in[] = "p\\x51\\\\r";
    // "\x51" decodes to 'Q' and the doubled backslash to one, giving 4 bytes plus terminator for n
    // equal 5.
    EXPECT_STREQ(str_unescape_inplace(in, &n), "pQ\\r");
    EXPECT_EQ(n, 5u);
    // The surrounding quotes are stripped and the contents decoded.
    d = str_unescape_quoted_dup("\"a\\tb\"");
    EXPECT_STREQ(d, "a\tb");
    os_free(d);
}

TEST(StrUnescape, ShellShortForm) {
    // The pointer starts just after a backslash and is advanced past whatever is consumed.
    const char *p = "777";
    EXPECT_EQ(str_cescape_get_chr(&p), 63);
    EXPECT_STREQ(p, "7");
    p = "101x";
    EXPECT_EQ(str_cescape_get_chr(&p), 65);
    EXPECT_STREQ(p, "x");
    p = "q";
    // An unknown letter gives a backslash and consumes nothing.
    EXPECT_EQ(str_cescape_get_chr(&p), '\\');
    EXPECT_STREQ(p, "q");
    p = "n";
    EXPECT_EQ(str_cescape_get_chr(&p), '\n');
    p = "\\";
    EXPECT_EQ(str_cescape_get_chr(&p), '\\');
    EXPECT_STREQ(p, "");
}

// Random C escape sequences decode to the bytes g++ gives the same string literal.
TEST(StrUnescape, AgainstCompiler) {
    TempDir dir;
    std::mt19937 rng(15);
    std::vector<std::string> texts;
    static const char named[] = "abefnrtv\\\"'?";
    static const char hexd[] = "0123456789abcdefABCDEF";
    for (int i = 0; i < 200; i++) {
        std::string t;
        for (int k = rng() % 12; k > 0; k--) {
            switch (rng() % 4) {
            case 0:
                // Letters g..p are never hex or octal digits, so they cannot extend an escape
                // before them.
                t += (char)('g' + rng() % 10);
                break; // never a hex digit
            case 1:
                t += std::string("\\") + named[rng() % (sizeof(named) - 1)];
                break;
            case 2: {
                int digits = 1 + rng() % 3, v = 0;
                std::string o;
                for (int d = 0; d < digits; d++) {
                    // With three digits the first is 0-3, keeping the value at most 0377 so it
                    // fits one byte.
                    int x = (d == 0 && digits == 3) ? rng() % 4 : rng() % 8;
                    v = v * 8 + x;
                    o += (char)('0' + x);
                }
                // The trailing 'g' ends the octal escape exactly where it was built.
                t += "\\" + o + "g";
                break;
            }
            default:
                // Two digits from the 22 upper and lower hex characters, again closed by 'g'.
                t += std::string("\\x") + hexd[rng() % 22] + hexd[rng() % 22] + "g";
                break;
            }
        }
        texts.push_back(t);
    }
    std::string src =
        "#include <cstdio>\n#include <cstring>\nstruct L { const char *s; size_t n; };\n"
        "#define E(x) {x, sizeof(x) - 1},\nstatic const L lits[] = {\n";
    for (auto &t : texts)
        src += "E(\"" + t + "\")\n";
    src += "};\nint main() {\n  for (const L &l : lits) {\n"
           "    for (size_t i = 0; i < l.n; i++) printf(\"%02x\", (unsigned char)l.s[i]);\n"
           "    printf(\"\\n\");\n  }\n}\n";
    std::ofstream(dir.file("lit.cpp")) << src;
    int st = system(("g++ -w -o " + dir.file("lit") + " " + dir.file("lit.cpp")).c_str());
    if (st != 0) GTEST_SKIP() << "g++ not usable";
    auto got = lines(str_test::run(dir.file("lit")));
    ASSERT_EQ(got.size(), texts.size());
    for (size_t i = 0; i < texts.size(); i++) {
        // Decoding never lengthens the text, so its size plus one is room enough.
        std::vector<char> out(texts[i].size() + 1);
        size_t n = 0;
        str_unescape_cstr_buf(texts[i].c_str(), out.data(), out.size(), &n);
        EXPECT_EQ(hex(std::string(out.data(), n - 1)), got[i]) << texts[i];
    }
}

TEST(StrPercent, EscapeAndUnescape) {
    char out[64];
    // Returns 0 on success; space and '&' become %20 and %26.
    EXPECT_EQ(str_escape_url_args("a b&c", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "a%20b%26c");
    {
        log_capture log;
        char small[5];
        // The escaped text needs 10 bytes but only 5 are given, so -1 is returned, the buffer is
        // left empty and the check is logged.
        EXPECT_EQ(str_escape_url_args("a b&c", small, sizeof(small)), -1);
        EXPECT_STREQ(small, "");
        EXPECT_TRUE(log.has_text("expr[rlen <= bsize]: chk_assert failed\n"));
    }
    char *d = str_escape_url_args_dup("k=v+1;x?#%");
    EXPECT_STREQ(d, "k%3Dv%2B1%3Bx%3F%23%25");
    os_free(d);
    // Table 0 escapes 0x7f and 0x80 but keeps '/'.
    EXPECT_EQ(pct("\x7f\x80/", 0), "%7F%80/");
    EXPECT_EQ(pct("a\"b'c", 3), "a%22b%27c");
    EXPECT_EQ(str_percent_escape(nullptr, "ab", 2, 1), 3u);

    // %41 decodes to 'A'; in "%zz" only the '%' is dropped, and the incomplete trailing "%4" is
    // dropped whole.
    EXPECT_EQ(str_unescape_url_args("a%41%zz%4", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "aAzz");
    EXPECT_EQ(str_unescape_url_args("50%25", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "50%");
    // '+' is not turned into a space, and "%4g" disappears completely.
    EXPECT_EQ(str_unescape_url_args("a+b%4g!", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "a+b!");
    EXPECT_EQ(str_unescape_url_args("x%", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "x");
    EXPECT_EQ(str_unescape_uri("/a%20b?x=1", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "/a b?");
    EXPECT_EQ(str_unescape_uri("/a%3fb", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "/a?");
    {
        log_capture log;
        char small[4];
        EXPECT_EQ(str_unescape_url_args("%41%42", small, sizeof(small)), -1);
        EXPECT_TRUE(log.has_text("expr[len <= bsize]: chk_assert failed\n"));
    }
}

// Table 2 is byte-for-byte libcurl's curl_easy_escape.
TEST(StrPercent, Table2AgainstCurl) {
    // libcurl is loaded at run time, so the test needs no link against it and skips when it is
    // missing.
    void *h = dlopen("libcurl.so.4", RTLD_NOW);
    if (!h) GTEST_SKIP() << "libcurl not found";
    using escape_fn = char *(*)(void *, const char *, int);
    using free_fn = void (*)(void *);
    auto esc = reinterpret_cast<escape_fn>(dlsym(h, "curl_easy_escape"));
    auto cfree = reinterpret_cast<free_fn>(dlsym(h, "curl_free"));
    ASSERT_TRUE(esc && cfree);
    std::string all;
    for (int c = 0; c < 256; c++)
        all += (char)c;
    std::mt19937 rng(3);
    // The first input holds all 256 byte values, so every byte's treatment is compared at least
    // once.
    std::vector<std::string> inputs = {all};
    for (int i = 0; i < 200; i++)
        inputs.push_back(random_bytes(rng, 40, false));
    for (auto &s : inputs) {
        char *ref = esc(nullptr, s.data(), (int)s.size());
        ASSERT_NE(ref, nullptr);
        // Comparing a std::string with char* checks the contents, not the pointers.
        EXPECT_EQ(pct(s, 2), ref);
        cfree(ref);
    }
    dlclose(h);
}

// Tables 0, 1 and 3 against urllib.parse.quote with the complement as "safe", and decoding of
// well-formed escapes against unquote_to_bytes.
TEST(StrPercent, TablesAgainstPython) {
    TempDir dir;
    std::mt19937 rng(7);
    std::vector<std::string> inputs;
    std::string data;
    for (int i = 0; i < 300; i++) {
        std::string s = random_bytes(rng, 30, false);
        for (auto &c : s)
            if (rng() % 2) c = " #%?&+;=\"'/:@~-._!$()*,[]"[rng() % 25];
        inputs.push_back(s);
        data += hex(s) + "\n";
    }
    std::ofstream(dir.file("in.txt")) << data;
    std::ofstream(dir.file("q.py"))
        << "from urllib.parse import quote_from_bytes as q, unquote_to_bytes as u\n"
           "printable = ''.join(chr(c) for c in range(0x20, 0x7f))\n"
           "esc = {0: ' #%?', 1: ' #%&+;=?', 3: ' \"#%\\''}\n"
           "safe = {t: ''.join(c for c in printable if c not in e) for t, e in esc.items()}\n"
           "for h in open('"
        << dir.file("in.txt")
        << "').read().split('\\n')[:-1]:\n"
           "    b = bytes.fromhex(h)\n"
           "    out = [q(b, safe=safe[t]) for t in (0, 1, 3)]\n"
           "    out.append(u(out[1]).hex())\n"
           "    print(' '.join(x.encode().hex() for x in out[:3]) + ' ' + out[3])\n";
    auto got = lines(str_test::run("python3 " + dir.file("q.py")));
    ASSERT_EQ(got.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); i++) {
        std::vector<std::string> f;
        size_t p = 0;
        for (size_t q; (q = got[i].find(' ', p)) != std::string::npos; p = q + 1)
            f.push_back(got[i].substr(p, q - p));
        f.push_back(got[i].substr(p));
        ASSERT_EQ(f.size(), 4u);
        EXPECT_EQ(pct(inputs[i], 0), unhex(f[0]));
        std::string t1 = pct(inputs[i], 1);
        EXPECT_EQ(t1, unhex(f[1]));
        EXPECT_EQ(pct(inputs[i], 3), unhex(f[2]));
        std::vector<char> dec(t1.size() + 1);
        ASSERT_EQ(str_unescape_url_args(t1.c_str(), dec.data(), dec.size()), 0);
        // The decoded data may hold NULs, so the comparison uses the input's length rather than
        // strlen.
        EXPECT_EQ(hex(std::string(dec.data(), inputs[i].size())), f[3]);
    }
}

TEST(StrUrlChecks, Checks) {
    // An empty string counts as all digits.
    EXPECT_TRUE(str_is_digits(""));
    EXPECT_TRUE(str_is_digits("0123"));
    EXPECT_FALSE(str_is_digits("12a"));
    EXPECT_TRUE(str_host_is_ipv6("::1"));
    EXPECT_TRUE(str_host_is_ipv6("fe80::1:2"));
    EXPECT_FALSE(str_host_is_ipv6("host:80"));
    // A null name is accepted.
    EXPECT_TRUE(str_url_name_is_valid(nullptr));
    EXPECT_TRUE(str_url_name_is_valid("disk-1.img"));
    for (const char *bad : {"a;b", "a/b", "a\\b", "a\"b", "a'b", "a?b", "a:b", "a@b", "a#b", "a b"})
        EXPECT_FALSE(str_url_name_is_valid(bad)) << bad;
    EXPECT_TRUE(str_url_key_is_valid("key"));
    EXPECT_FALSE(str_url_key_is_valid("k&y"));
    EXPECT_FALSE(str_url_key_is_valid("k=y"));
    EXPECT_TRUE(str_url_val_is_valid("a=b"));
    EXPECT_FALSE(str_url_val_is_valid("a&b"));

    char msg[4096];
    // Each flag picks a rule: 0x1 no empty value, 0x2 the name characters, 0x4 '&' and '=', 0x8
    // '&', 0x10 brackets; msg receives the message of the rule that fails.
    EXPECT_FALSE(str_check_chars("a:b", 0x2, msg));
    EXPECT_STREQ(msg, "Can't Contain [;/\\\"'?:@# ]");
    EXPECT_FALSE(str_check_chars("", 0x1, msg));
    EXPECT_STREQ(msg, "Can't be empty");
    EXPECT_FALSE(str_check_chars("a=b", 0x4, msg));
    EXPECT_STREQ(msg, "Can't Contain [&=]");
    EXPECT_FALSE(str_check_chars("a&b", 0x8, msg));
    EXPECT_STREQ(msg, "Can't Contain [&]");
    EXPECT_FALSE(str_check_chars("a[0]", 0x10, msg));
    EXPECT_STREQ(msg, "Can't Contain [[]]");
    // "a:b" passes since it is neither empty nor holds '&'.
    EXPECT_TRUE(str_check_chars("a:b", 0x1 | 0x8, msg));

    char a[] = "\"my file\" rest";
    // The first argument, quotes kept, is ended in place and the returned pointer sits on the
    // separator, so cut + 1 is the rest.
    char *cut = str_cut_first_arg(a);
    ASSERT_NE(cut, nullptr);
    EXPECT_STREQ(a, "\"my file\"");
    EXPECT_STREQ(cut + 1, "rest");
    char b[] = "cmd arg";
    cut = str_cut_first_arg(b);
    EXPECT_STREQ(b, "cmd");
    EXPECT_STREQ(cut + 1, "arg");
    char c[] = "\"open";
    EXPECT_EQ(str_cut_first_arg(c), nullptr);
    char e[] = "single";
    EXPECT_EQ(str_cut_first_arg(e), nullptr);

    EXPECT_STREQ(url_query_mode_name(1), "set_always");
    EXPECT_STREQ(url_query_mode_name(2), "set_not_exist");
    EXPECT_STREQ(url_query_mode_name(3), "set_exist");
    EXPECT_STREQ(url_query_mode_name(4), "del_exist");
}

// Decoding what a client sent never writes past the size it is given: percent escapes into
// strlen + 1 bytes, C-style escapes into any size, escapes into exact sizes.
TEST(StrPercent, DecodersStayInsideSmallBuffers) {
    log_capture log;
    std::mt19937 rng(14);
    // Repeated '%' and '\\' make escapes frequent; digits and hex letters form valid and broken
    // ones.
    const char chars[] = "%%%\\\\0123xX7aFfzq?/ +";
    for (int i = 0; i < 3000; i++) {
        std::string t;
        size_t len = rng() % 16;
        for (size_t k = 0; k < len; k++)
            t += rng() % 20 == 0 ? (char)(1 + rng() % 255) : chars[rng() % (sizeof(chars) - 1)];
        size_t n = t.size() + 1;
        // Exact-size heap buffers put any overrun outside the allocation.
        std::unique_ptr<char[]> out(new char[n]);
        ASSERT_EQ(str_unescape_url_args(t.c_str(), out.get(), n), 0) << t;
        EXPECT_LE(strlen(out.get()), t.size());
        ASSERT_EQ(str_unescape_uri(t.c_str(), out.get(), n), 0) << t;
        if (n > 1) {
            // One byte less than strlen + 1 must be refused for any non-empty text.
            EXPECT_EQ(str_unescape_url_args(t.c_str(), out.get(), n - 1), -1) << t;
        }

        size_t m = 1 + rng() % 12, dlen = 0;
        std::unique_ptr<char[]> dec(new char[m]);
        str_unescape_cstr_buf(t.c_str(), dec.get(), m, &dlen);
        EXPECT_GE(dlen, 1u);
        EXPECT_LE(dlen, m);
        // Whatever the size, the decoder leaves its terminator inside the buffer and dlen counts
        // it.
        EXPECT_EQ(dec[dlen - 1], 0);

        std::string copy = t;
        size_t ilen = 0;
        str_unescape_inplace(copy.data(), &ilen);
        EXPECT_LE(ilen, t.size() + 1);

        int table = (int)(rng() % 4);
        size_t esz = str_percent_escape(nullptr, t.data(), t.size(), table);
        std::unique_ptr<char[]> esc(new char[esz]);
        EXPECT_EQ(str_percent_escape(esc.get(), t.data(), t.size(), table) + 1, esz);

        std::unique_ptr<char[]> js(new char[m]);
        str_escape_json(t.c_str(), js.get(), m);
        // The JSON and tab escapers must always end their output inside the m bytes given.
        EXPECT_LT(strlen(js.get()), m);
        str_escape_tab_buf(t.c_str(), js.get(), m);
        EXPECT_LT(strlen(js.get()), m);
    }
}
