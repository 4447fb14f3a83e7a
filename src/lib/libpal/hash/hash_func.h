// Non-cryptographic hashes for tables and keys.
#pragma once

#include <cstddef>
#include <cstdint>

// Jenkins' one-at-a-time; 0 for absent data or length 0.
uint32_t hash_oaat(const void *data, size_t len) noexcept;
// MurmurHash2 (32-bit) with seed 0x0BADCAFE; 0 for absent data or length 0.
uint32_t hash_murmur2(const void *data, size_t len) noexcept;
uint32_t hash_murmur2_imp(const void *data, size_t len, uint32_t seed) noexcept;
// SipHash-2-4 with the all-zero 128-bit key.
uint64_t hash_siphash24(const void *data, size_t len) noexcept;
uint64_t hash_siphash24_imp(const void *data, size_t len, const uint8_t key[16]) noexcept;
// MurmurHash3 x86 128-bit with seed 0: h1 in the low half, h2 in the high half.
uint64_t hash_murmur3_128(const void *data, size_t len) noexcept;
// The four result words h1..h4 of MurmurHash3 x86 128-bit.
void hash_murmur3_128_imp(const void *data, size_t len, uint32_t seed, uint32_t out[4]) noexcept;
// XXH64 with seed 0.
uint64_t hash_xxh64(const void *data, size_t len) noexcept;
