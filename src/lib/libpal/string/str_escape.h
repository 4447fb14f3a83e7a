// Escaping of text for its carriers: JSON string bodies, the backslash ("tab") escape of
// file names and values, and CSV fields. Buffer forms leave out "" (logged) when the result
// does not fit.
#pragma once

#include <cstddef>

// JSON: '"' and '\' get a backslash; \b \t \n \f \r; other bytes below 0x20 as \u00XX.
// NULL or empty text gives "". Returns out.
char *str_escape_json(const char *text, char *out, size_t out_size) noexcept;
// In a new block (an empty string for NULL or empty text); NULL without memory.
char *str_escape_json_dup(const char *text) noexcept;

// Tab escape: '\' doubled; NUL \0 (\000 before an octal digit), \b \t \n \f \r; other bytes
// below 0x20 as a backslash and the byte itself.
char *str_escape_tab_buf(const char *text, char *out, size_t out_size) noexcept;
char *str_escape_tab_dup(const char *text) noexcept;
char *str_escape_tab_dup_n(const void *data, size_t len) noexcept;
// A list of NUL-terminated strings ended by an empty string, escaped with both final NULs;
// max_len 0 means 65536. A list without its end within max_len gives "\0\0" (logged).
char *str_escape_tab_zz_buf(const char *zz, size_t max_len, char *out, size_t out_size) noexcept;

// The JSON escape, in double quotes when it holds a comma and does not begin with one.
// out needs the JSON length + 3 bytes, else it is left as it was (logged).
char *str_escape_csv(const char *text, char *out, size_t out_size) noexcept;
char *str_escape_csv_dup(const char *text) noexcept;
