// Commands run to their end: the wait status turned into an exit result, and standard output
// and error read together into texts.

#include "libpal/os/posix/os_system.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libpal/basic/nothrow.h"
#include "libpal/env/os_mem.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/os/pl_assert.h"
#include "libpal/os/posix/os_popen.h"
#include "liblog/log2.h"

namespace {

// A growing text read from one pipe.
struct sink {
    char *buf = nullptr;
    size_t len = 0;
    size_t cap = 0;
    bool failed = false;

    void add(const char *p, size_t n) {
        if (failed) return;
        if (cap - len < n + 1) {
            size_t ncap = cap ? cap : 4096;
            while (ncap - len < n + 1)
                ncap *= 2;
            auto *nb = static_cast<char *>(os_realloc(buf, ncap));
            if (!nb) {
                failed = true;
                return;
            }
            buf = nb;
            cap = ncap;
        }
        memcpy(buf + len, p, n);
        len += n;
        buf[len] = 0;
    }
    // The text, or NULL when nothing came (or memory ran out).
    char *take() {
        if (failed || len == 0) {
            os_free(buf);
            buf = nullptr;
            return nullptr;
        }
        char *r = buf;
        buf = nullptr;
        return r;
    }
    ~sink() { os_free(buf); }
};

// Reads standard output and standard error together, so that a command that fills one
// pipe while the other is being read cannot stall. A job's drain also watches its wake pipe
// (wake_fd, -1 for none): once the stop has ended the job's process group, a process that left
// the group (a session of its own) and still holds the pipes is not waited for.
void drain(os_popen_ctx *ctx, sink &out, sink &err, int wake_fd) {
    char chunk[4096];
    struct pollfd fds[3] = {{ctx->fd, POLLIN, 0}, {ctx->err_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    sink *sinks[2] = {&out, &err};
    int open_count = 2;
    while (open_count > 0) {
        int r = poll(fds, 3, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[2].revents) return;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
                continue;
            ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fds[i].fd = -1;
                open_count--;
                continue;
            }
            sinks[i]->add(chunk, size_t(n));
        }
    }
}

// A running job: its process group, and the write end of the pipe that wakes its drain.
struct job {
    pid_t group;
    int wake;
};

// The running jobs (os_system_read_job), and whether they are being ended.
struct job_list {
    std::mutex mx;
    std::condition_variable cv;
    std::vector<job> groups;
    bool ending = false;
};

job_list &jobs() {
    static job_list list;
    return list;
}

// The job's group has been ended: its drain stops waiting for what still holds the pipes.
void job_end(const job &j) {
    kill(-j.group, SIGKILL);
    const char b = 1;
    if (write(j.wake, &b, 1) < 0) {
        // The pipe holds a byte already, or the drain is gone: either way nothing waits.
    }
}

// Lists a job that has just started; one that starts while the jobs are being ended, or that
// cannot be listed, is ended at once.
void job_add(pid_t group, int wake) {
    job_list &j = jobs();
    std::lock_guard<std::mutex> lk(j.mx);
    if (j.ending || wake < 0 || !nothrow_run([&] { j.groups.push_back({group, wake}); }))
        job_end({group, wake});
}

// Takes a job off the list once its output has ended, while it is not yet reaped (so that its
// group id cannot be taken by another process while it is listed).
void job_remove(pid_t group) {
    job_list &j = jobs();
    std::lock_guard<std::mutex> lk(j.mx);
    auto it = std::find_if(j.groups.begin(), j.groups.end(),
                           [group](const job &x) { return x.group == group; });
    if (it != j.groups.end()) j.groups.erase(it);
    j.cv.notify_all();
}

// The wake pipe of a job (both ends -1 when it cannot be had).
struct wake_pipe {
    int fd[2] = {-1, -1};
    wake_pipe() {
        if (pipe2(fd, O_CLOEXEC | O_NONBLOCK) != 0) fd[0] = fd[1] = -1;
    }
    ~wake_pipe() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    wake_pipe(const wake_pipe &) = delete;
    wake_pipe &operator=(const wake_pipe &) = delete;
};

// job: the command leads a process group that is listed while its output is read.
int32_t system_read_ctx(os_popen_ctx *ctx, char **out, char **err, bool job = false) {
    if (out) *out = nullptr;
    if (err) *err = nullptr;
    if (!ctx) {
        LOG2(LOG2_ERR | LOG2_ERRNO, "pal", "os_popen error: ");
        return -1;
    }
    int32_t rc;
    {
        sink o, e;
        wake_pipe wake;
        if (job) job_add(ctx->pid, wake.fd[1]);
        {
            os_thread_note note("the output of a command");
            drain(ctx, o, e, job ? wake.fd[0] : -1);
        }
        if (job) job_remove(ctx->pid);
        rc = os_perrno_wait(ctx, 1000);
        if (out) *out = o.take();
        if (err) *err = e.take();
    }
    os_pclose(ctx);
    return rc;
}

} // namespace

int32_t os_waitpid_status_2_eno(int32_t pid, int32_t status, const char *name) noexcept {
    if (!name) name = "";
    if (WIFSTOPPED(status)) {
        if (pid > 0)
            log_err("pal", "[%s] pid=%d stop by the %d signal", name, pid, WSTOPSIG(status));
        return WSTOPSIG(status);
    }
    if (WIFCONTINUED(status)) {
        if (pid > 0)
            log_err("pal", "[%s] pid=%d wait_ret status=0x%x", name, pid, unsigned(status));
        return -1;
    }
    if (WIFSIGNALED(status)) {
        if (pid > 0)
            log_err("pal", "[%s] pid=%d killed by the %d signal", name, pid, WTERMSIG(status));
        return WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

int32_t os_system1(const char *cmd) noexcept {
    chk_assert(cmd != NULL, -1);
    int r = system(cmd);
    if (r == -1) LOG2(LOG2_ERR | LOG2_ERRNO, "pal", "system [%s] error: ", cmd);
    return r;
}

int32_t os_system_eno(const char *cmd) noexcept {
    int32_t r = os_system1(cmd);
    if (r < 0) return r;
    return os_waitpid_status_2_eno(0, r, cmd);
}

int32_t os_system_read(const char *cmd, int32_t argc, char **out, char **err) noexcept {
    return system_read_ctx(os_popen(cmd, "r"), out, err);
}

int32_t os_system_read_job(const char *cmd, char **out, char **err) noexcept {
    return system_read_ctx(os_popen_group(cmd), out, err, true);
}

void os_system_end_jobs(uint32_t grace_ms) noexcept {
    job_list &j = jobs();
    std::unique_lock<std::mutex> lk(j.mx);
    j.ending = true;
    for (const job &g : j.groups)
        kill(-g.group, SIGTERM);
    j.cv.wait_for(lk, std::chrono::milliseconds(grace_ms), [&] { return j.groups.empty(); });
    for (const job &g : j.groups)
        job_end(g);
}

void os_system_allow_jobs() noexcept {
    job_list &j = jobs();
    std::lock_guard<std::mutex> lk(j.mx);
    j.ending = false;
}

int32_t os_system_read_argv(const char *cmd, int32_t argc, char **out, char **err) noexcept {
    return system_read_ctx(os_popen_argv(cmd, "r"), out, err);
}

int32_t os_system_read_args(const char *const *argv, char **out, char **err) noexcept {
    return system_read_ctx(os_popen_args(argv, "r"), out, err);
}
