// CRC-8, CRC-32 (zlib's) and CRC-64 with tables built at compile time, and checksums of whole
// files.

#include "libpal/hash/crc.h"

#include <array>
#include <cstdio>
#include <zlib.h>

#include "liblog/log2.h"
#include "libpal/hash/hash_block.h"
#include "libpal/os/pl_assert.h"

namespace {

constexpr std::array<uint8_t, 256> make_crc8_table() {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        uint8_t c = (uint8_t)i;
        for (int k = 0; k < 8; k++)
            c = (uint8_t)((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
        t[i] = c;
    }
    return t;
}

// Eight tables of a reflected polynomial so that eight bytes are folded per step.
template <typename T> constexpr std::array<std::array<T, 256>, 8> make_reflected(T poly) {
    std::array<std::array<T, 256>, 8> t{};
    for (unsigned i = 0; i < 256; i++) {
        T c = (T)i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (T)((c >> 1) ^ poly) : (T)(c >> 1);
        t[0][i] = c;
    }
    for (unsigned i = 0; i < 256; i++)
        for (int s = 1; s < 8; s++)
            t[s][i] = (T)((t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF]);
    return t;
}

constexpr auto crc8_table = make_crc8_table();
constexpr auto crc64_tables = make_reflected<uint64_t>(0x95AC9329AC4BC9B5ull);

} // namespace

uint8_t hash_crc8(const void *data, size_t len, uint8_t crc) noexcept {
    chk_assert(data, 0);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < len; i++)
        crc = crc8_table[crc ^ p[i]];
    return crc;
}

uint32_t hash_crc32(const void *data, size_t len, uint32_t crc) noexcept {
    if (!data) return crc;
    // zlib's CRC-32 applies the same inversions on entry and exit; it takes at most 4 GiB a call.
    const Bytef *p = static_cast<const Bytef *>(data);
    uLong c = crc;
    while (len > 0) {
        // Each call is capped at 1 GiB, so the length always fits zlib's uInt. The running value
        // chains across chunks.
        uInt n = len > 0x40000000u ? 0x40000000u : (uInt)len;
        c = crc32(c, p, n);
        p += n;
        len -= n;
    }
    return (uint32_t)c;
}

uint64_t hash_crc64(const void *data, size_t len, uint64_t crc) noexcept {
    if (!data) return crc;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const auto &t = crc64_tables;
    while (len >= 8) {
        uint64_t v = crc;
        for (int k = 0; k < 8; k++)
            v ^= (uint64_t)p[k] << (8 * k);
        crc = t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^
              t[4][(v >> 24) & 0xFF] ^ t[3][(v >> 32) & 0xFF] ^ t[2][(v >> 40) & 0xFF] ^
              t[1][(v >> 48) & 0xFF] ^ t[0][v >> 56];
        p += 8;
        len -= 8;
    }
    while (len--)
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    return crc;
}

const char *hash_crc32_hex(const void *data, size_t len) noexcept {
    thread_local char buf[9];
    // The thread_local buffer holds 8 hex digits plus a NUL and is overwritten by that thread's
    // next call. Leading zeros are dropped: 0x00ab12cd gives "ab12cd".
    snprintf(buf, sizeof(buf), "%x", hash_crc32(data, len, 0));
    return buf;
}

int hash_crc32_file(const char *path, uint32_t *crc) noexcept {
    if (!path || !crc) return -1;
    uint32_t c = 0;
    int rc = hash_block::read_file(
        path, [&c](const uint8_t *buf, size_t n) { c = hash_crc32(buf, n, c); });
    // *crc is written only when the whole file was read. Each block continues from the previous
    // block's value.
    if (rc == 0) *crc = c;
    return rc;
}
