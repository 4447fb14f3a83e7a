// The built ktbd program as a child process of a test: started with its arguments and its
// standard error in a file, waited for on its ports, stopped by a signal.
#pragma once

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace test_util {

// Whether something accepts TCP connections on 127.0.0.1:port.
inline bool tcp_port_answers(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

struct ktbd_proc {
    static constexpr int POLL_TRIES = 3000; // 10 ms apart: 30 s at most
    pid_t pid = -1;
    ktbd_proc(const std::string &bin, const std::vector<std::string> &args,
              const std::string &log) {
        pid = fork();
        if (pid == 0) {
            std::vector<char *> av;
            av.push_back(const_cast<char *>(bin.c_str()));
            for (auto &a : args)
                av.push_back(const_cast<char *>(a.c_str()));
            av.push_back(nullptr);
            FILE *f = freopen(log.c_str(), "w", stderr);
            (void)f;
            execv(bin.c_str(), av.data());
            _exit(127);
        }
    }
    ktbd_proc(const ktbd_proc &) = delete;
    ktbd_proc &operator=(const ktbd_proc &) = delete;
    // ktbd gives no sign when it listens, so the port is polled (bounded); the wait ends at
    // once when the child has exited instead.
    bool wait_port(int port) {
        for (int i = 0; i < POLL_TRIES; i++) {
            if (tcp_port_answers(port)) return true;
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            usleep(10000);
        }
        return false;
    }
    int stop(int sig = SIGTERM) {
        if (pid < 0) return -1;
        kill(pid, sig);
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    ~ktbd_proc() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

} // namespace test_util
