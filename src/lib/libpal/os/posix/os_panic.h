// The process-wide signals: the crash path of fault signals, the stop signals and SIGUSR1 taken
// by one signal thread, and a few process-control calls.
#pragma once

#include <cstdint>

constexpr int32_t OS_EXIT_STOP_SIGNAL = 253; // SIGINT, SIGQUIT, SIGTERM not handled by the program
constexpr int32_t OS_EXIT_CRASH = 254;       // a crash signal without core dumps
constexpr uint32_t OS_CORE_KEEP = 10;        // core files kept in the crash-dump directory

typedef void (*os_panic_hook)(int signo);

// Installs the handlers (called by the operating-system start): blocks SIGINT, SIGQUIT, SIGTERM,
// SIGHUP and SIGUSR1 in the calling thread, so in every thread started after it, and starts the
// signal thread that takes them (unless deferred); the crash signals get a handler that writes one
// line and ends the process.
void os_panic_install() noexcept;
// Gives the calling thread a stack of its own for the crash path (once per thread; released when
// the thread ends), so that a fault from an overflowed stack still writes the crash line. A thread
// that already has one (a sanitizer's) keeps it. os_panic_install gives the main thread one, and
// os_thread and os_std_thread (os_thread.h) every thread they start.
void os_panic_thread_stack() noexcept;
// Asked before the install: the install blocks the signals but starts no thread, so that the
// program can still fork with only its calling thread (a daemon); a stop signal that comes
// meanwhile waits, blocked, for os_panic_start_signals.
void os_panic_defer_signals() noexcept;
// Starts the signal thread when none runs in this process (a deferred start, or the child of a
// fork, which has only the thread that forked), and returns once it has handled the signals
// that were pending (a stop asked for during the start runs before the program goes on).
void os_panic_start_signals() noexcept;
// Stops the signal thread and joins it.
void os_panic_uninstall() noexcept;
// Runs the handling of one signal as the signal thread does, in ordinary code (it logs). SIGHUP
// set to be ignored (a daemon) stays ignored; one that the program's signal hook does not take
// ends the process with its default action. A crash signal goes to the crash path alone.
void os_signal_proc(int signo) noexcept;
// The descriptor the crash path writes its line to besides standard error (the logger's text
// file, published by the logger whenever it opens or closes it); -1 for none.
void os_panic_set_log_fd(int32_t fd) noexcept;
// Writes the line to standard error and to that descriptor with write(2) alone (no lock, no
// allocation), each only as long as it takes the bytes before until_ms (os_get_tick_ms): a
// process that ends because a thread is stuck says why even when that thread holds the logger's
// or the C library's stream locks, or nobody reads standard error.
struct os_sig_line;
void os_panic_write_line(const os_sig_line *l, uint64_t until_ms) noexcept;
int32_t os_painc_set_dump_dir(const char *dir, const char *app_name) noexcept;
int32_t os_panic_init_core_dump() noexcept;
void os_panic_set_hook(os_panic_hook fn) noexcept;
int32_t os_is_exit_signal(int signo) noexcept;
int32_t os_pid_self() noexcept;

bool os_process_kill(int32_t pid) noexcept;
bool os_process_alive(int32_t pid) noexcept;
bool os_process_kill_children(int32_t pid) noexcept;
// 0 with the child's status converted to a status code, -2 when the limit ran out, -1 when the
// wait fails; timeout_ms -1 waits without limit.
int32_t os_process_wait(int32_t pid, int32_t timeout_ms, int32_t *status) noexcept;
bool os_system_power(int32_t index) noexcept;
