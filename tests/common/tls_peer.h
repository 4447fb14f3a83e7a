// Helpers for tests against real network peers: a certificate authority and server
// certificates made with openssl, a reference program run in the background whose output is
// read line by line, and a plain TCP connect to 127.0.0.1 and a wait until a port answers.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/test_util.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_poller.h"

namespace test_util {

// Under dir: ca.crt/ca.key (the trusted authority), other_ca.crt (an authority that signed
// nothing here), srv.crt/srv.key for the names "localhost" and "127.0.0.1" signed by ca, and
// srv_chain.crt (srv.crt followed by ca.crt). False when openssl failed.
inline bool make_pki(const std::string &dir) {
    std::string d = shq(dir);
    std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt"
        " -subj /CN=ktbd-test-ca -days 2"
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other_ca.key -out other_ca.crt"
        " -subj /CN=ktbd-other-ca -days 2"
        " && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost"
        " && printf 'subjectAltName=DNS:localhost,DNS:127.0.0.1\\n' > srv.ext"
        " && openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
        " -out srv.crt -days 2 -extfile srv.ext"
        " && cat srv.crt ca.crt > srv_chain.crt";
    int st = 0;
    run("(" + cmd + ") >/dev/null 2>&1", &st);
    return st == 0;
}

// Under dir (after make_pki): <name>.crt and <name>.key, a server certificate for /CN=<name>
// whose subjectAltName is san (e.g. "IP:127.0.0.1"), signed by <ca>.crt/<ca>.key. False when
// openssl failed.
inline bool make_server_cert(const std::string &dir, const std::string &name,
                             const std::string &san, const std::string &ca = "ca") {
    std::string n = shq(name), c = shq(ca);
    std::string cmd = "cd " + shq(dir) + " && openssl req -newkey rsa:2048 -nodes -keyout " + n +
                      ".key -out " + n + ".csr -subj /CN=" + n + " && printf " +
                      shq("subjectAltName=" + san + "\n") + " > " + n + ".ext" +
                      " && openssl x509 -req -in " + n + ".csr -CA " + c + ".crt -CAkey " + c +
                      ".key -CAcreateserial -out " + n + ".crt -days 2 -extfile " + n + ".ext";
    int st = 0;
    run("(" + cmd + ") >/dev/null 2>&1", &st);
    return st == 0;
}

// A program started in the background through /bin/sh with its standard output (and error)
// read line by line; stopped with SIGTERM and reaped at the end.
class child_proc {
  public:
    explicit child_proc(const std::string &cmd) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            close(out[1]);
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), (char *)nullptr);
            _exit(127);
        }
        close(out[1]);
        fd_ = out[0];
    }
    ~child_proc() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st;
            waitpid(pid_, &st, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    child_proc(const child_proc &) = delete;
    child_proc &operator=(const child_proc &) = delete;

    // Reads lines until one contains needle (returned), "" at the end of output or after
    // limit_ms without output.
    std::string wait_line(const std::string &needle, int limit_ms = 30000) {
        for (;;) {
            size_t nl;
            while ((nl = buf_.find('\n')) != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                all_ += line + "\n";
                if (line.find(needle) != std::string::npos) return line;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, limit_ms) <= 0) return "";
            char tmp[4096];
            ssize_t n = read(fd_, tmp, sizeof tmp);
            if (n <= 0) return "";
            buf_.append(tmp, (size_t)n);
        }
    }
    // The port of an "ACCEPT host:port" line (openssl s_server), 0 when none came.
    int accept_port() {
        std::string l = wait_line("ACCEPT");
        size_t c = l.rfind(':');
        return c == std::string::npos ? 0 : atoi(l.c_str() + c + 1);
    }
    const std::string &output() const { return all_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buf_, all_;
};

// A connected TCP socket to 127.0.0.1:port, or 0.
inline os_socket tcp_connect_local(int port) {
    os_socket s = os_socket_init(OS_SOCKET_TCP, OS_IPADDR_FAMILY_IPV4);
    if (!s) return nullptr;
    os_ipaddr a{};
    os_ipaddr_set(&a, "127.0.0.1", (uint16_t)port, OS_IPADDR_FAMILY_IPV4);
    int r = os_socket_connect(s, &a);
    while (r == 0) {
        if (os_socket_wait(os_socket_fd(s) + 1, OS_POLLER_EVENT_WRITE, 30000) <= 0) break;
        r = os_socket_connect(s, &a);
    }
    if (r != 1) {
        os_socket_exit(s);
        return nullptr;
    }
    return s;
}

// Polls until something accepts on 127.0.0.1:port (a generous limit); false when nothing did.
inline bool wait_listening(int port) {
    uint64_t t0 = os_get_tick_ms();
    while (os_get_tick_ms() - t0 < 60000) {
        if (os_socket s = tcp_connect_local(port)) {
            os_socket_exit(s);
            return true;
        }
        os_sleep_ms(20);
    }
    return false;
}

} // namespace test_util
