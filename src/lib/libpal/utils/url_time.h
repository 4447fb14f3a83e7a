// Time limits in a device string's query (whole seconds: connect_timeout, read_timeout,
// write_timeout, read-timeout): read in 64 bits and held to a range whose milliseconds fit the
// 32-bit limits the layers below take, so that no value a client writes wraps or overflows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"

// Largest time limit in seconds: its milliseconds still fit a signed 32-bit word.
constexpr int64_t URL_TIME_MAX_S = INT32_MAX / 1000;

// The query keys that hold a time limit in seconds.
extern const char *const g_url_time_keys[];
extern const size_t g_url_time_key_count;

// Reads text as seconds: optional blanks around an optional "+" and decimal digits, read in 64
// bits. 0 with *out set when the value lies in 0..URL_TIME_MAX_S; -1 (out unchanged) for any
// other text, a value past the range or one too long for 64 bits included.
int32_t url_time_parse(const char *text, int64_t *out) noexcept;

// Checks every time key the query of url holds (an empty value counts as absent, as the
// query readers take it). 0, or -1 with errp naming the key, its value and the range.
int32_t url_query_times_check(const char *url, verr_info *errp) noexcept;
