// The console's line editor: one line from a terminal with a coloured prompt, in-line editing,
// a cut buffer, a history of 256 lines with pattern search, completion through a callback and
// paged listings. Without a terminal (or with TERM dumb, cons25 or emacs) a plain line is read.
// State is process-wide and used by the console thread only.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    LE_CAND_MAX = 1024,
    LE_WORD_SIZE = 64,
    LE_HELP_SIZE = 256,
    LE_HINT_SIZE = 128,
    LE_HISTORY_MAX = 256,
    LE_LINE_SIZE = 4096,
    LE_DELIM_SIZE = 64,
};

// Colour words: bits 0-6 foreground (1 black .. 8 white), bit 7 bright, bits 8-14 background,
// bit 15 bright background, bit 16 underline; 0 resets.
enum : uint32_t {
    LE_COLOR_BRIGHT = 0x80,
    LE_COLOR_BG_BRIGHT = 0x8000,
    LE_COLOR_UNDERLINE = 0x10000,
    LE_COLOR_PROMPT = 131, // bright green
    LE_COLOR_CMD = 132,    // bright yellow
    LE_COLOR_CMD2 = 135,   // bright cyan
    LE_COLOR_VALUE = 134,  // bright magenta
};

struct le_candidate {
    char word[LE_WORD_SIZE];
    uint32_t color;
    char help[LE_HELP_SIZE];
    uint32_t help_color;
};

struct le_cand_list {
    uint32_t count;
    le_candidate items[LE_CAND_MAX];
    char hint[LE_HINT_SIZE];
    uint32_t hint_color;
};

typedef void (*le_complete_fn)(const char *line, le_cand_list *list);

// The line into buf (at most size - 1 characters), or NULL: Ctrl-G, Ctrl-D on an empty line,
// or the end of input or Ctrl-C (le_input_ended then tells so).
char *le_readline(const char *prompt, char *buf, size_t size) noexcept;
// The same, starting with buf's current text as the line.
char *le_readline_edit(const char *prompt, char *buf, size_t size) noexcept;
// True once standard input has reached its end.
bool le_input_ended() noexcept;
// Ends the console's input from any thread (a stop signal): a waiting read returns as at the
// end of input, the terminal's mode is restored and later reads return at once.
void le_stop_input() noexcept;

void le_set_completion(le_complete_fn fn) noexcept;
// Appends a candidate (ignored beyond LE_CAND_MAX); 0 or -1.
int le_add_candidate(le_cand_list *list, const char *word, uint32_t color, const char *help,
                     uint32_t help_color) noexcept;
int le_add_word(le_cand_list *list, const char *word, const char *help) noexcept;
void le_set_hint(le_cand_list *list, const char *text, uint32_t color) noexcept;
void le_set_prompt_color(uint32_t color) noexcept;
void le_set_delimiters(const char *text) noexcept;
// Paging of listings on or off; whether it was on.
bool le_paging(bool on) noexcept;
// Runs when Ctrl-C is typed (the orderly stop); the read then returns none and the input has
// ended (le_input_ended).
void le_set_interrupt_proc(void (*proc)()) noexcept;

void le_history_show() noexcept;
void le_history_clear() noexcept;
// Adds a line as the newest entry (not when empty, "history" or equal to the newest).
void le_history_add(const char *line) noexcept;
// Number of entries, and entry i (0 the oldest) or NULL.
uint32_t le_history_count() noexcept;
const char *le_history_get(uint32_t i) noexcept;
int le_history_save(const char *path) noexcept;
int le_history_load(const char *path) noexcept;

// Terminal operations (escape sequences on standard output).
void le_clear_screen() noexcept;
void le_cursor_up(int n) noexcept;
void le_cursor_down(int n) noexcept;
void le_cursor_forward(int n) noexcept;
void le_cursor_back(int n) noexcept;
void le_cursor_goto(int row, int col) noexcept; // 0-based
void le_cursor_show(bool on) noexcept;
// The cursor's 0-based position from the terminal's answer; 0 or -1.
int le_cursor_get(int *row, int *col) noexcept;
void le_color_set(uint32_t color) noexcept;
void le_erase_down() noexcept;
// SGR text of a colour word into out (at least 48 bytes).
void le_color_text(uint32_t color, char *out, size_t size) noexcept;
