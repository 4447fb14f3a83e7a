/*
 * Tests the format-independent conf layer over INI text and files. A context comes from conf_load,
 * conf_load_str or conf_create_load. It is read and changed through section/key calls or
 * "section:key" path calls, and conf_holder releases it through conf_free. The numbered-list
 * helpers keep values in keys "0", "1", ... of one section. The one-shot conf_file_* calls open a
 * file, read or update it, and close it in a single step. One test compares parsing with Python's
 * configparser, so it needs python3.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "libconf/conf/conf.h"
#include "libpal/env/os_mem.h"
#include "libpal/proc_test_util.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_vector.h"

using namespace proc_test;

namespace {

// Frees the context on scope exit, so each ASSERT that returns early still releases it; conf_free
// accepts NULL, so a failed load is fine here too.
struct conf_holder {
    conf_ctx *c;
    explicit conf_holder(conf_ctx *ctx) : c(ctx) {}
    ~conf_holder() { conf_free(c); }
};

// Parses the text with back-end type 0, the INI type that open_and_close expects to find in
// ops->type.
conf_ctx *from_text(const std::string &text) {
    return conf_load_str(text.c_str(), 0);
}

using test_util::items;

// Returns the value as a std::string and maps a NULL result to "<null>", so no std::string is ever
// built from a null pointer; a missing key yields CONF_NOT_EXIST_VAL itself.
std::string get(conf_ctx *c, const char *sec, const char *key) {
    const char *v = conf_get_string(c, sec, key, CONF_NOT_EXIST_VAL);
    return v ? v : "<null>";
}

// Shared INI text with a numeric port, a boolean, a size with a suffix, a key with an empty value
// and a key that holds a colon, spread over two sections.
const char *const fixture = "[ktbd]\n"
                            "nbd_server_port = 10809\n"
                            "nbd_readonly = yes\n"
                            "cache = 1.5M\n"
                            "empty =\n"
                            "a:b = colon key\n"
                            "\n"
                            "[log]\n"
                            "level = debug\n"
                            "file = /var/log/ktbd.log\n";

} // namespace

TEST(conf, open_and_close) {
    EXPECT_EQ(conf_load(nullptr), nullptr);
    EXPECT_EQ(conf_load("/tmp/x.txt"), nullptr); // no back end takes it
    EXPECT_EQ(conf_load("/no/such/dir/x.ini"), nullptr);
    // Type 7 selects no back end, so even valid text fails to load.
    EXPECT_EQ(conf_load_str("[a]\n", 7), nullptr);
    conf_holder h(from_text(fixture));
    ASSERT_NE(h.c, nullptr);
    EXPECT_EQ(h.c->ops->type, 0);
    EXPECT_EQ(conf_free(nullptr), 0);
}

TEST(conf, paths_split_at_tab_then_colon) {
    conf_holder h(from_text(fixture));
    ASSERT_NE(h.c, nullptr);
    // A path with no TAB splits at its first colon: section "ktbd", key "nbd_server_port".
    EXPECT_STREQ(conf_get_string_by_path(h.c, "ktbd:nbd_server_port", "d"), "10809");
    EXPECT_EQ(conf_get_int_by_path(h.c, "ktbd:nbd_server_port", 1), 10809);
    // Two colons: the key keeps the second.
    EXPECT_STREQ(conf_get_string_by_path(h.c, "ktbd:a:b", "d"), "colon key");
    // A TAB wins over a colon before it.
    ASSERT_EQ(conf_set_string(h.c, "x:y", "z", "tabbed"), 0);
    EXPECT_STREQ(conf_get_string_by_path(h.c, "x:y\tz", "d"), "tabbed");
    EXPECT_STREQ(conf_get_string_by_path(h.c, "nosep", "d"), "d");
    EXPECT_EQ(conf_get_int_by_path(h.c, "nosep", 5), 5);
    // With neither a TAB nor a colon there is no section, so getters return the default and
    // setters fail with -1.
    EXPECT_EQ(conf_set_string_by_path(h.c, "nosep", "v"), -1);
    EXPECT_EQ(conf_set_int_by_path(h.c, "nosep", 1), -1);
    ASSERT_EQ(conf_set_int_by_path(h.c, "new:num", -42), 0);
    EXPECT_EQ(get(h.c, "new", "num"), "-42");
    // "1.5M" is read as 1.5 × 1048576 = 1572864 bytes.
    EXPECT_EQ(conf_get_size_by_path(h.c, "ktbd:cache", 0), 1572864u);
    int32_t exists = -1;
    // exists reports whether the key was found: 1 here, and 0 for the path without a separator.
    EXPECT_TRUE(conf_get_bool_by_path(h.c, "ktbd:nbd_readonly", &exists, false));
    EXPECT_EQ(exists, 1);
    EXPECT_FALSE(conf_get_bool_by_path(h.c, "nosep", &exists, false));
    EXPECT_EQ(exists, 0);
}

TEST(conf, typed_getters) {
    conf_holder h(from_text(fixture));
    ASSERT_NE(h.c, nullptr);
    EXPECT_EQ(conf_get_int(h.c, "ktbd", "missing", 77), 77);
    EXPECT_EQ(conf_get_int(h.c, "ktbd", "empty", 77), 0); // the strict parser's answer
    EXPECT_EQ(conf_get_size(h.c, "ktbd", "missing", 9), 9u);
    ASSERT_EQ(conf_set_int(h.c, "ktbd", "n", 123), 0);
    EXPECT_EQ(get(h.c, "ktbd", "n"), "123");
    int32_t exists = -1;
    // A missing key returns the given default, true here, and sets exists to 0.
    EXPECT_TRUE(conf_get_bool(h.c, "ktbd", "missing", &exists, true));
    EXPECT_EQ(exists, 0);
}

TEST(conf, boolean_values) {
    int32_t exists = -1;
    EXPECT_TRUE(conf_get_boolean("yes", &exists, false));
    EXPECT_EQ(exists, 1);
    // Words are matched without regard to case, so "Off" is false.
    EXPECT_FALSE(conf_get_boolean("Off", &exists, true));
    EXPECT_EQ(exists, 1);
    // NULL and CONF_NOT_EXIST_VAL both mean absent: the default comes back and exists is set to 0.
    EXPECT_TRUE(conf_get_boolean(nullptr, &exists, true));
    EXPECT_EQ(exists, 0);
    EXPECT_FALSE(conf_get_boolean(CONF_NOT_EXIST_VAL, &exists, false));
    EXPECT_EQ(exists, 0);
    log_capture cap;
    // A word that is present but unknown counts as existing (exists is 1), returns the default and
    // logs a warning.
    EXPECT_TRUE(conf_get_boolean("maybe", &exists, true));
    EXPECT_EQ(exists, 1);
    EXPECT_TRUE(cap.any_contains("Invalid boolean value (maybe), default value returned"));
}

TEST(conf, sections_keys_and_matching) {
    conf_holder h(from_text("[a]\nk=1\n[b]\nk=2\n[c]\nk=3\n[ab]\nx=1\n"));
    ASSERT_NE(h.c, nullptr);
    // Sections are listed in file order.
    EXPECT_EQ(items(conf_get_sections(h.c)), (std::vector<std::string>{"a", "b", "c", "ab"}));
    EXPECT_EQ(items(conf_get_sections_match(h.c, "a")), (std::vector<std::string>{"a"}));
    // "|" separates alternatives and "*" matches any tail; results keep file order, so "ab" comes
    // after "c".
    EXPECT_EQ(items(conf_get_sections_match(h.c, "a*|c")),
              (std::vector<std::string>{"a", "c", "ab"}));
    EXPECT_EQ(items(conf_get_sections_match(h.c, "z")), (std::vector<std::string>{}));
    EXPECT_TRUE(conf_section_is_exist(h.c, "b"));
    // Section names are case-sensitive.
    EXPECT_FALSE(conf_section_is_exist(h.c, "B"));
    EXPECT_TRUE(conf_key_is_exist(h.c, "ab", "x"));
    EXPECT_FALSE(conf_key_is_exist(h.c, "a", "x"));
    EXPECT_EQ(conf_remove_key(h.c, "a", "k"), 0);
    EXPECT_EQ(conf_remove_section(h.c, "b"), 0);
    EXPECT_EQ(conf_rename_section(h.c, "c", "d"), 0);
    EXPECT_EQ(conf_rename_key(h.c, "d", "k", "kk"), 0);
    EXPECT_EQ(get(h.c, "d", "kk"), "3");
    // After "b" is removed and "c" is renamed to "d", "d" takes the place of "c" in the order.
    EXPECT_EQ(items(conf_get_sections(h.c)), (std::vector<std::string>{"a", "d", "ab"}));
}

TEST(conf, section_map) {
    conf_holder h(from_text("[s]\nx=1\ny=\n"));
    ASSERT_NE(h.c, nullptr);
    str_map *m = conf_get_section_map(h.c, "s");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count, 2u);
    EXPECT_STREQ(str_map_get(m, "x"), "1");
    // A key with no value maps to an empty string.
    EXPECT_STREQ(str_map_get(m, "y"), "");
    str_map_free(m);
    // A missing section yields an empty map rather than NULL, so the map must still be freed.
    m = conf_get_section_map(h.c, "none");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count, 0u);
    str_map_free(m);
}

TEST(conf, numbered_lists) {
    conf_holder h(from_text("[l]\n0=a\n1=b\n2=c\n3=d\n4=e\nname=keep\n"));
    ASSERT_NE(h.c, nullptr);
    EXPECT_EQ(items(conf_get_list_string(h.c, "l")),
              (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    const char *three[] = {"x", "y", "z", nullptr};
    // Writing three values over five replaces keys 0 to 2 and drops keys 3 and 4; the non-numeric
    // key "name" is left alone.
    ASSERT_EQ(conf_set_list_string(h.c, "l", three), 0);
    // New keys take the first free slots from the used count on.
    EXPECT_EQ(items(conf_get_keys(h.c, "l")), (std::vector<std::string>{"0", "1", "2", "name"}));
    EXPECT_EQ(items(conf_get_list_string(h.c, "l")), (std::vector<std::string>{"x", "y", "z"}));
    // Appends "w" under key 3, the next free index.
    ASSERT_EQ(conf_list_add(h.c, "l", "w"), 0);
    ASSERT_EQ(conf_list_add(h.c, "l", "x"), 0); // already there
    EXPECT_EQ(items(conf_get_list_string(h.c, "l")),
              (std::vector<std::string>{"x", "y", "z", "w"}));
    // Removing a value that is not in the list succeeds and changes nothing.
    ASSERT_EQ(conf_list_remove(h.c, "l", "nothere"), 0);
    EXPECT_EQ(items(conf_get_list_string(h.c, "l")).size(), 4u);
    // Removing "y", stored under key 1, repacks the rest as x, z, w under keys 0, 1, 2, so key 3
    // no longer exists.
    ASSERT_EQ(conf_list_remove(h.c, "l", "y"), 0);
    EXPECT_EQ(items(conf_get_list_string(h.c, "l")), (std::vector<std::string>{"x", "z", "w"}));
    EXPECT_EQ(get(h.c, "l", "3"), CONF_NOT_EXIST_VAL);
    EXPECT_EQ(get(h.c, "l", "name"), "keep");
}

TEST(conf, list_remove_with_duplicates_leaves_no_stale_key) {
    conf_holder h(from_text("[l]\n0=a\n1=a\n2=b\n3=\n"));
    ASSERT_NE(h.c, nullptr);
    // Empty and duplicate values are skipped.
    EXPECT_EQ(items(conf_get_list_string(h.c, "l")), (std::vector<std::string>{"a", "b"}));
    // The list is rewritten from its deduplicated values, so after "b" is removed only key 0
    // remains; the second "a" and the empty key 3 go as well.
    ASSERT_EQ(conf_list_remove(h.c, "l", "b"), 0);
    EXPECT_EQ(items(conf_get_keys(h.c, "l")), (std::vector<std::string>{"0"}));
    EXPECT_EQ(items(conf_get_list_string(h.c, "l")), (std::vector<std::string>{"a"}));
}

TEST(conf, list_limit) {
    conf_holder h(from_text("[l]\n"));
    ASSERT_NE(h.c, nullptr);
    // One value more than CONF_LIST_MAX, named v0, v1, ..., so the value under each index can be
    // recognised.
    std::vector<std::string> vals(CONF_LIST_MAX + 1, "v");
    for (size_t i = 0; i < vals.size(); i++)
        vals[i] += std::to_string(i);
    std::vector<const char *> ptrs;
    for (auto &v : vals)
        ptrs.push_back(v.c_str());
    ptrs.push_back(nullptr);
    log_capture cap;
    // The set fails as a whole, but the values before the limit stay written: key 65535 holds
    // v65535 and key 65536 is absent.
    EXPECT_EQ(conf_set_list_string(h.c, "l", ptrs.data()), -1);
    EXPECT_TRUE(cap.any_contains("val_zz is too long, max 65536"));
    EXPECT_EQ(get(h.c, "l", "65535"), "v65535");
    EXPECT_EQ(get(h.c, "l", "65536"), CONF_NOT_EXIST_VAL);
}

TEST(conf, dump_and_print) {
    conf_holder h(from_text("[a]\nk=v\n"));
    char *t = conf_dump(h.c);
    ASSERT_NE(t, nullptr);
    // Each section is followed by a blank line.
    EXPECT_STREQ(t, "[a]\nk=v\n\n");
    os_free(t);
    EXPECT_EQ(conf_print(h.c), 0);
    // Printing a NULL context fails with -1, unlike conf_free, which returns 0 for NULL.
    EXPECT_EQ(conf_print(nullptr), -1);
}

TEST(conf, fixture_matches_configparser) {
    temp_dir td;
    std::string path = td.file("ktbd.ini");
    write_file(path, fixture);
    conf_holder h(conf_load(path.c_str()));
    ASSERT_NE(h.c, nullptr);
    std::string ours;
    for (const auto &sec : items(conf_get_sections(h.c))) {
        for (const auto &key : items(conf_get_keys(h.c, sec.c_str())))
            ours += sec + "|" + key + "|" + get(h.c, sec.c_str(), key.c_str()) + "\n";
    }
    // configparser is set up to match the INI reader. It uses no interpolation, allows repeated
    // sections and treats ";" and "#" as inline comments. Only "=" is a delimiter, so "a:b" stays
    // one key. optionxform=str keeps the case of keys.
    std::string py = "import configparser,sys\n"
                     "c=configparser.ConfigParser(interpolation=None,strict=False,"
                     "inline_comment_prefixes=(';','#'),delimiters=('=',))\n"
                     "c.optionxform=str\n"
                     "c.read(sys.argv[1],encoding='utf-8-sig')\n"
                     "for s in c.sections():\n"
                     "    for k,v in c.items(s): print(s+'|'+k+'|'+v)\n";
    // Both sides print section|key|value lines in order, so any difference in parsing shows up as
    // a string mismatch.
    EXPECT_EQ(ours, run("python3 -c " + shq(py) + " " + shq(path)));
}

TEST(conf, one_shot_file_operations) {
    temp_dir td;
    std::string dst = td.file("dst.ini"), src = td.file("src.ini");
    write_file(dst, "# mine\n[s]\na = 1\nb = 2\n[t]\nc = 3\n");
    write_file(src, "[s]\nb = 20\nz = 9\n[t]\nc =\n[u]\nq = 1\n");
    char out[64];
    // On success the value is copied into out.
    EXPECT_EQ(conf_file_get_string(dst.c_str(), "s:a", "def", out, sizeof out), 0);
    EXPECT_STREQ(out, "1");
    // A missing file returns -1 and leaves the default in out.
    EXPECT_EQ(conf_file_get_string(td.file("none.ini").c_str(), "s:a", "def", out, sizeof out), -1);
    EXPECT_STREQ(out, "def");
    EXPECT_EQ(conf_file_get_int(dst.c_str(), "t:c", 0), 3);
    EXPECT_EQ(conf_file_get_int(td.file("none.ini").c_str(), "t:c", 5), 5);
    // The update copies into dst only values for keys that dst already has: "b" becomes 20 and "c"
    // becomes empty, while "z" and section "u" are not added.
    EXPECT_EQ(conf_file_update(dst.c_str(), src.c_str()), 0);
    conf_holder h(conf_load(dst.c_str()));
    ASSERT_NE(h.c, nullptr);
    EXPECT_EQ(get(h.c, "s", "a"), "1");
    EXPECT_EQ(get(h.c, "s", "b"), "20");
    EXPECT_EQ(get(h.c, "s", "z"), CONF_NOT_EXIST_VAL);
    EXPECT_EQ(get(h.c, "t", "c"), "");
    EXPECT_FALSE(conf_section_is_exist(h.c, "u"));
    // The save writes a three-byte byte-order mark first, and the original comment follows it.
    EXPECT_EQ(read_file(dst).substr(3, 7), "# mine\n");
    // A missing destination or a missing source fails with -1.
    EXPECT_EQ(conf_file_update(td.file("none.ini").c_str(), src.c_str()), -1);
    EXPECT_EQ(conf_file_update(dst.c_str(), td.file("none.ini").c_str()), -1);
}

TEST(conf, file_update_reports_a_failed_save) {
    temp_dir td;
    // The temporary file beside a name this long would be too long a name: the save fails.
    std::string dst = td.file(std::string(250, 'd') + ".ini"), src = td.file("src.ini");
    const std::string before = "[s]\nb = 2\n";
    write_file(dst, before);
    write_file(src, "[s]\nb = 20\n");
    EXPECT_EQ(conf_file_update(dst.c_str(), src.c_str()), -1);
    // The failed save leaves the destination file exactly as it was.
    EXPECT_EQ(read_file(dst), before);
}

TEST(conf, create_load_new_file_and_save) {
    temp_dir td;
    std::string path = td.file("kt_proxy.ini");
    // A plain load does not create a missing file; conf_create_load does, and conf_save then
    // writes it.
    EXPECT_EQ(conf_load(path.c_str()), nullptr);
    conf_holder h(conf_create_load(path.c_str()));
    ASSERT_NE(h.c, nullptr);
    // The value holds both comment characters and a trailing space, so it reads back unchanged
    // only if the writer quotes it.
    ASSERT_EQ(conf_set_string(h.c, "proxy", "pwd", "p;w#d "), 0);
    ASSERT_EQ(conf_save(h.c), 0);
    conf_holder r(conf_load(path.c_str()));
    ASSERT_NE(r.c, nullptr);
    EXPECT_EQ(get(r.c, "proxy", "pwd"), "p;w#d ");
    EXPECT_EQ(conf_save(nullptr), -1);
}
