// What one peer may hold of the server: a handshake that never finishes is closed in time, the
// connections beyond the cap are closed at once, and large requests that nobody reads share one
// memory budget while other clients go on being served.
#include <poll.h>

#include <chrono>
#include <memory>
#include <vector>

#include "common/http_flood.h"
#include "libnbd/nbd_test_util.h"

using namespace test_util;
using namespace nbd_test;

namespace {

using clock_type = std::chrono::steady_clock;

long ms_since(clock_type::time_point t0) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0)
        .count();
}

// A client that gets a greeting: the server accepted it; false when it was closed instead.
bool greeted(raw_client &c) {
    std::string g;
    return c.fd() >= 0 && c.recv_n(g, NBD_GREETING_SIZE) &&
           g.compare(0, 8, std::string(NBD_INIT_PASSWD)) == 0;
}

// A read of len bytes at from on a client in transmission: the reply's error, and the data.
uint32_t read_range(raw_client &c, uint64_t from, uint32_t len, std::string *data) {
    if (!c.request(NBD_CMD_READ, 0, 5, from, len)) return ~0u;
    reply r = c.read_reply();
    if (!r.ok) return ~0u;
    if (r.error == 0 && !c.recv_n(*data, len)) return ~0u;
    return r.error;
}

class NbdLimits : public ::testing::Test {
  protected:
    void SetUp() override {
        make_pattern_file(file_, kFileSize, 3);
        content_ = read_all(file_);
        srv_ = std::make_unique<server>(true);
        ASSERT_TRUE(srv_->ok());
    }
    void TearDown() override {
        srv_.reset();
        nbd_server_defaults();
    }
    std::unique_ptr<raw_client> transmission() {
        auto c = std::make_unique<raw_client>(srv_->port());
        EXPECT_TRUE(c->handshake());
        EXPECT_TRUE(c->go(file_));
        return c;
    }
    // A new client is served: a read returns the file's bytes.
    void expect_served() {
        auto c = transmission();
        std::string data;
        ASSERT_EQ(read_range(*c, 8192, 512, &data), 0u);
        EXPECT_EQ(data, content_.substr(8192, 512));
    }

    static constexpr uint32_t kFileSize = NBD_MAX_REQUEST_LEN;
    temp_dir dir_{"ktbd_nbdlim"};
    std::string file_ = dir_.file("disk.img");
    std::string content_;
    std::unique_ptr<server> srv_;
};

// Clients that stop at each step of the handshake are closed once the limit has passed, and
// not before; a normal client is served meanwhile.
TEST_F(NbdLimits, UnfinishedHandshakesAreClosedAtTheLimit) {
    constexpr int kLimitMs = 700;
    nbd_server_set_handshake_limit(kLimitMs);
    const std::string opt_head = be64(NBD_OPTS_MAGIC) + be32(NBD_OPT_GO);
    const std::string stalls[] = {
        "",                                   // the client flags, then nothing
        be64(NBD_OPTS_MAGIC).substr(0, 5),    // part of an option's magic
        opt_head + be32(40) + be32(30) + "x", // an option cut short in its name
    };
    std::vector<std::unique_ptr<raw_client>> idle;
    auto t0 = clock_type::now();
    for (const std::string &s : stalls) {
        idle.push_back(std::make_unique<raw_client>(srv_->port()));
        ASSERT_TRUE(idle.back()->handshake());
        ASSERT_TRUE(idle.back()->send(s));
    }
    // A client that keeps asking for lists also ends at the limit.
    auto busy = std::make_unique<raw_client>(srv_->port());
    ASSERT_TRUE(busy->handshake());
    expect_served();
    bool busy_closed = false;
    for (auto t1 = clock_type::now(); !busy_closed && ms_since(t1) < 30000;) {
        if (!busy->send_opt(NBD_OPT_LIST, "")) busy_closed = true;
        for (;;) {
            opt_reply r = busy->read_opt_reply();
            if (!r.ok) {
                busy_closed = true;
                break;
            }
            if (r.type == NBD_REP_ACK) break;
        }
    }
    EXPECT_TRUE(busy_closed);
    for (auto &c : idle)
        EXPECT_TRUE(c->closed_by_server());
    EXPECT_GE(ms_since(t0), kLimitMs);
    expect_served();
}

// Beyond the cap a connection is closed without a greeting; the refusal is logged once for
// the burst, and a connection is served again as soon as one of the others has ended.
TEST_F(NbdLimits, ConnectionsBeyondTheCapAreClosedAndLaterOnesServed) {
    constexpr uint32_t kCap = 4;
    nbd_server_set_max_clients(kCap);
    log_capture log;
    std::vector<std::unique_ptr<raw_client>> held;
    for (uint32_t i = 0; i < kCap; i++) {
        held.push_back(std::make_unique<raw_client>(srv_->port()));
        ASSERT_TRUE(held.back()->handshake()); // held until the handshake limit
    }
    for (int i = 0; i < 3; i++) {
        raw_client over(srv_->port());
        EXPECT_FALSE(greeted(over));
    }
    size_t refusals = 0;
    for (const logged &m : log.messages())
        if (m.text.find("new ones are closed") != std::string::npos) refusals++;
    EXPECT_EQ(refusals, 1u);
    held.front().reset();
    // The ended connection's slot comes back once its thread has seen the close.
    bool served = false;
    for (auto t0 = clock_type::now(); !served && ms_since(t0) < 30000;) {
        auto c = std::make_unique<raw_client>(srv_->port());
        if (greeted(*c)) {
            served =
                c->send(be32(NBD_FLAG_C_FIXED_NEWSTYLE | NBD_FLAG_C_NO_ZEROES)) && c->go(file_);
            std::string data;
            served =
                served && read_range(*c, 0, 4096, &data) == 0 && data == content_.substr(0, 4096);
        }
    }
    EXPECT_TRUE(served);
}

// Clients that ask for the largest reads and never read the replies hold no more than the
// request budget; small requests of another client are served meanwhile, and once those
// clients are gone a large read is served again.
TEST_F(NbdLimits, UnreadLargeReadsShareOneBudget) {
    if (test_util::THREAD_SANITIZER)
        GTEST_SKIP() << "resident size means nothing under ThreadSanitizer";
    constexpr int kAttackers = 8;
    nbd_server_set_request_budget(NBD_MAX_REQUEST_LEN);
    const long before_kib = process_rss_kib(getpid());
    ASSERT_GT(before_kib, 0);
    std::vector<std::unique_ptr<raw_client>> attackers;
    for (int i = 0; i < kAttackers; i++) {
        attackers.push_back(transmission());
        ASSERT_TRUE(attackers.back()->request(NBD_CMD_READ, 0, i, 0, NBD_MAX_REQUEST_LEN));
    }
    // A reply has begun: its buffer was filled.
    std::vector<pollfd> fds;
    for (auto &a : attackers)
        fds.push_back({a->fd(), POLLIN, 0});
    ASSERT_GT(poll(fds.data(), fds.size(), 30000), 0);
    expect_served();
    long peak_kib = 0;
    for (auto t0 = clock_type::now(); ms_since(t0) < 1000; poll(nullptr, 0, 5))
        peak_kib = std::max(peak_kib, process_rss_kib(getpid()));
    const long grown_mib = (peak_kib - before_kib) / 1024;
    EXPECT_LT(grown_mib, (long)(NBD_MAX_REQUEST_LEN >> 20) * 3) << "grew " << grown_mib << " MiB";
    attackers.clear();
    // A read that draws from the budget is served once the stalled ones are gone.
    constexpr uint32_t kLarge = NBD_SMALL_REQUEST_MAX * 8;
    auto c = transmission();
    std::string data;
    ASSERT_EQ(read_range(*c, 0, kLarge, &data), 0u);
    EXPECT_TRUE(data == content_.substr(0, kLarge));
}

// Write-zeroes on many connections shares one zero block that holds no memory: the process
// does not grow by a buffer per connection.
TEST_F(NbdLimits, WriteZeroesHoldsNoBufferPerConnection) {
    if (test_util::THREAD_SANITIZER)
        GTEST_SKIP() << "resident size means nothing under ThreadSanitizer";
    constexpr int kClients = 6;
    nbd_set_readonly(0);
    const long before_kib = process_rss_kib(getpid());
    std::vector<std::unique_ptr<raw_client>> clients;
    for (int i = 0; i < kClients; i++) {
        clients.push_back(transmission());
        ASSERT_TRUE(clients.back()->request(NBD_CMD_WRITE_ZEROES, 0, i, 0, NBD_MAX_REQUEST_LEN));
        reply r = clients.back()->read_reply();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.error, 0u);
    }
    const long grown_mib = (process_rss_kib(getpid()) - before_kib) / 1024;
    EXPECT_LT(grown_mib, (long)(NBD_MAX_REQUEST_LEN >> 20) * 2) << "grew " << grown_mib << " MiB";
    std::string data;
    ASSERT_EQ(read_range(*clients.front(), 4096, 4096, &data), 0u);
    EXPECT_EQ(data, std::string(4096, '\0'));
}

} // namespace
