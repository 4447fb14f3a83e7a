// CRC32C (crc.h): the SSE4.2 instruction when the processor has it, else eight tables built at
// compile time, and a self test that both forms agree.

#include <array>
#include <cstdio>
#include <cstring>
#include <nmmintrin.h>

#include "libpal/hash/crc.h"

namespace {

// Builds eight 256-entry tables for the right-shifting (reflected) form of CRC32C. t[0][i] is the
// register after byte i goes through eight bit steps with polynomial 0x82F63B78, and t[s][i]
// extends t[s-1][i] by one more zero byte, so t[s] gives a byte's effect on the register when s
// more bytes follow it.
constexpr std::array<std::array<uint32_t, 256>, 8> make_tables() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (unsigned i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        t[0][i] = c;
    }
    for (unsigned i = 0; i < 256; i++)
        for (int s = 1; s < 8; s++)
            t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    return t;
}

// The compiler computes all 8 x 256 entries, so nothing runs at startup.
constexpr auto tables = make_tables();

// The instruction only exists on x86; elsewhere the table form is the only form.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("sse4.2"))) uint32_t crc32c_sse42(uint32_t c, const uint8_t *p, size_t len) {
    uint64_t c64 = c;
    while (len >= 32) {
        uint64_t w[4];
        memcpy(w, p, sizeof(w));
        c64 = _mm_crc32_u64(c64, w[0]);
        c64 = _mm_crc32_u64(c64, w[1]);
        c64 = _mm_crc32_u64(c64, w[2]);
        c64 = _mm_crc32_u64(c64, w[3]);
        p += 32;
        len -= 32;
    }
    // The 64-bit instruction leaves the upper half zero, so truncating here loses nothing before
    // the 32-bit steps.
    c = (uint32_t)c64;
    while (len >= 4) {
        uint32_t w;
        memcpy(&w, p, sizeof(w));
        c = _mm_crc32_u32(c, w);
        p += 4;
        len -= 4;
    }
    while (len--)
        c = _mm_crc32_u8(c, *p++);
    return c;
}
#endif

} // namespace

int cpu_has_sse42() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    // Asked once: a CPUID per call traps to the hypervisor on virtual machines.
    // The explicit init makes the answer right even when asked from another static constructor.
    static const int has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse4.2") ? 1 : 0;
    }();
    return has;
#else
    return 0;
#endif
}

// Slicing-by-8 over eight bytes per loop. Inverting crc on entry and the result on exit lets
// callers pass 0 to start and the previous result to continue. Null data returns crc unchanged
// whatever len is.
uint32_t hash_crc32c_sw(const void *data, size_t len, uint32_t crc) noexcept {
    if (!data) return crc;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const auto &t = tables;
    uint32_t c = ~crc;
    while (len >= 8) {
        // The first four bytes are folded into the register little-endian on any host. Each of the
        // eight bytes is then looked up in the table for the number of bytes that follow it: lo's
        // low byte has seven followers and uses t[7], while p[7] has none and uses t[0].
        uint32_t lo = c ^ ((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                           (uint32_t)p[3] << 24);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        len -= 8;
    }
    // The 0 to 7 leftover bytes go one at a time through t[0].
    while (len--)
        c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
    return ~c;
}

uint32_t hash_crc32c_hw(const void *data, size_t len, uint32_t crc) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (!data) return crc;
    // Guards direct callers on a processor without the instruction.
    if (!cpu_has_sse42()) return hash_crc32c_sw(data, len, crc);
    // The instruction works on the bare register, so the inversions on both sides give the table
    // form's convention; crc 0 enters as 0xFFFFFFFF.
    return ~crc32c_sse42(~crc, static_cast<const uint8_t *>(data), len);
#else
    return hash_crc32c_sw(data, len, crc);
#endif
}

// After the first call, dispatch costs only a read of the cached answer.
uint32_t hash_crc32c(const void *data, size_t len, uint32_t crc) noexcept {
    return cpu_has_sse42() ? hash_crc32c_hw(data, len, crc) : hash_crc32c_sw(data, len, crc);
}

void hash_crc32c_selftest() noexcept {
    static const char input[] = "test";
    const uint32_t expected = 0x86A072C0u;
    // Length 4 leaves out the terminating NUL.
    uint32_t sw = hash_crc32c_sw(input, 4, 0);
    bool hw_avail = cpu_has_sse42();
    uint32_t dispatched = hash_crc32c(input, 4, 0);
    const char *kind = hw_avail ? "Hardware" : "Fallback";

    puts("Testing CRC32C Consistency:");
    printf("  Input: \"%s\"\n", input);
    printf("  Expected CRC32C: 0x%08X\n", expected);
    printf("  Software CRC32C: 0x%08X\n", sw);
    if (sw == expected)
        puts("  [PASS] Software CRC matches expected.");
    else
        printf("  [FAIL] Software CRC mismatch! Expected 0x%08X, got 0x%08X\n", expected, sw);
    if (hw_avail)
        printf("  Hardware CRC32C: 0x%08X (%s)\n", dispatched, "Available (CPU CRC)");
    else
        printf("  Hardware CRC32C: %s (Running Software Fallback)\n", "Not Available");
    if (dispatched == expected) {
        printf("  [PASS] %s CRC matches expected.\n", kind);
        // Overall PASS needs both the software and the dispatched results to match. Without the
        // instruction, the dispatched call runs the table form again and is labelled "Fallback".
        puts(sw == expected ? "  Overall Result: PASS" : "  Overall Result: FAIL");
    } else {
        printf("  [FAIL] %s CRC mismatch! Expected 0x%08X, got 0x%08X\n", kind, expected,
               dispatched);
        puts("  Overall Result: FAIL");
    }
    puts("");
}
