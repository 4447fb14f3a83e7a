// The built ktbd program as a child process of a test: started with arguments and its
// standard error in a log file, waited for until its NBD port answers, stopped by a signal.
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

class ktbd_child {
  public:
    ktbd_child(const char *bin, const std::vector<std::string> &args, const std::string &log) {
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char *> av{const_cast<char *>(bin)};
            for (const std::string &a : args)
                av.push_back(const_cast<char *>(a.c_str()));
            av.push_back(nullptr);
            if (!freopen(log.c_str(), "w", stderr)) _exit(126);
            execv(bin, av.data());
            _exit(127);
        }
    }
    ktbd_child(const ktbd_child &) = delete;
    ktbd_child &operator=(const ktbd_child &) = delete;
    ~ktbd_child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // The program gives no sign when it listens: the port is polled, 10 ms apart for 30 s at
    // most, and the wait ends at once when the child has exited.
    bool wait_port(int port) {
        for (int i = 0; i < kPollTries; i++) {
            if (answers(port)) return true;
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            usleep(kPollGapUs);
        }
        return false;
    }

    // Exit status after the signal (128 + signal when it was killed).
    int stop(int sig = SIGTERM) {
        if (pid_ < 0) return -1;
        kill(pid_, sig);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

  private:
    static constexpr int kPollTries = 3000;
    static constexpr useconds_t kPollGapUs = 10000;

    static bool answers(int port) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        close(fd);
        return ok;
    }

    pid_t pid_ = -1;
};

} // namespace test_util
