// Threads on POSIX threads: start with a name and stack size, a handle shared by the thread
// and its owner and freed by whichever finishes last, waits with a limit.

#include "libpal/os/os_thread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include "libpal/env/os_mem.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_env.h"
#include "libpal/os/os_test_hook.h"
#include "libpal/os/posix/os_panic.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_safe.h"

struct os_thread {
    pthread_t tid;
    std::atomic<uint32_t> joined;   // set by the owner once joined or detached
    std::atomic<uint32_t> finished; // set by the thread once its function returned
    std::atomic<uint32_t> done;     // DONE_OWNER | DONE_THREAD: the second side frees
    std::atomic<uint32_t> stop_req; // cooperative stop request from the owner
    char name[32];                  // for reports about a thread left running
};

namespace {

constexpr uint32_t DONE_OWNER = 1;
constexpr uint32_t DONE_THREAD = 2;

struct start_rec {
    char name[256];
    os_thread_fn func;
    void *arg;
    os_thread *handle;
    os_span data;
};

thread_local os_thread *self_handle = nullptr;

// Announces one side's completion; the side that finds the other done frees the handle.
bool complete(os_thread *t, uint32_t bit) {
    uint32_t prev = t->done.fetch_or(bit, std::memory_order_acq_rel);
    if ((prev | bit) == (DONE_OWNER | DONE_THREAD)) {
        t->~os_thread();
        os_free(t);
        return true;
    }
    return false;
}

// Runs when the thread function returns or the thread ends itself (os_thread_quit unwinds).
struct finish_guard {
    os_thread *t;
    ~finish_guard() {
        os_thread_name_del();
        self_handle = nullptr;
        t->finished.store(1, std::memory_order_release);
        complete(t, DONE_THREAD);
    }
};

void *thread_start(void *p) {
    auto *rec = static_cast<start_rec *>(p);
    os_thread *t = rec->handle;
    finish_guard guard{t};
    // A fault from an overflow of this thread's stack still writes the crash line.
    os_panic_thread_stack();
    self_handle = t;
    os_thread_name_set(rec->name);
    os_thread_fn func = rec->func;
    void *arg = rec->arg;
    os_free(rec);
    int ret = func(arg);
    return (void *)(intptr_t)ret;
}

} // namespace

uint32_t os_thread_stack_size_def() noexcept {
    uint64_t size = os_getenv_size("KT_THREAD_STACK_SIZE");
    if (size) log_verb("pal", "KT_ENV_STACK_SIZE=%d\n", (int)size);
    if (size == 0 || size > 0x40000000) size = OS_THREAD_STACK_SIZE_DEF;
    // glibc refuses stacks below its minimum (and the static TLS must fit on top of it), so
    // small values are raised; whole pages as well.
    uint64_t min = std::max<uint64_t>((uint64_t)PTHREAD_STACK_MIN, OS_THREAD_STACK_SIZE_MIN);
    if (size < min) size = min;
    uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    if (page > 1) size = (size + page - 1) / page * page;
    return (uint32_t)size;
}

os_thread *os_thread_init2(const char *name, os_thread_fn func, void *arg, uint32_t stack_size,
                           const os_span *data) noexcept {
    pl_assert_msg(name != NULL, "name!=NULL");
    pl_assert_msg(func != NULL, "func!=NULL");
    auto *rec = static_cast<start_rec *>(os_malloc0(sizeof(start_rec)));
    if (!rec) return nullptr;
    str_safecopy(rec->name, sizeof(rec->name), name);
    rec->func = func;
    rec->arg = arg;
    if (data) rec->data = *data;
    auto *t = static_cast<os_thread *>(os_malloc0(sizeof(os_thread)));
    if (!t) {
        os_free(rec);
        return nullptr;
    }
    new (t) os_thread{};
    str_safecopy2(t->name, sizeof(t->name), rec->name);
    rec->handle = t;

    size_t size = stack_size ? stack_size : os_thread_stack_size_def();
    size = std::max<size_t>({size, (size_t)PTHREAD_STACK_MIN, OS_THREAD_STACK_SIZE_MIN});
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, size);
    // A test's stand-in for a process limit that refuses this thread.
    if (rc == 0 && os_test_hook_refuses_thread(rec->name)) rc = EAGAIN;
    if (rc == 0) rc = pthread_create(&t->tid, &attr, thread_start, rec);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        LOG2(LOG2_ERR | LOG2_ERRNO, "pal", "pthread_create name:%s error: ", rec->name);
        t->~os_thread();
        os_free(t);
        os_free(rec);
        errno = rc;
        return nullptr;
    }
    return t;
}

os_thread *os_thread_init(const char *name, os_thread_fn func, void *arg,
                          uint32_t stack_size) noexcept {
    return os_thread_init2(name, func, arg, stack_size, nullptr);
}

int os_thread_wait(os_thread *t, int32_t timeout_ms, int32_t *result) noexcept {
    chk_assert(t, -1);
    uint64_t start = os_get_tick_ms();
    if (t->joined.load(std::memory_order_acquire) == 1) {
        if (result) *result = 0;
        return 0;
    }
    // Polled so that the limit holds; the join happens only once the thread marked its end.
    while (t->finished.load(std::memory_order_acquire) != 1) {
        if (timeout_ms != -1 && os_get_tick_ms() - start >= (uint64_t)(uint32_t)timeout_ms)
            return -2;
        os_sleep_ms(1);
    }
    void *ret = nullptr;
    int rc = pthread_join(t->tid, &ret);
    if (rc != 0) {
        log_warn("pal", "pthread_join ret=%d failed\n", rc);
        pthread_detach(t->tid);
        t->joined.store(1, std::memory_order_release);
        return -1;
    }
    t->joined.store(1, std::memory_order_release);
    if (result) *result = (int32_t)(intptr_t)ret;
    return 0;
}

int os_thread_cancel(os_thread *t) noexcept {
    chk_assert(t, -1);
    t->stop_req.store(1, std::memory_order_release);
    return 0;
}

int os_thread_exit(os_thread *t) noexcept {
    chk_assert(t, -1);
    if (t->joined.load(std::memory_order_acquire) != 1) {
        pthread_detach(t->tid);
        t->joined.store(1, std::memory_order_release);
    }
    return complete(t, DONE_OWNER) ? 0 : -1;
}

int os_thread_wait_kill_exit(os_thread *t, int32_t timeout_ms, int32_t *result) noexcept {
    chk_assert(t, -1);
    int ret = os_thread_wait(t, timeout_ms, result);
    if (ret < 0) {
        os_thread_cancel(t);
        log_warn("pal", "thread [%s] did not end within %d ms ret=%d, left detached\n", t->name,
                 timeout_ms, ret);
    }
    os_thread_exit(t);
    return ret;
}

void os_thread_quit(int32_t value) {
    pthread_exit((void *)(intptr_t)value);
}

bool os_thread_stop_requested() noexcept {
    os_thread *t = self_handle;
    return t && t->stop_req.load(std::memory_order_acquire) != 0;
}

#undef ASSERT_TEXT
