// Matching and replacing with POSIX extended regular expressions.
#pragma once

// true when the text matches the pattern anywhere.
bool regmatch_imp(const char *text, const char *pattern, bool icase) noexcept;
bool regmatch(const char *text, const char *pattern) noexcept;
bool regmatch_icase(const char *text, const char *pattern) noexcept;
// Every match replaced, as sed's s/pattern/replacement/g does (replacement taken as is).
// A new text (os_free); NULL only when memory runs out.
char *cns_reg(const char *text, const char *pattern, const char *replacement) noexcept;
