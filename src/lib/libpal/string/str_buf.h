// Growable text builder. The text is always NUL-terminated and the bytes past it are zero.
// Growth copies into a new block and wipes the old one, so key material never lingers in
// freed memory.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct str_buf {
    char *text;
    uint32_t len;      // characters used
    uint32_t capacity; // bytes allocated
};

// New builder with 4096 bytes and text ""; NULL without memory.
str_buf *str_buf_new() noexcept;
// Frees text and record (NULL ignored); 0.
int str_buf_free(str_buf *b) noexcept;
// Wipes the text first (key material), then frees; 0.
int str_buf_free_secure(str_buf *b) noexcept;
// Frees the record and hands over the text (caller os_free's it); NULL when empty.
char *str_buf_detach(str_buf *b) noexcept;
// As str_buf_detach, but a new empty string instead of NULL.
char *str_buf_detach_str(str_buf *b) noexcept;
// Length 0, text ""; 0.
int str_buf_clear(str_buf *b) noexcept;
// The text, or NULL when empty.
char *str_buf_data(const str_buf *b) noexcept;

// Appends bytes and keeps a NUL after them; 0, or -1 without memory.
int str_buf_append_mem(str_buf *b, const void *data, size_t len) noexcept;
int str_buf_append(str_buf *b, const char *text) noexcept;
int str_buf_append_chr(str_buf *b, char ch) noexcept;
// Appends ch unless the text already ends with it.
int str_buf_append_chr_once(str_buf *b, char ch) noexcept;
// Formats and appends; the formatted length (or -1).
int str_buf_vprintf(str_buf *b, const char *fmt, va_list ap) noexcept;
int str_buf_printf(str_buf *b, const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)));

// Removes the last character; the former length.
int str_buf_pop(str_buf *b) noexcept;
// Removes up to n characters from the end (zeroing them); the new length.
int str_buf_cut_tail(str_buf *b, size_t n) noexcept;
// Replaces every "from" by "to" in the text; 0, or -1 on failure (empty from, no memory).
int str_buf_replace(str_buf *b, const char *from, const char *to) noexcept;
