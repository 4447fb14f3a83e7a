// The JSON path filter against jq: each path of the table is answered as jq answers the
// equivalent filter (strings bare, other values compact, one match a line); then the errors,
// the map and member helpers, and standard input.
#include <cstring>
#include <fcntl.h>
#include <json-c/json.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "jsonfilter/json_path/jp_lex.h"
#include "jsonfilter/json_path/jp_parse.h"
#include "jsonfilter/json_path/json_filter.h"
#include "libpal/env/os_mem.h"
#include "libpal/string/str_map.h"

namespace {

using test_util::log_capture;

const char *kDoc = R"({"ver":"1.0",
 "dev":[{"name":"a","size":"1G","type":"zero","n":1,"flag":true,"path":"/dev/x"},
        {"name":"b","size":"2M","type":"bad_zero","n":3000000000,"flag":false,
         "tags":["x","y"],"sub":{"k":"v"},"neg":-5000000000}],
 "map":{"p":"/a/b","q":2,"r":1.5,"s":null,"t":[1,{"u":"w"}]},
 "esc":"a\u00e9\/b \"q\"","cmp":[{"s":"10"},{"s":"9"},{"s":"abc"}]})";

std::string answer(const char *path) {
    json_object *doc = json_tokener_parse(kDoc);
    char *t = filter_json(doc, path, 1000);
    std::string s = t ? t : "<none>";
    os_free(t);
    json_object_put(doc);
    return s;
}

// Pipes the same document through jq. -r prints strings bare, -c prints other values compact, and
// each match goes on its own line. Trailing whitespace is trimmed, so jq's last newline does not
// count against the filter's text.
std::string jq(const std::string &filter) {
    int st = 0;
    std::string out = test_util::rtrim(test_util::run(
        "printf '%s' " + test_util::shq(kDoc) + " | jq -r -c " + test_util::shq(filter), &st));
    EXPECT_EQ(st, 0) << filter;
    return out.empty() ? "<none>" : out;
}

// A path and a jq filter that must print the same text for kDoc.
struct path_case {
    const char *path;
    const char *jq;
};

// Where jq prints null for a missing member, the filter adds "| values" or "empty", because the
// path filter gives nothing there. For example, .dev[2].name gives null in jq, but $.dev[2] is
// past the two-element array. In the neg case, dev[0] has no neg; jq orders null below every
// number, so without "!= null" it would print null for it.
const path_case kCases[] = {
    {"$.ver", ".ver"},
    {"$.dev[1].name", ".dev[1].name"},
    {"$.dev[-1].name", ".dev[-1].name"},
    {"$.dev[-2].name", ".dev[-2].name"},
    {"$.dev[2].name", ".dev[2] | values | .name"},
    {"$.dev[-3].name", "empty"},
    {"$.dev[0]", ".dev[0]"},
    {"$.dev[*].name", ".dev[].name"},
    {"$.dev.*.type", ".dev[].type"},
    {"$.dev[0,1].size", ".dev[0,1].size"},
    {"$.dev[@.name='b'].size", ".dev[] | select(.name==\"b\") | .size"},
    {"$.dev[@.name=\"a\"].path", ".dev[] | select(.name==\"a\") | .path"},
    {"$.dev[@.name!='a'].name", ".dev[] | select(.name!=\"a\") | .name"},
    {"$.dev[@.n>2000000000].name", ".dev[] | select(.n>2000000000) | .name"},
    {"$.dev[@.n<=1].name", ".dev[] | select(.n<=1) | .name"},
    {"$.dev[@.neg<-4294967296].neg",
     ".dev[] | select(.neg? < -4294967296 and .neg != null) | .neg"},
    {"$.dev[@.n~'^30'].name", ".dev[] | select(.n|tostring|test(\"^30\")) | .name"},
    {"$.dev[@.name~/^B$/i].name", ".dev[] | select(.name|test(\"^B$\";\"i\")) | .name"},
    {"$.dev[@.type~/zero$/ && @.n<10].name",
     ".dev[] | select((.type|test(\"zero$\")) and .n<10) | .name"},
    {"$.dev[@.name='a' || @.name='b'].type",
     ".dev[] | select(.name==\"a\" or .name==\"b\") | .type"},
    {"$.dev[@.flag=true].name", ".dev[] | select(.flag==true) | .name"},
    {"$.dev[@.flag~'fal'].name", ".dev[] | select(.flag|tostring|test(\"fal\")) | .name"},
    {"$.dev[!@.tags].name", ".dev[] | select(has(\"tags\")|not) | .name"},
    {"$.dev[!(@.n>5 || @.flag=true)].name", "empty"},
    {"$.dev[@.tags].tags[1]", ".dev[] | select(has(\"tags\")) | .tags[1]"},
    {"$.dev[@.sub.k='v'].sub", ".dev[] | select(.sub.k==\"v\") | .sub"},
    {"$.dev[@.n='1'].name", ".dev[] | select(.n==\"1\") | .name"},
    {"$.dev[$.ver='1.0'].name", ". as $r | .dev[] | select($r.ver==\"1.0\") | .name"},
    {"$.map", ".map"},
    {"$.map.*", ".map[]"},
    {"$.map['p','q']", ".map | to_entries[] | select(.key==\"p\" or .key==\"q\") | .value"},
    {"$.map.t[1].u", ".map.t[1].u"},
    {"$.map.s", ".map.s"},
    {"$.esc", ".esc"},
    {"$.cmp[@.s>'9'].s", ".cmp[] | select(.s>\"9\") | .s"},
    {"$.cmp[@.s<'9'].s", ".cmp[] | select(.s<\"9\") | .s"},
    {"$.nothing", ".nothing | values"},
    {"$", "."},
    {"name = $.dev[0].name", ".dev[0].name"},
};

TEST(JsonPathJq, TableMatchesJq) {
    // The path is streamed on failure so the failing row is named.
    for (const auto &c : kCases)
        EXPECT_EQ(answer(c.path), jq(c.jq)) << c.path;
}

// json_filter_get returns only the first match: "$.dev[*].name" matches a and b but yields "a".
// The 3000000000 number comes back as its full decimal text, and a path past the array yields
// null.
TEST(JsonPathJq, FirstMatchOnly) {
    json_filter *f = json_filter_open_string(kDoc);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(json_filter_get(f, "$.dev[*].name"), "a");
    EXPECT_STREQ(json_filter_get(f, "$.dev[1].n"), "3000000000");
    EXPECT_STREQ(json_filter_get(f, "$.map.p"), "/a/b");
    EXPECT_EQ(json_filter_get(f, "$.dev[2].name"), nullptr);
    json_filter_destroy(f);
}

TEST(JsonPathErrors, BadPathsLogTheirCode) {
    struct {
        const char *path;
        int32_t code;
    } cases[] = {
        {"$.dev['a", JP_ERR_QUOTE},   {"$.dev[#]", JP_ERR_CHAR},
        {"$.dev[-]", JP_ERR_NUMBER},  {"$.dev[99999999999999999999]", JP_ERR_NUMBER},
        {"$.dev[", JP_ERR_SYNTAX},    {"$.dev]", JP_ERR_SYNTAX},
        {"dev.name", JP_ERR_SYNTAX},  {"$.", JP_ERR_SYNTAX},
        {"$.dev[1]]", JP_ERR_SYNTAX}, {"$ & $", JP_ERR_CHAR},
    };
    json_filter *f = json_filter_open_string(kDoc);
    ASSERT_NE(f, nullptr);
    // Each malformed path must fail and log exactly its own code, ending in a newline so that one
    // code cannot match the prefix of a longer one.
    for (const auto &c : cases) {
        if (!c.code) continue;
        log_capture cap;
        EXPECT_EQ(json_filter_get(f, c.path), nullptr) << c.path;
        EXPECT_TRUE(cap.has_text("jp_parse error_code=" + std::to_string(c.code) + "\n")) << c.path;
    }
    // Labels may be 127 characters; 128 fails with JP_ERR_LABEL_LONG. Quoted text at 128
    // characters fails likewise.
    std::string long_label = "$." + std::string(128, 'x');
    std::string ok_label = "$." + std::string(127, 'x');
    jp_expr e;
    EXPECT_EQ(jp_parse(long_label.c_str(), e), JP_ERR_LABEL_LONG);
    EXPECT_EQ(jp_parse(ok_label.c_str(), e), 0);
    std::string long_text = "$['" + std::string(128, 'x') + "']";
    EXPECT_EQ(jp_parse(long_text.c_str(), e), JP_ERR_TEXT_LONG);
    // One parenthesis level beyond JP_DEPTH_MAX, wrapped around a single literal, must be refused
    // rather than recursed into.
    std::string deep =
        "$[" + std::string(JP_DEPTH_MAX + 1, '(') + "1" + std::string(JP_DEPTH_MAX + 1, ')') + "]";
    EXPECT_EQ(jp_parse(deep.c_str(), e), JP_ERR_DEPTH);
    // A failed query leaves the filter usable.
    EXPECT_STREQ(json_filter_get(f, "$.dev[0].name"), "a");
    json_filter_destroy(f);
}

// For every malformed document, both entry points return null and each logs its own message. The
// cases are empty text, unclosed objects and arrays, a missing value, trailing text after a whole
// value, and a cut-short literal.
TEST(JsonPathErrors, BadDocuments) {
    for (const char *bad : {"", "{", "{\"a\":}", "[1,2", "{} x", "nul"}) {
        log_capture cap;
        EXPECT_EQ(json_filter_open_string(bad), nullptr) << bad;
        EXPECT_TRUE(cap.has_fmt("parse_json Failed error: %s\n")) << bad;
        log_capture cap2;
        EXPECT_EQ(json_get_val(bad, "$"), nullptr);
        EXPECT_TRUE(cap2.has_fmt("Failed to parse json data: %s\n")) << bad;
    }
    // The matched object comes back as compact JSON text with its "/" left unescaped.
    char *v = json_get_val("[1, 2, {\"a\": \"x/y\"}]", "$[2]");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "{\"a\":\"x/y\"}");
    os_free(v);
}

// Quoted names take escapes: hex \x2f is '/', \101 is octal for 'A', \' closes nothing inside
// single quotes, and double quotes accept \n too.
TEST(JsonPathText, EscapesInQuotedText) {
    const char *doc = R"({"a/b":1,"t\tx":2,"\u00e9":3,"A":4,"q'":5,"nl\n":6})";
    struct {
        const char *path;
        const char *want;
    } cases[] = {
        {"$['a\\x2fb']", "1"}, {"$['t\\tx']", "2"}, {"$['\\u00e9']", "3"},
        {"$['\\101']", "4"},   {"$['q\\'']", "5"},  {"$[\"nl\\n\"]", "6"},
    };
    json_object *d = json_tokener_parse(doc);
    ASSERT_NE(d, nullptr);
    for (const auto &c : cases) {
        char *t = filter_json(d, c.path, 10);
        EXPECT_EQ(std::string(t ? t : "<none>"), c.want) << c.path;
        os_free(t);
    }
    json_object_put(d);
}

// Patterns between slashes take trailing flag letters. Quoted text after ~ is also compiled as a
// pattern, so '[' fails to compile.
TEST(JsonPathText, RegexFlags) {
    json_object *d = json_tokener_parse(R"({"v":[{"s":"ab\ncd"},{"s":"XY"},{"s":"a+b"}]})");
    struct {
        const char *path;
        const char *want;
    } cases[] = {
        {"$.v[@.s~/^cd/].s", "ab\ncd"},  // newline-sensitive by default
        {"$.v[@.s~/^cd/s].s", "<none>"}, // s: ^ only at the start
        {"$.v[@.s~/xy/].s", "<none>"},      {"$.v[@.s~/xy/i].s", "XY"},
        {"$.v[@.s~/a+b/].s", "a+b"},        // basic syntax: + is literal
        {"$.v[@.s~/^a+b$/se].s", "<none>"}, // extended: + repeats
        {"$.v[@.s~'['].s", "<none>"},       // a pattern that does not compile is false
        {"$.v[/Y$/~@.s].s", "XY"},          // a left pattern matches the right text
    };
    for (const auto &c : cases) {
        char *t = filter_json(d, c.path, 10);
        EXPECT_EQ(std::string(t ? t : "<none>"), c.want) << c.path;
        os_free(t);
    }
    json_object_put(d);
}

// Each table path is printed by jp_expr_text and parsed again. The printed text must print back
// unchanged and must answer exactly as the original path does, so printing loses nothing the
// filter uses.
TEST(JsonPathText, ParsedPathsPrintBack) {
    for (const auto &c : kCases) {
        jp_expr a, b;
        ASSERT_EQ(jp_parse(c.path, a), 0) << c.path;
        std::string t = jp_expr_text(a);
        ASSERT_EQ(jp_parse(t.c_str(), b), 0) << t;
        EXPECT_EQ(jp_expr_text(b), t);
        EXPECT_EQ(answer(t.c_str()), answer(c.path)) << t;
    }
}

// Map values are JSON text, not bare strings: a string keeps its quotes, null is "null", and an
// array is compact. A target that is not an object, whether a string, an array or missing, gives
// null.
TEST(JsonPathMap, MembersAsJsonText) {
    json_filter *f = json_filter_open_string(kDoc);
    ASSERT_NE(f, nullptr);
    str_map *m = json_filter_get_map(f, "$.map");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(str_map_get(m, "p"), "\"/a/b\"");
    EXPECT_STREQ(str_map_get(m, "q"), "2");
    EXPECT_STREQ(str_map_get(m, "s"), "null");
    EXPECT_STREQ(str_map_get(m, "t"), "[1,{\"u\":\"w\"}]");
    str_map_free(m);
    EXPECT_EQ(json_filter_get_map(f, "$.ver"), nullptr);
    EXPECT_EQ(json_filter_get_map(f, "$.dev"), nullptr);
    EXPECT_EQ(json_filter_get_map(f, "$.none"), nullptr);
    json_filter_destroy(f);

    // json_obj_get_str_def gives strings bare and other values as compact JSON. The default is
    // used only when the key is absent.
    json_object *o = json_tokener_parse(R"({"s":"x/y","n":3000000000,"o":{"a":[]}})");
    EXPECT_STREQ(json_obj_get_str_def(o, "s", "d"), "x/y");
    EXPECT_STREQ(json_obj_get_str_def(o, "n", "d"), "3000000000");
    EXPECT_STREQ(json_obj_get_str_def(o, "o", "d"), "{\"a\":[]}");
    EXPECT_STREQ(json_obj_get_str_def(o, "z", "d"), "d");
    json_object_put(o);
}

TEST(JsonPathFile, FileAndStandardInput) {
    test_util::temp_dir dir;
    std::string p = dir.file("d.json");
    test_util::write_all(p, kDoc);
    json_filter *f = json_filter_open_file(p.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(json_filter_get(f, "$.dev[-1].name"), "b");
    json_filter_destroy(f);
    // A file that does not exist gives null rather than an empty filter.
    EXPECT_EQ(json_filter_open_file(dir.file("none.json").c_str()), nullptr);

    // A document longer than one read piece, from standard input.
    std::string big = "{\"pad\":\"" + std::string(1000, 'p') + "\",\"k\":7}";
    test_util::write_all(dir.file("big.json"), big);
    // json_filter_open_string(nullptr) reads standard input, so stdin is pointed at the file
    // through dup2. It is restored before any ASSERT, because a failing ASSERT returns at once and
    // would leave later tests reading this file.
    int saved = dup(STDIN_FILENO);
    int fd = open(dir.file("big.json").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    dup2(fd, STDIN_FILENO);
    close(fd);
    f = json_filter_open_string(nullptr);
    dup2(saved, STDIN_FILENO);
    close(saved);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(json_filter_get(f, "$.k"), "7");
    json_filter_destroy(f);
}

} // namespace
