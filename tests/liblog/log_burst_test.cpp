// Lines kept bounded under a flood: a few per reason and interval, the rest counted into the
// next line of that reason.
#include <string>

#include <gtest/gtest.h>

#include "liblog/log_burst.h"

namespace {

TEST(log_burst, BurstPerReasonThenCounted) {
    auto l = std::make_unique<log_burst>();
    uint64_t more = 99;
    for (uint32_t i = 0; i < LOG_BURST_LINES; i++) {
        EXPECT_TRUE(log_burst_take(l.get(), "uid 65534", &more)) << i;
        EXPECT_EQ(more, 0u) << i;
    }
    for (int i = 0; i < 1000; i++)
        EXPECT_FALSE(log_burst_take(l.get(), "uid 65534", &more)) << i;
    // Another reason has lines of its own, and so have the reasons past the table's size (they
    // share one more burst).
    for (size_t r = 0; r < LOG_BURST_REASONS + 4; r++)
        EXPECT_TRUE(log_burst_take(l.get(), ("other " + std::to_string(r)).c_str(), &more)) << r;
    // Without a table every occurrence is logged.
    EXPECT_TRUE(log_burst_take(nullptr, "uid 65534", &more));
    EXPECT_EQ(more, 0u);
}

// A table of its own burst; reset, it begins afresh.
TEST(log_burst, OwnBurstAndReset) {
    auto l = std::make_unique<log_burst>(1);
    uint64_t more = 0;
    EXPECT_TRUE(log_burst_take(l.get(), "share", &more));
    for (int i = 0; i < 5; i++)
        EXPECT_FALSE(log_burst_take(l.get(), "share", &more)) << i;
    log_burst_reset(l.get());
    EXPECT_TRUE(log_burst_take(l.get(), "share", &more));
    EXPECT_EQ(more, 0u);
}

uint64_t pending(log_burst &l) {
    uint64_t n = l.others.unlogged;
    for (const auto &r : l.reasons)
        n += r.unlogged;
    return n;
}

// Reasons cycled within one interval, more of them than the table holds (as a reason naming a
// uid or an address can be): the lines stay within one burst per place plus one for the rest,
// and every occurrence is either logged, reported in a later line's count, or still counted.
TEST(log_burst, BoundAndCountsWhateverTheNumberOfReasons) {
    for (size_t reasons : {LOG_BURST_REASONS + 1, 3 * LOG_BURST_REASONS, size_t{500}}) {
        auto l = std::make_unique<log_burst>();
        const uint64_t t0 = 1000000;
        uint64_t lines = 0, reported = 0, total = 0;
        auto take = [&](size_t r, uint64_t now) {
            uint64_t more = 0;
            total++;
            if (log_burst_take_at(l.get(), ("uid " + std::to_string(r)).c_str(), now, &more)) {
                lines++;
                reported += more;
            } else {
                EXPECT_EQ(more, 0u);
            }
        };
        for (int round = 0; round < 100; round++)
            for (size_t r = 0; r < reasons; r++)
                take(r, t0 + (uint64_t)round);
        EXPECT_LE(lines, (LOG_BURST_REASONS + 1) * LOG_BURST_LINES) << reasons;
        EXPECT_EQ(lines + reported + pending(*l), total) << reasons;
        // The next interval: the counts come out in the lines, none lost.
        const uint64_t lines_before = lines;
        for (size_t r = 0; r < reasons; r++)
            take(r, t0 + LOG_BURST_EVERY_MS + 200);
        EXPECT_LE(lines - lines_before, (LOG_BURST_REASONS + 1) * LOG_BURST_LINES) << reasons;
        EXPECT_EQ(lines + reported + pending(*l), total) << reasons;
        if (reasons == LOG_BURST_REASONS + 1) {
            EXPECT_EQ(pending(*l), 0u); // every reason had its line
            EXPECT_EQ(reported, total - lines);
        }
    }
}

// A reason whose count is pending and whose time has passed gives up its place to new reasons;
// its count is reported by the next line of the reasons beyond the table, not reset to 0.
TEST(log_burst, EvictedReasonKeepsItsCount) {
    auto l = std::make_unique<log_burst>();
    const uint64_t t0 = 5000;
    uint64_t more = 0, reported = 0;
    for (int i = 0; i < 500 + (int)LOG_BURST_LINES; i++)
        log_burst_take_at(l.get(), "uid 7", t0, &more);
    const uint64_t t1 = t0 + LOG_BURST_EVERY_MS;
    // New reasons take every place (the one with the pending count last), then more arrive.
    for (size_t r = 0; r < 3 * LOG_BURST_REASONS; r++)
        if (log_burst_take_at(l.get(), ("uid " + std::to_string(100 + r)).c_str(), t1, &more))
            reported += more;
    EXPECT_EQ(reported, 500u);
    EXPECT_EQ(pending(*l), 3 * LOG_BURST_REASONS - LOG_BURST_REASONS - LOG_BURST_LINES);
}

TEST(log_burst, CountText) {
    char out[LOG_BURST_MORE_SIZE];
    EXPECT_STREQ(log_burst_more(0, out, sizeof out), "");
    EXPECT_STREQ(log_burst_more(1234, out, sizeof out), " (1234 more refused since the last line)");
}

} // namespace
