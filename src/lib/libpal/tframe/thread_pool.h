// A fixed pool of named workers, each draining its own queue; round-robin dispatch, idle wait.
#pragma once

#include <cstdint>

#include "libpal/os/os_thread.h"

struct thread_pool;

struct thread_pool_param {
    uint32_t count;      // 0 = number of CPUs; the chosen count is written back
    const char *name;    // worker names are "<name>_<index>"
    const os_span *data; // optional, handed to every worker's thread start
};

typedef int (*thread_pool_fn)(void *arg);

thread_pool *thread_pool_init(thread_pool_param *param) noexcept;
// Queues one task; 0 or -1.
int thead_ctx_create(thread_pool *pool, thread_pool_fn func, void *arg) noexcept;
// 0 when no task is pending, -2 when the time ran out.
int thread_pool_wait_idle(thread_pool *pool, int32_t timeout_ms) noexcept;
// Stops the workers (queued tasks are dropped unrun) and frees the pool.
int thread_ctx_exit(thread_pool *pool) noexcept;
uint32_t thread_pool_pending(thread_pool *pool) noexcept;
uint32_t thread_pool_count(thread_pool *pool) noexcept;
