// Mutexes on POSIX mutexes, allocated or in place, and the auto-reset event on a mutex and a
// condition variable waiting on the monotonic clock.

#include "libpal/env/os_mutex.h"

#include <cerrno>
#include <ctime>

#include "libpal/env/os_mem.h"
#include "libpal/env/os_time.h"
#include "liblog/log2.h"

mutex *mutex_malloc() noexcept {
    // The aligned allocator keeps pthread_mutex_t's alignment. The block must therefore be
    // released with mutex_free, which goes through os_free_align.
    mutex *mx = static_cast<mutex *>(os_malloc0_align(sizeof(mutex), alignof(mutex)));
    if (!mx) return nullptr;
    if (pthread_mutex_init(&mx->m, nullptr) != 0) {
        os_free_align(mx);
        return nullptr;
    }
    return mx;
}

void mutex_free(mutex *mx) noexcept {
    if (!mx) return;
    pthread_mutex_destroy(&mx->m);
    os_free_align(mx);
}

// Returns false both for a NULL record and for any pthread error.
bool mutex_lock(mutex *mx) noexcept {
    return mx && pthread_mutex_lock(&mx->m) == 0;
}
bool mutex_unlock(mutex *mx) noexcept {
    return mx && pthread_mutex_unlock(&mx->m) == 0;
}
bool mutex_trylock(mutex *mx) noexcept {
    return mx && pthread_mutex_trylock(&mx->m) == 0;
}

int mutex_init_in_place(mutex *mx) noexcept {
    return mx && pthread_mutex_init(&mx->m, nullptr) == 0 ? 0 : -1;
}

int mutex_destroy_in_place(mutex *mx) noexcept {
    return mx && pthread_mutex_destroy(&mx->m) == 0 ? 0 : -1;
}

pcond *pcond_new() noexcept {
    pcond *ev = static_cast<pcond *>(os_malloc0_align(sizeof(pcond), alignof(pcond)));
    if (!ev) return nullptr;
    // Deadlines run on the monotonic clock, so a step of the wall clock does not stretch a wait.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // The clock set on the condition attribute must be the same clock pcond_wait reads for its
    // deadline.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(&ev->cond, &attr);
    pthread_condattr_destroy(&attr);
    if (rc != 0) {
        os_free_align(ev);
        return nullptr;
    }
    // On failure, the already-built parts are destroyed in reverse order before the block is
    // freed.
    if (mutex_init_in_place(&ev->mx) != 0) {
        pthread_cond_destroy(&ev->cond);
        os_free_align(ev);
        return nullptr;
    }
    return ev;
}

void pcond_free(pcond *ev) noexcept {
    if (!ev) return;
    pthread_cond_destroy(&ev->cond);
    mutex_destroy_in_place(&ev->mx);
    os_free_align(ev);
}

int pcond_signal(pcond *ev) noexcept {
    if (!ev) return -1;
    mutex_lock(&ev->mx);
    // The flag is set under the lock, so a waiter that has not yet reached pthread_cond_wait still
    // finds it set. Only one waiter is woken.
    ev->signalled = 1;
    int rc = pthread_cond_signal(&ev->cond);
    mutex_unlock(&ev->mx);
    return rc;
}

int pcond_reset(pcond *ev) noexcept {
    if (!ev) return -1;
    mutex_lock(&ev->mx);
    ev->signalled = 0;
    mutex_unlock(&ev->mx);
    return 0;
}

int pcond_wait(pcond *ev, int timeout_ms) noexcept {
    if (!ev) return -1;
    timespec deadline{};
    if (timeout_ms >= 0) {
        // The deadline is absolute and computed once, so spurious wakeups do not extend the wait.
        // Example: now = 10.700 s and a timeout of 1500 ms give 11 s plus 1 200 000 000 ns,
        // normalized to 12.200 s. Any negative timeout waits without limit.
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeout_ms / 1000;
        deadline.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    int result = 0;
    mutex_lock(&ev->mx);
    // The loop re-checks the flag after each wakeup, because a condition wait may return with no
    // signal.
    while (!ev->signalled) {
        int rc = timeout_ms < 0 ? pthread_cond_wait(&ev->cond, &ev->mx.m)
                                : pthread_cond_timedwait(&ev->cond, &ev->mx.m, &deadline);
        if (rc == ETIMEDOUT) {
            result = -2;
            break;
        }
        if (rc != 0) {
            result = -1;
            mutex_unlock(&ev->mx);
            log2_print(nullptr, LOG2_ERR, "pal", __FILE__, __LINE__, __func__,
                       "pthread_cond_timedwait error ret=%d", rc);
            return -1;
        }
    }
    // A signal that arrives just as the wait times out is still taken: the flag is consumed and 0
    // is returned instead of -2.
    if (ev->signalled) {
        ev->signalled = 0;
        result = 0;
    }
    mutex_unlock(&ev->mx);
    return result;
}
