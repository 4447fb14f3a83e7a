// The byte-order helpers against Python's struct: every width in both orders, the order
// chosen by flag, stored at an unaligned address and loaded back.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "libpal/memory/byte_order.h"

namespace {

// Turns a hex string into bytes, two characters each; the i + 1 < size test drops a lone last
// character, which here is the newline that Python's print adds, e.g. "0123\n" (size 5) gives
// {0x01, 0x23}.
std::vector<uint8_t> bytes_of(const std::string &hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(ByteOrder, EveryWidthInBothOrdersMatchesPython) {
    struct width {
        const char *code; // struct's letter
        size_t bytes;
        uint64_t (*load)(const void *p, bool big);
        void (*store)(void *p, uint64_t v, bool big);
    } widths[] = {
        {"H", 2, [](const void *p, bool big) -> uint64_t { return load16_order(p, big); },
         [](void *p, uint64_t v, bool big) { store16_order(p, static_cast<uint16_t>(v), big); }},
        {"I", 4, [](const void *p, bool big) -> uint64_t { return load32_order(p, big); },
         [](void *p, uint64_t v, bool big) { store32_order(p, static_cast<uint32_t>(v), big); }},
        {"Q", 8, [](const void *p, bool big) -> uint64_t { return load64_order(p, big); },
         [](void *p, uint64_t v, bool big) { store64_order(p, v, big); }},
    };
    for (const width &w : widths) {
        for (bool big : {false, true}) {
            const std::string fmt = std::string(big ? ">" : "<") + w.code;
            // Keeps the top w.bytes bytes of one pattern whose bytes all differ, so a swapped
            // order cannot pass: 2 bytes shifts by 48 to 0x0123, 4 bytes by 32 to 0x01234567, and
            // 8 bytes by 0 keeps the whole value.
            const uint64_t x = 0x0123456789ABCDEFull >> (64 - 8 * w.bytes);
            std::vector<uint8_t> want =
                bytes_of(test_util::py("import struct\nprint(struct.pack('" + fmt + "', " +
                                       std::to_string(x) + ").hex())"));
            ASSERT_EQ(want.size(), w.bytes) << fmt;
            // Nine zeroed bytes with the value stored from offset 1: the widest value (8 bytes)
            // still fits, and the address is odd, so each helper is run on an unaligned pointer.
            uint8_t stored[9] = {};
            w.store(stored + 1, x, big);
            EXPECT_EQ(std::vector<uint8_t>(stored + 1, stored + 1 + w.bytes), want) << fmt;
            // Loads from Python's bytes as well as from the stored copy, so a store and a load
            // that were wrong in the same way would still fail.
            EXPECT_EQ(w.load(want.data(), big), x) << fmt;
            EXPECT_EQ(w.load(stored + 1, big), x) << fmt;
        }
    }
}

} // namespace
