// Allocation that must not fail: a failure ends the process through the logger's critical level.
#pragma once

#include <cstdarg>
#include <cstddef>

void *safe_malloc(size_t size) noexcept;
void *safe_calloc(size_t n, size_t size) noexcept;
void *safe_realloc(void *p, size_t size) noexcept;
char *safe_strdup(const char *s) noexcept;
int safe_vasprintf(char **out, const char *fmt, va_list ap) noexcept;
int safe_asprintf(char **out, const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
