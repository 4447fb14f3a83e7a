// Variable expansion and dotted version comparison.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/env/os_mem.h"
#include "libpal/string/str_expand.h"
#include "libpal/string/str_version.h"

namespace {

// Takes ownership of a heap result and frees it with os_free; null becomes "(null)" so it shows up
// clearly in a failed comparison.
std::string expand_take(char *heap) {
    std::string s = heap ? heap : "(null)";
    os_free(heap);
    return s;
}

// A getter for the expander: "A" is "1", "LONG" is 5000 'v's and any other name gives nullptr,
// which counts as undefined.
char *table_getter(const char *name, void *) {
    if (strcmp(name, "A") == 0) return os_strdup("1");
    if (strcmp(name, "LONG") == 0) return os_strdup(std::string(5000, 'v').c_str());
    return nullptr;
}

} // namespace

TEST(StrExpand, EnvForms) {
    setenv("KT_TEST_HOME", "/root", 1);
    unsetenv("KT_TEST_UNSET");
    EXPECT_EQ(expand_take(str_expand_env_dup("${KT_TEST_HOME}/x")), "/root/x");
    EXPECT_EQ(expand_take(str_expand_env_dup("$KT_TEST_HOME/x")), "/root/x");
    // An undefined variable stays in the output, rewritten into the ${NAME} form.
    EXPECT_EQ(expand_take(str_expand_env_dup("$KT_TEST_UNSET/x")), "${KT_TEST_UNSET}/x");
    // An unclosed brace is copied as written.
    EXPECT_EQ(expand_take(str_expand_env_dup("${KT_TEST_HOME")), "${KT_TEST_HOME");
    EXPECT_EQ(expand_take(str_expand_env_dup("")), "");
    EXPECT_EQ(expand_take(str_expand_env_dup(nullptr)), "");
    char out[8];
    // With 8 bytes the result is cut to 7 characters plus the NUL.
    EXPECT_STREQ(str_expand_env("${KT_TEST_HOME}/xyz", out, sizeof(out)), "/root/x");
}

TEST(StrExpand, StatesTable) {
    struct {
        const char *in, *want;
    } cases[] = {
        {"$A", "1"},
        {"x$A$A-y", "x11-y"},
        {"$A:$A=$A\\", "1:1=1\\"},
        {"${A}b", "1b"},
        {"$-z", "-z"},
        {"${}z", "z"},
        {"$B/", "${B}/"},
        {"$A{A}", "${AA}"}, // "{" keeps the characters gathered so far in the name
        {"no refs", "no refs"},
        {"${LONG}", nullptr},
    };
    for (auto &c : cases) {
        std::string got = expand_take(str_expand_vars_imp(c.in, table_getter, nullptr));
        if (c.want)
            EXPECT_EQ(got, c.want) << c.in;
        else
            EXPECT_EQ(got, std::string(5000, 'v'));
    }
    // Ten thousand characters with no references must come back whole.
    std::string long_plain(10000, 'p');
    EXPECT_EQ(expand_take(str_expand_vars_imp(long_plain.c_str(), table_getter, nullptr)),
              long_plain);
}

TEST(StrExpand, GlobForm) {
    // Each reference, braced or not, becomes "?*".
    EXPECT_EQ(expand_take(str_expand_vars_glob_dup("/var/log/${NAME}_${DATE}.log")),
              "/var/log/?*_?*.log");
    // "." does not end a name.
    EXPECT_EQ(expand_take(str_expand_vars_glob_dup("/var/log/$NAME.log")), "/var/log/?*");
    char out[64];
    EXPECT_STREQ(str_expand_vars_glob("a$X", out, sizeof(out)), "a?*");
}

TEST(StrExpand, PercentForm) {
    setenv("KT_TEST_P", "/bin:/usr/bin", 1);
    // "%%" gives nothing, and the path keeps its ':' separators.
    EXPECT_EQ(expand_take(str_expand_env_pct_dup("%KT_TEST_P%;%%")), "/bin:/usr/bin;");
    EXPECT_EQ(expand_take(str_expand_pct_imp("%B%x", table_getter, nullptr)), "%B%x");
    // "%A%" expands to 1 and the unclosed "%A" after it is copied as written.
    EXPECT_EQ(expand_take(str_expand_pct_imp("%A%%A", table_getter, nullptr)), "1%A");
    char out[5];
    EXPECT_STREQ(str_expand_env_pct("%KT_TEST_P%", out, sizeof(out)), "/bin");
}

TEST(StrVersion, Compare) {
    EXPECT_EQ(str_ver_cmp("1.2.10", "1.2.9"), 1);
    EXPECT_EQ(str_ver_cmp("1.2.9", "1.2.10"), -1);
    EXPECT_EQ(str_ver_cmp("1.2", "1.2.0.0"), 0);
    EXPECT_EQ(str_ver_cmp("0.9", "0.1"), 0);
    EXPECT_EQ(str_ver_cmp("1.2.3.4.5", "0.1"), 0);
    EXPECT_EQ(str_ver_cmp("1.2.3.4.5", "1.0"), -1);
    // Each of up to four parts fills 16 bits, the first in the highest; "2" alone gives 0x0002 in
    // the top part.
    EXPECT_EQ(str_ver_value("1.2.3.4"), 0x0001000200030004ull);
    EXPECT_EQ(str_ver_value("2"), 0x0002000000000000ull);
    EXPECT_EQ(str_ver_value(""), 0u);
    EXPECT_EQ(str_ver_value(nullptr), 0u);
}
