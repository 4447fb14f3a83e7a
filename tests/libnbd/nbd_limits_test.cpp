// What one peer may hold of the server: a handshake that never finishes is closed in time, the
// connections beyond the cap or beyond one address's share of it are closed at once unless an
// unfinished handshake gives up its place, large requests that nobody reads share one memory
// budget of which one address holds only its share, a write whose payload trickles in holds
// none of it, and a peer that pauses keeps its connection, while other clients go on being
// served.
#include <poll.h>
#include <sys/ioctl.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/http_flood.h"
#include "libnbd/nbd_peers.h"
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

// Readers from several addresses that each ask for the largest read and never take the reply:
// the readers, the addresses they come from.
struct stalled_case {
    int readers;
    int addresses;
};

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
    std::unique_ptr<raw_client> transmission(const char *from = nullptr) {
        auto c = std::make_unique<raw_client>(srv_->port(), from);
        EXPECT_TRUE(c->handshake());
        EXPECT_TRUE(c->go(file_));
        return c;
    }
    // A new client is served: a read returns the file's bytes.
    void expect_served(const char *from = nullptr) {
        auto c = transmission(from);
        std::string data;
        ASSERT_EQ(read_range(*c, 8192, 512, &data), 0u);
        EXPECT_EQ(data, content_.substr(8192, 512));
    }
    // A new client from 127.0.0.1 gets a place and is served, once one has come back: a closed
    // connection's place returns when its thread has seen the close.
    bool served_again() {
        for (auto t0 = clock_type::now(); ms_since(t0) < 30000;) {
            auto c = std::make_unique<raw_client>(srv_->port());
            if (!greeted(*c)) continue;
            std::string data;
            return c->send(be32(NBD_FLAG_C_FIXED_NEWSTYLE | NBD_FLAG_C_NO_ZEROES)) &&
                   c->go(file_) && read_range(*c, 0, 4096, &data) == 0 &&
                   data == content_.substr(0, 4096);
        }
        return false;
    }

    // Connections from 127.0.0.2 on, spread over the given number of addresses, each with a
    // read of the largest length whose reply it does not take, and whose reply has begun; none
    // when one could not be set up. Their receive buffers are kept small, so that the replies
    // stay in the server rather than in the kernel.
    std::vector<std::unique_ptr<raw_client>> stalled_readers(const stalled_case &sc) {
        constexpr int kRcvBuf = 64 << 10;
        std::vector<std::unique_ptr<raw_client>> stalled;
        std::vector<pollfd> begun;
        for (int i = 0; i < sc.readers; i++) {
            const std::string from = "127.0.0." + std::to_string(2 + i % sc.addresses);
            stalled.push_back(transmission(from.c_str()));
            raw_client &c = *stalled.back();
            setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &kRcvBuf, sizeof kRcvBuf);
            if (!c.request(NBD_CMD_READ, 0, (uint64_t)i, 0, NBD_MAX_REQUEST_LEN)) return {};
            begun.push_back({c.fd(), POLLIN, 0});
        }
        // Each reply has begun: the server holds the rest.
        const auto t0 = clock_type::now();
        for (pollfd &p : begun)
            if (poll(&p, 1, (int)std::max(0L, 30000 - ms_since(t0))) != 1) return {};
        return stalled;
    }

    static constexpr uint32_t kFileSize = NBD_MAX_REQUEST_LEN;
    temp_dir dir_{"ktbd_nbdlim"};
    std::string file_ = dir_.file("disk.img");
    std::string content_;
    std::unique_ptr<server> srv_;
};

// What a client asks to open counts against its handshake's deadline, since the client names
// it: NBD_OPT_INFO naming a URL on a server that accepts and never answers (its own time-out is
// 20 s) ends with the handshake at the deadline, unanswered, and the open is stopped with it.
TEST_F(NbdLimits, SlowOpenEndsWithTheHandshake) {
    constexpr int32_t kLimitMs = 1500;
    nbd_server_set_handshake_limit(kLimitMs);
    std::atomic<int> opens_ended{0};
    tcp_peer silent(
        [&](int fd) {
            fd_read_all(fd); // until the open gives up its connection
            opens_ended++;
        },
        4);
    const std::string url =
        "http://127.0.0.1:" + std::to_string(silent.port()) + "/img.bin?read_timeout=20";
    raw_client c(srv_->port());
    const auto t0 = clock_type::now();
    ASSERT_TRUE(c.handshake());
    ASSERT_TRUE(c.send_opt(NBD_OPT_INFO, raw_client::info_data(url, {NBD_INFO_EXPORT})));
    const opt_reply r = c.read_opt_reply();
    EXPECT_FALSE(r.ok) << "answered after the handshake's deadline (type " << r.type << ")";
    EXPECT_TRUE(c.closed_by_server());
    EXPECT_GE(ms_since(t0), (long)kLimitMs) << "ended before its deadline";
    EXPECT_GE(silent.accepted(), 1) << "the open never reached the silent server";
    // The stopped open let go of its connection: the silent server sees it close.
    for (auto t1 = clock_type::now();
         opens_ended.load() < silent.accepted() && ms_since(t1) < 60000;)
        poll(nullptr, 0, 10);
    EXPECT_EQ(opens_ended.load(), silent.accepted());
    expect_served();
}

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

// Beyond the cap, all of it held by finished handshakes, a connection is closed without a
// greeting; the refusal is logged once for the burst, and a connection is served again as soon as
// one of the others has ended.
TEST_F(NbdLimits, ConnectionsBeyondTheCapAreClosedAndLaterOnesServed) {
    constexpr uint32_t kCap = 4;
    nbd_server_set_max_clients(kCap);
    log_capture log;
    // Each from an address of its own, which holds one place of its share.
    const char *const from[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4",
                                "127.0.0.5", "127.0.0.6", "127.0.0.7"};
    std::vector<std::unique_ptr<raw_client>> held;
    for (uint32_t i = 0; i < kCap; i++)
        held.push_back(transmission(from[i])); // finished handshakes, which nothing replaces
    for (int i = 0; i < 3; i++) {
        raw_client over(srv_->port(), from[kCap + i]);
        EXPECT_FALSE(greeted(over));
    }
    size_t refusals = 0;
    for (const logged &m : log.messages())
        if (m.text.find("new ones are closed") != std::string::npos) refusals++;
    EXPECT_EQ(refusals, 1u);
    held.front().reset();
    EXPECT_TRUE(served_again());
}

// Idle connections in transmission from one address, up to the whole cap: only the address's
// share of the places is taken, the rest are closed at once (logged once for the burst), a
// client from another address is served meanwhile, and the address gets a place again as soon
// as one of its own connections has ended.
TEST_F(NbdLimits, OneAddressTakesOnlyItsShareOfTheCap) {
    constexpr uint32_t kCap = 16;
    constexpr uint32_t kShare = kCap / NBD_PEER_SHARE;
    static_assert(kShare > 1 && kShare < kCap, "the share leaves places to other addresses");
    nbd_server_set_max_clients(kCap);
    log_capture log;
    std::vector<std::unique_ptr<raw_client>> held;
    uint32_t refused = 0;
    for (uint32_t i = 0; i < kCap; i++) {
        auto c = std::make_unique<raw_client>(srv_->port());
        if (!greeted(*c)) {
            refused++;
            continue;
        }
        ASSERT_TRUE(c->send(be32(NBD_FLAG_C_FIXED_NEWSTYLE | NBD_FLAG_C_NO_ZEROES)));
        ASSERT_TRUE(c->go(file_));
        held.push_back(std::move(c));
    }
    EXPECT_EQ(held.size(), kShare);
    EXPECT_EQ(refused, kCap - kShare);
    expect_served("127.0.0.2");
    size_t refusals = 0;
    for (const logged &m : log.messages())
        if (m.text.find("new ones from it are closed") != std::string::npos) refusals++;
    EXPECT_EQ(refusals, 1u);
    // The held ones are still served.
    std::string data;
    ASSERT_EQ(read_range(*held.back(), 512, 512, &data), 0u);
    EXPECT_EQ(data, content_.substr(512, 512));
    held.front().reset();
    EXPECT_TRUE(served_again());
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

// Writers that announce the largest write and trickle its payload hold nothing that other
// clients need: with as many of them as fill the whole request budget, another client's 1 MiB
// read is answered while every one of them still holds its connection open and its write
// unfinished; on a writable server, and on a read-only one, which refuses the write only after
// its payload. A trickled write that is then finished lands whole (or is refused, read-only).
TEST_F(NbdLimits, TricklingWritersLeaveTheBudgetToOthers) {
    constexpr uint32_t kLen = NBD_MAX_REQUEST_LEN;
    constexpr int kTricklers = (int)(NBD_REQUEST_BUDGET / kLen);
    constexpr uint32_t kRead = 1u << 20;
    constexpr uint32_t kFirst = 4096; // payload bytes sent with the header
    // A byte from each writer this often, well inside the connection's read limit.
    constexpr int kTrickleMs = 200;
    static_assert(kFileSize >= kLen && kFileSize >= 4096 + kRead, "the requests fit the export");
    // Read-only first: it leaves the file as it is. The payload is the export's own bytes, so
    // that what arrives changes nothing either.
    const std::string &now = content_;
    for (bool writable : {false, true}) {
        SCOPED_TRACE(writable ? "writable" : "read-only");
        nbd_set_readonly(writable ? 0 : 1);
        std::vector<std::unique_ptr<raw_client>> writers;
        std::vector<uint32_t> sent;
        for (int i = 0; i < kTricklers; i++) {
            writers.push_back(transmission());
            raw_client &w = *writers.back();
            // A small read first: once it is answered the server is back for the next header,
            // which is already there.
            ASSERT_TRUE(w.request(NBD_CMD_READ, 0, 1, 0, 512));
            ASSERT_TRUE(w.request(NBD_CMD_WRITE, 0, 2, 0, kLen, now.substr(0, kFirst)));
            reply r = w.read_reply();
            std::string data;
            ASSERT_TRUE(r.ok && r.error == 0 && w.recv_n(data, 512));
            sent.push_back(kFirst);
        }
        auto trickle = [&] {
            for (size_t i = 0; i < writers.size(); i++) {
                ASSERT_TRUE(writers[i]->send(now.substr(sent[i], 1)));
                sent[i]++;
            }
        };
        trickle();
        auto reader = transmission();
        ASSERT_TRUE(reader->request(NBD_CMD_READ, 0, 9, 4096, kRead));
        pollfd p{reader->fd(), POLLIN, 0};
        bool answered = false;
        for (auto t0 = clock_type::now(); !answered && ms_since(t0) < 30000;) {
            answered = poll(&p, 1, kTrickleMs) == 1;
            if (!answered) trickle();
        }
        ASSERT_TRUE(answered) << "a 1 MiB read waited while the writers trickled";
        reply r = reader->read_reply();
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.error, 0u);
        std::string data;
        ASSERT_TRUE(reader->recv_n(data, kRead));
        EXPECT_TRUE(data.compare(0, kRead, now, 4096, kRead) == 0);
        // Every writer still waits for the rest of its payload: nothing was answered or closed.
        for (auto &w : writers) {
            pollfd q{w->fd(), POLLIN | POLLRDHUP, 0};
            EXPECT_EQ(poll(&q, 1, 0), 0);
        }
        // The first writer finishes with other bytes.
        const std::string piece(1u << 20, 'w');
        for (uint32_t left = kLen - sent[0]; left > 0;) {
            const uint32_t n = left < piece.size() ? left : (uint32_t)piece.size();
            ASSERT_TRUE(writers[0]->send(piece.substr(0, n)));
            left -= n;
        }
        r = writers[0]->read_reply();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.handle, 2u);
        EXPECT_EQ(r.error, writable ? 0u : (uint32_t)NBD_EPERM);
        writers.clear();
        const std::string after = read_all(file_);
        ASSERT_EQ(after.size(), (size_t)kFileSize);
        EXPECT_TRUE(after.compare(0, sent[0], now, 0, sent[0]) == 0);
        if (writable)
            EXPECT_EQ(after.find_first_not_of('w', sent[0]), std::string::npos);
        else
            EXPECT_TRUE(after.compare(sent[0], std::string::npos, now, sent[0]) == 0);
    }
}

// A reader that pauses in the middle of a 32 MiB reply, a client that pauses in the middle of a
// request header, and a writer that pauses in the middle of its payload all keep their
// connections through a pause of 10 s (longer than any back-off of a working TCP link up to a
// few lost segments): each then finishes, gets its answer whole, and is served next.
TEST_F(NbdLimits, PausedPeersKeepTheirConnections) {
    constexpr int kPauseMs = 10000;
    constexpr uint32_t kLen = NBD_MAX_REQUEST_LEN;
    constexpr uint32_t kWrite = 1u << 20;
    nbd_set_readonly(0);
    auto reader = transmission();
    auto header = transmission();
    auto writer = transmission();
    ASSERT_TRUE(reader->request(NBD_CMD_READ, 0, 1, 0, kLen));
    // Part of the reply has arrived: the server is sending it when the pause begins.
    pollfd p{reader->fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    const std::string head =
        be32(NBD_REQUEST_MAGIC) + be16(0) + be16(NBD_CMD_READ) + be64(2) + be64(4096) + be32(4096);
    ASSERT_TRUE(header->send(head.substr(0, 13)));
    const std::string payload = content_.substr(8192, kWrite); // the file stays as it is
    ASSERT_TRUE(writer->request(NBD_CMD_WRITE, 0, 3, 8192, kWrite, payload.substr(0, 1000)));
    auto t0 = clock_type::now();
    // The pause of the scenario itself: none of the three sends or reads anything meanwhile.
    poll(nullptr, 0, kPauseMs);
    ASSERT_GE(ms_since(t0), kPauseMs);
    reply r = reader->read_reply();
    ASSERT_TRUE(r.ok) << "the paused reader lost its connection";
    EXPECT_EQ(r.error, 0u);
    std::string data;
    ASSERT_TRUE(reader->recv_n(data, kLen));
    EXPECT_TRUE(data == content_.substr(0, kLen));
    ASSERT_EQ(read_range(*reader, 512, 512, &data), 0u);
    EXPECT_EQ(data, content_.substr(512, 512));

    ASSERT_TRUE(header->send(head.substr(13)));
    r = header->read_reply();
    ASSERT_TRUE(r.ok) << "the client paused inside a header lost its connection";
    EXPECT_EQ(r.handle, 2u);
    ASSERT_EQ(r.error, 0u);
    ASSERT_TRUE(header->recv_n(data, 4096));
    EXPECT_EQ(data, content_.substr(4096, 4096));

    ASSERT_TRUE(writer->send(payload.substr(1000)));
    r = writer->read_reply();
    ASSERT_TRUE(r.ok) << "the writer paused inside its payload lost its connection";
    EXPECT_EQ(r.handle, 3u);
    EXPECT_EQ(r.error, 0u);
    ASSERT_EQ(read_range(*writer, 8192, kWrite, &data), 0u);
    EXPECT_TRUE(data == payload);
}

// A peer that stalls for the whole limit without any progress is gone: in the middle of a
// header and in the middle of a reply it does not read, its connection is closed, and not
// before the limit.
TEST_F(NbdLimits, PeersStalledForTheWholeLimitAreClosed) {
    constexpr int kLimitMs = 1000;
    nbd_server_set_stall_limit(kLimitMs);
    auto header = transmission();
    auto reader = transmission();
    ASSERT_TRUE(reader->request(NBD_CMD_READ, 0, 1, 0, NBD_MAX_REQUEST_LEN));
    auto t0 = clock_type::now();
    ASSERT_TRUE(header->send(be32(NBD_REQUEST_MAGIC) + be16(0)));
    EXPECT_TRUE(header->closed_by_server());
    EXPECT_GE(ms_since(t0), kLimitMs);
    // The reader takes nothing until the server has given up; then its stream ends short.
    for (auto t1 = clock_type::now(); cli_mgr_live() > 0 && ms_since(t1) < 30000;)
        poll(nullptr, 0, 10);
    ASSERT_EQ(cli_mgr_live(), 0u);
    size_t got = 0;
    std::string chunk(1u << 16, '\0');
    for (ssize_t n; (n = recv(reader->fd(), chunk.data(), chunk.size(), 0)) > 0;)
        got += (size_t)n;
    EXPECT_LT(got, NBD_REPLY_SIZE + NBD_MAX_REQUEST_LEN);
    expect_served();
}

// Readers from one address that ask for the largest reads and do not take the replies hold
// only that address's share of the request budget: a 1 MiB read from another address is
// answered while every one of them still holds its connection, and each of them then gets its
// whole reply once it reads.
TEST_F(NbdLimits, SlowReadersOfOneAddressLeaveOthersTheirReads) {
    constexpr uint32_t kLen = NBD_MAX_REQUEST_LEN;
    constexpr int kReaders = (int)(NBD_REQUEST_BUDGET / kLen); // the whole budget
    constexpr uint32_t kRead = 1u << 20;
    const int holding = (int)(nbd_server_request_budget_per_peer() / kLen);
    ASSERT_LT(holding, kReaders);
    std::vector<std::unique_ptr<raw_client>> slow;
    for (int i = 0; i < kReaders; i++) {
        slow.push_back(transmission("127.0.0.2"));
        ASSERT_TRUE(slow.back()->request(NBD_CMD_READ, 0, i, 0, kLen));
        // Each reply begins, past the address's share of the budget in small pieces, however long
        // the machine takes to begin it.
        pollfd p{slow.back()->fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 60000), 1) << "reply " << i << " did not begin";
    }
    auto other = transmission("127.0.0.3");
    ASSERT_TRUE(other->request(NBD_CMD_READ, 0, 99, 4096, kRead));
    reply r = other->read_reply();
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.error, 0u);
    std::string data;
    ASSERT_TRUE(other->recv_n(data, kRead));
    EXPECT_TRUE(data == content_.substr(4096, kRead));
    // Every slow reader held on meanwhile, and is served whole now, in the order the budget
    // lets their replies begin.
    std::vector<bool> done(kReaders, false);
    for (int left = kReaders; left > 0; left--) {
        std::vector<pollfd> fds;
        std::vector<int> which;
        for (int i = 0; i < kReaders; i++)
            if (!done[i]) {
                fds.push_back({slow[i]->fd(), POLLIN, 0});
                which.push_back(i);
            }
        ASSERT_GT(poll(fds.data(), fds.size(), 60000), 0);
        size_t k = 0;
        while (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
            k++;
        const int i = which[k];
        SCOPED_TRACE(i);
        done[i] = true;
        r = slow[i]->read_reply();
        ASSERT_TRUE(r.ok) << "a slow reader lost its connection";
        EXPECT_EQ(r.handle, (uint64_t)i);
        ASSERT_EQ(r.error, 0u);
        ASSERT_TRUE(slow[i]->recv_n(data, kLen));
        EXPECT_TRUE(data == content_.substr(0, kLen));
    }
}

// Many readers from several addresses that stop taking their largest replies hold one piece of
// memory each: another address's 1 MiB read is answered while every one of them still holds its
// connection and its reply unfinished, and each of them that then reads gets its whole reply.
class NbdStalledReaders : public NbdLimits, public ::testing::WithParamInterface<stalled_case> {};

TEST_P(NbdStalledReaders, AnotherAddressIsAnswered) {
    constexpr uint32_t kRead = 1u << 20;
    const stalled_case sc = GetParam();
    std::vector<std::unique_ptr<raw_client>> stalled = stalled_readers(sc);
    ASSERT_EQ(stalled.size(), (size_t)sc.readers);
    auto other = transmission("127.0.0.100");
    ASSERT_TRUE(other->request(NBD_CMD_READ, 0, 999, 4096, kRead));
    pollfd p{other->fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1) << "a 1 MiB read waited behind the stalled readers";
    reply r = other->read_reply();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.handle, 999u);
    ASSERT_EQ(r.error, 0u);
    std::string data;
    ASSERT_TRUE(other->recv_n(data, kRead));
    EXPECT_TRUE(data == content_.substr(4096, kRead));
    // Every stalled reader still holds its connection, its reply unfinished.
    for (auto &s : stalled) {
        int queued = 0;
        ASSERT_EQ(ioctl(s->fd(), FIONREAD, &queued), 0);
        EXPECT_LT((size_t)queued, NBD_REPLY_SIZE + NBD_MAX_REQUEST_LEN);
        pollfd q{s->fd(), POLLRDHUP, 0};
        EXPECT_EQ(poll(&q, 1, 0), 0) << "a stalled reader lost its connection";
    }
    // The first and the last of them read now, and get their whole replies.
    for (size_t i : {(size_t)0, stalled.size() - 1}) {
        SCOPED_TRACE(i);
        r = stalled[i]->read_reply();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.handle, (uint64_t)i);
        ASSERT_EQ(r.error, 0u);
        ASSERT_TRUE(stalled[i]->recv_n(data, NBD_MAX_REQUEST_LEN));
        EXPECT_TRUE(data == content_);
    }
}

// 8 readers from four addresses hold the whole request budget if each holds its reply; 64 from
// eight addresses hold eight times that.
INSTANTIATE_TEST_SUITE_P(Readers, NbdStalledReaders,
                         ::testing::Values(stalled_case{8, 4}, stalled_case{64, 8}),
                         [](const ::testing::TestParamInfo<stalled_case> &i) {
                             return std::to_string(i.param.readers) + "From" +
                                    std::to_string(i.param.addresses);
                         });

// A connection's piece serves its writes too: 200 alternating 1 MiB writes and reads of one
// client map a piece for the first read and keep it, where each read used to map a new one
// after the write had given it back. A pause longer than the idle limit gives the piece back,
// legitimately: the limit is set far beyond any pause of a descheduled client on a loaded
// machine, so that only the mechanism decides the count.
TEST_F(NbdLimits, AlternatingWritesAndReadsKeepTheirPiece) {
    constexpr int kPairs = 200;
    constexpr uint32_t kLen = 1u << 20;
    constexpr uint32_t kSlots = kFileSize / kLen;
    nbd_server_set_budget_idle_limit(600000);
    nbd_set_readonly(0);
    auto c = transmission();
    auto payload = [](int i) { return std::string(kLen, (char)('a' + i % 26)); };
    auto from = [](int i) { return (uint64_t)(i % kSlots) * kLen; };
    const uint64_t maps_before = nbd_server_piece_maps();
    std::thread sender([&] {
        for (int i = 0; i < kPairs; i++)
            if (!c->request(NBD_CMD_WRITE, 0, 2 * (uint64_t)i, from(i), kLen, payload(i)) ||
                !c->request(NBD_CMD_READ, 0, 2 * (uint64_t)i + 1, from(i), kLen))
                return;
    });
    int pairs_done = 0;
    for (; pairs_done < kPairs; pairs_done++) {
        reply w = c->read_reply();
        if (!w.ok || w.handle != 2 * (uint64_t)pairs_done || w.error != 0) break;
        reply r = c->read_reply();
        std::string data;
        if (!r.ok || r.handle != 2 * (uint64_t)pairs_done + 1 || r.error != 0 ||
            !c->recv_n(data, kLen) || data != payload(pairs_done))
            break;
    }
    sender.join();
    ASSERT_EQ(pairs_done, kPairs) << "a write or read went wrong";
    EXPECT_EQ(nbd_server_piece_maps() - maps_before, 1u)
        << "pieces mapped for " << kPairs << " reads";
}

// A connection whose handshake the server ended gives its place back before it drains what its
// peer still sends: with every place of an address held by such drains (their peers keep their
// sockets open and trickle), no place is counted and a new client of that address is served.
TEST_F(NbdLimits, EndedConnectionsHoldNoPlaceWhileTheyDrain) {
    nbd_server_set_max_clients(32);
    const uint32_t share = nbd_server_max_clients_per_peer();
    std::vector<std::unique_ptr<raw_client>> ended;
    trickler t(std::chrono::milliseconds(500));
    for (uint32_t i = 0; i < share; i++) {
        ended.push_back(std::make_unique<raw_client>(srv_->port(), "127.0.0.2"));
        raw_client &c = *ended.back();
        ASSERT_TRUE(c.handshake());
        ASSERT_TRUE(c.send("BADMAGIC"));
        t.add(c.fd());
    }
    // Each has seen the end of the server's stream: its drain has begun.
    for (auto &c : ended) {
        pollfd p{c->fd(), POLLIN | POLLRDHUP, 0};
        ASSERT_EQ(poll(&p, 1, 30000), 1);
        char b;
        ASSERT_EQ(recv(c->fd(), &b, 1, MSG_DONTWAIT), 0);
    }
    EXPECT_EQ(nbd_peer_places(), 0u) << "draining connections hold places";
    expect_served("127.0.0.2");
}

// A client that ends with NBD_CMD_DISC gives its place back: more clients of one address than
// its share, one after the other, each reading and disconnecting, are all served, and so is the
// next one.
TEST_F(NbdLimits, PlacesComeBackAfterDisconnect) {
    nbd_server_set_max_clients(8);
    const uint32_t share = nbd_server_max_clients_per_peer();
    for (uint32_t i = 0; i <= share; i++) {
        SCOPED_TRACE(i);
        auto c = transmission("127.0.0.2");
        std::string data;
        ASSERT_EQ(read_range(*c, 4096, 512, &data), 0u);
        ASSERT_TRUE(c->request(NBD_CMD_DISC, 0, 9, 0, 0));
        ASSERT_TRUE(c->closed_by_server());
    }
    EXPECT_EQ(nbd_peer_places(), 0u) << "places kept after NBD_CMD_DISC";
    expect_served("127.0.0.2");
}

// A reader that stops taking its reply holds at most one piece of memory, whatever the read's
// length: 8 stalled readers of 32 MiB from four addresses grow the process by little more than
// 8 pieces.
TEST_F(NbdLimits, AStalledReaderHoldsOnePiece) {
    if (test_util::THREAD_SANITIZER)
        GTEST_SKIP() << "resident size means nothing under ThreadSanitizer";
    const long before_kib = process_rss_kib(getpid());
    ASSERT_GT(before_kib, 0);
    const stalled_case sc{8, 4};
    std::vector<std::unique_ptr<raw_client>> stalled = stalled_readers(sc);
    ASSERT_EQ(stalled.size(), (size_t)sc.readers);
    long peak_kib = 0;
    for (auto t0 = clock_type::now(); ms_since(t0) < 500; poll(nullptr, 0, 5))
        peak_kib = std::max(peak_kib, process_rss_kib(getpid()));
    const long grown_mib = (peak_kib - before_kib) / 1024;
    // Room for what else a connection costs (its thread, the client's side of the test).
    constexpr long kSlackMib = 24;
    EXPECT_LT(grown_mib, (long)(sc.readers * (NBD_READ_PIECE >> 20)) + kSlackMib)
        << "grew " << grown_mib << " MiB";
}

// Connections of one address that stop after the client flags take no place from a client of
// the same address that finishes its handshake: with 1,000 of them open, a new client from
// that address is served, each newcomer taking the place of the oldest unfinished handshake.
TEST_F(NbdLimits, UnfinishedHandshakesGiveWayToNewClients) {
    constexpr int kHalfOpen = 1000;
    static_assert(kHalfOpen > NBD_MAX_CLIENTS / NBD_PEER_SHARE, "more than the address's share");
    // Long enough that no half-open connection ends on its own during the test.
    nbd_server_set_handshake_limit(600000);
    std::vector<std::unique_ptr<raw_client>> half;
    for (int i = 0; i < kHalfOpen; i++) {
        half.push_back(std::make_unique<raw_client>(srv_->port()));
        ASSERT_GE(half.back()->fd(), 0);
        ASSERT_TRUE(half.back()->send(be32(NBD_FLAG_C_FIXED_NEWSTYLE | NBD_FLAG_C_NO_ZEROES)));
    }
    expect_served();
    // The oldest gave way; the newest still wait in their handshakes.
    pollfd gone{half.front()->fd(), POLLIN | POLLRDHUP, 0};
    ASSERT_EQ(poll(&gone, 1, 30000), 1);
    EXPECT_TRUE(half.front()->closed_by_server());
    std::string g;
    EXPECT_TRUE(half.back()->recv_n(g, NBD_GREETING_SIZE));
    pollfd p{half.back()->fd(), POLLIN | POLLRDHUP, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
}

// A newcomer whose address holds one place, taken by its own unfinished handshake, takes that
// place when the address's share is full and when the cap is: the address's record, which the
// handshake gave back, stays the newcomer's (AddressSanitizer sees any use of a freed one), its
// large read draws on the budget through it, and once the connections have ended every place
// and the whole budget, the address's share of it too, are back.
TEST_F(NbdLimits, NewcomerTakesThePlaceOfItsAddressesOnlyHandshake) {
    // Long enough that no unfinished handshake ends on its own during the test.
    nbd_server_set_handshake_limit(600000);
    // One largest read takes the whole budget.
    nbd_server_set_request_budget(NBD_MAX_REQUEST_LEN);
    const char *const own = "127.0.0.9";
    const struct {
        uint32_t cap;
        std::vector<const char *> others; // unfinished handshakes that hold the rest of the cap
    } cases[] = {
        {2, {}}, // a share of one place
        {8,
         {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.4",
          "127.0.0.5"}}, // the cap full, a share of two
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cap);
        nbd_server_set_max_clients(c.cap);
        ASSERT_EQ(nbd_server_max_clients_per_peer() > 1, !c.others.empty());
        std::vector<std::unique_ptr<raw_client>> half;
        for (const char *from : c.others) {
            half.push_back(std::make_unique<raw_client>(srv_->port(), from));
            ASSERT_TRUE(half.back()->handshake());
        }
        raw_client first(srv_->port(), own);
        ASSERT_TRUE(first.handshake());
        ASSERT_EQ(nbd_peer_places(), c.others.size() + 1);
        {
            auto next = transmission(own);
            EXPECT_TRUE(first.closed_by_server());
            // Longer than a small request: its buffer is charged to the budget.
            constexpr uint32_t kLen = 1u << 20;
            static_assert(kLen > NBD_SMALL_REQUEST_MAX, "a charged read");
            std::string data;
            ASSERT_EQ(read_range(*next, 0, kLen, &data), 0u);
            EXPECT_TRUE(data == content_.substr(0, kLen));
            for (auto &h : half) {
                pollfd p{h->fd(), POLLIN | POLLRDHUP, 0};
                EXPECT_EQ(poll(&p, 1, 0), 0) << "another address gave way";
            }
        }
        half.clear();
        for (auto t0 = clock_type::now(); nbd_peer_places() > 0 && ms_since(t0) < 30000;)
            poll(nullptr, 0, 10);
        ASSERT_EQ(nbd_peer_places(), 0u);
    }
    // A read of the whole budget from the address is served: every charge came back.
    auto again = transmission(own);
    std::string data;
    ASSERT_EQ(read_range(*again, 0, kFileSize, &data), 0u);
    EXPECT_TRUE(data == content_);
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
