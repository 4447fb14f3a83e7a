// Signal-safe line building: every call here is allowed inside a signal handler.
#include "libpal/os/posix/os_sig_line.h"

#include <cerrno>
#include <unistd.h>

namespace {

constexpr size_t INT64_DIGITS_MAX = 20; // 18446744073709551615
constexpr unsigned DECIMAL_BASE = 10;

} // namespace

void os_sig_line_put(os_sig_line *l, const char *s) noexcept {
    if (!s) s = "(null)";
    while (*s && l->len < sizeof l->text)
        l->text[l->len++] = *s++;
}

void os_sig_line_put_int(os_sig_line *l, int64_t v) noexcept {
    // The magnitude as unsigned, so that the most negative value needs no special case.
    uint64_t m = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
    char digits[INT64_DIGITS_MAX + 2];
    size_t n = sizeof digits;
    digits[--n] = 0;
    do {
        digits[--n] = (char)('0' + m % DECIMAL_BASE);
        m /= DECIMAL_BASE;
    } while (m);
    if (v < 0) digits[--n] = '-';
    os_sig_line_put(l, digits + n);
}

bool os_sig_line_write(const os_sig_line *l, int fd) noexcept {
    size_t off = 0;
    while (off < l->len) {
        ssize_t n = write(fd, l->text + off, l->len - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += (size_t)n;
    }
    return true;
}
