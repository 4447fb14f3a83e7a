// The typed value: set from text by its kind, written back as text, and read as an unsigned,
// signed or floating value, and negated.

#include "libpal/value/value2.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/os/pl_assert.h"

namespace {

// Strict decimal int32: blanks around the number, an optional sign, digits only. Anything else
// fails so that a bad setting never changes the stored value.
bool parse_i32(const char *text, int32_t *out) {
    // A NULL text is logged and refused, and the stored value stays as it was.
    if (!text) {
        log_warn("pal", "null str [%s]\n", "(null)");
        return false;
    }
    const char *b = text;
    const char *e = text + strlen(text);
    // Space, tab, CR and LF are trimmed at both ends, so " 42\n" parses as 42.
    while (b < e && (*b == ' ' || *b == '\t' || *b == '\r' || *b == '\n'))
        b++;
    while (e > b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r' || e[-1] == '\n'))
        e--;
    if (b == e) {
        log_warn("pal", "null str [%s]\n", text);
        return false;
    }
    bool plus = *b == '+';
    if (plus) b++;
    int32_t v = 0;
    auto [p, ec] = std::from_chars(b, e, v, 10);
    // "2147483648" is out of range. It is logged as an error, not as a warning.
    if (ec == std::errc::result_out_of_range) {
        log_err("pal", "overflow [%s]\n", text);
        return false;
    }
    // A text that is not a number at all ("abc") or has trailing characters ("12a") is refused.
    if (ec != std::errc() || p != e || (plus && *b == '-')) {
        log_warn("pal", "illegal char [%s]\n", text);
        return false;
    }
    *out = v;
    return true;
}

// Only the numeric getters and value2_minus ask for a stack dump; the text set and get only log.
void unsupported(int32_t type, bool dump, const char *func) {
    log2_print(nullptr, LOG2_ERR, "pal", __FILE__, __LINE__, func, "unsupport type=%d\n", type);
    if (dump) pl_dump_stack();
}

// Negation goes through the unsigned type so that the most negative value wraps; -2 tells
// the caller that a negative value turned positive.
template <typename U, typename S> int negate_signed(S &v) {
    // Subtracting in U wraps instead of overflowing: INT32_MIN stays INT32_MIN and still returns
    // -2.
    int rc = v < 0 ? -2 : 0;
    v = (S)((U)0 - (U)v);
    return rc;
}

} // namespace

int value2_set_str(value2 *value, const char *text) noexcept {
    chk_assert(value != nullptr, -1);
    int32_t v = 0;
    switch (value->val_type) {
    case VALUE2_I32_STR:
        if (!parse_i32(text, &v)) return -1;
        // data.i32 is a plain int32 that other threads read, so it is stored through an
        // atomic_ref.
        std::atomic_ref<int32_t>(value->data.i32).store(v);
        return 0;
    case VALUE2_I32_PTR:
        chk_assert(value->data.pi32 != nullptr, -1);
        if (!parse_i32(text, &v)) return -1;
        value->data.pi32->store(v);
        return 0;
    default:
        unsupported(value->val_type, false, __func__);
        return -1;
    }
}

int value2_get_str(const value2 *value, char *buf, size_t size) noexcept {
    chk_assert(value != nullptr && buf != nullptr && size > 0, -1);
    int32_t v = 0;
    switch (value->val_type) {
    case VALUE2_I32_STR:
        // atomic_ref needs a non-const reference; the load itself writes nothing.
        v = std::atomic_ref<int32_t>(const_cast<int32_t &>(value->data.i32)).load();
        break;
    case VALUE2_I32_PTR:
        chk_assert(value->data.pi32 != nullptr, -1);
        v = value->data.pi32->load();
        break;
    default:
        unsupported(value->val_type, false, __func__);
        return -1;
    }
    // "-2147483648" needs 12 bytes; a smaller buffer gets a truncated text.
    snprintf(buf, size, "%d", (int)v);
    return 0;
}

uint64_t value2_get_u64(const value2 *value) noexcept {
    chk_assert(value != nullptr, (uint64_t)-1);
    switch (value->val_type) {
    case VALUE2_I32:
        // The int32 is sign-extended, so -1 becomes UINT64_MAX.
        return (uint64_t)(int64_t)value->data.i32;
    case VALUE2_U32:
        return value->data.u32;
    case VALUE2_I64:
        return (uint64_t)value->data.i64;
    case VALUE2_U64:
        return value->data.u64;
    case VALUE2_DOUBLE: {
        double d = value->data.d;
        // Out-of-range conversions are undefined: clamp them.
        if (d != d) return 0;
        // Values at or below -2^63 give INT64_MIN's bit pattern. Other negatives pass through
        // int64, so -1.5 becomes -1, then UINT64_MAX.
        if (d < 0) return d <= -9223372036854775808.0 ? (uint64_t)INT64_MIN : (uint64_t)(int64_t)d;
        // 2^64 and above give UINT64_MAX.
        if (d >= 18446744073709551616.0) return UINT64_MAX;
        return (uint64_t)d;
    }
    default:
        unsupported(value->val_type, true, __func__);
        return (uint64_t)-1;
    }
}

int64_t value2_get_i64(const value2 *value) noexcept {
    chk_assert(value != nullptr, -1);
    switch (value->val_type) {
    case VALUE2_I32:
        return value->data.i32;
    case VALUE2_U32:
        return value->data.u32;
    case VALUE2_I64:
        return value->data.i64;
    case VALUE2_U64:
        // Values above INT64_MAX wrap to negatives.
        return (int64_t)value->data.u64;
    case VALUE2_DOUBLE: {
        double d = value->data.d;
        // NaN gives 0.
        if (d != d) return 0;
        // As a double, this literal is exactly 2^63, so the test catches exactly the values that
        // do not fit in int64.
        if (d >= 9223372036854775807.0) return INT64_MAX;
        if (d <= -9223372036854775808.0) return INT64_MIN;
        return (int64_t)d;
    }
    default:
        unsupported(value->val_type, true, __func__);
        return -1;
    }
}

double value2_get_double(const value2 *value) noexcept {
    chk_assert(value != nullptr, -1);
    switch (value->val_type) {
    case VALUE2_I32:
        return value->data.i32;
    case VALUE2_U32:
        return value->data.u32;
    case VALUE2_I64:
        return (double)value->data.i64;
    case VALUE2_U64:
        // Values above 2^53 round to the nearest double.
        return (double)value->data.u64;
    case VALUE2_DOUBLE:
        return value->data.d;
    default:
        unsupported(value->val_type, true, __func__);
        return -1;
    }
}

int value2_minus(value2 *value) noexcept {
    chk_assert(value != nullptr, -1);
    int rc = 0;
    switch (value->val_type) {
    case VALUE2_I32:
        rc = negate_signed<uint32_t>(value->data.i32);
        break;
    case VALUE2_U32:
        // Unsigned negation wraps: 5 becomes 2^32 - 5, and rc stays 0.
        value->data.u32 = 0u - value->data.u32;
        break;
    case VALUE2_I64:
        rc = negate_signed<uint64_t>(value->data.i64);
        break;
    case VALUE2_U64:
        value->data.u64 = 0ull - value->data.u64;
        break;
    case VALUE2_DOUBLE:
        // -0.0 does not compare below zero, so it returns 0 and becomes +0.0.
        rc = value->data.d < 0 ? -2 : 0;
        value->data.d = -value->data.d;
        break;
    default:
        unsupported(value->val_type, true, __func__);
        // An unknown kind leaves the data untouched.
        return -1;
    }
    return rc;
}
