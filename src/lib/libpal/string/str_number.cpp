// The number literal parser: base prefixes, digits checked against the base, decimal and
// binary floats with their exponents, and suffixes, giving a typed value.

#include "libpal/string/str_number.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tools.h"

namespace {

// Caps the integer digit run, the whole decimal float text, and (times 4) the fraction bits of a
// binary float.
constexpr size_t MAX_DIGITS = 1023;

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Base 16 accepts every hex digit, so 'e' is a digit there and a hex float needs 'p' for its
// exponent.
bool valid_in(char c, uint32_t base) {
    int d = digit_value(c);
    if (d < 0) return false;
    // Base 8 is only decided after the digits are read, so decimal digits are gathered.
    return base == 16 ? true : base == 2 ? d < 2 : d < 10;
}

// The result for unparsable text: kind VALUE2_U64 holding 0.
value2 invalid() {
    value2 v{};
    v.val_type = VALUE2_U64;
    v.data.u64 = 0;
    return v;
}

struct number_parser {
    const char *orig;
    bool log;

    // Logs the caller's original text rather than the trimmed copy, together with a stack dump.
    value2 fail(const char *fmt) const {
        if (log) {
            log2_print(nullptr, LOG2_ERR, "pal", __FILE__, __LINE__, "str_parse_all_number_imp",
                       fmt, orig);
            pl_dump_stack();
        }
        return invalid();
    }
};

} // namespace

value2 str_parse_all_number_imp(const char *text, uint32_t base, bool log) noexcept {
    if (!text) return invalid();
    char buf[8192];
    // The text is copied so that str_trim can work on it in place. Text that does not fit the
    // 8192-byte buffer counts as invalid.
    if (str_safecopy2(buf, sizeof(buf), text) != 0) return invalid();
    str_trim(buf);
    number_parser ps{text, log};
    const char *p = buf;
    bool neg = false;
    if (*p == '-') {
        neg = true;
        p++;
    }
    // Base 0 and 10 both detect "0x" and "0b". An explicit 16 or 2 makes its prefix optional. Base
    // 8 takes no prefix, and any other base is rejected.
    if (base == 0 || base == 10) {
        base = 10;
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
            base = 16, p += 2;
        else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B'))
            base = 2, p += 2;
    } else if (base == 16) {
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    } else if (base == 2) {
        if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) p += 2;
    } else if (base != 8) {
        return invalid();
    }

    const char *digits_start = p;
    while (valid_in(*p, base))
        p++;
    size_t ndigits = (size_t)(p - digits_start);
    // Checked before any value is built, so an over-long run fails even if the value would have
    // fit.
    if (ndigits > MAX_DIGITS) return ps.fail("[%s] number too long\n");

    value2 v{};
    if (base == 10 && (*p == '.' || *p == 'e' || *p == 'E')) {
        // Decimal float: fraction digits, then an exponent with optional sign.
        const char *q = p;
        // Fraction digits may be absent: "1." and "1e5" both count as floats.
        if (*q == '.')
            for (q++; *q >= '0' && *q <= '9'; q++) {
            }
        if (*q == 'e' || *q == 'E') {
            const char *e = q + 1;
            if (*e == '+' || *e == '-') e++;
            if (!(*e >= '0' && *e <= '9')) return ps.fail("[%s] exponent digits\n");
            for (q = e; *q >= '0' && *q <= '9'; q++) {
            }
        }
        // The whole float text, including its fraction and exponent, is held to the digit limit.
        if (q - digits_start > (ptrdiff_t)MAX_DIGITS) return ps.fail("[%s] number too long\n");
        double d = 0;
        // Parses digits_start..q, which holds no sign; a leading '-' is applied at the end.
        auto r = std::from_chars(digits_start, q, d, std::chars_format::general);
        if (r.ec == std::errc::invalid_argument) return invalid();
        if (r.ec == std::errc::result_out_of_range) return ps.fail("overflow [%s]");
        v.val_type = VALUE2_DOUBLE;
        v.data.d = d;
    } else if ((base == 2 || base == 16) && (*p == '.' || *p == 'p' || *p == 'P')) {
        // Binary float: the mantissa's digits shifted in, a required binary exponent.
        int bits = base == 16 ? 4 : 1;
        double m = 0;
        long frac_bits = 0;
        for (const char *c = digits_start; c < p; c++)
            m = m * base + digit_value(*c);
        if (*p == '.') {
            for (p++; *p && *p != 'p' && *p != 'P'; p++) {
                if (!valid_in(*p, base)) return ps.fail("[%s] invalid digit\n");
                m = m * base + digit_value(*p);
                frac_bits += bits;
                if (frac_bits > 4 * (long)MAX_DIGITS) return ps.fail("[%s] number too long\n");
            }
        }
        // A binary float always needs its 'p' exponent, even when it has a '.'.
        if (*p != 'p' && *p != 'P') return ps.fail("[%s] exponent\n");
        p++;
        bool eneg = false;
        if (*p == '+' || *p == '-') eneg = *p++ == '-';
        if (!(*p >= '0' && *p <= '9')) return ps.fail("[%s] exponent digits\n");
        long e = 0;
        for (; *p >= '0' && *p <= '9'; p++)
            if (e < 100000) e = e * 10 + (*p - '0');
        v.val_type = VALUE2_DOUBLE;
        v.data.d = std::ldexp(m, (int)((eneg ? -e : e) - frac_bits));
    } else {
        if (ndigits == 0) return invalid();
        // A leading zero followed by more digits switches to octal, so "017" is 15 and "018" fails
        // on the digit 8.
        if (base == 10 && digits_start[0] == '0' && ndigits > 1) base = 8;
        uint64_t acc = 0;
        for (const char *c = digits_start; c < p; c++) {
            int d = digit_value(*c);
            if (d >= (int)base) return ps.fail("[%s] invalid digit\n");
            // Rejects the digit before acc * base + d could pass UINT64_MAX. For example, in base
            // 10 with acc = 1844674407370955161 and d = 6, the limit is (UINT64_MAX - 6) / 10 =
            // 1844674407370955160, so "18446744073709551616" fails.
            if (acc > (UINT64_MAX - (uint64_t)d) / base)
                return ps.fail("[%s] integer constant overflow");
            acc = acc * base + (uint64_t)d;
        }
        // The smallest kind that holds the value is chosen. For example, 3000000000 is above
        // 0x7FFFFFFF and becomes VALUE2_U32.
        if (acc <= 0x7FFFFFFFull)
            v.val_type = VALUE2_I32, v.data.i32 = (int32_t)acc;
        else if (acc <= 0xFFFFFFFFull)
            v.val_type = VALUE2_U32, v.data.u32 = (uint32_t)acc;
        else if (acc <= 0x7FFFFFFFFFFFFFFFull)
            v.val_type = VALUE2_I64, v.data.i64 = (int64_t)acc;
        else
            v.val_type = VALUE2_U64, v.data.u64 = acc;
        // Counts u/U and l/L in any order. A single 'l' changes nothing; more than one 'u' or more
        // than two 'l' makes the text invalid.
        int nu = 0, nl = 0;
        for (; *p == 'u' || *p == 'U' || *p == 'l' || *p == 'L'; p++) {
            if (*p == 'u' || *p == 'U')
                nu++;
            else
                nl++;
        }
        if (nu > 1 || nl > 2) return invalid();
        // 'u' turns a signed kind into the unsigned one of the same width.
        if (nu == 1) {
            if (v.val_type == VALUE2_I32)
                v.val_type = VALUE2_U32, v.data.u32 = (uint32_t)acc;
            else if (v.val_type == VALUE2_I64)
                v.val_type = VALUE2_U64, v.data.u64 = acc;
        }
        // "ll" widens a 32-bit kind to 64 bits, keeping its signedness.
        if (nl == 2) {
            if (v.val_type == VALUE2_I32)
                v.val_type = VALUE2_I64, v.data.i64 = (int64_t)acc;
            else if (v.val_type == VALUE2_U32)
                v.val_type = VALUE2_U64, v.data.u64 = acc;
        }
    }
    // The negated value is returned whatever value2_minus reports; a -2 result only adds an
    // overflow message when logging is on.
    if (neg && value2_minus(&v) == -2 && log) ps.fail("overflow [%s]");
    return v;
}

// Base 10 still honours "0x" and "0b" prefixes and leading-zero octal here; text that does not
// parse yields whatever value2_get_u64 gives for a VALUE2_U64 holding 0.
uint64_t str_parse_uint(const char *text) noexcept {
    value2 v = str_parse_all_number_imp(text, 10, false);
    return value2_get_u64(&v);
}

int64_t str_parse_int(const char *text) noexcept {
    value2 v = str_parse_all_number_imp(text, 10, false);
    return value2_get_i64(&v);
}

double str_parse_double(const char *text) noexcept {
    value2 v = str_parse_all_number_imp(text, 10, false);
    return value2_get_double(&v);
}

// Base 16 makes the "0x" prefix optional.
uint64_t str_parse_hex(const char *text) noexcept {
    value2 v = str_parse_all_number_imp(text, 16, false);
    return value2_get_u64(&v);
}
