// The built ktbd program as a child process of a test: started with its arguments and its
// standard error in a log file, waited for until a port answers, stopped by a signal with its
// exit status.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/test_util.h"

namespace test_util {

// Whether something accepts TCP connections on 127.0.0.1:port.
inline bool tcp_port_answers(int port, const std::string &host = "127.0.0.1") {
    sockaddr_in6 s6{};
    sockaddr_in s4{};
    const bool v6 = inet_pton(AF_INET6, host.c_str(), &s6.sin6_addr) == 1;
    if (!v6 && inet_pton(AF_INET, host.c_str(), &s4.sin_addr) != 1) return false;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    s6.sin6_family = AF_INET6;
    s6.sin6_port = htons(static_cast<uint16_t>(port));
    s4.sin_family = AF_INET;
    s4.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = v6 ? connect(fd, reinterpret_cast<sockaddr *>(&s6), sizeof s6) == 0
                       : connect(fd, reinterpret_cast<sockaddr *>(&s4), sizeof s4) == 0;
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
    // Whether the child answers on port at host (an IPv4 or IPv6 address) before it ends.
    bool wait_port(int port, const std::string &host = "127.0.0.1") {
        if (pid < 0) return false;
        bool up = wait_file_written(
            log_, [&] { return tcp_port_answers(port, host); }, pid);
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

// SIGTERM, then the exit status once the program has ended (128 + the signal when a signal
// ended it); -1 when it has not ended within limit_ms (the child's destructor kills it then).
inline int stop_in_time(ktbd_child &k, int limit_ms) {
    if (k.pid < 0) return -1;
    kill(k.pid, SIGTERM);
    int pfd = static_cast<int>(syscall(SYS_pidfd_open, k.pid, 0));
    pollfd p{pfd, POLLIN, 0};
    const bool ended = pfd >= 0 && poll(&p, 1, limit_ms) == 1;
    if (pfd >= 0) close(pfd);
    if (!ended) return -1;
    int st = 0;
    waitpid(k.pid, &st, 0);
    k.pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Peak resident memory of a process (VmHWM), in KiB; -1 when unknown.
inline long process_peak_rss_kib(pid_t pid) {
    const std::string status = read_all("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

// How many threads of process pid have a name that begins with prefix (a thread that ends
// meanwhile is not counted).
inline int process_threads_named(pid_t pid, const std::string &prefix) {
    int n = 0;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto &t : std::filesystem::directory_iterator(tasks, ec))
        if (read_all((t.path() / "comm").string()).rfind(prefix, 0) == 0) n++;
    return n;
}

// The nbd:// URI of the export named by a device string on 127.0.0.1:port.
inline std::string nbd_uri(int port, const std::string &name) {
    return "nbd://127.0.0.1:" + std::to_string(port) + "/" + pct_quote(name);
}

// What a real client learns when it asks for name: the server's refusal text (libnbd's debug
// trace shows it), or the size. timed_out is set when the client was still waiting at
// limit_s.
struct nbd_answer {
    std::string text;
    bool timed_out = false;
};

inline nbd_answer nbd_ask(int port, const std::string &name, int limit_s) {
    int st = 0;
    std::string out = run("LIBNBD_DEBUG=1 timeout " + std::to_string(limit_s) + " nbdinfo --size " +
                              shq(nbd_uri(port, name)) + " 2>&1",
                          &st);
    nbd_answer a;
    a.timed_out = st == 124;
    out = rtrim(out);
    if (st == 0) {
        a.text = out.substr(out.rfind('\n') + 1); // the size, nbdinfo's last line
        return a;
    }
    // The refusal of the export is the server's last message.
    const std::string said = "server error message: ";
    size_t at = out.rfind(said);
    if (at == std::string::npos) {
        a.text = out;
    } else {
        at += said.size();
        a.text = out.substr(at, out.find('\n', at) - at);
    }
    return a;
}

// The arguments of a service that serves read-only NBD exports on port alone.
inline std::vector<std::string> nbd_readonly_args(int port) {
    return {"-q",
            "-s",
            "nbd_server_port=" + std::to_string(port),
            "-s",
            "http_server_port=0",
            "-s",
            "debug_server_port=0"};
}

// The arguments of a service that serves writable NBD exports on port alone, logging at level.
inline std::vector<std::string> nbd_writable_args(int port, const std::string &level = "info") {
    return {"-q",
            "-l",
            level,
            "-s",
            "nbd_server_port=" + std::to_string(port),
            "-s",
            "nbd_readonly_flag=0",
            "-s",
            "http_server_port=0",
            "-s",
            "debug_server_port=0"};
}

// A service serving writable NBD exports on port alone, logging to the file log, once it answers
// there (a test failure showing the log when it does not).
inline std::unique_ptr<ktbd_child> start_nbd_writable(int port, const std::string &log) {
    auto k = std::make_unique<ktbd_child>(nbd_writable_args(port), log);
    EXPECT_TRUE(k->wait_port(port)) << read_all(log);
    return k;
}

// A service serving writable NBD exports on port alone whose write caches go to the folder
// cache (KT_CACHE; the variables of env are set for its start too), logging to the file log,
// once it answers there; null, with a test failure showing the log, when it does not.
inline std::unique_ptr<ktbd_child>
start_cache_service(int port, const std::string &cache, const std::string &log,
                    const std::vector<std::pair<std::string, std::string>> &env = {}) {
    setenv("KT_CACHE", cache.c_str(), 1);
    for (const auto &[name, value] : env)
        setenv(name.c_str(), value.c_str(), 1);
    auto k = std::make_unique<ktbd_child>(nbd_writable_args(port), log);
    unsetenv("KT_CACHE");
    for (const auto &[name, value] : env)
        unsetenv(name.c_str());
    if (k->wait_port(port)) return k;
    ADD_FAILURE() << "the service did not answer on port " << port << "\n" << read_all(log);
    return nullptr;
}

} // namespace test_util
