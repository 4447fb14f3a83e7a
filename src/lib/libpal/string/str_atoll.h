// Byte counts with unit suffixes ("1.5M", "10GB") and the texts of sizes and time spans.
// Decimal reading and printing do not depend on the process locale.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/string/str_atoi.h"

// One row of a unit table; a table ends with a row whose name is NULL.
struct str_size_unit {
    const char *name;
    uint64_t mult;
};

// The built-in table: c w b kB kD k KB KD K MB MD M GB GD G TB T PB P EB E (matched without
// case).
extern const str_size_unit str_size_units[];

// Number with optional fraction/exponent and unit suffix; 0 for anything it cannot read whole,
// for NaN, infinities and values of 2^64 and more.
uint64_t str_size_parse(const char *s) noexcept;
uint64_t str_size_parse_units(const char *s, const str_size_unit *units) noexcept;

// Size as text: with a divisor the rounded quotient, else 1K/1.5M ... forms. Returns buf.
char *str_size_text_buf(uint64_t size, uint64_t divisor, char *buf, size_t bsize) noexcept;
// The same in a per-thread buffer of 21 bytes, valid until the thread's next call.
const char *str_size_text(uint64_t size, uint64_t divisor) noexcept;
// Parses text and writes its canonical size text back into it (strict copy). Returns text.
char *str_size_normalize(char *text, size_t tsize) noexcept;
// Parses text and writes its canonical size text into out. Returns out.
char *str_size_reformat(const char *text, char *out, size_t osize) noexcept;

// Time spans; the all-ones value gives "N/A". Each returns buf.
char *str_ns_text(uint64_t ns, char *buf, size_t bsize) noexcept;
char *str_ms_text(uint64_t ms, char *buf, size_t bsize) noexcept;
// "1 day 2 hours 3 minutes" / "59.500 seconds".
char *str_duration_words(double secs, char *buf, size_t bsize) noexcept;
// "1_02:03:04.500", "02:03:04.500" or "03:04.500".
char *str_duration_clock(double secs, char *buf, size_t bsize) noexcept;
// "1 year 2 months 3 days 4 hours " (always ends with a space).
char *str_hours_words(uint64_t hours, char *buf, size_t bsize) noexcept;
