// Text search, prefix/suffix tests, list membership, character classes and small copies.
// Letters are the ASCII letters unless a routine says it follows the C library's locale.
#pragma once

#include <cstddef>

// Searching.
// First occurrence of sub ignoring the case of ASCII letters (other bytes exact), or NULL.
char *str_istr(const char *text, const char *sub) noexcept;
// Last occurrence of sub (case-sensitive), or NULL.
char *str_rstr(const char *text, const char *sub) noexcept;
// First occurrence of word standing as a whole word (neighbours neither alphanumeric nor '_').
char *str_find_word(const char *text, const char *word) noexcept;
char *str_ifind_word(const char *text, const char *word) noexcept;
// For the characters of set in set order, the position of the first one found in text.
char *str_chr_any(const char *text, const char *set) noexcept;
// Last position in text of any character of set.
char *str_rpbrk(const char *text, const char *set) noexcept;
// Position of the n-th occurrence (from 1) of ch.
char *str_chr_nth(const char *text, char ch, size_t n) noexcept;
size_t str_count_chr(const char *text, char ch) noexcept;
// Characters of text that occur in set.
size_t str_count_chrs(const char *text, const char *set) noexcept;
// Past a UTF-8 byte-order mark, if any.
const char *str_skip_bom(const char *text) noexcept;
// First NUL or white-space character.
const char *str_skip_to_space(const char *text) noexcept;

// Tests.
// Same length and equal under the locale's lower-case mapping.
bool str_iequal(const char *a, const char *b) noexcept;
bool str_starts_with(const char *text, const char *prefix) noexcept;
// Without case; the comparison stops at the first space of text, where prefix must end.
bool str_istarts_with(const char *text, const char *prefix) noexcept;
bool str_ends_with(const char *text, const char *suffix) noexcept;
// Without case; a space at a compared position of either text makes it false.
bool str_iends_with(const char *text, const char *suffix) noexcept;
// Starts with first, is longer than one character and ends with last.
bool str_is_quoted(const char *text, char first, char last) noexcept;
// Not empty and every character is ch.
bool str_is_all_chr(const char *text, char ch) noexcept;

// Character classes of str_is_class.
enum : unsigned {
    STR_CLASS_ALPHA = 1, // ASCII letters
    STR_CLASS_DIGIT = 2, // 0-9
    STR_CLASS_XDIGIT = 4 // 0-9, A-F, a-f
};
// Every character belongs to one of the classes (an empty text is true).
bool str_is_class(const char *text, unsigned classes) noexcept;

// Lists.
// 0 when word equals an item of list (split at sep), else -1.
int str_in_list(const char *word, const char *list, char sep) noexcept;
int str_in_list_nocase(const char *word, const char *list, char sep) noexcept;
// Index of s in a list of NUL-terminated strings ended by an empty string, or -1.
int str_zz_index(const char *zz, const char *s) noexcept;

// Copies.
// Copies text up to the first character of seps into tok; the position of that separator (or
// of the NUL), or NULL (logged, tok "") when the token does not fit.
const char *str_ctok(const char *text, const char *seps, char *tok, size_t tsize) noexcept;
// Copies len bytes and a NUL (at most bsize - 1 bytes, logged). Returns buf.
char *str_copy_from_mem(char *buf, size_t bsize, const void *data, size_t len) noexcept;
// New string a + b (a copy of a when b is NULL); NULL when a is NULL or without memory.
char *str_concat_dup(const char *a, const char *b) noexcept;
// New string s + ch; NULL when s is NULL, ch is 0 or without memory.
char *str_add_chr_dup(const char *s, char ch) noexcept;
// In place: inside spans enclosed by quote, every from becomes to. Returns text.
char *str_replace_in_quotes(char *text, char quote, char from, char to) noexcept;
// Logs each position below strlen(a) where a and b differ; 0.
int str_cmp_show_dbg(const char *a, const char *b) noexcept;
