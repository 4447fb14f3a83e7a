// Growable vector of strings and the split routines that fill it.
#pragma once

#include <cstddef>
#include <cstdint>

// str_vector flags.
enum : uint32_t {
    STR_VECTOR_OWN = 0x1,          // items are private copies, freed by the vector
    STR_VECTOR_NOCASE = 0x80,      // finding compares without regard to case
    STR_VECTOR_SKIP_EMPTY = 0x100, // empty strings are not added
    STR_VECTOR_UNIQUE = 0x200,     // a string equal to an item already present is not added
};

// After every split routine the slot past the last item is NULL; appending alone does not add
// the terminator (str_vector_null_term does).
struct str_vector {
    char **items;
    uint32_t count;
    uint32_t capacity;
    uint32_t flags;
    uint8_t heap_owned; // set by str_vector_new: str_vector_free also frees the record
    char *text;         // private copy of the last text split into the vector
    uint32_t text_size; // size of that copy's block
};

str_vector *str_vector_init(str_vector *v, uint32_t flags) noexcept;
str_vector *str_vector_new(uint32_t flags) noexcept;
void str_vector_clear(str_vector *v) noexcept;
void str_vector_exit(str_vector *v) noexcept;
void str_vector_free(str_vector *v) noexcept;

int str_vector_push_back(str_vector *v, const char *s) noexcept;
int str_vector_find(const str_vector *v, const char *s) noexcept;
int str_vector_find_nocase(const str_vector *v, const char *s) noexcept;
int str_vector_remove(str_vector *v, const char *s) noexcept;
void str_vector_sort(str_vector *v) noexcept;
void str_vector_uniq(str_vector *v) noexcept;
// New NULL-terminated array of copies; the caller frees each copy and the array with os_free.
char **str_vector_to_argv(const str_vector *v) noexcept;
int str_vector_null_term(str_vector *v) noexcept;

// Splits a private copy of text at any character of seps (at the whole seps text with
// whole_sep). n = 0: no limit; otherwise at most n items, the last holding the rest.
// Every field counts, so "" gives one empty item and "a," two (none empty with SKIP_EMPTY).
int str_vector_split(const char *text, const char *seps, str_vector *v) noexcept;
int str_vector_split_max(const char *text, const char *seps, uint32_t n, str_vector *v) noexcept;
int str_vector_split_copy(const char *text, const char *seps, bool whole_sep, uint32_t n,
                          str_vector *v) noexcept;
// The same on the caller's text itself: it is modified and the items point into it.
int str_vector_split_inplace(char *text, const char *seps, str_vector *v) noexcept;
int str_vector_split_n(char *text, const char *seps, uint32_t n, str_vector *v) noexcept;
// Split with quoting: separators inside quotes are ordinary; enclosing quotes are removed.
int str_split_escape(const char *text, const char *seps, const char *quotes,
                     str_vector *v) noexcept;

// NUL-separated lists ("a\0b\0\0").
int str_vector_from_zz(const char *zz, int32_t len, str_vector *v) noexcept;
int32_t str_split_zz(const char *zz, char **array, uint32_t max, uint32_t *total) noexcept;
char *str_zz_dup(const char *zz, uint32_t max) noexcept;
int32_t str_zz_end(const char *zz, uint32_t len) noexcept;

// Text up to the next whole sep, cut there; the cursor moves past it (NULL after the last).
char *str_token(char **cursor, const char *sep) noexcept;
int str_rejoin(char *text, const char *seps) noexcept;
