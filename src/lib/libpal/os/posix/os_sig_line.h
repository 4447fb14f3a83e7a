// A line built and written inside a signal handler: fixed storage and write(2) only, no
// allocation, no lock, no formatting routine of the C library, so that it works even when the
// interrupted code holds the allocator's or the logger's lock.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t OS_SIG_LINE_SIZE = 512; // text past it is cut

struct os_sig_line {
    char text[OS_SIG_LINE_SIZE];
    size_t len;
};

void os_sig_line_put(os_sig_line *l, const char *s) noexcept;
void os_sig_line_put_int(os_sig_line *l, int64_t v) noexcept;
// Writes the whole line to fd, going on after a partial write or an interruption; false when
// the descriptor refuses it.
bool os_sig_line_write(const os_sig_line *l, int fd) noexcept;
