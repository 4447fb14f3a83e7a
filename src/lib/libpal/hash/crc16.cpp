// CRC-16 (crc.h) over a compile-time table of polynomial 0x8005.

#include <array>

#include "libpal/hash/crc.h"

namespace {
// MSB-first table of polynomial 0x8005 with each entry's two bytes swapped.
constexpr std::array<uint16_t, 256> make_crc16_table() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        uint16_t c = (uint16_t)(i << 8);
        for (int k = 0; k < 8; k++)
            c = (uint16_t)((c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1);
        t[i] = (uint16_t)((c >> 8) | (c << 8));
    }
    return t;
}
constexpr auto crc16_table = make_crc16_table();
} // namespace

uint32_t hash_crc16(const void *data, size_t len, uint32_t crc) noexcept {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint16_t c = (uint16_t)crc;
    for (size_t i = 0; i < len; i++)
        c = (uint16_t)((c >> 8) ^ crc16_table[(p[i] ^ c) & 0xFF]);
    return c;
}
