/*
 * Runs the pl_map front end, in its hashed dict kind and its AVL kind, through seeded random
 * operations checked step by step against std::unordered_map and std::map, comparing counts,
 * lookups and iteration order. Keys and values are plain integers carried in pointers by the K, V
 * and W helpers. Other tests look inside the map at the dict table size and fill, slot reuse after
 * deletion, AVL balance and root choice, the order of release callbacks, and a locked map shared
 * by four threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "libpal/basic/avl.h"
#include "libpal/basic/dict.h"
#include "libpal/basic/pl_map.h"
#include "libpal/env/os_mem.h"
#include "libpal/hash/hash_func.h"

namespace {

// Keys are pointer-sized numbers, not addresses. No test stores key 0, because a null key is
// rejected by set and ends iteration.
const void *K(uint64_t v) {
    return reinterpret_cast<const void *>(static_cast<uintptr_t>(v));
}
void *V(uint64_t v) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(v));
}
// Turns a stored key or value back into an integer so results compare with the reference
// containers.
uint64_t W(const void *p) {
    return reinterpret_cast<uintptr_t>(p);
}

// Options are zero-initialised, so the comparator and release callbacks stay unset unless a test
// fills them. An invalid kind gives a null map.
pl_map *make_map(int32_t kind, uint32_t flags, int32_t locked = 0) {
    pl_map_opt opt{};
    opt.kind = kind;
    opt.flags = flags;
    opt.locked = locked;
    return pl_map_new(&opt);
}

// Collects pairs in the map's iteration order and stops at the first null key. reverse asks for
// descending order, which only AVL maps honour.
std::vector<std::pair<uint64_t, uint64_t>> entries(pl_map *m, int reverse = 0) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    pl_map_iter it;
    for (pl_map_iter_begin(m, &it, reverse); it.key; pl_map_iter_next(m, &it))
        out.emplace_back(W(it.key), W(it.value));
    return out;
}

TEST(PlMapTest, NumericDictMatchesUnorderedMap) {
    // A fixed seed makes every failing step reproducible.
    std::mt19937_64 rng(11);
    pl_map *m = make_map(1, 0x20);
    ASSERT_NE(m, nullptr);
    std::unordered_map<uint64_t, uint64_t> ref;
    std::vector<uint64_t> keys;
    for (int i = 0; i < 3000; i++)
        keys.push_back((rng() | 1) & ~uint64_t{0} >> 1);
    for (int step = 0; step < 60000; step++) {
        uint64_t k = keys[rng() % keys.size()];
        // Cases 0 and 1 set, so half the steps insert or replace; case 2 deletes; the rest look
        // up.
        switch (rng() % 4) {
        case 0:
        case 1: {
            uint64_t v = rng() % 1000 + 1;
            ASSERT_EQ(pl_map_set(m, K(k), V(v)), 0);
            ref[k] = v;
            break;
        }
        case 2:
            // del gives 0 when the key was present and -1 otherwise, mirroring the count returned
            // by erase.
            ASSERT_EQ(pl_map_del(m, K(k)), ref.erase(k) ? 0 : -1);
            break;
        default: {
            auto it = ref.find(k);
            // An absent key reads as null from get, and as the given default from get_default.
            // Values here lie in 1..1000, so 77777 can only be the default.
            ASSERT_EQ(W(pl_map_get(m, K(k))), it == ref.end() ? 0 : it->second);
            ASSERT_EQ(W(pl_map_get_default(m, K(k), V(77777))),
                      it == ref.end() ? 77777 : it->second);
        }
        }
        ASSERT_EQ(pl_map_count(m), static_cast<int64_t>(ref.size()));
        // The load stays below two thirds, deleted entries included.
        ASSERT_LT(uint64_t{dict_fill(m->d)} * 3, uint64_t{dict_size(m->d)} * 2);
    }
    auto got = entries(m);
    std::sort(got.begin(), got.end());
    std::vector<std::pair<uint64_t, uint64_t>> want(ref.begin(), ref.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    pl_map_free(m);
}

TEST(PlMapTest, StringDictOwnsCopies) {
    std::mt19937 rng(5);
    // The std::string key and value die at the end of each step, so later lookups succeed only if
    // the map stored its own copies.
    pl_map *m = make_map(0, PL_MAP_KEY_STR | PL_MAP_VAL_STR);
    std::unordered_map<std::string, std::string> ref;
    for (int step = 0; step < 20000; step++) {
        std::string k = "key" + std::to_string(rng() % 500);
        if (rng() % 3) {
            std::string v = "v" + std::to_string(rng());
            ASSERT_EQ(pl_map_set(m, k.c_str(), const_cast<char *>(v.c_str())), 0);
            ref[k] = v;
        } else {
            ASSERT_EQ(pl_map_del(m, k.c_str()), ref.erase(k) ? 0 : -1);
        }
        std::string probe = "key" + std::to_string(rng() % 500);
        auto *got = static_cast<const char *>(pl_map_get(m, probe.c_str()));
        auto it = ref.find(probe);
        if (it == ref.end()) {
            ASSERT_EQ(got, nullptr);
        } else {
            ASSERT_STREQ(got, it->second.c_str());
        }
    }
    EXPECT_EQ(pl_map_count(m), static_cast<int64_t>(ref.size()));

    // The list is a chain linked through next, in no key order, so both sides are sorted before
    // comparing. It is released with dict_key_list_free.
    dict_key_node *list = nullptr;
    EXPECT_EQ(dict_get_key_list(m->d, &list), -1);
    std::vector<std::string> listed;
    for (auto *n = list; n; n = n->next)
        listed.emplace_back(n->key);
    dict_key_list_free(list);
    std::vector<std::string> want;
    for (auto &kv : ref)
        want.push_back(kv.first);
    std::sort(listed.begin(), listed.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed, want);
    pl_map_free(m); // ASan reports any copy left behind
}

// With 8 slots, five entries give 5*3=15 < 16, within the two-thirds bound. The sixth gives 18 ≥
// 16, and the table grows to 32.
TEST(PlMapTest, DictResizesAtSixthInsertionTo32) {
    pl_map *m = pl_map_new_flags(0);
    for (uint64_t k = 1; k <= 5; k++)
        pl_map_set(m, K(k), V(k));
    EXPECT_EQ(dict_size(m->d), 8u);
    pl_map_set(m, K(6), V(6));
    EXPECT_EQ(dict_size(m->d), 32u);
    EXPECT_EQ(dict_fill(m->d), 6u);
    pl_map_free(m);
}

TEST(PlMapTest, DeletedEntriesAreReusedAndPurgedUnderChurn) {
    pl_map *m = pl_map_new_flags(0);
    pl_map_set(m, K(100), V(1));
    pl_map_set(m, K(200), V(2));
    // dict_next returns a position greater than zero for each entry and ends the walk otherwise;
    // recording the position shows where key 200 sits.
    int64_t pos_before = -1;
    {
        const void *k;
        void *v;
        for (int64_t p = 0; (p = dict_next(m->d, p, &k, &v)) > 0;)
            if (W(k) == 200) pos_before = p;
    }
    ASSERT_EQ(pl_map_del(m, K(200)), 0);
    ASSERT_EQ(pl_map_set(m, K(200), V(3)), 0);
    {
        const void *k;
        void *v;
        int64_t pos_after = -1;
        for (int64_t p = 0; (p = dict_next(m->d, p, &k, &v)) > 0;)
            if (W(k) == 200) pos_after = p;
        EXPECT_EQ(pos_after, pos_before); // the deleted slot took the key again
    }
    EXPECT_EQ(dict_size(m->d), 8u);
    // Insert/delete churn of ever new keys: the table rebuilds at its size instead of filling
    // up with deleted markers.
    for (uint64_t k = 1000; k < 200000; k++) {
        // Each key is deleted straight after insertion and leaves a deleted marker. Fill counts
        // markers, so without a rebuild at the same size about 199000 markers would keep growing
        // the table. The final size bound checks that this does not happen.
        ASSERT_EQ(pl_map_set(m, K(k), V(k)), 0);
        ASSERT_EQ(W(pl_map_get(m, K(k))), k);
        ASSERT_EQ(pl_map_del(m, K(k)), 0);
        // The key not yet inserted must stay absent while markers pile up and are purged.
        ASSERT_EQ(pl_map_get(m, K(k + 1)), nullptr);
    }
    EXPECT_LE(dict_size(m->d), 32u);
    EXPECT_EQ(pl_map_count(m), 2);
    EXPECT_EQ(W(pl_map_get(m, K(100))), 1u);
    EXPECT_EQ(W(pl_map_get(m, K(200))), 3u);
    pl_map_free(m);
}

// Counts comparator calls; the test resets it after the map is built.
int g_cmp_calls = 0;
int counting_cmp(const void *a, const void *b) {
    g_cmp_calls++;
    // Three-way result of -1, 0 or 1 from two comparisons, so no subtraction can overflow.
    return (W(a) > W(b)) - (W(a) < W(b));
}

TEST(PlMapTest, NumericKeysWithDistinctHashesNeverReachTheComparator) {
    pl_map_opt opt{};
    opt.cmp = counting_cmp;
    // Kind is left at 0, the dict. With keys 1 and 2 hashing apart, the lookups are expected to
    // settle on the hash alone.
    pl_map *m = pl_map_new(&opt);
    g_cmp_calls = 0;
    pl_map_set(m, K(1), V(1));
    pl_map_set(m, K(2), V(2));
    EXPECT_EQ(W(pl_map_get(m, K(1))), 1u);
    EXPECT_EQ(W(pl_map_get(m, K(2))), 2u);
    EXPECT_EQ(g_cmp_calls, 0);
    pl_map_free(m);
}

TEST(PlMapTest, SixtyFourBitKeysWithEqualHashesStayApart) {
    // Find two 64-bit keys whose hashes collide (birthday search), as thread ids may.
    std::vector<std::pair<uint32_t, uint64_t>> h;
    // Keys whose high words differ too (with one high word the hash is a bijection).
    std::mt19937_64 rng(1);
    // There are 400000 keys against a 32-bit hash, so about 400000²/2^33 ≈ 18.6 colliding pairs
    // are expected, and the fixed seed makes the search deterministic. Each key is odd and below
    // 2^63.
    for (uint64_t i = 1; i <= 400000; i++) {
        uint64_t k = (rng() >> 1) | 1;
        h.emplace_back(hash_murmur2(&k, sizeof k), k);
    }
    // Sorting by hash places equal hashes side by side; the first such pair is used.
    std::sort(h.begin(), h.end());
    uint64_t k1 = 0, k2 = 0;
    for (size_t i = 1; i < h.size() && !k1; i++)
        if (h[i].first == h[i - 1].first) k1 = h[i - 1].second, k2 = h[i].second;
    ASSERT_NE(k1, 0u) << "no collision found";
    // The thread-name registry's flags: numeric keys, string values.
    pl_map *m = make_map(1, 0x10020);
    char one[] = "one", two[] = "two";
    ASSERT_EQ(pl_map_set(m, K(k1), one), 0);
    ASSERT_EQ(pl_map_set(m, K(k2), two), 0);
    EXPECT_STREQ(static_cast<char *>(pl_map_get(m, K(k1))), "one");
    EXPECT_STREQ(static_cast<char *>(pl_map_get(m, K(k2))), "two");
    EXPECT_EQ(pl_map_count(m), 2);
    // Deleting one of the colliding keys must leave the other still reachable.
    EXPECT_EQ(pl_map_del(m, K(k1)), 0);
    EXPECT_STREQ(static_cast<char *>(pl_map_get(m, K(k2))), "two");
    pl_map_free(m);
}

TEST(PlMapTest, AvlMatchesStdMapAndStaysBalanced) {
    std::mt19937_64 rng(77);
    pl_map *m = make_map(2, 0);
    ASSERT_NE(m, nullptr);
    std::map<uint64_t, uint64_t> ref;
    for (int step = 0; step < 20000; step++) {
        uint64_t k = rng() % 2000 + 1;
        // Every third step sets the top bit, e.g. 5 becomes 9223372036854775813. Signed ordering
        // would place these first, and the std::map comparison would then fail.
        if (step % 3 == 2) k |= uint64_t{1} << 63; // above 32 bits and above INT64_MAX
        if (rng() % 3) {
            uint64_t v = rng();
            bool existed = ref.count(k);
            // On the AVL kind, set returns -1 when the key already existed, yet still stores the
            // new value.
            ASSERT_EQ(pl_map_set(m, K(k), V(v)), existed ? -1 : 0);
            ref[k] = v;
        } else {
            ASSERT_EQ(pl_map_del(m, K(k)), ref.erase(k) ? 0 : -1);
        }
        // The balance check runs after every mutation, so a bad rotation fails at the step that
        // made it.
        ASSERT_TRUE(avl_check(m->avl)) << step;
        ASSERT_EQ(pl_map_count(m), static_cast<int64_t>(ref.size()));
        // Every 1000 steps the full contents are compared in ascending order, then in descending
        // order.
        if (step % 1000 == 0) {
            std::vector<std::pair<uint64_t, uint64_t>> want(ref.begin(), ref.end());
            ASSERT_EQ(entries(m, 0), want);
            std::reverse(want.begin(), want.end());
            ASSERT_EQ(entries(m, 1), want);
        }
    }
    for (auto &kv : ref)
        ASSERT_EQ(W(pl_map_get(m, K(kv.first))), kv.second);
    pl_map_free(m);
}

TEST(PlMapTest, AvlStringKeysAndValuesLiveInThePool) {
    std::mt19937 rng(8);
    pl_map *m = make_map(2, PL_MAP_KEY_STR | PL_MAP_VAL_STR);
    std::map<std::string, std::string> ref;
    for (int step = 0; step < 5000; step++) {
        std::string k = "k" + std::to_string(rng() % 300);
        if (rng() % 3) {
            std::string v = "value-" + std::to_string(rng());
            // The result is not checked, since a replace returns -1 on this kind.
            pl_map_set(m, k.c_str(), const_cast<char *>(v.c_str()));
            ref[k] = v;
        } else {
            ASSERT_EQ(pl_map_del(m, k.c_str()), ref.erase(k) ? 0 : -1);
        }
        ASSERT_TRUE(avl_check(m->avl));
    }
    pl_map_iter it;
    auto r = ref.begin();
    // The iterator and the std::map cursor advance together, so the walk must follow std::string
    // ordering, where "k10" sorts before "k2".
    for (pl_map_iter_begin(m, &it, 0); it.key; pl_map_iter_next(m, &it), ++r) {
        ASSERT_NE(r, ref.end());
        EXPECT_EQ(static_cast<const char *>(it.key), r->first);
        EXPECT_EQ(static_cast<const char *>(it.value), r->second);
    }
    EXPECT_EQ(r, ref.end());
    pl_map_free(m);
}

// Inserting 2, 1, 3 builds root 2 with children 1 and 3. After the root is deleted, 1 is expected
// at the root.
TEST(PlMapTest, AvlRootDeletionPromotesLeftChild) {
    pl_map *m = make_map(2, 0);
    pl_map_set(m, K(2), V(20));
    pl_map_set(m, K(1), V(10));
    pl_map_set(m, K(3), V(30));
    ASSERT_EQ(pl_map_del(m, K(2)), 0);
    EXPECT_TRUE(avl_check(m->avl));
    // The iterator's first stacked node is the root; a node starts with its key.
    pl_map_iter it;
    pl_map_iter_begin(m, &it, 0);
    ASSERT_GE(it.depth, 1);
    const void *root_key;
    // memcpy reads the node's first pointer-sized field without depending on the node's type.
    memcpy(&root_key, it.stack[0], sizeof root_key);
    EXPECT_EQ(W(root_key), 1u);
    EXPECT_EQ(entries(m), (std::vector<std::pair<uint64_t, uint64_t>>{{1, 10}, {3, 30}}));
    pl_map_free(m);
}

// The kinds differ on a replace: AVL returns -1 and dict returns 0, but both keep the new value.
TEST(PlMapTest, SetResultsAndKinds) {
    pl_map *avl = make_map(2, 0);
    EXPECT_EQ(pl_map_set(avl, K(5), V(1)), 0);
    EXPECT_EQ(pl_map_set(avl, K(5), V(2)), -1);
    EXPECT_EQ(W(pl_map_get(avl, K(5))), 2u);
    pl_map_free(avl);
    pl_map *d = make_map(1, 0);
    EXPECT_EQ(pl_map_set(d, K(5), V(1)), 0);
    EXPECT_EQ(pl_map_set(d, K(5), V(2)), 0);
    EXPECT_EQ(W(pl_map_get(d, K(5))), 2u);
    // A null key is refused on a dict.
    EXPECT_EQ(pl_map_set(d, nullptr, V(1)), -1);
    EXPECT_EQ(pl_map_del(d, K(6)), -1);
    pl_map_free(d);

    // Only kinds 0 to 2 and non-null options build a map; kind 0 is the dict.
    EXPECT_EQ(make_map(3, 0), nullptr);
    EXPECT_EQ(make_map(-1, 0), nullptr);
    EXPECT_EQ(pl_map_new(nullptr), nullptr);
    pl_map *zero = make_map(0, 0);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(zero->kind, PL_MAP_DICT);
    EXPECT_EQ(pl_map_count(zero), 0);
    pl_map_free(zero);
}

// On an empty map of either kind, begin yields a null key, and next leaves it null.
TEST(PlMapTest, IterationEdgeCases) {
    for (int kind : {1, 2}) {
        pl_map *m = make_map(kind, 0);
        pl_map_iter it;
        pl_map_iter_begin(m, &it, 0);
        EXPECT_EQ(it.key, nullptr);
        pl_map_iter_next(m, &it);
        EXPECT_EQ(it.key, nullptr);
        pl_map_free(m);
    }
    pl_map *m = make_map(1, 0);
    for (uint64_t k = 1; k <= 20; k++)
        pl_map_set(m, K(k * 7919), V(k));
    EXPECT_EQ(entries(m, 0), entries(m, 1)); // reverse is for AVL maps only
    const void *key = nullptr;
    void *value = nullptr;
    auto all = entries(m);
    // get_at indexes the same order as iteration. Index 3 gives the fourth pair, while index 20
    // equals the count and leaves key untouched.
    EXPECT_EQ(pl_map_get_at(m, 3, &key, &value), -1);
    EXPECT_EQ(W(key), all[3].first);
    EXPECT_EQ(W(value), all[3].second);
    key = nullptr;
    EXPECT_EQ(pl_map_get_at(m, 20, &key, &value), -1);
    EXPECT_EQ(key, nullptr);
    int visited = 0;
    // The captureless lambda converts to a plain function pointer and is called once per entry
    // with ctx.
    pl_map_foreach(
        m, [](void *ctx, const void *, void *) { ++*static_cast<int *>(ctx); }, &visited);
    EXPECT_EQ(visited, 20);
    const void *k;
    void *v;
    // A start position of -1 ends the walk at once and clears the key output.
    EXPECT_EQ(dict_next(m->d, -1, &k, &v), -1);
    EXPECT_EQ(k, nullptr);
    pl_map_free(m);
}

// Keys and values go to one log, so the logged order shows which release came first.
struct free_log {
    std::vector<uint64_t> freed;
};
void log_free(void *ctx, void *p) {
    static_cast<free_log *>(ctx)->freed.push_back(W(p));
}

TEST(PlMapTest, ValueReleaseRules) {
    free_log fl;
    pl_map_opt opt{};
    opt.flags = PL_MAP_VAL_FREE | PL_MAP_KEY_FREE;
    opt.value_free = log_free;
    opt.value_free_ctx = &fl;
    opt.key_free = log_free;
    opt.key_free_ctx = &fl;
    pl_map *d = pl_map_new(&opt);
    pl_map_set(d, K(1), V(11)); // fresh entry: the free function sees the old value NULL
    pl_map_set(d, K(1), V(12)); // replace: old value 11
    pl_map_set(d, K(1), V(12)); // the same value again is kept, not released
    pl_map_del(d, K(1));        // key 1, value 12
    pl_map_set(d, K(2), V(21));
    // The expected log is 0 for the fresh set, 11 for the replace, nothing for the repeated value,
    // key 1 then value 12 for the delete, and 0 for key 2's fresh set.
    EXPECT_EQ(fl.freed, (std::vector<uint64_t>{0, 11, 1, 12, 0}));
    fl.freed.clear();
    pl_map_free(d); // key 2, value 21
    EXPECT_EQ(fl.freed, (std::vector<uint64_t>{2, 21}));

    free_log al;
    opt = {};
    opt.kind = 2;
    // The AVL map with VAL_FREE_FN logs no NULL for fresh entries and logs no keys. 11 goes on the
    // replace, 21 on the delete, and 12 then 31 at free.
    opt.flags = PL_MAP_VAL_FREE_FN;
    opt.value_free = log_free;
    opt.value_free_ctx = &al;
    pl_map *t = pl_map_new(&opt);
    pl_map_set(t, K(1), V(11));
    pl_map_set(t, K(1), V(12));
    pl_map_set(t, K(2), V(21));
    pl_map_del(t, K(2));
    pl_map_set(t, K(3), V(31));
    pl_map_free(t);
    EXPECT_EQ(al.freed, (std::vector<uint64_t>{11, 21, 12, 31}));

    // Heap values released with os_free (ASan checks that nothing leaks or is freed twice).
    pl_map *h = make_map(2, PL_MAP_VAL_FREE);
    pl_map_set(h, K(1), os_strdup("a"));
    // Replacing releases "a", deleting releases "c", and freeing the map releases "b". All came
    // from os_strdup, so every block matches os_free.
    pl_map_set(h, K(1), os_strdup("b"));
    pl_map_set(h, K(2), os_strdup("c"));
    pl_map_del(h, K(2));
    pl_map_free(h);
    // The key literal "x" is copied by the map, while the values are still released on replace and
    // on free.
    pl_map *hd = make_map(1, PL_MAP_VAL_FREE | PL_MAP_KEY_STR);
    pl_map_set(hd, "x", os_strdup("a"));
    pl_map_set(hd, "x", os_strdup("b"));
    pl_map_free(hd);
}

TEST(PlMapTest, LockedMapUnderConcurrentUse) {
    for (int kind : {1, 2}) {
        // The third argument asks for a locked map, which must come with a mutex.
        pl_map *m = make_map(kind, 0, 1);
        ASSERT_NE(m->mutex, nullptr);
        std::vector<std::thread> ts;
        for (int t = 0; t < 4; t++) {
            ts.emplace_back([m, t] {
                for (uint64_t i = 1; i <= 2000; i++) {
                    // Each thread's index fills the high 32 bits, so the key sets never overlap;
                    // e.g. t=2, i=5 gives 0x200000005.
                    uint64_t k = static_cast<uint64_t>(t) << 32 | i;
                    pl_map_set(m, K(k), V(i));
                    EXPECT_EQ(W(pl_map_get(m, K(k))), i);
                    if (i % 2) {
                        EXPECT_EQ(pl_map_del(m, K(k)), 0);
                    }
                }
            });
        }
        for (auto &t : ts)
            t.join();
        // Each thread deletes its odd i, leaving 1000 keys per thread, 4000 in all.
        EXPECT_EQ(pl_map_count(m), 4 * 1000);
        // A walk spans many calls, so the lock is held around all of it.
        pl_map_lock(m);
        EXPECT_EQ(entries(m).size(), 4000u);
        pl_map_unlock(m);
        pl_map_free(m);
    }
}

// The function returns its argument and stores the string length. Null gives null and a length of
// 0.
TEST(PlMapTest, StrKeylen) {
    size_t len = 99;
    const char *s = "abc";
    EXPECT_EQ(pl_map_str_keylen(s, &len), s);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(pl_map_str_keylen(nullptr, &len), nullptr);
    EXPECT_EQ(len, 0u);
}

} // namespace
