// The wake thread and the spans of the threads it may wake.
#include "libpal/os/posix/os_wake.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <thread>

#include "libpal/env/os_thread_name.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_thread.h"

namespace {

// The service's own: nothing else in the process sends or takes it.
constexpr int WAKE_SIGNAL = SIGUSR2;

// One thread that has held a span, on the list the wake thread walks (under wake_mx) until the
// thread ends.
struct wake_thread {
    pthread_t tid;
    // The ask of the span the thread is inside, or nullptr. Written by the thread only.
    std::atomic<const os_wake_ask *> ask{nullptr};
    // Outermost spans entered so far: tells the wake thread a new span from one that lasted.
    std::atomic<uint32_t> spans{0};
    // The wake thread is asking ask (the span's end waits for it), and it found it ended.
    std::atomic<bool> asking{false};
    std::atomic<bool> ended{false};
    uint32_t seen = 0; // the wake thread's: spans at its last look
    wake_thread *next = nullptr;
};

std::mutex wake_mx; // the list, and each ask while it is asked
wake_thread *wake_list = nullptr;
bool wake_started = false;
pthread_key_t wake_key;
thread_local wake_thread *wake_self_rec = nullptr;

void on_wake_signal(int) {}

// At a thread's end (its key's destructor): off the list, which the wake thread walks under
// the lock, so no ask is in progress once it is taken.
void wake_forget(void *p) {
    auto *w = static_cast<wake_thread *>(p);
    {
        std::lock_guard<std::mutex> lk(wake_mx);
        for (wake_thread **at = &wake_list; *at; at = &(*at)->next) {
            if (*at == w) {
                *at = w->next;
                break;
            }
        }
    }
    delete w;
}

// One look at w (under wake_mx): a span that has lasted a step and whose owner has ended is
// signalled.
void wake_look(wake_thread *w) {
    const uint32_t spans = w->spans.load();
    if (!w->ask.load()) return;
    if (spans != w->seen) {
        w->seen = spans;
        return;
    }
    // Announced before the ask is read again: a span that ends meanwhile waits for this look.
    w->asking.store(true);
    const os_wake_ask *a = w->ask.load();
    if (a && w->spans.load() == spans && a->ended(a->user)) {
        w->ended.store(true);
        pthread_kill(w->tid, WAKE_SIGNAL);
    }
    w->asking.store(false);
}

[[noreturn]] void wake_loop() {
    os_thread_name_set("wake");
    for (;;) {
        os_sleep_ms(OS_WAKE_STEP_MS);
        std::lock_guard<std::mutex> lk(wake_mx);
        for (wake_thread *w = wake_list; w; w = w->next)
            wake_look(w);
    }
}

// The signal's handler (without SA_RESTART) and the wake thread, once per process.
bool wake_start_once() {
    if (wake_started) return true;
    if (pthread_key_create(&wake_key, wake_forget) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = on_wake_signal;
    sa.sa_flags = 0;
    sigemptyset(&sa.sa_mask);
    if (sigaction(WAKE_SIGNAL, &sa, nullptr) != 0) return false;
    try {
        os_std_thread(wake_loop).detach();
    } catch (...) {
        return false;
    }
    wake_started = true;
    return true;
}

// The calling thread's record, put on the list at its first span; nullptr when that failed
// (its spans then wake nothing).
wake_thread *wake_self() {
    if (wake_self_rec) return wake_self_rec;
    auto *w = new (std::nothrow) wake_thread;
    if (!w) return nullptr;
    w->tid = pthread_self();
    std::lock_guard<std::mutex> lk(wake_mx);
    if (!wake_start_once() || pthread_setspecific(wake_key, w) != 0) {
        delete w;
        return nullptr;
    }
    w->next = wake_list;
    wake_list = w;
    wake_self_rec = w;
    return w;
}

} // namespace

os_wake_span::os_wake_span(const os_wake_ask *ask) noexcept : saved_(nullptr), held_(false) {
    wake_thread *w = ask ? wake_self() : nullptr;
    if (!w) return;
    held_ = true;
    saved_ = w->ask.load(std::memory_order_relaxed);
    if (!saved_) {
        w->ended.store(false, std::memory_order_relaxed);
        w->spans.store(w->spans.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    // Seen by the wake thread at its next look or the one after: no fence needed here.
    w->ask.store(ask, std::memory_order_release);
}

os_wake_span::~os_wake_span() {
    if (!held_) return;
    wake_thread *w = wake_self_rec;
    // Ordered before the look at asking below (as the wake thread orders its asking before
    // its look at ask): either it sees this span ended, or this end sees its look.
    w->ask.store(saved_);
    // The ask (and what its user word points at) may go once the span has ended: a look in
    // progress is waited for. It lasts one ask (a poll of a socket), and is rare.
    while (w->asking.load())
        sched_yield();
}

bool os_wake_ended() noexcept {
    const wake_thread *w = wake_self_rec;
    return w && w->ask.load(std::memory_order_relaxed) && w->ended.load();
}

bool os_eintr_retry(int eno) noexcept {
    return eno == EINTR && !os_wake_ended();
}
