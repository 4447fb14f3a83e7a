/*
 * Tests the INI back end at three levels. The first is the dictionary that stores
 * "section<TAB>key" entries with their values and comments. The second is the line parser that
 * fills the dictionary from text, and the third is the ini_conf state that loads, edits, dumps and
 * saves files. Many tests make a round trip: text is parsed, changed through ini_conf_set or a
 * rename, dumped or saved, then parsed again and compared. Some also check the saved file with
 * Python's configparser or with crudini, which must be installed. Writer rules are tested from
 * both sides: ini_conf_set refuses entries the reader could not give back, and a dump stops on
 * loaded entries it could not write.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/ended_span.h"
#include "libconf/ini/dictionary.h"
#include "libconf/ini/ini_conf.h"
#include "libconf/ini/iniparser.h"
#include "libpal/env/os_mem.h"
#include "libpal/proc_test_util.h"
#include "libpal/string/str_vector.h"

using namespace proc_test;

namespace {

// An INI state parsed from text, freed at the end.
struct ini_text {
    // State from ini_conf_load_str, or NULL if the text fails to parse; the destructor passes it
    // to ini_conf_free either way, which the too-long-line test relies on.
    void *s;
    explicit ini_text(const std::string &text) : s(ini_conf_load_str(text.c_str())) {}
    ~ini_text() { ini_conf_free(s); }
    // Looks up one value, giving "<absent>" when the key is missing and "<null>" for a NULL
    // result.
    std::string get(const char *sec, const char *key) const {
        const char *v = ini_conf_get(s, sec, key, "<absent>");
        return v ? v : "<null>";
    }
    // Returns the text a save would write, or "<null>" when the dump refuses; the buffer is
    // released with os_free.
    std::string dump() const {
        char *t = ini_conf_dump(s);
        std::string r = t ? t : "<null>";
        os_free(t);
        return r;
    }
};

using test_util::items;

// Lists the names in dir, skipping those that start with a dot so "." and ".." drop out; it shows
// that a save leaves no temporary file behind. A directory that cannot be opened gives an empty
// list.
std::vector<std::string> dir_entries(const std::string &dir) {
    std::vector<std::string> r;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] != '.') r.emplace_back(e->d_name);
    }
    if (d) closedir(d);
    return r;
}

} // namespace

TEST(ini_dict, one_at_a_time_hash_published_values) {
    // Checked against fixed, known digests; the empty string and NULL both hash to 0.
    EXPECT_EQ(ini_dict_hash("a"), 0xca2e9442u);
    EXPECT_EQ(ini_dict_hash("The quick brown fox jumps over the lazy dog"), 0x519e91f5u);
    EXPECT_EQ(ini_dict_hash(""), 0u);
    EXPECT_EQ(ini_dict_hash(nullptr), 0u);
}

TEST(ini_dict, set_get_unset_and_growth) {
    // A requested size of 0 starts the table at INI_DICT_MIN_SIZE slots.
    dictionary *d = ini_dict_new(0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->size, INI_DICT_MIN_SIZE);
    for (int i = 0; i < 300; i++) {
        std::string k = "k" + std::to_string(i);
        ASSERT_EQ(ini_dict_set(d, k.c_str(), std::to_string(i * 7).c_str()), 0);
    }
    EXPECT_EQ(d->n, 300);
    // After 300 entries the arrays have grown to 512 slots.
    EXPECT_EQ(d->size, 512);
    for (int i = 0; i < 300; i++) {
        std::string k = "k" + std::to_string(i);
        ASSERT_STREQ(ini_dict_get(d, k.c_str(), nullptr), std::to_string(i * 7).c_str());
    }
    EXPECT_EQ(ini_dict_unset(d, "k5"), 0);
    // A second unset of the same key finds nothing and returns -1.
    EXPECT_EQ(ini_dict_unset(d, "k5"), -1);
    EXPECT_EQ(ini_dict_get(d, "k5", "def"), std::string("def"));
    EXPECT_EQ(d->n, 299);
    // A new entry takes a free slot; an existing one keeps its comment.
    ASSERT_EQ(ini_dict_set_comment(d, "c", "1", "# note\n"), 0);
    ASSERT_EQ(ini_dict_set_comment(d, "c", "2", "# other\n"), 0);
    int32_t i = ini_dict_find(d, "c");
    ASSERT_GE(i, 0);
    EXPECT_STREQ(d->val[i], "2");
    EXPECT_STREQ(d->comment[i], "# note\n");
    // Keys are cut to 1024 characters, for storing and for looking up.
    std::string longk(1500, 'k');
    ASSERT_EQ(ini_dict_set(d, longk.c_str(), "L"), 0);
    // Both lookups are cut to the same 1024-character prefix as the stored key, so they find it.
    EXPECT_STREQ(ini_dict_get(d, std::string(1024, 'k').c_str(), nullptr), "L");
    EXPECT_STREQ(ini_dict_get(d, std::string(1200, 'k').c_str(), nullptr), "L");
    ini_dict_free(d);
}

// Lookups through the hash index against a plain map, over churn that fills the index with
// freed entries and grows the arrays several times: every key is found in its slot, and every
// removed or renamed one is gone.
TEST(ini_dict, index_agrees_with_a_map_under_churn) {
    dictionary *d = ini_dict_new(0);
    ASSERT_NE(d, nullptr);
    std::map<std::string, std::string> model;
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so each run repeats the same keys, drawn
    // from 3000 names.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 3000; };
    for (int round = 0; round < 20000; round++) {
        std::string k = "s\tk" + std::to_string(next());
        // Rounds cycle through set, set, unset and rename, so half the rounds add entries and the
        // rest remove or move them.
        switch (round % 4) {
        case 0:
        case 1:
            ASSERT_EQ(ini_dict_set(d, k.c_str(), std::to_string(round).c_str()), 0);
            model[k] = std::to_string(round);
            break;
        case 2:
            // unset must agree with the map: it returns 0 only if the key was present.
            EXPECT_EQ(ini_dict_unset(d, k.c_str()), model.erase(k) ? 0 : -1) << k;
            break;
        default: {
            int32_t i = ini_dict_find(d, k.c_str());
            std::string nk = k + "r";
            // The rename is skipped when the key is missing or the new name is taken, so the model
            // stays a plain move of one entry.
            if (i < 0 || model.count(nk)) break;
            ASSERT_EQ(ini_dict_rekey_slot(d, i, nk.c_str()), 0);
            model[nk] = model[k];
            model.erase(k);
        }
        }
    }
    EXPECT_EQ(size_t(d->n), model.size());
    for (const auto &[k, v] : model) {
        int32_t i = ini_dict_find(d, k.c_str());
        ASSERT_GE(i, 0) << k;
        EXPECT_STREQ(d->key[i], k.c_str());
        EXPECT_STREQ(d->val[i], v.c_str());
    }
    // Every slot is scanned: a non-NULL key must be a live model key, so no freed or renamed entry
    // is left over.
    for (int32_t i = 0; i < d->size; i++) {
        if (d->key[i]) {
            EXPECT_EQ(model.count(d->key[i]), 1u) << d->key[i];
        }
    }
    // Samples every seventh name, present or not, through the index.
    for (uint32_t n = 0; n < 3000; n += 7) {
        std::string k = "s\tk" + std::to_string(n);
        EXPECT_EQ(ini_dict_find(d, k.c_str()) >= 0, model.count(k) == 1) << k;
    }
    ini_dict_free(d);
}

TEST(ini_dict, print_formats) {
    dictionary *d = ini_dict_new(0);
    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    // An empty dictionary prints a single notice line.
    ini_dict_print(d, fp);
    // A NULL value is how a section-only entry is stored.
    ini_dict_set(d, "sec", nullptr);
    ini_dict_set(d, "sec\tk", "v");
    ini_dict_print(d, fp);
    ini_print_entries(d, fp);
    fclose(fp);
    // print right-aligns each key in 20 columns and then shows the value in brackets, or [UNDEF]
    // for NULL; print_entries writes [key]=[value], with UNDEF not bracketed.
    EXPECT_EQ(std::string(buf, len), "empty dictionary\n"
                                     "                 sec\t[UNDEF]\n"
                                     "               sec\tk\t[v]\n"
                                     "[sec]=UNDEF\n"
                                     "[sec\tk]=[v]\n");
    free(buf);
    ini_dict_free(d);
}

TEST(iniparser, key_line_forms) {
    ini_text t("[s]\n"
               "q = \"a;b # c\"\n"
               "sq = 'x ; y'\n"
               "note = value ; a note\n"
               "hash = v2 # note\n"
               "empty2 = ''\n"
               "emptyq = \"\"\n"
               "bare =\n"
               "onlycomment = ; c\n"
               "nokey\n"
               "cont = b\\\n"
               "c\n"
               "sp   =   spaced out   \n"
               "eq = a=b\n"
               "open = \"abc\n");
    ASSERT_NE(t.s, nullptr);
    // Quoted values keep ";" and "#" as text and lose their quotes.
    EXPECT_EQ(t.get("s", "q"), "a;b # c");
    EXPECT_EQ(t.get("s", "sq"), "x ; y");
    // Unquoted, ";" or "#" starts a comment, and the space before it is trimmed.
    EXPECT_EQ(t.get("s", "note"), "value");
    EXPECT_EQ(t.get("s", "hash"), "v2");
    EXPECT_EQ(t.get("s", "empty2"), "");
    EXPECT_EQ(t.get("s", "emptyq"), "");
    EXPECT_EQ(t.get("s", "bare"), "");
    EXPECT_EQ(t.get("s", "onlycomment"), "");
    // A line with no "=" is a syntax error and stores nothing.
    EXPECT_EQ(t.get("s", "nokey"), "<absent>");
    // A trailing backslash joins the next line, so "b" and "c" give "bc".
    EXPECT_EQ(t.get("s", "cont"), "bc");
    EXPECT_EQ(t.get("s", "sp"), "spaced out");
    EXPECT_EQ(t.get("s", "eq"), "a=b");
    // An unclosed quote still yields the text after it.
    EXPECT_EQ(t.get("s", "open"), "abc");
}

TEST(iniparser, syntax_error_is_logged_and_skipped) {
    log_capture cap;
    ini_text t("[s]\nnokey\nk=v\n");
    ASSERT_NE(t.s, nullptr);
    // The error is logged with its line number and the line itself, and parsing goes on with the
    // next line.
    EXPECT_TRUE(cap.has_fmt("syntax error in (%d):\n-> %s\n"));
    EXPECT_TRUE(cap.any_contains("-> nokey"));
    EXPECT_EQ(t.get("s", "k"), "v");
}

TEST(iniparser, sections_keep_case_and_unnamed_keys) {
    ini_text t("top = 1\n[Net]\na = 1\n[net]\na = 2\n[ spaced ]\nb = 3\n");
    ASSERT_NE(t.s, nullptr);
    // Keys before any section belong to the unnamed section, which is looked up as "".
    EXPECT_EQ(t.get("", "top"), "1");
    EXPECT_EQ(t.get("Net", "a"), "1");
    EXPECT_EQ(t.get("net", "a"), "2");
    EXPECT_EQ(t.get("spaced", "b"), "3");
    // Case is kept, so "Net" and "net" are distinct sections; spaces inside the brackets are
    // trimmed, and the unnamed section is not listed.
    EXPECT_EQ(items(ini_conf_sections(t.s)), (std::vector<std::string>{"Net", "net", "spaced"}));
    EXPECT_EQ(items(ini_conf_keys(t.s, "")), (std::vector<std::string>{"top"}));
    EXPECT_EQ(items(ini_conf_keys(t.s, "none")), (std::vector<std::string>{}));
}

TEST(iniparser, crlf_and_byte_order_mark) {
    // The leading byte-order mark is skipped, so the first line is still read as a section header,
    // and each CR before an LF is dropped.
    ini_text t("\xEF\xBB\xBF[first]\r\nk = v\r\n; c\r\nk2=w\r\n");
    ASSERT_NE(t.s, nullptr);
    EXPECT_EQ(t.get("first", "k"), "v");
    EXPECT_EQ(t.get("first", "k2"), "w");
    EXPECT_EQ(t.get("", "k"), "<absent>");
}

TEST(iniparser, line_length_limit) {
    // 1022 characters and the newline fit the 1024-byte line buffer with its terminator.
    std::string fits = "k=" + std::string(1020, 'v');
    ini_text a("[s]\n" + fits + "\nz=1\n");
    ASSERT_NE(a.s, nullptr);
    EXPECT_EQ(a.get("s", "k"), std::string(1020, 'v'));
    log_capture cap;
    std::string too_long = "k=" + std::string(1021, 'v');
    ini_text b("[s]\n" + too_long + "\nz=1\n");
    EXPECT_EQ(b.s, nullptr);
    EXPECT_TRUE(cap.any_contains("input line too long in (2)"));
}

TEST(iniparser, comments_come_back_in_place) {
    const std::string text = "# head\n"
                             "[a]\n"
                             "; about k\n"
                             "k=v\n"
                             "\n"
                             "[b]\n"
                             "x=1\n"
                             "# tail\n";
    ini_text t(text);
    ASSERT_NE(t.s, nullptr);
    // The header and tail comments and the blank line before [b] come back exactly where they
    // were.
    EXPECT_EQ(t.dump(), text);
    // A repeated key keeps its first comment and takes the later value.
    ini_text r("[a]\n# first\nk=1\n# second\nk=2\n");
    EXPECT_EQ(r.get("a", "k"), "2");
    EXPECT_EQ(r.dump(), "[a]\n# first\nk=2\n\n");
}

TEST(ini_writer, unnamed_keys_first_and_quoting) {
    ini_text t("[s]\nk = v\n");
    ASSERT_NE(t.s, nullptr);
    // A key set in the unnamed section is dumped first, with no header.
    ASSERT_EQ(ini_conf_set(t.s, "", "top", "1"), 0);
    ASSERT_EQ(ini_conf_set(t.s, "s", "semi", "a;b"), 0);
    ASSERT_EQ(ini_conf_set(t.s, "s", "lead", "  x"), 0);
    ASSERT_EQ(ini_conf_set(t.s, "s", "dq", "say \"hi\" #1"), 0);
    // ";" and leading spaces call for double quotes, while a value that holds a double quote is
    // wrapped in single quotes instead.
    EXPECT_EQ(t.dump(), "top=1\n"
                        "[s]\n"
                        "k=v\n"
                        "semi=\"a;b\"\n"
                        "lead=\"  x\"\n"
                        "dq='say \"hi\" #1'\n"
                        "\n");
    // Only sectionless keys: every one is written.
    ini_text u("a = 1\nb = 2\n");
    EXPECT_EQ(u.dump(), "a=1\nb=2\n\n");
}

TEST(ini_conf, remove_and_rename) {
    ini_text t("[a]\n# ca\nx=1\ny=2\n[b]\nz=3\n[ab]\nw=4\n");
    ASSERT_NE(t.s, nullptr);
    {
        log_capture cap;
        // Renaming onto an existing section fails with -1 and logs the name; a missing source
        // section gives -2.
        EXPECT_EQ(ini_conf_rename_section(t.s, "a", "b"), -1);
        EXPECT_TRUE(cap.has_fmt("nsec=%s exist error\n"));
        EXPECT_TRUE(cap.any_contains("nsec=b exist error"));
    }
    EXPECT_EQ(ini_conf_rename_section(t.s, "none", "new"), -2);
    EXPECT_EQ(ini_conf_rename_section(t.s, "a", "c"), 0);
    EXPECT_EQ(t.get("c", "x"), "1");
    EXPECT_EQ(t.get("a", "x"), "<absent>");
    EXPECT_EQ(t.get("ab", "w"), "4"); // a prefix of another name is not renamed with it
    EXPECT_EQ(ini_conf_rename_key(t.s, "c", "x", "x2"), 0);
    EXPECT_EQ(t.get("c", "x2"), "1");
    EXPECT_EQ(t.get("c", "x"), "<absent>");
    // Renaming onto an existing key gives -1 and a missing key gives -2, the same codes as for
    // sections.
    EXPECT_EQ(ini_conf_rename_key(t.s, "c", "x2", "y"), -1);
    EXPECT_EQ(ini_conf_rename_key(t.s, "c", "none", "q"), -2);
    // The renamed key keeps its place and its comment.
    EXPECT_EQ(t.dump(), "[c]\n# ca\nx2=1\ny=2\n\n[b]\nz=3\n\n[ab]\nw=4\n\n");
    EXPECT_EQ(ini_conf_remove_key(t.s, "c", "y"), 0);
    // Removing a missing key gives -1, and removing a missing section gives -2.
    EXPECT_EQ(ini_conf_remove_key(t.s, "c", "y"), -1);
    EXPECT_EQ(ini_conf_remove_section(t.s, "b"), 0);
    EXPECT_EQ(ini_conf_remove_section(t.s, "b"), -2);
    EXPECT_EQ(items(ini_conf_sections(t.s)), (std::vector<std::string>{"c", "ab"}));
    EXPECT_EQ(t.get("ab", "w"), "4");
}

TEST(ini_conf, keys_up_to_the_dictionary_limit) {
    ini_text t("");
    ASSERT_NE(t.s, nullptr);
    // "section<TAB>key" exactly INI_DICT_KEY_MAX long, and one longer.
    const std::string sec(600, 's');
    // The key length is INI_DICT_KEY_MAX minus the 600-character section and the TAB; key2 has the
    // same length but a different last character.
    const std::string key(INI_DICT_KEY_MAX - sec.size() - 1, 'k');
    const std::string key2 = std::string(key.size() - 1, 'k') + "2";
    const std::string over = key + "x";
    EXPECT_EQ(ini_conf_set(t.s, sec.c_str(), key.c_str(), "v"), 0);
    EXPECT_EQ(t.get(sec.c_str(), key.c_str()), "v");
    // A name one character over the limit is refused, and the stored value is left alone.
    EXPECT_EQ(ini_conf_set(t.s, sec.c_str(), over.c_str(), "w"), -1);
    EXPECT_EQ(t.get(sec.c_str(), key.c_str()), "v");
    // Renaming a key to its own name is accepted.
    EXPECT_EQ(ini_conf_rename_key(t.s, sec.c_str(), key.c_str(), key.c_str()), 0);
    EXPECT_EQ(ini_conf_rename_key(t.s, sec.c_str(), key.c_str(), key2.c_str()), 0);
    EXPECT_EQ(t.get(sec.c_str(), key.c_str()), "<absent>");
    EXPECT_EQ(t.get(sec.c_str(), key2.c_str()), "v");
    EXPECT_EQ(items(ini_conf_keys(t.s, sec.c_str())), (std::vector<std::string>{key2}));
    EXPECT_EQ(ini_conf_remove_key(t.s, sec.c_str(), key2.c_str()), 0);
    EXPECT_EQ(t.get(sec.c_str(), key2.c_str()), "<absent>");
}

TEST(ini_conf, line_breaks_cannot_add_entries) {
    ini_text t("[a]\nk=v\n");
    ASSERT_NE(t.s, nullptr);
    log_capture cap;
    // A line break in a value could otherwise turn into a new section line in the saved file, so
    // each of these cases is refused with -1 and logged.
    EXPECT_EQ(ini_conf_set(t.s, "a", "k", "x\n[evil]\ny=1"), -1);
    EXPECT_EQ(ini_conf_set(t.s, "a", "k", "x\ry"), -1);
    EXPECT_EQ(ini_conf_set(t.s, "a\nb", "k", "v"), -1);
    // A TAB in a section name is refused too, since a TAB joins section and key in the dictionary.
    EXPECT_EQ(ini_conf_set(t.s, "a\tb", "k", "v"), -1);
    EXPECT_EQ(ini_conf_set(t.s, "a", "k\n", "v"), -1);
    EXPECT_TRUE(cap.any_contains("line break or TAB in name, or line break in value"));
    EXPECT_EQ(t.get("a", "k"), "v");
    EXPECT_EQ(t.dump(), "[a]\nk=v\n\n");
}

TEST(ini_conf, probe_patterns) {
    // 0 accepts a name: the .ini, .kti, .inf, .cfg and .dat endings in any case, also after a
    // directory.
    for (const char *n : {"a.ini", "B.INI", "x/y.kti", "c.inf", "d.CFG", "e.dat"})
        EXPECT_EQ(ini_conf_probe(n), 0) << n;
    // 1 rejects other endings, a name that is only the word, an extra suffix and the empty string.
    for (const char *n : {"a.txt", "ini", "a.ini.bak", ""})
        EXPECT_EQ(ini_conf_probe(n), 1) << n;
}

TEST(ini_conf, save_round_trip_checked_by_configparser_and_crudini) {
    temp_dir td;
    std::string path = td.file("conf.ini");
    write_file(path, "# settings\n[main]\nname = plain\n\n[paths]\ndir = /tmp/x\n");
    // A known mode lets the test check that the save keeps it.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    void *s = ini_conf_load(path.c_str(), 0);
    ASSERT_NE(s, nullptr);
    const std::vector<std::pair<std::string, std::string>> values = {
        {"semi", "a;b"},
        {"hash", "pass#word"},
        {"lead", "  leading"},
        {"trail", "trailing  "},
        {"url", "http://h/p?a=1;b=2#frag"},
        {"dq", "say \"hi\"; ok"},
        {"empty", ""},
        {"eq", "k=v"},
        {"back", "C:\\dir\\"},
        {"quote1", "'x'"},
        {"pair", "\"\""},
    };
    for (const auto &kv : values)
        ASSERT_EQ(ini_conf_set(s, "main", kv.first.c_str(), kv.second.c_str()), 0);
    ASSERT_EQ(ini_conf_save(s), 0);
    ini_conf_free(s);

    std::string data = read_file(path);
    // The save starts the file with a UTF-8 byte-order mark.
    EXPECT_EQ(data.compare(0, 3, "\xEF\xBB\xBF"), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Only the file itself remains, so no temporary file is left in the directory.
    EXPECT_EQ(dir_entries(td.path()), (std::vector<std::string>{"conf.ini"}));

    // Our own reader gives back every value.
    s = ini_conf_load(path.c_str(), 0);
    ASSERT_NE(s, nullptr);
    for (const auto &kv : values)
        EXPECT_EQ(std::string(ini_conf_get(s, "main", kv.first.c_str(), "<absent>")), kv.second)
            << kv.first;
    EXPECT_STREQ(ini_conf_get(s, "paths", "dir", nullptr), "/tmp/x");
    EXPECT_STREQ(ini_conf_get(s, "main", "name", nullptr), "plain");
    ini_conf_free(s);

    // configparser reads the same file; it keeps the quotes, which are taken off here.
    std::string py = "import configparser,sys\n"
                     "c=configparser.ConfigParser(interpolation=None,strict=False,"
                     "inline_comment_prefixes=(';','#'))\n"
                     "c.optionxform=str\n"
                     "c.read(sys.argv[1],encoding='utf-8-sig')\n"
                     "for s in c.sections():\n"
                     "    for k,v in c.items(s):\n"
                     "        if len(v)>=2 and v[0]==v[-1] and v[0] in '\"\\'': v=v[1:-1]\n"
                     "        print(s+'|'+k+'|'+v)\n";
    // configparser returns quoted values with their quotes, so the script strips one matching pair
    // before printing. No delimiter override is given in this run.
    std::string got = run("python3 -c " + shq(py) + " " + shq(path));
    std::string expect = "main|name|plain\n";
    for (const auto &kv : values)
        expect += "main|" + kv.first + "|" + kv.second + "\n";
    expect += "paths|dir|/tmp/x\n";
    EXPECT_EQ(got, expect);

    EXPECT_EQ(run("crudini --get " + shq(path) + " paths dir"), "/tmp/x\n");
    EXPECT_EQ(run("crudini --get " + shq(path) + " main name"), "plain\n");
}

TEST(ini_conf, save_keeps_private_mode_and_unnamed_keys) {
    temp_dir td;
    std::string path = td.file("secret.ini");
    write_file(path, "pwd = s3cret\n[proxy]\nhost = h\n");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    void *s = ini_conf_load(path.c_str(), 0);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(ini_conf_set(s, "proxy", "port", "8080"), 0);
    ASSERT_EQ(ini_conf_save(s), 0);
    ini_conf_free(s);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The 0600 mode survives the save.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    s = ini_conf_load(path.c_str(), 0);
    ASSERT_NE(s, nullptr);
    // The sectionless key written before [proxy] is kept.
    EXPECT_STREQ(ini_conf_get(s, "", "pwd", nullptr), "s3cret");
    EXPECT_STREQ(ini_conf_get(s, "proxy", "port", nullptr), "8080");
    ini_conf_free(s);
}

TEST(ini_conf, create_load_of_a_new_file) {
    temp_dir td;
    std::string path = td.file("new.ini");
    // Flag 0 needs an existing file; flag 1 starts an empty state for a new one.
    EXPECT_EQ(ini_conf_load(path.c_str(), 0), nullptr);
    void *s = ini_conf_load(path.c_str(), 1);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(ini_conf_set(s, "sec", "k", "v"), 0);
    ASSERT_EQ(ini_conf_save(s), 0);
    ini_conf_free(s);
    std::string data = read_file(path);
    // A new file gets the mark, the section, its key and a closing blank line.
    EXPECT_EQ(data, "\xEF\xBB\xBF[sec]\nk=v\n\n");
    // crudini does not skip a byte-order mark in front of a section line: check the rest.
    write_file(td.file("nobom.ini"), data.substr(3));
    EXPECT_EQ(run("crudini --get " + shq(td.file("nobom.ini")) + " sec k"), "v\n");
    // A relative name in the working directory resolves too.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(td.path().c_str()), 0);
    s = ini_conf_load("rel.ini", 1);
    ASSERT_NE(s, nullptr);
    // The stored path is absolute: the relative name joined to the working directory.
    EXPECT_STREQ(static_cast<ini_conf *>(s)->path, td.file("rel.ini").c_str());
    ini_conf_free(s);
    ASSERT_EQ(chdir(cwd), 0);
    // A missing directory cannot be created into.
    EXPECT_EQ(ini_conf_load(td.file("nodir/x.ini").c_str(), 1), nullptr);
}

TEST(ini_conf, text_state_cannot_be_saved) {
    ini_text t("[a]\nk=v\n");
    // A state made from text has no path, so saving it returns -1.
    EXPECT_EQ(ini_conf_save(t.s), -1);
}

// An absent file is no fault (settings files are optional); one that is there and cannot be
// read is reported.
TEST(ini_conf, error_printer_reports_unreadable_files) {
    // Static so that the captureless lambda, which converts to a plain function pointer, can reach
    // it.
    static std::string seen;
    temp_dir td;
    ini_set_error_proc([](const char *text) { seen += text; });
    EXPECT_EQ(ini_conf_load("/no/such/dir/x.ini", 0), nullptr);
    EXPECT_EQ(seen, "");
    // A directory exists but cannot be read as a file, so the load fails and the printer receives
    // the cannot-open line.
    EXPECT_EQ(ini_conf_load(td.path().c_str(), 0), nullptr);
    // Reset before the check, so a failing check does not leave the printer set for later tests.
    ini_set_error_proc(nullptr);
    EXPECT_EQ(seen, "iniparser: cannot open " + td.path() + "\n");
}

TEST(ini_conf, dat_files_need_a_decoder) {
    temp_dir td;
    std::string path = td.file("c.dat");
    std::string plain = "[d]\nk=v\n";
    std::string coded;
    // Each byte of the text is XORed with one fixed byte; the decoder applies the same XOR to undo
    // it.
    for (char c : plain)
        coded += char(c ^ 0x5a);
    coded += char(0x5a); // the byte cut off after decoding
    write_file(path, coded);
    // With no decoder set, a .dat file does not load.
    EXPECT_EQ(ini_conf_load(path.c_str(), 0), nullptr);
    ini_conf_set_dat_decoder([](uint8_t *data, uint32_t len) -> int32_t {
        for (uint32_t i = 0; i < len; i++)
            data[i] ^= 0x5a;
        return 0;
    });
    void *s = ini_conf_load(path.c_str(), 0);
    // Cleared before the assert, so a failing check cannot leave the decoder set for other tests.
    ini_conf_set_dat_decoder(nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(ini_conf_get(s, "d", "k", nullptr), "v");
    ini_conf_free(s);
}

TEST(ini_dict, typed_reads_and_section_dump) {
    // Parses a buffer of known length straight into a dictionary, keyed as "section<TAB>key".
    dictionary *d = iniparser_load_all("[n]\nhex=0x10\noct=010\ndec=-7\nf=2.5\n"
                                       "t=Yes\nf0=false\nx=maybe\n",
                                       std::strlen("[n]\nhex=0x10\noct=010\ndec=-7\nf=2.5\n"
                                                   "t=Yes\nf0=false\nx=maybe\n"));
    ASSERT_NE(d, nullptr);
    // Integer reads take the base from the prefix: 0x10 is 16 and 010 is 8.
    EXPECT_EQ(ini_get_int(d, "n\thex", 0), 16);
    EXPECT_EQ(ini_get_int(d, "n\toct", 0), 8);
    EXPECT_EQ(ini_get_long(d, "n\tdec", 0), -7);
    EXPECT_EQ(ini_get_int(d, "n\tnone", 42), 42);
    EXPECT_DOUBLE_EQ(ini_get_double(d, "n\tf", 0), 2.5);
    EXPECT_EQ(ini_get_bool(d, "n\tt", -1), 1);
    EXPECT_EQ(ini_get_bool(d, "n\tf0", -1), 0);
    // A word that is neither true nor false gives the default.
    EXPECT_EQ(ini_get_bool(d, "n\tx", -1), -1);
    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    ini_dump_section(d, "n", fp, true);
    fclose(fp);
    // A section dump starts with a blank line and the header, then lists the keys in order.
    EXPECT_EQ(std::string(buf, len).substr(0, 13), "\n[n]\nhex=0x10");
    free(buf);
    ini_dict_free(d);
}

TEST(ini_conf, every_accepted_value_survives_save_and_load) {
    // Every text of up to three characters from those the format treats specially: what set
    // accepts must come back unchanged after a save and a load.
    const std::string alphabet = "a;#\"' \\=]\t";
    // Starting from the empty string, each pass extends the values of the previous length by one
    // character, giving 1 + 10 + 100 + 1000 = 1111 values.
    std::vector<std::string> values{""};
    for (size_t len = 1; len <= 3; len++) {
        std::vector<std::string> next;
        for (const auto &v : values)
            if (v.size() == len - 1)
                for (char c : alphabet)
                    next.push_back(v + c);
        values.insert(values.end(), next.begin(), next.end());
    }
    temp_dir td;
    std::string path = td.file("all.ini");
    void *s = ini_conf_load(path.c_str(), 1);
    ASSERT_NE(s, nullptr);
    std::vector<bool> accepted(values.size());
    size_t refused = 0;
    {
        log_capture cap;
        for (size_t i = 0; i < values.size(); i++) {
            std::string key = "k" + std::to_string(i);
            // Odd indexes go to the unnamed section and even ones to "sec", so both ways of
            // writing are used.
            accepted[i] = ini_conf_set(s, i % 2 ? "" : "sec", key.c_str(), values[i].c_str()) == 0;
            refused += !accepted[i];
        }
    }
    // Only values that need quotes and hold both quote characters are refused.
    EXPECT_GT(refused, 0u);
    // The refused share must stay under a tenth, which is 111 of the 1111 values.
    EXPECT_LT(refused, values.size() / 10);
    ASSERT_EQ(ini_conf_save(s), 0);
    ini_conf_free(s);
    s = ini_conf_load(path.c_str(), 0);
    ASSERT_NE(s, nullptr);
    for (size_t i = 0; i < values.size(); i++) {
        std::string key = "k" + std::to_string(i);
        const char *got = ini_conf_get(s, i % 2 ? "" : "sec", key.c_str(), "<absent>");
        if (accepted[i])
            EXPECT_EQ(std::string(got), values[i]) << "[" << values[i] << "]";
        else
            EXPECT_STREQ(got, "<absent>") << "[" << values[i] << "]";
    }
    ini_conf_free(s);
}

TEST(ini_conf, entries_that_would_not_read_back_are_refused) {
    struct entry {
        std::string section;
        const char *key;
        std::string value;
    };
    const std::string fits(1022 - 2, 'v'); // "k=" plus the value: the longest line read back
    // Each entry here would not read back. Some keys hold "=", edge spaces or a leading comment or
    // bracket, or are empty. Some sections hold "]" or edge spaces. Other cases are a value that
    // needs quotes but holds both quote characters, and lines over 1022 characters. fits plus "v"
    // gives "k=" plus 1021 = 1023 characters. The space-led value needs two quotes, so 2 + 1020 +
    // 2 = 1024. The long section gives 1023 characters with its brackets.
    const std::vector<entry> refused = {
        {"s", "a=b", "v"},
        {"s", " k", "v"},
        {"s", "k ", "v"},
        {"s", "#k", "v"},
        {"s", ";k", "v"},
        {"s", "[k", "v]"},
        {"s", "", "v"},
        {"a]b", "k", "v"},
        {" s", "k", "v"},
        {"s ", "k", "v"},
        {"s", "k", "x\"y'z;"},
        {"s", "k", fits + "v"},
        {"s", "k", " " + fits.substr(1)},
        {std::string(1021, 's'), "k", "v"},
    };
    ini_text t("[s]\nk=old\n");
    ASSERT_NE(t.s, nullptr);
    for (const auto &e : refused) {
        log_capture cap;
        EXPECT_EQ(ini_conf_set(t.s, e.section.c_str(), e.key, e.value.c_str()), -1)
            << "[" << e.section << "] [" << e.key << "] " << e.value.size();
        EXPECT_TRUE(cap.any_contains("cannot be saved as INI"));
    }
    // No refused set has changed the state.
    EXPECT_EQ(t.dump(), "[s]\nk=old\n\n");
    // The longest line that fits is accepted and reads back.
    ASSERT_EQ(ini_conf_set(t.s, "s", "k", fits.c_str()), 0);
    // A dump of the fitting value parses back to the same 1020 characters.
    ini_text back(t.dump());
    ASSERT_NE(back.s, nullptr);
    EXPECT_EQ(back.get("s", "k"), fits);
    // Renames are held to the same rules; the unnamed section cannot be renamed or named.
    log_capture cap;
    EXPECT_EQ(ini_conf_rename_key(t.s, "s", "k", "a=b"), -1);
    EXPECT_EQ(ini_conf_rename_key(t.s, "s", "k", "kk"), -1); // the longer line would not fit
    EXPECT_EQ(ini_conf_rename_section(t.s, "s", "x]y"), -1);
    EXPECT_EQ(ini_conf_rename_section(t.s, "s", ""), -1);
    // The unnamed section cannot be given a name, and no section can be renamed to the unnamed
    // one.
    EXPECT_EQ(ini_conf_rename_section(t.s, "", "named"), -1);
    EXPECT_EQ(t.get("s", "k"), fits);
    EXPECT_EQ(ini_conf_rename_section(t.s, "s", "t"), 0);
    EXPECT_EQ(t.get("t", "k"), fits);
}

// A file that loads saves and loads back to the same sections and keys: a section name the
// writer could not write back (a TAB joins section and key in the dictionary) is refused at
// load and at set time.
TEST(ini_conf, sections_that_cannot_be_saved_back_are_refused) {
    // A TAB in a section name makes the whole load fail, wherever the section stands and even with
    // spaces around the name.
    const char *texts[] = {"[b\tx]\nk=v\n", "[a]\nk=1\n[b\tx]\nk=v\n", "[ b\t\tx ]\n"};
    for (const char *t : texts) {
        log_capture cap;
        EXPECT_EQ(ini_conf_load_str(t), nullptr) << t;
        EXPECT_TRUE(cap.any_contains("section name cannot hold a TAB")) << t;
    }
    ini_text t("[a]\nk=1\n");
    ASSERT_NE(t.s, nullptr);
    log_capture cap;
    EXPECT_EQ(ini_conf_set(t.s, "b\tx", "k", "v"), -1);
    // ini_entry_unwritable names the part that cannot be written, here the section name.
    EXPECT_EQ(ini_entry_unwritable("b\tx", "k", "v"), std::string("section name"));
    EXPECT_EQ(t.dump(), "[a]\nk=1\n\n");
}

// What the reader takes but the writer could not write back stops the save instead of being
// written changed; "[]" is the unnamed section, with no header of its own.
TEST(ini_conf, loaded_entries_that_cannot_be_saved_stop_the_save) {
    {
        // The inline comment is cut off, and what remains ends in a backslash and holds both quote
        // characters, so no quoting can write it back.
        ini_text t("k=x'\"\\\\ # a value ending in a backslash with both quotes\n");
        ASSERT_NE(t.s, nullptr);
        EXPECT_EQ(t.get("", "k"), "x'\"\\\\");
        log_capture cap;
        // The dump returns NULL and logs the part that failed, instead of writing the value in a
        // changed form.
        EXPECT_EQ(ini_conf_dump(t.s), nullptr);
        EXPECT_TRUE(cap.any_contains("cannot be saved as INI (value quotes)"));
    }
    {
        // The key read from this line cannot be written back as a key name, so this dump fails
        // too.
        ini_text t("\t\xEF\xBB\xBF=c\n");
        ASSERT_NE(t.s, nullptr);
        log_capture cap;
        EXPECT_EQ(ini_conf_dump(t.s), nullptr);
        EXPECT_TRUE(cap.any_contains("(key name)"));
    }
    // Keys after "[]" join the unnamed section and are written first, with no header.
    ini_text t("[s]\na=1\n[]\nb=2\n");
    ASSERT_NE(t.s, nullptr);
    EXPECT_EQ(t.get("", "b"), "2");
    EXPECT_EQ(t.dump(), "b=2\n[s]\na=1\n\n");
}

// Values with a vertical tab or form feed at an edge are quoted by the writer and read back.
TEST(ini_conf, values_with_trimmed_edges_round_trip) {
    // Each value has an edge character that the reader trims from unquoted values, so the writer
    // must quote it for the value to come back.
    const char *values[] = {"\\\f", "/\f", "\va", "a\v", "\f\\", "x\t"};
    ini_text t("[s]\n");
    ASSERT_NE(t.s, nullptr);
    for (size_t i = 0; i < std::size(values); i++)
        ASSERT_EQ(ini_conf_set(t.s, "s", ("k" + std::to_string(i)).c_str(), values[i]), 0);
    // A plain key after them shows that the quoted lines do not swallow the next line.
    ASSERT_EQ(ini_conf_set(t.s, "s", "last", "kept"), 0);
    ini_text back(t.dump());
    ASSERT_NE(back.s, nullptr);
    for (size_t i = 0; i < std::size(values); i++)
        EXPECT_EQ(back.get("s", ("k" + std::to_string(i)).c_str()), values[i]) << i;
    EXPECT_EQ(back.get("s", "last"), "kept");
}

TEST(ini_conf, create_load_does_not_empty_an_unreadable_file) {
    temp_dir td;
    // A directory cannot be read as a file: it must not be taken for a new, empty one.
    std::string path = td.file("dir.ini");
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    // Create-load fails on a directory instead of treating it as a new, empty file.
    EXPECT_EQ(ini_conf_load(path.c_str(), 1), nullptr);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The directory is left in place.
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Many keys, some given twice and some in another section: each is listed once, in the order
// of its first line, and the listing keeps the unique flag for what its caller adds.
TEST(ini_conf, many_keys_are_listed_once_in_file_order) {
    constexpr int n = 50000;
    std::string text = "[s]\n";
    std::vector<std::string> want;
    for (int i = 0; i < n; i++) {
        want.push_back("k" + std::to_string(i));
        text += want.back() + "=v\n";
        // Every third key is repeated under the name k(i/2), which is already listed because i/2
        // is at most i, so the repeats never change the order.
        if (i % 3 == 0) text += "k" + std::to_string(i / 2) + "=again\n";
    }
    // k0 in another section must not appear in the list for "s".
    text += "[t]\nk0=other\n";
    ini_text t(text);
    ASSERT_NE(t.s, nullptr);
    str_vector *keys = ini_conf_keys(t.s, "s");
    ASSERT_NE(keys, nullptr);
    // The listing carries the unique flag.
    EXPECT_NE(keys->flags & STR_VECTOR_UNIQUE, 0u);
    // "k7" is already present, so with the flag set the push succeeds but adds nothing, as the
    // comparison with want shows.
    EXPECT_EQ(str_vector_push_back(keys, "k7"), 0);
    EXPECT_EQ(items(keys), want);
    EXPECT_EQ(items(ini_conf_sections(t.s)), (std::vector<std::string>{"s", "t"}));
}

// Inside a span whose owner has ended, reading a text and listing its keys stop: NULL, and the
// reading says ECANCELED.
TEST(ini_conf, reading_and_listing_stop_once_the_open_has_ended) {
    ini_text before("[s]\na=1\nb=2\n");
    ASSERT_NE(before.s, nullptr);
    // Inside the ended span a parse gives NULL with errno set to ECANCELED, and listing keys or
    // sections gives NULL.
    test_util::run_in_ended_span([&] {
        // errno is cleared first, so ECANCELED can only come from the call.
        errno = 0;
        EXPECT_EQ(ini_conf_load_str("[s]\na=1\n"), nullptr);
        EXPECT_EQ(errno, ECANCELED);
        EXPECT_EQ(ini_conf_keys(before.s, "s"), nullptr);
        EXPECT_EQ(ini_conf_sections(before.s), nullptr);
    });
    // Outside the span, the same calls read and list again.
    ini_text after("[s]\na=1\n");
    EXPECT_EQ(after.get("s", "a"), "1");
    EXPECT_EQ(items(ini_conf_keys(before.s, "s")), (std::vector<std::string>{"a", "b"}));
}
