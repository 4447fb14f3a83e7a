// NBD test helpers: a server on 127.0.0.1 with a system-chosen port, exporting files of a
// temporary directory through the block layer, and a raw blocking client speaking the wire
// format byte by byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/tcp_peer.h"
#include "common/test_util.h"
#include "libnbd/nbd_proto.h"
#include "libnbd/nbdsrv.h"

namespace nbd_test {

// Starts the server (read-only unless told) on 127.0.0.1 port 0; stops it at the end.
class server {
  public:
    explicit server(bool readonly = true) {
        nbd_server_defaults();
        nbd_server_set_addr("127.0.0.1");
        nbd_server_set_port(0);
        nbd_set_readonly(readonly ? 1 : 0);
        ok_ = nbd_start_server() == 0;
        port_ = nbd_server_get_port();
    }
    ~server() {
        if (ok_) nbd_stop_all();
    }
    server(const server &) = delete;
    server &operator=(const server &) = delete;
    bool ok() const { return ok_; }
    int port() const { return port_; }
    // nbd:// URI of an export (a path: its leading "/" follows the one of the URI path).
    std::string uri(const std::string &name) const {
        return "nbd://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }

  private:
    bool ok_ = false;
    int port_ = 0;
};

// Numbers as they go on the wire.
using test_util::be16;
using test_util::be32;
using test_util::be64;

struct opt_reply {
    uint64_t magic = 0;
    uint32_t opt = 0;
    uint32_t type = 0;
    std::string data;
    bool ok = false;
};

struct reply {
    uint32_t magic = 0;
    uint32_t error = 0;
    uint64_t handle = 0;
    bool ok = false;
};

// A blocking raw client with a generous receive limit, so that a broken server fails the test
// instead of hanging it. It connects to 127.0.0.1, from another loopback address when told (on
// Linux all of 127/8 is loopback).
class raw_client {
  public:
    explicit raw_client(int port, const char *from = nullptr) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Generous: a long request (a write of zeroes over 130 MiB, ciphered) takes more than a
        // minute under ThreadSanitizer on a busy machine.
        timeval tv{300, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        if (from) {
            // The port is still chosen at connect, as for an unbound socket.
            int on = 1;
            setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
            inet_pton(AF_INET, from, &src.sin_addr);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if ((from && bind(fd_, (sockaddr *)&src, sizeof src) != 0) ||
            connect(fd_, (sockaddr *)&a, sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~raw_client() {
        if (fd_ >= 0) close(fd_);
    }
    raw_client(const raw_client &) = delete;
    raw_client &operator=(const raw_client &) = delete;
    int fd() const { return fd_; }

    bool send(const std::string &s) { return test_util::fd_write(fd_, s); }
    bool recv_n(std::string &out, size_t n) {
        out.resize(n);
        return n == 0 || test_util::fd_read_n(fd_, out.data(), n);
    }
    // The greeting, then the client flags.
    bool handshake(uint32_t cflags = NBD_FLAG_C_FIXED_NEWSTYLE | NBD_FLAG_C_NO_ZEROES) {
        std::string g;
        if (!recv_n(g, NBD_GREETING_SIZE)) return false;
        greeting = g;
        return send(be32(cflags));
    }
    bool send_opt(uint32_t opt, const std::string &data) {
        return send(be64(NBD_OPTS_MAGIC) + be32(opt) + be32((uint32_t)data.size()) + data);
    }
    opt_reply read_opt_reply() {
        opt_reply r;
        std::string h;
        if (!recv_n(h, NBD_OPT_REPLY_SIZE)) return r;
        auto *p = (const uint8_t *)h.data();
        r.magic = nbd_get64(p);
        r.opt = nbd_get32(p + 8);
        r.type = nbd_get32(p + 12);
        uint32_t len = nbd_get32(p + 16);
        if (len > (1u << 20) || !recv_n(r.data, len)) return r;
        r.ok = true;
        return r;
    }
    static std::string info_data(const std::string &name, std::initializer_list<uint16_t> req) {
        std::string d = be32((uint32_t)name.size()) + name + be16((uint16_t)req.size());
        for (uint16_t t : req)
            d += be16(t);
        return d;
    }
    // NBD_OPT_GO: true with size and flags once NBD_REP_ACK came.
    bool go(const std::string &name, uint64_t *size = nullptr, uint16_t *flags = nullptr) {
        if (!send_opt(NBD_OPT_GO, info_data(name, {}))) return false;
        for (;;) {
            opt_reply r = read_opt_reply();
            if (!r.ok || r.magic != NBD_REP_MAGIC) return false;
            if (r.type == NBD_REP_ACK) return true;
            if (r.type != NBD_REP_INFO || r.data.size() != 12) return false;
            auto *p = (const uint8_t *)r.data.data();
            if (size) *size = nbd_get64(p + 2);
            if (flags) *flags = nbd_get16(p + 10);
        }
    }
    bool request(uint16_t type, uint16_t flags, uint64_t handle, uint64_t from, uint32_t len,
                 const std::string &payload = "", uint32_t magic = NBD_REQUEST_MAGIC) {
        return send(be32(magic) + be16(flags) + be16(type) + be64(handle) + be64(from) + be32(len) +
                    payload);
    }
    reply read_reply() {
        reply r;
        std::string h;
        if (!recv_n(h, NBD_REPLY_SIZE)) return r;
        auto *p = (const uint8_t *)h.data();
        r.magic = nbd_get32(p);
        r.error = nbd_get32(p + 4);
        r.handle = nbd_get64(p + 8);
        r.ok = true;
        return r;
    }
    // True when the server closed the connection (nothing more comes).
    bool closed_by_server() {
        char c;
        for (;;) {
            ssize_t r = ::recv(fd_, &c, 1, 0);
            if (r == 0) return true;
            if (r < 0) return errno == ECONNRESET;
        }
    }

    std::string greeting;

  private:
    int fd_ = -1;
};

// A file of n bytes of a repeating non-trivial pattern.
inline void make_pattern_file(const std::string &path, size_t n, uint32_t seed = 1) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    test_util::write_all(path, s);
}

// A sparse file of n bytes.
inline void make_sparse_file(const std::string &path, uint64_t n) {
    test_util::run("truncate -s " + std::to_string(n) + " " + test_util::shq(path));
}

} // namespace nbd_test
