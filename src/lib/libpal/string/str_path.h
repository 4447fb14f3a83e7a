// Path text in caller buffers (4096 bytes is the working size). Both '/' and the backslash
// are separators on input; output uses '/'.
#pragma once

#include <cstddef>
#include <cwchar>

enum : size_t { PATH_BUF_SIZE = 4096 };

// Modes of path_resolve_mode.
enum : int { PATH_RESOLVE_CLEAN = 0, PATH_RESOLVE_UNIX = 1 };

// Tests.
bool path_is_absolute(const char *path) noexcept;
bool path_is_relative(const char *path) noexcept;
bool path_is_root(const char *path) noexcept;
bool path_is_dos(const char *path) noexcept;
bool path_is_name_only(const char *path) noexcept;
bool path_ends_with_sep(const char *path) noexcept;
bool path_starts_with_sep(const char *path) noexcept;
// The directory parts of a and b are equal after path_clean (case-sensitive).
bool path_same_dir(const char *a, const char *b) noexcept;

// Parts of a path.
// Cut after the last separator, which stays; no separator gives "". Returns path.
char *path_to_dir(char *path) noexcept;
// path_to_dir of a copy in a per-thread buffer, valid until the thread's next call.
const char *path_get_dir_static(const char *path) noexcept;
// Ends the text at its last separator, which is removed. Returns path.
char *path_to_parent(char *path) noexcept;
const char *path_get_name(const char *path) noexcept;
// Text after the last '.' of the last component; "" when there is none, the dot ends the
// text or starts the component.
const char *path_get_ext(const char *path) noexcept;
char *path_get_name_noext(const char *path, char *out, size_t size) noexcept;
char *path_remove_ext(char *path) noexcept;
// Removes one trailing separator unless the path is one character long; the former length.
size_t path_del_tail_sep(char *path) noexcept;
int path_depth(const char *path) noexcept;

// Cleaning and joining.
char *path_clean(char *path) noexcept;
char *path_clean_copy(const char *path, char *out, size_t size) noexcept;
char *path_collapse_seps(char *path, char sep) noexcept;
char *path_collapse_slashes(char *path) noexcept;
wchar_t *path_wcollapse_bslash(wchar_t *path) noexcept;
char *path_strip_dot_tail(char *path) noexcept;
// Appends ch unless the path ends with a separator; an empty path becomes ch. 0, or -1
// (logged, path unchanged) when it does not fit.
int path_add_sep_not_exist_tail2(char *path, size_t size, char ch) noexcept;
int path_add_sep(char *path, size_t size) noexcept;
// Appends "/" when needed, then name without one leading separator. 0, or -1 (logged, path
// "") when it does not fit.
int path_append(char *path, size_t size, const char *name) noexcept;
// path_append of every name up to the NULL; stops at the first failure.
int path_append_list(char *path, size_t size, ...) noexcept __attribute__((sentinel));
// Strict copy of dir, then path_append of name. 0, or -1 (out "").
int path_join(char *out, size_t size, const char *dir, const char *name) noexcept;
// dir, '/', and the name with its C escapes decoded; out "" when it does not fit. Returns out.
char *path_build_unescape_name(char *out, size_t size, const char *dir,
                               const char *escaped_name) noexcept;
// Backslashes to '/', runs collapsed, a drive "C:" becomes the component "/C_". 0, or -1
// (path "") when the result does not fit.
int path_dos_to_unix(char *path, size_t size) noexcept;
int path_dos_to_unix_copy(const char *path, char *out, size_t size) noexcept;
// The path in double quotes when it holds a space, tab or ';'. Return out (path).
char *path_quote(const char *path, char *out, size_t size) noexcept;
char *path_quote_inplace(char *path, size_t size) noexcept;
int path_cmp(const char *a, const char *b) noexcept;
int path_casecmp(const char *a, const char *b) noexcept;
// The C library's realpath into out (PATH_BUF_SIZE bytes); out, or NULL (out "").
char *path_realpath(const char *path, char *out) noexcept;
// The path without its extension followed by a new GUID text; out (PATH_BUF_SIZE bytes).
char *path_unique_name(const char *path, char *out) noexcept;
// Environment variables expanded, cleaned, and a trailing '/'. Returns out.
char *path_expand_dir(const char *text, char *out, size_t size) noexcept;

// Normalizing and resolving: a failure gives NULL and out "" (never "/" or partial text).
char *path_normalize_imp(size_t size, char *out, const char *path) noexcept;
char *path_normalize(char *out, size_t size, const char *path) noexcept;
char *path_resolve_mode(const char *name, int mode, const char *base, char *out,
                        size_t size) noexcept;
char *path_resolve(const char *name, const char *base, char *out, size_t size) noexcept;
char *path_resolve_unix(const char *name, const char *base, char *out, size_t size) noexcept;
