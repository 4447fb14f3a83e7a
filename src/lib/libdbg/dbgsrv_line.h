// One command line as the debug servers take it: the debug shell port reads it byte by byte up to
// its end ("\n" or NUL), the web route "cmd" gets it whole as its command; both judge it here, so
// that a line runs, is too long or is refused alike on both.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libsh/libsh/libsh.h"

// What becomes of a line.
enum : int32_t {
    DBGSRV_LINE_RUN = 0,     // it runs: dbgsrv_line.text holds it
    DBGSRV_LINE_LONG = 1,    // longer than a command line: nothing of it runs, the sender is told
    DBGSRV_LINE_REFUSED = 2, // not a line of text: never runs (see dbgsrv_line_refusal)
};

constexpr size_t DBGSRV_LINE_MAX = LIBSH_CMD_SIZE - 1; // bytes of a line that runs
// The last bytes of a line kept besides its first ones, so that a line too long to run is still
// known by its end (" HTTP/1.1").
constexpr size_t DBGSRV_LINE_TAIL = 16;

// A line being read. A CR is the line's end when only the end follows it (telnet and "nc -C" end
// their lines with CR LF); with more of the line after it, it is a control byte like any other.
struct dbgsrv_line {
    char text[DBGSRV_LINE_MAX + 1]; // the first bytes, NUL-terminated, without a final CR
    size_t kept;
    char tail[DBGSRV_LINE_TAIL]; // the last bytes past text, in order
    size_t tail_len;
    size_t bytes; // the line's length, a final CR not counted
    bool pending_cr;
    bool control;
};

// Why a line must not run, or nullptr when it may. A line meant for another protocol (a request
// a relay or a tunnel carries here) is told apart from a person's or the -e client's: an HTTP
// request line ("GET /x HTTP/1.1"), a control byte other than TAB (the line end and a final CR
// are not part of line), DEL, or bytes that are not UTF-8. A line cut at the command line's size
// passes its first and last bytes joined, with cut set: its UTF-8 is then not judged. The
// connection that sent such a line is closed at once; the web route "cmd" refuses such a
// command with 400.
const char *dbgsrv_line_refusal(const char *line, size_t len, bool cut) noexcept;

void dbgsrv_line_reset(dbgsrv_line *l) noexcept;
// Adds one byte of the line (never its end).
void dbgsrv_line_put(dbgsrv_line *l, uint8_t b) noexcept;
// The verdict on the line put so far (DBGSRV_LINE_*); *why names a refusal.
int32_t dbgsrv_line_verdict(const dbgsrv_line *l, const char **why) noexcept;
// The verdict on a whole line of len bytes (its end not included), taken as the shell port takes
// one; l then holds it.
int32_t dbgsrv_line_judge(dbgsrv_line *l, const char *line, size_t len, const char **why) noexcept;
