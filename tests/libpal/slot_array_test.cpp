/*
 * Checks a slot array that keeps caller pointers in numbered slots. Init gives capacity 16 and
 * extent 0. Adding fills the lowest empty slot, and deleting leaves a hole that reads back as null
 * and is reused by the next add. The extent is one past the highest slot ever filled and does not
 * shrink on delete. The 17th item doubles the capacity, a random run is checked against a vector
 * model, and a locked array is shared by four threads.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "libpal/memory/slot_array.h"

namespace {

// Turns small integers into distinct non-null pointer values, so items are told apart by identity
// without allocating anything.
void *ptr(uintptr_t v) {
    return reinterpret_cast<void *>(v);
}

} // namespace

// Five items go to slots 0..4, and deleting slot 2 leaves a hole there. The next add fills that
// hole, so index 2 comes back and the extent stays 5.
TEST(SlotArray, DeletedSlotIsReused) {
    slot_array a{};
    ASSERT_EQ(slot_array_init(&a), 0);
    EXPECT_EQ(a.capacity, 16);
    EXPECT_EQ(a.extent, 0);
    for (uintptr_t i = 1; i <= 5; i++)
        ASSERT_EQ(slot_array_add(&a, ptr(i)), 0);
    EXPECT_EQ(a.extent, 5);
    EXPECT_EQ(slot_array_del(&a, 2), 0);
    EXPECT_EQ(slot_array_get(&a, 2), nullptr);
    int32_t idx = -1;
    ASSERT_EQ(slot_array_add_idx(&a, ptr(9), &idx), 0);
    EXPECT_EQ(idx, 2);
    EXPECT_EQ(a.extent, 5);
    EXPECT_EQ(slot_array_find(&a, ptr(9)), 2);
    EXPECT_EQ(slot_array_find(&a, ptr(77)), -1);
    void *out = nullptr;
    EXPECT_EQ(slot_array_take(&a, 4, &out), 0);
    EXPECT_EQ(out, ptr(5));
    // Slot 5 equals the extent, so taking it fails even though the capacity is 16. Index -1 fails
    // the same way.
    EXPECT_EQ(slot_array_take(&a, 5, &out), -1);
    EXPECT_EQ(slot_array_take(&a, -1, &out), -1);
    // Reading past the extent (7 > 5) gives null, not an error. Setting at 5 fails, because set
    // only works inside the extent.
    EXPECT_EQ(slot_array_get(&a, 7), nullptr);
    EXPECT_EQ(slot_array_set(&a, 4, ptr(44)), 0);
    EXPECT_EQ(slot_array_get(&a, 4), ptr(44));
    EXPECT_EQ(slot_array_set(&a, 5, ptr(1)), -1);
    // Removing by value succeeds once and then finds nothing. Adding null is refused, since null
    // is what a hole reads as.
    EXPECT_EQ(slot_array_remove(&a, ptr(44)), 0);
    EXPECT_EQ(slot_array_remove(&a, ptr(44)), -1);
    EXPECT_EQ(slot_array_add(&a, nullptr), -1);
    slot_array_exit(&a);
    EXPECT_EQ(a.extent, 0);
}

// Sixteen adds fill the initial capacity exactly. The 17th lands at index 16 and the capacity
// doubles to 32, with the new slots 17..31 zeroed.
TEST(SlotArray, SeventeenthItemDoublesCapacity) {
    slot_array a{};
    ASSERT_EQ(slot_array_init(&a), 0);
    for (uintptr_t i = 1; i <= 16; i++)
        ASSERT_EQ(slot_array_add(&a, ptr(i)), 0);
    EXPECT_EQ(a.capacity, 16);
    int32_t idx = -1;
    ASSERT_EQ(slot_array_add_idx(&a, ptr(17), &idx), 0);
    EXPECT_EQ(idx, 16);
    EXPECT_EQ(a.capacity, 32);
    EXPECT_EQ(a.extent, 17);
    for (int32_t i = 17; i < 32; i++)
        EXPECT_EQ(a.items[i], nullptr);
    // Reserving no more than the current capacity (32) fails. Reserving 40 grows to exactly 40,
    // not to the next doubling.
    EXPECT_EQ(slot_array_reserve(&a, 32), -1);
    EXPECT_EQ(slot_array_reserve(&a, 40), 0);
    EXPECT_EQ(a.capacity, 40);
    // The list is NULL-terminated, and its items take the next free slots: 100 at 17, 101 at 18.
    EXPECT_EQ(slot_array_add_list(&a, ptr(100), ptr(101), NULL), 0);
    EXPECT_EQ(slot_array_find(&a, ptr(101)), 18);
    slot_array_exit(&a);
}

// The model puts each add at its first null entry, or at the end if there is none. In this run the
// model's size always equals the extent, because extent only grows to idx + 1.
TEST(SlotArray, RandomOperationsMatchModel) {
    std::mt19937 rng(3);
    slot_array a{};
    ASSERT_EQ(slot_array_init(&a), 0);
    std::vector<void *> model; // by index, NULL for holes
    int32_t extent = 0;
    for (int i = 0; i < 3000; i++) {
        if (rng() % 3) {
            void *item = ptr(1000 + (uintptr_t)i);
            int32_t idx;
            ASSERT_EQ(slot_array_add_idx(&a, item, &idx), 0);
            size_t expect = 0;
            while (expect < model.size() && model[expect])
                expect++;
            if (expect == model.size()) model.push_back(nullptr);
            model[expect] = item;
            ASSERT_EQ(idx, (int32_t)expect);
            extent = std::max(extent, idx + 1);
        } else if (!model.empty()) {
            // Indices up to model.size() + 1 also probe past the extent. Only idx < extent decides
            // success, so deleting a slot that is already a hole still returns 0.
            int32_t idx = (int32_t)(rng() % (model.size() + 2));
            int rc = slot_array_del(&a, idx);
            ASSERT_EQ(rc, idx < extent ? 0 : -1);
            if (idx < (int32_t)model.size()) model[idx] = nullptr;
        }
        ASSERT_EQ(a.extent, extent);
    }
    for (int32_t i = 0; i < extent; i++)
        EXPECT_EQ(slot_array_get(&a, i), model[i]);
    slot_array_exit(&a);
}

// lock_flag must be set before init, so that init creates the mutex mx.
TEST(SlotArray, LockedArraySharedByThreads) {
    slot_array a{};
    a.lock_flag = 1;
    ASSERT_EQ(slot_array_init(&a), 0);
    ASSERT_NE(a.mx, nullptr);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++) {
        // Each thread deletes only the slots it added itself, so get right after add must return
        // that thread's own item.
        ts.emplace_back([&a, t] {
            for (uintptr_t i = 1; i <= 500; i++) {
                int32_t idx;
                void *item = ptr((uintptr_t)t * 10000 + i);
                ASSERT_EQ(slot_array_add_idx(&a, item, &idx), 0);
                ASSERT_EQ(slot_array_get(&a, idx), item);
                if (i % 2) {
                    ASSERT_EQ(slot_array_del(&a, idx), 0);
                }
            }
        });
    }
    for (auto &t : ts)
        t.join();
    int live = 0;
    for (int32_t i = 0; i < a.extent; i++)
        live += slot_array_get(&a, i) != nullptr;
    // Each of the 4 threads deletes its 250 odd-numbered items and keeps the 250 even ones.
    EXPECT_EQ(live, 4 * 250);
    slot_array_exit(&a);
}
