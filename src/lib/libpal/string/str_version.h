// Dotted version texts ("1.2.10") as comparable 64-bit values.
#pragma once

#include <cstdint>

// Up to four 16-bit parts packed high to low; 0 for more than four parts, none, or a first
// part that reads as 0.
uint64_t str_ver_value(const char *ver) noexcept;
// 1 when a is the greater version, -1 when smaller, 0 when equal.
int32_t str_ver_cmp(const char *a, const char *b) noexcept;
