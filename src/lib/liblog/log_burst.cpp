// A few lines per reason and interval, with a count of the occurrences in between.

#include "liblog/log_burst.h"

#include <cstdio>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/env/os_time.h"

namespace {

// The name the reasons beyond the table go by in another line's count.
constexpr const char OTHERS_NAME[] = "other reasons";
constexpr const char NAMES_CUT[] = "...";

// One occurrence of the reason in slot: logged while its burst lasts, else counted.
bool burst_take(const log_burst *l, log_burst::reason *slot, uint64_t now, uint64_t *unlogged) {
    if (now - slot->since_ms >= LOG_BURST_EVERY_MS) {
        slot->since_ms = now;
        slot->lines = 0;
    }
    if (slot->lines >= l->burst) {
        slot->unlogged++;
        return false;
    }
    slot->lines++;
    *unlogged = slot->unlogged;
    slot->unlogged = 0;
    return true;
}

// Adds a count of another reason to the report of the line logged now, naming the reason while
// there is room; once one does not fit, the names end with "...".
void report_other(log_burst_report *r, const char *name, uint64_t count) {
    r->others += count;
    const size_t used = strlen(r->names);
    if (used >= sizeof NAMES_CUT - 1 &&
        strcmp(r->names + used - (sizeof NAMES_CUT - 1), NAMES_CUT) == 0)
        return;
    char entry[LOG_BURST_REASON_SIZE + 32];
    snprintf(entry, sizeof entry, "%s%s: %llu", used ? ", " : "", name, (unsigned long long)count);
    const size_t n = strlen(entry);
    // Room is kept for the mark of the names left out.
    if (used + n + 2 + sizeof NAMES_CUT <= sizeof r->names)
        memcpy(r->names + used, entry, n + 1);
    else
        snprintf(r->names + used, sizeof r->names - used, "%s%s", used ? ", " : "", NAMES_CUT);
}

// A count whose reason's time has passed has no line of its own to wait for: the line logged
// now carries it.
void report_due(log_burst *l, const log_burst::reason *self, uint64_t now, log_burst_report *r) {
    auto due = [&](log_burst::reason &x, const char *name) {
        if (&x == self || !x.used || x.unlogged == 0 || now - x.since_ms < LOG_BURST_EVERY_MS)
            return;
        report_other(r, name, x.unlogged);
        x.unlogged = 0;
    };
    for (auto &x : l->reasons)
        due(x, x.text);
    due(l->others, OTHERS_NAME);
}

} // namespace

bool log_burst_take_at(log_burst *l, const char *reason, uint64_t now,
                       log_burst_report *report) noexcept {
    log_burst_report local;
    log_burst_report *r = report ? report : &local;
    *r = log_burst_report{};
    if (!l) return true;
    const char *key = reason ? reason : "";
    std::lock_guard<std::mutex> lk(l->mx);
    log_burst::reason *slot = nullptr, *free_slot = nullptr;
    for (auto &x : l->reasons) {
        if (x.used && strncmp(x.text, key, sizeof x.text - 1) == 0) {
            slot = &x;
            break;
        }
        // Only a reason whose time has passed gives up its place: one still within its time
        // would start a fresh burst elsewhere and let a cycle of reasons past every bound.
        // Of those, one with nothing counted goes first.
        const bool over = !x.used || now - x.since_ms >= LOG_BURST_EVERY_MS;
        if (over &&
            (!free_slot || (free_slot->used && (!x.used || x.unlogged < free_slot->unlogged))))
            free_slot = &x;
    }
    if (!slot && free_slot) {
        // The leaving reason's count goes into this line, the first of the new reason's burst.
        if (free_slot->used && free_slot->unlogged)
            report_other(r, free_slot->text, free_slot->unlogged);
        slot = free_slot;
        snprintf(slot->text, sizeof slot->text, "%s", key);
        slot->used = true;
        slot->unlogged = 0;
        slot->lines = 0;
        slot->since_ms = now;
    }
    if (!slot) {
        slot = &l->others;
        if (!slot->used) {
            slot->used = true;
            slot->since_ms = now;
        }
    }
    if (!burst_take(l, slot, now, &r->unlogged)) {
        // A new reason's first occurrence is always logged, so nothing was reported above.
        *r = log_burst_report{};
        return false;
    }
    report_due(l, slot, now, r);
    return true;
}

bool log_burst_take(log_burst *l, const char *reason, log_burst_report *report) noexcept {
    return log_burst_take_at(l, reason, os_get_tick_ms(), report);
}

void log_burst_reset(log_burst *l) noexcept {
    if (!l) return;
    std::lock_guard<std::mutex> lk(l->mx);
    for (auto &r : l->reasons)
        r = {};
    l->others = {};
}

const char *log_burst_more(const log_burst *l, const log_burst_report *report, char *out,
                           size_t size) noexcept {
    if (!out || size == 0) return "";
    out[0] = 0;
    if (!report) return out;
    const char *what = l && l->what ? l->what : LOG_BURST_REFUSED;
    int n = 0;
    if (report->unlogged)
        n = snprintf(out, size, " (%llu more %s since the last line)",
                     (unsigned long long)report->unlogged, what);
    if (report->others && n >= 0 && (size_t)n < size)
        snprintf(out + n, size - (size_t)n, " (%llu more %s since their last lines: %s)",
                 (unsigned long long)report->others, what, report->names);
    return out;
}

bool log_burst_line(log_burst *l, const char *reason, char (&more)[LOG_BURST_MORE_SIZE]) noexcept {
    log_burst_report report;
    more[0] = 0;
    if (!log_burst_take(l, reason, &report)) return false;
    log_burst_more(l, &report, more, sizeof more);
    return true;
}

bool log_burst_line_at(log_burst *l, int32_t level, const char *reason,
                       char (&more)[LOG_BURST_MORE_SIZE]) noexcept {
    more[0] = 0;
    if (level > log2_get_level(nullptr)) return false;
    return log_burst_line(l, reason, more);
}
