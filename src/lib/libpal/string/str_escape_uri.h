// Percent escapes of URLs and their arguments, and the character checks of names and keys.
#pragma once

#include <cstddef>
#include <cstdint>

// Escape tables; every table also escapes bytes below 0x20, 0x7F and from 0x80 on.
enum : int {
    STR_PCT_TABLE_PATH = 0, // space # % ?
    STR_PCT_TABLE_ARGS = 1, // space # % & + ; = ?
    STR_PCT_TABLE_ALL = 2,  // everything but letters, digits and - . _ ~
    STR_PCT_TABLE_QUOTE = 3 // space " # % '
};

// With out: writes the bytes (table bytes as %XX) and a NUL, and returns the characters
// written (out + result is the NUL). With out NULL: the size needed including the NUL.
size_t str_percent_escape(char *out, const void *data, size_t len, int table) noexcept;
// Table 1 into out (set to "" first); 0, or -1 when out is too small.
int str_escape_url_args(const char *text, char *out, size_t out_size) noexcept;
char *str_escape_url_args_dup(const char *text) noexcept;
// Decodes percent escapes ('+' stays); out needs strlen(text) + 1 bytes. 0 or -1.
int str_unescape_url_args(const char *text, char *out, size_t out_size) noexcept;
// Like str_unescape_url_args but stops at the first '?' (literal or %3F), written as "?".
int str_unescape_uri(const char *text, char *out, size_t out_size) noexcept;

// URL text checks.
bool str_is_digits(const char *text) noexcept;
bool str_host_is_ipv6(const char *host) noexcept;
// None of the URL-reserved characters ; / \ " ' ? : @ # and space (NULL is valid).
bool str_url_name_is_valid(const char *name) noexcept;
// Those, nor '&' and '='.
bool str_url_key_is_valid(const char *key) noexcept;
// No '&'.
bool str_url_val_is_valid(const char *val) noexcept;

// Rules of str_check_chars.
enum : uint32_t {
    STR_CHECK_NOT_EMPTY = 0x1,
    STR_CHECK_URL_RESERVED = 0x2,
    STR_CHECK_NO_AMP_EQ = 0x4,
    STR_CHECK_NO_AMP = 0x8,
    STR_CHECK_NO_BRACKETS = 0x10,
};
// false with the first broken rule's message in msg (4096 bytes), else true.
bool str_check_chars(const char *text, uint32_t rules, char *msg) noexcept;
// Cuts text after its closing double quote (when it starts with one) or at its first space;
// the position of the cut (now a NUL), or NULL.
char *str_cut_first_arg(char *text) noexcept;
// Name of a URL option edit mode (1 "set_always", 2 "set_not_exist", 3 "set_exist",
// 4 "del_exist").
const char *url_query_mode_name(uint32_t mode) noexcept;
