// Serial lines: open with a line speed in raw mode, reads with a time limit, complete writes.
#pragma once

#include <cstdint>

// Opens path for reading and writing (not as the controlling terminal), blocking I/O, raw mode
// at one of the speeds 38400, 19200, 9600, 4800, 2400, 1200 or 300: the descriptor, or -1.
int32_t os_serial_open(const char *path, int32_t speed) noexcept;
// Waits at most timeout_ms for data, then reads until len bytes are in, the line ends or the
// limit runs out: the count (0 when nothing came), or -1 when the wait fails.
int32_t os_serial_read(int32_t fd, void *buf, uint32_t len, int32_t timeout_ms) noexcept;
// Writes all len bytes (waiting while the line is full): len, or -1.
int32_t os_serial_write(int32_t fd, const void *buf, uint32_t len) noexcept;
void os_serial_close(int32_t fd) noexcept;
// A pseudo-terminal pair; the name of the terminal end into name when given. 0 or -1.
int32_t os_serial_openpty(int32_t *master, int32_t *slave, char *name, uint32_t size) noexcept;

// Facilities this platform does not provide.
int32_t os_stub_fail() noexcept;
int32_t os_stub_fail2() noexcept;
