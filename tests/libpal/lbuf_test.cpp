/*
 * Exercises the lbuf item pool, where each pool comes from new_pool with init and free callbacks
 * that bump one shared counters record, so each test can check how many items passed through each
 * callback. The single-thread tests cover walking in creation order, membership, freeing while a
 * locked walk runs, clear and exit, realloc, the string helpers, slab calls that need an item
 * size, and the slab and pool managers built on a pool. The threaded tests show that lbuf_free
 * from another thread blocks in a futex wait while lbuf_lock is held, and that a walking stopper
 * and freeing clients end with an empty pool. Each test pairs new_pool with lbuf_exit, which runs
 * the free callback on every item still in the pool.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "libpal/memory/lbuf.h"
#include "libpal/memory/mem_alloc_mgr.h"

namespace {

// Callback tallies shared by every item of a pool; atomic because the threaded tests run the
// callbacks from several threads at once.
struct counters {
    std::atomic<int> inits{0};
    std::atomic<int> frees{0};
};

// The user pointer is the counters record passed through lbuf_param.user; in the first test ten
// allocations give inits == 10.
void on_init(void *item, void *user) {
    static_cast<counters *>(user)->inits++;
}
// Runs for lbuf_free, lbuf_clear and lbuf_exit alike, as the expected totals in the tests below
// show.
void on_free(void *item, void *user) {
    static_cast<counters *>(user)->frees++;
}

// An item_size of 0, the default, leaves the slab calls returning NULL (see SlabNeedsItemSize);
// the name is kept and read back through lb->name.
lbuf *new_pool(counters *c, uint32_t item_size = 0, const char *name = "ctx_buf") {
    // Value-initialised, so every field not set below starts at zero.
    lbuf_param p{};
    p.name = name;
    p.init_cb = on_init;
    p.free_cb = on_free;
    p.user = c;
    p.item_size = item_size;
    return lbuf_init(&p);
}

} // namespace

TEST(Lbuf, ItemsWalkInCreationOrder) {
    counters c;
    lbuf *lb = new_pool(&c);
    ASSERT_NE(lb, nullptr);
    EXPECT_STREQ(lb->name, "ctx_buf");
    std::vector<int *> items;
    for (int i = 0; i < 10; i++) {
        auto *p = static_cast<int *>(lbuf_malloc(lb, sizeof(int)));
        ASSERT_NE(p, nullptr);
        // Every item is aligned for any scalar type, even a 4-byte request.
        EXPECT_EQ((uintptr_t)p % alignof(max_align_t), 0u);
        *p = i;
        items.push_back(p);
    }
    EXPECT_EQ(c.inits, 10);
    EXPECT_EQ(lbuf_count(lb), 10u);
    lbuf_iter it;
    lbuf_iter_init(lb, &it);
    int expect = 0;
    // The walk yields the values 0..9 in the order the items were allocated.
    while (void *p = lbuf_iter_next(&it))
        EXPECT_EQ(*static_cast<int *>(p), expect++);
    EXPECT_EQ(expect, 10);
    EXPECT_TRUE(lbuf_has(lb, items[3]));
    int outside = 0;
    // A stack variable is not a pool item, so lbuf_has reports false.
    EXPECT_FALSE(lbuf_has(lb, &outside));
    lbuf_free(lb, items[3]);
    // A NULL free is accepted and runs no callback: frees stays at 1.
    lbuf_free(lb, nullptr);
    EXPECT_FALSE(lbuf_has(lb, items[3]));
    EXPECT_EQ(c.frees, 1);
    EXPECT_EQ(lbuf_count(lb), 9u);
    // Exit frees the 9 remaining items, bringing frees from 1 to 10.
    lbuf_exit(lb);
    EXPECT_EQ(c.frees, 10);
}

TEST(Lbuf, WalkFreeingEveryItemEmptiesThePool) {
    counters c;
    lbuf *lb = new_pool(&c);
    for (int i = 0; i < 100; i++)
        ASSERT_NE(lbuf_malloc0(lb, (size_t)i), nullptr);
    // The lock is held across the walk; freeing the current item does not stop the iterator from
    // reaching the rest, so all 100 are visited.
    lbuf_lock(lb);
    lbuf_iter it;
    lbuf_iter_init(lb, &it);
    int n = 0;
    while (void *p = lbuf_iter_next(&it)) {
        lbuf_free(lb, p);
        n++;
    }
    EXPECT_EQ(lbuf_count(lb), 0u);
    lbuf_unlock(lb);
    EXPECT_EQ(n, 100);
    EXPECT_EQ(c.frees, 100);
    // A fresh iterator over an empty pool returns NULL at once.
    lbuf_iter_init(lb, &it);
    EXPECT_EQ(lbuf_iter_next(&it), nullptr);
    lbuf_exit(lb);
}

TEST(Lbuf, ClearCallsFreeForEveryItem) {
    counters c;
    lbuf *lb = new_pool(&c);
    for (int i = 0; i < 3; i++)
        lbuf_malloc(lb, 8);
    // Clear frees all 3 items but leaves the pool usable; the item allocated afterwards is freed
    // by exit, giving 4.
    lbuf_clear(lb);
    EXPECT_EQ(c.frees, 3);
    EXPECT_EQ(lbuf_count(lb), 0u);
    ASSERT_NE(lbuf_malloc(lb, 8), nullptr);
    EXPECT_EQ(lbuf_count(lb), 1u);
    lbuf_exit(lb);
    EXPECT_EQ(c.frees, 4);
    // Exit with NULL returns without touching anything.
    lbuf_exit(nullptr);
}

TEST(Lbuf, Realloc) {
    counters c;
    lbuf *lb = new_pool(&c);
    // A NULL old pointer makes realloc a plain allocation.
    char *p = static_cast<char *>(lbuf_realloc(lb, nullptr, 16));
    ASSERT_NE(p, nullptr);
    memcpy(p, "0123456789abcdef", 16);
    // Shrinking to 8 and growing back to 16 keep the same address; growing to 100 moves the item,
    // copies the first 16 bytes, and replaces the old item, so the count stays 1.
    EXPECT_EQ(lbuf_realloc(lb, p, 8), p);
    EXPECT_EQ(lbuf_realloc(lb, p, 16), p);
    char *q = static_cast<char *>(lbuf_realloc(lb, p, 100));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    EXPECT_EQ(memcmp(q, "0123456789abcdef", 16), 0);
    EXPECT_EQ(lbuf_count(lb), 1u);
    // A size of 0 frees the item and returns NULL.
    EXPECT_EQ(lbuf_realloc(lb, q, 0), nullptr);
    EXPECT_EQ(lbuf_count(lb), 0u);
    // Too big: NULL, the old item kept.
    p = static_cast<char *>(lbuf_malloc(lb, 4));
    // SIZE_MAX - 8 cannot be met; the call returns NULL and p stays in the pool.
    EXPECT_EQ(lbuf_realloc(lb, p, SIZE_MAX - 8), nullptr);
    EXPECT_TRUE(lbuf_has(lb, p));
    lbuf_exit(lb);
}

TEST(Lbuf, Texts) {
    counters c;
    lbuf *lb = new_pool(&c);
    char *s = lbuf_strdup(lb, "hello");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "hello");
    // At most n bytes are copied: 5 of "hello world" give "hello", and n = 10 on "hi" stops at its
    // terminator.
    char *t = lbuf_strndup(lb, "hello world", 5);
    EXPECT_STREQ(t, "hello");
    char *u = lbuf_strndup(lb, "hi", 10);
    EXPECT_STREQ(u, "hi");
    char *v = lbuf_asprintf(lb, "%s-%d", "x", 42);
    EXPECT_STREQ(v, "x-42");
    // Each of the four string helpers adds exactly one pool item.
    EXPECT_EQ(lbuf_count(lb), 4u);
    EXPECT_TRUE(lbuf_has(lb, v));
    lbuf_exit(lb);
}

TEST(Lbuf, SlabNeedsItemSize) {
    counters c;
    lbuf *lb = new_pool(&c, 0);
    // With item_size 0 both slab calls return NULL.
    EXPECT_EQ(lbuf_slab_malloc(lb), nullptr);
    EXPECT_EQ(lbuf_slab_malloc0(lb), nullptr);
    lbuf_exit(lb);
    // The second pool reuses the same counters, so its tallies add to the first pool's.
    lb = new_pool(&c, 24);
    auto *p = static_cast<unsigned char *>(lbuf_slab_malloc0(lb));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 24; i++)
        EXPECT_EQ(p[i], 0);
    lbuf_exit(lb);
}

TEST(MemAllocMgr, SlabAndPool) {
    // Kind 0 is accepted (the death test shows kind 1 ending the process); every slab item is 40
    // bytes.
    mem_slab_mgr *s = mem_slab_mgr_init(0, 0, 40);
    ASSERT_NE(s, nullptr);
    auto *a = static_cast<unsigned char *>(mem_slab_mgr_alloc(s));
    ASSERT_NE(a, nullptr);
    memset(a, 0xff, 40);
    // alloc0 hands out a zero-filled item even after a neighbour was filled with 0xff.
    auto *b = static_cast<unsigned char *>(mem_slab_mgr_alloc0(s));
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(b[i], 0);
    // The slab manager's items live in its lbuf pool, so the pool count tracks alloc and free.
    EXPECT_EQ(lbuf_count(s->pool), 2u);
    mem_slab_mgr_free(s, a);
    EXPECT_EQ(lbuf_count(s->pool), 1u);
    mem_slab_mgr_clear(s);
    EXPECT_EQ(lbuf_count(s->pool), 0u);
    mem_slab_mgr_exit(s);

    mem_pool_mgr *p = mem_pool_mgr_init(0);
    ASSERT_NE(p, nullptr);
    char *t = mem_pool_mgr_strdup(p, "text");
    EXPECT_STREQ(t, "text");
    void *m = mem_pool_mgr_malloc(p, 1000);
    ASSERT_NE(m, nullptr);
    mem_pool_mgr_free(p, m);
    // Only t is left after m is freed.
    EXPECT_EQ(lbuf_count(p->pool), 1u);
    // With no free operation, mem_pool_mgr_free does nothing and t stays counted.
    p->free = nullptr;
    mem_pool_mgr_free(p, t); // nothing without a free operation
    EXPECT_EQ(lbuf_count(p->pool), 1u);
    mem_pool_mgr_clear(p);
    mem_pool_mgr_exit(p);
}

TEST(MemAllocMgrDeath, UnknownKindStops) {
    // The threadsafe style re-executes the test binary for the death check, which matters once
    // other tests have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(mem_slab_mgr_init(1, 0, 8), "");
    EXPECT_DEATH(mem_pool_mgr_init(3), "");
}

TEST(LbufDeath, NullIteratorStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A NULL iterator ends the process.
    EXPECT_DEATH(lbuf_iter_next(nullptr), "");
}

// Another thread's free waits while the pool is held instead of unlinking without the lock.
TEST(Lbuf, FreeByOtherThreadWaitsForHolder) {
    counters c;
    lbuf *lb = new_pool(&c);
    void *a = lbuf_malloc(lb, 8);
    lbuf_malloc(lb, 8);
    // The pool is held before the freeing thread starts, so its free must wait.
    lbuf_lock(lb);
    std::atomic<bool> freed{false};
    std::atomic<pid_t> tid{0};
    std::thread t([&] {
        // The kernel thread id lets the main thread check which system call the other thread is
        // blocked in.
        tid = test_util::thread_id();
        lbuf_free(lb, a);
        freed = true;
    });
    while (tid.load() == 0)
        std::this_thread::yield();
    // The freeing thread blocks on the pool's lock.
    ASSERT_TRUE(test_util::wait_in_syscall(tid, {SYS_futex}));
    EXPECT_FALSE(freed.load());
    // Still 2: the waiting free has not unlinked its item.
    EXPECT_EQ(lbuf_count(lb), 2u);
    // Releasing the lock lets the free finish; after join the count drops to 1.
    lbuf_unlock(lb);
    t.join();
    EXPECT_TRUE(freed.load());
    EXPECT_EQ(lbuf_count(lb), 1u);
    lbuf_exit(lb);
}

// A stopper walks the pool freeing its share while client threads free and allocate their own
// items (run under ThreadSanitizer too).
TEST(Lbuf, FreeDuringWalkWithConcurrentClients) {
    counters c;
    lbuf *lb = new_pool(&c);
    // 2000 stopper items plus 4 x 500 client items, 4000 in all.
    constexpr int kClients = 4, kPerClient = 500;
    struct item {
        int owner; // -1: the stopper frees it
    };
    // The stopper's items are allocated first, so they come first in a walk.
    for (int i = 0; i < 2000; i++)
        static_cast<item *>(lbuf_malloc(lb, sizeof(item)))->owner = -1;
    std::vector<std::vector<item *>> own(kClients);
    for (int k = 0; k < kClients; k++) {
        for (int i = 0; i < kPerClient; i++) {
            auto *it = static_cast<item *>(lbuf_malloc(lb, sizeof(item)));
            it->owner = k;
            own[k].push_back(it);
        }
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; k++) {
        clients.emplace_back([&, k] {
            // Busy-wait on go so the clients and the stopper start together.
            while (!go) {
            }
            for (item *it : own[k]) {
                lbuf_free(lb, it);
                // Short-lived items of the client's own.
                void *tmp = lbuf_malloc0(lb, 16);
                lbuf_free(lb, tmp);
            }
        });
    }
    std::thread stopper([&] {
        while (!go) {
        }
        // Only even passes free; the odd ones only walk while clients keep changing the pool
        // between passes.
        for (int pass = 0; pass < 20; pass++) {
            lbuf_lock(lb);
            lbuf_iter iter;
            lbuf_iter_init(lb, &iter);
            while (void *p = lbuf_iter_next(&iter)) {
                // Client items are theirs to free; short-lived ones are never visited twice.
                if (lbuf_has(lb, p) && static_cast<item *>(p)->owner == -1 && (pass % 2 == 0))
                    lbuf_free(lb, p);
            }
            lbuf_unlock(lb);
        }
    });
    go = true;
    for (auto &t : clients)
        t.join();
    stopper.join();
    // Clients freed their 2000 items and every temporary one, and the stopper its 2000, so nothing
    // is left.
    EXPECT_EQ(lbuf_count(lb), 0u);
    lbuf_iter iter;
    lbuf_iter_init(lb, &iter);
    EXPECT_EQ(lbuf_iter_next(&iter), nullptr);
    // Every init callback was matched by a free callback.
    EXPECT_EQ(c.inits, c.frees);
    lbuf_exit(lb);
}
