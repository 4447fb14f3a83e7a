// Named threads (shared handle, polled wait, cooperative stop, stack size) and time texts
// checked against python3's datetime under TZ=Europe/Berlin.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "libpal/env/os_thread_name.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/os_time_str.h"
#include "common/test_util.h"
#include "libpal/str_test_log.h"

namespace {

using test_util::run;

int return_arg(void *arg) {
    return (int)(intptr_t)arg;
}

// Steps of a thread under test, each waited for as an event.
struct gate {
    std::mutex mx;
    std::condition_variable cv;
    bool go = false, started = false, ended = false;
    pid_t tid = 0;
    // The notice goes out under the lock: a waiter that saw the step then knows the notifier
    // is done with the gate (detached threads are waited for through /proc, which a thread
    // checker does not see).
    void set(bool gate::*step) {
        std::lock_guard<std::mutex> lk(mx);
        this->*step = true;
        cv.notify_all();
    }
    // True when the step was reached (the limit only ends a test that would hang).
    bool wait(bool gate::*step) {
        std::unique_lock<std::mutex> lk(mx);
        return cv.wait_for(lk, std::chrono::seconds(60), [&] { return this->*step; });
    }
};

pid_t self_tid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Waits until the thread has left the process, past the handle release after its function.
bool thread_gone(pid_t tid) {
    std::string dir = "/proc/self/task/" + std::to_string(tid);
    for (int i = 0; i < 60000; i++) {
        if (access(dir.c_str(), F_OK) != 0) return true;
        os_sleep_ms(1);
    }
    return false;
}

int wait_for_gate(void *arg) {
    auto *g = static_cast<gate *>(arg);
    g->tid = self_tid();
    g->set(&gate::started);
    g->wait(&gate::go);
    g->set(&gate::ended);
    return 5;
}

int until_stop_requested(void *arg) {
    auto *g = static_cast<gate *>(arg);
    g->tid = self_tid();
    g->set(&gate::started);
    // The thread's own stop flag has no event to wait on: it is polled, as workers do.
    while (!os_thread_stop_requested())
        os_sleep_ms(1);
    g->set(&gate::ended);
    return 9;
}

TEST(os_thread, start_wait_result_and_name) {
    os_thread *t = os_thread_init("tworker", return_arg, (void *)(intptr_t)42, 0);
    ASSERT_NE(t, nullptr);
    int32_t result = -1;
    EXPECT_EQ(os_thread_wait(t, 5000, &result), 0);
    EXPECT_EQ(result, 42);
    // A thread already joined gives 0 with result 0.
    EXPECT_EQ(os_thread_wait(t, 0, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(os_thread_exit(t), 0);
}

struct comm_probe {
    std::atomic<int> done{0};
    std::string comm;
};

int read_comm(void *arg) {
    auto *p = static_cast<comm_probe *>(arg);
    std::ifstream f("/proc/self/task/" + std::to_string((long)syscall(SYS_gettid)) + "/comm");
    std::getline(f, p->comm);
    p->done = 1;
    return 0;
}

TEST(os_thread, thread_name_reaches_the_system) {
    os_thread_name_init(); // the registry learns the main thread here, as at start-up
    comm_probe p;
    os_thread *t = os_thread_init("bcount_thread_pool_3", read_comm, &p, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(os_thread_wait_kill_exit(t, 5000, nullptr), 0);
    // The system keeps 15 characters.
    EXPECT_EQ(p.comm, std::string("bcount_thread_pool_3").substr(0, 15));
}

TEST(os_thread, wait_limits) {
    gate g;
    os_thread *t = os_thread_init("tgate", wait_for_gate, &g, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(os_thread_wait(t, 0, nullptr), -2);
    uint64_t t0 = os_get_tick_ms();
    EXPECT_EQ(os_thread_wait(t, 30, nullptr), -2);
    EXPECT_GE(os_get_tick_ms() - t0, 30u);
    g.set(&gate::go);
    int32_t result = 0;
    EXPECT_EQ(os_thread_wait(t, -1, &result), 0);
    EXPECT_EQ(result, 5);
    EXPECT_EQ(os_thread_exit(t), 0);
}

TEST(os_thread, release_running_thread_then_it_frees_the_handle) {
    gate g;
    os_thread *t = os_thread_init("tdetach", wait_for_gate, &g, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(g.wait(&gate::started));
    EXPECT_EQ(os_thread_exit(t), -1);
    g.set(&gate::go);
    EXPECT_TRUE(g.wait(&gate::ended));
    // The thread frees its handle in its finish step (ASan reports a leak otherwise).
    EXPECT_TRUE(thread_gone(g.tid));
}

TEST(os_thread, wait_kill_exit_requests_a_stop) {
    gate g;
    os_thread *t = os_thread_init("tstop", until_stop_requested, &g, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(g.wait(&gate::started));
    str_test::log_capture cap;
    // The limit runs out: the stop is requested, reported and the handle released.
    EXPECT_EQ(os_thread_wait_kill_exit(t, 20, nullptr), -2);
    EXPECT_TRUE(cap.any_contains("did not end within 20 ms"));
    EXPECT_TRUE(g.wait(&gate::ended));
    EXPECT_TRUE(thread_gone(g.tid));
}

TEST(os_thread_death, name_and_function_required) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(os_thread_init(nullptr, return_arg, nullptr, 0), "name!=NULL");
    EXPECT_DEATH(os_thread_init("x", nullptr, nullptr, 0), "func!=NULL");
}

TEST(os_thread, overlong_name_still_starts) {
    std::string name(300, 'n');
    str_test::log_capture cap;
    os_thread *t = os_thread_init(name.c_str(), return_arg, (void *)(intptr_t)3, 0);
    ASSERT_NE(t, nullptr);
    int32_t r = 0;
    EXPECT_EQ(os_thread_wait_kill_exit(t, 5000, &r), 0);
    EXPECT_EQ(r, 3);
    EXPECT_TRUE(cap.any_contains("buf_size=256"));
}

int quit_early(void *) {
    os_thread_quit(77);
}

TEST(os_thread, quit_ends_with_value) {
    os_thread *t = os_thread_init("tquit", quit_early, nullptr, 0);
    ASSERT_NE(t, nullptr);
    int32_t result = 0;
    EXPECT_EQ(os_thread_wait(t, 5000, &result), 0);
    EXPECT_EQ(result, 77);
    EXPECT_EQ(os_thread_exit(t), 0);
}

int stack_of_self(void *arg) {
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    *static_cast<size_t *>(arg) = size;
    return 0;
}

// The size a start with stack size 0 chooses, checked against the stack the thread got
// (glibc may hand out a cached stack somewhat larger than asked for).
size_t stack_with_env(const char *value) {
    if (value)
        setenv("KT_THREAD_STACK_SIZE", value, 1);
    else
        unsetenv("KT_THREAD_STACK_SIZE");
    size_t chosen = os_thread_stack_size_def();
    size_t size = 0;
    os_thread *t = os_thread_init("tstack", stack_of_self, &size, 0);
    EXPECT_NE(t, nullptr);
    if (t) {
        EXPECT_EQ(os_thread_wait_kill_exit(t, 5000, nullptr), 0);
    }
    unsetenv("KT_THREAD_STACK_SIZE");
    EXPECT_GE(size, chosen);
    return chosen;
}

TEST(os_thread, stack_size_from_environment) {
    EXPECT_EQ(stack_with_env("1048576"), 1048576u);
    EXPECT_EQ(stack_with_env("1M"), 1048576u);
    EXPECT_EQ(stack_with_env(nullptr), 262144u);
    EXPECT_EQ(stack_with_env("0"), 262144u);
    EXPECT_EQ(stack_with_env("junk"), 262144u);
    // Below the system minimum the minimum is used rather than failing the start.
    EXPECT_GE(stack_with_env("1"), (size_t)PTHREAD_STACK_MIN);
    EXPECT_GE(stack_with_env("1"), (size_t)OS_THREAD_STACK_SIZE_MIN);
    EXPECT_EQ(stack_with_env("2m"), 2097152u);
    // An explicit size wins.
    size_t size = 0;
    os_thread *t = os_thread_init("tstack2", stack_of_self, &size, 524288);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(os_thread_wait_kill_exit(t, 5000, nullptr), 0);
    EXPECT_GE(size, 524288u);
}

std::atomic<pid_t> g_tids[64];

int note_tid_return_arg(void *arg) {
    g_tids[(intptr_t)arg] = self_tid();
    return (int)(intptr_t)arg;
}

TEST(os_thread, many_threads_share_the_handle_rule) {
    std::vector<os_thread *> ts;
    for (int i = 0; i < 64; i++) {
        g_tids[i] = 0;
        os_thread *t = os_thread_init("tmany", note_tid_return_arg, (void *)(intptr_t)i, 0);
        ASSERT_NE(t, nullptr);
        ts.push_back(t);
    }
    // Half are released while possibly running, half waited for.
    for (size_t i = 0; i < ts.size(); i++) {
        if (i % 2)
            os_thread_exit(ts[i]);
        else {
            int32_t r = -1;
            EXPECT_EQ(os_thread_wait_kill_exit(ts[i], 5000, &r), 0);
            EXPECT_EQ(r, (int32_t)i);
        }
    }
    // The released ones free their handles as they leave.
    for (auto &tid : g_tids) {
        for (int i = 0; i < 60000 && tid.load() == 0; i++)
            os_sleep_ms(1);
        EXPECT_TRUE(thread_gone(tid.load()));
    }
}

// Time texts against python3 under TZ=Europe/Berlin, across both DST changes of 2026.
class berlin : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        if (tz) old_tz_ = tz;
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
    void TearDown() override {
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool had_tz_ = false;
    std::string old_tz_;
};

TEST_F(berlin, formats_match_python) {
    const int64_t secs[] = {0,          1774746000 - 1, 1774746000, 1792889999,
                            1792890000, 1784032496,     951782400,  4102444799};
    const int32_t nsec = 123456789;
    std::string py = "import datetime,sys\n"
                     "for s in sys.argv[1:]:\n"
                     "    d = datetime.datetime.fromtimestamp(int(s))\n"
                     "    b = d.strftime('%Y-%m-%d %H:%M:%S')\n"
                     "    c = d.strftime('%Y%m%d%H%M%S')\n"
                     "    t = d.strftime('%H:%M:%S')\n"
                     "    print(b, b+'.123', b+'.123456', b+'.123456789', t, t+'.123', c, "
                     "c+'123', c+'123456', sep='|')\n";
    std::string cmd = "TZ=Europe/Berlin python3 -c \"" + py + "\"";
    for (int64_t s : secs)
        cmd += " " + std::to_string(s);
    std::string out = run(cmd);
    size_t pos = 0;
    for (int64_t s : secs) {
        SCOPED_TRACE(s);
        size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        std::string line = out.substr(pos, nl - pos);
        pos = nl + 1;
        std::string ours;
        os_timespec ts{s, nsec};
        for (uint32_t type = 0; type <= 8; type++) {
            char buf[64];
            os_get_time_str(&ts, type, buf, sizeof(buf));
            ours += (type ? "|" : "") + std::string(buf);
        }
        EXPECT_EQ(ours, line);
        // Parsing type 0 and 6 gives back a time with the same text (in the hour that occurs
        // twice when summer time ends, the system picks one of the two).
        char buf[64], again[64];
        os_get_time_str(&ts, 0, buf, sizeof(buf));
        EXPECT_STREQ(os_time_sec_str(os_time_parse(buf, 0), again, sizeof(again)), buf);
        EXPECT_STREQ(os_time_sec_str(os_time_parse0(buf), again, sizeof(again)), buf);
        os_get_time_str(&ts, 6, buf, sizeof(buf));
        os_timespec back{os_time_parse(buf, 6), 0};
        EXPECT_STREQ(os_get_time_str(&back, 6, again, sizeof(again)), buf);
        if (s != 1792890000) {
            EXPECT_EQ(os_time_parse(buf, 6), s);
        }
    }
}

TEST_F(berlin, parse_and_utc) {
    std::string py = run("TZ=Europe/Berlin python3 -c \"import datetime;"
                         "print(int(datetime.datetime(2026,7,14,12,34,56).timestamp()))\"");
    EXPECT_EQ(os_time_parse("20260714123456", 6), std::stoll(py));
    EXPECT_EQ(os_time_parse_utc("20260714123456", 6), 1784032496);
    EXPECT_EQ(os_time_parse_utc("2026-07-14 12:34:56", 0), 1784032496);
    EXPECT_EQ(os_time_parse("2026071412345", 6), 0);
    EXPECT_EQ(os_time_parse("2026-07-14", 0), 0);
    EXPECT_EQ(os_time_parse("20260714123456", 1), 0);
    EXPECT_EQ(os_time_parse(nullptr, 0), 0);
    os_timespec ts{1784032496, 5000000};
    char buf[64];
    EXPECT_STREQ(os_get_time_str_utc(&ts, 1, buf, sizeof(buf)), "2026-07-14 12:34:56.005");
    EXPECT_STREQ(os_get_time_str(&ts, 1, buf, sizeof(buf)), "2026-07-14 14:34:56.005");
    EXPECT_STREQ(os_time_sec_static(1784032496), "2026-07-14 14:34:56");
    EXPECT_STREQ(os_get_time_str_static(&ts, 4), "14:34:56");
    // A small buffer truncates, never overflows.
    char small[8];
    EXPECT_STREQ(os_get_time_str(&ts, 0, small, sizeof(small)), "2026-07");
}

TEST_F(berlin, invalid_type_logs_and_empties) {
    os_timespec ts{0, 0};
    char buf[64] = "stale";
    str_test::log_capture cap;
    EXPECT_STREQ(os_get_time_str(&ts, 9, buf, sizeof(buf)), "");
    EXPECT_TRUE(cap.has_text("invalid type=9\n"));
}

TEST_F(berlin, dates_now) {
    char buf[32];
    std::string py = run("TZ=Europe/Berlin python3 -c \"import datetime as d;n=d.datetime.now();"
                         "print(n.strftime('%Y-%m-%d'));"
                         "print((n-d.timedelta(seconds=604800)).strftime('%Y-%m-%d'));"
                         "print((n-d.timedelta(seconds=2592000)).strftime('%Y-%m-%d'));"
                         "print((n-d.timedelta(seconds=31536000)).strftime('%Y-%m-%d'))\"");
    std::string ours = std::string(os_date_str("today", buf, sizeof(buf))) + "\n";
    ours += std::string(os_date_str("last_week", buf, sizeof(buf))) + "\n";
    ours += std::string(os_date_str("last_mon", buf, sizeof(buf))) + "\n";
    ours += std::string(os_date_str("last_year", buf, sizeof(buf))) + "\n";
    EXPECT_EQ(ours, py);
    strcpy(buf, "keep");
    EXPECT_STREQ(os_date_str("tomorrow", buf, sizeof(buf)), "keep");

    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    EXPECT_EQ(os_date_int(), (tm.tm_year << 16) | (tm.tm_mon << 8) | tm.tm_mday);
    os_local_time lt;
    os_get_local_time(&lt);
    EXPECT_EQ(lt.year, tm.tm_year + 1900);
    EXPECT_EQ(lt.month, tm.tm_mon + 1);
    EXPECT_EQ(lt.wday, tm.tm_wday);
    EXPECT_LT(lt.msec, 1000);
    EXPECT_EQ(strlen(os_get_time_now_type(1, buf, sizeof(buf))), 23u);
    EXPECT_EQ(strlen(os_get_time_now_static(6)), 14u);
}

TEST(os_time_str, elapsed) {
    char buf[32];
    uint64_t start = os_get_tick_us() - 2500000;
    std::string s = os_elapsed_str(start, buf, sizeof(buf));
    ASSERT_EQ(s.size(), 8u);
    EXPECT_EQ(s.substr(0, 3), "2.5");
}

int static_buffers(void *arg) {
    auto *bad = static_cast<std::atomic<int> *>(arg);
    os_timespec ts{1784032496, 0};
    for (int i = 0; i < 2000; i++) {
        char *p = os_get_time_str_static(&ts, 6);
        if (strlen(p) != 14) bad->fetch_add(1);
        os_time_sec_static(i);
    }
    return 0;
}

TEST(os_time_str, static_forms_are_per_thread) {
    std::atomic<int> bad{0};
    os_thread *a = os_thread_init("tstat", static_buffers, &bad, 0);
    os_thread *b = os_thread_init("tstat", static_buffers, &bad, 0);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(os_thread_wait_kill_exit(a, 10000, nullptr), 0);
    EXPECT_EQ(os_thread_wait_kill_exit(b, 10000, nullptr), 0);
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
