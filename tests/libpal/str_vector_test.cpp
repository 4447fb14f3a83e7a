// String vectors and their split routines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpal/env/os_mem.h"
#include "libpal/str_test_log.h"
#include "libpal/string/str_vector.h"

namespace {

// Copies items[0..count) into std::strings for comparison, so each of those items must be
// non-null.
std::vector<std::string> items(const str_vector *v) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < v->count; i++)
        out.push_back(v->items[i]);
    return out;
}

using sv = std::vector<std::string>;

} // namespace

TEST(StrVector, InitNewPushFind) {
    str_vector v;
    // Flags 0 leaves the vector not heap-owned and without its own copies of pushed texts.
    str_vector_init(&v, 0);
    EXPECT_EQ(v.count, 0u);
    EXPECT_EQ(v.heap_owned, 0);
    EXPECT_EQ(str_vector_push_back(&v, "a"), 0);
    EXPECT_EQ(str_vector_push_back(&v, ""), 0);
    {
        str_test::log_capture cap;
        // A null text is refused with -1 and a logged chk_assert, while empty texts are accepted.
        EXPECT_EQ(str_vector_push_back(&v, nullptr), -1);
        EXPECT_TRUE(cap.any_contains("expr[str!=NULL]: chk_assert failed\n"));
    }
    // After the first pushes, capacity is 64.
    EXPECT_EQ(v.capacity, 64u);
    EXPECT_EQ(str_vector_find(&v, "A"), -1);
    EXPECT_EQ(str_vector_find_nocase(&v, "A"), 0);
    EXPECT_EQ(str_vector_find(&v, ""), 1);
    // str_vector_exit releases storage and zeroes capacity and items, leaving the struct itself
    // for the caller.
    str_vector_exit(&v);
    EXPECT_EQ(v.capacity, 0u);
    EXPECT_EQ(v.items, nullptr);

    // str_vector_new marks the struct heap_owned, so str_vector_free releases the struct too.
    str_vector *h = str_vector_new(STR_VECTOR_OWN | STR_VECTOR_NOCASE | STR_VECTOR_SKIP_EMPTY |
                                   STR_VECTOR_UNIQUE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->heap_owned, 1);
    char buf[8] = "Abc";
    EXPECT_EQ(str_vector_push_back(h, buf), 0);
    strcpy(buf, "zzz");                           // the vector holds its own copy
    // With NOCASE and UNIQUE, "ABC" equals the stored "Abc" and is dropped, yet the call still
    // returns 0.
    EXPECT_EQ(str_vector_push_back(h, "ABC"), 0); // duplicate without regard to case: skipped
    EXPECT_EQ(str_vector_push_back(h, ""), 0);    // empty: skipped
    EXPECT_EQ(items(h), sv({"Abc"}));
    str_vector_free(h);
}

TEST(StrVector, GrowthByFourThenByTwo) {
    str_vector *v = str_vector_new(0);
    for (int i = 0; i < 65; i++)
        str_vector_push_back(v, "x");
    // The 65th push overflows the 64 slots, and capacity grows fourfold to 256.
    EXPECT_EQ(v->capacity, 256u);
    str_vector_free(v);
    str_vector t;
    str_vector_init(&t, 0);
    // Terminating an empty vector allocates 16 slots and stores nullptr in items[0].
    ASSERT_EQ(str_vector_null_term(&t), 0); // the terminator alone takes 16 slots
    EXPECT_EQ(t.capacity, 16u);
    EXPECT_EQ(t.items[0], nullptr);
    str_vector_exit(&t);
}

TEST(StrVector, RemoveSortUniqArgv) {
    str_vector *v = str_vector_new(STR_VECTOR_OWN);
    for (const char *s : {"b", "a", "c", "a", "b"})
        str_vector_push_back(v, s);
    // Removes every "a" (two of them). A key that is absent gives -1.
    EXPECT_EQ(str_vector_remove(v, "a"), 0);
    EXPECT_EQ(items(v), sv({"b", "c", "b"}));
    EXPECT_EQ(str_vector_remove(v, "q"), -1);
    // The key is the vector's own items[0] "b". Both "b" entries still go, so the key's storage
    // must not stop the second match.
    EXPECT_EQ(str_vector_remove(v, v->items[0]), 0); // an owned item as the key
    EXPECT_EQ(items(v), sv({"c"}));
    str_vector_push_back(v, "b");
    str_vector_push_back(v, "b");
    str_vector_push_back(v, "a");
    str_vector_sort(v);
    EXPECT_EQ(items(v), sv({"a", "b", "b", "c"}));
    str_vector_uniq(v);
    // After sorting, equal items are adjacent, and uniq keeps one of each.
    EXPECT_EQ(items(v), sv({"a", "b", "c"}));
    // argv holds fresh copies, not the vector's pointers, and ends in nullptr. Each string and the
    // array are released with os_free.
    char **argv = str_vector_to_argv(v);
    ASSERT_NE(argv, nullptr);
    EXPECT_STREQ(argv[2], "c");
    EXPECT_EQ(argv[3], nullptr);
    EXPECT_NE(argv[0], v->items[0]);
    for (int i = 0; argv[i]; i++)
        os_free(argv[i]);
    os_free(argv);
    str_vector_free(v);

    str_vector *n = str_vector_new(STR_VECTOR_NOCASE);
    for (const char *s : {"b", "A", "a", "C"})
        str_vector_push_back(n, s);
    str_vector_uniq(n);
    // "A" and "a" are adjacent and equal without regard to case, so 4 items become 3 even
    // unsorted.
    EXPECT_EQ(n->count, 3u);
    str_vector_free(n);
}

// One split_case row. whole treats seps as one separator string rather than a set of characters. n
// caps the piece count, with 0 meaning no cap, and the last piece keeps the rest. flags go to
// str_vector_init.
struct split_case {
    const char *text;
    const char *seps;
    bool whole;
    uint32_t n;
    uint32_t flags;
    sv want;
};

// The rows pin the rules. Empty pieces between or after separators are kept unless SKIP_EMPTY is
// set. A single ':' does not split on "::". An empty text gives one empty item.
TEST(StrVector, SplitTable) {
    const split_case cases[] = {
        {"a,,b", ",", false, 0, 0, {"a", "", "b"}},
        {"a,,b", ",", false, 0, STR_VECTOR_SKIP_EMPTY, {"a", "b"}},
        {"a,b;c", ",;", false, 0, 0, {"a", "b", "c"}},
        {"a,b,c,d", ",", false, 2, 0, {"a", "b,c,d"}},
        {"a,b,c,d", ",", false, 3, 0, {"a", "b", "c,d"}},
        {"a,b,c,d", ",", false, 1, 0, {"a,b,c,d"}},
        {"a::b:c::d", "::", true, 0, 0, {"a", "b:c", "d"}},
        {"a::b::c", "::", true, 2, 0, {"a", "b::c"}},
        {"abc", ",", false, 0, 0, {"abc"}},
        {"a,", ",", false, 0, 0, {"a", ""}},
        {"", ",", false, 0, 0, {""}},
        {"", ",", false, 0, STR_VECTOR_SKIP_EMPTY, {}},
        {"x,y,x", ",", false, 0, STR_VECTOR_UNIQUE, {"x", "y"}},
    };
    for (const auto &c : cases) {
        str_vector v;
        str_vector_init(&v, c.flags);
        ASSERT_EQ(str_vector_split_copy(c.text, c.seps, c.whole, c.n, &v), 0) << c.text;
        EXPECT_EQ(items(&v), c.want) << c.text << " " << c.seps << " n=" << c.n;
        // Every split leaves a null pointer at items[count].
        EXPECT_EQ(v.items[v.count], nullptr);
        str_vector_exit(&v);
    }
}

TEST(StrVector, SplitReusesPrivateTextAndKeepsCallerText) {
    str_vector v;
    str_vector_init(&v, 0);
    ASSERT_EQ(str_vector_split("one two three", " ", &v), 0);
    // Records the private copy of the text so the shorter split below can be shown to reuse it.
    char *area = v.text;
    ASSERT_EQ(str_vector_split("a b", " ", &v), 0);
    EXPECT_EQ(v.text, area); // large enough: reused
    EXPECT_EQ(items(&v), sv({"a", "b"}));
    // Splitting one of the vector's own items works too.
    ASSERT_EQ(str_vector_split(v.items[0], " ", &v), 0);
    EXPECT_EQ(items(&v), sv({"a"}));
    ASSERT_EQ(str_vector_split_max("p|q|r", "|", 2, &v), 0);
    EXPECT_EQ(items(&v), sv({"p", "q|r"}));
    // clear drops the items and the private text.
    str_vector_clear(&v);
    EXPECT_EQ(v.count, 0u);
    EXPECT_EQ(v.text, nullptr);
    // A null text fails with -1.
    EXPECT_EQ(str_vector_split(nullptr, ",", &v), -1);
    str_vector_exit(&v);

    str_vector o;
    str_vector_init(&o, STR_VECTOR_OWN);
    ASSERT_EQ(str_vector_split("k=v,x", ",", &o), 0);
    EXPECT_EQ(items(&o), sv({"k=v", "x"}));
    // Splitting an owned item of the same vector reads it before it is freed.
    ASSERT_EQ(str_vector_split(o.items[0], "=", &o), 0);
    EXPECT_EQ(items(&o), sv({"k", "v"}));
    // Escape-splitting an owned item of the same vector follows the same rule as the plain split
    // above.
    ASSERT_EQ(str_split_escape(o.items[1], " ", "'", &o), 0);
    EXPECT_EQ(items(&o), sv({"v"}));
    str_vector_exit(&o);
}

TEST(StrVector, SplitInplace) {
    char text[] = "a b  c";
    str_vector v;
    str_vector_init(&v, STR_VECTOR_SKIP_EMPTY);
    ASSERT_EQ(str_vector_split_inplace(text, " ", &v), 0);
    EXPECT_EQ(items(&v), sv({"a", "b", "c"}));
    // Items point into the caller's text, and no private copy is made. SKIP_EMPTY drops the empty
    // piece from the double space.
    EXPECT_EQ(v.items[0], text);
    EXPECT_EQ(v.text, nullptr);
    char text2[] = "1,2,3";
    // split_n with 2 stops after the first comma.
    ASSERT_EQ(str_vector_split_n(text2, ",", 2, &v), 0);
    EXPECT_EQ(items(&v), sv({"1", "2,3"}));
    str_vector_exit(&v);
}

TEST(StrVector, SplitEscape) {
    str_vector v;
    str_vector_init(&v, 0);
    // Quote characters are removed, and separators inside quotes stay within the item.
    ASSERT_EQ(str_split_escape("a 'b c' d", " ", "'", &v), 0);
    EXPECT_EQ(items(&v), sv({"a", "b c", "d"}));
    EXPECT_EQ(v.items[3], nullptr);
    EXPECT_EQ(str_split_escape("a 'b c d", " ", "'", &v), -1); // "syntax error"
    // Either listed quote character opens a quote. The trailing space adds no empty item.
    ASSERT_EQ(str_split_escape("x \"1 2\" '3 4' ", " ", "'\"", &v), 0);
    EXPECT_EQ(items(&v), sv({"x", "1 2", "3 4"}));
    ASSERT_EQ(str_split_escape("plain words", " ", "'", &v), 0);
    EXPECT_EQ(items(&v), sv({"plain", "words"}));
    // An empty quoted pair does yield an empty item.
    ASSERT_EQ(str_split_escape("a '' b", " ", "'", &v), 0);
    EXPECT_EQ(items(&v), sv({"a", "", "b"}));
    // Quotes that do not start an item are kept as text, so "k='it''s'" stays whole.
    ASSERT_EQ(str_split_escape("k='it''s' z", " ", "'", &v), 0);
    EXPECT_EQ(items(&v), sv({"k='it''s'", "z"}));
    str_vector_exit(&v);
}

TEST(StrVector, ZzLists) {
    const char zz[] = "ab\0c\0\0tail";
    str_vector v;
    str_vector_init(&v, 0);
    // A length of -1 reads until the empty item, so "tail" after the double NUL is ignored. Items
    // point into zz and are not copies.
    ASSERT_EQ(str_vector_from_zz(zz, -1, &v), 0);
    EXPECT_EQ(items(&v), sv({"ab", "c"}));
    EXPECT_EQ(v.items[0], zz);
    ASSERT_EQ(str_vector_from_zz(zz, 4, &v), 0); // "c" is not terminated within 4 bytes
    EXPECT_EQ(items(&v), sv({"ab"}));
    str_vector_exit(&v);

    char *arr[4];
    uint32_t total = 0;
    // Two items. total 6 counts "ab\0" (3), "c\0" (2) and the final NUL (1).
    EXPECT_EQ(str_split_zz(zz, arr, 4, &total), 2);
    EXPECT_EQ(total, 6u);
    EXPECT_STREQ(arr[1], "c");
    // A capacity of 1 is too small for two items.
    EXPECT_EQ(str_split_zz(zz, arr, 1, &total), -1);
    // An empty list gives 0 items, and total counts its single NUL.
    EXPECT_EQ(str_split_zz("", arr, 1, &total), 0);
    EXPECT_EQ(total, 1u);

    char *dup = str_zz_dup(zz, 8);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(memcmp(dup, zz, 6), 0);
    os_free(dup);
    // A size of 1 cannot hold the list, so nothing is duplicated.
    EXPECT_EQ(str_zz_dup(zz, 1), nullptr);

    // 4 is the offset of the NUL ending "c". A limit of 4 stops before it and gives -1, while
    // limits of 6 and 0 reach it.
    EXPECT_EQ(str_zz_end(zz, 0), 4);
    EXPECT_EQ(str_zz_end(zz, 4), -1);
    EXPECT_EQ(str_zz_end(zz, 6), 4);
}

TEST(StrVector, TokenAndRejoin) {
    char text[] = "a::b::::c";
    char *cur = text;
    sv got;
    while (char *t = str_token(&cur, "::"))
        got.push_back(t);
    // "::::" is two separators in a row and yields an empty token. After the last token, cur
    // becomes nullptr and later calls return nullptr.
    EXPECT_EQ(got, sv({"a", "b", "", "c"}));
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(str_token(&cur, "::"), nullptr);
    char t2[] = "x";
    cur = t2;
    // An empty separator yields no token.
    EXPECT_EQ(str_token(&cur, ""), nullptr);

    char r1[] = "a;b,c";
    ASSERT_EQ(str_rejoin(r1, ";,"), 0);
    // "a;,b;,c" is 7 characters, cut to the former length 5.
    EXPECT_STREQ(r1, "a;,b;"); // joined by the whole seps text, cut at the former length
    char r2[] = "a b c";
    ASSERT_EQ(str_rejoin(r2, " "), 0);
    EXPECT_STREQ(r2, "a b c");
}
