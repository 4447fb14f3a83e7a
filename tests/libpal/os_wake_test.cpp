// A thread inside a wake span is woken out of the system call it blocks in once its ask says
// its owner has ended: an open of a FIFO without a writer and a read of a silent pipe return
// EINTR, a loop that retries on EINTR is woken again at every step until it leaves, and a
// retry loop that asks os_eintr_retry gives up. A span whose owner goes on is asked, and its
// call is left alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "libpal/os/posix/os_wake.h"

namespace {

using namespace test_util;

// Generous: a woken call returns within a step or two.
constexpr auto WK_LIMIT = std::chrono::seconds(30);

// An owner whose end the test decides; counts the wake thread's asks.
struct wk_owner {
    std::atomic<bool> ended{false};
    std::atomic<int> asked{0};
    os_wake_ask ask{[](uintptr_t user) noexcept {
                        auto *o = reinterpret_cast<wk_owner *>(user);
                        o->asked++;
                        return o->ended.load();
                    },
                    0};
    wk_owner() { ask.user = reinterpret_cast<uintptr_t>(this); }
};

struct wk_result {
    int ret = 0;
    int eno = 0;
    int interrupted = 0; // EINTRs seen by a loop that retries
};

// Runs body on a thread inside a span of o, waits until it blocks in system call nr, ends o
// and gives what body returned; release lets the call go when the span did not.
template <class F>
wk_result wk_woken(wk_owner &o, long nr, F body, void (*release)(void *), void *arg) {
    std::promise<pid_t> tid;
    auto done = std::async(std::launch::async, [&] {
        tid.set_value(thread_id());
        os_wake_span span(&o.ask);
        return body();
    });
    EXPECT_TRUE(wait_in_syscall(tid.get_future().get(), {nr}));
    o.ended = true;
    if (done.wait_for(WK_LIMIT) != std::future_status::ready) {
        ADD_FAILURE() << "still in system call " << nr;
        release(arg);
    }
    return done.get();
}

TEST(OsWake, OpenOfAFifoReturnsWhenItsOwnerEnds) {
    temp_dir d;
    std::string fifo = d.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    wk_owner o;
    const wk_result r = wk_woken(
        o, SYS_openat,
        [&] {
            wk_result w;
            w.ret = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
            w.eno = errno;
            EXPECT_TRUE(os_wake_ended());
            EXPECT_FALSE(os_eintr_retry(w.eno));
            if (w.ret >= 0) close(w.ret);
            return w;
        },
        [](void *path) {
            close(open(static_cast<std::string *>(path)->c_str(), O_WRONLY | O_NONBLOCK));
        },
        &fifo);
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.eno, EINTR);
}

// A loop that retries on EINTR, as a library may, is woken again at every step while it stays
// inside the span; a loop that asks os_eintr_retry leaves at the first.
TEST(OsWake, ReadOfAPipeIsWokenAgainUntilItsLoopLeaves) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    constexpr int LIBRARY_TRIES = 3;
    wk_owner o;
    const wk_result r = wk_woken(
        o, SYS_read,
        [&] {
            wk_result w;
            char c;
            // The library's loop: retries on EINTR, whatever the span says, a few times.
            for (;;) {
                w.ret = static_cast<int>(read(p[0], &c, 1));
                w.eno = errno;
                if (w.ret >= 0 || w.eno != EINTR || ++w.interrupted == LIBRARY_TRIES) break;
            }
            // The service's own loop asks before it retries.
            do {
                w.ret = static_cast<int>(read(p[0], &c, 1));
            } while (w.ret < 0 && os_eintr_retry(errno));
            w.eno = errno;
            return w;
        },
        [](void *fds) { close(static_cast<int *>(fds)[1]); }, p);
    EXPECT_EQ(r.interrupted, LIBRARY_TRIES);
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.eno, EINTR);
    close(p[0]);
    close(p[1]);
}

// An owner that goes on is asked at every step, and the read it waits in still gets its byte.
TEST(OsWake, ASpanWhoseOwnerGoesOnIsLeftAlone) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    wk_owner o;
    std::promise<pid_t> tid;
    auto done = std::async(std::launch::async, [&] {
        tid.set_value(thread_id());
        wk_result r;
        char c = 0;
        {
            os_wake_span span(&o.ask);
            r.ret = static_cast<int>(read(p[0], &c, 1));
            r.eno = errno;
            EXPECT_FALSE(os_wake_ended());
        }
        EXPECT_FALSE(os_wake_ended());
        return r.ret == 1 && c == 'x' ? r : wk_result{-1, r.eno, 0};
    });
    ASSERT_TRUE(wait_in_syscall(tid.get_future().get(), {SYS_read}));
    const auto end = std::chrono::steady_clock::now() + WK_LIMIT;
    while (o.asked.load() < 3 && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    EXPECT_GE(o.asked.load(), 3) << "the wake thread never asked";
    ASSERT_EQ(write(p[1], "x", 1), 1);
    ASSERT_EQ(done.wait_for(WK_LIMIT), std::future_status::ready);
    const wk_result r = done.get();
    EXPECT_EQ(r.ret, 1) << "errno " << r.eno;
    close(p[0]);
    close(p[1]);
}

} // namespace
