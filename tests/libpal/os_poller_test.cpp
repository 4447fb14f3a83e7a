// The poller and the single-socket wait: readiness from a python3 peer, a refused connect,
// one-shot objects, wake-ups from another thread and descriptors above 1023.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "libpal/env/os_time.h"
#include "libpal/os/os_poller.h"
#include "libpal/os/posix/os_socket.h"
#include "libpal/str_test_log.h"

namespace {

struct seen {
    int32_t handle;
    uint32_t events;
    void *user;
};

std::vector<seen> &got() {
    static std::vector<seen> v;
    return v;
}

void poller_record(os_poller *, const os_poller_object *obj, uint32_t events, void *user) {
    got().push_back({obj->handle, events, user});
}

os_poller_object obj_of(os_socket s) {
    return os_poller_object{OS_POLLER_OBJECT_SOCKET, os_socket_fd(s) + 1};
}

// Waits until func saw something or the limit ran out; returns the last wait's result.
int32_t wait_events(os_poller *p, int ms) {
    got().clear();
    uint64_t end = os_get_tick_ms() + (uint64_t)ms;
    int32_t r = 0;
    while (got().empty() && os_get_tick_ms() < end) {
        r = os_poller_wait(p, poller_record, 100);
        if (r < 0) break;
    }
    return r;
}

TEST(os_poller, basics) {
    os_poller *p = os_poller_init(77);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(os_poller_priv(p), 77);
    EXPECT_EQ(os_poller_type(p), OS_POLLER_TYPE_SELECT);
    EXPECT_TRUE(os_poller_support(p, 0x23));
    EXPECT_FALSE(os_poller_support(p, 0x10));
    EXPECT_EQ(os_poller_count(p), 1u); // the wake-up receiver
    os_poller_attach(p);
    // A limit of 0 returns at once.
    got().clear();
    EXPECT_EQ(os_poller_wait(p, poller_record, 0), 0);
    {
        str_test::log_capture cap;
        os_poller_object proc{OS_POLLER_OBJECT_PROC, 5};
        EXPECT_FALSE(os_poller_insert(p, &proc, 1, nullptr));
        EXPECT_TRUE(
            cap.has_text("expr[object->type != OS_POLLER_OBJECT_PROC]: chk_assert failed\n"));
        EXPECT_FALSE(os_poller_insert(p, nullptr, 1, nullptr));
        EXPECT_TRUE(cap.has_text("expr[poller && poller->insert && object]: chk_assert failed\n"));
        EXPECT_EQ(os_poller_wait(p, nullptr, 0), -1);
        EXPECT_TRUE(cap.has_text("expr[poller && poller->wait && func]: chk_assert failed\n"));
        // Removing an object that is not watched changes nothing.
        os_poller_object other{OS_POLLER_OBJECT_SOCKET, 999};
        EXPECT_FALSE(os_poller_remove(p, &other));
        EXPECT_EQ(os_poller_count(p), 1u);
    }
    os_poller_exit(p);
}

TEST(os_poller, readiness_from_python_peer) {
    os_poller *p = os_poller_init(0);
    ASSERT_NE(p, nullptr);
    os_socket l = os_socket_init(OS_SOCKET_TCP, 1);
    os_ipaddr a{};
    os_ipaddr_set(&a, "127.0.0.1", 0, 1);
    ASSERT_TRUE(os_socket_bind(l, &a));
    ASSERT_TRUE(os_socket_listen(l, 4));
    os_ipaddr local{};
    os_socket_local(l, &local);
    os_poller_object lo = obj_of(l);
    int tag = 1;
    ASSERT_TRUE(os_poller_insert(p, &lo, OS_POLLER_EVENT_READ, &tag));
    std::string cmd = "python3 -c 'import socket,sys\n"
                      "s=socket.create_connection((\"127.0.0.1\",int(sys.argv[1])))\n"
                      "s.settimeout(150)\n"
                      "s.sendall(b\"data\")\n"
                      "s.recv(1)\n' " +
                      std::to_string(os_ipaddr_port(&local));
    FILE *peer = popen(cmd.c_str(), "r");
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(wait_events(p, 120000), 1); // a generous limit: python starts slowly under load
    ASSERT_EQ(got().size(), 1u);
    EXPECT_EQ(got()[0].handle, lo.handle);
    EXPECT_EQ(got()[0].events, OS_POLLER_EVENT_READ);
    EXPECT_EQ(got()[0].user, &tag);
    os_socket c = os_socket_accept(l, nullptr);
    ASSERT_NE(c, nullptr);
    os_poller_object co = obj_of(c);
    int ctag = 2;
    ASSERT_TRUE(os_poller_insert(p, &co, OS_POLLER_EVENT_READ | OS_POLLER_EVENT_ONESHOT, &ctag));
    EXPECT_EQ(wait_events(p, 120000), 1);
    ASSERT_EQ(got().size(), 1u);
    EXPECT_EQ(got()[0].handle, co.handle);
    EXPECT_EQ(got()[0].events, OS_POLLER_EVENT_READ); // the one-shot bit is not delivered
    // One-shot: no longer watched, though data is still waiting.
    EXPECT_EQ(os_poller_count(p), 2u);
    got().clear();
    EXPECT_EQ(os_poller_wait(p, poller_record, 50), 0);
    EXPECT_TRUE(got().empty());
    EXPECT_EQ(os_socket_wait(co.handle, OS_POLLER_EVENT_READ, 0), 1);
    EXPECT_EQ(os_socket_wait(co.handle, OS_POLLER_EVENT_READ | OS_POLLER_EVENT_WRITE, 0), 3);
    // Modify: watch for writing instead.
    ASSERT_TRUE(os_poller_insert(p, &co, OS_POLLER_EVENT_READ, &ctag));
    ASSERT_TRUE(os_poller_modify(p, &co, OS_POLLER_EVENT_WRITE, &tag));
    EXPECT_EQ(wait_events(p, 5000), 1);
    EXPECT_EQ(got()[0].events, OS_POLLER_EVENT_WRITE);
    EXPECT_EQ(got()[0].user, &tag);
    os_socket_send(c, "x", 1);
    pclose(peer);
    os_socket_exit(c);
    os_socket_exit(l);
    os_poller_exit(p);
}

TEST(os_poller, refused_connect) {
    os_socket l = os_socket_init(OS_SOCKET_TCP, 1);
    os_ipaddr a{};
    os_ipaddr_set(&a, "127.0.0.1", 0, 1);
    ASSERT_TRUE(os_socket_bind(l, &a));
    os_ipaddr local{};
    os_socket_local(l, &local);
    os_socket_exit(l); // the port is closed now

    // On Linux a non-blocking connect reports the refusal later: the poller sees it as an
    // error event.
    os_poller *p = os_poller_init(0);
    ASSERT_NE(p, nullptr);
    os_socket c = os_socket_init(OS_SOCKET_TCP, 1);
    ASSERT_EQ(os_socket_connect(c, &local), 0) << strerror(errno);
    os_poller_object co = obj_of(c);
    ASSERT_TRUE(os_poller_insert(p, &co, OS_POLLER_EVENT_WRITE, nullptr));
    EXPECT_EQ(wait_events(p, 60000), 1);
    ASSERT_EQ(got().size(), 1u);
    EXPECT_TRUE(got()[0].events & OS_POLLER_EVENT_ERROR);
    os_socket_exit(c);

    // The same refusal through the single-socket wait.
    c = os_socket_init(OS_SOCKET_TCP, 1);
    ASSERT_EQ(os_socket_connect(c, &local), 0) << strerror(errno);
    EXPECT_EQ(os_socket_wait(os_socket_fd(c) + 1, OS_POLLER_EVENT_WRITE, 60000), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    os_socket_exit(c);
    os_poller_exit(p);
}

TEST(os_poller, wake_ups_from_another_thread) {
    os_poller *p = os_poller_init(0);
    ASSERT_NE(p, nullptr);
    // A wake-up sent before or during the wait ends it.
    std::thread t([p] { os_poller_spak(p); });
    EXPECT_EQ(os_poller_wait(p, poller_record, -1), 0);
    t.join();
    std::thread k([p] { os_poller_kill(p); });
    EXPECT_EQ(os_poller_wait(p, poller_record, -1), -1);
    k.join();
    // Many wake-ups while nobody waits neither block the senders nor linger.
    for (int i = 0; i < 100000; i++)
        os_poller_spak(p);
    EXPECT_EQ(os_poller_wait(p, poller_record, 1000), 0);
    EXPECT_EQ(os_poller_wait(p, poller_record, 20), 0);
    os_poller_kill(p);
    for (int i = 0; i < 100000; i++)
        os_poller_spak(p);
    EXPECT_EQ(os_poller_wait(p, poller_record, 1000), -1);
    // One kill ends exactly one wait, also when it came before the wait started.
    os_poller_kill(p);
    EXPECT_EQ(os_poller_wait(p, poller_record, 1000), -1);
    EXPECT_EQ(os_poller_wait(p, poller_record, 50), 0);
    os_poller_exit(p);
}

std::atomic<int> signals_seen{0};
void count_signal(int) {
    signals_seen++;
}

TEST(os_socket_wait, recv_all_survives_signals) {
    struct sigaction sa {
    }, old{};
    sa.sa_handler = count_signal; // no SA_RESTART: poll returns EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    signals_seen = 0;
    os_socket pair[2];
    ASSERT_TRUE(os_socket_pair(OS_SOCKET_TCP, pair));
    std::atomic<pid_t> reader_tid{0};
    std::atomic<bool> ok{false};
    pthread_t reader_id{};
    std::thread reader([&] {
        reader_id = pthread_self();
        reader_tid = test_util::thread_id();
        char in[4];
        ok = os_socket_recv_all(pair[1], in, sizeof(in)) && memcmp(in, "abcd", 4) == 0;
    });
    while (reader_tid.load() == 0)
        std::this_thread::yield();
    // Each signal lands while the reader is blocked in poll, and the reader goes back to
    // waiting after it: the interrupted wait is resumed, not reported as a failure.
    for (int i = 1; i <= 3; i++) {
        ASSERT_TRUE(test_util::wait_in_syscall(reader_tid, {SYS_poll, SYS_ppoll}));
        pthread_kill(reader_id, SIGUSR1);
        while (signals_seen.load() < i)
            std::this_thread::yield();
    }
    ASSERT_TRUE(test_util::wait_in_syscall(reader_tid, {SYS_poll, SYS_ppoll}));
    EXPECT_FALSE(ok.load());
    EXPECT_TRUE(os_socket_send_all(pair[0], "abcd", 4));
    reader.join();
    EXPECT_TRUE(ok.load());
    EXPECT_EQ(signals_seen.load(), 3);
    sigaction(SIGUSR1, &old, nullptr);
    os_socket_exit(pair[0]);
    os_socket_exit(pair[1]);
}

TEST(os_socket_wait, idle_and_errors) {
    os_socket pair[2];
    ASSERT_TRUE(os_socket_pair(OS_SOCKET_TCP, pair));
    int32_t h = os_socket_fd(pair[0]) + 1;
    EXPECT_EQ(os_socket_wait(h, OS_POLLER_EVENT_READ, 0), 0);
    uint64_t t0 = os_get_tick_ms();
    EXPECT_EQ(os_socket_wait(h, OS_POLLER_EVENT_READ, 20), 0);
    EXPECT_GE(os_get_tick_ms() - t0, 20u);
    EXPECT_EQ(os_socket_wait(h, OS_POLLER_EVENT_WRITE, 0), 2);
    {
        str_test::log_capture cap;
        EXPECT_EQ(os_socket_wait(0, OS_POLLER_EVENT_READ, 0), -1);
        EXPECT_TRUE(cap.has_text("expr[sock]: chk_assert failed\n"));
    }
    os_socket_exit(pair[0]);
    os_socket_exit(pair[1]);
}

// More descriptors than fd_set could hold: every one of them must still be watched.
class many_fds : public ::testing::Test {
  protected:
    void SetUp() override {
        getrlimit(RLIMIT_NOFILE, &old_);
        struct rlimit r = old_;
        if (r.rlim_cur < 2300) r.rlim_cur = std::min<rlim_t>(2300, r.rlim_max);
        setrlimit(RLIMIT_NOFILE, &r);
        getrlimit(RLIMIT_NOFILE, &r);
        if (r.rlim_cur < 1200) GTEST_SKIP() << "open-file limit too low";
        ASSERT_TRUE(os_socket_pair(OS_SOCKET_TCP, pair_));
        for (int i = 0; i < 1100; i++) {
            int fd = dup(os_socket_fd(pair_[1]));
            ASSERT_GE(fd, 0);
            fds_.push_back(fd);
        }
        ASSERT_GE(fds_.back(), 1024);
    }
    void TearDown() override {
        for (int fd : fds_)
            close(fd);
        if (pair_[0]) os_socket_exit(pair_[0]);
        if (pair_[1]) os_socket_exit(pair_[1]);
        setrlimit(RLIMIT_NOFILE, &old_);
    }
    struct rlimit old_ {};
    os_socket pair_[2] = {nullptr, nullptr};
    std::vector<int> fds_;
};

TEST_F(many_fds, object_limit_and_high_descriptors) {
    os_poller *p = os_poller_init(0);
    ASSERT_NE(p, nullptr);
    // Watch the highest 1023 descriptors; with the wake-up receiver that is 1024 objects.
    std::vector<int> watched(fds_.end() - 1023, fds_.end());
    for (int fd : watched) {
        os_poller_object o{OS_POLLER_OBJECT_SOCKET, fd + 1};
        ASSERT_TRUE(os_poller_insert(p, &o, OS_POLLER_EVENT_READ, (void *)(intptr_t)fd));
    }
    EXPECT_EQ(os_poller_count(p), 1024u);
    os_poller_object extra{OS_POLLER_OBJECT_SOCKET, fds_[0] + 1};
    EXPECT_FALSE(os_poller_insert(p, &extra, OS_POLLER_EVENT_READ, nullptr)); // the 1025th
    os_poller_object first{OS_POLLER_OBJECT_SOCKET, watched[0] + 1};
    EXPECT_TRUE(os_poller_remove(p, &first));
    EXPECT_TRUE(os_poller_insert(p, &extra, OS_POLLER_EVENT_READ, (void *)(intptr_t)fds_[0]));
    EXPECT_EQ(os_poller_count(p), 1024u);

    // Nothing is readable yet.
    got().clear();
    EXPECT_EQ(os_poller_wait(p, poller_record, 20), 0);
    EXPECT_TRUE(got().empty());

    // One byte makes all of them readable: at most 512 events per pass, in descriptor order,
    // and the next pass goes on with the ones left over.
    ASSERT_EQ(os_socket_send(pair_[0], "r", 1), 1);
    got().clear();
    EXPECT_EQ(os_poller_wait(p, poller_record, 1000), 512);
    ASSERT_EQ(got().size(), 512u);
    for (size_t i = 1; i < got().size(); i++)
        EXPECT_LT(got()[i - 1].handle, got()[i].handle);
    std::set<int32_t> all;
    for (auto &s : got())
        all.insert(s.handle);
    got().clear();
    EXPECT_EQ(os_poller_wait(p, poller_record, 1000), 512);
    for (auto &s : got())
        all.insert(s.handle);
    got().clear();
    EXPECT_GT(os_poller_wait(p, poller_record, 1000), 0);
    for (auto &s : got())
        all.insert(s.handle);
    EXPECT_EQ(all.size(), 1023u);
    EXPECT_TRUE(all.count(fds_.back() + 1));
    for (auto &s : got())
        EXPECT_EQ((intptr_t)s.user + 1, s.handle);

    // The single-socket wait works above 1023 as well.
    EXPECT_EQ(os_socket_wait(fds_.back() + 1, OS_POLLER_EVENT_READ, 0), 1);
    os_poller_exit(p);
}

TEST_F(many_fds, one_shot_over_many_passes) {
    os_poller *p = os_poller_init(0);
    ASSERT_NE(p, nullptr);
    std::vector<int> watched(fds_.end() - 1000, fds_.end());
    for (int fd : watched) {
        os_poller_object o{OS_POLLER_OBJECT_SOCKET, fd + 1};
        ASSERT_TRUE(
            os_poller_insert(p, &o, OS_POLLER_EVENT_READ | OS_POLLER_EVENT_ONESHOT, nullptr));
    }
    ASSERT_EQ(os_socket_send(pair_[0], "r", 1), 1);
    got().clear();
    int total = 0;
    for (int i = 0; i < 5; i++) {
        int32_t r = os_poller_wait(p, poller_record, 100);
        if (r <= 0) break;
        total += r;
    }
    EXPECT_EQ(total, 1000);
    EXPECT_EQ(os_poller_count(p), 1u);
    os_poller_exit(p);
}

} // namespace
