// Key-against-element comparators for binary search, one per value type, and the table that
// gives the comparator for a value-type number.

#include "libpal/basic/cmp2.h"

#include <cstring>
#include <iterator>

#include "liblog/log2.h"
#include "libpal/basic/cmp_operand.h"
#include "libpal/os/pl_assert.h"

namespace {

using cmp_operand::at;
using cmp_operand::order;
using cmp_operand::val;

struct find_row {
    int32_t val_type;
    pl_key_cmp_fn fn;
};

const find_row find_table[] = {
    {CMP_VT_U16_P, cmp2_u16_p_find}, {CMP_VT_U32_P, cmp2_u32_p_find},
    {CMP_VT_U64_P, cmp2_u64_p_find}, {CMP_VT_I8_P, cmp2_i8_p_find},
    {CMP_VT_I32_P, cmp2_i32_p_find}, {CMP_VT_PTR_P, cmp2_ptr_p_find},
    {CMP_VT_STR_P, cmp2_str_p_find},
};

} // namespace

pl_key_cmp_fn cmp2_val_get_find_proc(int32_t val_type) noexcept {
    for (const find_row &r : find_table)
        if (r.val_type == val_type) return r.fn;
    log_err("pal", "val_type=%d not support\n", val_type);
    pl_dump_stack();
    return nullptr;
}

int cmp2_u16_p_find(const void *key, const void *elem) noexcept {
    return order(val<uint16_t>(key), at<uint16_t>(elem));
}
int cmp2_u32_p_find(const void *key, const void *elem) noexcept {
    return order(val<uint32_t>(key), at<uint32_t>(elem));
}
// The key word is as wide as the element on this platform, so every 64-bit value is reachable.
int cmp2_u64_p_find(const void *key, const void *elem) noexcept {
    return order(static_cast<uint64_t>(val<uintptr_t>(key)), at<uint64_t>(elem));
}
int cmp2_i8_p_find(const void *key, const void *elem) noexcept {
    return order(val<int8_t>(key), at<int8_t>(elem));
}
int cmp2_i32_p_find(const void *key, const void *elem) noexcept {
    return order(val<int32_t>(key), at<int32_t>(elem));
}
int cmp2_ptr_p_find(const void *key, const void *elem) noexcept {
    return order(val<uintptr_t>(key), at<uintptr_t>(elem));
}
int cmp2_str_p_find(const void *key, const void *elem) noexcept {
    return strcmp(static_cast<const char *>(key), at<const char *>(elem));
}
