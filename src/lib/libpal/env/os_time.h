// Clocks, sleeps and thread/process ids in millisecond terms.
#pragma once

#include <cstdint>
#include <sys/time.h>

// os_timespec_add_ms keeps tv_nsec within 0..999999999, and a tv_sec of INT64_MAX means no limit.
struct os_timespec {
    int64_t tv_sec;
    int32_t tv_nsec;
};

int os_get_clock(int clock_id, os_timespec *out) noexcept;
int os_get_realtime(os_timespec *out) noexcept;
int64_t os_get_time_sec() noexcept;
bool os_get_timeval(struct timeval *out) noexcept;

uint64_t os_get_tick_ns() noexcept;
uint64_t os_get_tick_us() noexcept;
uint64_t os_get_tick_ms() noexcept;
uint64_t os_get_boot_time_ms() noexcept;

// An ms of -1 sets the seconds to INT64_MAX. Negative steps borrow a second.
void os_timespec_add_ms(os_timespec *ts, int64_t ms) noexcept;

// -1 sleeps forever. Other values of zero or below return at once. Interrupted sleeps resume for
// the time left.
void os_sleep_ms(int64_t ms) noexcept;
void os_sleep(int64_t sec) noexcept;
void os_sleep_sec_f(double sec) noexcept;
void os_usleep(uint64_t us) noexcept;
void os_thread_yield() noexcept;

// The tid is cached per thread and cleared in a forked child.
uint32_t os_get_tid() noexcept;
int32_t os_getpid() noexcept;

uint32_t pl_log2_u32(uint32_t v) noexcept;
uint32_t pl_log2_u64(uint64_t v) noexcept;
