// Inside the line editor: terminal modes, screen size, key codes and key reading.
#pragma once

#include <cstdint>
#include <string>

namespace le_term {

// Key codes above the byte range; the Alt variant adds KEY_ALT, the Ctrl variant KEY_CTRL.
enum : int32_t {
    KEY_NONE = -1,
    KEY_EOF = -2,
    KEY_ESC = 27,
    KEY_BACKSPACE = 127,
    KEY_UP = 0x100,
    KEY_DOWN,
    KEY_RIGHT,
    KEY_LEFT,
    KEY_HOME,
    KEY_END,
    KEY_INSERT,
    KEY_DELETE,
    KEY_PGUP,
    KEY_PGDN,
    KEY_F1,
    KEY_F2,
    KEY_F3,
    KEY_F4,
    KEY_F5,
    KEY_ALT = 0x1000,
    KEY_CTRL = 0x2000,
};

constexpr int32_t ctrl(char c) {
    return c & 0x1f;
}

// Raw mode (no echo, no canonical input, no signal keys) on standard input for the scope.
struct raw_mode {
    raw_mode();
    ~raw_mode();
    void suspend(); // back to the saved settings
    void resume();
    bool ok = false;
};

// Ends key reading for good: the read waiting now and every later one give -1 (end of input).
// Safe from any thread.
void stop_input() noexcept;
// True once stop_input was called.
bool input_stopped() noexcept;
bool is_tty() noexcept;
// True when standard input is no terminal or TERM names a terminal without the sequences.
bool dumb() noexcept;
void screen_size(int *rows, int *cols) noexcept;
// A window-size change happened since the last call.
bool resized() noexcept;
void watch_resize() noexcept;

// One decoded key; KEY_EOF at the end of input.
int32_t read_key() noexcept;
// The raw byte (keyboard debugging); -1 at the end of input.
int32_t read_byte() noexcept;

void out(const std::string &s) noexcept;
void out(const char *s) noexcept;

} // namespace le_term
