// Lines of one kind kept bounded under a flood (refused connections, failed logins): for each
// reason, the first lines of a table's burst within LOG_BURST_EVERY_MS are logged, and the rest
// of that time's are only counted; the count goes into the next line logged for that reason, or,
// once the reason's time has passed without one, into the next line logged through the table.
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
// What the count text calls the occurrences of a table that does not name its own.
constexpr const char LOG_BURST_REFUSED[] = "refused";
// Room for the reasons named beside the count of other reasons' occurrences; those that do not
// fit are left at "...", the count still holding them.
constexpr size_t LOG_BURST_NAMES_SIZE = 256;

struct log_burst {
    struct reason {
        char text[LOG_BURST_REASON_SIZE];
        uint64_t since_ms; // the start of its current time
        uint32_t lines;    // lines logged for it in that time
        uint64_t unlogged; // occurrences counted since its last line
        bool used;
    };
    // A burst of 0 would count everything and log nothing: it is taken as 1.
    explicit log_burst(uint32_t lines = LOG_BURST_LINES,
                       const char *word = LOG_BURST_REFUSED) noexcept
        : burst(lines ? lines : 1), what(word) {}
    std::mutex mx;
    const uint32_t burst; // lines per reason and interval
    const char *const what;
    reason reasons[LOG_BURST_REASONS] = {};
    // The reasons beyond the table share this one.
    reason others = {};
};

// The counts a line logged now carries.
struct log_burst_report {
    // Occurrences of its own reason since that reason's last line (for a reason beyond the
    // table, since the last line of any such reason).
    uint64_t unlogged = 0;
    // Occurrences of other reasons whose time passed, or that left the table, without a line
    // to carry them, and those reasons with their counts ("reason: N, ...").
    uint64_t others = 0;
    char names[LOG_BURST_NAMES_SIZE] = "";
};

// Whether an occurrence of reason is to be logged now: true with *report filled, false when it is
// counted instead (the report then empty). Every occurrence counted is reported once, by the
// next line of its reason or, once its reason's time has passed, by the next line logged through
// the table. Without a table every occurrence is logged. The caller logs after this returns,
// outside the table's lock.
bool log_burst_take(log_burst *l, const char *reason, log_burst_report *report) noexcept;
// The same at a given time on the millisecond tick.
bool log_burst_take_at(log_burst *l, const char *reason, uint64_t now_ms,
                       log_burst_report *report) noexcept;
// Forgets every reason (a server starting again begins with fresh bursts).
void log_burst_reset(log_burst *l) noexcept;
// The text added to a line for what its report holds: empty when it holds nothing, else
// " (N more <what> since the last line)" for its own reason and
// " (N more <what> since their last lines: <names>)" for the others. Returns out.
const char *log_burst_more(const log_burst *l, const log_burst_report *report, char *out,
                           size_t size) noexcept;
// Size for log_burst_more's text.
constexpr size_t LOG_BURST_MORE_SIZE = LOG_BURST_NAMES_SIZE + 160;
// log_burst_take and log_burst_more in one: whether the line is logged now, with more holding
// the text for the occurrences that were not.
bool log_burst_line(log_burst *l, const char *reason, char (&more)[LOG_BURST_MORE_SIZE]) noexcept;
// log_burst_line for a line of the given level: while the logger leaves that level out, the
// table is not touched (false), so that no count rides on a line that is not written and every
// count waits for one that is.
bool log_burst_line_at(log_burst *l, int32_t level, const char *reason,
                       char (&more)[LOG_BURST_MORE_SIZE]) noexcept;
