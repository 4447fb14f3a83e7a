// Local-time text formats and small date and time conversions.
#pragma once

#include <cstdint>

#include "libpal/env/os_time.h"

// Local time now, field by field.
struct os_local_time {
    uint16_t year;
    uint16_t month; // 1-12
    uint16_t wday;  // 0-6, Sunday 0
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t msec;
};
static_assert(sizeof(os_local_time) == 16);

// Format types of os_get_time_str (see os_time_str.cpp for the texts).
enum : uint32_t {
    OS_TIME_TYPE_DATETIME = 0,
    OS_TIME_TYPE_DATETIME_MS = 1,
    OS_TIME_TYPE_DATETIME_US = 2,
    OS_TIME_TYPE_DATETIME_NS = 3,
    OS_TIME_TYPE_TIME = 4,
    OS_TIME_TYPE_TIME_MS = 5,
    OS_TIME_TYPE_COMPACT = 6,
    OS_TIME_TYPE_COMPACT_MS = 7,
    OS_TIME_TYPE_COMPACT_US = 8,
};

char *os_get_time_str(const os_timespec *ts, uint32_t type, char *out, uint32_t size) noexcept;
char *os_get_time_str_utc(const os_timespec *ts, uint32_t type, char *out, uint32_t size) noexcept;
// Into a per-thread 64-byte buffer.
char *os_get_time_str_static(const os_timespec *ts, uint32_t type) noexcept;
char *os_get_time_now_type(uint32_t type, char *out, uint32_t size) noexcept;
char *os_get_time_now_static(uint32_t type) noexcept;

char *os_time_sec_str(int64_t seconds, char *out, uint32_t size) noexcept;
// Into a per-thread 24-byte buffer.
char *os_time_sec_static(int64_t seconds) noexcept;

int64_t os_time_parse(const char *text, uint32_t type) noexcept;
int64_t os_time_parse_utc(const char *text, uint32_t type) noexcept;
int64_t os_time_parse0(const char *text) noexcept;

// "today", "last_week", "last_mon", "last_year" as "%04d-%02d-%02d".
char *os_date_str(const char *name, char *out, uint32_t size) noexcept;
char *os_elapsed_str(uint64_t start_us, char *out, uint32_t size) noexcept;
int32_t os_date_int() noexcept;
void os_get_local_time(os_local_time *out) noexcept;
