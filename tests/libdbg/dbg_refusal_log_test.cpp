// The refusal lines of the debug servers: a few per reason and interval, the rest counted into
// the next line of that reason.
#include <string>

#include <gtest/gtest.h>

#include "libdbg/dbg_refusal_log.h"

namespace {

TEST(dbg_refusal_log, BurstPerReasonThenCounted) {
    auto l = std::make_unique<dbg_refusal_log>();
    uint64_t more = 99;
    for (uint32_t i = 0; i < DBG_REFUSAL_LOG_BURST; i++) {
        EXPECT_TRUE(dbg_refusal_log_take(l.get(), "uid 65534", &more)) << i;
        EXPECT_EQ(more, 0u) << i;
    }
    for (int i = 0; i < 1000; i++)
        EXPECT_FALSE(dbg_refusal_log_take(l.get(), "uid 65534", &more)) << i;
    // Another reason has lines of its own, and so has every reason past the table's size (the
    // one logged longest ago gives up its place).
    for (size_t r = 0; r < DBG_REFUSAL_LOG_REASONS + 4; r++)
        EXPECT_TRUE(dbg_refusal_log_take(l.get(), ("other " + std::to_string(r)).c_str(), &more))
            << r;
    // Without a table every refusal is logged.
    EXPECT_TRUE(dbg_refusal_log_take(nullptr, "uid 65534", &more));
    EXPECT_EQ(more, 0u);
}

TEST(dbg_refusal_log, CountText) {
    char out[DBG_REFUSAL_MORE_SIZE];
    EXPECT_STREQ(dbg_refusal_log_more(0, out, sizeof out), "");
    EXPECT_STREQ(dbg_refusal_log_more(1234, out, sizeof out),
                 " (1234 more refused since the last line)");
}

} // namespace
