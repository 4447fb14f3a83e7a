/*
 * Runs one seeded random-operation body over six array families, pointer and 8-, 16-, 32- and
 * 64-bit integer elements, comparing each array with a std::vector after every step. FAMILY_OPS
 * gives each family the same static interface, so the typed test picks the family through
 * TypeParam. check also requires every slot from count through capacity, inclusive, to be zero,
 * which means each block has one spare slot past capacity. The remaining tests pin ptr_array
 * growth steps, delete, insert and dedup edge cases, sorting with a caller comparator, pl_int_find
 * and pl_array_grow.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "libpal/basic/ptr_array.h"
#include "libpal/env/os_mem.h"

namespace {

// The operations of one family, so that one test body runs over all of them.
#define FAMILY_OPS(A, T)                                                                           \
    struct A##_ops {                                                                               \
        using arr = A;                                                                             \
        using elem = T;                                                                            \
        static A *make(uint32_t c) { return A##_new(c); }                                          \
        static int push(A *a, T v) { return A##_push(a, v); }                                      \
        static int insert(A *a, uint32_t i, T v) { return A##_insert(a, i, v); }                   \
        static int del(A *a, int32_t i) { return A##_del(a, i); }                                  \
        static int del_range(A *a, uint32_t s, int32_t n) { return A##_del_range(a, s, n); }       \
        static int remove(A *a, T v) { return A##_remove(a, v); }                                  \
        static int find(A *a, T v) { return A##_find(a, v); }                                      \
        static int count_of(A *a, T v) { return A##_count_of(a, v); }                              \
        static void free(A *a) { A##_free(a); }                                                    \
        static void clear(A *a) { A##_clear(a); }                                                  \
        static void sort(A *a, int d) { A##_sort(a, d); }                                          \
        static int sort_order(A *a) { return A##_sort_order(a); }                                  \
        static void reverse(A *a) { A##_reverse(a); }                                              \
        static void dedup(A *a) { A##_dedup(a); }                                                  \
        static int bsearch(A *a, T v) { return A##_bsearch(a, v); }                                \
        static int get(A *a, uint32_t i, T *o) { return A##_get(a, i, o); }                        \
    };

// Each expansion forwards to that family's A_new, A_push and related functions.
FAMILY_OPS(ptr_array, void *)
FAMILY_OPS(i8_array, int8_t)
FAMILY_OPS(int_array, int32_t)
FAMILY_OPS(u16_array, uint16_t)
FAMILY_OPS(u32_array, uint32_t)
FAMILY_OPS(u64_array, uint64_t)

template <class T> T make_value(uint64_t r) {
    // Pointers take values 1..50 shifted left by 4 or by 36, so they are never null and sort
    // across the 32-bit boundary; e.g. r=3 gives 4<<4=64. Integers span -20..29 when signed and
    // 0..49 when unsigned. With only 50 distinct values, duplicates occur often enough to test
    // find, count and dedup.
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<T>(static_cast<uintptr_t>(r % 50 + 1) << ((r >> 8) % 2 ? 36 : 4));
    else
        return static_cast<T>(static_cast<int>(r % 50) - (std::is_signed_v<T> ? 20 : 0));
}

// Orders pointers by their integer value, so the model sorts them the same way as numbers.
template <class T> bool less_num(T a, T b) {
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
    else
        return a < b;
}

// items[count] and every slot up to the block's end are zero; the items equal the model.
template <class Ops>
void check(const typename Ops::arr *a, const std::vector<typename Ops::elem> &m) {
    using T = typename Ops::elem;
    // The loop to capacity inclusive reads the spare slot, so items must hold capacity+1 elements.
    ASSERT_EQ(a->count, m.size());
    ASSERT_GE(a->capacity, a->count);
    for (size_t i = 0; i < m.size(); i++)
        ASSERT_EQ(a->items[i], m[i]) << i;
    for (size_t i = a->count; i <= a->capacity; i++)
        ASSERT_EQ(a->items[i], T{}) << "slot " << i;
}

template <class Ops> class ArrayFamilyTest : public testing::Test {};
using families = testing::Types<ptr_array_ops, i8_array_ops, int_array_ops, u16_array_ops,
                                u32_array_ops, u64_array_ops>;
TYPED_TEST_SUITE(ArrayFamilyTest, families);

TYPED_TEST(ArrayFamilyTest, RandomOperationsMatchVector) {
    using Ops = TypeParam;
    using T = typename Ops::elem;
    std::mt19937_64 rng(42);
    for (int round = 0; round < 20; round++) {
        // Starting capacities of 0 to 2 force growth early.
        auto *a = Ops::make(static_cast<uint32_t>(rng() % 3));
        ASSERT_NE(a, nullptr);
        std::vector<T> m;
        for (int step = 0; step < 400; step++) {
            T v = make_value<T>(rng());
            // Cases 0 to 2 push, so a quarter of steps append. The others cover insert, delete,
            // range delete, find and remove, sort, bsearch with dedup, reverse and get, and case
            // 11 sometimes clears.
            switch (rng() % 12) {
            case 0:
            case 1:
            case 2:
                ASSERT_EQ(Ops::push(a, v), 0);
                m.push_back(v);
                break;
            case 3: {
                // An index equal to the size appends, and size+1 must be refused with -1.
                uint32_t i = static_cast<uint32_t>(rng() % (m.size() + 2));
                int r = Ops::insert(a, i, v);
                if (i > m.size()) {
                    ASSERT_EQ(r, -1);
                } else {
                    ASSERT_EQ(r, 0);
                    m.insert(m.begin() + i, v);
                }
                break;
            }
            case 4: {
                // The index runs from -1 to the size. -1 drops the last item, an empty array
                // returns 0 and does nothing, and an index at or past the size returns -1.
                int32_t i = static_cast<int32_t>(rng() % (m.size() + 2)) - 1;
                int r = Ops::del(a, i);
                if (m.empty()) {
                    ASSERT_EQ(r, 0);
                } else if (i == -1) {
                    ASSERT_EQ(r, 0);
                    m.pop_back();
                } else if (static_cast<size_t>(i) >= m.size()) {
                    ASSERT_EQ(r, -1);
                } else {
                    ASSERT_EQ(r, 0);
                    m.erase(m.begin() + i);
                }
                break;
            }
            case 5: {
                uint32_t s = static_cast<uint32_t>(rng() % (m.size() + 2));
                // n runs from -1 to 4. A negative n deletes to the end, and a larger n is clipped;
                // e.g. size 5, s=3, n=4 removes 2.
                int32_t n = static_cast<int32_t>(rng() % 6) - 1;
                int r = Ops::del_range(a, s, n);
                if (m.empty()) {
                    ASSERT_EQ(r, 0);
                } else if (s >= m.size()) {
                    ASSERT_EQ(r, -1);
                } else {
                    ASSERT_EQ(r, 0);
                    size_t k = n < 0 ? m.size() - s : std::min<size_t>(n, m.size() - s);
                    m.erase(m.begin() + s, m.begin() + s + k);
                }
                break;
            }
            case 6: {
                auto it = std::find(m.begin(), m.end(), v);
                int idx = it == m.end() ? -1 : static_cast<int>(it - m.begin());
                ASSERT_EQ(Ops::find(a, v), idx);
                ASSERT_EQ(Ops::count_of(a, v), std::count(m.begin(), m.end(), v));
                // remove returns the first match's index and deletes only that item, or -1 when
                // absent.
                ASSERT_EQ(Ops::remove(a, v), idx);
                if (it != m.end()) m.erase(it);
                break;
            }
            case 7: {
                int desc = static_cast<int>(rng() % 2);
                Ops::sort(a, desc);
                std::sort(m.begin(), m.end(),
                          [&](T x, T y) { return desc ? less_num(y, x) : less_num(x, y); });
                int order = Ops::sort_order(a);
                bool all_eq =
                    m.size() < 2 || std::all_of(m.begin(), m.end(), [&](T x) { return x == m[0]; });
                // The sort order is 1 for fewer than two items or all equal, and otherwise 2 after
                // an ascending sort or 3 after a descending one.
                ASSERT_EQ(order, all_eq ? 1 : (desc ? 3 : 2));
                break;
            }
            case 8: {
                Ops::sort(a, 0);
                std::sort(m.begin(), m.end(), less_num<T>);
                // With duplicates any matching index may come back, so the element at that index
                // is checked, not the index itself.
                int i = Ops::bsearch(a, v);
                if (std::find(m.begin(), m.end(), v) == m.end())
                    ASSERT_EQ(i, -1);
                else
                    ASSERT_EQ(m.at(static_cast<size_t>(i)), v);
                // On the sorted array, dedup drops adjacent repeats just as std::unique does.
                Ops::dedup(a);
                m.erase(std::unique(m.begin(), m.end()), m.end());
                break;
            }
            case 9:
                Ops::reverse(a);
                std::reverse(m.begin(), m.end());
                break;
            case 10: {
                T out{};
                uint32_t i = static_cast<uint32_t>(rng() % (m.size() + 1));
                if (i < m.size()) {
                    ASSERT_EQ(Ops::get(a, i, &out), 0);
                    ASSERT_EQ(out, m[i]);
                } else {
                    ASSERT_EQ(Ops::get(a, i, &out), -1);
                }
                break;
            }
            default:
                // Only one in eight case-11 steps clears the array, so it usually grows long;
                // clearing keeps the capacity.
                if (rng() % 8 == 0) {
                    uint32_t cap = a->capacity;
                    Ops::clear(a);
                    m.clear();
                    ASSERT_EQ(a->capacity, cap);
                }
                break;
            }
            // Checking after every step pins a wrong count or a dirty tail to the operation that
            // caused it.
            check<Ops>(a, m);
        }
        Ops::free(a);
    }
}

TEST(PtrArrayTest, GrowthKeepsTheSpareSlot) {
    ptr_array *a = ptr_array_new(0);
    // An initial capacity of 0 gives 8. The ninth push doubles it to 16, and the spare slot
    // items[16] stays null.
    ASSERT_EQ(a->capacity, 8u);
    for (int i = 0; i <= 8; i++)
        EXPECT_EQ(a->items[i], nullptr);
    int v[9];
    for (int i = 0; i < 9; i++)
        ASSERT_EQ(ptr_array_push(a, &v[i]), 0);
    EXPECT_EQ(a->capacity, 16u);
    EXPECT_EQ(a->items[9], nullptr);
    EXPECT_EQ(a->items[16], nullptr);
    ptr_array_free(a);
    // A null array is accepted by free.
    ptr_array_free(nullptr);
}

TEST(PtrArrayTest, PartEdgeCases) {
    int x[5];
    ptr_array *a = ptr_array_new(4);
    EXPECT_EQ(ptr_array_del(a, -1), 0); // empty: nothing done
    EXPECT_EQ(ptr_array_del_range(a, 0, -1), 0);
    for (int i = 0; i < 3; i++)
        ptr_array_push(a, &x[i]);
    EXPECT_EQ(ptr_array_del(a, -1), 0);
    ASSERT_EQ(a->count, 2u);
    EXPECT_EQ(a->items[1], &x[1]);
    EXPECT_EQ(a->items[2], nullptr);
    ptr_array_clear(a);
    for (int i = 0; i < 5; i++)
        ptr_array_push(a, &x[i]);
    // A start equal to the count of 5 is refused. A count of -1 from index 1 clears to the end,
    // leaving one item, and zeroes the vacated slots.
    EXPECT_EQ(ptr_array_del_range(a, 5, 1), -1);
    EXPECT_EQ(ptr_array_del_range(a, 1, -1), 0);
    ASSERT_EQ(a->count, 1u);
    for (uint32_t i = 1; i <= a->capacity; i++)
        EXPECT_EQ(a->items[i], nullptr);
    EXPECT_EQ(ptr_array_insert(a, 1, &x[3]), 0); // at count: appends
    EXPECT_EQ(a->items[1], &x[3]);
    // An index of 3 lies past count 2 and is refused.
    EXPECT_EQ(ptr_array_insert(a, 3, &x[3]), -1);
    ptr_array_clear(a);

    // A, A, B, C, C -> A, B, C with the vacated slots zeroed.
    void *A = &x[0], *B = &x[1], *C = &x[2];
    for (void *p : {A, A, B, C, C})
        ptr_array_push(a, p);
    ptr_array_dedup(a);
    ASSERT_EQ(a->count, 3u);
    EXPECT_EQ(a->items[0], A);
    EXPECT_EQ(a->items[1], B);
    EXPECT_EQ(a->items[2], C);
    EXPECT_EQ(a->items[3], nullptr);
    EXPECT_EQ(a->items[4], nullptr);
    ptr_array_clear(a);
    ptr_array_push(a, A);
    ptr_array_push(a, B);
    // With no adjacent repeats, dedup changes nothing.
    ptr_array_dedup(a);
    EXPECT_EQ(a->count, 2u);
    ptr_array_free(a);
}

TEST(PtrArrayTest, SortWithCallerComparator) {
    const char *names[] = {"delta", "alpha", "charlie", "bravo"};
    ptr_array *a = ptr_array_new(2);
    for (const char *n : names)
        ptr_array_push(a, const_cast<char *>(n));
    // The caller's comparator orders the items by string contents. The spare slot after the four
    // items stays null.
    ptr_array_sort_fn(a, cmp_str_p_asc);
    EXPECT_STREQ(static_cast<char *>(a->items[0]), "alpha");
    EXPECT_STREQ(static_cast<char *>(a->items[3]), "delta");
    EXPECT_EQ(a->items[4], nullptr);
    ptr_array_free(a);
}

TEST(PtrArrayTest, IntFind) {
    int32_t v[] = {4, -2, 9, -2};
    // The first of two matches is reported; a length of 0 always gives -1.
    EXPECT_EQ(pl_int_find(v, 4, -2), 1);
    EXPECT_EQ(pl_int_find(v, 4, 7), -1);
    EXPECT_EQ(pl_int_find(v, 0, 4), -1);
}

TEST(PtrArrayTest, ArrayGrowSteps) {
    struct cell {
        uint64_t a, b;
    };
    cell *block = nullptr;
    uint32_t cap = 0;
    // Starting from a null block with capacity 0, 16-byte cells get 64 slots, then 256. Old
    // contents are kept, and every new slot through index cap is zeroed.
    ASSERT_EQ(pl_array_grow(&block, &cap, sizeof(cell)), 0);
    EXPECT_EQ(cap, 64u);
    for (uint32_t i = 0; i <= cap; i++)
        EXPECT_EQ(block[i].a | block[i].b, 0u);
    for (uint32_t i = 0; i < cap; i++)
        block[i] = {i, i};
    ASSERT_EQ(pl_array_grow(&block, &cap, sizeof(cell)), 0);
    EXPECT_EQ(cap, 256u);
    for (uint32_t i = 0; i < 64; i++)
        EXPECT_EQ(block[i].a, i);
    for (uint32_t i = 64; i <= cap; i++)
        EXPECT_EQ(block[i].a | block[i].b, 0u);
    os_free(block);
    uint32_t bcap = 65536;
    char *big = static_cast<char *>(os_malloc(bcap));
    // A 65536-byte block from os_malloc doubles to 131072 bytes, and the spare byte at index bcap
    // reads zero.
    ASSERT_EQ(pl_array_grow(&big, &bcap, 1), 0);
    EXPECT_EQ(bcap, 131072u);
    EXPECT_EQ(big[bcap], 0);
    os_free(big);
}

} // namespace

#undef FAMILY_OPS
