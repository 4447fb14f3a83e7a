// Coloured console text and raw terminal input.
#pragma once

#include <cstdint>
#include <cstdio>

int32_t os_color_puts(FILE *fp, uint32_t color, const char *text) noexcept;
int32_t os_color_printf(FILE *fp, uint32_t color, const char *fmt, ...) noexcept
    __attribute__((format(printf, 3, 4)));
// Whether the stream is open on a terminal (colour codes belong there only, not in a file or a
// pipe).
bool os_is_terminal(FILE *fp) noexcept;
char *os_stdin_gets(char *buf, int32_t size) noexcept;
int32_t os_term_raw(bool on) noexcept;
void os_wait_key() noexcept;
// One line of standard input into buf, without its line end: on a terminal the prompt goes to
// standard error and what is typed is not echoed; otherwise (a pipe, a file) the line is read
// as it stands. Its length, or -1 at the end of input or when the line does not fit.
int32_t os_read_secret(const char *prompt, char *buf, int32_t size) noexcept;
