// The strict integer parsers: the text copied and trimmed, every digit checked against the
// base and every step against the type's limits, with a logged reason on failure.

#include "libpal/string/str_atoi.h"

#include <cstring>

#include "liblog/log2.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr size_t copy_size = 4096;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Trims blanks at both ends in place; returns the first kept character.
char *trim(char *s) {
    size_t n = strlen(s);
    while (n > 0 && is_blank(s[n - 1]))
        s[--n] = 0;
    while (is_blank(*s))
        s++;
    return s;
}

int digit_value(char c, unsigned base) {
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Strict copy of the caller's text into buf, trimmed; NULL (after logging) when it is empty.
char *copy_trimmed(const char *s, char *buf) {
    str_safecopy(buf, copy_size, s);
    char *t = trim(buf);
    if (*t == 0) {
        log_warn("pal", "null str [%s]\n", s);
        return nullptr;
    }
    return t;
}

int64_t parse_signed(const char *s, int64_t min, int64_t max) {
    if (s == nullptr) {
        log_warn("pal", "null str [%s]\n", "(null)");
        return 0;
    }
    char buf[copy_size];
    char *t = copy_trimmed(s, buf);
    if (!t) return 0;
    bool neg = false;
    const char *d = t;
    if (*d == '-' || *d == '+') neg = *d++ == '-';
    if (*d == 0) return 0; // a sign alone
    for (const char *p = d; *p; p++) {
        if (*p < '0' || *p > '9') {
            log_warn("pal", "illegal char [%s]\n", t);
            return 0;
        }
    }
    // Accumulated as a negative number so that the most negative value is reachable; every
    // step is checked before it is taken (signed overflow is undefined).
    int64_t v = 0;
    for (const char *p = d; *p; p++) {
        int dig = *p - '0';
        if (v < (min + dig) / 10) {
            log_err("pal", "overflow [%s]\n", t);
            pl_dump_stack();
            return 0;
        }
        v = v * 10 - dig;
    }
    if (!neg) {
        if (v < -max) {
            log_err("pal", "overflow [%s]\n", t);
            pl_dump_stack();
            return 0;
        }
        v = -v;
    }
    return v;
}

uint64_t parse_unsigned(const char *s, unsigned base, uint64_t max) {
    pl_assert(s != NULL);
    char buf[copy_size];
    char *t = copy_trimmed(s, buf);
    if (!t) return 0;
    for (char *p = t; *p; p++) {
        if (base == 16 && *p >= 'A' && *p <= 'F') *p = (char)(*p - 'A' + 'a');
        if (digit_value(*p, base) < 0) {
            log_warn("pal", "illegal char [%s]\n", t);
            return 0;
        }
    }
    // Walk from the last digit; pow is the place value of a 1 at the current place, and
    // pow_big marks that it no longer fits the type.
    uint64_t sum = 0, pow = 1;
    bool pow_big = false;
    for (size_t i = strlen(t); i-- > 0;) {
        uint64_t dig = (uint64_t)digit_value(t[i], base);
        if (dig != 0) {
            if (pow_big || pow > max / dig) {
                // Like every other invalid text: never the digits to its right.
                log_err("pal", "overlimit [%s]\n", t);
                pl_dump_stack();
                return 0;
            }
            uint64_t place = dig * pow;
            if (sum > max - place) {
                log_err("pal", "overflow [%s]\n", t);
                pl_dump_stack();
                return 0;
            }
            sum += place;
        }
        if (!pow_big) {
            if (pow > max / base)
                pow_big = true;
            else
                pow *= base;
        }
    }
    return sum;
}

} // namespace

int32_t str_atoi(const char *s) noexcept {
    return (int32_t)parse_signed(s, INT32_MIN, INT32_MAX);
}

int64_t str_atoll(const char *s) noexcept {
    return parse_signed(s, INT64_MIN, INT64_MAX);
}

uint64_t str_ato64u(const char *s) noexcept {
    return parse_unsigned(s, 10, UINT64_MAX);
}
uint32_t str_ato32u(const char *s) noexcept {
    return (uint32_t)parse_unsigned(s, 10, UINT32_MAX);
}
uint16_t str_ato16u(const char *s) noexcept {
    return (uint16_t)parse_unsigned(s, 10, UINT16_MAX);
}
uint8_t str_ato8u(const char *s) noexcept {
    return (uint8_t)parse_unsigned(s, 10, UINT8_MAX);
}

uint64_t str_ato64x(const char *s) noexcept {
    return parse_unsigned(s, 16, UINT64_MAX);
}
uint32_t str_ato32x(const char *s) noexcept {
    return (uint32_t)parse_unsigned(s, 16, UINT32_MAX);
}
uint16_t str_ato16x(const char *s) noexcept {
    return (uint16_t)parse_unsigned(s, 16, UINT16_MAX);
}
uint8_t str_ato8x(const char *s) noexcept {
    return (uint8_t)parse_unsigned(s, 16, UINT8_MAX);
}
