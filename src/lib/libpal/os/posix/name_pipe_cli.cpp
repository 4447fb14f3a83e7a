// The named-pipe client: opens the pair's two fifos, writes requests and reads replies, and
// sees the server leaving as the end of the stream.

#include "libpal/os/posix/name_pipe_cli.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "libpal/comm/verr.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/posix/name_pipe_srv.h"
#include "liblog/log2.h"

// Fifo 0 is the one the client writes, fifo 1 the one it reads; each blocking open waits until the
// other side opens that fifo. O_NOFOLLOW refuses a symbolic link at either path.
npipe_cli *os_name_pipe_cli_open(const char *name) noexcept {
    char p0[OS_NAME_PIPE_PATH_MAX], p1[OS_NAME_PIPE_PATH_MAX];
    if (!os_name_pipe_path(name, 0, p0, sizeof p0) || !os_name_pipe_path(name, 1, p1, sizeof p1))
        return nullptr;
    int fd0 = open(p0, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd0 < 0) {
        log_dbg("pal", "open [%s] error: %s\n", p0, os_errno_str());
        return nullptr;
    }
    int fd1 = open(p1, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd1 < 0) {
        log_dbg("pal", "open [%s] error: %s\n", p1, os_errno_str());
        close(fd0);
        return nullptr;
    }
    // Both descriptors are closed when the allocation fails, so a NULL return never leaves one
    // open.
    auto *c = static_cast<npipe_cli *>(os_calloc(1, sizeof(npipe_cli)));
    if (!c) {
        close(fd0);
        close(fd1);
        return nullptr;
    }
    c->fd0 = fd0;
    c->fd1 = fd1;
    return c;
}

int32_t os_name_pipe_cli_read(npipe_cli *cli, void *buf, uint32_t len) noexcept {
    // After the server left, fd1 is -1 and later reads fail with ENOTCONN instead of returning 0
    // again.
    if (!cli || cli->fd1 < 0) {
        errno = ENOTCONN;
        return -1;
    }
    ssize_t n;
    // Retried when a signal interrupts the read; other errors return -1 with errno set.
    do
        n = read(cli->fd1, buf, len);
    while (n < 0 && errno == EINTR);
    // A read of zero bytes that returns 0 is not taken as the server leaving.
    if (n == 0 && len > 0) {
        // The server left: end of stream once.
        close(cli->fd1);
        cli->fd1 = -1;
    }
    return int32_t(n);
}

int32_t os_name_pipe_cli_write(npipe_cli *cli, const void *buf, uint32_t len) noexcept {
    if (!cli || cli->fd0 < 0) {
        errno = ENOTCONN;
        return -1;
    }
    ssize_t n;
    // A write may be partial; the count written is returned as it is.
    do
        n = write(cli->fd0, buf, len);
    while (n < 0 && errno == EINTR);
    return int32_t(n);
}

// NULL is accepted; a read end already closed at end of stream is skipped.
int32_t os_name_pipe_cli_close(npipe_cli *cli) noexcept {
    if (!cli) return 0;
    if (cli->fd0 >= 0) close(cli->fd0);
    if (cli->fd1 >= 0) close(cli->fd1);
    os_free(cli);
    return 0;
}
