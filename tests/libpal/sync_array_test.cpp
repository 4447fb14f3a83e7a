#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "libpal/basic/sync_array.h"

namespace {

void *item(uintptr_t v) {
    return reinterpret_cast<void *>(v);
}

void check_tail(const sync_array &a) {
    for (uint32_t i = a.count; i <= a.capacity; i++)
        ASSERT_EQ(a.items[i], nullptr) << i;
}

TEST(SyncArrayTest, BasicOperations) {
    sync_array a{};
    a.lock = 1;
    ASSERT_EQ(sync_array_init(&a), 0);
    EXPECT_EQ(a.capacity, 16u);
    EXPECT_NE(a.mutex, nullptr);
    check_tail(a);
    uint32_t idx = 99;
    for (uintptr_t i = 1; i <= 20; i++) {
        ASSERT_EQ(sync_array_push_idx(&a, item(i), &idx), 0);
        EXPECT_EQ(idx, i - 1);
        check_tail(a);
    }
    EXPECT_EQ(a.count, 20u);
    EXPECT_EQ(sync_array_get(&a, 0), item(1));
    EXPECT_EQ(sync_array_get(&a, 20), nullptr);
    EXPECT_EQ(sync_array_find(&a, item(7)), 6);
    EXPECT_EQ(sync_array_find(&a, item(70)), -1);
    EXPECT_EQ(sync_array_set(&a, 2, item(300)), 0);
    EXPECT_EQ(sync_array_set(&a, 20, item(300)), -1);
    void *out = nullptr;
    EXPECT_EQ(sync_array_del_idx(&a, 2, &out), 0);
    EXPECT_EQ(out, item(300));
    EXPECT_EQ(sync_array_del_idx(&a, 19, &out), -1);
    EXPECT_EQ(sync_array_remove(&a, item(5)), 3);
    EXPECT_EQ(sync_array_remove(&a, item(5)), -1);
    EXPECT_EQ(sync_array_del(&a, 0), 0);
    EXPECT_EQ(sync_array_get(&a, 0), item(2));
    EXPECT_EQ(sync_array_del_head(&a, 3), 0);
    EXPECT_EQ(a.count, 14u);
    EXPECT_EQ(sync_array_get(&a, 0), item(7));
    check_tail(a);
    sync_array_clear(&a);
    EXPECT_EQ(a.count, 0u);
    check_tail(a);
    EXPECT_EQ(sync_array_reset(&a), 0);
    EXPECT_NE(a.mutex, nullptr);
    EXPECT_EQ(sync_array_exit(&a), 0);
    EXPECT_EQ(a.mutex, nullptr);
    EXPECT_EQ(a.count, 0u);
}

TEST(SyncArrayTest, UniquePushKeepsOneCopy) {
    sync_array a{};
    a.flags = SYNC_ARRAY_UNIQUE;
    ASSERT_EQ(sync_array_init_n(&a, 2), 0);
    EXPECT_EQ(a.mutex, nullptr);
    EXPECT_EQ(sync_array_push(&a, item(1)), 0);
    EXPECT_EQ(sync_array_push(&a, item(1)), 0);
    EXPECT_EQ(a.count, 1u);
    sync_array_exit(&a);
}

TEST(SyncArrayTest, FullArrayStillEndsWithNull) {
    sync_array a{};
    ASSERT_EQ(sync_array_init_n(&a, 4), 0);
    for (uintptr_t i = 1; i <= 4; i++)
        sync_array_push(&a, item(i));
    EXPECT_EQ(a.count, a.capacity);
    EXPECT_EQ(a.items[a.count], nullptr);
    sync_array_push(&a, item(5));
    EXPECT_EQ(a.capacity, 8u);
    check_tail(a);
    sync_array_exit(&a);
}

TEST(SyncArrayTest, Reserve) {
    sync_array a{};
    ASSERT_EQ(sync_array_init(&a), 0);
    sync_array_push(&a, item(1));
    EXPECT_EQ(sync_array_reserve(&a, 16), -1);
    EXPECT_EQ(sync_array_reserve(&a, 8), -1);
    EXPECT_EQ(a.capacity, 16u);
    EXPECT_EQ(sync_array_reserve(&a, 100), 0);
    EXPECT_EQ(a.capacity, 100u);
    EXPECT_EQ(sync_array_get(&a, 0), item(1));
    check_tail(a);
    sync_array_exit(&a);
}

TEST(SyncArrayTest, ConcurrentPushAndRemove) {
    sync_array a{};
    a.lock = 1;
    ASSERT_EQ(sync_array_init_n(&a, 4), 0);
    constexpr int threads = 4, per_thread = 2000;
    std::atomic<int> removed{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < per_thread; i++) {
                uintptr_t v = static_cast<uintptr_t>(t) * 100000 + i + 1;
                ASSERT_EQ(sync_array_push(&a, item(v)), 0);
                if (i % 2) {
                    ASSERT_GE(sync_array_remove(&a, item(v)), 0);
                    removed++;
                }
                (void)sync_array_get(&a, 0);
                (void)sync_array_find(&a, item(v));
            }
        });
    }
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(a.count, static_cast<uint32_t>(threads * per_thread - removed.load()));
    std::vector<uintptr_t> got(a.count);
    for (uint32_t i = 0; i < a.count; i++)
        got[i] = reinterpret_cast<uintptr_t>(a.items[i]);
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(std::adjacent_find(got.begin(), got.end()) == got.end());
    for (uintptr_t v : got)
        EXPECT_EQ(((v - 1) % 100000) % 2, 0u);
    check_tail(a);
    sync_array_exit(&a);
}

} // namespace
