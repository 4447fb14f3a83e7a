// Terminal side of the line editor: raw mode, screen size, escape sequences and key decoding.
#include "libsh/le/le_term.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libsh/le/le.h"

namespace le_term {

namespace {

// Used when both window-size queries fail or report fewer than 2 rows or columns.
constexpr int DEFAULT_ROWS = 24;
constexpr int DEFAULT_COLS = 160;
// How long le_cursor_get waits for each byte of the terminal's answer.
constexpr int CURSOR_ANSWER_MS = 500;

// Filled by each resume and written back by suspend.
termios g_saved;
// Set by the SIGWINCH handler, read and cleared together by resized.
std::atomic<bool> g_resized{false};

// A pipe that wakes a key read when the console is to end (a stop signal arrives on another
// thread while the console waits for a key).
std::atomic<bool> g_stopped{false};
// Read end polled by read_byte, write end written by stop_input; both stay -1 when the pipe cannot
// be made, and read_byte then polls standard input alone.
int g_wake[2] = {-1, -1};
std::once_flag g_wake_once;

int wake_fd() {
    std::call_once(g_wake_once, [] {
        // Non-blocking, so the byte stop_input writes never makes it wait.
        if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
    });
    return g_wake[0];
}

void on_winch(int) {
    // The handler only sets the flag; the key loop asks resized later.
    g_resized.store(true);
}

// ESC [ <digit> ~ : Insert, Delete, Home, End, PgUp, PgDn by digit (0 and 1 Home too).
int32_t tilde_key(int d) {
    // Example: ESC [ 3 ~ gives n 3 and KEY_DELETE.
    switch (d) {
    case 0:
    case 1:
    case 7:
        return KEY_HOME;
    case 2:
        return KEY_INSERT;
    case 3:
        return KEY_DELETE;
    case 4:
    case 8:
        return KEY_END;
    case 5:
        return KEY_PGUP;
    case 6:
        return KEY_PGDN;
    default:
        return KEY_NONE;
    }
}

// The final letter after ESC [ or ESC O; P to S are F1 to F4.
int32_t letter_key(int c) {
    switch (c) {
    case 'A':
        return KEY_UP;
    case 'B':
        return KEY_DOWN;
    case 'C':
        return KEY_RIGHT;
    case 'D':
        return KEY_LEFT;
    case 'H':
        return KEY_HOME;
    case 'F':
        return KEY_END;
    case 'P':
        return KEY_F1;
    case 'Q':
        return KEY_F2;
    case 'R':
        return KEY_F3;
    case 'S':
        return KEY_F4;
    default:
        return KEY_NONE;
    }
}

// The rest of a sequence after ESC; KEY_NONE for an unknown one.
int32_t decode_escape() {
    // Each read_byte blocks until a byte comes, so an incomplete sequence waits for the next key.
    int32_t c = read_byte();
    if (c < 0) return KEY_EOF;
    if (c == KEY_ESC) {
        // ESC ESC <sequence>: the Alt variant of that key.
        int32_t k = decode_escape();
        // KEY_EOF and KEY_NONE are negative and pass through without KEY_ALT; ESC ESC [ A gives
        // KEY_UP | KEY_ALT.
        return k >= 0 ? (k | KEY_ALT) : k;
    }
    if (c == 'O') {
        int32_t l = read_byte();
        if (l < 0) return KEY_EOF;
        return letter_key(l);
    }
    // Any other byte after ESC is Alt plus that byte (ESC b gives 'b' | KEY_ALT); both 127 and 8
    // become Alt plus Backspace.
    if (c != '[') return (c == KEY_BACKSPACE || c == 8) ? (KEY_BACKSPACE | KEY_ALT) : (c | KEY_ALT);
    int32_t d = read_byte();
    if (d < 0) return KEY_EOF;
    if (d == '[') {
        // Console F1 to F5: ESC [ [ A .. E.
        int32_t l = read_byte();
        if (l < 'A' || l > 'E') return l < 0 ? KEY_EOF : KEY_NONE;
        // The key codes F1 to F5 are consecutive, so ESC [ [ C gives KEY_F1 + 2, KEY_F3.
        return KEY_F1 + (l - 'A');
    }
    if (d >= '0' && d <= '9') {
        int n = d - '0';
        int32_t t = read_byte();
        // Digits accumulate: ESC [ 1 2 ~ gives n 12 and so KEY_F2.
        while (t >= '0' && t <= '9') {
            n = n * 10 + (t - '0');
            t = read_byte();
        }
        if (t == '~') {
            if (n >= 11 && n <= 14) return KEY_F1 + (n - 11);
            if (n == 15) return KEY_F5;
            return tilde_key(n);
        }
        if (t == ';') {
            // ESC [ 1 ; 5 X (Ctrl) or ; 3 X (Alt); also ESC [ 3 ; 5 ~.
            int32_t m = read_byte();
            int32_t l = read_byte();
            if (m < 0 || l < 0) return KEY_EOF;
            // The modifier is read as a single byte; only '5' and '3' are recognised, any other
            // gives the bare key.
            int32_t k = (l == '~') ? tilde_key(n) : letter_key(l);
            if (k == KEY_NONE) return k;
            if (m == '5') return k | KEY_CTRL;
            if (m == '3') return k | KEY_ALT;
            return k;
        }
        return t < 0 ? KEY_EOF : KEY_NONE;
    }
    return letter_key(d);
}

} // namespace

raw_mode::raw_mode() {
    resume();
}

raw_mode::~raw_mode() {
    // Settings are written back only when resume could read them.
    if (ok) suspend();
}

void raw_mode::resume() {
    if (tcgetattr(STDIN_FILENO, &g_saved) != 0) {
        perror("tcgetattr");
        ok = false;
        return;
    }
    termios raw = g_saved;
    // With ICRNL off Enter arrives as '\r'; with ISIG off below, Ctrl-C arrives as byte 3 rather
    // than a signal.
    raw.c_iflag &= ~(tcflag_t)(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_lflag &= ~(tcflag_t)(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cflag |= CS8;
    // read returns as soon as one byte is there, with no timer.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSADRAIN lets queued output finish before the mode changes.
    if (tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) != 0) perror("tcsetattr");
    ok = true;
}

void raw_mode::suspend() {
    if (tcsetattr(STDIN_FILENO, TCSADRAIN, &g_saved) != 0) perror("tcsetattr");
}

bool is_tty() noexcept {
    return isatty(STDIN_FILENO) == 1;
}

bool dumb() noexcept {
    // Input that is no terminal counts as dumb; an unset TERM does not.
    if (!is_tty()) return true;
    const char *t = getenv("TERM");
    if (!t) return false;
    return strcasecmp(t, "dumb") == 0 || strcasecmp(t, "cons25") == 0 ||
           strcasecmp(t, "emacs") == 0;
}

void screen_size(int *rows, int *cols) noexcept {
    winsize ws{};
    int r = 0, c = 0;
    // Standard output is asked first, then standard input, so one redirected stream still gives
    // the size.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 || ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) == 0) {
        r = ws.ws_row;
        c = ws.ws_col;
    }
    *rows = r < 2 ? DEFAULT_ROWS : r;
    *cols = c < 2 ? DEFAULT_COLS : c;
}

bool resized() noexcept {
    // Reading and clearing in one step keeps a change that lands in between from being lost.
    return g_resized.exchange(false);
}

void watch_resize() noexcept {
    struct sigaction sa {};
    sa.sa_handler = on_winch;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGWINCH, &sa, nullptr);
}

int32_t read_byte() noexcept {
    unsigned char b;
    const int wake = wake_fd();
    for (;;) {
        // Checked before each poll, so a stop that came before the read ends it without waiting.
        if (g_stopped.load()) return -1;
        pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {wake, POLLIN, 0}};
        int n = poll(p, wake >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR) continue;
        // The wake byte is never drained, so after a stop every later poll returns at once with
        // -1.
        if (n < 0 || (wake >= 0 && p[1].revents != 0)) return -1;
        ssize_t got = read(STDIN_FILENO, &b, 1);
        if (got == 1) return b;
        // EINTR and EAGAIN go back to poll rather than end the input.
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return -1;
    }
}

void stop_input() noexcept {
    const int wake = wake_fd();
    // The flag is set before the byte is written, so a woken or later read_byte sees it.
    g_stopped.store(true);
    if (wake >= 0) {
        const char b = 1;
        ssize_t n = write(g_wake[1], &b, 1);
        (void)n;
    }
}

bool input_stopped() noexcept {
    return g_stopped.load();
}

int32_t read_key() noexcept {
    int32_t c = read_byte();
    if (c < 0) return KEY_EOF;
    if (c == KEY_ESC) return decode_escape();
    // Ctrl-H is treated as Backspace, like 127.
    if (c == 8) return KEY_BACKSPACE;
    return c;
}

void out(const char *s) noexcept {
    size_t len = strlen(s);
    // Partial writes are continued from where they stopped; an error or a zero write drops the
    // rest.
    while (len > 0) {
        ssize_t n = write(STDOUT_FILENO, s, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        s += n;
        len -= (size_t)n;
    }
}

void out(const std::string &s) noexcept {
    out(s.c_str());
}

} // namespace le_term

using le_term::out;

void le_clear_screen() noexcept {
    out("\033[H\033[2J");
}

namespace {
void cursor_move(char dir, int n) {
    // A count of zero or less writes nothing.
    if (n <= 0) return;
    char b[32];
    snprintf(b, sizeof b, "\033[%d%c", n, dir);
    out(b);
}
} // namespace

void le_cursor_up(int n) noexcept {
    cursor_move('A', n);
}
void le_cursor_down(int n) noexcept {
    cursor_move('B', n);
}
void le_cursor_forward(int n) noexcept {
    cursor_move('C', n);
}
void le_cursor_back(int n) noexcept {
    cursor_move('D', n);
}

void le_cursor_goto(int row, int col) noexcept {
    char b[48];
    // Rows and columns are zero-based here, one-based on the terminal: (0, 0) becomes ESC [ 1 ; 1
    // H.
    snprintf(b, sizeof b, "\033[%d;%dH", row + 1, col + 1);
    out(b);
}

void le_cursor_show(bool on) noexcept {
    out(on ? "\033[?25h" : "\033[?25l");
}

int le_cursor_get(int *row, int *col) noexcept {
    // Asks the terminal for the cursor position; the answer ESC [ row ; col R comes back on
    // standard input.
    out("\033[6n");
    char b[32] = {0};
    size_t k = 0;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    // Each byte must come within CURSOR_ANSWER_MS; reading ends at 'R', at a full buffer or at a
    // timeout.
    while (k < sizeof b - 1 && poll(&p, 1, le_term::CURSOR_ANSWER_MS) == 1) {
        int32_t c = le_term::read_byte();
        if (c < 0) break;
        b[k++] = (char)c;
        if (c == 'R') break;
    }
    int r = 0, c = 0;
    // A missing or malformed answer gives -1 and leaves row and col unchanged.
    if (sscanf(b, "\33[%d;%dR", &r, &c) != 2) return -1;
    *row = r - 1;
    *col = c - 1;
    return 0;
}

void le_color_text(uint32_t color, char *o, size_t size) noexcept {
    // Color 0 is the reset of all attributes.
    if (color == 0) {
        snprintf(o, size, "\033[m");
        return;
    }
    o[0] = 0;
    size_t len = 0;
    auto add = [&](int sgr) {
        int n = snprintf(o + len, size - len, "\033[%dm", sgr);
        // A sequence that does not fit is left out, keeping those before it.
        if (n > 0 && (size_t)n < size - len) len += (size_t)n;
    };
    // Foreground in the low seven bits, background in bits 8 to 14; zero means none.
    uint32_t fg = color & 0x7f;
    uint32_t bg = (color >> 8) & 0x7f;
    // fg 2 gives 31, or 91 with LE_COLOR_BRIGHT.
    if (fg) add((int)((color & LE_COLOR_BRIGHT) ? 89 + fg : 29 + fg));
    // bg 2 gives 41, or 101 with LE_COLOR_BG_BRIGHT.
    if (bg) add((int)((color & LE_COLOR_BG_BRIGHT) ? 99 + bg : 39 + bg));
    if (color & LE_COLOR_UNDERLINE) add(4);
}

void le_color_set(uint32_t color) noexcept {
    char b[64];
    le_color_text(color, b, sizeof b);
    out(b);
}

void le_erase_down() noexcept {
    out("\033[J");
}
