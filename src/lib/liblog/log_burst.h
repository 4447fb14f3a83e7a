// Lines of one kind kept bounded under a flood (refused connections, failed logins): for each
// reason, the first lines of a table's burst within LOG_BURST_EVERY_MS are logged, and the rest
// of that time's are only counted; the count goes into the next line logged for that reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

// At most a table's burst of lines per reason in this time.
constexpr uint64_t LOG_BURST_EVERY_MS = 10000;
// The burst of a table that does not set its own.
constexpr uint32_t LOG_BURST_LINES = 8;
// Reasons followed at once. A new reason takes the place of one whose time has passed; when
// none has, it shares one more burst with every other reason beyond the table, so that the
// lines stay within (LOG_BURST_REASONS + 1) bursts per interval however many reasons there are.
constexpr size_t LOG_BURST_REASONS = 16;
constexpr size_t LOG_BURST_REASON_SIZE = 96;

struct log_burst {
    struct reason {
        char text[LOG_BURST_REASON_SIZE];
        uint64_t since_ms; // the start of its current time
        uint32_t lines;    // lines logged for it in that time
        uint64_t unlogged; // occurrences counted since its last line
        bool used;
    };
    explicit log_burst(uint32_t lines = LOG_BURST_LINES) noexcept : burst(lines) {}
    std::mutex mx;
    const uint32_t burst; // lines per reason and interval
    reason reasons[LOG_BURST_REASONS] = {};
    // The reasons beyond the table, and the counts of the reasons that gave up their place.
    reason others = {};
};

// Whether an occurrence of reason is to be logged now: true with *unlogged set to the occurrences
// not logged since the last line of that reason (0 for the first of a burst; for a reason beyond
// the table, since the last line of any such reason, and with the counts of reasons that left the
// table), false when it is counted instead. Without a table every occurrence is logged. The
// caller logs after this returns, outside the table's lock.
bool log_burst_take(log_burst *l, const char *reason, uint64_t *unlogged) noexcept;
// The same at a given time on the millisecond tick.
bool log_burst_take_at(log_burst *l, const char *reason, uint64_t now_ms,
                       uint64_t *unlogged) noexcept;
// Forgets every reason (a server starting again begins with fresh bursts).
void log_burst_reset(log_burst *l) noexcept;
// The text added to a line for the occurrences of its reason that were not logged: empty when
// there were none, else " (%llu more refused since the last line)". Returns out.
const char *log_burst_more(uint64_t unlogged, char *out, size_t size) noexcept;
// Size for log_burst_more's text.
constexpr size_t LOG_BURST_MORE_SIZE = 64;
// log_burst_take and log_burst_more in one: whether the line is logged now, with more holding
// the text for the occurrences that were not.
bool log_burst_line(log_burst *l, const char *reason, char (&more)[LOG_BURST_MORE_SIZE]) noexcept;
