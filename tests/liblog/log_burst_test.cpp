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
    // Another reason has lines of its own, and so has every reason past the table's size (the
    // one logged longest ago gives up its place).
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

TEST(log_burst, CountText) {
    char out[LOG_BURST_MORE_SIZE];
    EXPECT_STREQ(log_burst_more(0, out, sizeof out), "");
    EXPECT_STREQ(log_burst_more(1234, out, sizeof out), " (1234 more refused since the last line)");
}

} // namespace
