// The stop's bound: a thread that lives from the start, so that a stop never needs a new thread
// to be bounded, waits for a stop to begin and then for it to end within KTBD_STOP_BOUND_MS.
// Past it, the threads still running are written to standard error and the log file with what
// they wait on, and the process ends at once: nothing is freed that they may still use.
// Acknowledged writes are on disk by then (as after a kill), and an md set left active is resynced
// at its next open.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>

#include "ktbd.h"
#include "liblog/log2.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_test_hook.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/posix/os_panic.h"
#include "libpal/os/posix/os_sig_line.h"

namespace {

constexpr const char *TAG = "main";
constexpr const char GUARD_THREAD[] = "stop_guard";

enum class phase { running, stopping, done };

struct guard_state {
    std::mutex mx;
    std::condition_variable cv;
    phase at = phase::running; // under mx
    std::chrono::steady_clock::time_point began;
    os_thread *thread = nullptr;
    int32_t bound_ms = KTBD_STOP_BOUND_MS; // set before the thread starts
};

// Never freed: a process that ends while the guard waits (exit() from the console's command
// text) must not destroy what it waits on.
guard_state &guard() {
    static guard_state *g = new guard_state;
    return *g;
}

// The report's writes and the wait for the registry's lock: each bounded, so that neither a
// reader that takes nothing from standard error nor a stuck thread holds the end.
constexpr int32_t REPORT_WRITE_MS = 2000;
constexpr int32_t REPORT_LOCK_MS = 500;

void report_thread(const char *label, uint32_t tid, const char *note, void *until) {
    os_sig_line l{};
    os_sig_line_put(&l, "  ");
    if (*label) {
        os_sig_line_put(&l, label);
        os_sig_line_put(&l, "_");
    }
    os_sig_line_put_int(&l, tid);
    if (*note) {
        os_sig_line_put(&l, " waits on: ");
        os_sig_line_put(&l, note);
    }
    os_sig_line_put(&l, "\n");
    os_panic_write_line(&l, *static_cast<const uint64_t *>(until));
}

// Writes every thread still running, one line each, to standard error and the log file, and
// ends the process. A thread it reports on may hold any lock (the logger's, a stdio stream's
// while it waits in a read, the allocator's): nothing here takes one, save the thread registry's
// for a bounded wait. Plain writes, then _exit: nothing buffered is flushed, nothing is freed.
[[noreturn]] void force_end(int32_t bound_ms) {
    const uint64_t until = os_get_tick_ms() + (uint64_t)REPORT_WRITE_MS;
    os_sig_line head{};
    os_sig_line_put(&head, "stop not done after ");
    os_sig_line_put_int(&head, bound_ms);
    os_sig_line_put(&head, " ms: ending the process with status ");
    os_sig_line_put_int(&head, KTBD_EXIT_STOP_FORCED);
    os_sig_line_put(&head, "; threads still running:\n");
    os_panic_write_line(&head, until);
    if (!os_thread_name_each(report_thread, const_cast<uint64_t *>(&until), REPORT_LOCK_MS)) {
        os_sig_line l{};
        os_sig_line_put(&l, "  (no list: a stuck thread holds the thread registry)\n");
        os_panic_write_line(&l, until);
    }
    _exit(KTBD_EXIT_STOP_FORCED);
}

int guard_thread(void *) {
    guard_state &g = guard();
    std::unique_lock<std::mutex> lk(g.mx);
    g.cv.wait(lk, [&] { return g.at != phase::running; });
    const auto limit = g.began + std::chrono::milliseconds(g.bound_ms);
    if (g.cv.wait_until(lk, limit, [&] { return g.at == phase::done; })) return 0;
    lk.unlock();
    force_end(g.bound_ms);
}

// The bound: KTBD_STOP_BOUND_MS, or the tests' shorter one (KT_TEST_HOOKS=stop_bound_ms=N).
int32_t bound_ms() {
    const char *t = os_test_hook_value(KTBD_STOP_BOUND_HOOK);
    if (!t) return KTBD_STOP_BOUND_MS;
    char *end = nullptr;
    const long v = strtol(t, &end, 10);
    if (end != t && !*end && v > 0 && v <= KTBD_STOP_BOUND_MS) return (int32_t)v;
    log_warn(TAG, "%s=%s is no bound of 1..%d ms: the stop's bound stays %d ms\n",
             KTBD_STOP_BOUND_HOOK, t, KTBD_STOP_BOUND_MS, KTBD_STOP_BOUND_MS);
    return KTBD_STOP_BOUND_MS;
}

} // namespace

void ktbd_stop_guard_start() noexcept {
    guard_state &g = guard();
    std::lock_guard<std::mutex> lk(g.mx);
    if (g.thread) return;
    g.bound_ms = bound_ms();
    g.thread = os_thread_init(GUARD_THREAD, guard_thread, nullptr, 0);
    if (!g.thread) log_warn(TAG, "the stop has no bound: its guard thread could not start\n");
}

void ktbd_stop_guard_arm() noexcept {
    guard_state &g = guard();
    std::lock_guard<std::mutex> lk(g.mx);
    if (g.at != phase::running) return;
    g.at = phase::stopping;
    g.began = std::chrono::steady_clock::now();
    g.cv.notify_all();
}

void ktbd_stop_guard_done() noexcept {
    guard_state &g = guard();
    os_thread *t;
    {
        std::lock_guard<std::mutex> lk(g.mx);
        g.at = phase::done;
        g.cv.notify_all();
        t = g.thread;
        g.thread = nullptr;
    }
    if (!t) return;
    os_thread_wait(t, -1, nullptr);
    os_thread_exit(t);
}
