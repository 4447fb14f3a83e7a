// Table hashes: one-at-a-time, MurmurHash2, SipHash-2-4, MurmurHash3 (128-bit) and XXH64,
// written out here except XXH64, which comes from the inlined xxHash library.

#include "libpal/hash/hash_func.h"

#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

// Builds the value byte by byte, so it gives the same little-endian result on any host and at any
// alignment.
uint32_t le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint64_t le64(const uint8_t *p) {
    return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32;
}

// r must be 1 to 31 (1 to 63 for rotl64), since a shift by the full width is undefined; every call
// in this file passes a constant in that range.
constexpr uint32_t rotl32(uint32_t x, int r) {
    return (x << r) | (x >> (32 - r));
}
constexpr uint64_t rotl64(uint64_t x, int r) {
    return (x << r) | (x >> (64 - r));
}

// Mixes each bit of h into the others with xor-shift and multiply steps; it is used on all four
// lanes at the end of the 128-bit hash.
uint32_t fmix32(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

} // namespace

// Adds each byte, then spreads it with a left shift-add and a right shift-xor; the three steps
// after the loop mix the last bytes further. Absent data and length 0 both give 0.
uint32_t hash_oaat(const void *data, size_t len) noexcept {
    if (!data || len == 0) return 0;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t h = 0;
    for (size_t i = 0; i < len; i++) {
        h += p[i];
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

// Mixes 4-byte little-endian words into h. The 1 to 3 tail bytes are xored in by the fallthrough
// switch and then multiplied once. len enters only modulo 2^32, through the xor with the seed.
uint32_t hash_murmur2_imp(const void *data, size_t len, uint32_t seed) noexcept {
    const uint32_t m = 0x5BD1E995u;
    const int r = 24;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t h = seed ^ (uint32_t)len;
    while (len >= 4) {
        uint32_t k = le32(p);
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        p += 4;
        len -= 4;
    }
    // With len 7, one word is mixed, then case 3 xors p[2] << 16, p[1] << 8 and p[0] before a
    // single multiply.
    switch (len) {
    case 3:
        h ^= (uint32_t)p[2] << 16;
        [[fallthrough]];
    case 2:
        h ^= (uint32_t)p[1] << 8;
        [[fallthrough]];
    case 1:
        h ^= p[0];
        h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

// Absent or empty data gives 0 without hashing, because the imp function reads len bytes with no
// null check.
uint32_t hash_murmur2(const void *data, size_t len) noexcept {
    if (!data || len == 0) return 0;
    return hash_murmur2_imp(data, len, 0x0BADCAFEu);
}

// The four state words are keyed by k0 and k1. Each full 8-byte word gets two rounds; the final
// word b also gets two; then 0xFF is xored into v2 before four closing rounds.
uint64_t hash_siphash24_imp(const void *data, size_t len, const uint8_t key[16]) noexcept {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint64_t k0 = le64(key), k1 = le64(key + 8);
    uint64_t v0 = 0x736F6D6570736575ull ^ k0, v1 = 0x646F72616E646F6Dull ^ k1;
    uint64_t v2 = 0x6C7967656E657261ull ^ k0, v3 = 0x7465646279746573ull ^ k1;
    auto round = [&] {
        v0 += v1;
        v1 = rotl64(v1, 13);
        v1 ^= v0;
        v0 = rotl64(v0, 32);
        v2 += v3;
        v3 = rotl64(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl64(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl64(v1, 17);
        v1 ^= v2;
        v2 = rotl64(v2, 32);
    };
    // Only the low 8 bits of len survive the shift, into b's top byte. For len 11, b starts as
    // 0x0B << 56, and the loop below ORs tail bytes p[8..10] into its low three bytes.
    uint64_t b = (uint64_t)len << 56;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t m = le64(p + i);
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    for (size_t k = 0; i + k < len; k++)
        b |= (uint64_t)p[i + k] << (8 * k);
    v3 ^= b;
    round();
    round();
    v0 ^= b;
    v2 ^= 0xFF;
    round();
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t hash_siphash24(const void *data, size_t len) noexcept {
    static const uint8_t zero_key[16] = {};
    // Null data is hashed as the empty input.
    if (!data) len = 0;
    return hash_siphash24_imp(data ? data : "", len, zero_key);
}

// Four lanes each take one 4-byte word of every 16-byte block. After mixing, each lane adds the
// next lane's state (h4 adds the new h1), which chains the lanes together.
void hash_murmur3_128_imp(const void *data, size_t len, uint32_t seed, uint32_t out[4]) noexcept {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const size_t nblocks = len / 16;
    uint32_t h1 = seed, h2 = seed, h3 = seed, h4 = seed;
    const uint32_t c1 = 0x239B961Bu, c2 = 0xAB0E9789u, c3 = 0x38B34AE5u, c4 = 0xA1E38B93u;
    for (size_t i = 0; i < nblocks; i++) {
        uint32_t k1 = le32(p + i * 16), k2 = le32(p + i * 16 + 4);
        uint32_t k3 = le32(p + i * 16 + 8), k4 = le32(p + i * 16 + 12);
        k1 *= c1, k1 = rotl32(k1, 15), k1 *= c2, h1 ^= k1;
        h1 = rotl32(h1, 19), h1 += h2, h1 = h1 * 5 + 0x561CCD1Bu;
        k2 *= c2, k2 = rotl32(k2, 16), k2 *= c3, h2 ^= k2;
        h2 = rotl32(h2, 17), h2 += h3, h2 = h2 * 5 + 0x0BCAA747u;
        k3 *= c3, k3 = rotl32(k3, 17), k3 *= c4, h3 ^= k3;
        h3 = rotl32(h3, 15), h3 += h4, h3 = h3 * 5 + 0x96CD1C35u;
        k4 *= c4, k4 = rotl32(k4, 18), k4 *= c1, h4 ^= k4;
        h4 = rotl32(h4, 13), h4 += h1, h4 = h4 * 5 + 0x32AC3B17u;
    }
    const uint8_t *tail = p + nblocks * 16;
    uint32_t k1 = 0, k2 = 0, k3 = 0, k4 = 0;
    // The tail of len & 15 bytes is gathered by fallthrough. Each lane's word is mixed once, when
    // its lowest byte arrives: a 6-byte tail mixes k2 (bytes 4 and 5), then k1 (bytes 0 to 3).
    switch (len & 15) {
    case 15:
        k4 ^= (uint32_t)tail[14] << 16;
        [[fallthrough]];
    case 14:
        k4 ^= (uint32_t)tail[13] << 8;
        [[fallthrough]];
    case 13:
        k4 ^= tail[12];
        k4 *= c4, k4 = rotl32(k4, 18), k4 *= c1, h4 ^= k4;
        [[fallthrough]];
    case 12:
        k3 ^= (uint32_t)tail[11] << 24;
        [[fallthrough]];
    case 11:
        k3 ^= (uint32_t)tail[10] << 16;
        [[fallthrough]];
    case 10:
        k3 ^= (uint32_t)tail[9] << 8;
        [[fallthrough]];
    case 9:
        k3 ^= tail[8];
        k3 *= c3, k3 = rotl32(k3, 17), k3 *= c4, h3 ^= k3;
        [[fallthrough]];
    case 8:
        k2 ^= (uint32_t)tail[7] << 24;
        [[fallthrough]];
    case 7:
        k2 ^= (uint32_t)tail[6] << 16;
        [[fallthrough]];
    case 6:
        k2 ^= (uint32_t)tail[5] << 8;
        [[fallthrough]];
    case 5:
        k2 ^= tail[4];
        k2 *= c2, k2 = rotl32(k2, 16), k2 *= c3, h2 ^= k2;
        [[fallthrough]];
    case 4:
        k1 ^= (uint32_t)tail[3] << 24;
        [[fallthrough]];
    case 3:
        k1 ^= (uint32_t)tail[2] << 16;
        [[fallthrough]];
    case 2:
        k1 ^= (uint32_t)tail[1] << 8;
        [[fallthrough]];
    case 1:
        k1 ^= tail[0];
        k1 *= c1, k1 = rotl32(k1, 15), k1 *= c2, h1 ^= k1;
    }
    // After the length is folded in, h1 collects the other lanes' sums and is added back to them,
    // before and after fmix32, so every output word depends on all four lanes.
    h1 ^= (uint32_t)len, h2 ^= (uint32_t)len, h3 ^= (uint32_t)len, h4 ^= (uint32_t)len;
    h1 += h2, h1 += h3, h1 += h4;
    h2 += h1, h3 += h1, h4 += h1;
    h1 = fmix32(h1), h2 = fmix32(h2), h3 = fmix32(h3), h4 = fmix32(h4);
    h1 += h2, h1 += h3, h1 += h4;
    h2 += h1, h3 += h1, h4 += h1;
    out[0] = h1, out[1] = h2, out[2] = h3, out[3] = h4;
}

uint64_t hash_murmur3_128(const void *data, size_t len) noexcept {
    uint32_t out[4];
    if (!data) len = 0;
    hash_murmur3_128_imp(data ? data : "", len, 0, out);
    // Only h1 and h2 are returned; h3 and h4 are computed and dropped.
    return (uint64_t)out[0] | (uint64_t)out[1] << 32;
}

// Null data is hashed as the empty input.
uint64_t hash_xxh64(const void *data, size_t len) noexcept {
    if (!data) len = 0;
    return XXH64(data ? data : "", len, 0);
}
