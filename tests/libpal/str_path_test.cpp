/*
 * Exercises the path helpers declared in str_path.h with GoogleTest: predicates, part extraction,
 * in-place cleaning, separator handling, appending and joining into fixed buffers, quoting,
 * resolution and normalization. Most tests are fixed rows of input and expected output. Three
 * tests compare against outside references instead: Python's posixpath.normpath and GNU realpath
 * -m -s read paths built by random_paths and hand back NUL-terminated results that split_nul cuts
 * apart. One test runs two threads against path_get_dir_static. Many failing calls are checked to
 * leave an empty output, with log_capture scopes collecting the messages the failures log.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "libpal/string/str_path.h"
#include "libpal/str_test_log.h"

namespace {

// Cuts a stream of NUL-terminated records into strings. Text after the last NUL is dropped, so
// tool output that ends every record with NUL yields exactly one entry per record: "a\0\0b" gives
// {"a", ""}.
std::vector<std::string> split_nul(const std::string &o) {
    std::vector<std::string> r;
    size_t p = 0;
    for (size_t z; (z = o.find('\0', p)) != std::string::npos; p = z + 1)
        r.push_back(o.substr(p, z - p));
    return r;
}

// Random paths over components that exercise ".", "..", empty runs and dotted names.
std::vector<std::string> random_paths(unsigned seed, int n) {
    // A fixed seed yields the same path list on every run, so a mismatch reported by the
    // comparison tests can be reproduced.
    std::mt19937 rng(seed);
    static const char *comp[] = {"a", "b", "..", ".", "", "...", "..a", ".b", "c d"};
    // pick covers all nine components; count allows zero components, so empty paths occur; lead is
    // 0 in one case of three, giving a leading "/".
    std::uniform_int_distribution<int> pick(0, 8), count(0, 7), lead(0, 2);
    std::vector<std::string> r;
    for (int i = 0; i < n; i++) {
        std::string p = lead(rng) == 0 ? "/" : "";
        for (int c = count(rng); c > 0; c--) {
            p += comp[pick(rng)];
            // The separator goes only between components, so a trailing "/" appears only when the
            // last component picked is the empty one.
            if (c > 1) p += "/";
        }
        r.push_back(p);
    }
    return r;
}

} // namespace

TEST(StrPath, Tests) {
    EXPECT_TRUE(path_is_absolute("/x"));
    EXPECT_TRUE(path_is_absolute("\\x"));
    // "C:x" counts as absolute here, yet path_is_relative also accepts it below, so the two
    // predicates are not complements.
    EXPECT_TRUE(path_is_absolute("C:x"));
    EXPECT_TRUE(path_is_absolute("ktp://h/p"));
    EXPECT_TRUE(path_is_absolute("srv:\\\\share"));
    EXPECT_FALSE(path_is_absolute("a/b"));
    {
        // The null argument makes path_is_absolute return false and log the chk_assert message
        // checked on the next line.
        str_test::log_capture cap;
        EXPECT_FALSE(path_is_absolute(nullptr));
        EXPECT_TRUE(cap.has_text("expr[path]: chk_assert failed\n"));
    }
    EXPECT_FALSE(path_is_relative("ktp://h/p"));
    // A scheme made of letters with '+', '.' and '-' still marks the path as not relative.
    EXPECT_FALSE(path_is_relative("a+b.c-d://h"));
    EXPECT_TRUE(path_is_relative("C:x"));
    EXPECT_FALSE(path_is_relative("C:\\x"));
    EXPECT_FALSE(path_is_relative("/x"));
    EXPECT_FALSE(path_is_relative("\\\\srv"));
    EXPECT_TRUE(path_is_relative("a/b"));
    // One to three slashes, a single backslash and the "//./", "//?/" and "\\?\" prefixes count as
    // roots; four slashes or any name after the prefix do not.
    for (const char *r : {"/", "//", "///", "//./", "//?/", "\\", "\\\\?\\"})
        EXPECT_TRUE(path_is_root(r)) << r;
    for (const char *r : {"", "////", "/a", "//x/"})
        EXPECT_FALSE(path_is_root(r)) << r;
    EXPECT_TRUE(path_is_dos("c:"));
    EXPECT_TRUE(path_is_dos("\\x"));
    EXPECT_FALSE(path_is_dos("/c:"));
    EXPECT_TRUE(path_is_name_only("abc"));
    EXPECT_FALSE(path_is_name_only("a\\b"));
    EXPECT_TRUE(path_ends_with_sep("a\\"));
    EXPECT_FALSE(path_ends_with_sep(""));
    EXPECT_TRUE(path_starts_with_sep("/a"));
    EXPECT_FALSE(path_starts_with_sep(""));
    // Surrounding blanks are trimmed and doubled separators folded before the directories are
    // compared, but case still matters, as the next line shows.
    EXPECT_TRUE(path_same_dir(" /a//b/x ", "/a/b/y"));
    EXPECT_FALSE(path_same_dir("/a/b/x", "/a/B/y"));
}

TEST(StrPath, Parts) {
    EXPECT_STREQ(path_get_ext("dir/a.tar.gz"), "gz");
    // A leading dot starts a name rather than an extension, and a trailing dot gives an empty
    // extension.
    EXPECT_STREQ(path_get_ext("dir/.bashrc"), "");
    EXPECT_STREQ(path_get_ext("name."), "");
    EXPECT_STREQ(path_get_ext(".x"), "");
    // A dot in a directory part is not taken as the extension of the last name.
    EXPECT_STREQ(path_get_ext("a.b/c"), "");
    EXPECT_STREQ(path_get_ext(nullptr), "");
    EXPECT_STREQ(path_get_name("a\\b/c"), "c");
    EXPECT_STREQ(path_get_name("plain"), "plain");
    char p[64] = "a/b\\c";
    // path_to_dir cuts after the last separator of either kind and keeps that separator.
    EXPECT_STREQ(path_to_dir(p), "a/b\\");
    strcpy(p, "name");
    EXPECT_STREQ(path_to_dir(p), "");
    EXPECT_STREQ(path_get_dir_static("/x/y/z"), "/x/y/");
    strcpy(p, "/x/y/z");
    // path_to_parent drops the last component with its separator, while a single name with no
    // separator is returned unchanged.
    EXPECT_STREQ(path_to_parent(p), "/x/y");
    strcpy(p, "z");
    EXPECT_STREQ(path_to_parent(p), "z");
    char out[16];
    // Blanks and single quotes are trimmed and only the last extension is removed, so "a.tar.gz"
    // gives "a.tar".
    EXPECT_STREQ(path_get_name_noext(" 'dir\\a.tar.gz' ", out, sizeof(out)), "a.tar");
    EXPECT_STREQ(path_get_name_noext("dir/.bashrc", out, sizeof(out)), "");
    EXPECT_STREQ(path_get_name_noext("dir/noext", out, sizeof(out)), "noext");
    // With 5 bytes the name is cut to 4 characters plus the NUL.
    EXPECT_STREQ(path_get_name_noext("verylongname.x", out, 5), "very");
    strcpy(p, "d.x/a.b.c");
    EXPECT_STREQ(path_remove_ext(p), "d.x/a.b");
    strcpy(p, "d.x/.rc");
    // On a dot-name path_remove_ext drops the whole last name, leaving the directory with its
    // separator.
    EXPECT_STREQ(path_remove_ext(p), "d.x/");
    strcpy(p, "a/");
    // In both rows the returned count is the length before the call; a lone "/" keeps its
    // separator.
    EXPECT_EQ(path_del_tail_sep(p), 2u);
    EXPECT_STREQ(p, "a");
    strcpy(p, "/");
    EXPECT_EQ(path_del_tail_sep(p), 1u);
    EXPECT_STREQ(p, "/");
    // Both separator kinds count: "/a\\b/c" holds the three components a, b and c.
    EXPECT_EQ(path_depth("/a\\b/c"), 3);
}

TEST(StrPath, Clean) {
    char p[64] = " 'C:\\x\\\\y' ";
    // Blanks and quotes are stripped, backslashes become slashes and repeated separators fold to
    // one.
    EXPECT_STREQ(path_clean(p), "C:/x/y");
    strcpy(p, "file:///a//b");
    EXPECT_STREQ(path_clean(p), "/a/b");
    strcpy(p, "\\\\\\");
    // A run made only of backslashes reduces to the root "/".
    EXPECT_STREQ(path_clean(p), "/");
    strcpy(p, "\"a//b\"");
    EXPECT_STREQ(path_clean(p), "a/b");
    // Cleaning a clean path changes nothing, also where a prefix hid blanks or a prefix.
    for (const char *t : {"file://\f/\t/", "file://file:///x", "file:// 'a'"}) {
        strcpy(p, t);
        std::string once = path_clean(p);
        EXPECT_EQ(std::string(path_clean(p)), once) << t;
    }
    strcpy(p, "file://file:///x");
    EXPECT_STREQ(path_clean(p), "/x");
    char out[8];
    EXPECT_STREQ(path_clean_copy("a\\\\b", out, sizeof(out)), "a/b");
    strcpy(p, "a/b\\\\c");
    // path_collapse_seps turns both separator kinds into the given one and folds the runs.
    EXPECT_STREQ(path_collapse_seps(p, '\\'), "a\\b\\c");
    wchar_t w[] = L"a//b\\\\c";
    // The wide form writes backslashes: "a//b\\\\c" becomes "a\\b\\c".
    EXPECT_EQ(std::wstring(path_wcollapse_bslash(w)), L"a\\b\\c");
}

TEST(StrPath, StripDotTail) {
    struct {
        const char *in, *want;
    } rows[] = {{"a/b/..", "a"}, {"/a/..", "/"}, {"C:/..", "C:/"}, {"C:/a/..", "C:/"},
                {"a/.", "a"},    {".", "."},     {"/.", ""},       {"..", ".."},
                {"a/..", ""},    {"/..", "/"},   {"a/b", "a/b"},   {"x\\y\\..", "x"}};
    // A trailing "." is dropped and a trailing ".." also removes the component before it. A drive
    // root survives ("C:/.." gives "C:/"), "/.." keeps "/" while "/." gives "", and a lone "." or
    // ".." stays as it is.
    for (auto &r : rows) {
        char p[32];
        strcpy(p, r.in);
        EXPECT_STREQ(path_strip_dot_tail(p), r.want) << r.in;
    }
}

TEST(StrPath, AppendAndJoin) {
    char p[16] = "";
    // An empty path gains a leading "/" before the name.
    EXPECT_EQ(path_append(p, sizeof(p), "x"), 0);
    EXPECT_STREQ(p, "/x");
    strcpy(p, "a/");
    // The trailing "/" of the path and the leading "/" of the name merge into one separator.
    EXPECT_EQ(path_append(p, sizeof(p), "/x"), 0);
    EXPECT_STREQ(p, "a/x");
    strcpy(p, "a");
    EXPECT_EQ(path_append(p, sizeof(p), "x"), 0);
    EXPECT_STREQ(p, "a/x");
    {
        str_test::log_capture cap;
        char s[6] = "abcd";
        // "abcd/x" needs 7 bytes but only 6 are given, so the call fails and empties the path.
        EXPECT_EQ(path_append(s, sizeof(s), "x"), -1);
        EXPECT_STREQ(s, "");
    }
    strcpy(p, "r");
    // The list is variadic, so the terminating null pointer is cast to char * to pass as a pointer
    // argument.
    EXPECT_EQ(path_append_list(p, sizeof(p), "a", "/b", "c", (char *)nullptr), 0);
    EXPECT_STREQ(p, "r/a/b/c");
    {
        // The first failure stops the list: no later name lands in the emptied path.
        str_test::log_capture cap;
        strcpy(p, "r");
        // "r/" plus the 16-character name needs 19 bytes, more than the 16 available.
        EXPECT_EQ(path_append_list(p, sizeof(p), "0123456789abcdef", "x", (char *)nullptr), -1);
        EXPECT_STREQ(p, "");
    }
    char out[32];
    EXPECT_EQ(path_join(out, sizeof(out), "/base/", "/n"), 0);
    EXPECT_STREQ(out, "/base/n");
    // An empty base gives a rooted result, "/x".
    EXPECT_EQ(path_join(out, sizeof(out), "", "x"), 0);
    EXPECT_STREQ(out, "/x");
    {
        str_test::log_capture cap;
        // "/base/n" needs 8 bytes; with 4 the call fails and empties out.
        EXPECT_EQ(path_join(out, 4, "/base", "n"), -1);
        EXPECT_STREQ(out, "");
    }
}

TEST(StrPath, AddSep) {
    char p[4] = "ab";
    // "ab/" plus its NUL fills the 4-byte buffer exactly.
    EXPECT_EQ(path_add_sep(p, sizeof(p)), 0);
    EXPECT_STREQ(p, "ab/");
    // The path already ends with a separator, so nothing is appended and the full buffer is no
    // obstacle.
    EXPECT_EQ(path_add_sep(p, sizeof(p)), 0);
    char e[2] = "";
    // A 2-byte buffer holds the single separator added to an empty path.
    EXPECT_EQ(path_add_sep_not_exist_tail2(e, sizeof(e), '\\'), 0);
    EXPECT_STREQ(e, "\\");
    str_test::log_capture cap;
    char f[4] = "abc";
    // The check requires length plus 2 bytes: "abc" needs 5 but 4 are given, and the text is left
    // unchanged.
    EXPECT_EQ(path_add_sep(f, sizeof(f)), -1);
    EXPECT_STREQ(f, "abc");
    EXPECT_TRUE(cap.has_text("expr[len+2<=olen]: chk_assert failed\n"));
}

TEST(StrPath, BuildUnescapeName) {
    char out[32];
    // Escape sequences in the name are decoded, and one separator joins directory and name.
    EXPECT_STREQ(path_build_unescape_name(out, sizeof(out), "/d", "\\\\a\\tb"), "/d/a\tb");
    // "\\101" is an octal escape decoding to 'A'; the name's leading "/" merges with the
    // directory's trailing one.
    EXPECT_STREQ(path_build_unescape_name(out, sizeof(out), "/d/", "/x\\101"), "/d/xA");
    EXPECT_STREQ(path_build_unescape_name(out, sizeof(out), "/d", ""), "/d");
    str_test::log_capture cap;
    // "/dir/longname" cannot fit in 8 bytes, so the result is empty and an error is logged.
    EXPECT_STREQ(path_build_unescape_name(out, 8, "/dir", "longname"), "");
    EXPECT_TRUE(cap.any_contains("error: too long!!"));
    // A name that decodes to a NUL would name another file: refused.
    EXPECT_STREQ(path_build_unescape_name(out, sizeof(out), "/d", "a\\0/../x"), "");
}

TEST(StrPath, DosToUnix) {
    struct {
        const char *in, *want;
    } rows[] = {{" C:\\a\\\\b ", "/C_/a/b"},
                {"/c:/x", "/c_/x"},
                {"\\\\srv\\s", "/srv/s"},
                {"rel\\p", "rel/p"},
                // A drive is a letter: other characters before ':' are a name.
                {"::x", "::x"},
                {"/:_", "/:_"},
                {"1:a", "1:a"}};
    // Each row is converted in place: a drive letter "C:" becomes the component "/C_", a leading
    // "\\\\srv" becomes "/srv", and backslashes become single slashes.
    for (auto &r : rows) {
        char p[32];
        strcpy(p, r.in);
        EXPECT_EQ(path_dos_to_unix(p, sizeof(p)), 0);
        EXPECT_STREQ(p, r.want) << r.in;
    }
    char s[4] = "C:x";
    // The converted form of "C:x" does not fit in 4 bytes, so the call fails and empties the
    // buffer.
    EXPECT_EQ(path_dos_to_unix(s, sizeof(s)), -1);
    EXPECT_STREQ(s, "");
    char out[8];
    EXPECT_EQ(path_dos_to_unix_copy("D:\\y", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "/D_/y");
}

TEST(StrPath, QuoteCompare) {
    char out[32];
    // A blank forces double quotes, and a path with no special character is copied as it is.
    EXPECT_STREQ(path_quote("/a b", out, sizeof(out)), "\"/a b\"");
    EXPECT_STREQ(path_quote("/ab", out, sizeof(out)), "/ab");
    char p[32] = "x;y";
    // The in-place form quotes inside the same buffer, which needs room for the two added quotes.
    EXPECT_STREQ(path_quote_inplace(p, sizeof(p)), "\"x;y\"");
    // path_cmp folds separator kinds and runs before comparing, but is case-sensitive.
    EXPECT_EQ(path_cmp("a\\\\b", "a/b"), 0);
    EXPECT_NE(path_cmp("a/b", "A/B"), 0);
    EXPECT_EQ(path_casecmp("a/b", "A\\B"), 0);
}

TEST(StrPath, RealpathUniqueExpand) {
    // A scratch directory holds the real directories path_realpath must find.
    test_util::temp_dir tmp("pathtest");
    ASSERT_FALSE(tmp.path().empty());
    const char *dir = tmp.path().c_str();
    std::string sub = std::string(dir) + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    char out[PATH_BUF_SIZE];
    std::string messy = std::string(dir) + "/sub/../sub/.";
    // "sub/../sub/." must resolve to the same text the C library's realpath gives for "sub".
    ASSERT_NE(path_realpath(messy.c_str(), out), nullptr);
    char want[PATH_MAX];
    ASSERT_NE(realpath(sub.c_str(), want), nullptr);
    EXPECT_STREQ(out, want);
    // A path whose last part is missing gives null and an empty output.
    EXPECT_EQ(path_realpath((std::string(dir) + "/missing").c_str(), out), nullptr);
    EXPECT_STREQ(out, "");

    char u1[PATH_BUF_SIZE], u2[PATH_BUF_SIZE];
    path_unique_name("/img/disk.kti", u1);
    path_unique_name("/img/disk.kti", u2);
    // The extension is dropped and a part opened by "{" follows the stem; two calls with the same
    // input differ, as the check below requires.
    EXPECT_EQ(strncmp(u1, "/img/disk{", 10), 0) << u1;
    EXPECT_EQ(strlen(u1), strlen("/img/disk") + 38);
    EXPECT_STRNE(u1, u2);

    setenv("KTBD_PATH_TEST_DIR", dir, 1);
    char e[PATH_BUF_SIZE];
    // The variable is expanded, the doubled backslash becomes one "/", and the result ends with a
    // separator.
    EXPECT_STREQ(path_expand_dir("${KTBD_PATH_TEST_DIR}\\\\x", e, sizeof(e)),
                 (std::string(dir) + "/x/").c_str());
    // The variable is removed again so later tests see the same environment.
    unsetenv("KTBD_PATH_TEST_DIR");
    rmdir(sub.c_str());
}

TEST(StrPath, NormalizeKnownRows) {
    char out[64];
    struct {
        const char *in, *want;
    } rows[] = {{"/a/./b/../c/", "/a/c"}, {"../a/..", ".."}, {"/..", "/"},     {"", "."},
                {"a//b", "a/b"},          {"./", "."},       {"..a/../b", "b"}};
    // Rows show that leading ".." stays in a relative path, ".." cannot climb above "/", an empty
    // path becomes ".", and "..a" is an ordinary name.
    for (auto &r : rows)
        EXPECT_STREQ(path_normalize_imp(sizeof(out), out, r.in), r.want) << r.in;
    // path_normalize also converts the drive form, so "C:\\x\\..\\y" becomes "/C_/y".
    EXPECT_STREQ(path_normalize(out, sizeof(out), "C:\\x\\..\\y"), "/C_/y");
    EXPECT_STREQ(path_normalize(out, sizeof(out), "///srv/a/../b"), "///srv/b");
}

TEST(StrPath, NormalizeFailureGivesEmpty) {
    char out[8];
    // "/abcdefgh" needs 10 bytes and only 8 are given, so the call returns null and empties out.
    EXPECT_EQ(path_normalize_imp(sizeof(out), out, "/abcdefgh"), nullptr);
    EXPECT_STREQ(out, "");
    // "/abcdef" is 7 characters, so with its NUL it fits exactly in 8 bytes.
    EXPECT_STREQ(path_normalize_imp(sizeof(out), out, "/abcdef"), "/abcdef");
    EXPECT_EQ(path_normalize(out, sizeof(out), "/abcdefgh"), nullptr);
    EXPECT_STREQ(out, "");
    std::string deep;
    // 256 components make 512 characters, well inside 4096 bytes, yet normalizing fails; cut to
    // 255 components it succeeds, so the limit is on the component count, not the length.
    for (int i = 0; i < 256; i++)
        deep += "/d";
    std::vector<char> big(4096);
    EXPECT_EQ(path_normalize_imp(big.size(), big.data(), deep.c_str()), nullptr);
    EXPECT_STREQ(big.data(), "");
    deep.resize(255 * 2);
    EXPECT_NE(path_normalize_imp(big.size(), big.data(), deep.c_str()), nullptr);
}

TEST(StrPath, NormalizeAgainstPosixpath) {
    // posixpath.normpath is the reference; its one deliberate difference is a leading "//",
    // which it keeps and we fold into "/".
    std::vector<std::string> in = random_paths(3, 400);
    // "//a/b" is added so the two-slash case is always checked, whatever the random paths hold.
    in.push_back("//a/b");
    test_util::temp_dir tmp("norm");
    ASSERT_FALSE(tmp.path().empty());
    const char *dir = tmp.path().c_str();
    std::string f = std::string(dir) + "/in";
    {
        // Each path is written with its terminating NUL, giving the record format the Python side
        // splits on.
        std::ofstream o(f, std::ios::binary);
        for (auto &p : in)
            o.write(p.c_str(), (std::streamsize)p.size() + 1);
    }
    // Python splits the file on NUL, drops the empty piece after the last terminator and writes
    // each normalized path NUL-terminated.
    std::string o = str_test::run("python3 -c \"import sys,posixpath\nfor p in "
                                  "open(sys.argv[1],'rb').read().split(b'\\0')[:-1]:"
                                  " sys.stdout.buffer.write(posixpath.normpath(p)+b'\\0')\" " +
                                  f);
    unlink(f.c_str());
    std::vector<std::string> want = split_nul(o);
    ASSERT_EQ(want.size(), in.size());
    for (size_t i = 0; i < in.size(); i++) {
        char out[256];
        ASSERT_NE(path_normalize_imp(sizeof(out), out, in[i].c_str()), nullptr) << in[i];
        std::string w = want[i];
        // Only inputs starting with exactly two slashes differ: posixpath keeps "//" there, so one
        // slash is removed from the expected value before comparing.
        if (in[i].compare(0, 2, "//") == 0 && in[i].compare(0, 3, "///") != 0) {
            EXPECT_EQ(w.compare(0, 2, "//"), 0);
            w = w.substr(1);
        }
        EXPECT_EQ(std::string(out), w) << "[" << in[i] << "]";
    }
}

TEST(StrPath, ResolveAgainstRealpath) {
    // GNU realpath -m -s resolves lexically (no symbolic links, missing parts allowed).
    std::vector<std::string> names;
    // Only non-empty relative paths are kept, as they are to be resolved under "/base/dir".
    for (std::string p : random_paths(5, 200))
        if (!p.empty() && p[0] != '/') names.push_back(p);
    // Running from "/" keeps the result independent of the test's working directory, and -z makes
    // realpath end each result with NUL.
    std::string cmd = "cd / && realpath -m -s -z --";
    for (auto &n : names)
        cmd += " " + test_util::shq("/base/dir/" + n);
    std::vector<std::string> want = split_nul(str_test::run(cmd));
    ASSERT_EQ(want.size(), names.size());
    for (size_t i = 0; i < names.size(); i++) {
        char out[256];
        // path_resolve and path_resolve_unix must both give realpath's answer for these inputs,
        // which have no drive or backslash forms.
        ASSERT_NE(path_resolve(names[i].c_str(), "/base/dir", out, sizeof(out)), nullptr);
        EXPECT_EQ(std::string(out), want[i]) << names[i];
        ASSERT_NE(path_resolve_unix(names[i].c_str(), "/base/dir", out, sizeof(out)), nullptr);
        EXPECT_EQ(std::string(out), want[i]) << names[i];
    }
}

TEST(StrPath, ResolveKnownRows) {
    char out[256];
    // HOME is saved so it can be restored after "~" is expanded from a fixed value.
    const char *old = getenv("HOME");
    std::string saved = old ? old : "";
    setenv("HOME", "/home/u", 1);
    EXPECT_STREQ(path_resolve("~/x", nullptr, out, sizeof(out)), "/home/u/x");
    if (old)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
    EXPECT_STREQ(path_resolve("x", "/b", out, sizeof(out)), "/b/x");
    // A drive with no path and a backslash device path are returned as they are, not joined to the
    // base.
    EXPECT_STREQ(path_resolve("C:", "/b", out, sizeof(out)), "C:");
    EXPECT_STREQ(path_resolve("\\\\.\\PhysicalDrive0", "/b", out, sizeof(out)),
                 "\\\\.\\PhysicalDrive0");
    // path_resolve keeps the drive form and normalizes it; path_resolve_unix maps the drive to
    // "/C_".
    EXPECT_STREQ(path_resolve("C:\\a\\..\\b", "/b", out, sizeof(out)), "C:/b");
    EXPECT_STREQ(path_resolve_unix("C:\\a\\..\\b", "/b", out, sizeof(out)), "/C_/b");
    char cwd[PATH_BUF_SIZE];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // With a null base the working directory is used; when that is "/", the result is "/q", not
    // "//q".
    EXPECT_STREQ(path_resolve("q/./r/..", nullptr, out, sizeof(out)),
                 (std::string(strcmp(cwd, "/") ? cwd : "") + "/q").c_str());
    str_test::log_capture cap;
    char small[6];
    // "/b/abcdef" needs 10 bytes but only 6 are given, so the call returns null, empties the
    // buffer and logs the path it tried.
    EXPECT_EQ(path_resolve("abcdef", "/b", small, sizeof(small)), nullptr);
    EXPECT_STREQ(small, "");
    EXPECT_TRUE(cap.has_text("path_normalize_imp [/b/abcdef] error"));
}

TEST(StrPath, DirStaticIsPerThread) {
    // Each thread has its own result buffer: results never mix.
    auto worker = [](const char *path, const char *want, bool *ok) {
        *ok = true;
        for (int i = 0; i < 2000; i++) {
            // The two threads expect results of different lengths, so one thread's result ending
            // up in the other's would show as a mismatch.
            const char *r = path_get_dir_static(path);
            if (strcmp(r, want) != 0) *ok = false;
        }
    };
    bool ok1 = false, ok2 = false;
    std::thread t1(worker, "/one/a", "/one/", &ok1);
    std::thread t2(worker, "/two/long/b", "/two/long/", &ok2);
    t1.join();
    t2.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
}
