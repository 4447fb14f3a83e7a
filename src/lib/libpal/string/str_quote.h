// Quoting of values for command lines, shells and configuration files.
#pragma once

#include <cstddef>

// Wraps text in quote characters when it holds a character of set and does not already begin
// with the quote; an empty or NULL text gives two quotes; other texts are copied. Returns out.
char *str_quote_if(const char *text, const char *set, char quote, char *out, size_t size) noexcept;
// Double/single quotes when the text holds a space, tab or ';' (the _var forms also '$', '%').
char *str_quote_double(const char *text, char *out, size_t size) noexcept;
char *str_quote_single(const char *text, char *out, size_t size) noexcept;
char *str_quote_single_var(const char *text, char *out, size_t size) noexcept;
char *str_quote_double_var(const char *text, char *out, size_t size) noexcept;
// A value for an INI file that reads back unchanged: quoted when it holds a blank, '#', ';',
// a quote or a trailing backslash (in single quotes when it holds a double quote). A text with
// a line break, or with both quote characters, is refused: NULL and out "".
char *str_quote_conf(const char *text, char *out, size_t size) noexcept;

// Trims blanks and removes enclosing double and single quote pairs until nothing changes.
char *str_strip_quotes(char *text) noexcept;

// Writes text for a POSIX shell ('...' pieces, \' and "''" for quote runs; '' when empty).
// Non-NULL on success; NULL when out is too small.
const char *str_shell_quote(const char *text, char *out, size_t size) noexcept;
