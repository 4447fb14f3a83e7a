// Time texts: a time written in one of the formats in local time or UTC, the current time as
// text, and texts parsed back to seconds.

#include "libpal/os/os_time_str.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "liblog/log2.h"
#include "libpal/string/str_atoi.h"

namespace {

// Local or UTC broken-down time; false when the conversion fails.
bool to_tm(int64_t sec, bool utc, struct tm *tm) {
    time_t t = (time_t)sec;
    return utc ? gmtime_r(&t, tm) != nullptr : localtime_r(&t, tm) != nullptr;
}

char *format_time(const os_timespec *ts, uint32_t type, char *out, uint32_t size, bool utc) {
    // A null or zero-size out comes back unchanged; from here on out is an empty string unless a
    // format below fills it, so a null ts, an unknown type or a failed conversion yields "".
    if (!out || size == 0) return out;
    out[0] = 0;
    if (!ts) return out;
    if (type > 8) {
        log_err("pal", "invalid type=%d\n", (int)type);
        return out;
    }
    struct tm tm;
    if (!to_tm(ts->tv_sec, utc, &tm)) return out;
    int y = tm.tm_year + 1900, mo = tm.tm_mon + 1, d = tm.tm_mday;
    int h = tm.tm_hour, mi = tm.tm_min, s = tm.tm_sec;
    // Nanoseconds are scaled per type: 123456789 gives ".123" for type 1, ".123456" for type 2 and
    // all nine digits for type 3.
    int32_t ns = ts->tv_nsec;
    int n = 0;
    switch (type) {
    case 0:
        n = snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
        break;
    case 1:
        n = snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s,
                     ns / 1000000);
        break;
    case 2:
        n = snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d.%06d", y, mo, d, h, mi, s,
                     ns / 1000);
        break;
    case 3:
        n = snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d.%09d", y, mo, d, h, mi, s, ns);
        break;
    case 4:
        n = snprintf(out, size, "%02d:%02d:%02d", h, mi, s);
        break;
    case 5:
        n = snprintf(out, size, "%02d:%02d:%02d.%03d", h, mi, s, ns / 1000000);
        break;
    case 6:
        // Types 6 to 8 run the fields together without separators, with the fraction appended as 3
        // or 6 digits; snprintf truncates to size.
        n = snprintf(out, size, "%04d%02d%02d%02d%02d%02d", y, mo, d, h, mi, s);
        break;
    case 7:
        n = snprintf(out, size, "%04d%02d%02d%02d%02d%02d%03d", y, mo, d, h, mi, s, ns / 1000000);
        break;
    case 8:
        n = snprintf(out, size, "%04d%02d%02d%02d%02d%02d%06d", y, mo, d, h, mi, s, ns / 1000);
        break;
    }
    (void)n;
    return out;
}

int64_t parse_time(const char *text, uint32_t type, bool utc) {
    if (!text) return 0;
    struct tm tm {};
    // Only types 0 and 6 are read; any other type, a null text or a failed parse returns 0, so 0
    // also stands for failure.
    if (type == 0) {
        int y, mo, d, h, mi, s;
        // Fields are plain %d, so values without zero padding are accepted too.
        if (sscanf(text, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) return 0;
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
    } else if (type == 6) {
        // Fourteen digits by position: YYYYMMDDhhmmss.
        for (int i = 0; i < 14; i++)
            if (text[i] < '0' || text[i] > '9') return 0;
        // The digit check stops at the first non-digit, the terminator included, so a text shorter
        // than 14 characters is refused before any field is copied.
        static constexpr int widths[6] = {4, 2, 2, 2, 2, 2};
        int v[6];
        const char *p = text;
        for (int i = 0; i < 6; i++) {
            // Each field is at most 4 digits plus its terminator.
            char field[8];
            memcpy(field, p, widths[i]);
            field[widths[i]] = 0;
            v[i] = str_atoi(field);
            p += widths[i];
        }
        tm.tm_year = v[0] - 1900;
        tm.tm_mon = v[1] - 1;
        tm.tm_mday = v[2];
        tm.tm_hour = v[3];
        tm.tm_min = v[4];
        tm.tm_sec = v[5];
    } else {
        return 0;
    }
    tm.tm_isdst = -1; // the system decides daylight saving
    // mktime and timegm normalise out-of-range fields, so a month of 13 rolls into the next year
    // instead of failing.
    time_t t = utc ? timegm(&tm) : mktime(&tm);
    // A conversion result of -1 is returned as 0.
    return t == (time_t)-1 ? 0 : (int64_t)t;
}

} // namespace

char *os_get_time_str(const os_timespec *ts, uint32_t type, char *out, uint32_t size) noexcept {
    return format_time(ts, type, out, size, false);
}

char *os_get_time_str_utc(const os_timespec *ts, uint32_t type, char *out, uint32_t size) noexcept {
    return format_time(ts, type, out, size, true);
}

char *os_get_time_str_static(const os_timespec *ts, uint32_t type) noexcept {
    // One buffer per thread so that concurrent callers do not overwrite each other.
    static thread_local char buf[64];
    // 64 bytes hold the longest format, type 3, at 29 characters.
    return os_get_time_str(ts, type, buf, sizeof(buf));
}

char *os_get_time_now_type(uint32_t type, char *out, uint32_t size) noexcept {
    os_timespec ts{};
    os_get_realtime(&ts);
    return os_get_time_str(&ts, type, out, size);
}

char *os_get_time_now_static(uint32_t type) noexcept {
    static thread_local char buf[64];
    return os_get_time_now_type(type, buf, sizeof(buf));
}

char *os_time_sec_str(int64_t seconds, char *out, uint32_t size) noexcept {
    if (!out || size == 0) return out;
    os_timespec ts{seconds, 0};
    os_get_time_str(&ts, 0, out, size);
    // When formatting yields nothing, the fixed zero text is written instead.
    if (!out[0]) snprintf(out, size, "%s", "0000-00-00 00:00:00");
    return out;
}

char *os_time_sec_static(int64_t seconds) noexcept {
    // 24 bytes fit the 19 characters of type 0 plus the terminator.
    static thread_local char buf[24];
    return os_time_sec_str(seconds, buf, sizeof(buf));
}

int64_t os_time_parse(const char *text, uint32_t type) noexcept {
    return parse_time(text, type, false);
}

int64_t os_time_parse_utc(const char *text, uint32_t type) noexcept {
    return parse_time(text, type, true);
}

int64_t os_time_parse0(const char *text) noexcept {
    return parse_time(text, 0, false);
}

char *os_date_str(const char *name, char *out, uint32_t size) noexcept {
    if (!name || !out || size == 0) return out;
    int64_t back;
    // The distances back are fixed second counts: 7, 30 and 365 days of 86400 s. An unknown name
    // returns out untouched, not even cleared.
    if (strcmp(name, "today") == 0)
        back = 0;
    else if (strcmp(name, "last_week") == 0)
        back = 604800;
    else if (strcmp(name, "last_mon") == 0)
        back = 2592000;
    else if (strcmp(name, "last_year") == 0)
        back = 31536000;
    else
        return out;
    struct tm tm;
    // A failed conversion writes the zero date instead.
    if (!to_tm(os_get_time_sec() - back, false, &tm)) {
        snprintf(out, size, "%s", "0000-00-00");
        return out;
    }
    snprintf(out, size, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return out;
}

char *os_elapsed_str(uint64_t start_us, char *out, uint32_t size) noexcept {
    if (!out || size == 0) return out;
    uint64_t now = os_get_tick_us();
    // A start later than now gives 0; example: 2500000 us elapsed gives "2.500000".
    uint64_t us = now > start_us ? now - start_us : 0;
    snprintf(out, size, "%d.%06u", (int)(us / 1000000), (unsigned)(us % 1000000));
    return out;
}

int32_t os_date_int() noexcept {
    struct tm tm;
    if (!to_tm(os_get_time_sec(), false, &tm)) return 0;
    // Packs the struct tm fields as they are: years since 1900 in the upper 16 bits, month counted
    // from 0 in bits 8 to 15, day in the low byte.
    return (int32_t)(((uint32_t)tm.tm_year << 16) | ((uint32_t)tm.tm_mon << 8) |
                     (uint32_t)tm.tm_mday);
}

void os_get_local_time(os_local_time *out) noexcept {
    if (!out) return;
    // Zeroed first, so a failed conversion leaves every field 0.
    memset(out, 0, sizeof(*out));
    os_timespec ts{};
    os_get_realtime(&ts);
    struct tm tm;
    if (!to_tm(ts.tv_sec, false, &tm)) return;
    out->year = (uint16_t)(tm.tm_year + 1900);
    out->month = (uint16_t)(tm.tm_mon + 1);
    out->wday = (uint16_t)tm.tm_wday;
    out->day = (uint16_t)tm.tm_mday;
    out->hour = (uint16_t)tm.tm_hour;
    out->minute = (uint16_t)tm.tm_min;
    out->second = (uint16_t)tm.tm_sec;
    // Milliseconds are the truncated nanoseconds of the same clock reading used for the seconds.
    out->msec = (uint16_t)(ts.tv_nsec / 1000000);
}
