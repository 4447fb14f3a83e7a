/*
 * Tests str_map, an array-backed string map whose flags select its behaviour. The flags control
 * whether keys and values are copied or stored by pointer, whether values are owned and freed,
 * whether keys are unique, and whether items are kept sorted, found by binary search or sorted
 * without regard to case. Items are reached by index through count and items, in insertion order
 * unless the map is sorted. A random mix of set, add and delete checks the map against std::map.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <strings.h>
#include <vector>

#include "libpal/env/os_mem.h"
#include "libpal/string/str_map.h"
#include "libpal/str_test_log.h"

namespace {

// Returns the keys in storage order, reading indexes 0..count-1.
std::vector<std::string> keys_of(const str_map *m) {
    std::vector<std::string> r;
    for (uint32_t i = 0; i < m->count; i++)
        r.push_back(str_map_get_key(m, i));
    return r;
}

} // namespace

TEST(StrMap, InlineCopiesAndLongerValue) {
    // With both copy flags, the map keeps its own copies, so changing key and val afterwards has
    // no effect on it.
    str_map *m = str_map_new(STR_MAP_KEY_COPY | STR_MAP_VAL_COPY);
    ASSERT_NE(m, nullptr);
    char key[] = "alpha", val[] = "1";
    EXPECT_EQ(str_map_add(m, key, val), 0);
    key[0] = 'X';
    val[0] = '9';
    EXPECT_STREQ(str_map_get(m, "alpha"), "1");
    EXPECT_EQ(str_map_set(m, "alpha", "0"), 0); // fits in place
    EXPECT_STREQ(str_map_get(m, "alpha"), "0");
    // A value longer than the stored one still replaces it, and the result reads back whole.
    EXPECT_EQ(str_map_set(m, "alpha", "a much longer value"), 0);
    EXPECT_STREQ(str_map_get(m, "alpha"), "a much longer value");
    EXPECT_STREQ(str_map_get_key(m, 0), "alpha");
    // An index at or past count gives null for both the key and the value.
    EXPECT_EQ(str_map_get_key(m, 1), nullptr);
    EXPECT_EQ(str_map_get_val(m, 1), nullptr);
    str_map_free(m);
}

TEST(StrMap, LayoutsWithPointers) {
    // Every combination of the copy flags stores and returns the right texts; pointer members
    // at odd offsets (after an inline key) are read whole.
    static const char *k[] = {"k", "key2", "a-much-longer-key-3"};
    static const char *v[] = {"v1", "value-two", ""};
    for (uint32_t flags : {0u, (uint32_t)STR_MAP_KEY_COPY, (uint32_t)STR_MAP_VAL_COPY,
                           (uint32_t)(STR_MAP_KEY_COPY | STR_MAP_VAL_COPY)}) {
        str_map m;
        ASSERT_EQ(str_map_init(&m, flags), 0);
        // Without KEY_COPY the map marks itself INDIRECT and stores the key by pointer.
        EXPECT_EQ((m.flags & STR_MAP_INDIRECT) != 0, !(flags & STR_MAP_KEY_COPY));
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(str_map_add(&m, k[i], v[i]), 0);
        for (int i = 0; i < 3; i++) {
            EXPECT_STREQ(str_map_get(&m, k[i]), v[i]) << flags;
            if (!(flags & STR_MAP_VAL_COPY)) {
                // Without VAL_COPY, the exact pointer passed in comes back. The same holds for
                // keys below.
                EXPECT_EQ(str_map_get(&m, k[i]), v[i]);
            }
            if (!(flags & STR_MAP_KEY_COPY)) {
                EXPECT_EQ(str_map_get_key(&m, (uint32_t)i), k[i]);
            }
        }
        EXPECT_EQ(str_map_find(&m, "absent"), -1);
        str_map_exit(&m);
    }
}

TEST(StrMap, CapacityGrowth) {
    str_map *m = str_map_new(STR_MAP_KEY_COPY | STR_MAP_VAL_COPY);
    EXPECT_EQ(str_map_add(m, "k0", "v"), 0);
    // The first add allocates 64 slots, and 100 items have grown it to 256. Clearing resets count
    // but keeps that capacity.
    EXPECT_EQ(m->capacity, 64u);
    for (int i = 1; i < 100; i++)
        EXPECT_EQ(str_map_add(m, ("k" + std::to_string(i)).c_str(), "v"), 0);
    EXPECT_EQ(m->count, 100u);
    EXPECT_EQ(m->capacity, 256u);
    str_map_clear(m);
    EXPECT_EQ(m->count, 0u);
    EXPECT_EQ(m->capacity, 256u);
    str_map_free(m);
}

TEST(StrMap, UniqueAndDelKeepOrder) {
    str_map *m = str_map_new(STR_MAP_KEY_COPY | STR_MAP_VAL_COPY | STR_MAP_UNIQUE);
    EXPECT_EQ(str_map_add(m, "b", "1"), 0);
    EXPECT_EQ(str_map_add(m, "a", "2"), 0);
    // With UNIQUE, a duplicate add still returns 0 but keeps the first value, so "b" stays "1".
    EXPECT_EQ(str_map_add(m, "b", "3"), 0);
    EXPECT_EQ(m->count, 2u);
    EXPECT_STREQ(str_map_get(m, "b"), "1");
    EXPECT_EQ(str_map_add(m, "c", "4"), 0);
    EXPECT_EQ(str_map_del(m, "a"), 0);
    EXPECT_EQ(str_map_del(m, "a"), -1);
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"b", "c"}));
    // Deleting closes the gap while keeping order, and the slot after the last item is null.
    EXPECT_EQ(m->items[m->count], nullptr);
    str_map_free(m);
}

TEST(StrMap, OwnedValuesAreFreed) {
    // Run under ASan: owned values replaced or deleted must not leak.
    str_map *m = str_map_new(STR_MAP_VAL_OWNED);
    // With VAL_OWNED the map takes the os_strdup'd values and frees them when they are replaced,
    // deleted or freed with the map.
    EXPECT_EQ(str_map_add(m, "a", os_strdup("one")), 0);
    EXPECT_EQ(str_map_set(m, "a", os_strdup("two")), 0);
    EXPECT_STREQ(str_map_get(m, "a"), "two");
    EXPECT_EQ(str_map_add(m, "b", os_strdup("three")), 0);
    EXPECT_EQ(str_map_del(m, "b"), 0);
    EXPECT_EQ(str_map_add(m, "c", os_strdup("four")), 0);
    str_map_free(m);
}

TEST(StrMap, SortedByKeyTextWithoutKeyCopy) {
    // Keys stored by pointer sort by their text, not by the item blocks.
    std::vector<std::string> keys = {"delta", "alpha", "charlie", "bravo", "echo"};
    for (uint32_t flags : {(uint32_t)STR_MAP_SORTED, (uint32_t)(STR_MAP_SORTED | STR_MAP_VAL_COPY),
                           (uint32_t)(STR_MAP_SORTED | STR_MAP_KEY_COPY)}) {
        // With SORTED and BSEARCH, the keys end up in text order whichever copy flags are set, and
        // every key is found.
        str_map *m = str_map_new(flags | STR_MAP_BSEARCH);
        for (const std::string &k : keys)
            EXPECT_EQ(str_map_add(m, k.c_str(), "v"), 0);
        EXPECT_EQ(keys_of(m),
                  (std::vector<std::string>{"alpha", "bravo", "charlie", "delta", "echo"}));
        for (const std::string &k : keys)
            EXPECT_GE(str_map_find(m, k.c_str()), 0) << k;
        EXPECT_EQ(str_map_find(m, "zulu"), -1);
        str_map_free(m);
    }
}

TEST(StrMap, CaseInsensitiveSort) {
    str_map *m = str_map_new(STR_MAP_KEY_COPY | STR_MAP_ICASE | STR_MAP_BSEARCH);
    for (const char *k : {"b", "C", "a", "D"})
        str_map_add(m, k, "v");
    // Sorting sets the SORTED flag. ICASE affects only the sort order ("C" before "D"), while
    // str_map_find still compares exactly.
    str_map_sort(m);
    EXPECT_TRUE(m->flags & STR_MAP_SORTED);
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"a", "b", "C", "D"}));
    // Look-ups stay exact.
    EXPECT_EQ(str_map_find(m, "C"), 2);
    EXPECT_EQ(str_map_find(m, "c"), -1);
    str_map_free(m);
}

TEST(StrMap, AgainstStdMap) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> op(0, 9), key(0, 199), len(0, 20);
    for (uint32_t flags :
         {(uint32_t)(STR_MAP_KEY_COPY | STR_MAP_VAL_COPY | STR_MAP_SORTED | STR_MAP_BSEARCH),
          (uint32_t)(STR_MAP_KEY_COPY | STR_MAP_VAL_COPY),
          (uint32_t)(STR_MAP_KEY_COPY | STR_MAP_VAL_COPY | STR_MAP_UNIQUE)}) {
        str_map *m = str_map_new(flags);
        std::map<std::string, std::string> ref;
        // Half the operations set, a fifth delete, and the rest add only keys that are absent.
        // Keys come from 200 names, so hits and misses both occur.
        for (int i = 0; i < 3000; i++) {
            std::string k = "key" + std::to_string(key(rng));
            std::string v(len(rng), (char)('a' + i % 26));
            int o = op(rng);
            if (o < 5) {
                ASSERT_EQ(str_map_set(m, k.c_str(), v.c_str()), 0);
                ref[k] = v;
            } else if (o < 7) {
                int r = str_map_del(m, k.c_str());
                EXPECT_EQ(r == 0, ref.erase(k) == 1);
            } else if (!ref.count(k)) {
                ASSERT_EQ(str_map_add(m, k.c_str(), v.c_str()), 0);
                ref[k] = v;
            }
        }
        ASSERT_EQ(m->count, ref.size());
        for (auto &[k, v] : ref) {
            const char *got = str_map_get(m, k.c_str());
            ASSERT_NE(got, nullptr) << k;
            EXPECT_EQ(std::string(got), v);
        }
        // std::map iterates in key order, so a SORTED map must list its keys the same way.
        if (flags & STR_MAP_SORTED) {
            std::vector<std::string> want;
            for (auto &kv : ref)
                want.push_back(kv.first);
            EXPECT_EQ(keys_of(m), want);
        }
        str_map_free(m);
    }
}
