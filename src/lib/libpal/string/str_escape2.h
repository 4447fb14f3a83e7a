// Decoding of C-style escape sequences.
#pragma once

#include <cstddef>

// The next character of *cursor with escapes decoded (octal, \x \u \U hex, \" \' \? \\,
// \a \b \e \f \n \r \t \v); the cursor advances. -1 at the end. An unknown escape is logged
// and gives the character itself; a backslash that ends the text gives a backslash.
int str_unescape_get_chr(const char **cursor) noexcept;
// Decodes text into out with a NUL; *len (may be NULL) gets the bytes including the NUL.
// NULL text or a too small out (logged) gives "" and 1. Returns out.
char *str_unescape_cstr_buf(const char *text, char *out, size_t out_size, size_t *len) noexcept;
// Decodes into a new string; NULL when the result is empty; *len gets length + 1.
char *str_unescape_cstr_dup(const char *text, size_t *len) noexcept;
// Decodes text over itself; *len (may be NULL) gets length + 1. Returns text.
char *str_unescape_inplace(char *text, size_t *len) noexcept;
// str_unescape_cstr_dup, then one pair of enclosing double quotes removed.
char *str_unescape_quoted_dup(const char *text) noexcept;
// The shell's short decoder, cursor just after a backslash: \a \b \f \n \r \t \v \\ and up
// to three octal digits (at most 255); anything else gives a backslash and is left unread.
int str_cescape_get_chr(const char **cursor) noexcept;
