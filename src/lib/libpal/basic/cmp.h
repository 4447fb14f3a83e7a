// Element comparators chosen by value-type number, for sorting, order tests and de-duplication.
#pragma once

#include <cstdint>

// Every comparator returns a negative number, 0 or a positive number.
typedef int (*pl_cmp_fn)(const void *a, const void *b);
typedef int (*pl_cmp_r_fn)(const void *a, const void *b, void *ctx);
// Key comparators receive a key value (a word) and the address of an element.
typedef int (*pl_key_cmp_fn)(const void *key, const void *elem);
typedef int (*pl_key_cmp_r_fn)(const void *key, const void *elem, void *ctx);

// Value types. Even types pass the values themselves in the pointer word, odd types pass the
// addresses of the values (array elements).
enum : int32_t {
    CMP_VT_U16_P = 7,  // pointers to unsigned 16-bit values (u16_array)
    CMP_VT_U32_P = 11, // pointers to unsigned 32-bit values (u32_array)
    CMP_VT_U64 = 14,   // unsigned 64-bit values
    CMP_VT_U64_P = 15, // pointers to unsigned 64-bit values (u64_array)
    CMP_VT_I8 = 16,    // signed 8-bit values
    CMP_VT_I8_P = 17,  // pointers to signed 8-bit values (i8_array)
    CMP_VT_I32 = 22,   // signed 32-bit values
    CMP_VT_I32_P = 23, // pointers to signed 32-bit values (int_array)
    CMP_VT_U32 = 24,   // unsigned 32-bit values
    CMP_VT_PTR_P = 25, // pointers to pointer-sized words compared as unsigned numbers (ptr_array)
    CMP_VT_STR = 28,   // strings
    CMP_VT_STR_P = 29, // pointers to string pointers
};

// Ascending (desc == 0) or descending comparator for val_type; NULL (logged) when none.
pl_cmp_fn cmp_val_get_proc(int32_t val_type, int desc) noexcept;

// Turns any comparator result into -1, 0 or 1.
inline int cmp_sign(int r) noexcept {
    return (r > 0) - (r < 0);
}

// The table comparators (suffix _p: operands are addresses of the values).
int cmp_u16_p_asc(const void *a, const void *b) noexcept;
int cmp_u16_p_desc(const void *a, const void *b) noexcept;
int cmp_u32_p_asc(const void *a, const void *b) noexcept;
int cmp_u32_p_desc(const void *a, const void *b) noexcept;
int cmp_u64_asc(const void *a, const void *b) noexcept;
int cmp_u64_desc(const void *a, const void *b) noexcept;
int cmp_u64_p_asc(const void *a, const void *b) noexcept;
int cmp_u64_p_desc(const void *a, const void *b) noexcept;
int cmp_i8_asc(const void *a, const void *b) noexcept;
int cmp_i8_desc(const void *a, const void *b) noexcept;
int cmp_i8_p_asc(const void *a, const void *b) noexcept;
int cmp_i8_p_desc(const void *a, const void *b) noexcept;
int cmp_i32_asc(const void *a, const void *b) noexcept;
int cmp_i32_desc(const void *a, const void *b) noexcept;
int cmp_i32_p_asc(const void *a, const void *b) noexcept;
int cmp_i32_p_desc(const void *a, const void *b) noexcept;
int cmp_u32_asc(const void *a, const void *b) noexcept;
int cmp_u32_desc(const void *a, const void *b) noexcept;
// Pointer elements (addresses of pointer words) compared as unsigned numbers.
int cmp_ptr_p_asc(const void *a, const void *b) noexcept;
int cmp_ptr_p_desc(const void *a, const void *b) noexcept;
// Strings: ascending gives strcmp's own value, descending exactly 1, -1 or 0.
int cmp_str_asc(const void *a, const void *b) noexcept;
int cmp_str_desc(const void *a, const void *b) noexcept;
int cmp_str_p_asc(const void *a, const void *b) noexcept;
int cmp_str_p_desc(const void *a, const void *b) noexcept;

// Comparators outside the tables.
// Pointer words passed by value, compared as unsigned numbers (numeric map keys).
int cmp_ptr_asc(const void *a, const void *b) noexcept;
int cmp_ptr_desc(const void *a, const void *b) noexcept;
// Case-insensitive strings, by value and through a pointer to the string pointer.
int cmp_str_icase_asc(const void *a, const void *b) noexcept;
int cmp_str_icase_desc(const void *a, const void *b) noexcept;
int cmp_str_p_icase_asc(const void *a, const void *b) noexcept;
int cmp_str_p_icase_desc(const void *a, const void *b) noexcept;
// One more indirection: the element points to a record whose first member is the string.
int cmp_str_pp_asc(const void *a, const void *b) noexcept;
int cmp_str_pp_desc(const void *a, const void *b) noexcept;
int cmp_str_pp_icase_asc(const void *a, const void *b) noexcept;
int cmp_str_pp_icase_desc(const void *a, const void *b) noexcept;
// Signed 64-bit (by value and by pointer) and double (by pointer).
int cmp_i64_asc(const void *a, const void *b) noexcept;
int cmp_i64_desc(const void *a, const void *b) noexcept;
int cmp_i64_p_asc(const void *a, const void *b) noexcept;
int cmp_i64_p_desc(const void *a, const void *b) noexcept;
int cmp_double_p_asc(const void *a, const void *b) noexcept;
int cmp_double_p_desc(const void *a, const void *b) noexcept;
