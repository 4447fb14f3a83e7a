// The byte-order helpers against Python's struct: every width in both orders, chosen by name
// and by flag, at an unaligned address.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "libpal/memory/byte_order.h"

namespace {

std::vector<uint8_t> bytes_of(const std::string &hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(ByteOrder, EveryWidthInBothOrdersMatchesPython) {
    const uint64_t v = 0x0123456789ABCDEFull;
    struct row {
        const char *fmt; // struct's format
        bool big;
        int width;
    } rows[] = {{"<H", false, 2}, {">H", true, 2},  {"<I", false, 4},
                {">I", true, 4},  {"<Q", false, 8}, {">Q", true, 8}};
    for (const row &r : rows) {
        const uint64_t mask = r.width == 8 ? ~0ull : (1ull << (8 * r.width)) - 1;
        const uint64_t x = v & mask;
        std::vector<uint8_t> want =
            bytes_of(test_util::py(std::string("import struct\nprint(struct.pack('") + r.fmt +
                                   "', " + std::to_string(x) + ").hex())"));
        ASSERT_EQ(want.size(), static_cast<size_t>(r.width)) << r.fmt;
        uint8_t by_flag[9] = {}, by_name[9] = {};
        uint64_t loaded = 0, loaded_by_name = 0;
        switch (r.width) {
        case 2:
            store16_order(by_flag + 1, static_cast<uint16_t>(x), r.big);
            r.big ? store_be16(by_name + 1, static_cast<uint16_t>(x))
                  : store_le16(by_name + 1, static_cast<uint16_t>(x));
            loaded = load16_order(want.data(), r.big);
            loaded_by_name = r.big ? load_be16(want.data()) : load_le16(want.data());
            break;
        case 4:
            store32_order(by_flag + 1, static_cast<uint32_t>(x), r.big);
            r.big ? store_be32(by_name + 1, static_cast<uint32_t>(x))
                  : store_le32(by_name + 1, static_cast<uint32_t>(x));
            loaded = load32_order(want.data(), r.big);
            loaded_by_name = r.big ? load_be32(want.data()) : load_le32(want.data());
            break;
        default:
            store64_order(by_flag + 1, x, r.big);
            r.big ? store_be64(by_name + 1, x) : store_le64(by_name + 1, x);
            loaded = load64_order(want.data(), r.big);
            loaded_by_name = r.big ? load_be64(want.data()) : load_le64(want.data());
            break;
        }
        EXPECT_EQ(std::vector<uint8_t>(by_flag + 1, by_flag + 1 + r.width), want) << r.fmt;
        EXPECT_EQ(std::vector<uint8_t>(by_name + 1, by_name + 1 + r.width), want) << r.fmt;
        EXPECT_EQ(loaded, x) << r.fmt;
        EXPECT_EQ(loaded_by_name, x) << r.fmt;
    }
}

} // namespace
