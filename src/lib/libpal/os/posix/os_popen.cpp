// Commands started with fork and exec, through the shell or as argument words, their output
// or input and their error stream on pipes, and pipes read to their end.

#include "libpal/os/posix/os_popen.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "libpal/basic/nothrow.h"
#include "libpal/env/os_mem.h"
#include "libpal/env/os_time.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/string/str_cmdline.h"
#include "liblog/log2.h"

namespace {

// Moves a descriptor below 3 out of the way so that the dup2 calls cannot overwrite it.
int lift_fd(int fd) {
    if (fd > 2) return fd;
    int n = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    return n < 0 ? fd : n;
}

void close_from(int low) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, (unsigned)low, ~0U, 0) == 0) return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = low; fd < max; fd++)
        close(fd);
}

void close_fd(int32_t &fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// group: the child leads a process group of its own and reads /dev/null (a process group in
// the background that read a terminal would be stopped).
os_popen_ctx *popen_exec(const char *cmd, const char *path, const char *const *argv,
                         const char *mode, bool group = false) {
    if (!mode || (strcmp(mode, "r") != 0 && strcmp(mode, "w") != 0) || !argv || !argv[0]) {
        errno = EINVAL;
        return nullptr;
    }
    bool rd = mode[0] == 'r';
    int io[2] = {-1, -1}, er[2] = {-1, -1};
    if (pipe2(io, O_CLOEXEC) != 0) return nullptr;
    if (pipe2(er, O_CLOEXEC) != 0) {
        int e = errno;
        close(io[0]);
        close(io[1]);
        errno = e;
        return nullptr;
    }
    auto *ctx = static_cast<os_popen_ctx *>(os_malloc0(sizeof(os_popen_ctx)));
    char *copy = os_strdup(cmd ? cmd : argv[0]);
    if (!ctx || !copy) {
        os_free(ctx);
        os_free(copy);
        for (int fd : {io[0], io[1], er[0], er[1]})
            close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    // Flushed here so that the child does not write the parent's buffered output again.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        for (int fd : {io[0], io[1], er[0], er[1]})
            close(fd);
        os_free(copy);
        os_free(ctx);
        errno = e;
        return nullptr;
    }
    if (pid == 0) {
        // Child: only async-signal-safe calls from here on.
        int child_end = lift_fd(rd ? io[1] : io[0]);
        int err_end = lift_fd(er[1]);
        if (dup2(child_end, rd ? 1 : 0) < 0 || dup2(err_end, 2) < 0) _exit(errno);
        if (group) {
            setpgid(0, 0);
            int nul = open("/dev/null", O_RDONLY);
            if (rd && nul >= 0 && nul != 0) dup2(nul, 0);
        }
        close_from(3);
        // The command starts with default signal handling, whatever this thread had blocked.
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(path, const_cast<char *const *>(argv));
        _exit(errno);
    }
    // Also here, so that the group exists when the caller goes on (the child may not have run
    // yet; once it has called exec this fails, but then it made the group itself).
    if (group) setpgid(pid, pid);
    close(rd ? io[1] : io[0]);
    close(er[1]);
    ctx->cmd = copy;
    ctx->pid = pid;
    ctx->fd = rd ? io[0] : io[1];
    ctx->err_fd = er[0];
    ctx->exited = 0;
    ctx->result = 0;
    return ctx;
}

} // namespace

os_popen_ctx *os_popen_imp(bool shell, const char *cmd, const char *mode) noexcept {
    if (!cmd) {
        errno = EINVAL;
        return nullptr;
    }
    return nothrow_or_else(
        [&]() -> os_popen_ctx * {
            if (shell) {
                const char *argv[] = {"sh", "-c", cmd, nullptr};
                return popen_exec(cmd, "/bin/sh", argv, mode);
            }
            uint32_t nslots = 0;
            std::unique_ptr<char *, os_free_deleter> argv(str_cmd_split_argv(cmd, &nslots));
            if (!argv) {
                errno = ENOMEM;
                return nullptr;
            }
            if (nslots < 2 || !argv.get()[0]) {
                errno = EINVAL;
                return nullptr;
            }
            return popen_exec(cmd, argv.get()[0], argv.get(), mode);
        },
        [&] {
            errno = ENOMEM;
            return nullptr;
        });
}

os_popen_ctx *os_popen_group(const char *cmd) noexcept {
    if (!cmd) {
        errno = EINVAL;
        return nullptr;
    }
    const char *argv[] = {"sh", "-c", cmd, nullptr};
    return nothrow_or_else([&] { return popen_exec(cmd, "/bin/sh", argv, "r", true); },
                           [&] {
                               errno = ENOMEM;
                               return nullptr;
                           });
}

os_popen_ctx *os_popen(const char *cmd, const char *mode) noexcept {
    return os_popen_imp(true, cmd, mode);
}

os_popen_ctx *os_popen_argv(const char *cmd, const char *mode) noexcept {
    return os_popen_imp(false, cmd, mode);
}

os_popen_ctx *os_popen_args(const char *const *argv, const char *mode) noexcept {
    if (!argv || !argv[0]) {
        errno = EINVAL;
        return nullptr;
    }
    return nothrow_or_else(
        [&] {
            std::string text;
            for (size_t i = 0; argv[i]; i++) {
                if (i) text += ' ';
                text += argv[i];
            }
            return popen_exec(text.c_str(), argv[0], argv, mode);
        },
        [&] {
            errno = ENOMEM;
            return nullptr;
        });
}

char *os_fd_read_all(int32_t fd) noexcept {
    if (fd < 0) return nullptr;
    char *buf = nullptr;
    size_t len = 0, cap = 0;
    for (;;) {
        if (cap - len < 4096 + 1) {
            size_t ncap = cap ? cap * 2 : 8192;
            auto *n = static_cast<char *>(os_realloc(buf, ncap));
            if (!n) {
                os_free(buf);
                return nullptr;
            }
            buf = n;
            cap = ncap;
        }
        ssize_t r = read(fd, buf + len, 4096);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        len += size_t(r);
    }
    if (len == 0) {
        os_free(buf);
        return nullptr;
    }
    buf[len] = 0;
    return buf;
}

char *os_popen_read_out(os_popen_ctx *ctx) noexcept {
    return ctx ? os_fd_read_all(ctx->fd) : nullptr;
}

char *os_popen_read_err(os_popen_ctx *ctx) noexcept {
    return ctx ? os_fd_read_all(ctx->err_fd) : nullptr;
}

int32_t os_perrno_get(os_popen_ctx *ctx) noexcept {
    if (!ctx) return -1;
    if (ctx->exited) return ctx->result;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(ctx->pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        LOG2(LOG2_VERB | LOG2_ERRNO, "pal", "waitpid pid=%d error: ", ctx->pid);
        return -1;
    }
    if (r == 0) return 0;
    ctx->result = os_waitpid_status_2_eno(ctx->pid, status, ctx->cmd);
    ctx->exited = 1;
    return ctx->result;
}

int32_t os_perrno_wait(os_popen_ctx *ctx, uint32_t ms) noexcept {
    if (!ctx) return -1;
    for (uint32_t i = 0;; i++) {
        int32_t r = os_perrno_get(ctx);
        if (ctx->exited) return ctx->result;
        if (r < 0) return -1;
        if (i >= ms) break;
        os_sleep_ms(1);
    }
    log_err("pal", "waitpid pid=%d timeout_ms=%u...", ctx->pid, ms);
    return -1;
}

int32_t os_pclose(os_popen_ctx *ctx) noexcept {
    if (!ctx) return 0;
    close_fd(ctx->fd);
    close_fd(ctx->err_fd);
    int status;
    // Only a child that is still ours (not yet reaped, so its pid cannot have been reused)
    // is ended: a command that outlived its limit must not stay behind as a zombie.
    if (!ctx->exited && os_perrno_wait(ctx, 1000) < 0 && !ctx->exited &&
        waitpid(ctx->pid, &status, WNOHANG) == 0) {
        kill(ctx->pid, SIGKILL);
        while (waitpid(ctx->pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    os_free(ctx->cmd);
    os_free(ctx);
    return 0;
}
