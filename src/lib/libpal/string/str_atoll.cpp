// Byte counts read with their unit suffixes, and sizes and time spans written as texts, both
// without the process locale.

#include "libpal/string/str_atoll.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "libpal/string/str_safe.h"

// Lookup takes the first entry that is a case-insensitive prefix of the rest of the suffix, so
// order matters: "MB" must come before "M", or "MB" would read as M times b (512). The comparison
// ignores case, so "kB" and "KB" give the same value, and a lone "B" is 512. The null name ends
// the table.
const str_size_unit str_size_units[] = {
    {"c", 1},
    {"w", 2},
    {"b", 512},
    {"kB", 1000},
    {"kD", 1000},
    {"k", 1024},
    {"KB", 1000},
    {"KD", 1000},
    {"K", 1024},
    {"MB", 1000000},
    {"MD", 1000000},
    {"M", 1048576},
    {"GB", 1000000000},
    {"GD", 1000000000},
    {"G", 1073741824},
    {"TB", 1000000000000},
    {"T", 1099511627776},
    {"PB", 1000000000000000},
    {"P", 1125899906842624},
    // The size texts reach exbibytes (2^60): the reader takes what the writer writes.
    {"EB", 1000000000000000000},
    {"E", 1152921504606846976},
    {nullptr, 0},
};

namespace {

// Longer texts give 0 before any parsing.
constexpr size_t size_text_max = 256;
// 2^64 as a double: the first value that no longer fits uint64_t.
constexpr double two_pow_64 = 18446744073709551616.0;

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

// Length of name when it is a prefix of s compared without case, else 0.
size_t iprefix(const char *s, const char *name) {
    size_t i = 0;
    for (; name[i]; i++)
        if (s[i] == 0 || lower(s[i]) != lower(name[i])) return 0;
    return i;
}

// Fixed "%.3f" independent of LC_NUMERIC.
struct fixed3 {
    // 63 characters of room; when to_chars fails the text is left empty.
    char text[64];
    explicit fixed3(double v) {
        auto r = std::to_chars(text, text + sizeof(text) - 1, v, std::chars_format::fixed, 3);
        *(r.ec == std::errc() ? r.ptr : text) = 0;
    }
};

// Only counts above 1 take an "s", so 0 gives "0 hour".
const char *plural(uint64_t n) {
    return n > 1 ? "s" : "";
}

} // namespace

uint64_t str_size_parse_units(const char *s, const str_size_unit *units) noexcept {
    if (s == nullptr || units == nullptr || *s == 0) return 0;
    // A leading blank or sign gives 0, so negative sizes never parse.
    if (strchr(" +-\t\n\v\f\r", *s)) return 0;
    size_t len = strlen(s);
    if (len > size_text_max) return 0;
    // The number ends at the first non-letter among the last three characters.
    size_t num_len = 0;
    // The suffix is at most two letters: "10KB" gives a number of "10", "1.5k" of "1.5", and
    // "10abc" has no number and gives 0.
    for (size_t k = 1; k <= 3 && k <= len; k++) {
        if (!is_letter(s[len - k])) {
            num_len = len - k + 1;
            break;
        }
    }
    if (num_len == 0) return 0;
    const char *num_end = s + num_len;

    // Whole numbers are read exactly; others as a double. Either way the number must be read
    // to its last character.
    bool integral = true;
    // A dot or exponent makes the number a double; digits alone are read exactly as an integer.
    for (const char *p = s; p < num_end; p++)
        if (*p < '0' || *p > '9') integral = false;
    uint64_t ival = 0;
    double dval = 0;
    if (integral) {
        auto r = std::from_chars(s, num_end, ival);
        if (r.ec != std::errc() || r.ptr != num_end) return 0;
    } else {
        auto r = std::from_chars(s, num_end, dval, std::chars_format::general);
        if (r.ec != std::errc() || r.ptr != num_end || !std::isfinite(dval)) return 0;
    }

    // Units chain until the suffix is used up: "3kc" is 3 * 1024 * 1; an unknown letter gives 0,
    // and so does an integer product above UINT64_MAX.
    for (const char *suf = num_end; *suf;) {
        const str_size_unit *u = units;
        size_t n = 0;
        for (; u->name; u++)
            if ((n = iprefix(suf, u->name)) > 0) break;
        if (!u->name) return 0;
        if (integral) {
            if (u->mult != 0 && ival > UINT64_MAX / u->mult) return 0;
            ival *= u->mult;
        } else {
            dval *= (double)u->mult;
        }
        suf += n;
    }
    if (integral) return ival;
    // Negative, NaN and too-large doubles give 0; the cast drops the fraction, so "1.5k" is 1536
    // and "0.0001k" is 0.
    if (!(dval >= 0) || dval >= two_pow_64) return 0;
    return (uint64_t)dval;
}

uint64_t str_size_parse(const char *s) noexcept {
    return str_size_parse_units(s, str_size_units);
}

char *str_size_text_buf(uint64_t size, uint64_t divisor, char *buf, size_t bsize) noexcept {
    // Zero is "0" whatever the divisor.
    if (size == 0) {
        str_safecopy(buf, bsize, "0");
        return buf;
    }
    if (divisor != 0) {
        // (size + divisor / 2) / divisor without overflowing the sum.
        uint64_t q = size / divisor, r = size % divisor;
        // Rounds half up: for size 1500 and divisor 1000, q 1 and r 500 >= 500 make 2; for size 2
        // and divisor 3, r 2 >= 2 makes 1.
        if (r >= divisor - divisor / 2) q++;
        str_sprintf_s(buf, bsize, "%llu", (unsigned long long)q);
        return buf;
    }
    static const char units[] = "KMGTPEZY";
    int unit = -1;
    unsigned tenth = 0;
    while (size >= 1024 && units[unit + 1]) {
        // tenth is the rounded tenth of the last division's remainder only: 1536 gives (512 * 10 +
        // 512) / 1024 = 5, so "1.5K".
        tenth = (unsigned)(((size % 1024) * 10 + 512) / 1024);
        size /= 1024;
        unit++;
    }
    // Sizes below 1024 are written as plain numbers, no unit.
    if (unit < 0) {
        str_sprintf_s(buf, bsize, "%llu", (unsigned long long)size);
        return buf;
    }
    // A remainder that rounds to a whole unit carries: 2047 gives tenth (1023 * 10 + 512) / 1024 =
    // 10, so "2K".
    if (tenth == 10) {
        size++;
        tenth = 0;
    }
    if (tenth == 0)
        str_sprintf_s(buf, bsize, "%llu%c", (unsigned long long)size, units[unit]);
    else
        str_sprintf_s(buf, bsize, "%llu.%u%c", (unsigned long long)size, tenth, units[unit]);
    return buf;
}

// One buffer per thread, overwritten by that thread's next call; 21 bytes hold UINT64_MAX's 20
// digits and the terminator.
const char *str_size_text(uint64_t size, uint64_t divisor) noexcept {
    thread_local char buf[21];
    return str_size_text_buf(size, divisor, buf, sizeof(buf));
}

// Text is rewritten in place, "1536" becoming "1.5K"; text that does not parse becomes "0".
char *str_size_normalize(char *text, size_t tsize) noexcept {
    char tmp[32];
    str_size_text_buf(str_size_parse(text), 0, tmp, sizeof(tmp));
    str_safecopy(text, tsize, tmp);
    return text;
}

// As str_size_normalize, but the result goes to out and text is left alone.
char *str_size_reformat(const char *text, char *out, size_t osize) noexcept {
    char tmp[32];
    str_size_text_buf(str_size_parse(text), 0, tmp, sizeof(tmp));
    str_safecopy(out, osize, tmp);
    return out;
}

// UINT64_MAX means no value. At least a second is in seconds, at least a millisecond in
// milliseconds, below 1000 in nanoseconds, else microseconds: 1500 gives "1.500 us".
char *str_ns_text(uint64_t ns, char *buf, size_t bsize) noexcept {
    if (ns == UINT64_MAX)
        str_safecopy(buf, bsize, "N/A");
    else if (ns >= 1000000000)
        str_sprintf_s(buf, bsize, "%s s", fixed3((double)ns / 1e9).text);
    else if (ns >= 1000000)
        str_sprintf_s(buf, bsize, "%s ms", fixed3((double)ns / 1e6).text);
    else if (ns < 1000)
        str_sprintf_s(buf, bsize, "%u ns", (unsigned)ns);
    else
        str_sprintf_s(buf, bsize, "%s us", fixed3((double)ns / 1e3).text);
    return buf;
}

// As str_ns_text with two bands: 999 gives "999 ms", 1500 gives "1.500 s".
char *str_ms_text(uint64_t ms, char *buf, size_t bsize) noexcept {
    if (ms == UINT64_MAX)
        str_safecopy(buf, bsize, "N/A");
    else if (ms < 1000)
        str_sprintf_s(buf, bsize, "%u ms", (unsigned)ms);
    else
        str_sprintf_s(buf, bsize, "%s s", fixed3((double)ms / 1e3).text);
    return buf;
}

char *str_duration_words(double secs, char *buf, size_t bsize) noexcept {
    str_safecopy(buf, bsize, "");
    if (!(secs >= 0)) secs = 0; // negative or NaN
    // Clamped to 2^63 so the cast to uint64_t stays in range.
    if (secs >= two_pow_64) secs = two_pow_64 / 2;
    uint64_t s = (uint64_t)secs;
    double frac = secs - (double)s;
    if (s >= 86400) {
        uint64_t d = s / 86400;
        strcat_printf(buf, bsize, "%llu day%s ", (unsigned long long)d, plural(d));
        s %= 86400;
    }
    if (s >= 3600) {
        uint64_t h = s / 3600;
        strcat_printf(buf, bsize, "%llu hour%s ", (unsigned long long)h, plural(h));
        s %= 3600;
    }
    if (s >= 60) {
        uint64_t m = s / 60;
        strcat_printf(buf, bsize, "%llu minute%s", (unsigned long long)m, plural(m));
        return buf;
    }
    double rest = (double)s + frac;
    strcat_printf(buf, bsize, "%s second%s", fixed3(rest).text, rest > 1 ? "s" : "");
    return buf;
}

char *str_duration_clock(double secs, char *buf, size_t bsize) noexcept {
    if (!(secs >= 0)) secs = 0;
    if (secs >= two_pow_64) secs = two_pow_64 / 2;
    uint64_t s = (uint64_t)secs;
    double frac = secs - (double)s;
    uint64_t days = s / 86400, hours = s % 86400 / 3600, mins = s % 3600 / 60, sec = s % 60;
    fixed3 f((double)sec + frac);
    // Only the fraction part of the formatted text is kept; whole seconds come from sec with two
    // digits: 90061.5 gives "1_01:01:01.500", 65 gives "01:05.000".
    const char *ftext = strchr(f.text, '.');
    if (!ftext) ftext = "";
    if (days)
        str_sprintf_s(buf, bsize, "%llu_%02u:%02u:%02u%s", (unsigned long long)days,
                      (unsigned)hours, (unsigned)mins, (unsigned)sec, ftext);
    else if (hours)
        str_sprintf_s(buf, bsize, "%02u:%02u:%02u%s", (unsigned)hours, (unsigned)mins,
                      (unsigned)sec, ftext);
    else
        str_sprintf_s(buf, bsize, "%02u:%02u%s", (unsigned)mins, (unsigned)sec, ftext);
    return buf;
}

// A year counts as 8760 hours and a month as 720; every part ends with a blank and the hours are
// always written, so 9000 gives "1 year 10 days 0 hour ".
char *str_hours_words(uint64_t hours, char *buf, size_t bsize) noexcept {
    str_safecopy(buf, bsize, "");
    if (hours >= 8760) {
        uint64_t n = hours / 8760;
        strcat_printf(buf, bsize, "%llu year%s ", (unsigned long long)n, plural(n));
        hours %= 8760;
    }
    if (hours >= 720) {
        uint64_t n = hours / 720;
        strcat_printf(buf, bsize, "%llu month%s ", (unsigned long long)n, plural(n));
        hours %= 720;
    }
    if (hours >= 24) {
        uint64_t n = hours / 24;
        strcat_printf(buf, bsize, "%llu day%s ", (unsigned long long)n, plural(n));
        hours %= 24;
    }
    strcat_printf(buf, bsize, "%llu hour%s ", (unsigned long long)hours, plural(hours));
    return buf;
}
