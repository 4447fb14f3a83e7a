// Reading a file whose bytes may come late or never (a FIFO nobody writes, a terminal) so that
// the wait can be ended from outside: opened without blocking (a FIFO opens at once, writer or
// not) and read in waits of at most OS_FD_WAIT_SLICE_MS; the caller's ended check is asked before
// each of them, bytes waiting or not.
#pragma once

#include <cstdint>

constexpr int32_t OS_FD_WAIT_SLICE_MS = 100;
// os_fd_read_wait: the caller's check said the wait is over.
constexpr int32_t OS_FD_READ_ENDED = -2;

// The descriptor of path opened for reading without blocking (close-on-exec), or -1 (errno).
int os_fd_open_nowait(const char *path) noexcept;
// Up to len bytes once some are there: the count, 0 at the end of the file, -1 on an error
// (errno), OS_FD_READ_ENDED once ended(user) is true, whatever is there to read.
int32_t os_fd_read_wait(int fd, void *buf, uint32_t len, bool (*ended)(void *user),
                        void *user) noexcept;
// Closes a descriptor of os_fd_open_nowait.
void os_fd_close(int fd) noexcept;
