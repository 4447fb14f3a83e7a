// The stop's bound: a thread that lives from the start, so that a stop never needs a new thread
// to be bounded, waits for a stop to begin and then for it to end within KTBD_STOP_BOUND_MS.
// Past it, the threads still running are logged with what they wait on, and the process ends
// at once: nothing is freed that they may still use. Acknowledged writes are on disk by then
// (as after a kill), and an md set left active is resynced at its next open.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

#include "ktbd.h"
#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/os/os_thread.h"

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
};

// Never freed: a process that ends while the guard waits (exit() from the console's command
// text) must not destroy what it waits on.
guard_state &guard() {
    static guard_state *g = new guard_state;
    return *g;
}

// Logs every thread still running, one line each, and ends the process.
[[noreturn]] void force_end() {
    log_err(TAG,
            "stop not done after %d ms: ending the process with status %d; threads still "
            "running:\n",
            KTBD_STOP_BOUND_MS, KTBD_EXIT_STOP_FORCED);
    if (char *report = os_thread_name_report()) {
        for (char *line = report; *line;) {
            char *end = strchr(line, '\n');
            if (end) *end = '\0';
            log_err(TAG, "  %s\n", line);
            if (!end) break;
            line = end + 1;
        }
        os_free(report);
    }
    fflush(nullptr);
    _exit(KTBD_EXIT_STOP_FORCED);
}

int guard_thread(void *) {
    guard_state &g = guard();
    std::unique_lock<std::mutex> lk(g.mx);
    g.cv.wait(lk, [&] { return g.at != phase::running; });
    const auto limit = g.began + std::chrono::milliseconds(KTBD_STOP_BOUND_MS);
    if (g.cv.wait_until(lk, limit, [&] { return g.at == phase::done; })) return 0;
    lk.unlock();
    force_end();
}

} // namespace

void ktbd_stop_guard_start() noexcept {
    guard_state &g = guard();
    std::lock_guard<std::mutex> lk(g.mx);
    if (g.thread) return;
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
