// Element comparators: one pair of ascending and descending functions per value type, and the
// tables that give the comparator for a value-type number.

#include "libpal/basic/cmp.h"

#include <cstring>
#include <iterator>
#include <strings.h>

#include "liblog/log2.h"
#include "libpal/basic/cmp_operand.h"
#include "libpal/os/pl_assert.h"

namespace {

using cmp_operand::at;
using cmp_operand::order;
using cmp_operand::val;

const char *str_at(const void *p) noexcept {
    // The element holds a string pointer; this reads it.
    return at<const char *>(p);
}
// The element points to a record whose first member is the string pointer.
const char *str_at2(const void *p) noexcept {
    return at<const char *>(at<const void *>(p));
}

int flip(int r) noexcept {
    // Maps any negative to 1, any positive to -1 and 0 to 0; e.g. -7 gives 1 and 5 gives -1.
    // Negating instead would overflow on an INT_MIN result.
    return (r < 0) - (r > 0);
}

// Pairs a value-type number with its comparator for cmp_val_get_proc's lookup.
struct cmp_row {
    int32_t val_type;
    pl_cmp_fn fn;
};

// The twelve value types reachable by number. The i64, double, case-insensitive, double-pointer
// and plain pointer comparators are exported but have no row here.
const cmp_row asc_table[] = {
    {CMP_VT_U16_P, cmp_u16_p_asc}, {CMP_VT_U32_P, cmp_u32_p_asc}, {CMP_VT_U64, cmp_u64_asc},
    {CMP_VT_U64_P, cmp_u64_p_asc}, {CMP_VT_I8, cmp_i8_asc},       {CMP_VT_I8_P, cmp_i8_p_asc},
    {CMP_VT_I32, cmp_i32_asc},     {CMP_VT_I32_P, cmp_i32_p_asc}, {CMP_VT_U32, cmp_u32_asc},
    {CMP_VT_PTR_P, cmp_ptr_p_asc}, {CMP_VT_STR, cmp_str_asc},     {CMP_VT_STR_P, cmp_str_p_asc},
};

// Must keep as many rows as asc_table, since the lookup bounds both tables by asc_table's size.
const cmp_row desc_table[] = {
    {CMP_VT_U16_P, cmp_u16_p_desc}, {CMP_VT_U32_P, cmp_u32_p_desc}, {CMP_VT_U64, cmp_u64_desc},
    {CMP_VT_U64_P, cmp_u64_p_desc}, {CMP_VT_I8, cmp_i8_desc},       {CMP_VT_I8_P, cmp_i8_p_desc},
    {CMP_VT_I32, cmp_i32_desc},     {CMP_VT_I32_P, cmp_i32_p_desc}, {CMP_VT_U32, cmp_u32_desc},
    {CMP_VT_PTR_P, cmp_ptr_p_desc}, {CMP_VT_STR, cmp_str_desc},     {CMP_VT_STR_P, cmp_str_p_desc},
};

} // namespace

pl_cmp_fn cmp_val_get_proc(int32_t val_type, int desc) noexcept {
    // A linear search of the chosen table. An unlisted type is logged with a stack dump and gives
    // null, so callers must check the result before calling through it.
    const cmp_row *rows = desc ? desc_table : asc_table;
    for (size_t i = 0; i < std::size(asc_table); i++)
        if (rows[i].val_type == val_type) return rows[i].fn;
    log_err("pal", "val_type=%d not support\n", val_type);
    pl_dump_stack();
    return nullptr;
}

int cmp_u16_p_asc(const void *a, const void *b) noexcept {
    return order(at<uint16_t>(a), at<uint16_t>(b));
}
// Descending versions pass the operands to order swapped rather than negating its result.
int cmp_u16_p_desc(const void *a, const void *b) noexcept {
    return order(at<uint16_t>(b), at<uint16_t>(a));
}
int cmp_u32_p_asc(const void *a, const void *b) noexcept {
    return order(at<uint32_t>(a), at<uint32_t>(b));
}
int cmp_u32_p_desc(const void *a, const void *b) noexcept {
    return order(at<uint32_t>(b), at<uint32_t>(a));
}
int cmp_u64_asc(const void *a, const void *b) noexcept {
    return order(val<uint64_t>(a), val<uint64_t>(b));
}
int cmp_u64_desc(const void *a, const void *b) noexcept {
    return order(val<uint64_t>(b), val<uint64_t>(a));
}
int cmp_u64_p_asc(const void *a, const void *b) noexcept {
    return order(at<uint64_t>(a), at<uint64_t>(b));
}
int cmp_u64_p_desc(const void *a, const void *b) noexcept {
    return order(at<uint64_t>(b), at<uint64_t>(a));
}
int cmp_i8_asc(const void *a, const void *b) noexcept {
    return order(val<int8_t>(a), val<int8_t>(b));
}
int cmp_i8_desc(const void *a, const void *b) noexcept {
    return order(val<int8_t>(b), val<int8_t>(a));
}
int cmp_i8_p_asc(const void *a, const void *b) noexcept {
    return order(at<int8_t>(a), at<int8_t>(b));
}
int cmp_i8_p_desc(const void *a, const void *b) noexcept {
    return order(at<int8_t>(b), at<int8_t>(a));
}
int cmp_i32_asc(const void *a, const void *b) noexcept {
    return order(val<int32_t>(a), val<int32_t>(b));
}
int cmp_i32_desc(const void *a, const void *b) noexcept {
    return order(val<int32_t>(b), val<int32_t>(a));
}
int cmp_i32_p_asc(const void *a, const void *b) noexcept {
    return order(at<int32_t>(a), at<int32_t>(b));
}
int cmp_i32_p_desc(const void *a, const void *b) noexcept {
    return order(at<int32_t>(b), at<int32_t>(a));
}
int cmp_u32_asc(const void *a, const void *b) noexcept {
    return order(val<uint32_t>(a), val<uint32_t>(b));
}
int cmp_u32_desc(const void *a, const void *b) noexcept {
    return order(val<uint32_t>(b), val<uint32_t>(a));
}
int cmp_ptr_p_asc(const void *a, const void *b) noexcept {
    return order(at<uintptr_t>(a), at<uintptr_t>(b));
}
int cmp_ptr_p_desc(const void *a, const void *b) noexcept {
    return order(at<uintptr_t>(b), at<uintptr_t>(a));
}

int cmp_str_asc(const void *a, const void *b) noexcept {
    // strcmp's result is returned unscaled, as any signed int, and both strings must be non-null.
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}
int cmp_str_desc(const void *a, const void *b) noexcept {
    // flip keeps the result's sign reversed without swapping the operands.
    return flip(cmp_str_asc(a, b));
}
int cmp_str_p_asc(const void *a, const void *b) noexcept {
    // Each element holds a pointer to a string, read through str_at.
    return strcmp(str_at(a), str_at(b));
}
int cmp_str_p_desc(const void *a, const void *b) noexcept {
    return flip(cmp_str_p_asc(a, b));
}

int cmp_ptr_asc(const void *a, const void *b) noexcept {
    return order(val<uintptr_t>(a), val<uintptr_t>(b));
}
int cmp_ptr_desc(const void *a, const void *b) noexcept {
    return order(val<uintptr_t>(b), val<uintptr_t>(a));
}

int cmp_str_icase_asc(const void *a, const void *b) noexcept {
    // Case is ignored as strcasecmp does, so "abc" and "ABC" compare equal.
    return strcasecmp(static_cast<const char *>(a), static_cast<const char *>(b));
}
int cmp_str_icase_desc(const void *a, const void *b) noexcept {
    return flip(cmp_str_icase_asc(a, b));
}
int cmp_str_p_icase_asc(const void *a, const void *b) noexcept {
    return strcasecmp(str_at(a), str_at(b));
}
int cmp_str_p_icase_desc(const void *a, const void *b) noexcept {
    return flip(cmp_str_p_icase_asc(a, b));
}
int cmp_str_pp_asc(const void *a, const void *b) noexcept {
    // Two hops: from the element to the record, then to the record's first member, the string
    // pointer.
    return strcmp(str_at2(a), str_at2(b));
}
int cmp_str_pp_desc(const void *a, const void *b) noexcept {
    return flip(cmp_str_pp_asc(a, b));
}
int cmp_str_pp_icase_asc(const void *a, const void *b) noexcept {
    return strcasecmp(str_at2(a), str_at2(b));
}
int cmp_str_pp_icase_desc(const void *a, const void *b) noexcept {
    return flip(cmp_str_pp_icase_asc(a, b));
}

int cmp_i64_asc(const void *a, const void *b) noexcept {
    return order(val<int64_t>(a), val<int64_t>(b));
}
int cmp_i64_desc(const void *a, const void *b) noexcept {
    return order(val<int64_t>(b), val<int64_t>(a));
}
int cmp_i64_p_asc(const void *a, const void *b) noexcept {
    return order(at<int64_t>(a), at<int64_t>(b));
}
int cmp_i64_p_desc(const void *a, const void *b) noexcept {
    return order(at<int64_t>(b), at<int64_t>(a));
}
int cmp_double_p_asc(const void *a, const void *b) noexcept {
    return order(at<double>(a), at<double>(b));
}
int cmp_double_p_desc(const void *a, const void *b) noexcept {
    return order(at<double>(b), at<double>(a));
}
