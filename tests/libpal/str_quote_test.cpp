/*
 * Tests the quoting helpers from str_quote.h and the command-line helpers from str_cmdline.h.
 * Fixed rows pin down when a text gets quoted and with which quote, how configuration values are
 * quoted so they read back unchanged, shell quoting, and how a command line splits into an argv
 * array that one os_free releases. Three tests compare against outside tools: crudini for
 * configuration values, dash, bash and Python's shlex for shell quoting, and Python's
 * subprocess.list2cmdline for splitting. Data comes back from Python as hex, decoded by
 * quote_unhex, and split cuts tool output into records.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "libpal/env/os_mem.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_quote.h"
#include "libpal/str_test_log.h"

namespace {

using TempDir = test_util::temp_dir;

// Decodes each pair of hex digits into one byte, so "6162" gives "ab"; a final odd digit is
// ignored.
std::string quote_unhex(const std::string &h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s += (char)std::stoi(h.substr(i, 2), nullptr, 16);
    return s;
}

// Pieces between separators are kept even when empty, but a last empty piece is dropped, so
// "a\nb\n" gives {"a", "b"}.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> v;
    size_t p = 0;
    for (size_t q; (q = s.find(sep, p)) != std::string::npos; p = q + 1)
        v.push_back(s.substr(p, q - p));
    if (p < s.size()) v.push_back(s.substr(p));
    return v;
}

} // namespace

TEST(StrQuote, QuoteIfForms) {
    char out[64];
    EXPECT_STREQ(str_quote_single("", out, sizeof(out)), "''");
    // A null text is quoted like the empty one.
    EXPECT_STREQ(str_quote_single(nullptr, out, sizeof(out)), "''");
    EXPECT_STREQ(str_quote_single("a b", out, sizeof(out)), "'a b'");
    // A text that already starts with the quote character is returned unchanged.
    EXPECT_STREQ(str_quote_single("'a b", out, sizeof(out)), "'a b");
    EXPECT_STREQ(str_quote_double("a;b", out, sizeof(out)), "\"a;b\"");
    EXPECT_STREQ(str_quote_double("a\tb", out, sizeof(out)), "\"a\tb\"");
    // '$' alone does not make the plain double form quote, but the _var form treats it as special.
    EXPECT_STREQ(str_quote_double("a$b", out, sizeof(out)), "a$b");
    EXPECT_STREQ(str_quote_double_var("a$b", out, sizeof(out)), "\"a$b\"");
    EXPECT_STREQ(str_quote_single_var("a%b", out, sizeof(out)), "'a%b'");
    EXPECT_STREQ(str_quote_if("plain", " ", '"', out, sizeof(out)), "plain");
    char small[4];
    // The quoted form "\"a b\"" needs 6 bytes and only 4 are given.
    EXPECT_STREQ(str_quote_double("a b", small, sizeof(small)), ""); // strict: emptied
}

TEST(StrQuote, ConfValuesReadBackAndCannotAddKeys) {
    char out[256];
    EXPECT_STREQ(str_quote_conf("a b", out, sizeof(out)), "\"a b\"");
    EXPECT_STREQ(str_quote_conf("a#b", out, sizeof(out)), "\"a#b\"");
    EXPECT_STREQ(str_quote_conf("plain", out, sizeof(out)), "plain");
    EXPECT_STREQ(str_quote_conf("", out, sizeof(out)), "\"\"");
    // A value holding double quotes is wrapped in single quotes, and one holding a single quote is
    // wrapped in double quotes.
    EXPECT_STREQ(str_quote_conf("say \"hi\"", out, sizeof(out)), "'say \"hi\"'");
    EXPECT_STREQ(str_quote_conf("\"abc", out, sizeof(out)), "'\"abc'");
    EXPECT_STREQ(str_quote_conf("it's", out, sizeof(out)), "\"it's\"");
    // A trailing backslash still gets plain double quotes around it.
    EXPECT_STREQ(str_quote_conf("C:\\dir\\", out, sizeof(out)), "\"C:\\dir\\\"");
    // Every character the INI reader trims at either edge forces quotes.
    const struct {
        const char *in, *want;
    } edges[] = {
        {"\\\f", "\"\\\f\""}, {"/\f", "\"/\f\""}, {"/\v", "\"/\v\""},
        {"\va", "\"\va\""},   {"a\t", "\"a\t\""}, {"a ", "\"a \""},
    };
    // Each edge value must come back wrapped in double quotes.
    for (const auto &e : edges)
        EXPECT_STREQ(str_quote_conf(e.in, out, sizeof(out)), e.want) << e.in;
    str_test::log_capture log;
    // A value with line breaks could start new sections and keys, so it is refused and the output
    // emptied.
    EXPECT_EQ(str_quote_conf("x\n[cache_wfile]\ncache_file=/etc/passwd", out, sizeof(out)),
              nullptr);
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(log.any_contains("passwd")); // only the length is logged
    EXPECT_EQ(str_quote_conf("a\rb", out, sizeof(out)), nullptr);
    // A carriage return is refused, and so is a value holding both quote kinds, since neither
    // quote could wrap it.
    EXPECT_EQ(str_quote_conf("a'b\"c", out, sizeof(out)), nullptr);
}

// Values written with str_quote_conf read back unchanged through an INI reader (crudini).
TEST(StrQuote, ConfAgainstCrudini) {
    // The test is skipped, not failed, where crudini is not installed.
    if (system("command -v crudini >/dev/null 2>&1") != 0) GTEST_SKIP() << "crudini missing";
    TempDir dir;
    const char *values[] = {"a b", "x;y", "p#q", "say \"hi\"", "it's", " lead", "tail ", "plain"};
    std::string ini = "[s]\n";
    char out[256];
    int i = 0;
    for (const char *v : values)
        ini += "k" + std::to_string(i++) + "=" + str_quote_conf(v, out, sizeof(out)) + "\n";
    std::ofstream(dir.file("t.ini")) << ini;
    i = 0;
    for (const char *v : values) {
        std::string got =
            str_test::run("crudini --get " + dir.file("t.ini") + " s k" + std::to_string(i++));
        // crudini ends its output with a newline, which is not part of the value.
        if (!got.empty() && got.back() == '\n') got.pop_back();
        // crudini keeps the quotes of a quoted value; strip one enclosing pair as the INI reader
        // does.
        if (got.size() >= 2 && (got[0] == '"' || got[0] == '\'') && got.back() == got[0])
            got = got.substr(1, got.size() - 2);
        EXPECT_EQ(got, v);
    }
}

TEST(StrQuote, StripQuotes) {
    char a[] = "  \"'x y'\"  ";
    // Blanks and nested pairs of matching quotes are removed one layer after another.
    EXPECT_STREQ(str_strip_quotes(a), "x y");
    char b[] = "\" ' z ' \"";
    // Blanks inside each quote layer are trimmed as well.
    EXPECT_STREQ(str_strip_quotes(b), "z");
    char c[] = "'a\"";
    // A mismatched pair of quotes is left untouched.
    EXPECT_STREQ(str_strip_quotes(c), "'a\"");
    char d[] = "\"\"";
    EXPECT_STREQ(str_strip_quotes(d), "");
}

TEST(StrQuote, ShellQuoteForms) {
    char out[64];
    EXPECT_NE(str_shell_quote("it's", out, sizeof(out)), nullptr);
    // Each single quote closes the quoted run, appears as \' and reopens it.
    EXPECT_STREQ(out, "'it'\\''s'");
    EXPECT_NE(str_shell_quote("a''b", out, sizeof(out)), nullptr);
    // A run of two single quotes goes inside double quotes between the single-quoted pieces.
    EXPECT_STREQ(out, "'a'\"''\"'b'");
    EXPECT_NE(str_shell_quote("", out, sizeof(out)), nullptr);
    EXPECT_STREQ(out, "''");
    EXPECT_NE(str_shell_quote("'", out, sizeof(out)), nullptr);
    // A lone single quote becomes just a backslash escape, with no surrounding quotes.
    EXPECT_STREQ(out, "\\'");
    // "'abcdef'" is 8 characters, so with the NUL it needs 9 bytes.
    EXPECT_EQ(str_shell_quote("abcdef", out, 8), nullptr); // needs 9
    EXPECT_NE(str_shell_quote("abcdef", out, 9), nullptr);
}

// Random texts quoted for the shell come back unchanged from dash, bash and Python's shlex.
TEST(StrQuote, ShellQuoteAgainstShells) {
    TempDir dir;
    std::mt19937 rng(21);
    std::vector<std::string> inputs;
    std::string script, quoted_all;
    for (int i = 0; i < 300; i++) {
        // Each text is 0 to 19 characters long.
        std::string s(rng() % 20, 0);
        for (auto &c : s) {
            // One character in four is a single quote, one in four a shell special, and the rest
            // any byte from 1 to 255, so no text holds a NUL.
            int k = rng() % 4;
            static const char special[] = "\"$`\\ \t\n*?;&|<>(){}!#~";
            c = k == 0   ? '\''
                : k == 1 ? special[rng() % (sizeof(special) - 1)]
                         : (char)(1 + rng() % 255);
        }
        std::vector<char> q(s.size() * 4 + 8);
        ASSERT_NE(str_shell_quote(s.c_str(), q.data(), q.size()), nullptr);
        inputs.push_back(s);
        // Each quoted text becomes one printf argument, printed back with a NUL after it.
        script += std::string("printf '%s\\0' ") + q.data() + "\n";
        // The quoted forms are also saved NUL-separated for the shlex check.
        quoted_all += std::string(q.data()) + '\0';
    }
    std::ofstream(dir.file("s.sh"), std::ios::binary) << script;
    std::ofstream(dir.file("q.bin"), std::ios::binary) << quoted_all;
    for (const char *sh : {"dash", "bash"}) {
        std::string out = str_test::run(std::string(sh) + " " + dir.file("s.sh"));
        std::vector<std::string> got = split(out, '\0');
        ASSERT_EQ(got.size(), inputs.size()) << sh;
        for (size_t i = 0; i < inputs.size(); i++)
            EXPECT_EQ(got[i], inputs[i]) << sh << " " << i;
    }
    // shlex must split each quoted text into exactly one word; it is printed as hex so newlines
    // and high bytes survive the trip, and any other word count prints BAD.
    std::string py = "import shlex\n"
                     "data = open('" +
                     dir.file("q.bin") +
                     "', 'rb').read().decode('latin-1')\n"
                     "for q in data.split('\\0')[:-1]:\n"
                     "    a = shlex.split(q, posix=True)\n"
                     "    print(a[0].encode('latin-1').hex() if len(a) == 1 else 'BAD')\n";
    std::ofstream(dir.file("p.py")) << py;
    std::vector<std::string> got = split(str_test::run("python3 " + dir.file("p.py")), '\n');
    ASSERT_EQ(got.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); i++)
        EXPECT_EQ(quote_unhex(got[i]), inputs[i]) << i;
}

TEST(StrCmdline, NameAndJoin) {
    char out[64];
    EXPECT_STREQ(str_cmd_get_name("ls -l /tmp", out, sizeof(out)), "ls");
    EXPECT_STREQ(str_cmd_get_name("uptime", out, sizeof(out)), "uptime");
    // With 5 bytes the name is cut to 4 characters.
    EXPECT_STREQ(str_cmd_get_name("verylongname x", out, 5), "very");
    // No room at all writes nothing; a NULL line gives an empty name.
    out[0] = 'z';
    // A size of 0 returns out without writing even a NUL, so the marker byte stays.
    EXPECT_EQ(str_cmd_get_name("ls -l", out, 0), out);
    EXPECT_EQ(out[0], 'z');
    EXPECT_STREQ(str_cmd_get_name(nullptr, out, sizeof(out)), "");
    // Only the first word is replaced; the rest of the line is kept.
    EXPECT_STREQ(str_cmd_replace_name("ls -l /tmp", "dir", out, sizeof(out)), "dir -l /tmp");
    EXPECT_STREQ(str_cmd_replace_name("ls", "dir", out, sizeof(out)), "dir");
    const char *argv[] = {"a", "b c"};
    // Arguments with blanks are double-quoted, and every argument is followed by a space,
    // including the last.
    EXPECT_EQ(str_argv_join(2, argv, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "a \"b c\" ");
    // The 9 characters cannot fit in 6 bytes, so the call fails and empties out.
    EXPECT_EQ(str_argv_join(2, argv, out, 6), -1);
    EXPECT_STREQ(out, "");
}

TEST(StrCmdline, Split) {
    uint32_t n = 0;
    // n counts the terminating null entry: four arguments plus the null give 5.
    char **argv = str_cmd_split_argv("cmd a \"b c\" d\\\"e", &n);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(n, 5u);
    EXPECT_STREQ(argv[0], "cmd");
    EXPECT_STREQ(argv[1], "a");
    EXPECT_STREQ(argv[2], "b c");
    EXPECT_STREQ(argv[3], "d\"e");
    EXPECT_EQ(argv[4], nullptr);
    os_free(argv);

    argv = str_cmd_split_argv(
        "  \"C:\\Program Files\\x\"\\y  'q r'  a\\\\\\\\\"b c\" \"\" \"x\"\"y\"", &n);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(n, 6u);
    EXPECT_STREQ(argv[0], "C:\\Program Files\\x\\y"); // backslashes are plain in the name
    EXPECT_STREQ(argv[1], "q r");
    EXPECT_STREQ(argv[2], "a\\\\b c");
    EXPECT_STREQ(argv[3], "");
    EXPECT_STREQ(argv[4], "x\"y");
    os_free(argv);

    // An empty line yields only the null entry, so n is 1.
    argv = str_cmd_split_argv("", &n);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(argv[0], nullptr);
    os_free(argv);

    size_t bytes = 0;
    // With null outputs the call only measures: "ab c" needs 3 entries (two words and the null)
    // and 5 bytes for "ab" and "c" with their NULs.
    EXPECT_EQ(str_cmd_split_argv_imp("ab c", nullptr, nullptr, &n, &bytes), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(bytes, 5u);
}

// Command lines built by Python's subprocess.list2cmdline split back into their arguments.
TEST(StrCmdline, SplitAgainstList2cmdline) {
    TempDir dir;
    // The program name is "prog" or "prog x", so it sometimes contains a blank. Other arguments
    // mix a, b, blank, tab, quote and backslash. An empty argument is sent as "-" because its hex
    // form is empty and would vanish when the line is split on blanks.
    std::string py =
        "import random, subprocess\n"
        "r = random.Random(4)\n"
        "for i in range(400):\n"
        "    args = ['prog' + r.choice(['', ' x'])]\n"
        "    for k in range(r.randrange(0, 6)):\n"
        "        args.append(''.join(r.choice('ab \\t\"\\\\') for _ in range(r.randrange(0, 8))))\n"
        "    print(' '.join(a.encode().hex() or '-' for a in args) + '|' + "
        "subprocess.list2cmdline(args).encode().hex())\n";
    std::ofstream(dir.file("g.py")) << py;
    std::vector<std::string> lines = split(str_test::run("python3 " + dir.file("g.py")), '\n');
    ASSERT_EQ(lines.size(), 400u);
    for (auto &line : lines) {
        size_t bar = line.find('|');
        std::vector<std::string> expect;
        for (auto &h : split(line.substr(0, bar), ' '))
            expect.push_back(h == "-" ? "" : quote_unhex(h));
        std::string cmd = quote_unhex(line.substr(bar + 1));
        uint32_t n = 0;
        char **argv = str_cmd_split_argv(cmd.c_str(), &n);
        ASSERT_NE(argv, nullptr);
        // n is one more than the argument count because of the terminating null entry.
        ASSERT_EQ(n, expect.size() + 1) << cmd;
        for (size_t i = 0; i < expect.size(); i++)
            EXPECT_EQ(std::string(argv[i]), expect[i]) << cmd;
        os_free(argv);
    }
}
