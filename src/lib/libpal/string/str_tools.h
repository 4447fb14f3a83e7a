// In-place text tools: trimming, case, deleting, squeezing, wiping.
#pragma once

#include <cstddef>

// Trimming stops at a byte of 0x80 or above. Each returns s.
char *str_trim(char *s) noexcept;
char *str_trim_quotes(char *s) noexcept;
char *str_trim_chr(char *s, char ch) noexcept;
char *str_rtrim_set(char *s, const char *set) noexcept;
char *str_rtrim_blank(char *s) noexcept;
char *str_rtrim_chr(char *s, char ch) noexcept;

char *str_tolower(char *s) noexcept;
char *str_toupper(char *s) noexcept;

char *str_del_chr(char *s, char ch) noexcept;
char *str_del_chrs(char *s, const char *set) noexcept;
char *str_del_set(char *s, const char *set) noexcept;
char *str_rdelchar(char *s, char ch) noexcept;
char *str_squeeze(char *s, char ch) noexcept;

char *str_strip_ends(char *s) noexcept;
char *str_strip_pair(char *s, char first, char last) noexcept;

char *str_del_suffix(char *s, const char *suffix) noexcept;
char *str_del_range(char *s, size_t pos, size_t len) noexcept;
// out receives s without the range; it must hold strlen(s) + 1 bytes.
char *str_del_range_copy(char *out, const char *s, size_t pos, size_t len) noexcept;
char *str_del_first(char *s, const char *sub) noexcept;

char *str_reverse(char *s) noexcept;
// Strict: on overflow s is emptied and the overflow result of the bounded copy returned.
int str_prepend(char *s, size_t size, const char *prefix) noexcept;
// Appends ch unless s already ends with it; -1 when the buffer cannot hold it.
int str_add_chr_not_exist_tail(char *s, size_t size, char ch) noexcept;

// Overwrites the text with zero bytes in a way the compiler keeps (passwords after use).
void str_wipe(char *s) noexcept;
// New text where every "\n", "\r" or "\r\n" is "\r\n".
char *str_to_crlf(const char *s) noexcept;
