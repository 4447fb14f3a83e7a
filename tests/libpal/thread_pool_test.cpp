// The blocking queue and the thread pool: order, limits, round-robin dispatch, idle waits
// and stopping with queued tasks. Run under TSan as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/queue.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/env/os_time.h"
#include "libpal/str_test_log.h"
#include "libpal/tframe/thread_pool.h"

namespace {

TEST(queue, fifo_limits_and_delete) {
    std::vector<void *> freed;
    queue_param qp{&freed, 3, false, [](void *user, void *item) {
                       static_cast<std::vector<void *> *>(user)->push_back(item);
                   }};
    queue *q = queue_alloc(&qp);
    ASSERT_NE(q, nullptr);
    int items[5];
    EXPECT_TRUE(queue_empty(q));
    EXPECT_EQ(queue_pop(q), nullptr);
    EXPECT_EQ(queue_pop_wait(q, 20), nullptr);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(queue_push(q, &items[i]), 0);
    EXPECT_TRUE(queue_isfull(q));
    EXPECT_EQ(queue_push(q, &items[3]), -1);          // full, no wait
    EXPECT_EQ(queue_push_wait(q, &items[3], 20), -2); // full after the wait
    EXPECT_EQ(queue_size(q), 3u);
    // Delete the last item of the write list, then push: it still appends at the end.
    EXPECT_EQ(queue_del(q, &items[2]), 0);
    EXPECT_EQ(freed.size(), 1u);
    EXPECT_EQ(queue_del(q, &items[4]), -1);
    EXPECT_EQ(queue_push(q, &items[3]), 0);
    EXPECT_EQ(queue_pop(q), &items[0]);
    EXPECT_EQ(queue_push(q, &items[4]), 0);
    // Items now: 1 (read list), 3, 4 (write list or read list).
    EXPECT_EQ(queue_del(q, &items[3]), 0);
    EXPECT_EQ(queue_pop(q), &items[1]);
    EXPECT_EQ(queue_pop(q), &items[4]);
    EXPECT_EQ(queue_pop(q), nullptr);
    queue_push(q, &items[0]);
    queue_push(q, &items[1]);
    freed.clear();
    EXPECT_EQ(queue_clear(q), 0);
    EXPECT_EQ(freed.size(), 2u);
    EXPECT_TRUE(queue_empty(q));
    queue_push(q, &items[2]);
    freed.clear();
    EXPECT_EQ(queue_close(q), 0);
    EXPECT_EQ(freed.size(), 1u);
}

TEST(queue_death, null_item_and_queue) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    queue_param qp{nullptr, 0, false, nullptr};
    queue *q = queue_alloc(&qp);
    ASSERT_NE(q, nullptr);
    EXPECT_DEATH(queue_push(q, nullptr), "node!=NULL");
    EXPECT_DEATH(queue_pop(nullptr), "hq!=NULL");
    queue_param np{nullptr, 0, true, nullptr};
    queue *nq = queue_alloc(&np);
    int x;
    EXPECT_DEATH(queue_del(nq, &x), "ctx->not_alloc_node == FALSE");
    queue_close(nq);
    queue_close(q);
}

struct node_item {
    node_item *link;
    int value;
};

TEST(queue, caller_nodes) {
    queue_param qp{nullptr, 0, true, nullptr};
    queue *q = queue_alloc(&qp);
    ASSERT_NE(q, nullptr);
    node_item n[4];
    for (int i = 0; i < 4; i++) {
        n[i].link = &n[0]; // stale link words are cleared on push
        n[i].value = i;
        ASSERT_EQ(queue_push(q, &n[i]), 0);
    }
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(static_cast<node_item *>(queue_pop(q))->value, i);
    queue_push(q, &n[1]);
    queue_close(q); // the items stay with their owner
}

TEST(queue, producers_and_one_consumer) {
    queue_param qp{nullptr, 64, false, nullptr};
    queue *q = queue_alloc(&qp);
    ASSERT_NE(q, nullptr);
    constexpr int per = 5000, producers = 4;
    std::vector<std::thread> ts;
    for (int p = 0; p < producers; p++)
        ts.emplace_back([q, p] {
            for (int i = 0; i < per; i++) {
                intptr_t v = (intptr_t)(p * per + i + 1);
                while (queue_push_wait(q, (void *)v, 100) != 0) {
                }
            }
        });
    std::vector<int> last(producers, -1);
    int n = 0;
    while (n < per * producers) {
        void *it = queue_pop_wait(q, 1000);
        if (!it) continue;
        intptr_t v = (intptr_t)it - 1;
        int p = (int)(v / per), i = (int)(v % per);
        EXPECT_GT(i, last[p]); // each producer's items arrive in order
        last[p] = i;
        n++;
    }
    for (auto &t : ts)
        t.join();
    EXPECT_TRUE(queue_empty(q));
    queue_close(q);
}

TEST(queue, racing_producers_never_exceed_the_maximum) {
    queue_param qp{nullptr, 4, false, nullptr};
    queue *q = queue_alloc(&qp);
    ASSERT_NE(q, nullptr);
    std::atomic<int> stored{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int p = 0; p < 8; p++)
        ts.emplace_back([&] {
            while (!go.load()) {
            }
            for (int i = 0; i < 200; i++)
                if (queue_push(q, (void *)(intptr_t)(i + 1)) == 0) stored++;
        });
    go = true;
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(stored.load(), 4);
    EXPECT_EQ(queue_size(q), 4u);
    EXPECT_TRUE(queue_isfull(q));
    queue_close(q);
}

struct dispatch_log {
    std::mutex mx;
    std::vector<std::string> names;
};

std::string thread_comm() {
    std::ifstream f("/proc/thread-self/comm");
    std::string s;
    std::getline(f, s);
    return s;
}

struct named_task {
    dispatch_log *log;
    int index;
};

int record_worker(void *arg) {
    auto *t = static_cast<named_task *>(arg);
    std::lock_guard<std::mutex> lk(t->log->mx);
    t->log->names[(size_t)t->index] = thread_comm();
    return 0;
}

TEST(thread_pool, round_robin_names) {
    os_thread_name_init(); // the registry learns the main thread here, as at start-up
    thread_pool_param param{4, "tpool", nullptr};
    thread_pool *pool = thread_pool_init(&param);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(thread_pool_count(pool), 4u);
    dispatch_log log;
    log.names.resize(5);
    named_task tasks[5];
    for (int i = 0; i < 5; i++) {
        tasks[i] = {&log, i};
        ASSERT_EQ(thead_ctx_create(pool, record_worker, &tasks[i]), 0);
    }
    EXPECT_EQ(thread_pool_wait_idle(pool, 10000), 0);
    EXPECT_EQ(thread_pool_pending(pool), 0u);
    // Tasks 1..5 go to workers 1, 2, 3, 0, 1 (names "tpool_<index>" plus the registry suffix).
    const char *want[5] = {"tpool_1", "tpool_2", "tpool_3", "tpool_0", "tpool_1"};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(log.names[i].rfind(want[i], 0), 0u) << log.names[i];
    EXPECT_EQ(thread_ctx_exit(pool), 0);
}

TEST(thread_pool, cpu_count_default) {
    thread_pool_param param{0, "tcpu", nullptr};
    thread_pool *pool = thread_pool_init(&param);
    ASSERT_NE(pool, nullptr);
    EXPECT_GE(param.count, 1u);
    EXPECT_EQ(thread_pool_count(pool), param.count);
    EXPECT_EQ(thread_pool_wait_idle(pool, 0), 0);
    thread_ctx_exit(pool);
}

// A task that holds its worker until the test opens the pool_gate.
struct pool_gate {
    std::mutex mx;
    std::condition_variable cv;
    bool started = false, open = false;
    void set(bool pool_gate::*step) {
        {
            std::lock_guard<std::mutex> lk(mx);
            this->*step = true;
        }
        cv.notify_all();
    }
    bool wait(bool pool_gate::*step) {
        std::unique_lock<std::mutex> lk(mx);
        return cv.wait_for(lk, std::chrono::seconds(60), [&] { return this->*step; });
    }
};

int gate_task(void *arg) {
    auto *g = static_cast<pool_gate *>(arg);
    g->set(&pool_gate::started);
    g->wait(&pool_gate::open);
    return 0;
}

TEST(thread_pool, idle_wait_limits_and_wake) {
    thread_pool_param param{2, "tidle", nullptr};
    thread_pool *pool = thread_pool_init(&param);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(thread_pool_wait_idle(pool, 1000), 0);
    pool_gate g;
    ASSERT_EQ(thead_ctx_create(pool, gate_task, &g), 0);
    uint64_t t0 = os_get_tick_ms();
    EXPECT_EQ(thread_pool_wait_idle(pool, 50), -2);
    EXPECT_GE(os_get_tick_ms() - t0, 50u);
    EXPECT_EQ(thread_pool_pending(pool), 1u);
    // An idle wait without a limit ends when the last task does.
    std::thread opener([&] {
        g.wait(&pool_gate::started);
        g.set(&pool_gate::open);
    });
    EXPECT_EQ(thread_pool_wait_idle(pool, -1), 0);
    opener.join();
    // Many short batches: each idle wait returns once the last task of the batch has ended.
    std::atomic<int> done{0};
    for (int round = 0; round < 50; round++) {
        for (int i = 0; i < 8; i++)
            ASSERT_EQ(thead_ctx_create(
                          pool,
                          [](void *a) {
                              static_cast<std::atomic<int> *>(a)->fetch_add(1);
                              return 0;
                          },
                          &done),
                      0);
        ASSERT_EQ(thread_pool_wait_idle(pool, -1), 0);
        EXPECT_EQ(done.load(), (round + 1) * 8);
    }
    thread_ctx_exit(pool);
}

// Opens the pool_gate once the pool's worker has been told to stop (the pool traces the stop
// after the request).
pool_gate *g_stop_gate;
void open_on_stop(uint32_t, const char *, const char *, int32_t, const char *, int32_t,
                  const char *fmt, va_list) {
    if (strcmp(fmt, "[%s] stop requested\n") == 0 && g_stop_gate)
        g_stop_gate->set(&pool_gate::open);
}

TEST(thread_pool, exit_drops_queued_tasks) {
    thread_pool_param param{1, "tdrop", nullptr};
    thread_pool *pool = thread_pool_init(&param);
    ASSERT_NE(pool, nullptr);
    pool_gate g;
    std::atomic<int> ran{0};
    auto count_task = [](void *a) {
        static_cast<std::atomic<int> *>(a)->fetch_add(1);
        return 0;
    };
    ASSERT_EQ(thead_ctx_create(pool, gate_task, &g), 0);
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(thead_ctx_create(pool, count_task, &ran), 0);
    ASSERT_TRUE(g.wait(&pool_gate::started));
    EXPECT_EQ(thread_pool_pending(pool), 11u);
    g_stop_gate = &g;
    log2_set_hook(nullptr, open_on_stop);
    EXPECT_EQ(thread_ctx_exit(pool), 0);
    log2_set_hook(nullptr, nullptr);
    g_stop_gate = nullptr;
    EXPECT_EQ(ran.load(), 0);
}

TEST(thread_pool, many_dispatchers) {
    thread_pool_param param{3, "tmany", nullptr};
    thread_pool *pool = thread_pool_init(&param);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> done{0};
    std::vector<std::thread> ts;
    for (int d = 0; d < 4; d++)
        ts.emplace_back([pool, &done] {
            for (int i = 0; i < 500; i++)
                thead_ctx_create(
                    pool,
                    [](void *a) {
                        static_cast<std::atomic<int> *>(a)->fetch_add(1);
                        return 0;
                    },
                    &done);
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(thread_pool_wait_idle(pool, 10000), 0);
    EXPECT_EQ(done.load(), 2000);
    thread_ctx_exit(pool);
}

} // namespace
