// Console colours as terminal escapes, line input from stdin, and raw terminal mode with the
// saved settings restored when it ends.

#include "libpal/os/os_console.h"

#include <cstdarg>
#include <cstring>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {
// Escape written before coloured text: codes 2, 3, 5, 7, 8 and 9 each have their own, and every
// other code gets the default one.
const char *color_escape(uint32_t color) {
    switch (color) {
    case 2:
        return "\033[07;37m";
    case 3:
        return "\033[32m";
    case 5:
        return "\033[36m";
    case 7:
        return "\033[01;33m";
    case 8:
        return "\033[01;31m";
    case 9:
        return "\033[01;07;31m";
    default:
        return "\033[37m";
    }
}

// Settings captured by the last os_term_raw(true). saved_valid stays false until a capture
// succeeds, so a restore before then returns -1 rather than applying zeroed settings.
termios saved_attr;
bool saved_valid = false;
} // namespace

int32_t os_color_puts(FILE *fp, uint32_t color, const char *text) noexcept {
    if (!fp || !text) return 0;
    // Colour 0 writes the text bare. Any other code wraps it in its escape and a trailing reset,
    // so later output is uncoloured. Returns 0 whatever the stream does.
    if (color == 0)
        fputs(text, fp);
    else
        fprintf(fp, "%s%s%s", color_escape(color), text, "\033[0m");
    return 0;
}

int32_t os_color_printf(FILE *fp, uint32_t color, const char *fmt, ...) noexcept {
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    // Output longer than 8191 characters is cut to fit buf. A null format counts as a failure and
    // prints an empty string.
    int n = fmt ? vsnprintf(buf, sizeof(buf), fmt, ap) : -1;
    va_end(ap);
    if (n < 0) buf[0] = 0; // a failed format leaves the buffer undefined
    return os_color_puts(fp, color, buf);
}

bool os_is_terminal(FILE *fp) noexcept {
    if (!fp) return false;
    int fd = fileno(fp);
    return fd >= 0 && isatty(fd) == 1;
}

char *os_stdin_gets(char *buf, int32_t size) noexcept {
    if (!buf || size <= 0) return nullptr;
    return fgets(buf, size, stdin);
}

int32_t os_term_raw(bool on) noexcept {
    if (on) {
        if (tcgetattr(STDIN_FILENO, &saved_attr) != 0) return -1;
        saved_valid = true;
        termios raw = saved_attr;
        // Only canonical input and echo are turned off; every other setting stays as saved.
        raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
        return tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0 ? 0 : -1;
    }
    if (!saved_valid) return -1;
    return tcsetattr(STDIN_FILENO, TCSANOW, &saved_attr) == 0 ? 0 : -1;
}

void os_wait_key() noexcept {
    os_term_raw(true);
    pollfd p{STDIN_FILENO, POLLIN, 0};
    // Checks every 10 ms until input is ready or poll reports an error. The key is not read, so it
    // stays queued for the next reader.
    while (poll(&p, 1, 10) == 0) {
    }
    os_term_raw(false);
}

int32_t os_read_secret(const char *prompt, char *buf, int32_t size) noexcept {
    if (!buf || size <= 1) return -1;
    buf[0] = '\0';
    termios old{};
    bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &old) == 0;
    if (tty) {
        termios quiet = old;
        quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHOE | ECHOK | ECHONL);
        quiet.c_lflag |= ICANON;
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return -1;
        fputs(prompt ? prompt : "", stderr);
        fflush(stderr);
    }
    bool got = fgets(buf, size, stdin) != nullptr;
    if (tty) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        fputc('\n', stderr); // the typed line end was not echoed
    }
    size_t n = got ? strlen(buf) : 0;
    bool whole = n > 0 && buf[n - 1] == '\n';
    // A line with no line end is accepted only at end of input. Otherwise it did not fit, and the
    // whole buffer is wiped before returning -1.
    if (!got || (!whole && !feof(stdin))) {
        explicit_bzero(buf, (size_t)size);
        return -1;
    }
    if (whole) buf[--n] = '\0';
    if (n > 0 && buf[n - 1] == '\r') buf[--n] = '\0';
    return (int32_t)n;
}
