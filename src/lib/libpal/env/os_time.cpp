// Clocks on clock_gettime (wall, monotonic and boot time), sleeps in milliseconds, and thread
// and process ids cached per thread.

#include "libpal/env/os_time.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "libpal/os/posix/os_proc_fs.h"

int os_get_clock(int clock_id, os_timespec *out) noexcept {
    timespec ts{};
    if (clock_gettime(clock_id, &ts) != 0) return -1;
    out->tv_sec = ts.tv_sec;
    out->tv_nsec = (int32_t)ts.tv_nsec;
    return 0;
}

int os_get_realtime(os_timespec *out) noexcept {
    return os_get_clock(CLOCK_REALTIME, out);
}

int64_t os_get_time_sec() noexcept {
    return (int64_t)time(nullptr);
}

bool os_get_timeval(struct timeval *out) noexcept {
    gettimeofday(out, nullptr);
    return true;
}

uint64_t os_get_tick_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

uint64_t os_get_tick_us() noexcept {
    return os_get_tick_ns() / 1000;
}
uint64_t os_get_tick_ms() noexcept {
    return os_get_tick_ns() / 1000000;
}

uint64_t os_get_boot_time_ms() noexcept {
    // The kernel's boot time in seconds since the epoch is the "btime" line of /proc/stat.
    int64_t btime = os_proc_stat_btime();
    return btime > 0 ? (uint64_t)btime * 1000ull : 0;
}

void os_timespec_add_ms(os_timespec *ts, int64_t ms) noexcept {
    if (ms == -1) {
        ts->tv_sec = INT64_MAX;
        ts->tv_nsec = 0;
        return;
    }
    int64_t nsec = (int64_t)ts->tv_nsec + (ms % 1000) * 1000000;
    int64_t carry = nsec / 1000000000;
    nsec %= 1000000000;
    if (nsec < 0) { // a negative step borrows a second, so nanoseconds stay in 0..999999999
        nsec += 1000000000;
        carry--;
    }
    ts->tv_sec += ms / 1000 + carry;
    ts->tv_nsec = (int32_t)nsec;
}

void os_sleep_ms(int64_t ms) noexcept {
    if (ms == -1) {
        for (;;)
            pause();
    }
    if (ms <= 0) return;
    timespec req{(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

void os_sleep(int64_t sec) noexcept {
    os_sleep_ms(sec == -1 ? -1 : sec * 1000);
}

void os_sleep_sec_f(double sec) noexcept {
    if (sec <= 0) return;
    int64_t whole = (int64_t)sec;
    os_sleep_ms(whole * 1000);
    os_sleep_ms((int64_t)((sec - (double)whole) * 1000.0));
}

void os_usleep(uint64_t us) noexcept {
    timespec req{(time_t)(us / 1000000), (long)(us % 1000000) * 1000L};
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

void os_thread_yield() noexcept {
    sched_yield();
}

namespace {
// The id is cached per thread; a forked child's thread has a new id, so the cache is cleared.
thread_local uint32_t cached_tid = 0;
const int tid_atfork = pthread_atfork(nullptr, nullptr, [] { cached_tid = 0; });
} // namespace

uint32_t os_get_tid() noexcept {
    if (cached_tid == 0) cached_tid = (uint32_t)gettid();
    return cached_tid;
}

int32_t os_getpid() noexcept {
    return (int32_t)getpid();
}

uint32_t pl_log2_u32(uint32_t v) noexcept {
    return v <= 1 ? 0 : 31 - (uint32_t)__builtin_clz(v);
}
uint32_t pl_log2_u64(uint64_t v) noexcept {
    return v <= 1 ? 0 : 63 - (uint32_t)__builtin_clzll(v);
}
