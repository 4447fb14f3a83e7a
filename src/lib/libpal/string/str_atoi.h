// Strict text-to-integer parsers. Anything that is not exactly a number of the type gives 0
// and a logged reason ("null str", "illegal char", "overflow", "overlimit"), so callers can
// treat 0 as missing or invalid. Blanks around the number are ignored.
#pragma once

#include <cstdint>

// Optional '+' or '-', then decimal digits.
int32_t str_atoi(const char *s) noexcept;
int64_t str_atoll(const char *s) noexcept;

// Decimal digits only.
uint64_t str_ato64u(const char *s) noexcept;
uint32_t str_ato32u(const char *s) noexcept;
uint16_t str_ato16u(const char *s) noexcept;
uint8_t str_ato8u(const char *s) noexcept;

// Hexadecimal digits of either case only, no "0x" prefix.
uint64_t str_ato64x(const char *s) noexcept;
uint32_t str_ato32x(const char *s) noexcept;
uint16_t str_ato16x(const char *s) noexcept;
uint8_t str_ato8x(const char *s) noexcept;
