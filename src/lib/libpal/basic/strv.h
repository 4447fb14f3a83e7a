// NULL-terminated vectors of separately allocated strings, owned by the vector.
#pragma once

#include <cstddef>
#include <cstdint>

// n + 1 zeroed slots; with size > 0 each of the n slots gets a zeroed block of size bytes.
char **strv_new(size_t n, size_t size) noexcept;
void strv_free(char **v) noexcept;       // NULL is ignored
int strv_count(char *const *v) noexcept; // -1 for NULL
char **strv_dup(char *const *v) noexcept;
// Fields of text split at any character of seps (empty fields kept).
char **strv_split(const char *text, const char *seps) noexcept;
int strv_find(char *const *v, const char *s) noexcept;
int strv_find_n(char *const *arr, int n, const char *s) noexcept;
// The entry sharing the most leading path components with path (at least 2 '/'-counted
// components, the first of equal scores wins), or NULL; the best score to *score.
const char *strv_best_path_prefix(char *const *arr, int n, const char *path, int *score) noexcept;

typedef int (*strv_str_cmp_fn)(const char *a, const char *b);
// strcasecmp with flag 0x80, else strcmp.
strv_str_cmp_fn strv_cmp_proc(uint32_t flags) noexcept;
