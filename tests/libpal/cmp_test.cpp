/*
 * Tests the comparator tables picked by a numeric type and a direction (0 for ascending, 1 for
 * descending), the find table used with pl_bsearch and pl_find, and several named comparators. For
 * some types the value travels in the pointer argument itself (word, sword); for the others the
 * comparator gets the addresses of array elements. A log hook collects the logger's messages into
 * a global list while a cmp_log_capture lives, so the unknown-type test can check the exact text
 * logged and that a known type logs nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/basic/cmp.h"
#include "libpal/basic/cmp2.h"
#include "libpal/basic/sort.h"
#include "liblog/log2.h"

namespace {

std::vector<std::string> g_logged;

// Formats each message into a 1024-byte buffer, where vsnprintf cuts longer ones short, and
// appends it to g_logged; the other arguments are ignored.
void capture(uint32_t, const char *, const char *, int32_t, const char *, int32_t, const char *fmt,
             va_list ap) {
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    g_logged.emplace_back(buf);
}

// Collects the logger's messages while it lives.
struct cmp_log_capture {
    // Clears older messages first, so has_text and count see only those logged while this object
    // lives.
    cmp_log_capture() {
        g_logged.clear();
        log2_set_hook(nullptr, capture);
    }
    ~cmp_log_capture() { log2_set_hook(nullptr, nullptr); }
    // Matches a whole message, its trailing newline included, not a part of one.
    bool has_text(const std::string &t) const {
        return std::find(g_logged.begin(), g_logged.end(), t) != g_logged.end();
    }
    void clear() { g_logged.clear(); }
    size_t count() const { return g_logged.size(); }
};

// Puts an integer into the pointer argument itself; sword goes through intptr_t so the sign is
// kept, e.g. -1 becomes an all-ones word.
const void *word(uintptr_t v) {
    return reinterpret_cast<const void *>(v);
}
const void *sword(intptr_t v) {
    return reinterpret_cast<const void *>(v);
}

TEST(CmpTest, EveryTableTypeHasAscendingAndDescendingRows) {
    for (int32_t t : {7, 11, 14, 15, 16, 17, 22, 23, 24, 25, 28, 29}) {
        SCOPED_TRACE(t);
        pl_cmp_fn asc = cmp_val_get_proc(t, 0);
        pl_cmp_fn desc = cmp_val_get_proc(t, 1);
        ASSERT_NE(asc, nullptr);
        ASSERT_NE(desc, nullptr);
        EXPECT_NE(asc, desc);
    }
}

TEST(CmpTest, PointerElementsCompareAsUnsignedWords) {
    void *items[2] = {reinterpret_cast<void *>(0x20), reinterpret_cast<void *>(0x10)};
    pl_cmp_fn asc = cmp_val_get_proc(25, 0), desc = cmp_val_get_proc(25, 1);
    // Type 25 gets the addresses of the elements: 0x20 against 0x10 must be positive ascending and
    // negative descending; only the sign is checked here.
    EXPECT_GT(asc(&items[0], &items[1]), 0);
    EXPECT_LT(desc(&items[0], &items[1]), 0);
    EXPECT_EQ(asc(&items[0], &items[0]), 0);
    // Words above 32 bits keep their order (no truncation to 32 bits).
    void *big[2] = {reinterpret_cast<void *>(uintptr_t{1} << 40),
                    reinterpret_cast<void *>(0xffffffffu)};
    // Cut to their low 32 bits the two words would be 0 and 0xffffffff, and the order would turn
    // around.
    EXPECT_GT(asc(&big[0], &big[1]), 0);
}

struct value_case {
    int32_t type;
    const void *lo, *hi; // lo < hi
};

TEST(CmpTest, ValueTypesOrderNumerically) {
    const value_case cases[] = {
        {14, word(5), word(UINT64_MAX)},
        {16, sword(-128), sword(127)},
        {22, sword(INT32_MIN), sword(3)},
        {24, word(1), word(0xffffffffu)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        pl_cmp_fn asc = cmp_val_get_proc(c.type, 0), desc = cmp_val_get_proc(c.type, 1);
        // The value types must give exactly -1 and 1, not just the right sign.
        EXPECT_EQ(asc(c.lo, c.hi), -1);
        EXPECT_EQ(asc(c.hi, c.lo), 1);
        EXPECT_EQ(asc(c.lo, c.lo), 0);
        EXPECT_EQ(desc(c.lo, c.hi), 1);
        EXPECT_EQ(desc(c.hi, c.lo), -1);
    }
}

TEST(CmpTest, PointerTypesOrderNumerically) {
    int8_t i8[2] = {-5, 4};
    int32_t i32[2] = {-70000, 70000};
    // A value with its top bit set: compared as signed it would come below 7.
    uint64_t u64[2] = {7, uint64_t{1} << 63};
    uint16_t u16[2] = {3, 65535};
    uint32_t u32[2] = {3, 0xfffffff0u};
    struct {
        int32_t type;
        const void *a, *b;
    } cases[] = {{17, &i8[0], &i8[1]},
                 {23, &i32[0], &i32[1]},
                 {15, &u64[0], &u64[1]},
                 {7, &u16[0], &u16[1]},
                 {11, &u32[0], &u32[1]}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(cmp_val_get_proc(c.type, 0)(c.a, c.b), -1);
        EXPECT_EQ(cmp_val_get_proc(c.type, 1)(c.a, c.b), 1);
        EXPECT_EQ(cmp_val_get_proc(c.type, 0)(c.b, c.b), 0);
    }
}

TEST(CmpTest, StringComparators) {
    // Runtime strings, so that the reference strcmp is not folded to -1/1 by the compiler.
    std::string sa = "apple", sb = "banana", sz = "z";
    const char *a = sa.c_str(), *b = sb.c_str();
    int (*volatile libc_strcmp)(const char *, const char *) = strcmp;
    pl_cmp_fn asc = cmp_val_get_proc(28, 0), desc = cmp_val_get_proc(28, 1);
    // Ascending gives strcmp's own value; descending exactly -1, 0 or 1.
    EXPECT_EQ(asc(a, b), libc_strcmp(a, b));
    EXPECT_EQ(asc(sz.c_str(), a), libc_strcmp(sz.c_str(), a));
    EXPECT_EQ(desc(a, b), 1);
    EXPECT_EQ(desc(b, a), -1);
    EXPECT_EQ(desc(a, a), 0);
    // Type 29 takes the addresses of the string pointers, not the strings.
    EXPECT_EQ(cmp_val_get_proc(29, 0)(&a, &b), libc_strcmp(a, b));
    EXPECT_EQ(cmp_val_get_proc(29, 1)(&a, &b), 1);
    EXPECT_EQ(cmp_str_icase_desc("ABC", "abd"), 1);
    EXPECT_EQ(cmp_str_p_icase_asc(&a, &a), 0);
    struct rec {
        const char *name;
    } r1{"x"}, r2{"y"};
    rec *p1 = &r1, *p2 = &r2;
    // Each record's only member is its name, and the comparator gets the address of a pointer to
    // each record: "x" comes before "y".
    EXPECT_LT(cmp_str_pp_asc(&p1, &p2), 0);
    EXPECT_EQ(cmp_str_pp_desc(&p1, &p2), 1);
}

TEST(CmpTest, OtherComparators) {
    EXPECT_EQ(cmp_sign(-42), -1);
    EXPECT_EQ(cmp_sign(0), 0);
    EXPECT_EQ(cmp_sign(9), 1);
    EXPECT_EQ(cmp_i64_asc(sword(-1), sword(1)), -1);
    // The two extremes, whose difference does not fit in 64 bits; the result must still be exactly
    // -1.
    int64_t v[2] = {INT64_MIN, INT64_MAX};
    EXPECT_EQ(cmp_i64_p_asc(&v[0], &v[1]), -1);
    EXPECT_EQ(cmp_i64_p_desc(&v[0], &v[1]), 1);
    double d[2] = {-0.5, 2.25};
    EXPECT_EQ(cmp_double_p_asc(&d[0], &d[1]), -1);
    EXPECT_EQ(cmp_double_p_desc(&d[0], &d[1]), 1);
    // The all-ones word must come above 1, so pointers compare unsigned.
    EXPECT_EQ(cmp_ptr_asc(word(UINTPTR_MAX), word(1)), 1);
}

TEST(CmpTest, FindTable) {
    // Sorted; element 2 has the same low 32 bits as 5, so a key cut to 32 bits could land on it.
    // pl_bsearch and pl_find give the index, or -1 when the key is absent.
    uint64_t u64[] = {1, 5, uint64_t{5} + (uint64_t{1} << 32), UINT64_MAX};
    pl_key_cmp_fn f15 = cmp2_val_get_find_proc(15);
    ASSERT_NE(f15, nullptr);
    EXPECT_EQ(pl_bsearch(word(5), u64, 4, sizeof(uint64_t), f15), 1);
    EXPECT_EQ(pl_find(word(5), u64, 4, sizeof(uint64_t), f15), 1);
    // Keys above 32 bits are whole keys, not truncated ones.
    EXPECT_EQ(pl_bsearch(word(UINT64_MAX), u64, 4, sizeof(uint64_t), f15), 3);
    EXPECT_EQ(pl_bsearch(word(6), u64, 4, sizeof(uint64_t), f15), -1);

    int8_t i8[] = {-3, 0, 9};
    EXPECT_EQ(pl_bsearch(sword(-3), i8, 3, 1, cmp2_val_get_find_proc(17)), 0);
    int32_t i32[] = {-100000, 2, 99};
    EXPECT_EQ(pl_bsearch(sword(-100000), i32, 3, 4, cmp2_val_get_find_proc(23)), 0);
    uintptr_t p[] = {0x10, 0x20, uintptr_t{1} << 40};
    EXPECT_EQ(pl_bsearch(word(uintptr_t{1} << 40), p, 3, sizeof p[0], cmp2_val_get_find_proc(25)),
              2);
    const char *s[] = {"a", "m", "z"};
    // For type 29 the key is the string itself, while the elements are string pointers.
    EXPECT_EQ(pl_bsearch("m", s, 3, sizeof s[0], cmp2_val_get_find_proc(29)), 1);
    uint16_t u16[] = {1, 2, 65535};
    EXPECT_EQ(pl_bsearch(word(65535), u16, 3, 2, cmp2_val_get_find_proc(7)), 2);
    uint32_t u32[] = {1, 2, 0xffffffffu};
    EXPECT_EQ(pl_bsearch(word(0xffffffffu), u32, 3, 4, cmp2_val_get_find_proc(11)), 2);
}

TEST(CmpTest, UnknownTypeIsLoggedAndGivesNull) {
    cmp_log_capture cap;
    EXPECT_EQ(cmp_val_get_proc(3, 0), nullptr);
    EXPECT_TRUE(cap.has_text("val_type=3 not support\n"));
    cap.clear();
    // Type 14 has a comparator in the first table but none in the find table, so this lookup is
    // logged too.
    EXPECT_EQ(cmp2_val_get_find_proc(14), nullptr);
    EXPECT_TRUE(cap.has_text("val_type=14 not support\n"));
    cap.clear();
    EXPECT_NE(cmp_val_get_proc(7, 0), nullptr);
    EXPECT_EQ(cap.count(), 0u);
}

} // namespace
