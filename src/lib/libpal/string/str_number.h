// Number literals (decimal, octal, hexadecimal, binary, floats, C suffixes) as typed values.
#pragma once

#include <cstdint>

#include "libpal/value/value2.h"

// Base 0 picks the base from the prefix. Invalid text gives kind VALUE2_U64 with value 0;
// messages are logged only with log set.
value2 str_parse_all_number_imp(const char *text, uint32_t base, bool log) noexcept;
uint64_t str_parse_uint(const char *text) noexcept;
int64_t str_parse_int(const char *text) noexcept;
double str_parse_double(const char *text) noexcept;
uint64_t str_parse_hex(const char *text) noexcept;
