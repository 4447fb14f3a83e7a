// Bounded copy, append and print into caller buffers.
// Strict forms empty the destination on overflow, log it and report it;
// truncating forms (suffix 2) cut the text to size - 1 and succeed.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <sys/types.h>

char *str_get_head(const char *src, char *buf, size_t bsize) noexcept;

// len -1 copies up to the NUL; otherwise exactly len bytes (NULs included).
int str_safecopy_imp(char *dst, size_t size, const char *src, ssize_t len, bool strict) noexcept;
int str_safecat_imp(char *dst, size_t size, const char *src, ssize_t len, bool strict) noexcept;
int str_vsprintf_s_imp(char *dst, size_t size, const char *fmt, va_list ap, bool strict) noexcept;
int strcat_vprintf(char *dst, size_t size, const char *fmt, va_list ap, bool strict) noexcept;

int str_safecopy(char *dst, size_t size, const char *src) noexcept;
int str_safecopy2(char *dst, size_t size, const char *src) noexcept;
// Strict copy for text that may hold credentials: an overflow logs sizes only, never the text.
int str_safecopy_secret(char *dst, size_t size, const char *src) noexcept;
int str_safecopyn(char *dst, size_t size, const char *src, size_t len) noexcept;
size_t str_safecopy_len(char *dst, const char *src, size_t size) noexcept;
int str_safecat(char *dst, size_t size, const char *src) noexcept;
int str_safecat2(char *dst, size_t size, const char *src) noexcept;
int str_safecatn(char *dst, size_t size, const char *src, size_t len) noexcept;
int str_safecat_chr(char *dst, size_t size, char ch) noexcept;
int str_vsprintf_s(char *dst, size_t size, const char *fmt, va_list ap) noexcept;
int str_vsprintf_s2(char *dst, size_t size, const char *fmt, va_list ap) noexcept;
int str_sprintf_s(char *dst, size_t size, const char *fmt, ...) noexcept
    __attribute__((format(printf, 3, 4)));
int str_sprintf_s2(char *dst, size_t size, const char *fmt, ...) noexcept
    __attribute__((format(printf, 3, 4)));
int strcat_printf(char *dst, size_t size, const char *fmt, ...) noexcept
    __attribute__((format(printf, 3, 4)));
int strcat_printf2(char *dst, size_t size, const char *fmt, ...) noexcept
    __attribute__((format(printf, 3, 4)));
