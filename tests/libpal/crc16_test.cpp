#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "libpal/hash/crc.h"

// The CRC-16/UMTS check value 0xFEE8, kept in byte-swapped form.
TEST(Crc16, CheckValue) {
    EXPECT_EQ(hash_crc16("123456789", 9, 0), 0xE8FEu);
}

namespace {
// CRC-16/UMTS of a hex byte string from python's crcmod, the independent reference.
unsigned crcmod_umts(const std::string &hex) {
    std::string cmd =
        "/usr/bin/python3 -c \"import crcmod,sys; f=crcmod.mkCrcFun(0x18005, initCrc=0, "
        "rev=False, xorOut=0); print(f(bytes.fromhex(sys.argv[1])))\" " +
        (hex.empty() ? std::string("''") : hex);
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return 0x10000;
    unsigned v = 0x10000;
    if (fscanf(p, "%u", &v) != 1) v = 0x10000;
    pclose(p);
    return v;
}
} // namespace

// Random inputs, fed whole and in two pieces (the previous result carried over), agree with
// the byte-swapped reference value.
TEST(Crc16, MatchesCrcmodInPieces) {
    std::mt19937 rng(16);
    for (size_t len : {0u, 1u, 2u, 12u, 100u}) {
        std::vector<uint8_t> data(len);
        std::string hex;
        char b[3];
        for (auto &c : data) {
            c = (uint8_t)rng();
            snprintf(b, sizeof(b), "%02x", c);
            hex += b;
        }
        unsigned ref = crcmod_umts(hex);
        ASSERT_LT(ref, 0x10000u) << "python3 crcmod reference unavailable";
        unsigned want = ((ref & 0xFF) << 8) | (ref >> 8);
        EXPECT_EQ(hash_crc16(data.data(), len, 0), want) << len;
        size_t half = len / 2;
        uint32_t c = hash_crc16(data.data(), half, 0);
        EXPECT_EQ(hash_crc16(data.data() + half, len - half, c), want) << len;
    }
}
