// Matching and replacing with POSIX extended regular expressions.
#pragma once

#include <cstddef>
#include <regex.h>

// Largest pattern regcomp is given, counted in the items it would build once every repetition
// is written out: "(a+)+" repeated 40 times, or "a+" followed by many more "+", would take
// the C library's compiler gigabytes of memory and minutes.
constexpr size_t REGEX_EXPANDED_MAX = 200000;

// The items a pattern expands to (extended syntax when cflags has REG_EXTENDED, else basic),
// saturating at REGEX_EXPANDED_MAX + 1.
size_t regex_expanded_size(const char *pattern, int cflags) noexcept;
// regcomp for patterns from outside: REG_ESPACE (nothing to free) when the pattern expands
// beyond REGEX_EXPANDED_MAX, else regcomp's own result.
int regcomp_bounded(regex_t *re, const char *pattern, int cflags) noexcept;

// true when the text matches the pattern anywhere.
bool regmatch_imp(const char *text, const char *pattern, bool icase) noexcept;
bool regmatch(const char *text, const char *pattern) noexcept;
bool regmatch_icase(const char *text, const char *pattern) noexcept;
// Every match replaced, as sed's s/pattern/replacement/g does (replacement taken as is).
// A new text (os_free); NULL only when memory runs out.
char *cns_reg(const char *text, const char *pattern, const char *replacement) noexcept;
