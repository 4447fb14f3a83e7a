// Fast non-cryptographic generators and random text. Never use them for keys, nonces,
// challenges or GUIDs: those come from getrandom.
#pragma once

#include <cstddef>
#include <cstdint>

// xorshift32 over one process-wide state (2166136261 until seeded).
uint32_t random_next() noexcept;
void random_seed(uint32_t seed) noexcept; // state = seed - 1

// Fill buf from random_next (4 bytes per draw, machine order); len, 0 for len 0, -1 for NULL.
int64_t memory_random(void *buf, size_t len) noexcept;
// Seeds the C library generator from the monotonic millisecond clock, then fills from random_u32.
int64_t memory_random_srand(void *buf, size_t len) noexcept;

// Two draws of the C library generator: the first in the upper 16 bits.
uint32_t random_u32() noexcept;
// A value in [lo, hi); lo when the range is empty.
uint32_t random_range(uint32_t lo, uint32_t hi) noexcept;

// len - 1 characters of the alphabet and a NUL; len <= 1 leaves buf as it is. Returns buf.
char *random_str_from(char *buf, const char *alphabet, size_t len) noexcept;
char *random_str_alnum(char *buf, size_t len) noexcept;
char *random_str_hex(char *buf, size_t len) noexcept;
char *random_str_printable(char *buf, size_t len) noexcept;

// Additive lagged generator over 31 words, seeded through a 64-bit LCG.
void random_lag_seed(uint32_t x, uint32_t hash) noexcept;
uint32_t random_lag_next() noexcept;
