// A client that floods an HTTP server with header lines, as a hostile peer would: it keeps
// sending until the server stops taking bytes, reading whatever the server answers meanwhile.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace test_util {

struct flood_result {
    size_t sent = 0;    // bytes the server's side accepted
    std::string answer; // what the server sent back
};

// Sends a request line, then header lines of line_size bytes until total bytes went out or the
// server closed; the server's answer is read as it comes (so a reset after it loses nothing).
inline flood_result http_header_flood(int port, size_t total, size_t line_size = 1000) {
    flood_result res;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        if (fd >= 0) close(fd);
        return res;
    }
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const std::string line = "X-Flood: " + std::string(line_size - 11, 'f') + "\r\n";
    std::string out = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    char buf[4096];
    auto take_answer = [&](int flags) {
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, flags)) > 0)
            res.answer.append(buf, static_cast<size_t>(n));
    };
    while (res.sent < total) {
        if (out.empty()) out = line;
        ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        res.sent += static_cast<size_t>(n);
        out.erase(0, static_cast<size_t>(n));
        take_answer(MSG_DONTWAIT);
    }
    shutdown(fd, SHUT_WR);
    take_answer(0);
    close(fd);
    return res;
}

// Resident memory of a process in KiB (VmRSS), or -1.
inline long process_rss_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (f >> key) {
        if (key == "VmRSS:") {
            long v = -1;
            f >> v;
            return v;
        }
        std::getline(f, key);
    }
    return -1;
}

} // namespace test_util
