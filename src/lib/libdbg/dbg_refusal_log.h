// Refusal lines of the debug servers kept bounded under a flood: for each reason, the first
// DBG_REFUSAL_LOG_BURST refusals within DBG_REFUSAL_LOG_EVERY_MS are logged, and the rest of that
// time's refusals are only counted; the count goes into the next line logged for that reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

// At most DBG_REFUSAL_LOG_BURST lines per reason in this time.
constexpr uint64_t DBG_REFUSAL_LOG_EVERY_MS = 10000;
constexpr uint32_t DBG_REFUSAL_LOG_BURST = 8;
// Reasons followed at once; a new one takes the place of the one logged longest ago.
constexpr size_t DBG_REFUSAL_LOG_REASONS = 16;
constexpr size_t DBG_REFUSAL_REASON_SIZE = 96;

struct dbg_refusal_log {
    struct reason {
        char text[DBG_REFUSAL_REASON_SIZE];
        uint64_t since_ms; // the start of its current time
        uint32_t lines;    // lines logged for it in that time
        uint64_t unlogged; // refusals counted since its last line
        bool used;
    };
    std::mutex mx;
    reason reasons[DBG_REFUSAL_LOG_REASONS];
};

// Whether a refusal for reason is to be logged now: true with *unlogged set to the refusals of
// that reason not logged since its last line (0 for the first of a burst); false when it is
// counted instead. The caller logs after this returns, outside the table's lock.
bool dbg_refusal_log_take(dbg_refusal_log *l, const char *reason, uint64_t *unlogged) noexcept;
// The text added to a refusal line for the refusals of its reason that were not logged: empty
// when there were none, else " (%llu more refused since the last line)". Returns out.
const char *dbg_refusal_log_more(uint64_t unlogged, char *out, size_t size) noexcept;
// Size for dbg_refusal_log_more's text.
constexpr size_t DBG_REFUSAL_MORE_SIZE = 64;
