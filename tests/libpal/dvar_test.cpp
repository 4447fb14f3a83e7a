// Typed values and the registries of settable variables, functions and show items.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "common/test_util.h"
#include "libpal/env/os_mem.h"
#include "libpal/string/str_vector.h"
#include "libpal/value/dvar.h"
#include "libpal/value/fvar.h"
#include "libpal/value/rvar.h"
#include "libpal/value/value2.h"

namespace {

using test_util::run;

// Copies a string allocated by the library and frees it with os_free. A null becomes the text
// "(null)", so the comparison fails readably instead of crashing.
std::string take(char *heap) {
    std::string s = heap ? heap : "(null)";
    os_free(heap);
    return s;
}

// A zeroed value2 with only its type set, for type cases that no constructor covers.
value2 make(int32_t type) {
    value2 v{};
    v.val_type = type;
    return v;
}

// Starts at 1 and is bound through value2_i32_ptr, so a failed set can be seen to leave it at 1.
std::atomic<int32_t> g_readonly{1};
char g_text[64] = "hello";

// Rejects values of 64 or more characters, writing a message into err. Anything shorter is copied
// into g_text.
int text_set(const char *value, char *err) {
    if (strlen(value) >= sizeof(g_text)) {
        snprintf(err, DVAR_ERR_SIZE, "too long");
        return -1;
    }
    strcpy(g_text, value);
    return 0;
}
int text_get(char *out) {
    snprintf(out, DVAR_OUT_SIZE, "%s", g_text);
    return 0;
}

} // namespace

TEST(Value2, SetAndGetText) {
    value2 v = value2_i32_str(7);
    char buf[32];
    ASSERT_EQ(value2_get_str(&v, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "7");
    // Spaces around the number are accepted.
    EXPECT_EQ(value2_set_str(&v, " -42 "), 0);
    value2_get_str(&v, buf, sizeof(buf));
    EXPECT_STREQ(buf, "-42");
    // Bad text and out-of-range values fail and keep the value.
    for (const char *bad : {"x", "", "12x", "2147483648", "-2147483649", "+-1", "1.5"}) {
        EXPECT_EQ(value2_set_str(&v, bad), -1) << bad;
        value2_get_str(&v, buf, sizeof(buf));
        EXPECT_STREQ(buf, "-42") << bad;
    }
    EXPECT_EQ(value2_set_str(&v, nullptr), -1);
    // INT32_MIN is accepted, while "-2147483649" just past it is rejected above.
    EXPECT_EQ(value2_set_str(&v, "-2147483648"), 0);

    std::atomic<int32_t> target{5};
    // The pointer form reads and writes the atomic itself, and a rejected text leaves it
    // unchanged.
    value2 p = value2_i32_ptr(&target);
    EXPECT_EQ(value2_set_str(&p, "0"), 0);
    EXPECT_EQ(target.load(), 0);
    EXPECT_EQ(value2_set_str(&p, "x"), -1);
    EXPECT_EQ(target.load(), 0);
    value2_get_str(&p, buf, sizeof(buf));
    EXPECT_STREQ(buf, "0");

    value2 other = make(VALUE2_I64);
    // An I64 value has no text form here, so both set and get fail.
    EXPECT_EQ(value2_set_str(&other, "1"), -1);
    EXPECT_EQ(value2_get_str(&other, buf, sizeof(buf)), -1);
}

TEST(Value2, NumericGetters) {
    value2 v = make(VALUE2_I32);
    v.data.i32 = -1;
    // -1 widens to UINT64_MAX for the unsigned getter and stays -1 for the signed one.
    EXPECT_EQ(value2_get_u64(&v), UINT64_MAX);
    EXPECT_EQ(value2_get_i64(&v), -1);
    v = make(VALUE2_U32);
    v.data.u32 = 0xFFFFFFFFu;
    EXPECT_EQ(value2_get_u64(&v), 0xFFFFFFFFull);
    EXPECT_EQ(value2_get_i64(&v), 0xFFFFFFFFll);
    v = make(VALUE2_DOUBLE);
    v.data.d = 1500.7;
    // The double is truncated toward zero, so 1500.7 becomes 1500.
    EXPECT_EQ(value2_get_u64(&v), 1500u);
    EXPECT_DOUBLE_EQ(value2_get_double(&v), 1500.7);
    v.data.d = 1e300; // clamped rather than undefined
    EXPECT_EQ(value2_get_u64(&v), UINT64_MAX);
    EXPECT_EQ(value2_get_i64(&v), INT64_MAX);
    v = make(VALUE2_I32_STR);
    // An I32_STR value gives UINT64_MAX and -1 from the numeric getters.
    EXPECT_EQ(value2_get_u64(&v), UINT64_MAX);
    EXPECT_EQ(value2_get_double(&v), -1);
}

TEST(Value2, Minus) {
    value2 v = make(VALUE2_I32);
    v.data.i32 = -5;
    // Negates in place. Negating -5 or -2.5 returns -2, and negating 5 returns 0.
    EXPECT_EQ(value2_minus(&v), -2);
    EXPECT_EQ(v.data.i32, 5);
    EXPECT_EQ(value2_minus(&v), 0);
    EXPECT_EQ(v.data.i32, -5);
    v.data.i32 = INT32_MIN;
    // INT32_MIN and INT64_MIN have no positive counterpart, so they are left as they are while -2
    // is still returned.
    EXPECT_EQ(value2_minus(&v), -2);
    EXPECT_EQ(v.data.i32, INT32_MIN);
    v = make(VALUE2_I64);
    v.data.i64 = INT64_MIN;
    EXPECT_EQ(value2_minus(&v), -2);
    EXPECT_EQ(v.data.i64, INT64_MIN);
    v = make(VALUE2_U32);
    v.data.u32 = 1;
    // An unsigned value wraps, so 1 becomes 0xFFFFFFFF.
    EXPECT_EQ(value2_minus(&v), 0);
    EXPECT_EQ(v.data.u32, 0xFFFFFFFFu);
    v = make(VALUE2_DOUBLE);
    v.data.d = -2.5;
    EXPECT_EQ(value2_minus(&v), -2);
    EXPECT_EQ(v.data.d, 2.5);
    v = make(VALUE2_I32_STR);
    EXPECT_EQ(value2_minus(&v), -1);
}

TEST(Dvar, AddSetGetAndErrors) {
    dvar_mgr *m = dvar_mgr_new();
    ASSERT_NE(m, nullptr);
    static dvar_item ro = {.name = "nbd_readonly_flag",
                           .kind = DVAR_KIND_ENUM,
                           .reserved = 0,
                           .range = "0|1",
                           .desc = "read-only exports",
                           .set = nullptr,
                           .get = nullptr,
                           .value = value2_i32_ptr(&g_readonly)};
    static dvar_item ro2 = ro;
    static dvar_item text = {.name = "text",
                             .kind = 0,
                             .reserved = 0,
                             .range = "any",
                             .desc = "a text",
                             .set = text_set,
                             .get = text_get,
                             .value = {}};
    static dvar_item none = {.name = "none",
                             .kind = 0,
                             .reserved = 0,
                             .range = nullptr,
                             .desc = nullptr,
                             .set = nullptr,
                             .get = nullptr,
                             .value = {}};
    static dvar_item num = {.name = "num",
                            .kind = 0,
                            .reserved = 0,
                            .range = "int",
                            .desc = "a number",
                            .set = nullptr,
                            .get = nullptr,
                            .value = value2_i32_str(0)};
    EXPECT_EQ(dvar_mgr_add(m, &ro), 0);
    // ro2 copies ro's name, so it is refused and ro stays registered.
    EXPECT_EQ(dvar_mgr_add(m, &ro2), -1); // the name exists: the first item stays
    EXPECT_EQ(dvar_mgr_add(m, &text), 0);
    // An item with no set or get callback and an empty value is refused and never becomes visible.
    EXPECT_EQ(dvar_mgr_add(m, &none), -1);
    EXPECT_EQ(dvar_mgr_add(m, &num), 0);
    EXPECT_EQ(dvar_mgr_exists(m, "text"), 1);
    EXPECT_EQ(dvar_mgr_exists(m, "none"), 0);

    char err[DVAR_ERR_SIZE];
    EXPECT_EQ(dvar_mgr_set(m, "nbd_readonly_flag", "0", err), 0);
    EXPECT_EQ(g_readonly.load(), 0);
    EXPECT_EQ(dvar_mgr_set(m, "nbd_readonly_flag", "1", err), 0);
    EXPECT_EQ(g_readonly.load(), 1);
    // A bad setting must not make exports writable.
    EXPECT_EQ(dvar_mgr_set(m, "nbd_readonly_flag", "x", err), -1);
    EXPECT_EQ(g_readonly.load(), 1);
    EXPECT_NE(strlen(err), 0u);
    // "2" is outside the enum range "0|1", so it is refused like bad text.
    EXPECT_EQ(dvar_mgr_set(m, "nbd_readonly_flag", "2", err), -1);
    EXPECT_EQ(g_readonly.load(), 1);
    // 99999999999 does not fit in 32 bits.
    EXPECT_EQ(dvar_mgr_set(m, "num", "99999999999", err), -1);
    EXPECT_EQ(dvar_mgr_set(m, "num", "-17", err), 0);
    // An unknown name returns -12 and a message naming the variable.
    EXPECT_EQ(dvar_mgr_set(m, "nothing", "1", err), -12);
    EXPECT_STREQ(err, "The set variable 'nothing' does not exist");
    EXPECT_EQ(dvar_mgr_set(m, "text", "it's \"quoted\"\\", err), 0);

    char out[DVAR_OUT_SIZE];
    EXPECT_EQ(dvar_mgr_get(&num, out), 0);
    EXPECT_STREQ(out, "-17");
    // The item that was refused reads back as -1 with an error text.
    EXPECT_EQ(dvar_mgr_get(&none, out), -1);
    EXPECT_STREQ(out, "error: not support");

    // Help lists items in the order they were added, each as "set name [range] -- desc".
    EXPECT_EQ(take(dvar_mgr_help(m)), "set nbd_readonly_flag [0|1] -- read-only exports\n"
                                      "set text [any] -- a text\n"
                                      "set num [int] -- a number\n");
    EXPECT_EQ(dvar_mgr_set(m, "text", "a b", err), 0);
    // The list quotes a text value that holds a space or is empty, and writes numbers bare.
    EXPECT_EQ(take(dvar_mgr_list(m)), "nbd_readonly_flag=1\ntext='a b'\nnum=-17\n");
    EXPECT_EQ(dvar_mgr_set(m, "text", "", err), 0);
    EXPECT_EQ(take(dvar_mgr_list(m)), "nbd_readonly_flag=1\ntext=''\nnum=-17\n");

    str_vector *names = dvar_mgr_names(m);
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(names->count, 3u);
    EXPECT_STREQ(names->items[1], "text");
    // The names are NULL-terminated at index count.
    EXPECT_EQ(names->items[3], nullptr);
    str_vector_free(names);
    // The range text "0|1" is split at the bar into its choices, and an unknown name gives
    // nullptr.
    str_vector *range = dvar_mgr_range_list(m, "nbd_readonly_flag");
    ASSERT_NE(range, nullptr);
    ASSERT_EQ(range->count, 2u);
    EXPECT_STREQ(range->items[0], "0");
    EXPECT_STREQ(range->items[1], "1");
    str_vector_free(range);
    EXPECT_EQ(dvar_mgr_range_list(m, "nothing"), nullptr);
    dvar_mgr_free(m);
}

TEST(Dvar, JsonIsEscapedAndParses) {
    dvar_mgr *m = dvar_mgr_new();
    // An empty manager gives "[]".
    EXPECT_EQ(take(dvar_mgr_list_json(m)), "[]");
    static dvar_item en = {.name = "flag",
                           .kind = DVAR_KIND_ENUM,
                           .reserved = 0,
                           .range = "0|1",
                           .desc = "d",
                           .set = nullptr,
                           .get = nullptr,
                           .value = value2_i32_str(1)};
    ASSERT_EQ(dvar_mgr_add(m, &en), 0);
    // The enum's range appears as "0/1", with the keys in this order and " ]" to close.
    EXPECT_EQ(take(dvar_mgr_list_json(m)), "[{\"desc\":\"d\",\"name\":\"flag\",\"value\":\"1\","
                                           "\"type\":\"enum\",\"range\":\"0/1\"} ]");
    static dvar_item text = {.name = "te\"xt",
                             .kind = 0,
                             .reserved = 0,
                             .range = nullptr,
                             .desc = "quote \" backslash \\ tab \t",
                             .set = text_set,
                             .get = text_get,
                             .value = {}};
    ASSERT_EQ(dvar_mgr_add(m, &text), 0);
    char err[DVAR_ERR_SIZE];
    // The value holds quotes, braces, a control byte and a newline. Left unescaped, these would
    // end the string and add a third object.
    ASSERT_EQ(dvar_mgr_set(m, "te\"xt", "\"},{\"injected\":1,\x01\n", err), 0);
    std::string json = take(dvar_mgr_list_json(m));
    char path[] = "/tmp/dvar_json_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << json;
    // Python must parse exactly two objects, and the value, name and description must come back
    // unchanged. An item with callbacks reports its type as "string".
    std::string out =
        run(std::string("/usr/bin/python3 -c \"import json,sys;d=json.load(open('") + path +
            "'));print(len(d), repr(d[1]['value']), repr(d[1]['name']), "
            "repr(d[1]['desc']), d[1]['type'])\"");
    // json.tool must exit with 0, so the whole text is valid JSON.
    EXPECT_EQ(run(std::string("/usr/bin/python3 -m json.tool ") + path + " >/dev/null; echo $?"),
              "0\n");
    unlink(path);
    EXPECT_EQ(
        out,
        "2 '\"},{\"injected\":1,\\x01\\n' 'te\"xt' 'quote \" backslash \\\\ tab \\t' string\n");
    dvar_mgr_free(m);
}

TEST(Dvar, ValuesAreAtomicAcrossThreads) {
    dvar_mgr *m = dvar_mgr_new();
    static std::atomic<int32_t> flag{0};
    static dvar_item it = {.name = "f",
                           .kind = DVAR_KIND_ENUM,
                           .reserved = 0,
                           .range = "0|1",
                           .desc = "",
                           .set = nullptr,
                           .get = nullptr,
                           .value = value2_i32_ptr(&flag)};
    static dvar_item it2 = {.name = "g",
                            .kind = 0,
                            .reserved = 0,
                            .range = "",
                            .desc = "",
                            .set = nullptr,
                            .get = nullptr,
                            .value = value2_i32_str(0)};
    ASSERT_EQ(dvar_mgr_add(m, &it), 0);
    ASSERT_EQ(dvar_mgr_add(m, &it2), 0);
    std::atomic<bool> stop{false};
    // While the main thread switches both items 2000 times, the reader must only ever see 0 or 1
    // in flag, and it reads g at the same time.
    std::thread reader([&] {
        char out[DVAR_OUT_SIZE];
        while (!stop.load()) {
            int v = flag.load();
            EXPECT_TRUE(v == 0 || v == 1);
            dvar_mgr_get(&it2, out);
        }
    });
    char err[DVAR_ERR_SIZE];
    for (int i = 0; i < 2000; i++) {
        dvar_mgr_set(m, "f", i % 2 ? "1" : "0", err);
        dvar_mgr_set(m, "g", i % 2 ? "1" : "2", err);
    }
    // stop is atomic, so the reader sees the change and its loop ends before join.
    stop = true;
    reader.join();
    dvar_mgr_free(m);
}

namespace {
// Adds 100 when a session pointer is passed, so the result shows that both argc and the session
// reached the function.
int fn_sum(void *session, int argc, char **argv) {
    return argc + (session ? 100 : 0);
}
// Returns a heap copy, which take frees with os_free.
char *show_a() {
    return os_strdup("A!");
}
} // namespace

TEST(Fvar, AddCallHelp) {
    fvar_mgr *m = fvar_mgr_new();
    static fvar_item f1 = {.name = "sum", .help = "adds", .func = fn_sum};
    static fvar_item f1b = {.name = "sum", .help = "again", .func = fn_sum};
    static fvar_item f2 = {.name = "nofn", .help = "", .func = nullptr};
    EXPECT_EQ(fvar_mgr_add(m, &f1), 0);
    // A duplicate name and a null function pointer are both refused.
    EXPECT_EQ(fvar_mgr_add(m, &f1b), -1);
    EXPECT_EQ(fvar_mgr_add(m, &f2), -1);
    EXPECT_EQ(fvar_mgr_exists(m, "sum"), 1);
    char a0[] = "sum", a1[] = "x";
    char *argv[] = {a0, a1, nullptr};
    int session = 0;
    // argc 2 plus 100 for the non-null session gives 102, and an unknown name gives -12.
    EXPECT_EQ(fvar_mgr_call(m, "sum", &session, 2, argv), 102);
    EXPECT_EQ(fvar_mgr_call(m, "nope", nullptr, 0, argv), -12);
    // Each help line starts with the prefix passed in, followed by the name and its help text.
    EXPECT_EQ(take(fvar_mgr_help(m, "call")), "call sum -- adds\n");
    str_vector *names = fvar_mgr_names(m);
    ASSERT_EQ(names->count, 1u);
    str_vector_free(names);
    fvar_mgr_free(m);
}

TEST(Rvar, AddShowHelp) {
    rvar_mgr *m = rvar_mgr_new();
    static rvar_item r1 = {.name = "a", .desc = "shows A", .show = show_a};
    static rvar_item r1b = {.name = "a", .desc = "", .show = show_a};
    static rvar_item r2 = {.name = "b", .desc = "", .show = nullptr};
    EXPECT_EQ(rvar_mgr_add(m, &r1), 0);
    EXPECT_EQ(rvar_mgr_add(m, &r1b), -1);
    // A duplicate name and a null show function are both refused.
    EXPECT_EQ(rvar_mgr_add(m, &r2), -1);
    EXPECT_EQ(rvar_mgr_exists(m, "a"), 1);
    // show returns a heap string that the caller frees. The refused name "b" gives nullptr.
    EXPECT_EQ(take(rvar_mgr_show(m, "a")), "A!");
    EXPECT_EQ(rvar_mgr_show(m, "b"), nullptr);
    EXPECT_EQ(take(rvar_mgr_help(m)), "show a -- shows A\n");
    str_vector *names = rvar_mgr_names(m);
    ASSERT_EQ(names->count, 1u);
    EXPECT_STREQ(names->items[0], "a");
    str_vector_free(names);
    rvar_mgr_free(m);
}
