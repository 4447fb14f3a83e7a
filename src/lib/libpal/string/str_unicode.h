// Conversion between UTF-16, UTF-32 and UTF-8 (GPT partition names are UTF-16LE).
// Unpaired surrogates and malformed UTF-8 are read as U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Codes of pl_ucs_convert.
enum : int {
    PL_UCS_UTF16BE = 0,
    PL_UCS_UTF16LE = 1,
    PL_UCS_UTF32 = 4, // host order
    PL_UCS_UTF8 = 5,
};

// Converts *in_size bytes at *in; both pairs are advanced. With out or *out NULL only counts.
// Output bytes, or -1 with errno E2BIG when the output is full (conversion stops after the
// last whole character) and EBADF for an unknown code.
ssize_t pl_ucs_convert(const void **in, size_t *in_size, int from, int to, void **out,
                       size_t *out_size) noexcept;

// UTF-16LE text (up to and with its zero unit; any alignment) to UTF-8 in out; out "" when it
// does not fit. Returns out.
char *str_utf16le_to_utf8(const void *text, char *out, size_t out_size) noexcept;
// With out NULL stores the size needed in *out_size; true on success.
bool str_utf16le_to_utf8_n(char *out, size_t *out_size, const void *text) noexcept;
// Bytes needed including the terminator, or -1.
ssize_t str_utf16le_to_utf8_len(const void *text) noexcept;
ssize_t str_utf8_to_utf16le_len(const char *text) noexcept;
// UTF-8 text with its NUL to UTF-16LE in out (bytes); out empty when it does not fit.
void *str_utf8_to_utf16le(const char *text, void *out, size_t out_size) noexcept;

// 16-bit texts: length in units; bounded copy and append (units of dst), 0 or -1 (dst
// emptied) when the result does not fit.
size_t str_wlen(const char16_t *s) noexcept;
int str_wcopy(char16_t *dst, size_t units, const char16_t *src) noexcept;
int str_wcat(char16_t *dst, size_t units, const char16_t *src) noexcept;

// UTF-8 bytes of a code point (1 to 4); above 0x10FFFF a '?' (1 byte). out may be NULL.
int pl_utf8_encode(char *out, uint32_t cp) noexcept;

// Local code page to UTF-8 is not available on this platform: NULL.
char *str_local_to_utf8(const char *text) noexcept;
