// Reads that wait in slices, so that the reader's owner can end them.

#include "libpal/os/posix/os_fd_wait.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

int os_fd_open_nowait(const char *path) noexcept {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

int32_t os_fd_read_wait(int fd, void *buf, uint32_t len, bool (*ended)(void *user),
                        void *user) noexcept {
    for (;;) {
        // Asked before every read: a writer that never lets the descriptor be empty must not
        // keep the wait from its end.
        if (ended && ended(user)) return OS_FD_READ_ENDED;
        // A FIFO that no writer has opened yet reports nothing here (its read would say "end"):
        // it is read only once a writer's bytes or its close are there.
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, OS_FD_WAIT_SLICE_MS);
        if (r < 0 && errno != EINTR) return -1;
        if (r > 0) {
            const ssize_t n = read(fd, buf, len);
            if (n >= 0) return (int32_t)n;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        }
    }
}

void os_fd_close(int fd) noexcept {
    if (fd >= 0) close(fd);
}
