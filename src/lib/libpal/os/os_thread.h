// Named threads with a shared handle, a polled wait with a limit and cooperative stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>
#include <tuple>
#include <utility>

#include "libpal/os/posix/os_panic.h"

// An optional data block handed to a thread start; kept with the start record only.
struct os_span {
    void *data;
    size_t len;
};

// Opaque: freed exactly once, by whichever of owner and thread completes second.
struct os_thread;

typedef int (*os_thread_fn)(void *arg);

// Default stack size when neither the caller nor KT_THREAD_STACK_SIZE gives one.
constexpr uint32_t OS_THREAD_STACK_SIZE_DEF = 262144;
// Smallest stack handed to the system (never below PTHREAD_STACK_MIN either).
constexpr uint32_t OS_THREAD_STACK_SIZE_MIN = 65536;

os_thread *os_thread_init2(const char *name, os_thread_fn func, void *arg, uint32_t stack_size,
                           const os_span *data) noexcept;
os_thread *os_thread_init(const char *name, os_thread_fn func, void *arg,
                          uint32_t stack_size) noexcept;

// 0 joined (result stored when given), -2 limit ran out, -1 join failed. -1 ms waits without end.
int os_thread_wait(os_thread *t, int32_t timeout_ms, int32_t *result) noexcept;
// Asks the thread to stop: sets its stop request, which the thread reads with
// os_thread_stop_requested(). Threads are never cancelled by force.
int os_thread_cancel(os_thread *t) noexcept;
// The owner gives the handle up: 0 when it was freed at once, -1 when the thread frees it.
int os_thread_exit(os_thread *t) noexcept;
// Wait; on a negative result request a stop and report the thread as left running; release.
int os_thread_wait_kill_exit(os_thread *t, int32_t timeout_ms, int32_t *result) noexcept;
// Ends the calling thread with value (its handle and name entry are still released).
[[noreturn]] void os_thread_quit(int32_t value);

// True when the owner of the calling thread asked it to stop (false outside os_thread threads).
bool os_thread_stop_requested() noexcept;
// Stack size a start with stack size 0 gets (KT_THREAD_STACK_SIZE or the default, clamped).
uint32_t os_thread_stack_size_def() noexcept;

// A std::thread (for an owner that joins or detaches it itself) whose start first gives the new
// thread its crash stack, as os_thread does, so that a stack overflow there still writes the
// crash line. Every thread of the program is started by one of the two. Throws as std::thread
// does (std::system_error).
template <class F, class... A> std::thread os_std_thread(F &&fn, A &&...args) {
    return std::thread(
        [fn = std::forward<F>(fn), held = std::make_tuple(std::forward<A>(args)...)]() mutable {
            os_panic_thread_stack();
            std::apply(fn, std::move(held));
        });
}
