// A default (non-recursive) POSIX mutex in a block of its own, and the auto-reset event.
#pragma once

#include <pthread.h>

struct mutex {
    pthread_mutex_t m;
};

mutex *mutex_malloc() noexcept;
void mutex_free(mutex *mx) noexcept;
bool mutex_lock(mutex *mx) noexcept;
bool mutex_unlock(mutex *mx) noexcept;
bool mutex_trylock(mutex *mx) noexcept;
int mutex_init_in_place(mutex *mx) noexcept;
int mutex_destroy_in_place(mutex *mx) noexcept;

// Scoped lock over a mutex record; does nothing for NULL.
class mutex_guard {
  public:
    explicit mutex_guard(mutex *mx) noexcept : mx_(mx) { mutex_lock(mx_); }
    ~mutex_guard() { mutex_unlock(mx_); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;

  private:
    mutex *mx_;
};

// Auto-reset event: a signal releases at most one wait, and the waiter clears the flag.
struct pcond {
    pthread_cond_t cond;
    mutex mx;
    int signalled;
};

pcond *pcond_new() noexcept;
void pcond_free(pcond *ev) noexcept;
int pcond_signal(pcond *ev) noexcept;
int pcond_reset(pcond *ev) noexcept;
// 0 when the event was set, -2 when the limit ran out, -1 on error. -1 ms waits without limit.
int pcond_wait(pcond *ev, int timeout_ms) noexcept;
