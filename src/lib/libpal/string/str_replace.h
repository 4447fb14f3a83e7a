// Replacement of substrings and characters.
#pragma once

#include <cstddef>

// Replaces the first count occurrences of from (0 = all, left to right, not overlapping).
// With out NULL the result is a new block (caller os_free's it); with out it needs the
// result's length + 1 bytes. NULL for an empty from, a too small out or no memory.
char *str_replace_imp(const char *text, const char *from, const char *to, size_t count, char *out,
                      size_t osize) noexcept;
// Every occurrence into out; out or NULL.
char *str_replace_buf(const char *text, const char *from, const char *to, char *out,
                      size_t osize) noexcept;
// Every occurrence into a new block; NULL on failure.
char *str_relace(const char *text, const char *from, const char *to) noexcept;
// In place: every from (or the first n) becomes to. Return text.
char *str_replace_chr(char *text, char from, char to) noexcept;
char *str_replace_chr_n(char *text, size_t n, char from, char to) noexcept;
wchar_t *str_wreplace_chr(wchar_t *text, wchar_t from, wchar_t to) noexcept;
// Overwrites the last character (an empty text is unchanged). Returns text.
char *str_set_last_chr(char *text, char ch) noexcept;
