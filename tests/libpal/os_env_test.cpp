/*
 * Tests the environment layer. It covers the memory wrappers (aligned blocks, string copies,
 * size-overflow checks and swappable allocator hooks), a mutex with a scoped guard, and an
 * auto-reset event, pcond, whose waits return 0 when signalled and -2 on timeout. The clock tests
 * cover timespec arithmetic, integer log2, boot and wall time, and thread ids, including after
 * fork. Thread labels take a numbered suffix and are cut to 15 characters in the OS thread name.
 * The hook test puts the plain malloc, realloc and free back before it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libpal/env/os_mem.h"
#include "libpal/env/os_mutex.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/env/os_time.h"

// The word just below each aligned block is expected to hold the raw allocation, which lies at a
// lower address. Writing all 100 bytes uses the whole requested size before the free.
TEST(OsMem, AlignedBlocks) {
    for (size_t align : {8, 16, 64, 4096}) {
        void *p = os_malloc_align(100, align);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((uintptr_t)p % align, 0u);
        void *raw = static_cast<void **>(p)[-1];
        EXPECT_LT((uintptr_t)raw, (uintptr_t)p);
        memset(p, 0xAB, 100);
        os_free_align(p);
    }
    // The zeroing variant clears all 256 bytes, and os_free_align accepts nullptr.
    unsigned char *z = static_cast<unsigned char *>(os_malloc0_align(256, 32));
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(z[i], 0);
    os_free_align(z);
    os_free_align(nullptr);
    // Adding room for the alignment to SIZE_MAX - 8 overflows, so the call returns null instead of
    // allocating a short block.
    EXPECT_EQ(os_malloc_align(SIZE_MAX - 8, 64), nullptr); // size arithmetic overflow
}

TEST(OsMem, StringsAndOverflow) {
    // os_strdup(nullptr) gives null. strndup copies at most 3 characters, and strnlen stops
    // counting at its limit of 4.
    EXPECT_EQ(os_strdup(nullptr), nullptr);
    char *s = os_strdup("abc");
    EXPECT_STREQ(s, "abc");
    os_free(s);
    s = os_strndup("abcdef", 3);
    EXPECT_STREQ(s, "abc");
    os_free(s);
    EXPECT_EQ(os_strnlen("abcdef", 4), 4u);
    // (SIZE_MAX / 2) * 4 does not fit in size_t, so calloc returns null.
    EXPECT_EQ(os_calloc(SIZE_MAX / 2, 4), nullptr);
    char *t = nullptr;
    // The return is the formatted length without the terminator: "k=42" is 4.
    EXPECT_EQ(os_asprintf(&t, "%s=%d", "k", 42), 4);
    EXPECT_STREQ(t, "k=42");
    os_free(t);
    unsigned char *r = static_cast<unsigned char *>(os_malloc(4));
    memset(r, 1, 4);
    // Growing from 4 to 64 bytes zeroes bytes 4 to 63 and keeps the first 4.
    r = static_cast<unsigned char *>(os_realloc_zero(r, 4, 64));
    for (int i = 4; i < 64; i++)
        ASSERT_EQ(r[i], 0);
    EXPECT_EQ(r[0], 1);
    os_free(r);
    os_free(nullptr);
}

namespace {
// Only the malloc hook counts calls; the other two just pass through.
std::atomic<int> hook_calls{0};
void *count_malloc(size_t n) {
    hook_calls++;
    return malloc(n);
}
void *count_realloc(void *p, size_t n) {
    return realloc(p, n);
}
void count_free(void *p) {
    free(p);
}
} // namespace

TEST(OsMem, HooksTakeEffectAtOnce) {
    // The hook is used by the very next os_malloc. The plain functions go back before the death
    // test so later tests do not count through these hooks. A null malloc is expected to abort
    // with an assertion text matching either spacing.
    pl_malloc_init(count_malloc, count_realloc, count_free);
    int before = hook_calls;
    os_free(os_malloc(10));
    EXPECT_EQ(hook_calls, before + 1);
    pl_malloc_init(malloc, realloc, free);
    EXPECT_DEATH(pl_malloc_init(nullptr, realloc, free), "m!=NULL|m != NULL");
}

TEST(Mutex, NullAndBasic) {
    // Locking or unlocking a null mutex returns false instead of crashing.
    EXPECT_FALSE(mutex_lock(nullptr));
    EXPECT_FALSE(mutex_unlock(nullptr));
    mutex *m = mutex_malloc();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ((uintptr_t)m % alignof(pthread_mutex_t), 0u);
    EXPECT_TRUE(mutex_lock(m));
    // trylock fails while the same thread holds the lock, so the mutex does not recurse.
    EXPECT_FALSE(mutex_trylock(m));
    EXPECT_TRUE(mutex_unlock(m));
    int counter = 0;
    // Four threads each make 10000 increments under the guard, giving exactly 40000 only if no
    // increment is lost.
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&] {
            for (int k = 0; k < 10000; k++) {
                mutex_guard g(m);
                counter++;
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(counter, 40000);
    mutex_free(m);
}

TEST(Pcond, AutoResetSemantics) {
    pcond *ev = pcond_new();
    ASSERT_NE(ev, nullptr);
    // A zero wait only polls; with no signal pending it returns -2.
    EXPECT_EQ(pcond_wait(ev, 0), -2);
    pcond_signal(ev);
    EXPECT_EQ(pcond_wait(ev, 1000), 0);
    EXPECT_EQ(pcond_wait(ev, 20), -2); // the flag was cleared by the first wait
    pcond_signal(ev);
    // reset drops a pending signal, so the poll right after times out.
    pcond_reset(ev);
    EXPECT_EQ(pcond_wait(ev, 0), -2);
    // The signal may come before or during the wait: either way the wait returns.
    std::thread t([&] { pcond_signal(ev); });
    EXPECT_EQ(pcond_wait(ev, -1), 0);
    t.join();
    pcond_free(ev);
}

TEST(Pcond, TimedWaitLastsAboutTheLimit) {
    pcond *ev = pcond_new();
    uint64_t t0 = os_get_tick_ms();
    EXPECT_EQ(pcond_wait(ev, 120), -2);
    uint64_t dt = os_get_tick_ms() - t0;
    // Allows 2 ms below the 120 ms limit for how the millisecond tick rounds.
    EXPECT_GE(dt, 118u);
    pcond_free(ev);
}

// Nanoseconds stay within 0..999999999 for steps of either sign.
TEST(Clock, TimespecAddKeepsNanosecondsInRange) {
    // For example, 10 s plus 200000000 ns with a step of -1500 ms borrows a second and gives 8 s
    // 700000000 ns, and 999999999 ns plus 1 ms carries to 11 s 999999 ns. A step of exactly -1
    // sets the seconds to INT64_MAX and the nanoseconds to 0, while -2 steps back normally to 9 s
    // 998000000 ns.
    struct row {
        int64_t sec;
        int32_t nsec;
        int64_t ms;
        int64_t want_sec;
        int32_t want_nsec;
    };
    const row rows[] = {
        {10, 200000000, -1500, 8, 700000000}, {10, 0, -1, INT64_MAX, 0},  {10, 0, -2, 9, 998000000},
        {10, 999999999, 1, 11, 999999},       {0, 500000000, -500, 0, 0}, {5, 0, 0, 5, 0},
    };
    for (const row &r : rows) {
        os_timespec ts{r.sec, r.nsec};
        os_timespec_add_ms(&ts, r.ms);
        EXPECT_EQ(ts.tv_sec, r.want_sec) << r.ms;
        EXPECT_EQ(ts.tv_nsec, r.want_nsec) << r.ms;
    }
}

TEST(Clock, TimespecAndLog2) {
    os_timespec ts{10, 999999000};
    os_timespec_add_ms(&ts, 1);
    EXPECT_EQ(ts.tv_sec, 11);
    EXPECT_EQ(ts.tv_nsec, 999000);
    // Starting from 11 s 999000 ns, 2500 ms adds 2 s and 500000000 ns, giving 13 s 500999000 ns.
    os_timespec_add_ms(&ts, 2500);
    EXPECT_EQ(ts.tv_sec, 13);
    EXPECT_EQ(ts.tv_nsec, 500999000);
    os_timespec_add_ms(&ts, -1);
    EXPECT_EQ(ts.tv_sec, INT64_MAX);
    // Both 0 and 1 give 0, and the result rounds down, so 1023 gives 9.
    EXPECT_EQ(pl_log2_u32(0), 0u);
    EXPECT_EQ(pl_log2_u32(1), 0u);
    EXPECT_EQ(pl_log2_u32(1024), 10u);
    EXPECT_EQ(pl_log2_u32(1023), 9u);
    EXPECT_EQ(pl_log2_u64(1ull << 40), 40u);
    // Boot time is in milliseconds since the epoch, so it is above 1e12. Divided by 1000, it
    // cannot be later than the current second.
    EXPECT_GT(os_get_boot_time_ms(), 1000000000000ull);
    EXPECT_LE(os_get_boot_time_ms() / 1000, (uint64_t)os_get_time_sec());
    // os_get_tid must match the kernel's id for the calling thread.
    EXPECT_EQ(os_get_tid(), (uint32_t)gettid());
}

TEST(ThreadName, LabelsAndOsNames) {
    char buf[256];
    // A thread without a label reports its decimal thread id.
    std::string bare = os_thread_name_get(buf, sizeof(buf));
    EXPECT_EQ(bare, std::to_string(os_get_tid()));
    std::string a, b, os_name;
    auto body = [](std::string *out, std::string *comm) {
        // The label gets an underscore and a suffix appended. The OS name is cut to 15 characters,
        // since Linux thread names hold 16 bytes including the terminator.
        os_thread_name_set("clisrv_with_a_long_name");
        char n[256];
        *out = os_thread_name_get(n, sizeof(n));
        char c[32] = {0};
        pthread_getname_np(pthread_self(), c, sizeof(c));
        if (comm) *comm = c;
        os_thread_name_del();
        *out += "|" + std::string(os_thread_name_get(n, sizeof(n)));
    };
    std::thread t1(body, &a, &os_name);
    t1.join();
    os_sleep_ms(2);
    std::thread t2(body, &b, nullptr);
    t2.join();
    // The first 28 characters are the 23-character label, the underscore and the four-digit
    // suffix, so two threads that share a label still differ there.
    EXPECT_EQ(a.rfind("clisrv_with_a_long_name_", 0), 0u) << a;
    EXPECT_EQ(os_name, std::string("clisrv_with_a_long_name").substr(0, 15));
    // Same name, different four-digit suffix.
    EXPECT_NE(a.substr(0, 28), b.substr(0, 28));
    // After removal the thread shows its bare id.
    EXPECT_NE(a.find('|'), std::string::npos);
    // After os_thread_name_del, the part after "|" is the bare id, which has no underscore.
    EXPECT_EQ(a.substr(a.find('|') + 1).find('_'), std::string::npos);
}

TEST(Clock, ThreadIdIsFreshAfterFork) {
    uint32_t parent = os_get_tid();
    // EXPECT_EXIT runs the statement in a forked child, where the main thread's id equals the
    // process id and differs from the parent's. os_get_tid therefore must not keep returning the
    // parent's id.
    EXPECT_EXIT(exit(os_get_tid() == (uint32_t)getpid() && os_get_tid() != parent ? 0 : 1),
                testing::ExitedWithCode(0), "");
}
