// The named-pipe server: the private fifo directory, the fifos made and checked, the wait for
// a client, and reads and writes on the pair.

#include "libpal/os/posix/name_pipe_srv.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "libpal/comm/verr.h"
#include "libpal/env/os_mem.h"
#include "liblog/log2.h"

namespace {

// Pause between attempts to find the client's reader: a fifo reports no reader arriving, so
// the connect looks again in short slices until its limit.
constexpr int kConnectSliceMs = 5;

std::mutex dir_mx;
std::string custom_dir;
std::string current_dir;

std::string default_dir() {
    uid_t uid = geteuid();
    if (uid == 0) return "/run/ktbd";
    return "/tmp/ktbd-" + std::to_string(uid);
}

// The directory exists (made 0700 when missing) and only its owner, this user, can use it.
bool usable_dir(const std::string &d) {
    if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
        log_err("pal", "mkdir [%s] error: %s\n", d.c_str(), os_errno_str());
        return false;
    }
    struct stat st;
    if (lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        log_err("pal", "pipe directory [%s] is not private to this user\n", d.c_str());
        return false;
    }
    return true;
}

// The fifo exists as a fifo of this user (made 0600 when missing).
bool usable_fifo(const char *path) {
    if (mkfifo(path, 0600) != 0 && errno != EEXIST) {
        log_err("pal", "mkfifo [%s] error: %s\n", path, os_errno_str());
        return false;
    }
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
        log_err("pal", "[%s] is not a fifo of this user\n", path);
        return false;
    }
    return true;
}

char *dup_text(const char *s) {
    size_t n = strlen(s) + 1;
    auto *p = static_cast<char *>(os_malloc(n));
    if (p) memcpy(p, s, n);
    return p;
}

void close_fd(int32_t *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

bool set_blocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
}

} // namespace

const char *os_name_pipe_dir() noexcept {
    std::lock_guard<std::mutex> g(dir_mx);
    current_dir = custom_dir.empty() ? default_dir() : custom_dir;
    if (!usable_dir(current_dir)) return nullptr;
    return current_dir.c_str();
}

void os_name_pipe_set_dir(const char *dir) noexcept {
    std::lock_guard<std::mutex> g(dir_mx);
    custom_dir = dir ? dir : "";
}

bool os_name_pipe_path(const char *name, int which, char *out, uint32_t size) noexcept {
    // A name is one path component: it cannot reach outside the pipe directory.
    if (!name || !*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    // The directory is copied under the lock: another thread may rebuild the shared text.
    std::string dir;
    {
        std::lock_guard<std::mutex> g(dir_mx);
        dir = custom_dir.empty() ? default_dir() : custom_dir;
    }
    if (!usable_dir(dir)) return false;
    int n = snprintf(out, size, "%s/%s_%d", dir.c_str(), name, which);
    return n > 0 && uint32_t(n) < size;
}

npipe_srv *os_name_pipe_srv_open(const char *name) noexcept {
    char p0[OS_NAME_PIPE_PATH_MAX], p1[OS_NAME_PIPE_PATH_MAX];
    if (!os_name_pipe_path(name, 0, p0, sizeof p0) || !os_name_pipe_path(name, 1, p1, sizeof p1))
        return nullptr;
    if (!usable_fifo(p0) || !usable_fifo(p1)) return nullptr;
    auto *s = static_cast<npipe_srv *>(os_calloc(1, sizeof(npipe_srv)));
    if (!s) return nullptr;
    s->fd0 = s->fd1 = -1;
    s->path0 = dup_text(p0);
    s->path1 = dup_text(p1);
    if (!s->path0 || !s->path1) {
        os_name_pipe_srv_close(s);
        return nullptr;
    }
    return s;
}

bool os_name_pipe_srv_connect(npipe_srv *srv, int32_t timeout_ms) noexcept {
    if (!srv) return false;
    if (srv->fd0 >= 0 && srv->fd1 >= 0 && !srv->left) return true;
    // The new read end opens at once without blocking, so a client's open of its write end
    // completes; the client is there once its read end of "_1" is. The ends of the client that
    // left are closed only then: a new client that opened the fifos in between writes into the
    // same fifo and waits for a writer that is still there.
    int fd0 = open(srv->path0, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd0 < 0) {
        log_err("pal", "open [%s] error: %s\n", srv->path0, os_errno_str());
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int fd1;
    for (;;) {
        fd1 = open(srv->path1, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd1 >= 0) break;
        if (errno != ENXIO) {
            log_err("pal", "open [%s] error: %s\n", srv->path1, os_errno_str());
            close(fd0);
            return false;
        }
        auto now = std::chrono::steady_clock::now();
        if (timeout_ms >= 0 && now >= deadline) {
            close(fd0);
            return false;
        }
        auto slice = std::chrono::milliseconds(kConnectSliceMs);
        if (timeout_ms >= 0)
            slice = std::min(slice, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - now + std::chrono::milliseconds(1)));
        std::this_thread::sleep_for(slice);
    }
    if (!set_blocking(fd0) || !set_blocking(fd1)) {
        log_err("pal", "fcntl [%s] error: %s\n", srv->path0, os_errno_str());
        close(fd0);
        close(fd1);
        return false;
    }
    if (srv->fd1 >= 0) {
        // A reply the last client left unread stays in the fifo while its writer is open: it
        // is dropped before the new client asks anything.
        int drain = open(srv->path1, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (drain >= 0) {
            char sink[512];
            while (read(drain, sink, sizeof sink) > 0) {
            }
            close(drain);
        }
    }
    close_fd(&srv->fd0);
    close_fd(&srv->fd1);
    srv->fd0 = fd0;
    srv->fd1 = fd1;
    srv->left = false;
    return true;
}

int32_t os_name_pipe_srv_wait_connect(npipe_srv *srv) noexcept {
    return os_name_pipe_srv_connect(srv, -1) ? 0 : -1;
}

int32_t os_name_pipe_srv_read(npipe_srv *srv, void *buf, uint32_t len) noexcept {
    if (!srv || srv->fd0 < 0 || srv->left) {
        errno = ENOTCONN;
        return -1;
    }
    ssize_t n;
    do
        n = read(srv->fd0, buf, len);
    while (n < 0 && errno == EINTR);
    // The client left: end of stream once, then the server end waits for the next client.
    if (n == 0 && len > 0) srv->left = true;
    return int32_t(n);
}

int32_t os_name_pipe_srv_write(npipe_srv *srv, const void *buf, uint32_t len) noexcept {
    if (!srv || srv->fd1 < 0 || srv->left) {
        errno = ENOTCONN;
        return -1;
    }
    ssize_t n;
    do
        n = write(srv->fd1, buf, len);
    while (n < 0 && errno == EINTR);
    return int32_t(n);
}

int32_t os_name_pipe_srv_check(npipe_srv *) noexcept {
    return 0;
}

int32_t os_name_pipe_srv_flush(npipe_srv *) noexcept {
    return -1;
}

int32_t os_name_pipe_srv_close(npipe_srv *srv) noexcept {
    if (!srv) return 0;
    close_fd(&srv->fd0);
    close_fd(&srv->fd1);
    os_free(srv->path0);
    os_free(srv->path1);
    os_free(srv);
    return 0;
}
