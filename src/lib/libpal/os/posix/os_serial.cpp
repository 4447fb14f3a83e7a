// Serial lines on termios: raw mode at a line speed, reads that wait with poll up to a time
// limit, writes retried until complete, and pseudo-terminal pairs for tests.

#include "libpal/os/posix/os_serial.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "libpal/comm/verr.h"
#include "liblog/log2.h"

namespace {

const struct {
    int32_t speed;
    speed_t code;
} kSpeeds[] = {
    {38400, B38400}, {19200, B19200}, {9600, B9600}, {4800, B4800},
    {2400, B2400},   {1200, B1200},   {300, B300},
};

using clock_type = std::chrono::steady_clock;

// Whole milliseconds left, rounded up so that a wait never ends before its deadline.
int remaining_ms(clock_type::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock_type::now());
    return left.count() > 0 ? int((left.count() + 999) / 1000) : 0;
}

// poll for one event, retrying interrupted waits: >0 ready, 0 time ran out, -1 failure.
int wait_for(int fd, short events, clock_type::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, remaining_ms(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 && clock_type::now() < deadline) continue;
        return r;
    }
}

} // namespace

int32_t os_serial_open(const char *path, int32_t speed) noexcept {
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        log_err("pal", "open %s error: %s\n", path, os_errno_str());
        return -1;
    }
    if (fcntl(fd, F_SETFL, 0) != 0) {
        log_err("pal", "fcntl %s error: %s\n", path, os_errno_str());
        close(fd);
        return -1;
    }
    termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        log_err("pal", "tcgetattr error: %s\n", os_errno_str());
        close(fd);
        return -1;
    }
    const speed_t *code = nullptr;
    for (auto &s : kSpeeds)
        if (s.speed == speed) code = &s.code;
    if (!code) {
        log_err("pal", "BaudRate=%d invaild\n", speed);
        close(fd);
        return -1;
    }
    // A byte channel: no line editing, echo or translation; the line's own modem lines ignored.
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    if (cfsetispeed(&tio, *code) != 0 || cfsetospeed(&tio, *code) != 0 ||
        tcsetattr(fd, TCSANOW, &tio) != 0) {
        log_err("pal", "tcsetattr %s error: %s\n", path, os_errno_str());
        close(fd);
        return -1;
    }
    return fd;
}

int32_t os_serial_read(int32_t fd, void *buf, uint32_t len, int32_t timeout_ms) noexcept {
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
    int r = wait_for(fd, POLLIN, deadline);
    if (r < 0) {
        log_err("pal", "select error: %s\n", os_errno_str());
        return -1;
    }
    if (r == 0) return 0;
    auto *p = static_cast<uint8_t *>(buf);
    uint32_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, p + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += uint32_t(n);
        // The rest must arrive within the same limit.
        if (got < len && wait_for(fd, POLLIN, deadline) <= 0) break;
    }
    return int32_t(got);
}

int32_t os_serial_write(int32_t fd, const void *buf, uint32_t len) noexcept {
    const auto *p = static_cast<const uint8_t *>(buf);
    uint32_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n >= 0) {
            done += uint32_t(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Wait until the line takes bytes again.
            pollfd pf{fd, POLLOUT, 0};
            if (poll(&pf, 1, -1) < 0 && errno != EINTR) return -1;
            continue;
        }
        return -1;
    }
    return int32_t(len);
}

void os_serial_close(int32_t fd) noexcept {
    if (fd >= 0) close(fd);
}

int32_t os_serial_openpty(int32_t *master, int32_t *slave, char *name, uint32_t size) noexcept {
    int m = -1, s = -1;
    if (!master || !slave || openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return -1;
    if (name && size) {
        if (ttyname_r(s, name, size) != 0) name[0] = 0;
    }
    fcntl(m, F_SETFD, FD_CLOEXEC);
    fcntl(s, F_SETFD, FD_CLOEXEC);
    *master = m;
    *slave = s;
    return 0;
}

int32_t os_stub_fail() noexcept {
    return -1;
}

int32_t os_stub_fail2() noexcept {
    return -1;
}
