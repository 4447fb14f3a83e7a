// The NBD port's time limits in the ktbd program are fixed points in time, whatever a raw client
// does with its bytes: a handshake trickled a byte at a time ends at its deadline and is never
// served, a connection that trickles after the server ended it is closed at the drain's limit
// and meanwhile holds no place, and a client that disconnects but keeps its socket open is
// closed at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ktbd_child.h"
#include "common/tcp_peer.h"
#include "common/test_util.h"

using namespace test_util;

namespace {

using deadline_clock = std::chrono::steady_clock;

constexpr int64_t HANDSHAKE_LIMIT_MS = 10000; // README's handshake limit
constexpr int64_t DRAIN_LIMIT_MS = 2000;      // README's drain limit
// Generous: only a connection the server never lets go takes this long.
constexpr int WAIT_LIMIT_MS = 30000;
constexpr uint32_t FIXED_NEWSTYLE = 1, OPT_EXPORT_NAME = 1, OPT_GO = 7, CMD_READ = 0, CMD_DISC = 2,
                   REQUEST_MAGIC = 0x25609513;
// A share of the places is a quarter of the default cap of 2048.
constexpr int ADDRESS_SHARE = 512;

int64_t ms_from(deadline_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline_clock::now() - t0)
        .count();
}

// ktbd on a free NBD port with a settings file (no debug server), serving a 1 MiB image.
struct nbd_program {
    temp_dir dir;
    int port = free_port();
    std::string img = dir.file("disk.img");
    std::unique_ptr<ktbd_child> k;
    nbd_program() {
        run("head -c 1048576 /dev/urandom > " + shq(img));
        write_all(dir.file("k.ini"), "[ktbd]\nnbd_server_port = " + std::to_string(port) + "\n");
        k = std::make_unique<ktbd_child>(std::vector<std::string>{"-q", "-c", dir.file("k.ini")},
                                         dir.file("ktbd.log"));
    }
    std::string log() { return read_all(dir.file("ktbd.log")); }
};

// A blocking connection to the program from the loopback address from (any when empty) that has
// read the greeting; -1 when the program closed it instead.
int greeted_from(int port, const std::string &from = "") {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char greeting[18];
    if ((!from.empty() && bind(fd, (sockaddr *)&src, sizeof src) != 0) ||
        connect(fd, (sockaddr *)&a, sizeof a) != 0 || !fd_read_n(fd, greeting, sizeof greeting) ||
        std::string(greeting, 8) != "NBDMAGIC") {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits for the end of the program's stream on fd (everything before it is dropped): true when
// it came within the limit.
bool sees_end(int fd, int limit_ms) {
    const auto t0 = deadline_clock::now();
    for (;;) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        const int left = (int)std::max<int64_t>(0, limit_ms - ms_from(t0));
        if (poll(&p, 1, left) != 1) return false;
        char b[4096];
        ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (n <= 0) return true;
    }
}

// True when the program has reset fd: the byte sent last met a socket it had closed.
bool reset_seen(int fd, int limit_ms) {
    pollfd p{fd, 0, 0}; // only an error or a hang-up
    return poll(&p, 1, limit_ms) == 1 && (p.revents & (POLLERR | POLLHUP));
}

// How a trickled handshake ends.
struct trickle_end {
    int64_t ended_ms = -1; // after the connect, when the program ended it; -1 when it did not
    bool answered = false; // the program sent anything after the greeting
};

// A raw client that sends head at once, then tail one byte every pace_ms, watching the
// connection during each pause, and rest with the last byte; then it waits for an answer or the
// end.
trickle_end trickled_handshake(int port, const std::string &head, const std::string &tail,
                               const std::string &rest, int pace_ms) {
    trickle_end e;
    const auto t0 = deadline_clock::now();
    const int fd = greeted_from(port);
    if (fd < 0) return e;
    // Anything from the program: an answer (the handshake went on) or the end of its stream.
    auto watch = [&](int wait_ms) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (poll(&p, 1, wait_ms) != 1) return false;
        char b;
        const ssize_t n = recv(fd, &b, 1, MSG_DONTWAIT);
        if (n > 0) e.answered = true;
        e.ended_ms = ms_from(t0);
        return true;
    };
    bool seen = !fd_write(fd, be32(FIXED_NEWSTYLE) + head);
    for (size_t i = 0; !seen && i < tail.size(); i++) {
        const std::string next = tail.substr(i, 1) + (i + 1 == tail.size() ? rest : "");
        seen = watch(pace_ms) || !fd_write(fd, next);
    }
    if (!seen) watch(WAIT_LIMIT_MS);
    close(fd);
    return e;
}

} // namespace

// A handshake trickled one byte every 2.5 s ends at its deadline, 10 s after the connect, and is
// never served: an export name (both ways of naming it) and the data of an option the program
// does not know.
TEST(KtbdNbdDeadlines, TrickledHandshakeEndsAtItsDeadlineAndIsNeverServed) {
    constexpr int kPaceMs = 2500;
    nbd_program s;
    ASSERT_TRUE(s.k->wait_port(s.port)) << s.log();
    // The last 8 bytes of a name or of an option's data (20 s) trickle; what comes before them
    // comes at once, and what follows them (the count of NBD_OPT_GO's requests) with the last.
    const std::string unknown_data(16, 'u');
    struct trickle_case {
        const char *name;
        std::string upto; // the option up to and with its name or data
        std::string rest;
    };
    const trickle_case cases[] = {
        {"NBD_OPT_EXPORT_NAME",
         "IHAVEOPT" + be32(OPT_EXPORT_NAME) + be32((uint32_t)s.img.size()) + s.img, ""},
        {"NBD_OPT_GO",
         "IHAVEOPT" + be32(OPT_GO) + be32((uint32_t)(4 + s.img.size() + 2)) +
             be32((uint32_t)s.img.size()) + s.img,
         std::string(2, '\0')},
        {"unknown option",
         "IHAVEOPT" + be32(99) + be32((uint32_t)unknown_data.size()) + unknown_data, ""},
    };
    constexpr size_t kCases = sizeof cases / sizeof cases[0];
    trickle_end ends[kCases];
    std::vector<std::thread> clients;
    for (size_t i = 0; i < kCases; i++)
        clients.emplace_back([&, i] {
            const std::string &upto = cases[i].upto;
            ends[i] = trickled_handshake(s.port, upto.substr(0, upto.size() - 8),
                                         upto.substr(upto.size() - 8), cases[i].rest, kPaceMs);
        });
    for (std::thread &t : clients)
        t.join();
    for (size_t i = 0; i < kCases; i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_FALSE(ends[i].answered) << "served after its deadline";
        EXPECT_GE(ends[i].ended_ms, HANDSHAKE_LIMIT_MS) << "not ended, or before its deadline";
    }
    EXPECT_EQ(s.k->stop(), 0) << s.log();
}

// A connection whose handshake the program ended, then trickling a byte every 1.5 s, is closed
// at the drain's limit after the program's end of stream, not kept for as long as it trickles.
TEST(KtbdNbdDeadlines, TricklingAfterTheEndIsClosedAtTheDrainLimit) {
    constexpr int kPaceMs = 1500;
    nbd_program s;
    ASSERT_TRUE(s.k->wait_port(s.port)) << s.log();
    const int fd = greeted_from(s.port);
    ASSERT_GE(fd, 0);
    const auto t0 = deadline_clock::now();
    ASSERT_TRUE(fd_write(fd, be32(FIXED_NEWSTYLE) + "BADMAGIC"));
    ASSERT_TRUE(sees_end(fd, WAIT_LIMIT_MS)) << "the program did not end the handshake";
    // Each trickled byte either is dropped by the drain or meets the closed socket, which resets
    // the connection.
    int64_t closed_ms = -1;
    while (closed_ms < 0 && ms_from(t0) < WAIT_LIMIT_MS) {
        if (send(fd, "x", 1, MSG_NOSIGNAL) != 1 || reset_seen(fd, kPaceMs)) closed_ms = ms_from(t0);
    }
    close(fd);
    EXPECT_GE(closed_ms, DRAIN_LIMIT_MS) << "closed before the drain's limit, or never";
    EXPECT_EQ(s.k->stop(), 0) << s.log();
}

// Connections whose handshakes the program ended hold no place while they drain: with 512 of
// them from 127.0.0.2 (its whole share) trickling after their end, a new client from that
// address is greeted and served.
TEST(KtbdNbdDeadlines, TricklingDrainsLeaveTheirAddressAPlace) {
    nbd_program s;
    ASSERT_TRUE(s.k->wait_port(s.port)) << s.log();
    std::vector<int> fds;
    {
        trickler t(std::chrono::milliseconds(500));
        for (int i = 0; i < ADDRESS_SHARE; i++) {
            const int fd = greeted_from(s.port, "127.0.0.2");
            ASSERT_GE(fd, 0) << i;
            fds.push_back(fd);
            ASSERT_TRUE(fd_write(fd, be32(FIXED_NEWSTYLE) + "BADMAGIC"));
            t.add(fd);
        }
        for (int fd : fds)
            ASSERT_TRUE(sees_end(fd, WAIT_LIMIT_MS)) << "a handshake was not ended";
        const int fresh = greeted_from(s.port, "127.0.0.2");
        EXPECT_GE(fresh, 0) << "a client of the address was closed at once";
        if (fresh >= 0) {
            const std::string go_data = be32((uint32_t)s.img.size()) + s.img + std::string(2, '\0');
            EXPECT_TRUE(fd_write(fresh, be32(FIXED_NEWSTYLE) + "IHAVEOPT" + be32(OPT_GO) +
                                            be32((uint32_t)go_data.size()) + go_data));
            char h[20];
            EXPECT_TRUE(fd_read_n(fresh, h, sizeof h)) << "no answer to NBD_OPT_GO";
            close(fresh);
        }
    }
    for (int fd : fds)
        close(fd);
    EXPECT_EQ(s.k->stop(), 0) << s.log();
}

// A client that sends NBD_CMD_DISC after its last reply and keeps its socket open is closed at
// once: the byte it sends after the program's end of stream meets a closed socket and resets
// the connection, where a drain would have dropped it.
TEST(KtbdNbdDeadlines, DisconnectWithTheSocketOpenIsClosedAtOnce) {
    nbd_program s;
    ASSERT_TRUE(s.k->wait_port(s.port)) << s.log();
    const int fd = greeted_from(s.port);
    ASSERT_GE(fd, 0);
    const std::string go_data = be32((uint32_t)s.img.size()) + s.img + std::string(2, '\0');
    ASSERT_TRUE(fd_write(fd, be32(FIXED_NEWSTYLE | 2) + "IHAVEOPT" + be32(OPT_GO) +
                                 be32((uint32_t)go_data.size()) + go_data));
    // Option replies up to NBD_REP_ACK (type 1).
    for (;;) {
        char h[20];
        ASSERT_TRUE(fd_read_n(fd, h, sizeof h));
        uint32_t type, len;
        memcpy(&type, h + 12, 4);
        memcpy(&len, h + 16, 4);
        std::string data(ntohl(len), '\0');
        ASSERT_TRUE(data.empty() || fd_read_n(fd, data.data(), data.size()));
        if (ntohl(type) == 1) break;
    }
    auto request = [&](uint32_t type, uint32_t len) {
        return be32(REQUEST_MAGIC) + be32(type) + be64(7) + be64(0) + be32(len);
    };
    ASSERT_TRUE(fd_write(fd, request(CMD_READ, 4096)));
    std::string reply(16 + 4096, '\0');
    ASSERT_TRUE(fd_read_n(fd, reply.data(), reply.size()));
    EXPECT_EQ(reply.substr(16), read_all(s.img).substr(0, 4096));
    ASSERT_TRUE(fd_write(fd, request(CMD_DISC, 0)));
    ASSERT_TRUE(sees_end(fd, WAIT_LIMIT_MS));
    ASSERT_EQ(send(fd, "x", 1, MSG_NOSIGNAL), 1);
    EXPECT_TRUE(reset_seen(fd, WAIT_LIMIT_MS)) << "the program was still reading";
    close(fd);
    EXPECT_EQ(s.k->stop(), 0) << s.log();
}
