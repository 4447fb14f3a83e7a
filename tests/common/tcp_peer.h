// A scripted TCP peer on 127.0.0.1 with a system-chosen port: each accepted connection is
// handed, as a blocking descriptor, to the test's function on the peer's own thread.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace test_util {

// Numbers as they go on the wire, big-endian.
inline std::string be16(uint16_t v) {
    const uint16_t n = htons(v);
    return std::string(reinterpret_cast<const char *>(&n), 2);
}

inline std::string be32(uint32_t v) {
    const uint32_t n = htonl(v);
    return std::string(reinterpret_cast<const char *>(&n), 4);
}

inline std::string be64(uint64_t v) {
    return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v));
}

// A blocking socket connected to 127.0.0.1:port, or -1.
inline int tcp_connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A slow client's pace: one byte to each descriptor added, every period, on a thread of its own
// until the trickler ends (the descriptors stay the caller's).
class trickler {
  public:
    explicit trickler(std::chrono::milliseconds period)
        : thread_([this, period] {
              std::unique_lock<std::mutex> lk(mx_);
              while (!cv_.wait_for(lk, period, [this] { return done_; }))
                  for (int fd : fds_)
                      send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          }) {}
    ~trickler() {
        {
            std::lock_guard<std::mutex> lk(mx_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    trickler(const trickler &) = delete;
    trickler &operator=(const trickler &) = delete;
    void add(int fd) {
        std::lock_guard<std::mutex> lk(mx_);
        fds_.push_back(fd);
    }

  private:
    std::mutex mx_;
    std::condition_variable cv_;
    bool done_ = false;
    std::vector<int> fds_;
    std::thread thread_;
};

// Everything the peer sends until it closes.
inline std::string fd_read_all(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// Blocking helpers over a descriptor.
inline bool fd_read_n(int fd, void *buf, size_t n) {
    auto *p = static_cast<char *>(buf);
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}
inline bool fd_write(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t r = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        off += (size_t)r;
    }
    return true;
}
// Reads up to and including the first occurrence of end (at most max bytes).
inline std::string fd_read_until(int fd, const std::string &end, size_t max = 65536) {
    std::string s;
    char c;
    while (s.size() < max && fd_read_n(fd, &c, 1)) {
        s += c;
        if (s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0) break;
    }
    return s;
}
// Echoes until the other side closes.
inline void fd_echo(int fd) {
    char buf[65536];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0 || !fd_write(fd, std::string(buf, (size_t)r))) return;
    }
}

class tcp_peer {
  public:
    // fn runs for each of the first max_conns connections; the descriptor is closed after it.
    explicit tcp_peer(std::function<void(int)> fn, int max_conns = 1) : fn_(std::move(fn)) {
        lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(lfd_, (sockaddr *)&a, sizeof a) != 0 || listen(lfd_, 16) != 0 ||
            getsockname(lfd_, (sockaddr *)&a, &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        th_ = std::thread([this, max_conns] {
            for (int i = 0; i < max_conns; i++) {
                int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                accepted_.fetch_add(1);
                fn_(c);
                close(c);
            }
        });
    }
    ~tcp_peer() {
        shutdown(lfd_, SHUT_RDWR); // ends a pending accept
        if (th_.joinable()) th_.join();
        close(lfd_);
    }
    tcp_peer(const tcp_peer &) = delete;
    tcp_peer &operator=(const tcp_peer &) = delete;
    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    // Waits for the peer's function(s) to end.
    void join() {
        if (th_.joinable()) th_.join();
    }

  private:
    std::function<void(int)> fn_;
    int lfd_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread th_;
};

} // namespace test_util
