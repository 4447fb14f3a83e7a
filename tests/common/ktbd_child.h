// The built ktbd program as a child process of a test: started with its arguments and its
// standard error in a log file, waited for until a port answers, stopped by a signal with its
// exit status.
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

// Whether something accepts TCP connections on 127.0.0.1:port.
inline bool tcp_port_answers(int port) {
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

struct ktbd_child {
    pid_t pid = -1;

    ktbd_child(const std::string &bin, const std::vector<std::string> &args, const std::string &log)
        : log_(log) {
        pid = fork();
        if (pid == 0) {
            std::vector<char *> av{const_cast<char *>(bin.c_str())};
            for (const std::string &a : args)
                av.push_back(const_cast<char *>(a.c_str()));
            av.push_back(nullptr);
            if (!freopen(log.c_str(), "w", stderr)) _exit(126);
            execv(bin.c_str(), av.data());
            _exit(127);
        }
    }
#ifdef KTBD_BIN
    // The program this build made.
    ktbd_child(const std::vector<std::string> &args, const std::string &log)
        : ktbd_child(KTBD_BIN, args, log) {}
#endif
    ktbd_child(const ktbd_child &) = delete;
    ktbd_child &operator=(const ktbd_child &) = delete;
    ~ktbd_child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // ktbd logs (to its log file) once its servers listen: the port is tried at each write of
    // the log; the wait ends at once when the child has exited instead.
    bool wait_port(int port) {
        if (pid < 0) return false;
        bool up = wait_file_written(
            log_, [&] { return tcp_port_answers(port); }, pid);
        int st;
        if (!up && waitpid(pid, &st, WNOHANG) == pid) pid = -1;
        return up;
    }

    // Exit status after the signal (128 + the signal when it was killed by one).
    int stop(int sig = SIGTERM) {
        if (pid < 0) return -1;
        kill(pid, sig);
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

  private:
    std::string log_;
};

} // namespace test_util
