/*
 * Checks the sorting and searching helpers of libpal against the standard library and, where
 * present, Python. pl_qsort_r is run with algorithms 0 to 3 over record sizes 8, 12, 16 and 40,
 * seven input shapes and sizes from 0 to 3000, compared with std::stable_sort; algorithm 3 must
 * also be stable. Further tests cover the fixed-type sorts, order detection, dedup, binary and
 * linear search, counting and string sorts. A McIlroy-style adversary builds an input that is then
 * sorted on a thread with a small stack, and a random comparator must leave the array a
 * permutation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "libpal/basic/cmp.h"
#include "libpal/basic/cmp2.h"
#include "libpal/basic/sort.h"

namespace {

using test_util::run;

// A record of a chosen size whose key is its first 4 bytes; tag keeps the input position.
template <size_t N> struct rec {
    // The key sits at offset 0 whatever N is, so key_cmp_r can read the first 4 bytes of any
    // record size.
    int32_t key;
    uint32_t tag;
    char pad[N - 8];
};
// Size 8 needs its own form, since the general one would declare pad[0].
template <> struct rec<8> {
    int32_t key;
    uint32_t tag;
};

// Counts each call in the long behind ctx. (x > y) - (x < y) gives -1, 0 or 1 without the overflow
// that x - y would hit, for example with x = INT32_MIN and y = 1.
template <class R> int key_cmp_r(const void *a, const void *b, void *ctx) {
    ++*static_cast<long *>(ctx);
    int32_t x, y;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    return (x > y) - (x < y);
}

int int_cmp(const void *a, const void *b) {
    return cmp_i32_p_asc(a, b);
}

// Inputs that stress different paths: random, few distinct keys, sorted, reversed, runs,
// sawtooth, organ pipe.
std::vector<int32_t> make_keys(int shape, size_t n, std::mt19937 &rng) {
    std::vector<int32_t> k(n);
    for (size_t i = 0; i < n; i++) {
        switch (shape) {
        case 0:
            k[i] = static_cast<int32_t>(rng());
            break;
        case 1:
            k[i] = static_cast<int32_t>(rng() % 5);
            break;
        case 2:
            k[i] = static_cast<int32_t>(i / 3);
            break;
        case 3:
            k[i] = static_cast<int32_t>(n - i);
            break;
        case 4:
            k[i] = static_cast<int32_t>((i / 100) % 2 ? 1000 - i % 100 : i % 100 + (rng() % 3));
            break;
        case 5:
            k[i] = static_cast<int32_t>(i % 37);
            break;
        default:
            k[i] = static_cast<int32_t>(i < n / 2 ? i : n - i);
            break;
        }
    }
    return k;
}

template <size_t N> void check_algorithms(std::mt19937 &rng) {
    using R = rec<N>;
    for (int shape = 0; shape < 7; shape++) {
        // The sizes include empty, single and paired inputs, and sit on both sides of 32 and of
        // 512.
        for (size_t n : {0u, 1u, 2u, 9u, 10u, 31u, 32u, 33u, 100u, 511u, 512u, 3000u}) {
            auto keys = make_keys(shape, n, rng);
            std::vector<R> in(n);
            for (size_t i = 0; i < n; i++) {
                // Zeroing first gives the pad bytes a defined value before the records are copied
                // around.
                memset(&in[i], 0, sizeof(R));
                in[i].key = keys[i];
                in[i].tag = static_cast<uint32_t>(i);
            }
            // The stable reference gives the exact key sequence for every algorithm, and the exact
            // tag sequence for the stable one.
            auto stable = in;
            std::stable_sort(stable.begin(), stable.end(),
                             [](const R &a, const R &b) { return a.key < b.key; });
            for (int alg = 0; alg <= 3; alg++) {
                SCOPED_TRACE(testing::Message()
                             << "size " << N << " shape " << shape << " n " << n << " alg " << alg);
                auto v = in;
                long calls = 0;
                ASSERT_EQ(pl_qsort_r(alg, v.data(), n, sizeof(R), key_cmp_r<R>, &calls), 0);
                for (size_t i = 0; i < n; i++) {
                    ASSERT_EQ(v[i].key, stable[i].key) << i;
                    // Timsort is stable: equal keys keep their input order.
                    if (alg == 3) {
                        ASSERT_EQ(v[i].tag, stable[i].tag) << i;
                    }
                }
                // Every input record is still there exactly once.
                std::vector<uint32_t> tags(n);
                for (size_t i = 0; i < n; i++)
                    tags[i] = v[i].tag;
                std::sort(tags.begin(), tags.end());
                for (size_t i = 0; i < n; i++)
                    ASSERT_EQ(tags[i], i);
            }
        }
    }
}

// One generator runs through all four sizes, so each size sees different inputs.
TEST(SortTest, AllAlgorithmsMatchStdSortAcrossSizesAndShapes) {
    std::mt19937 rng(1234);
    check_algorithms<8>(rng);
    check_algorithms<16>(rng);
    check_algorithms<12>(rng);
    check_algorithms<40>(rng);
}

// Values from -25 to 24 give many duplicates. The int8 and uint32 sorts are checked too, so values
// at or above 2^31 must order as unsigned.
TEST(SortTest, FourByteAndOneByteElements) {
    std::mt19937 rng(99);
    for (size_t n : {5u, 64u, 1000u, 20000u}) {
        std::vector<int32_t> v(n);
        for (auto &x : v)
            x = static_cast<int32_t>(rng() % 50) - 25;
        auto ref = v;
        std::sort(ref.begin(), ref.end());
        for (int alg = 0; alg <= 3; alg++) {
            auto w = v;
            long calls = 0;
            ASSERT_EQ(pl_qsort_r(alg, w.data(), n, 4, key_cmp_r<int32_t>, &calls), 0);
            ASSERT_EQ(w, ref) << "alg " << alg << " n " << n;
        }
        auto w = v;
        pl_sort(w.data(), n, 4, int_cmp);
        ASSERT_EQ(w, ref);
        std::vector<int8_t> b(n);
        for (auto &x : b)
            x = static_cast<int8_t>(rng());
        auto bref = b;
        std::sort(bref.begin(), bref.end());
        pl_sort_i8(b.data(), n);
        ASSERT_EQ(b, bref);
        std::vector<uint32_t> u(n);
        for (auto &x : u)
            x = static_cast<uint32_t>(rng());
        auto uref = u;
        std::sort(uref.begin(), uref.end());
        pl_sort_u32(u.data(), n);
        ASSERT_EQ(u, uref);
    }
}

// The cells are 8 bytes but int_cmp reads only the key. Ten equal keys must leave the ids in input
// order.
TEST(SortTest, PartEdgeCases) {
    struct cell {
        int32_t key;
        int32_t id;
    };
    std::vector<cell> eq(10);
    for (int i = 0; i < 10; i++)
        eq[i] = {7, i};
    pl_sort(eq.data(), eq.size(), sizeof(cell), int_cmp);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(eq[i].id, i);

    std::vector<int32_t> desc(1000);
    for (int i = 0; i < 1000; i++)
        desc[i] = 1000 - i;
    pl_sort(desc.data(), desc.size(), 4, int_cmp);
    EXPECT_TRUE(std::is_sorted(desc.begin(), desc.end()));

    // The results show 1 for empty, single or all-equal input, 2 for non-decreasing and 3 for
    // non-increasing order with ties, and 0 for unsorted.
    auto order = [](std::vector<int32_t> v) {
        return pl_sort_order(v.data(), v.size(), 4, int_cmp);
    };
    EXPECT_EQ(order({1, 2, 2, 3}), 2);
    EXPECT_EQ(order({3, 2, 2}), 3);
    EXPECT_EQ(order({1, 3, 2}), 0);
    EXPECT_EQ(order({4}), 1);
    EXPECT_EQ(order({}), 1);
    EXPECT_EQ(order({5, 5, 5}), 1);

    // Three distinct values come first in order. The dropped duplicates (1 and 3) follow in no
    // fixed order, hence the sort before checking them.
    std::vector<int32_t> u = {1, 1, 2, 3, 3};
    ASSERT_EQ(pl_sort_uniq(u.data(), u.size(), 4, int_cmp), 3u);
    EXPECT_EQ(u[0], 1);
    EXPECT_EQ(u[1], 2);
    EXPECT_EQ(u[2], 3);
    std::sort(u.begin() + 3, u.end());
    EXPECT_EQ(u[3], 1);
    EXPECT_EQ(u[4], 3);
    std::vector<int32_t> one = {8};
    EXPECT_EQ(pl_sort_uniq(one.data(), 1, 4, int_cmp), 1u);

    std::vector<int32_t> b = {1, 3, 7, 9};
    // The key is passed as a value cast to a pointer, not as a pointer to it. The search answers
    // the index (7 is at 2) or -1, including for zero elements.
    pl_key_cmp_fn f = cmp2_val_get_find_proc(23);
    EXPECT_EQ(pl_bsearch(reinterpret_cast<const void *>(7), b.data(), 4, 4, f), 2);
    EXPECT_EQ(pl_bsearch(reinterpret_cast<const void *>(4), b.data(), 4, 4, f), -1);
    EXPECT_EQ(pl_bsearch(reinterpret_cast<const void *>(4), b.data(), 0, 4, f), -1);

    // Duplicates are found without reordering the caller's array. One element is always distinct.
    std::vector<int32_t> d = {5, 1, 5};
    EXPECT_FALSE(pl_all_distinct(d.data(), 3, 4, int_cmp));
    d = {5, 1, 6};
    EXPECT_TRUE(pl_all_distinct(d.data(), 3, 4, int_cmp));
    EXPECT_EQ(d, (std::vector<int32_t>{5, 1, 6})); // the caller's array is untouched
    EXPECT_TRUE(pl_all_distinct(d.data(), 1, 4, int_cmp));
}

TEST(SortTest, TimsortKeepsEqualKeysInInputOrder) {
    // 31 records: insertion only; 5000 with few keys: runs, merges and galloping.
    std::mt19937 rng(7);
    for (size_t n : {31u, 5000u}) {
        std::vector<rec<8>> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = {static_cast<int32_t>(rng() % 4), static_cast<uint32_t>(i)};
        long calls = 0;
        // Algorithm 3 is the one whose stability is asserted throughout this file.
        ASSERT_EQ(pl_qsort_r(3, v.data(), n, sizeof v[0], key_cmp_r<rec<8>>, &calls), 0);
        for (size_t i = 1; i < n; i++) {
            ASSERT_LE(v[i - 1].key, v[i].key);
            if (v[i - 1].key == v[i].key) {
                ASSERT_LT(v[i - 1].tag, v[i].tag);
            }
        }
    }
}

// Keys 0..29 go into a Python list literal. sorted() over the positions by key gives the stable
// order of original indices, which must equal the tags after pl_timsort_r.
TEST(SortTest, TimsortMatchesPythonSorted) {
    // Python's sorted() is a stable reference; records are (key, position).
    std::mt19937 rng(2024);
    const size_t n = 2000;
    std::string input;
    std::vector<rec<8>> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = {static_cast<int32_t>(rng() % 30), static_cast<uint32_t>(i)};
        input += std::to_string(v[i].key) + (i + 1 < n ? "," : "");
    }
    std::string cmd =
        "python3 -c \"k=[" + input +
        "]; print(' '.join(str(i) for i in sorted(range(len(k)), key=lambda i: k[i])))\"";
    int st = 0;
    std::string out = run(cmd, &st);
    // A nonzero exit status from the command skips the test instead of failing it.
    if (st != 0) GTEST_SKIP() << "python3 not available";
    long calls = 0;
    ASSERT_EQ(pl_timsort_r(v.data(), n, sizeof v[0], key_cmp_r<rec<8>>, &calls), 0);
    std::string mine;
    for (size_t i = 0; i < n; i++)
        mine += std::to_string(v[i].tag) + (i + 1 < n ? " " : "\n");
    EXPECT_EQ(mine, out);
}

// Vectors of 0..199 sorted keys in [-150, 149] are searched for every key in [-160, 160], so
// misses on both sides are tried. With duplicates, libc may return any matching element. Only
// presence is compared, and pl_bsearch's index must hold the key.
TEST(SortTest, BsearchAgreesWithLibc) {
    std::mt19937 rng(5);
    pl_key_cmp_fn f = cmp2_val_get_find_proc(23);
    auto libc_cmp = [](const void *k, const void *e) { return cmp_i32_p_asc(k, e); };
    for (int round = 0; round < 200; round++) {
        size_t n = rng() % 200;
        std::vector<int32_t> v(n);
        for (auto &x : v)
            x = static_cast<int32_t>(rng() % 300) - 150;
        std::sort(v.begin(), v.end());
        for (int32_t key = -160; key <= 160; key++) {
            ssize_t i = pl_bsearch(reinterpret_cast<const void *>(static_cast<intptr_t>(key)),
                                   v.data(), n, 4, f);
            // With an empty vector the libc call is skipped and absence is taken.
            const void *p = n ? bsearch(&key, v.data(), n, 4, libc_cmp) : nullptr;
            ASSERT_EQ(i >= 0, p != nullptr) << key;
            if (i >= 0) {
                ASSERT_EQ(v[static_cast<size_t>(i)], key);
            }
            auto ctx_cmp = [](const void *k, const void *e, void *) {
                return cmp2_i32_p_find(k, e);
            };
            // The context form with cmp2_i32_p_find must return the same index as pl_bsearch.
            ASSERT_EQ(pl_bsearch_r(reinterpret_cast<const void *>(static_cast<intptr_t>(key)),
                                   v.data(), n, 4, ctx_cmp, nullptr),
                      i);
            // pl_find must give the first occurrence, as std::find does, and pl_count the full
            // number of matches.
            ssize_t first = pl_find(reinterpret_cast<const void *>(static_cast<intptr_t>(key)),
                                    v.data(), n, 4, f);
            auto it = std::find(v.begin(), v.end(), key);
            ASSERT_EQ(first, it == v.end() ? -1 : it - v.begin());
            ASSERT_EQ(pl_count(reinterpret_cast<const void *>(static_cast<intptr_t>(key)), v.data(),
                               n, 4, f),
                      static_cast<size_t>(std::count(v.begin(), v.end(), key)));
        }
    }
}

// The sorted order is apple, apple, banana, fig, kiwi, pear, so "kiwi" is found at index 4.
TEST(SortTest, StringHelpers) {
    std::vector<std::string> words = {"pear", "apple", "fig", "kiwi", "banana", "apple"};
    std::vector<char *> p;
    for (auto &w : words)
        p.push_back(w.data());
    pl_sort_strs(p.data(), p.size());
    auto ref = words;
    std::sort(ref.begin(), ref.end());
    for (size_t i = 0; i < p.size(); i++)
        EXPECT_EQ(p[i], ref[i]);
    EXPECT_EQ(pl_bsearch_str(p.data(), p.size(), "kiwi"), 4);
    EXPECT_EQ(pl_bsearch_str(p.data(), p.size(), "zzz"), -1);

    struct item {
        const char *name;
        int v;
    };
    // The indirect forms sort and search pointers to records whose first member is the name
    // pointer. "b" ends up at index 1.
    item items[] = {{"c", 1}, {"a", 2}, {"b", 3}};
    void *ptrs[] = {&items[0], &items[1], &items[2]};
    pl_sort_strs_indirect(ptrs, 3);
    EXPECT_STREQ(static_cast<item *>(ptrs[0])->name, "a");
    EXPECT_STREQ(static_cast<item *>(ptrs[2])->name, "c");
    EXPECT_EQ(pl_bsearch_str_indirect(ptrs, 3, "b"), 1);
    EXPECT_EQ(pl_bsearch_str_indirect(ptrs, 3, "d"), -1);
}

// McIlroy's adversary: the comparator settles values only when it must, so that the sort
// meets its worst case; the values it settled form a killer input for that sort.
struct adversary {
    std::vector<int> val;
    int gas;
    int nsolid = 0;
    int candidate = 0;
};

// The elements being sorted are indices into val, so values follow each element's original
// identity as the sort moves it. The difference stays within 0..n and cannot overflow.
int adversary_cmp(const void *a, const void *b, void *ctx) {
    auto *s = static_cast<adversary *>(ctx);
    int x, y;
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    // The unsettled candidate stays unsettled as long as possible. This is what steers the sort
    // towards its worst partitions.
    if (s->val[x] == s->gas && s->val[y] == s->gas) {
        if (x == s->candidate)
            s->val[x] = s->nsolid++;
        else
            s->val[y] = s->nsolid++;
    }
    if (s->val[x] == s->gas)
        s->candidate = x;
    else if (s->val[y] == s->gas)
        s->candidate = y;
    return s->val[x] - s->val[y];
}

struct small_stack_job {
    std::vector<int32_t> *v;
};

// Runs pl_sort on the given vector. It is the body of the thread with the reduced stack.
void *sort_job(void *arg) {
    auto *job = static_cast<small_stack_job *>(arg);
    pl_sort(job->v->data(), job->v->size(), 4, int_cmp);
    return nullptr;
}

// Sorting index order with pl_qsort3_r under the adversary settles val. The settled values, with
// any never-settled ones left at n, become the input for pl_sort.
TEST(SortTest, QuicksortDepthStaysSmallOnKillerInput) {
    const int n = 6000;
    adversary s;
    s.gas = n;
    s.val.assign(n, n);
    std::vector<int> idx(n);
    for (int i = 0; i < n; i++)
        idx[i] = i;
    pl_qsort3_r(idx.data(), n, sizeof(int), adversary_cmp, &s);
    std::vector<int32_t> killer(s.val.begin(), s.val.end());
    auto ref = killer;
    std::sort(ref.begin(), ref.end());
    // A recursion per partition on the killer input would need far more than this stack.
    small_stack_job job{&killer};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The thread gets 128 * 1024 = 131072 bytes of stack, so deep recursion would crash the whole
    // process rather than fail an assertion.
    pthread_attr_setstacksize(&attr, 128 * 1024);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, sort_job, &job), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(killer, ref);
}

TEST(SortTest, InconsistentComparatorStaysInBounds) {
    // A comparator that is not an order must not make the sorts read or write outside the array
    // (ASan checks this); the elements stay a permutation.
    std::mt19937 rng(3);
    // Returns -1, 0 or 1 at random, drawing from the generator passed through ctx.
    auto random_cmp = [](const void *, const void *, void *ctx) {
        auto *r = static_cast<std::mt19937 *>(ctx);
        return static_cast<int>((*r)() % 3) - 1;
    };
    // Algorithms 1 to 3 are run. Afterwards the values 0..776 must each appear exactly once.
    for (int alg = 1; alg <= 3; alg++) {
        std::vector<int32_t> v(777);
        for (int i = 0; i < 777; i++)
            v[i] = i;
        pl_qsort_r(alg, v.data(), v.size(), 4, random_cmp, &rng);
        std::sort(v.begin(), v.end());
        for (int i = 0; i < 777; i++)
            ASSERT_EQ(v[i], i) << "alg " << alg;
    }
}

} // namespace
