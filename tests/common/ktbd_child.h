// The ktbd program as a child of a test: started with its arguments, standard error into a
// log file, its NBD port polled until it answers, stopped by a signal with its exit status.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace test_util {

constexpr int KTBD_POLL_TRIES = 3000; // 10 ms apart: 30 s at most

inline bool answers(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, (sockaddr *)&sa, sizeof sa) == 0;
    close(fd);
    return ok;
}

// ktbd as a child; the exit status once it ends.
struct ktbd_child {
    pid_t pid = -1;
    explicit ktbd_child(const std::vector<std::string> &args, const std::string &log) {
        pid = fork();
        if (pid == 0) {
            std::vector<char *> av;
            av.push_back((char *)KTBD_BIN);
            for (auto &a : args)
                av.push_back((char *)a.c_str());
            av.push_back(nullptr);
            FILE *f = freopen(log.c_str(), "w", stderr);
            (void)f;
            execv(KTBD_BIN, av.data());
            _exit(127);
        }
    }
    // ktbd gives no sign when it starts listening, so the port is polled (bounded), and the
    // wait ends at once when the child has exited instead.
    bool wait_port(int port) {
        for (int i = 0; i < KTBD_POLL_TRIES; i++) {
            if (answers(port)) return true;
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
    ~ktbd_child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

} // namespace test_util
