// The sector span split against a device in memory that takes only whole sectors (or its
// short last sector whole): every byte range reads and writes exactly those bytes, with at
// most three device calls for a read and five for a write.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libblock/sector_span.h"

namespace {

// A device of `size` bytes that refuses any call not starting on a sector boundary or not
// covering whole sectors, except one that ends exactly at the device's end.
struct sector_dev {
    std::vector<uint8_t> bytes;
    uint32_t sector;
    int calls = 0;
    bool refused = false;

    bool fits(uint64_t at, uint32_t n) {
        calls++;
        const bool ok = at % sector == 0 && at + n <= bytes.size() &&
                        (n % sector == 0 || at + n == bytes.size());
        if (!ok) refused = true;
        return ok;
    }
};

struct span_case {
    uint32_t sector;
    uint64_t size; // device bytes
    uint64_t off;
    uint32_t len;
};

class SectorSpan : public ::testing::TestWithParam<span_case> {};

TEST_P(SectorSpan, MovesExactlyTheRequestedBytes) {
    const span_case c = GetParam();
    sector_dev dev{std::vector<uint8_t>(c.size), c.sector};
    for (size_t i = 0; i < dev.bytes.size(); i++)
        dev.bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    const std::vector<uint8_t> before = dev.bytes;
    auto rd = [&dev](span_step, uint64_t at, uint8_t *to, uint32_t n, uint32_t need) {
        if (!dev.fits(at, n) || need > n) return -1;
        memcpy(to, dev.bytes.data() + at, n);
        return 0;
    };
    auto wr = [&dev](span_step, uint64_t at, const uint8_t *from, uint32_t n) {
        if (!dev.fits(at, n)) return -1;
        memcpy(dev.bytes.data() + at, from, n);
        return 0;
    };
    std::vector<uint8_t> bounce(c.sector);
    const span_req req{c.off, c.len, c.sector, c.size};

    std::vector<uint8_t> got(c.len + 1, 0xEE);
    ASSERT_EQ(span_read(req, got.data(), bounce.data(), rd), 0);
    EXPECT_FALSE(dev.refused);
    EXPECT_LE(dev.calls, 3);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + c.len, before.begin() + c.off));
    EXPECT_EQ(got[c.len], 0xEE) << "a byte past the request was written";

    dev.calls = 0;
    std::vector<uint8_t> data(c.len);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(~i);
    ASSERT_EQ(span_write(req, data.data(), bounce.data(), rd, wr), 0);
    EXPECT_FALSE(dev.refused);
    EXPECT_LE(dev.calls, 5);
    std::vector<uint8_t> want = before;
    std::copy(data.begin(), data.end(), want.begin() + c.off);
    EXPECT_TRUE(dev.bytes == want);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, SectorSpan,
    ::testing::Values(span_case{512, 4096, 10, 100}, span_case{512, 4096, 512, 1024},
                      span_case{512, 4096, 1023, 1}, span_case{512, 4096, 0, 4096},
                      span_case{512, 4096, 100, 3000}, span_case{512, 1048676, 1048576, 100},
                      span_case{512, 1048676, 1048600, 50}, span_case{512, 1048676, 1000, 1047676},
                      span_case{512, 1048676, 1048575, 101}, span_case{512, 1048676, 0, 1048676},
                      span_case{4096, 10000, 3, 9997}, span_case{4096, 10000, 8192, 1808},
                      span_case{4096, 10000, 8200, 100}, span_case{4096, 10000, 4095, 2},
                      span_case{512, 1000, 0, 0}),
    [](const auto &p) {
        return "s" + std::to_string(p.param.sector) + "_size" + std::to_string(p.param.size) +
               "_at" + std::to_string(p.param.off) + "_len" + std::to_string(p.param.len);
    });

// A request running past the device's end fails in the device call instead of reading a
// partial sector as if it were whole.
TEST(SectorSpanEnd, BeyondTheEndFails) {
    std::vector<uint8_t> dev(1100);
    std::vector<uint8_t> bounce(512), got(300);
    auto rd = [&dev](span_step, uint64_t at, uint8_t *to, uint32_t n, uint32_t) {
        if (at + n > dev.size()) return -1;
        memcpy(to, dev.data() + at, n);
        return 0;
    };
    EXPECT_EQ(span_read({1000, 200, 512, dev.size()}, got.data(), bounce.data(), rd), -1);
    EXPECT_EQ(span_read({1024, 100, 512, dev.size()}, got.data(), bounce.data(), rd), -1);
    EXPECT_EQ(span_read({1024, 76, 512, dev.size()}, got.data(), bounce.data(), rd), 0);
}

// The pieces of a write are named for what they are: a partial sector is patched (read, then
// written back) under the lock of its sector; a piece that carries only the caller's bytes is a
// whole write (span_step_whole), which the caller guards against patches, the short last
// sector of the device written whole among them.
struct steps_case {
    uint32_t sector;
    uint64_t size;
    uint64_t off;
    uint32_t len;
    std::vector<span_step> writes; // in order
};

TEST(SectorSpanSteps, PatchesAreLockedAndWholeWritesAreNamedWhole) {
    const steps_case cases[] = {
        {4096, 10000, 8192, 1808, {span_step::short_last}},
        {4096, 10000, 0, 10000, {span_step::middle, span_step::short_last}},
        {4096, 10000, 3, 9997, {span_step::head, span_step::middle, span_step::short_last}},
        {4096, 10000, 8200, 100, {span_step::head}},
        {4096, 10000, 8192, 100, {span_step::tail}},
        {512, 4096, 100, 3000, {span_step::head, span_step::middle, span_step::tail}},
    };
    for (const steps_case &c : cases) {
        SCOPED_TRACE("sector " + std::to_string(c.sector) + " at " + std::to_string(c.off) +
                     " len " + std::to_string(c.len));
        std::vector<uint8_t> dev(c.size), bounce(c.sector), data(c.len, 0x5A);
        bool locked = false;
        struct unlock {
            bool *locked;
            ~unlock() { *locked = false; }
        };
        auto lock = [&locked](uint64_t) {
            locked = true;
            return unlock{&locked};
        };
        auto rd = [&dev](span_step, uint64_t at, uint8_t *to, uint32_t n, uint32_t) {
            memcpy(to, dev.data() + at, n);
            return 0;
        };
        std::vector<span_step> writes;
        auto wr = [&](span_step step, uint64_t at, const uint8_t *from, uint32_t n) {
            writes.push_back(step);
            EXPECT_EQ(locked, !span_step_whole(step)) << "step " << static_cast<int>(step);
            memcpy(dev.data() + at, from, n);
            return 0;
        };
        ASSERT_EQ(
            span_write({c.off, c.len, c.sector, c.size}, data.data(), bounce.data(), rd, wr, lock),
            0);
        EXPECT_TRUE(writes == c.writes);
        std::vector<span_step> reads;
        auto rd_steps = [&](span_step step, uint64_t at, uint8_t *to, uint32_t n, uint32_t) {
            reads.push_back(step);
            memcpy(to, dev.data() + at, n);
            return 0;
        };
        ASSERT_EQ(span_read({c.off, c.len, c.sector, c.size}, data.data(), bounce.data(), rd_steps),
                  0);
        EXPECT_TRUE(reads == c.writes) << "a read names its pieces as the write does";
    }
}

} // namespace
