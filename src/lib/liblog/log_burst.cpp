// A few lines per reason and interval, with a count of the occurrences in between.

#include "liblog/log_burst.h"

#include <cstdio>
#include <cstring>

#include "libpal/env/os_time.h"

namespace {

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
    if (unlogged) *unlogged = slot->unlogged;
    slot->unlogged = 0;
    return true;
}

} // namespace

bool log_burst_take_at(log_burst *l, const char *reason, uint64_t now,
                       uint64_t *unlogged) noexcept {
    if (unlogged) *unlogged = 0;
    if (!l) return true;
    const char *key = reason ? reason : "";
    std::lock_guard<std::mutex> lk(l->mx);
    log_burst::reason *slot = nullptr, *free_slot = nullptr;
    for (auto &r : l->reasons) {
        if (r.used && strncmp(r.text, key, sizeof r.text - 1) == 0) {
            slot = &r;
            break;
        }
        // Only a reason whose time has passed gives up its place: one still within its time
        // would start a fresh burst elsewhere and let a cycle of reasons past every bound.
        // Of those, one with nothing counted goes first.
        const bool over = !r.used || now - r.since_ms >= LOG_BURST_EVERY_MS;
        if (over &&
            (!free_slot || (free_slot->used && (!r.used || r.unlogged < free_slot->unlogged))))
            free_slot = &r;
    }
    if (!slot && free_slot) {
        // What the leaving reason counted is not lost: it goes into the next line of the
        // reasons beyond the table.
        l->others.unlogged += free_slot->unlogged;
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
    return burst_take(l, slot, now, unlogged);
}

bool log_burst_take(log_burst *l, const char *reason, uint64_t *unlogged) noexcept {
    return log_burst_take_at(l, reason, os_get_tick_ms(), unlogged);
}

void log_burst_reset(log_burst *l) noexcept {
    if (!l) return;
    std::lock_guard<std::mutex> lk(l->mx);
    for (auto &r : l->reasons)
        r = {};
    l->others = {};
}

const char *log_burst_more(uint64_t unlogged, char *out, size_t size) noexcept {
    if (!out || size == 0) return "";
    out[0] = 0;
    if (unlogged)
        snprintf(out, size, " (%llu more refused since the last line)",
                 (unsigned long long)unlogged);
    return out;
}

bool log_burst_line(log_burst *l, const char *reason, char (&more)[LOG_BURST_MORE_SIZE]) noexcept {
    uint64_t unlogged = 0;
    more[0] = 0;
    if (!log_burst_take(l, reason, &unlogged)) return false;
    log_burst_more(unlogged, more, sizeof more);
    return true;
}
