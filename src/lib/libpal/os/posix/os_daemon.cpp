// Turning the process into a daemon, resource limits, ignoring SIGPIPE, the root test, and
// privileges dropped for a while and taken back.

#include "libpal/basic/nothrow.h"
#include "libpal/os/posix/os_daemon.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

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

void close_range_from(unsigned low, rlim_t limit) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, low, ~0U, 0) == 0) return;
#endif
    long max = limit == RLIM_INFINITY ? 1024 : long(limit);
    for (long fd = low; fd < max; fd++)
        close(int(fd));
}

} // namespace

int32_t os_daemonize() noexcept {
    struct rlimit rl = {1024, 1024};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        LOG2(LOG2_ERR | LOG2_ERRNO, "pal", "can't get file limit\n");
    // Buffers are flushed once here; the parents then leave with _exit so that neither they
    // nor their exit handlers write or release anything the daemon goes on using.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        LOG2(LOG2_ERR | LOG2_ERRNO, "pal", "can't fork\n");
        return -1;
    }
    if (pid > 0) _exit(0);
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
    // 022, not 0: files and fifos made later must not become writable by everyone.
    umask(022);
    if (g_daemon_close_all_fd) {
        close_range_from(0, rl.rlim_cur);
    } else {
        close(0);
        close(1);
        close(2);
    }
    if (open("/dev/null", O_RDWR) < 0) log_dbg("pal", "open /dev/null fail\n");
    if (dup(0) < 0) log_dbg("pal", "dup(0)fail\n");
    if (dup(0) < 0) log_dbg("pal", "dup(0)fail\n");
    return 0;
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
