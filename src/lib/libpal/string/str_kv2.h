// Fields, tokens and substrings of separated text, and typed values joined by a separator.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// Field index (from 0; every separator character ends a field, so empty fields count) into
// out; NULL (out "") when the text has fewer fields or the field does not fit; else out.
char *str_get_field(const char *text, const char *seps, int index, char *out, size_t size) noexcept;
// Fields 0 and 1; 0, or -1 when either is missing.
int str_get_field2(const char *text, const char *seps, char *out1, size_t size1, char *out2,
                   size_t size2) noexcept;
// 0 when one of the non-empty tokens, trimmed, equals word; else -1.
int str_tok_find(const char *text, const char *seps, const char *word) noexcept;
// Token n (from 0, empty fields skipped); text is cut in place; NULL when absent.
char *str_tok_nth(char *text, const char *seps, int n) noexcept;
// A copy (safe_strdup; os_free it) of token n of a private copy of text, or NULL.
char *str_tok_nth_dup(const char *text, const char *seps, int n) noexcept;
// For the first line whose token a equals value and that has a token b: a trimmed copy of
// token b (os_free it); NULL otherwise.
char *str_lines_find_field(const char *text, const char *seps, const char *value, int a,
                           int b) noexcept;
// For the first line that contains needle and has a token n: a trimmed copy of token n.
char *str_lines_find_sub_field(const char *text, const char *needle, const char *seps,
                               int n) noexcept;
// At most length characters from position start, cut to bsize - 1; "" when start is not
// inside the text. Returns buf.
char *str_substr_buf(const char *srcstr, size_t start, size_t length, char *buf,
                     size_t bsize) noexcept;
// The same in a new string (os_free it); NULL when start is not inside the text.
char *str_substr(const char *srcstr, size_t start, size_t length) noexcept;
// Copies at most blen - 1 characters; a copy that had to be cut ends at its last separator.
// Returns buf.
char *str_get_sep_max_substr_buf(const char *text, char sep, char *buf, size_t blen) noexcept;

// Typed separated values. Types, joined by "|": "u64", "x64", "u32", "x32", "int", "str" and
// (input only) "estr" (C escapes decoded).
//
// Output: one value per type, each followed by sep, the last sep removed; the number of items
// printed, or -1 for an unknown type. In the va_list form u64/x64 read uint64_t, u32/x32
// unsigned, int int, str const char *.
int str_sprintf_sep_val_imp(char *out, size_t size, const char *sep, const char *types,
                            va_list ap) noexcept;

// Input: field i parsed by type i into the i-th output pointer; with with_sizes each pointer
// is followed by the target's size in bytes as a size_t. The number of fields parsed (the
// smaller of the two counts), or -1. "str" gives a new string (os_free it) in the copying
// form and a pointer into text in the in-place form; "estr" the same with escapes decoded.
int str_scanf_sep_val_imp(char *text, const char *seps, bool with_sizes, const char *types,
                          bool inplace, va_list ap) noexcept;
int str_scanf_sep_val_va(const char *text, const char *seps, bool with_sizes, const char *types,
                         ...) noexcept;
int str_scanf_sep_val_inplace_va(char *text, const char *seps, bool with_sizes, const char *types,
                                 ...) noexcept;

// Variadic fronts: every integer argument travels as one fixed type, so the size arguments
// (size_t) and the printed numbers (64-bit) can never be read with the wrong width.
namespace str_sep_val_detail {
template <typename T> inline auto out_arg(T v) noexcept {
    if constexpr (std::is_pointer_v<T>)
        return (void *)v;
    else if constexpr (std::is_null_pointer_v<T>)
        return (void *)nullptr;
    else {
        static_assert(std::is_integral_v<T>, "pointers and sizes only");
        return (size_t)v;
    }
}
template <typename T> inline auto in_arg(T v) noexcept {
    if constexpr (std::is_pointer_v<T>)
        return (const void *)v;
    else if constexpr (std::is_null_pointer_v<T>)
        return (const void *)nullptr;
    else {
        static_assert(std::is_integral_v<T>, "numbers and strings only");
        if constexpr (std::is_signed_v<T>)
            return (uint64_t)(int64_t)v;
        else
            return (uint64_t)v;
    }
}
} // namespace str_sep_val_detail

// Print form: integers of any width are passed as uint64_t to the va_list core, which
// reads them by the type list.
int str_sprintf_sep_val_u64(char *out, size_t size, const char *sep, const char *types,
                            ...) noexcept;

template <typename... A>
inline int str_sprintf_sep_val(char *out, size_t size, const char *sep, const char *types,
                               A... args) noexcept {
    return str_sprintf_sep_val_u64(out, size, sep, types, str_sep_val_detail::in_arg(args)...);
}

template <typename... A>
inline int str_scanf_sep_val(const char *text, const char *seps, bool with_sizes, const char *types,
                             A... args) noexcept {
    return str_scanf_sep_val_va(text, seps, with_sizes, types,
                                str_sep_val_detail::out_arg(args)...);
}

template <typename... A>
inline int str_scanf_sep_val_inplace(char *text, const char *seps, bool with_sizes,
                                     const char *types, A... args) noexcept {
    return str_scanf_sep_val_inplace_va(text, seps, with_sizes, types,
                                        str_sep_val_detail::out_arg(args)...);
}
