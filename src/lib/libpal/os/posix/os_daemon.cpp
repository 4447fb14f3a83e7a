// Turning the process into a daemon, resource limits, ignoring SIGPIPE, the root test, and
// privileges dropped for a while and taken back.

#include "libpal/basic/nothrow.h"
#include "libpal/os/posix/os_daemon.h"

#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "libpal/os/os_test_hook.h"
#include "libpal/os/pl_assert.h"
#include "liblog/log2.h"

int32_t g_daemon_close_all_fd = 0;

namespace {

// Effective ids and supplementary groups saved by a temporary drop.
struct saved_ids {
    bool valid = false;
    uid_t euid = 0;
    gid_t egid = 0;
    std::vector<gid_t> groups;
};
saved_ids g_saved;

// Closes the descriptors from low up to the limit, except keep (-1: none).
void close_range_from(unsigned low, rlim_t limit, int keep) {
#ifdef SYS_close_range
    bool closed = keep < int(low) ? syscall(SYS_close_range, low, ~0U, 0) == 0
                                  : (keep == int(low) ||
                                     syscall(SYS_close_range, low, unsigned(keep) - 1, 0) == 0) &&
                                        syscall(SYS_close_range, unsigned(keep) + 1, ~0U, 0) == 0;
    if (closed) return;
#endif
    long max = limit == RLIM_INFINITY ? 1024 : long(limit);
    for (long fd = low; fd < max; fd++)
        if (fd != keep) close(int(fd));
}

// The write end of the start report's pipe in a daemon of os_daemonize_wait, else -1.
int g_report_fd = -1;

void write_all_fd(int fd, const char *p, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        len -= size_t(n);
    }
}

// The process that started the daemon: the daemon holds the pipe's write end until it reports
// or ends, so the read ends with the report or with the daemon's end. A stop signal sent to this
// process meanwhile (a service manager's, a Ctrl-C) is passed on to the daemon, whose report then
// says how its start ended: neither process outlives the stop.
[[noreturn]] void wait_for_report(int fd, pid_t first_child) {
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGTERM, SIGINT, SIGQUIT})
        sigaddset(&stops, s);
    // Blocked since the platform's start: one that came before the fork is still pending here.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    const int sig_fd = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
    int32_t daemon_pid = 0;
    int asked = 0; // a stop signal taken before the daemon's id came
    os_daemon_start_msg msg{};
    char *const at[2] = {reinterpret_cast<char *>(&daemon_pid), reinterpret_cast<char *>(&msg)};
    const size_t sizes[2] = {sizeof daemon_pid, sizeof msg};
    size_t part = 0, got = 0;
    while (part < 2) {
        pollfd p[2] = {{fd, POLLIN, 0}, {sig_fd, POLLIN, 0}};
        if (poll(p, sig_fd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        signalfd_siginfo si{};
        if (sig_fd >= 0 && (p[1].revents & POLLIN) &&
            read(sig_fd, &si, sizeof si) == (ssize_t)sizeof si) {
            if (daemon_pid > 0)
                kill(daemon_pid, (int)si.ssi_signo);
            else
                asked = (int)si.ssi_signo;
        }
        if (!p[0].revents) continue;
        ssize_t n = read(fd, at[part] + got, sizes[part] - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
        if (got < sizes[part]) continue;
        if (part == 0) {
            // Every stop taken so far is the daemon's before it goes on: one that came before
            // its start was over keeps its servers from starting.
            while (sig_fd >= 0 && read(sig_fd, &si, sizeof si) == (ssize_t)sizeof si)
                asked = (int)si.ssi_signo;
            if (asked) kill(daemon_pid, asked);
            write_all_fd(fd, "", 1);
        }
        part++;
        got = 0;
    }
    // The first child ended once it had forked the daemon: reaped, so that it stays no zombie.
    while (waitpid(first_child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (part < 2) {
        static const char ended[] = "error: the daemon ended before its start was complete\n";
        write_all_fd(STDERR_FILENO, ended, sizeof ended - 1);
        _exit(1);
    }
    msg.text[sizeof msg.text - 1] = 0;
    size_t len = strlen(msg.text);
    if (len > 0) {
        write_all_fd(STDERR_FILENO, msg.text, len);
        if (msg.text[len - 1] != '\n') write_all_fd(STDERR_FILENO, "\n", 1);
    }
    os_test_hook_sigterm_at("report");
    // A stop that came once the report was in is blocked here and would end with this process:
    // it is the daemon's, which would otherwise go on serving after its starter took the stop.
    signalfd_siginfo si{};
    int last = 0;
    while (sig_fd >= 0 && read(sig_fd, &si, sizeof si) == (ssize_t)sizeof si)
        last = (int)si.ssi_signo;
    if (last && daemon_pid > 0) kill(daemon_pid, last);
    _exit(msg.status & 0xFF);
}

// The report's connection (a socket pair: the daemon's id goes one way, its go-ahead the other,
// then the report), both ends above the standard descriptors that the daemon replaces, and
// closed in the commands that the daemon starts. False when it cannot be made.
bool report_pipe(int fds[2]) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    for (int i = 0; i < 2; i++) {
        if (fds[i] > STDERR_FILENO) continue;
        int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) {
            close(fds[0]);
            close(fds[1]);
            return false;
        }
        close(fds[i]);
        fds[i] = moved;
    }
    return true;
}

int32_t daemonize(bool wait_start) {
    struct rlimit rl = {1024, 1024};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        LOG2(LOG2_ERR | LOG2_ERRNO, "pal", "can't get file limit\n");
    int report[2] = {-1, -1};
    if (wait_start && !report_pipe(report)) {
        LOG2(LOG2_ERR | LOG2_ERRNO, "pal", "can't make the start report pipe\n");
        return -1;
    }
    // The child has only this thread: a logger's thread still running (a sink's opener) would
    // leave the daemon's sink waiting for it for ever, and its locks taken.
    log2_fork_prepare(nullptr);
    // Buffers are flushed once here; the parents then leave with _exit so that neither they
    // nor their exit handlers write or release anything the daemon goes on using.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        LOG2(LOG2_ERR | LOG2_ERRNO, "pal", "can't fork\n");
        if (wait_start) {
            close(report[0]);
            close(report[1]);
        }
        return -1;
    }
    if (pid > 0) {
        if (!wait_start) _exit(0);
        close(report[1]);
        wait_for_report(report[0], pid);
    }
    if (wait_start) {
        close(report[0]);
        g_report_fd = report[1];
    }
    setsid();
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGHUP, &sa, nullptr) < 0)
        LOG2(LOG2_ERR | LOG2_ERRNO, "pal", "can't ignore SIGHUP\n");
    pid = fork();
    if (pid < 0) {
        LOG2(LOG2_ERR | LOG2_ERRNO, "pal", "can't fork\n");
        return -1;
    }
    if (pid > 0) _exit(0);
    // The daemon's id goes first, so that the process that waits for the report can pass on a
    // stop it is asked for.
    if (wait_start) {
        const int32_t self = (int32_t)getpid();
        write_all_fd(g_report_fd, reinterpret_cast<const char *>(&self), sizeof self);
        // Its go-ahead: sent once the stops it took meanwhile are this process's (a starter that
        // has ended sends none, and the start goes on).
        char go;
        while (read(g_report_fd, &go, 1) < 0 && errno == EINTR) {
        }
    }
    // 022, not 0: files and fifos made later must not become writable by everyone.
    umask(022);
    if (g_daemon_close_all_fd) {
        close_range_from(0, rl.rlim_cur, g_report_fd);
    } else {
        close(0);
        close(1);
        close(2);
    }
    os_std_fds_fill();
    return 0;
}

} // namespace

void os_std_fds_fill() noexcept {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor: this one, as those below it are open.
        const int got = open("/dev/null", O_RDWR);
        if (got < 0) return;
        if (got != fd) {
            close(got);
            return;
        }
    }
}

int32_t os_daemonize() noexcept {
    return daemonize(false);
}

int32_t os_daemonize_wait() noexcept {
    return daemonize(true);
}

void os_daemon_report(int32_t status, const char *text) noexcept {
    const int fd = g_report_fd;
    if (fd < 0) return;
    g_report_fd = -1;
    os_daemon_start_msg msg{};
    msg.status = status;
    snprintf(msg.text, sizeof msg.text, "%s", text ? text : "");
    write_all_fd(fd, reinterpret_cast<const char *>(&msg), sizeof msg);
    close(fd);
}

int32_t os_ulimit(int32_t resource) noexcept {
    struct rlimit rl;
    auto res = static_cast<__rlimit_resource_t>(resource);
    if (getrlimit(res, &rl) != 0) {
        LOG2(LOG2_ERR | LOG2_ERRNO, "pal", "getrlimit [%d] error:", resource);
        return -1;
    }
    struct rlimit unl = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(res, &unl) == 0) return 0;
    log_verb("pal", "rlim.rlim_max=%d\n", int(rl.rlim_max));
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(res, &rl) != 0) {
        LOG2(LOG2_ERR | LOG2_ERRNO, "pal", "setrlimit [%d] error:", resource);
        return -1;
    }
    return 0;
}

int32_t os_init_limits() noexcept {
    os_ulimit(RLIMIT_NOFILE);
    os_ulimit(RLIMIT_FSIZE);
    umask(022);
    return 0;
}

void os_ignore_sigpipe() noexcept {
    signal(SIGPIPE, SIG_IGN);
}

bool os_is_root() noexcept {
    return geteuid() == 0;
}

void os_priv_drop(bool permanent) noexcept {
    uid_t ruid = getuid(), euid = geteuid();
    gid_t rgid = getgid(), egid = getegid();
    if (!permanent) {
        int n = getgroups(0, nullptr);
        pl_assert(n >= 0);
        if (!nothrow_run([&] { g_saved.groups.assign(size_t(n), 0); })) pl_assert(!"saved groups");
        n = getgroups(n, g_saved.groups.data());
        pl_assert(n >= 0);
        g_saved.groups.resize(size_t(n));
        g_saved.euid = euid;
        g_saved.egid = egid;
        g_saved.valid = true;
    }
    if (euid == 0) pl_assert(setgroups(1, &rgid) == 0);
    if (egid != rgid) {
        pl_assert(setegid(rgid) == 0);
        // setresgid also clears the saved id, which setgid keeps for an unprivileged caller.
        if (permanent) pl_assert(setresgid(rgid, rgid, rgid) == 0);
    }
    if (euid != ruid) {
        pl_assert(seteuid(ruid) == 0);
        if (permanent) pl_assert(setresuid(ruid, ruid, ruid) == 0);
    }
    if (permanent) {
        if (egid != rgid) pl_assert(setegid(egid) != 0);
        if (euid != ruid) pl_assert(seteuid(euid) != 0);
        pl_assert(getegid() == rgid && geteuid() == ruid);
    }
}

void os_priv_restore() noexcept {
    if (!g_saved.valid) return;
    if (geteuid() != g_saved.euid) {
        pl_assert(seteuid(g_saved.euid) == 0);
        pl_assert(geteuid() == g_saved.euid);
    }
    if (getegid() != g_saved.egid) {
        pl_assert(setegid(g_saved.egid) == 0);
        pl_assert(getegid() == g_saved.egid);
    }
    if (g_saved.euid == 0) pl_assert(setgroups(g_saved.groups.size(), g_saved.groups.data()) == 0);
}

int32_t os_fork_child_fail() noexcept {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        perror("execl failed");
        _exit(1);
    }
    return 0;
}
