// A few lines per reason and interval, with a count of the occurrences in between.

#include "liblog/log_burst.h"

#include <cstdio>
#include <cstring>

#include "libpal/env/os_time.h"

bool log_burst_take(log_burst *l, const char *reason, uint64_t *unlogged) noexcept {
    if (unlogged) *unlogged = 0;
    if (!l) return true;
    const char *key = reason ? reason : "";
    const uint64_t now = os_get_tick_ms();
    std::lock_guard<std::mutex> lk(l->mx);
    log_burst::reason *slot = nullptr, *oldest = nullptr;
    for (auto &r : l->reasons) {
        if (r.used && strncmp(r.text, key, sizeof r.text - 1) == 0) {
            slot = &r;
            break;
        }
        if (!oldest || !r.used || (oldest->used && r.since_ms < oldest->since_ms)) oldest = &r;
    }
    if (!slot) {
        if (!oldest) return true;
        slot = oldest;
        snprintf(slot->text, sizeof slot->text, "%s", key);
        slot->used = true;
        slot->unlogged = 0;
        slot->lines = 0;
        slot->since_ms = now;
    }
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

void log_burst_reset(log_burst *l) noexcept {
    if (!l) return;
    std::lock_guard<std::mutex> lk(l->mx);
    for (auto &r : l->reasons)
        r = {};
}

const char *log_burst_more(uint64_t unlogged, char *out, size_t size) noexcept {
    if (!out || size == 0) return "";
    out[0] = 0;
    if (unlogged)
        snprintf(out, size, " (%llu more refused since the last line)",
                 (unsigned long long)unlogged);
    return out;
}
