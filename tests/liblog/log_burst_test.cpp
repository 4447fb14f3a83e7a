// Lines kept bounded under a flood: a few per reason and interval, the rest counted into the
// next line of that reason, or into the next line of any reason once its time has passed.
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "liblog/log_burst.h"

namespace {

// The time of the occurrences that are to fall within one interval: on the tick the test gives,
// so that they do however slowly the machine runs.
constexpr uint64_t BURST_T0 = 5000000;

TEST(log_burst, BurstPerReasonThenCounted) {
    auto l = std::make_unique<log_burst>();
    log_burst_report rep;
    for (uint32_t i = 0; i < LOG_BURST_LINES; i++) {
        EXPECT_TRUE(log_burst_take_at(l.get(), "uid 65534", BURST_T0, &rep)) << i;
        EXPECT_EQ(rep.unlogged, 0u) << i;
    }
    for (int i = 0; i < 1000; i++)
        EXPECT_FALSE(log_burst_take_at(l.get(), "uid 65534", BURST_T0, &rep)) << i;
    // Another reason has lines of its own, and so have the reasons past the table's size (they
    // share one more burst).
    for (size_t r = 0; r < LOG_BURST_REASONS + 4; r++)
        EXPECT_TRUE(
            log_burst_take_at(l.get(), ("other " + std::to_string(r)).c_str(), BURST_T0, &rep))
            << r;
    // Without a table every occurrence is logged.
    EXPECT_TRUE(log_burst_take(nullptr, "uid 65534", &rep));
    EXPECT_EQ(rep.unlogged + rep.others, 0u);
}

// A table of its own burst; reset, it begins afresh. A burst of 0 still logs the first line.
TEST(log_burst, OwnBurstAndReset) {
    for (uint32_t burst : {1u, 0u}) {
        auto l = std::make_unique<log_burst>(burst);
        log_burst_report rep;
        EXPECT_TRUE(log_burst_take_at(l.get(), "share", BURST_T0, &rep));
        for (int i = 0; i < 5; i++)
            EXPECT_FALSE(log_burst_take_at(l.get(), "share", BURST_T0, &rep)) << i;
        log_burst_reset(l.get());
        EXPECT_TRUE(log_burst_take_at(l.get(), "share", BURST_T0, &rep));
        EXPECT_EQ(rep.unlogged + rep.others, 0u);
    }
}

uint64_t pending(log_burst &l) {
    uint64_t n = l.others.unlogged;
    for (const auto &r : l.reasons)
        n += r.unlogged;
    return n;
}

// Takes occurrences and keeps the account: lines logged, occurrences reported in lines, total.
struct tally {
    std::unique_ptr<log_burst> l;
    uint64_t lines = 0, reported = 0, total = 0;
    explicit tally(uint32_t burst = LOG_BURST_LINES) : l(std::make_unique<log_burst>(burst)) {}
    bool take(const std::string &reason, uint64_t now) {
        log_burst_report rep;
        total++;
        if (!log_burst_take_at(l.get(), reason.c_str(), now, &rep)) {
            EXPECT_EQ(rep.unlogged + rep.others, 0u);
            return false;
        }
        lines++;
        reported += rep.unlogged + rep.others;
        return true;
    }
};

// Reasons cycled within one interval, more of them than the table holds (as a reason naming a
// uid or an address can be): the lines stay within one burst per place plus one for the rest,
// and every occurrence is either logged, reported in a later line's count, or still counted.
TEST(log_burst, BoundAndCountsWhateverTheNumberOfReasons) {
    for (size_t reasons : {LOG_BURST_REASONS + 1, 3 * LOG_BURST_REASONS, size_t{500}}) {
        tally t;
        const uint64_t t0 = 1000000;
        for (int round = 0; round < 100; round++)
            for (size_t r = 0; r < reasons; r++)
                t.take("uid " + std::to_string(r), t0 + (uint64_t)round);
        EXPECT_LE(t.lines, (LOG_BURST_REASONS + 1) * LOG_BURST_LINES) << reasons;
        EXPECT_EQ(t.lines + t.reported + pending(*t.l), t.total) << reasons;
        // The next interval: the counts come out in the lines, none lost.
        const uint64_t lines_before = t.lines;
        for (size_t r = 0; r < reasons; r++)
            t.take("uid " + std::to_string(r), t0 + LOG_BURST_EVERY_MS + 200);
        EXPECT_LE(t.lines - lines_before, (LOG_BURST_REASONS + 1) * LOG_BURST_LINES) << reasons;
        EXPECT_EQ(t.lines + t.reported + pending(*t.l), t.total) << reasons;
        if (reasons == LOG_BURST_REASONS + 1) {
            EXPECT_EQ(pending(*t.l), 0u); // every reason had its line
        }
    }
}

// A reason's count, then interval after interval of no more reasons than the table holds: the
// count is reported by the line of the reason that takes its place, naming it, not held for a
// line of the reasons beyond the table that never comes.
TEST(log_burst, EvictedCountIsReported) {
    tally t;
    const uint64_t t0 = 5000;
    for (uint32_t i = 0; i < LOG_BURST_LINES + 16; i++)
        t.take("uid 7", t0);
    ASSERT_EQ(t.lines, LOG_BURST_LINES);
    uint64_t evicted_reported = 0;
    std::string names;
    for (int interval = 1; interval <= 20; interval++)
        for (size_t r = 0; r < LOG_BURST_REASONS; r++) {
            log_burst_report rep;
            const std::string reason = "uid " + std::to_string(100 * interval + (int)r);
            if (log_burst_take_at(t.l.get(), reason.c_str(),
                                  t0 + (uint64_t)interval * LOG_BURST_EVERY_MS, &rep)) {
                evicted_reported += rep.others;
                if (rep.others) names += rep.names;
            }
        }
    EXPECT_EQ(evicted_reported, 16u);
    EXPECT_EQ(names, "uid 7: 16");
}

// Sequences of occurrences (reason, tick); after each, one more occurrence once every time has
// passed: every occurrence counted has been reported by then in some line, none twice.
TEST(log_burst, EveryCountedOccurrenceIsReported) {
    using seq = std::function<void(tally &)>;
    const uint64_t t0 = 1000000, every = LOG_BURST_EVERY_MS;
    auto name = [](const char *p, size_t i) { return p + std::to_string(i); };
    struct row {
        const char *what;
        uint32_t burst;
        seq run;
    };
    const std::vector<row> rows = {
        {"one reason flooded, then silent", LOG_BURST_LINES,
         [&](tally &t) {
             for (int i = 0; i < 1000; i++)
                 t.take("a", t0 + (uint64_t)i);
         }},
        {"a count in the table while other reasons log for many intervals", LOG_BURST_LINES,
         [&](tally &t) {
             for (int i = 0; i < 30; i++)
                 t.take("a", t0);
             for (uint64_t k = 1; k <= 20; k++)
                 for (size_t r = 0; r < 3; r++)
                     t.take(name("b", r), t0 + k * every);
         }},
        {"the issue's: 16 counted, then 20 intervals of 16 new reasons", LOG_BURST_LINES,
         [&](tally &t) {
             for (int i = 0; i < 24; i++)
                 t.take("a", t0);
             for (uint64_t k = 1; k <= 20; k++)
                 for (size_t r = 0; r < LOG_BURST_REASONS; r++)
                     t.take(name("n", k * 100 + r), t0 + k * every);
         }},
        {"counts beyond the table, then only reasons in it", LOG_BURST_LINES,
         [&](tally &t) {
             for (int round = 0; round < 50; round++)
                 for (size_t r = 0; r < LOG_BURST_REASONS + 5; r++)
                     t.take(name("x", r), t0 + (uint64_t)round);
             for (uint64_t k = 1; k <= 5; k++)
                 t.take("x0", t0 + k * every);
         }},
        {"500 reasons cycled over three intervals", LOG_BURST_LINES,
         [&](tally &t) {
             for (uint64_t k = 0; k < 3; k++)
                 for (int round = 0; round < 20; round++)
                     for (size_t r = 0; r < 500; r++)
                         t.take(name("u", r), t0 + k * every + (uint64_t)round);
         }},
        {"a burst of one, reasons spaced around the interval", 1,
         [&](tally &t) {
             for (uint64_t i = 0; i < 400; i++)
                 t.take(name("s", i % 19), t0 + i * (every / 7));
         }},
        {"random reasons and times", LOG_BURST_LINES,
         [&](tally &t) {
             std::mt19937_64 g(72);
             uint64_t now = t0;
             for (int i = 0; i < 20000; i++) {
                 now += g() % 50;
                 t.take(name("r", g() % 40), now);
             }
         }},
    };
    for (const row &r : rows) {
        tally t(r.burst);
        r.run(t);
        // Every reason's time has passed: the next line carries whatever is still counted.
        uint64_t last = t0 + 400 * every;
        EXPECT_TRUE(t.take("flush", last)) << r.what;
        EXPECT_EQ(pending(*t.l), 0u) << r.what;
        EXPECT_EQ(t.lines + t.reported, t.total) << r.what;
    }
}

TEST(log_burst, CountText) {
    char out[LOG_BURST_MORE_SIZE];
    log_burst_report rep;
    EXPECT_STREQ(log_burst_more(nullptr, &rep, out, sizeof out), "");
    rep.unlogged = 1234;
    EXPECT_STREQ(log_burst_more(nullptr, &rep, out, sizeof out),
                 " (1234 more refused since the last line)");
    log_burst conns(LOG_BURST_LINES, "connections");
    rep.others = 20;
    snprintf(rep.names, sizeof rep.names, "127.0.0.3: 8, 127.0.0.4: 12");
    EXPECT_STREQ(log_burst_more(&conns, &rep, out, sizeof out),
                 " (1234 more connections since the last line) (20 more connections since "
                 "their last lines: 127.0.0.3: 8, 127.0.0.4: 12)");
    // Reasons that leave no room are left at "...", their counts still in the total.
    tally t;
    const uint64_t t0 = 1000;
    const std::string long_reason(LOG_BURST_REASON_SIZE - 10, 'q');
    for (size_t r = 0; r < LOG_BURST_REASONS; r++)
        for (uint32_t i = 0; i <= LOG_BURST_LINES; i++)
            t.take(long_reason + std::to_string(r), t0);
    ASSERT_TRUE(log_burst_take_at(t.l.get(), "next", t0 + LOG_BURST_EVERY_MS, &rep));
    EXPECT_EQ(rep.others, LOG_BURST_REASONS);
    const std::string names = rep.names;
    EXPECT_LT(names.size(), sizeof rep.names);
    EXPECT_EQ(names.substr(names.size() - 5), ", ...") << names;
    EXPECT_EQ(names.substr(0, long_reason.size()), long_reason);
}

} // namespace
