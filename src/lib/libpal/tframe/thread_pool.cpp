// The thread pool: named workers each waiting on their own queue, tasks dispatched round
// robin, the count of pending tasks that wakes idle waiters, and the stop of every worker.

#include "libpal/tframe/thread_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "libpal/basic/queue.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/os/pl_assert.h"

namespace {

// Tasks are their own queue nodes (first word the link), so a dispatch allocates once.
struct pool_task {
    pool_task *next;
    thread_pool_fn func;
    void *arg;
};

struct pool_worker {
    std::atomic<uint32_t> running;
    os_thread *thread;
    queue *q;
    std::atomic<uint32_t> pending; // queued to this worker or running on it
    char name[256];
    thread_pool *pool;
};

} // namespace

struct thread_pool {
    uint32_t count;
    std::atomic<uint64_t> dispatched;
    pool_worker *workers;
    // Tasks pending in the whole pool; the worker that brings it to 0 wakes every idle waiter.
    std::atomic<uint32_t> pending;
    std::mutex idle_mx;
    std::condition_variable idle_cv;
};

namespace {

// A task of worker w has ended (or was never queued); the last one wakes the idle waiters.
void task_done(thread_pool *pool, pool_worker *w) {
    w->pending.fetch_sub(1, std::memory_order_acq_rel);
    if (pool->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Taking the lock orders this wake-up after a waiter's check of the count.
        { std::lock_guard<std::mutex> lk(pool->idle_mx); }
        pool->idle_cv.notify_all();
    }
}

int thread_pool_worker(void *arg) {
    auto *w = static_cast<pool_worker *>(arg);
    log_verb("pal", "==>\n");
    while (w->running.load(std::memory_order_acquire)) {
        // The stop request wakes this wait (queue_wake); the limit is only a safety net.
        auto *t = static_cast<pool_task *>(queue_pop_wait(w->q, 1000));
        if (!t) continue;
        if (t->func) t->func(t->arg);
        os_free(t);
        task_done(w->pool, w);
    }
    log_verb("pal", "<==\n");
    return 0;
}

uint32_t cpu_count() {
    int32_t n = os_get_cpu_num();
    return n > 0 ? (uint32_t)n : 1;
}

// Stops workers [0, n); returns false when one of them did not end and still uses the pool.
bool stop_workers(thread_pool *pool, uint32_t n) {
    bool all_ended = true;
    for (uint32_t i = 0; i < n; i++) {
        pool_worker *w = &pool->workers[i];
        w->running.store(0, std::memory_order_release);
        log_verb("pal", "[%s] stop requested\n", w->name);
        if (w->q) queue_wake(w->q);
        if (w->thread) {
            int ret = os_thread_wait_kill_exit(w->thread, 1000, nullptr);
            if (ret < 0) {
                log_dbg("pal", "os_thread_wait_kill_exit [%s] ret=%d\n", w->name, ret);
                all_ended = false;
                w->thread = nullptr;
                continue; // its queue stays: the thread may still take from it
            }
            w->thread = nullptr;
        }
        if (w->q) {
            while (auto *t = static_cast<pool_task *>(queue_pop(w->q))) {
                os_free(t);
                w->pending.fetch_sub(1, std::memory_order_acq_rel);
                pool->pending.fetch_sub(1, std::memory_order_acq_rel);
            }
            queue_close(w->q);
            w->q = nullptr;
        }
    }
    return all_ended;
}

void free_pool(thread_pool *pool) {
    for (uint32_t i = 0; i < pool->count; i++)
        pool->workers[i].~pool_worker();
    os_free(pool->workers);
    pool->~thread_pool();
    os_free(pool);
}

} // namespace

thread_pool *thread_pool_init(thread_pool_param *param) noexcept {
    chk_assert(param, nullptr);
    auto *pool = static_cast<thread_pool *>(os_malloc0(sizeof(thread_pool)));
    if (!pool) return nullptr;
    uint32_t count = param->count ? param->count : cpu_count();
    param->count = count;
    auto *workers = static_cast<pool_worker *>(os_calloc(count, sizeof(pool_worker)));
    if (!workers) {
        log_err("pal", "malloc workq failed!\n");
        os_free(pool);
        return nullptr;
    }
    new (pool) thread_pool{};
    pool->workers = workers;
    pool->count = count;
    for (uint32_t i = 0; i < count; i++)
        new (&workers[i]) pool_worker{};
    const char *prefix = param->name ? param->name : "thread_pool";
    for (uint32_t i = 0; i < count; i++) {
        pool_worker *w = &workers[i];
        snprintf(w->name, sizeof(w->name), "%s_%d", prefix, (int)i);
        queue_param qp{nullptr, 0, true, nullptr};
        w->q = queue_alloc(&qp);
        w->pool = pool;
        w->running.store(1, std::memory_order_release);
        if (w->q) w->thread = os_thread_init2(w->name, thread_pool_worker, w, 0, param->data);
        if (!w->q || !w->thread) {
            // A pool short of a worker would leave every task sent to it unrun.
            log_err("pal", "thread pool [%s] cannot start worker %u\n", prefix, i);
            if (stop_workers(pool, i + 1)) free_pool(pool);
            return nullptr;
        }
    }
    return pool;
}

int thead_ctx_create(thread_pool *pool, thread_pool_fn func, void *arg) noexcept {
    chk_assert(pool, -1);
    auto *t = static_cast<pool_task *>(os_malloc(sizeof(pool_task)));
    if (!t) return -1;
    t->next = nullptr;
    t->func = func;
    t->arg = arg;
    uint64_t n = pool->dispatched.fetch_add(1, std::memory_order_relaxed) + 1;
    pool_worker *w = &pool->workers[n % pool->count];
    // Counted before the push, so that an idle wait never sees 0 while the task is queued.
    pool->pending.fetch_add(1, std::memory_order_acq_rel);
    w->pending.fetch_add(1, std::memory_order_acq_rel);
    if (queue_push(w->q, t) != 0) {
        log_err("pal", "Failed to push task to queue\n");
        os_free(t);
        task_done(pool, w); // never queued: counted as done, which may make the pool idle
        return -1;
    }
    return 0;
}

int thread_pool_wait_idle(thread_pool *pool, int32_t timeout_ms) noexcept {
    chk_assert(pool, -1);
    auto idle = [pool] { return pool->pending.load(std::memory_order_acquire) == 0; };
    if (idle()) return 0;
    std::unique_lock<std::mutex> lk(pool->idle_mx);
    if (timeout_ms < 0) {
        pool->idle_cv.wait(lk, idle);
        return 0;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    return pool->idle_cv.wait_until(lk, deadline, idle) ? 0 : -2;
}

int thread_ctx_exit(thread_pool *pool) noexcept {
    chk_assert(pool, -1);
    if (stop_workers(pool, pool->count)) {
        free_pool(pool);
    } else {
        // A worker still runs and may touch its queue and the pool: keep them alive.
        log_warn("pal", "thread pool left allocated: a worker did not stop\n");
    }
    return 0;
}

uint32_t thread_pool_pending(thread_pool *pool) noexcept {
    chk_assert(pool, 0);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < pool->count; i++)
        sum += pool->workers[i].pending.load(std::memory_order_acquire);
    return sum;
}

uint32_t thread_pool_count(thread_pool *pool) noexcept {
    chk_assert(pool, 0);
    return pool->count;
}
