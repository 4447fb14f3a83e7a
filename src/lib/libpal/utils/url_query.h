// Query options of URL-like texts: key=value items joined by "&" after the first "?",
// values percent-encoded. Readers with defaults, and the editor with its four modes.
#pragma once

#include <cstddef>
#include <cstdint>

struct str_map;

// Modes of url_set_query (names: "set_always", "set_not_exist", "set_exist", "del_exist").
enum : uint32_t {
    URL_QUERY_SET_ALWAYS = 1,    // replace every item of the key; add it when there is none
    URL_QUERY_SET_NOT_EXIST = 2, // add the item only when the key is absent
    URL_QUERY_SET_EXIST = 3,     // replace every item of the key; add nothing
    URL_QUERY_DEL_EXIST = 4,     // remove every item of the key
};

// key occurs among the items after the first "?" (the whole text when there is none).
bool url_has_query(const char *text, const char *key) noexcept;
// The same, but false when the text has no "?".
bool url_has_query2(const char *text, const char *key) noexcept;

// The percent-decoded value of key, or def when the key is absent (strict copy: a value that
// does not fit leaves out ""). Returns out.
char *url_get_query_str(const char *text, const char *key, const char *def, char *out,
                        int32_t size) noexcept;
// A new string (os_free it) with the value or a copy of def; NULL when absent and def is NULL.
char *url_get_query_dup(const char *text, const char *key, const char *def) noexcept;
// The value read by str_atoi / str_atoll / str_size_parse; def when the key is absent, its
// value is empty or 64 characters or longer.
int32_t url_get_query_int(const char *text, const char *key, int32_t def) noexcept;
int64_t url_get_query_int64(const char *text, const char *key, int64_t def) noexcept;
uint64_t url_get_query_size(const char *text, const char *key, uint64_t def) noexcept;
// Every query item into a new str_map of copied keys and decoded values (str_map_free it);
// NULL when the text does not parse or has no query.
str_map *url_get_query_map(const char *text) noexcept;

// Edits the query of url (a URL_BUF_SIZE text) in place. Refused (logged, -1, url unchanged
// except that a lone trailing "?" may already be gone): a NULL key or value, an empty key, a
// key holding ";/\"'?:@# &=", an unescaped value holding "&", "=", "#" or a line break, an
// empty value outside mode 4, an unknown mode, a result that does not fit. 0 otherwise.
int32_t url_set_query(char *url, const char *key, const char *val, bool escape,
                      uint32_t mode) noexcept;
int32_t url_set_query_esc(char *url, const char *key, const char *val, uint32_t mode) noexcept;
int32_t url_set_query_str(char *url, const char *key, const char *val) noexcept;
int32_t url_set_query_raw(char *url, const char *key, const char *val) noexcept;
int32_t url_set_query_int(char *url, const char *key, int32_t val,
                          uint32_t mode = URL_QUERY_SET_ALWAYS) noexcept;
int32_t url_set_query_int64(char *url, const char *key, int64_t val,
                            uint32_t mode = URL_QUERY_SET_ALWAYS) noexcept;
// The text with its terminating NUL in standard / URL-safe Base64, escaped, mode 1.
int32_t url_set_query_b64(char *url, const char *key, const char *text) noexcept;
int32_t url_set_query_b64url(char *url, const char *key, const char *text) noexcept;
// "k=v" split at its first "=", set with / without escaping, mode 1.
int32_t url_set_query_kv(char *url, const char *kv) noexcept;
int32_t url_set_query_kv_raw(char *url, const char *kv) noexcept;
int32_t url_del_query(char *url, const char *key) noexcept;

// True when text, as given or with its percent escapes decoded once, holds CR, LF or NUL: a
// value that would end the request line, header or command it is sent in, or be cut short.
bool url_text_breaks_line(const char *text) noexcept;

// Appends a path before the query (URL_BUF_SIZE text); 0, or -1 when it does not fit.
int32_t url_add_path(char *url, const char *path) noexcept;
// Appends "&item" when the URL holds a "?", else "?item"; 0, or -1 when it does not fit.
int32_t url_add_query(char *url, const char *item) noexcept;
