// The line editor proper: the edit loop, its key bindings, completion, history browsing and
// search, paging and the plain-line fallback.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libsh/le/le.h"
#include "libsh/le/le_internal.h"
#include "libsh/le/le_term.h"
#include "liblog/log2.h"

using namespace le_term;

namespace {

// Word motions, word cuts and case changes stop at these characters; le_set_delimiters falls back
// to them when given NULL.
constexpr const char *DEFAULT_DELIMS = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
constexpr const char *PAGE_PROMPT = "*** Press <Space> or <Enter> to continue . . .";
constexpr const char *SEARCH_PROMPT = "Input Patterns <F1> help: ";
constexpr const char *HISTORY_ID_PROMPT = "Input history id: ";
// Longest id the history search's id prompt accepts; it is the id editor's max.
constexpr size_t HISTORY_ID_MAX = 7;
// Patterns beyond the sixteenth in a search line are dropped without notice.
constexpr size_t SEARCH_PATTERNS_MAX = 16;
// Spaces added to the widest candidate to give the width of each column in a listing.
constexpr int COLUMN_GAP = 4;
constexpr int KEY_DEBUG = 0x1e; // Ctrl-^

// While unset, Tab and Alt-= do nothing.
le_complete_fn g_complete = nullptr;
uint32_t g_prompt_color = 0;
std::string g_delims = DEFAULT_DELIMS;
// Otherwise the number of screen lines printed on the current page; le_page_begin resets it to 0
// only while paging is on.
int g_page_count = -1; // -1: paging off
// Set by the end of input, by Ctrl-C and by a failed plain read. Nothing in this file clears it,
// so once set every later edit loop returns false at its first check.
bool g_input_ended = false;
void (*g_interrupt)() = nullptr;
// The cut buffer is shared by every edit and nested editor. It is replaced only by a non-empty
// cut, and a paste inserts only as much as the line still has room for.
std::string g_cut;

// Shown by F1 through print_lines, so it is paged like other listings.
const char *const HELP_TEXT[] = {
    "Misc Commands",
    "  F1                 Show this help",
    "  Ctrl-^             Enter keyboard debugging mode",
    "Move Commands",
    "  Ctrl-B, Left       Move back a character",
    "  Ctrl-F, Right      Move forward a character",
    "  Up, Down           Move between the screen lines of a wrapped line",
    "  Alt-B, ESC+Left    Move back a word (also Ctrl-Left, Alt-Left)",
    "  Alt-F, ESC+Right   Move forward a word (also Ctrl-Right, Alt-Right)",
    "  Ctrl-A, Home       Move to the start of the line",
    "  Ctrl-E, End        Move to the end of the line",
    "  Ctrl-L             Clear the screen and redraw the line",
    "Edit Commands",
    "  Ctrl-H, Backspace  Delete the character before the cursor",
    "  Ctrl-D, Delete     Delete the character under the cursor",
    "  Alt-U              Upper-case the current or following word",
    "  Alt-L              Lower-case the current or following word",
    "  Alt-C              Capitalise the current or following word",
    "  Alt-\\              Delete the white space around the cursor",
    "  Ctrl-T             Transpose the characters before and under the cursor",
    "Cut&Paste Commands",
    "  Ctrl-K, ESC+End    Cut to the end of the line (also Ctrl-End, Alt-End)",
    "  Ctrl-U, ESC+Home   Cut to the start of the line (also Ctrl-Home, Alt-Home)",
    "  Ctrl-X             Cut the whole line",
    "  Alt-Backspace      Cut the word to the left (also ESC+Backspace)",
    "  Alt-D, ESC+Delete  Cut the following word (also Alt-Delete, Ctrl-Delete)",
    "  Ctrl-W             Cut to the left up to white space",
    "  Ctrl-Y, Ctrl-V     Paste the last cut text (also Insert)",
    "Complete Commands",
    "  TAB, Ctrl-I        Complete the word",
    "  Alt-=, Alt-?       List the possible completions",
    "History Commands",
    "  Ctrl-P, Up         Fetch the previous line",
    "  Ctrl-N, Down       Fetch the next line",
    "  Alt-<, PgUp        Fetch the first line",
    "  Alt->, PgDn        Back to the line being typed",
    "  Ctrl-R, Ctrl-S     Search the history",
    "  F4                 Search the history with the current input",
    "  F2                 Show the history",
    "  F3                 Clear the history",
    "Control Commands",
    "  Enter, Ctrl-J      Accept the line (also Ctrl-M)",
    "  Ctrl-G             Abort the line",
    "  Ctrl-D             End the input on an empty line",
    "  Alt-R              Revert the line to its state when editing began",
    "  Ctrl-Z             Suspend the program",
    "  Ctrl-C             End the program",
    "",
    "Alt-<key> can also be typed as ESC followed by <key>.",
    "A line longer than the screen wraps over several screen lines.",
};

// Shown instead of HELP_TEXT when F1 is pressed at the search-pattern prompt.
const char *const SEARCH_HELP[] = {
    "Patterns are separated by blanks and matched without regard to case:",
    "  word        the line includes the word",
    "  -word       the line does not include the word",
    "  \"a phrase\"  the line includes the phrase",
    "  -\"phrase\"   the line does not include the phrase",
    "At most 16 patterns.",
};

// The console's screen is shared with log lines of other threads: the editor draws its line
// and the logger writes a line under this lock, and while a line is being edited the logger's
// line goes above it: the input line is cleared, the log line written, the prompt and the
// text drawn again.
std::mutex g_screen_mx;
// text holds the whole string redraw last wrote: a carriage return, an erase-down, the prompt, the
// line and the cursor moves. Writing it again from the prompt's screen line restores both the line
// and the cursor.
struct drawn_line {
    bool on = false;    // a line is being edited on the screen
    int cursor_row = 0; // screen line of the cursor below the prompt's line
    std::string text;   // draws the line from the start of the prompt's screen line
};
// It is read and written only while g_screen_mx is held.
drawn_line g_drawn; // under g_screen_mx

// This is the log writer installed by read_imp. For example, with the cursor on the third screen
// line of a wrapped input (cursor_row 2), it moves up 2 rows, erases from the prompt's line down,
// writes the log text, then replays the saved drawing below it. The replay leaves the cursor back
// on row 2, so g_drawn stays correct without an update.
void console_line(const char *text, size_t len) {
    std::lock_guard<std::mutex> g(g_screen_mx);
    // Standard error elsewhere than the terminal leaves the line alone.
    bool around = g_drawn.on && isatty(STDERR_FILENO) == 1;
    if (around) {
        std::string o;
        // The cursor is moved up to the prompt's screen line first, so that the erase removes
        // every wrapped row of the input.
        if (g_drawn.cursor_row > 0) o += "\033[" + std::to_string(g_drawn.cursor_row) + "A";
        o += "\r\033[J";
        out(o);
    }
    fwrite(text, 1, len, stderr);
    // Without a line feed, the redrawn prompt would continue the log line on the same screen line.
    if (around && (len == 0 || text[len - 1] != '\n')) fputc('\n', stderr);
    fflush(stderr);
    if (around) out(g_drawn.text);
}

// Ends the drawn line's claim on the screen: what is written next is no longer redrawn after
// a log line.
void screen_release() {
    // Used before ^C is echoed and before the screen is cleared. After that, a log line does not
    // replay a prompt that no longer stands there.
    std::lock_guard<std::mutex> g(g_screen_mx);
    g_drawn.on = false;
}

// NUL also counts as a delimiter; g_delims is always built from a C string and so never contains
// it.
bool is_delim(char c) {
    return g_delims.find(c) != std::string::npos || c == 0;
}

// Every byte counts as one screen column; all the row and column arithmetic below rests on this
// count.
int visible_len(const std::string &s) {
    return (int)s.size();
}

// The edit state of one line.
struct editor {
    // Written before the text on every redraw. Its byte count is the column where the text starts.
    std::string prompt;
    std::string line;
    std::string orig; // for Alt-R
    // A byte index into line, from 0 to line.size().
    size_t pos = 0;
    // read_imp lowers this to the caller's buffer size - 1, and the history id editor to
    // HISTORY_ID_MAX. insert, set_line and complete never let line grow past it.
    size_t max = LE_LINE_SIZE - 1;
    // These are defaults until size() asks the terminal.
    int rows = 24, cols = 160;
    int cursor_row = 0; // screen line of the cursor below the prompt's line
    // Nested editors get the outer editor's raw mode, so Ctrl-Z and Ctrl-C suspend the one
    // terminal mode in effect.
    raw_mode *raw = nullptr;
    int hist = -1; // index into the history while browsing, -1 on the typed line
    // The line being typed, saved when history browsing starts; it is restored when browsing moves
    // past the newest entry or on Alt-> or PgDn.
    std::string typed;

    void size() { screen_size(&rows, &cols); }

    // Builds the whole drawing in one string, then writes it under the screen lock, preceded by a
    // move up from the previous cursor row. For example, with cols 80, a 2-byte prompt, a 100-byte
    // line and pos 10: end is 102 and at is 12. now_row is 1 and row is 0, so the string ends with
    // one row up, a carriage return and 12 columns right.
    void redraw() {
        std::string o;
        char color[64];
        le_color_text(g_prompt_color, color, sizeof color);
        o += "\r";
        o += "\033[J";
        if (g_prompt_color) o += color;
        o += prompt;
        if (g_prompt_color) o += "\033[m";
        o += line;
        int plen = visible_len(prompt);
        int end = plen + (int)line.size();
        int at = plen + (int)pos;
        // At the very end of a full screen line the terminal waits at the margin: step down,
        // so that the cursor stands on the row end / cols.
        if (end > 0 && end % cols == 0) o += "\r\n";
        int now_row = end / cols;
        int row = at / cols;
        int col = at % cols;
        if (now_row > row) o += "\033[" + std::to_string(now_row - row) + "A";
        o += "\r";
        if (col > 0) o += "\033[" + std::to_string(col) + "C";
        // The lock covers the output and the g_drawn update together, so a log line never sees a
        // half-written drawing or a stale saved one.
        std::lock_guard<std::mutex> g(g_screen_mx);
        // The previous cursor_row brings the cursor back to the prompt's screen line before the
        // drawing's own carriage return.
        if (cursor_row > 0) out("\033[" + std::to_string(cursor_row) + "A");
        out(o);
        cursor_row = row;
        g_drawn.on = true;
        g_drawn.cursor_row = row;
        // o is not used after this point, so swapping it in avoids a copy.
        g_drawn.text.swap(o);
    }

    // Moves below the line before printing a listing or accepting.
    void leave_line() {
        int plen = visible_len(prompt);
        // This is the last screen row the prompt and text occupy.
        int end_row = (plen + (int)line.size()) / cols;
        std::lock_guard<std::mutex> g(g_screen_mx);
        // The cursor steps down from its own row to the last row, so the line feed lands below the
        // whole wrapped line.
        if (end_row > cursor_row) le_cursor_down(end_row - cursor_row);
        out("\r\n");
        // The next redraw starts on the fresh screen line and must not move up.
        cursor_row = 0;
        // Listings and help printed now are not erased and redrawn around log lines.
        g_drawn.on = false;
    }

    void insert(const std::string &s) {
        // Example: with max 10 and an 8-byte line, only the first 2 bytes of s are inserted; a
        // full line takes none.
        std::string t = s.substr(0, max > line.size() ? max - line.size() : 0);
        line.insert(pos, t);
        pos += t.size();
    }

    // First skips delimiters to the left, then the word before them. In "ab cd", from pos 5 it
    // returns 3; from pos 3 it returns 0.
    size_t word_start(size_t p) const {
        while (p > 0 && is_delim(line[p - 1]))
            p--;
        while (p > 0 && !is_delim(line[p - 1]))
            p--;
        return p;
    }

    // The mirror of word_start: first skips delimiters, then the word. In "ab cd", from pos 0 it
    // returns 2.
    size_t word_end(size_t p) const {
        while (p < line.size() && is_delim(line[p]))
            p++;
        while (p < line.size() && !is_delim(line[p]))
            p++;
        return p;
    }

    // An empty range leaves both the line and the cut buffer as they are. Otherwise the cut text
    // replaces the buffer and the cursor goes to where the cut began.
    void cut(size_t from, size_t to) {
        if (to <= from) return;
        g_cut = line.substr(from, to - from);
        if (g_cut.size() > LE_LINE_SIZE - 1) g_cut.resize(LE_LINE_SIZE - 1);
        line.erase(from, to - from);
        pos = from;
    }

    // how is 'u', 'l' or 'c'. For example, "hello world" with pos 5 and Alt-C skips the space,
    // makes "World" and leaves the cursor at 11, after the word.
    void word_case(int how) {
        size_t p = pos;
        while (p < line.size() && is_delim(line[p]))
            p++;
        size_t e = p;
        bool first = true;
        while (e < line.size() && !is_delim(line[e])) {
            unsigned char c = (unsigned char)line[e];
            if (how == 'u' || (how == 'c' && first))
                line[e] = (char)toupper(c);
            else
                line[e] = (char)tolower(c);
            first = false;
            e++;
        }
        pos = e;
    }

    // Swaps the characters before and under the cursor and steps right: "abc" with pos 1 becomes
    // "bac" with pos 2. At the end of a word it swaps the two characters before the cursor: "abc"
    // with pos 3 becomes "acb" and the cursor stays. It does nothing when either character is a
    // delimiter.
    void transpose() {
        if (line.size() < 2 || pos == 0) return;
        size_t a = pos, b = pos - 1;
        if (pos >= line.size() || is_delim(line[pos])) {
            // At the end of a word: the two characters before the cursor.
            if (pos < 2) return;
            a = pos - 1;
            b = pos - 2;
        }
        if (is_delim(line[a]) || is_delim(line[b])) return;
        std::swap(line[a], line[b]);
        if (a == pos) pos++;
    }

    // Only white space as isspace sees it is removed, not the other delimiters. The cursor ends
    // where the gap was.
    void delete_space() {
        size_t s = pos, e = pos;
        while (s > 0 && isspace((unsigned char)line[s - 1]))
            s--;
        while (e < line.size() && isspace((unsigned char)line[e]))
            e++;
        line.erase(s, e - s);
        pos = s;
    }

    // The text is cut to max and the cursor put at its end; every history fetch and Alt-R goes
    // through here.
    void set_line(const std::string &s) {
        line = s.substr(0, max);
        pos = line.size();
    }

    // dir -1 is older and +1 newer. From the typed line, -1 saves it and fetches the newest entry,
    // while +1 does nothing. At the oldest entry, -1 stays put. Moving past the newest entry
    // restores the saved typed line.
    void history_move(int dir) {
        uint32_t n = le_history_count();
        if (n == 0) return;
        if (hist < 0) {
            if (dir > 0) return;
            typed = line;
            hist = (int)n - 1;
        } else {
            int h = hist + dir;
            if (h < 0) return;
            if (h >= (int)n) {
                hist = -1;
                set_line(typed);
                return;
            }
            hist = h;
        }
        set_line(le_history_get((uint32_t)hist));
    }

    void history_first() {
        if (le_history_count() == 0) return;
        // The typed line is saved only when browsing starts here, so an earlier save is kept.
        if (hist < 0) typed = line;
        hist = 0;
        set_line(le_history_get(0));
    }

    void history_last() {
        if (hist < 0) return;
        hist = -1;
        set_line(typed);
    }
};

// Stops early when the user answers the page prompt with a key other than Space or Enter.
void print_lines(const char *const *lines, size_t n) {
    le_page_begin();
    for (size_t i = 0; i < n; i++) {
        std::string l = std::string(lines[i]) + "\n";
        if (!le_page_print(l.c_str())) break;
    }
}

// Padding counts only the word's bytes, not the colour sequences, so coloured and plain words line
// up in columns.
std::string color_word(const char *w, uint32_t color, int pad) {
    std::string s;
    char c[64];
    if (color) {
        le_color_text(color, c, sizeof c);
        s += c;
    }
    s += w;
    if (color) s += "\033[m";
    int len = (int)strlen(w);
    if (pad > len) s.append((size_t)(pad - len), ' ');
    return s;
}

// The hint is written outside the page count. A single non-empty help puts every candidate on its
// own line. Otherwise the words fill a grid: with the widest word 6, width is 10, so cols 80 gives
// 8 per row and 20 candidates print rows of 8, 8 and 4.
void list_candidates(const le_cand_list &l, int cols) {
    if (l.hint[0]) {
        std::string h = "Please input: " + color_word(l.hint, l.hint_color, 0) + "\n";
        out(h);
    }
    int width = 0;
    bool helps = false;
    for (uint32_t i = 0; i < l.count; i++) {
        width = std::max(width, (int)strlen(l.items[i].word));
        helps = helps || l.items[i].help[0];
    }
    width += COLUMN_GAP;
    le_page_begin();
    if (helps) {
        for (uint32_t i = 0; i < l.count; i++) {
            const le_candidate &c = l.items[i];
            std::string s =
                color_word(c.word, c.color, width) + color_word(c.help, c.help_color, 0) + "\n";
            if (!le_page_print(s.c_str())) return;
        }
        return;
    }
    // A word wider than the screen still gets one per row.
    int per_row = std::max(1, cols / width);
    std::string row;
    for (uint32_t i = 0; i < l.count; i++) {
        row += color_word(l.items[i].word, l.items[i].color, width);
        if ((int)(i + 1) % per_row == 0 || i + 1 == l.count) {
            row += "\n";
            if (!le_page_print(row.c_str())) return;
            row.clear();
        }
    }
}

// Common beginning of all candidates, letters compared without regard to case.
std::string common_prefix(const le_cand_list &l) {
    // The caller ensures count is at least 1. The prefix keeps the first candidate's letters:
    // "Show" and "shutdown" give "Sh".
    std::string p = l.items[0].word;
    for (uint32_t i = 1; i < l.count; i++) {
        size_t k = 0;
        const char *w = l.items[i].word;
        while (k < p.size() && w[k] && tolower((unsigned char)w[k]) == tolower((unsigned char)p[k]))
            k++;
        p.resize(k);
    }
    return p;
}

// Works only with the cursor at the end of the line, and hands the whole line to the callback. The
// last word is what follows the last space, not the last delimiter. It is replaced only when the
// common prefix is longer, so typed letters take the first candidate's case. A unique candidate
// also gets a trailing space and no listing. Several candidates are listed after any extension.
void complete(editor &e, bool list_only) {
    if (!g_complete || e.pos != e.line.size()) return;
    auto l = std::make_unique<le_cand_list>();
    memset(l.get(), 0, sizeof *l);
    g_complete(e.line.c_str(), l.get());
    // Neither candidates nor a hint leaves nothing to show, and nothing is redrawn because nothing
    // changed.
    if (l->count == 0 && !l->hint[0]) return;
    if (!list_only && l->count > 0) {
        std::string pre = common_prefix(*l);
        size_t ws = e.line.find_last_of(' ');
        ws = (ws == std::string::npos) ? 0 : ws + 1;
        std::string last = e.line.substr(ws);
        if (pre.size() > last.size()) {
            e.line.erase(ws);
            e.line += pre;
            // A unique completion ends with a space so the next word can be typed at once;
            // read_imp strips one trailing space from the accepted line.
            if (l->count == 1) e.line += ' ';
            if (e.line.size() > e.max) e.line.resize(e.max);
            e.pos = e.line.size();
        }
        if (l->count == 1) {
            e.redraw();
            return;
        }
    }
    // The listing goes below the whole input. The line is then drawn again under it.
    e.leave_line();
    list_candidates(*l, e.cols);
    e.redraw();
}

bool edit_line(editor &e, bool nested, bool search_help);

// The history search: patterns, the matching entries, then an id.
void history_search(editor &e, bool with_input) {
    // A nested editor s reads the patterns. Ctrl-G or the end of input there returns to the
    // unchanged line.
    e.leave_line();
    editor s;
    s.prompt = SEARCH_PROMPT;
    s.raw = e.raw;
    s.size();
    // With F4, the current line is offered as the pattern text.
    if (with_input) s.set_line(e.line);
    if (!edit_line(s, true, true)) {
        e.redraw();
        return;
    }
    // Patterns: words, "phrases", each optionally after "-".
    std::vector<std::pair<bool, std::string>> pats;
    const std::string &t = s.line;
    // Example: `net -"link down" err` gives an include "net", an exclude "link down" and an
    // include "err".
    for (size_t i = 0; i < t.size() && pats.size() < SEARCH_PATTERNS_MAX;) {
        if (t[i] == ' ') {
            i++;
            continue;
        }
        bool exclude = false;
        // A "-" marks exclusion only when a non-blank follows it; a lone "-" becomes the include
        // pattern "-".
        if (t[i] == '-' && i + 1 < t.size() && t[i + 1] != ' ') {
            exclude = true;
            i++;
        }
        std::string p;
        if (t[i] == '"') {
            size_t end = t.find('"', i + 1);
            if (end == std::string::npos) end = t.size();
            p = t.substr(i + 1, end - i - 1);
            // i skips the closing quote. For an unclosed quote, end is the size, so i passes the
            // end and the loop stops.
            i = end + 1;
        } else {
            size_t end = t.find(' ', i);
            if (end == std::string::npos) end = t.size();
            p = t.substr(i, end - i);
            i = end;
        }
        for (auto &c : p)
            c = (char)tolower((unsigned char)c);
        if (!p.empty()) pats.emplace_back(exclude, p);
    }
    std::vector<std::string> found;
    for (uint32_t i = 0, n = le_history_count(); i < n; i++) {
        std::string h = le_history_get(i);
        std::string lower = h;
        for (auto &c : lower)
            c = (char)tolower((unsigned char)c);
        bool ok = true;
        for (auto &p : pats)
            if ((lower.find(p.second) != std::string::npos) == p.first) ok = false;
        if (ok) found.push_back(h);
    }
    le_page_begin();
    // There is room for the number, two spaces, a whole line and a line feed.
    char b[LE_LINE_SIZE + 16];
    for (size_t i = 0; i < found.size(); i++) {
        snprintf(b, sizeof b, "%4d  %s\n", (int)(i + 1), found[i].c_str());
        if (!le_page_print(b)) break;
    }
    editor id;
    id.prompt = HISTORY_ID_PROMPT;
    id.raw = e.raw;
    id.max = HISTORY_ID_MAX;
    id.size();
    // A single match is offered as id 1, so Enter alone takes it.
    if (found.size() == 1) id.set_line("1");
    if (edit_line(id, true, false) && !id.line.empty()) {
        char *endp = nullptr;
        long n = strtol(id.line.c_str(), &endp, 10);
        // A non-zero *endp means characters follow the digits, as in "2x". Such an id, or one
        // outside 1..found.size(), only prints a message and leaves the line unchanged.
        if (*endp || n < 1 || n > (long)found.size()) {
            snprintf(b, sizeof b, "Invalid history id: %s\n", id.line.c_str());
            out(b);
        } else {
            e.set_line(found[(size_t)n - 1]);
        }
    }
    e.redraw();
}

// Raw bytes are printed, not decoded keys, so a function key's escape sequence shows one byte per
// line.
void keyboard_debug() {
    out(" \b\nEnter keyboard debug mode, <Ctrl-C> to exit debug\n");
    for (;;) {
        int32_t c = read_byte();
        if (c < 0 || c == ctrl('C')) break;
        char b[64];
        snprintf(b, sizeof b, "%3d 0x%02x (%c)\n", c, c, isprint(c) ? c : ' ');
        out(b);
    }
}

// Ctrl-C: the program's procedure runs (the service asks its stop there) and the input ends, so
// that the program ends through its own stop rather than in the middle of one another thread
// runs.
void interrupt(editor &e) {
    // Released first, so a log line written by the interrupt procedure or afterwards does not
    // replay the abandoned prompt.
    screen_release();
    out("^C\n");
    // The terminal leaves raw mode before the procedure runs, so output printed while stopping
    // appears normally.
    if (e.raw) e.raw->suspend();
    // Set before the procedure runs, so any edit loop still running, including an outer one around
    // a history search, returns at its next check.
    g_input_ended = true;
    if (g_interrupt) g_interrupt();
}

// Runs the edit loop on e; true when a line was accepted, false for none.
bool edit_line(editor &e, bool nested, bool search_help) {
    // Alt-R reverts to the text present when this edit began, and the cursor starts at its end.
    e.orig = e.line;
    e.pos = e.line.size();
    e.redraw();
    for (;;) {
        // Ctrl-C in a nested edit (a history search) ends the outer one too.
        if (g_input_ended) return false;
        int32_t k = read_key();
        // The new size is taken and the line redrawn before the key itself is handled.
        if (resized()) {
            e.size();
            e.redraw();
        }
        switch (k) {
        case KEY_EOF:
            g_input_ended = true;
            e.leave_line();
            return false;
        case KEY_NONE:
            continue;
        // The cursor is drawn at the end first, so leave_line starts from the last row and the
        // next output begins below the whole line.
        case '\r':
        case '\n':
            e.pos = e.line.size();
            e.redraw();
            e.leave_line();
            return true;
        case 7: // Ctrl-G
            e.leave_line();
            return false;
        case 3: // Ctrl-C
            interrupt(e);
            return false;
        // Ctrl-D on an empty line ends the edit like Ctrl-G, without setting g_input_ended. On
        // other text it deletes like Delete.
        case 4: // Ctrl-D
            if (e.line.empty()) {
                e.leave_line();
                return false;
            }
            [[fallthrough]];
        case KEY_DELETE:
            if (e.pos < e.line.size()) e.line.erase(e.pos, 1);
            break;
        case KEY_BACKSPACE:
            if (e.pos > 0) {
                e.line.erase(e.pos - 1, 1);
                e.pos--;
            }
            break;
        case 1: // Ctrl-A
        case KEY_HOME:
            e.pos = 0;
            break;
        case 5: // Ctrl-E
        case KEY_END:
            e.pos = e.line.size();
            break;
        case 2: // Ctrl-B
        case KEY_LEFT:
            if (e.pos > 0) e.pos--;
            break;
        case 6: // Ctrl-F
        case KEY_RIGHT:
            if (e.pos < e.line.size()) e.pos++;
            break;
        case 'b' | KEY_ALT:
        case KEY_LEFT | KEY_ALT:
        case KEY_LEFT | KEY_CTRL:
            e.pos = e.word_start(e.pos);
            break;
        case 'f' | KEY_ALT:
        case KEY_RIGHT | KEY_ALT:
        case KEY_RIGHT | KEY_CTRL:
            e.pos = e.word_end(e.pos);
            break;
        // The old rows are gone, so the drawing is no longer replayed and cursor_row restarts at
        // 0; the redraw after the switch draws the line at the top.
        case 12: // Ctrl-L
            screen_release();
            le_clear_screen();
            e.cursor_row = 0;
            break;
        case 'u' | KEY_ALT:
            e.word_case('u');
            break;
        case 'l' | KEY_ALT:
            e.word_case('l');
            break;
        case 'c' | KEY_ALT:
            e.word_case('c');
            break;
        case '\\' | KEY_ALT:
            e.delete_space();
            break;
        case 20: // Ctrl-T
            e.transpose();
            break;
        case 11: // Ctrl-K
        case KEY_END | KEY_ALT:
        case KEY_END | KEY_CTRL:
            e.cut(e.pos, e.line.size());
            break;
        case 21: // Ctrl-U
        case KEY_HOME | KEY_ALT:
        case KEY_HOME | KEY_CTRL:
            e.cut(0, e.pos);
            break;
        case 24: // Ctrl-X
            e.cut(0, e.line.size());
            break;
        case KEY_BACKSPACE | KEY_ALT:
        case KEY_BACKSPACE | KEY_CTRL:
            e.cut(e.word_start(e.pos), e.pos);
            break;
        case 'd' | KEY_ALT:
        case KEY_DELETE | KEY_ALT:
        case KEY_DELETE | KEY_CTRL:
            e.cut(e.pos, e.word_end(e.pos));
            break;
        // Ctrl-W stops only at spaces, while Alt-Backspace stops at any delimiter: in "a.b" Ctrl-W
        // cuts all three characters, Alt-Backspace only "b".
        case 23: { // Ctrl-W
            size_t s = e.pos;
            while (s > 0 && e.line[s - 1] == ' ')
                s--;
            while (s > 0 && e.line[s - 1] != ' ')
                s--;
            e.cut(s, e.pos);
            break;
        }
        case 25: // Ctrl-Y
        case 22: // Ctrl-V
        case KEY_INSERT:
            e.insert(g_cut);
            break;
        // Completion happens only in the outermost edit. continue skips the final redraw because
        // complete redraws when it changes or lists anything.
        case '\t':
            if (!nested) complete(e, false);
            continue;
        case '=' | KEY_ALT:
        case '?' | KEY_ALT:
            if (!nested) complete(e, true);
            continue;
        // On a wrapped line, Up moves one screen width back within the text. From the first screen
        // row, or with the cursor at the end of the line, it fetches older history instead.
        case KEY_UP:
        case KEY_UP | KEY_ALT:
        case KEY_UP | KEY_CTRL: {
            int at = (int)e.prompt.size() + (int)e.pos;
            if (at / e.cols > 0 && e.pos != e.line.size()) {
                e.pos -= (size_t)e.cols;
                break;
            }
            if (!nested) e.history_move(-1);
            break;
        }
        // Down moves one screen width forward, clamped to the line's end, while a later screen row
        // exists. From the last row it fetches newer history.
        case KEY_DOWN:
        case KEY_DOWN | KEY_ALT:
        case KEY_DOWN | KEY_CTRL: {
            int at = (int)e.prompt.size() + (int)e.pos;
            int end = (int)e.prompt.size() + (int)e.line.size();
            if (at / e.cols < end / e.cols) {
                e.pos = std::min(e.line.size(), e.pos + (size_t)e.cols);
                break;
            }
            if (!nested) e.history_move(1);
            break;
        }
        // History keys are inert in the nested search and id prompts.
        case 16: // Ctrl-P
            if (!nested) e.history_move(-1);
            break;
        case 14: // Ctrl-N
            if (!nested) e.history_move(1);
            break;
        case '<' | KEY_ALT:
        case KEY_PGUP:
            if (!nested) e.history_first();
            break;
        case '>' | KEY_ALT:
        case KEY_PGDN:
            if (!nested) e.history_last();
            break;
        case 18: // Ctrl-R
        case 19: // Ctrl-S
            if (!nested) history_search(e, false);
            continue;
        case KEY_F4:
            if (!nested) history_search(e, true);
            continue;
        case KEY_F2:
            if (nested) break;
            e.leave_line();
            le_history_show();
            break;
        // One key answers the question; only 'y' clears the history.
        case KEY_F3:
            if (nested) break;
            e.leave_line();
            out(" \b\n!!! Confirm to clear history [y]: ");
            if (read_key() == 'y') {
                le_history_clear();
                out(" \b\nHistory are cleared!\n");
            } else {
                out("\n");
            }
            break;
        case KEY_F1:
            e.leave_line();
            if (search_help)
                print_lines(SEARCH_HELP, sizeof SEARCH_HELP / sizeof *SEARCH_HELP);
            else
                print_lines(HELP_TEXT, sizeof HELP_TEXT / sizeof *HELP_TEXT);
            break;
        case 'r' | KEY_ALT:
            e.set_line(e.orig);
            break;
        // Raw mode is suspended before the process stops, so the shell gets the normal terminal.
        // It is resumed after the process continues, and the line is redrawn.
        case 26: // Ctrl-Z
            e.leave_line();
            if (e.raw) e.raw->suspend();
            kill(getpid(), SIGSTOP);
            if (e.raw) e.raw->resume();
            break;
        case KEY_DEBUG:
            e.leave_line();
            keyboard_debug();
            break;
        default:
            // Bytes 32 to 255 other than KEY_BACKSPACE are inserted one byte each; other unbound
            // keys are ignored.
            if (k >= 32 && k < 256 && k != KEY_BACKSPACE) e.insert(std::string(1, (char)k));
            break;
        }
        e.redraw();
    }
}

// A line as the C library's line input reads it (up to its line feed, or size - 1 bytes), read
// a byte at a time from the descriptor while the wait for each byte also watches the stop's
// wake-up: the stdio stream would wait in a read no stop can end, holding the stream's lock. A
// line cut short by the stop is not returned; one cut short by the end of input is.
char *plain_line(const char *prompt, char *buf, size_t size) {
    fflush(stdout); // what the session printed comes before the prompt
    if (prompt) out(prompt);
    size_t len = 0;
    int32_t c = 0;
    // Reading ends at a line feed, after size - 1 bytes, or when read_byte returns a negative
    // value.
    while (len + 1 < size && (c = read_byte()) >= 0) {
        buf[len++] = (char)c;
        if (c == '\n') break;
    }
    buf[len] = 0;
    // Example: "ls" followed by the end of input returns "ls" and sets g_input_ended; the next
    // call then returns NULL because nothing was read.
    if (c < 0) {
        g_input_ended = true;
        if (len == 0 || input_stopped()) {
            buf[0] = 0;
            return nullptr;
        }
    }
    // Trailing line feeds and carriage returns are removed: "ls\r\n" becomes "ls".
    while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r'))
        buf[--len] = 0;
    return buf;
}

char *read_imp(const char *prompt, char *buf, size_t size, bool keep) {
    // A null buffer or zero size returns none without reading any input.
    if (!buf || size == 0) return nullptr;
    if (dumb()) return plain_line(prompt, buf, size);
    // The resize watch and the console log writer are installed once, on the first read that uses
    // the editor.
    static bool watching = false;
    if (!watching) {
        watch_resize();
        log2_set_console_writer(console_line);
        watching = true;
    }
    fflush(stdout);
    raw_mode raw; // raw for the whole edit, so that pastes and Ctrl-C arrive as keys
    editor e;
    e.prompt = prompt ? prompt : "";
    e.raw = &raw;
    // Bounding max by size - 1 keeps the memcpy below within the caller's buffer, with room for
    // the terminating NUL.
    e.max = std::min<size_t>(size - 1, LE_LINE_SIZE - 1);
    e.size();
    // At most size bytes of buf are read, so the starting text needs no terminator within the
    // buffer.
    if (keep) e.set_line(std::string(buf, strnlen(buf, size)));
    bool ok = edit_line(e, false, false);
    if (!ok) {
        buf[0] = 0;
        return nullptr;
    }
    std::string l = e.line;
    // One trailing space, such as the one a unique completion adds, is dropped: "show " becomes
    // "show".
    if (!l.empty() && l.back() == ' ') l.pop_back();
    // The history receives the stripped line; le_history_add skips empty lines and repeats of the
    // newest entry.
    le_history_add(l.c_str());
    memcpy(buf, l.c_str(), l.size() + 1);
    return buf;
}

} // namespace

// This starts a new page count without turning paging on.
void le_page_begin() noexcept {
    if (g_page_count >= 0) g_page_count = 0;
}

// Pages only when paging is on and both standard input and output are terminals. lines is the
// number of screen lines the text takes, ignoring a final line feed. With cols 80, 170 characters
// plus a line feed give (171 - 1 + 79) / 80 = 3, and a bare line feed counts as 1.
bool le_page_print(const char *text) noexcept {
    bool paging = g_page_count >= 0 && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    if (!paging) {
        out(text);
        return true;
    }
    int rows, cols;
    screen_size(&rows, &cols);
    int len = (int)strlen(text);
    int lines = std::max(1, (len - (len > 0 && text[len - 1] == '\n') + cols - 1) / cols);
    // Example: with rows 24, 22 lines fit; the next text, which would reach 23, waits for the
    // prompt. Any key other than Space or Enter ends the listing, and the text is not printed.
    if (g_page_count + lines >= rows - 1) {
        out(PAGE_PROMPT);
        // A whole key: the rest of a function key's sequence must not reach the line.
        int32_t k = read_key();
        out("\r\033[K");
        if (k != ' ' && k != '\r' && k != '\n') return false;
        g_page_count = 0;
    }
    out(text);
    g_page_count += lines;
    return true;
}

char *le_readline(const char *prompt, char *buf, size_t size) noexcept {
    return read_imp(prompt, buf, size, false);
}

char *le_readline_edit(const char *prompt, char *buf, size_t size) noexcept {
    return read_imp(prompt, buf, size, true);
}

bool le_input_ended() noexcept {
    return g_input_ended;
}

void le_stop_input() noexcept {
    le_term::stop_input();
}

void le_set_completion(le_complete_fn fn) noexcept {
    g_complete = fn;
}

int le_add_candidate(le_cand_list *list, const char *word, uint32_t color, const char *help,
                     uint32_t help_color) noexcept {
    // Candidates beyond LE_CAND_MAX, or a null list or word, return -1. Longer words and helps are
    // cut to their fields by snprintf.
    if (!list || !word || list->count >= LE_CAND_MAX) return -1;
    le_candidate &c = list->items[list->count++];
    snprintf(c.word, sizeof c.word, "%s", word);
    snprintf(c.help, sizeof c.help, "%s", help ? help : "");
    c.color = color;
    c.help_color = help_color;
    return 0;
}

int le_add_word(le_cand_list *list, const char *word, const char *help) noexcept {
    return le_add_candidate(list, word, 0, help, 0);
}

void le_set_hint(le_cand_list *list, const char *text, uint32_t color) noexcept {
    if (!list) return;
    snprintf(list->hint, sizeof list->hint, "%s", text ? text : "");
    list->hint_color = color;
}

void le_set_prompt_color(uint32_t color) noexcept {
    g_prompt_color = color;
}

void le_set_delimiters(const char *text) noexcept {
    // Text is cut to LE_DELIM_SIZE - 1 bytes. NULL restores the defaults, while an empty string
    // leaves only NUL as a delimiter, so words span the whole line.
    g_delims = text ? std::string(text, strnlen(text, LE_DELIM_SIZE - 1)) : DEFAULT_DELIMS;
}

bool le_paging(bool on) noexcept {
    bool was = g_page_count >= 0;
    // Turning paging on also restarts the page count.
    g_page_count = on ? 0 : -1;
    return was;
}

void le_set_interrupt_proc(void (*proc)()) noexcept {
    g_interrupt = proc;
}
