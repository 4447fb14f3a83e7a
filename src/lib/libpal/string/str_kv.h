// Key-value text: "key=value" items joined by a separator ("&" in URL arguments, line ends in
// server information, commas in lists). Keys are compared exactly and case-sensitively.
#pragma once

#include <cstddef>
#include <cstdint>

// Modes of str_kv_set (the same numbers as the URL query editor).
enum : uint32_t {
    STR_KV_SET_ALWAYS = 1,    // replace every item of the key; add it when there is none
    STR_KV_SET_NOT_EXIST = 2, // add the item only when the key is absent
    STR_KV_SET_EXIST = 3,     // replace every item of the key; add nothing
    STR_KV_DEL_EXIST = 4,     // remove every item of the key
};

// Each reader sets out to "" first. 0 and the value in out when an item's key equals key
// (both sides trimmed); -1 otherwise. An item without the pair separator ends the search.
int str_kv_get_sep(const char *list, const char *seps, char pair_sep, const char *key, char *out,
                   size_t size) noexcept;
int str_kv_get(const char *list, const char *seps, const char *key, char *out,
               size_t size) noexcept;
// Items are lines ("\r\n").
int str_kv_get_line(const char *text, const char *key, char *out, size_t size) noexcept;
// Items joined by "&"; the value is percent-decoded.
int str_kv_get_url_arg(const char *args, const char *key, char *out, size_t size) noexcept;
// The value of the key's line between its first '[' and its last ']'.
int str_kv_get_bracket(const char *text, const char *key, char *out, size_t size) noexcept;
// A value enclosed in '', "" or [] loses its first and last characters.
int str_kv_get_unquoted(const char *list, const char *seps, char pair_sep, const char *key,
                        char *out, size_t size) noexcept;
int str_kv_get_line_unquoted(const char *text, const char *key, char *out, size_t size) noexcept;
// The trimmed key of the first item whose trimmed value equals value; 0 or -1.
int str_kv_find_key(const char *list, const char *seps, char pair_sep, const char *value, char *out,
                    size_t size) noexcept;

// True when an item (n bytes, without its separator) names key as the readers match it: the
// text before its first pair separator, with blanks, tabs and line breaks trimmed, equals key.
bool str_kv_item_is(const char *item, size_t n, char pair_sep, const char *key) noexcept;

// Rewrites list (a buffer of size bytes) by mode; an item is the key's when str_kv_item_is
// says so, and is then written back as "key=value". Items are joined by the whole seps text. A key
// or value that would add or split items (a separator character, '=', a line break) is refused, as
// is a result that does not fit; the list is then left unchanged. 0, or -1.
int str_kv_set(char *list, size_t size, const char *seps, uint32_t mode, const char *key,
               const char *value) noexcept;

// Appends "&" (unless args is empty) and key=value with the value percent-escaped for URL
// arguments (strict appends). A key holding URL-reserved characters, '&' or '=' is refused.
// Returns args.
char *str_url_args_add(char *args, size_t size, const char *key, const char *value) noexcept;

// 1 for "1,true,t,yes,y,on,up,running,enabled,available", 0 for
// "0,false,f,no,n,off,down,unused,disabled,unavailable" (without regard to case); -1 otherwise.
int str_parse_bool(const char *text) noexcept;
