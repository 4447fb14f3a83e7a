// One refusal line per reason and interval, with a count of the refusals in between.

#include "libdbg/dbg_refusal_log.h"

#include <cstdio>
#include <cstring>

#include "libpal/env/os_time.h"

bool dbg_refusal_log_take(dbg_refusal_log *l, const char *reason, uint64_t *unlogged) noexcept {
    if (unlogged) *unlogged = 0;
    if (!l) return true;
    const char *key = reason ? reason : "";
    const uint64_t now = os_get_tick_ms();
    std::lock_guard<std::mutex> lk(l->mx);
    dbg_refusal_log::reason *slot = nullptr, *oldest = nullptr;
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
    if (now - slot->since_ms >= DBG_REFUSAL_LOG_EVERY_MS) {
        slot->since_ms = now;
        slot->lines = 0;
    }
    if (slot->lines >= DBG_REFUSAL_LOG_BURST) {
        slot->unlogged++;
        return false;
    }
    slot->lines++;
    if (unlogged) *unlogged = slot->unlogged;
    slot->unlogged = 0;
    return true;
}

const char *dbg_refusal_log_more(uint64_t unlogged, char *out, size_t size) noexcept {
    if (!out || size == 0) return "";
    out[0] = 0;
    if (unlogged)
        snprintf(out, size, " (%llu more refused since the last line)",
                 (unsigned long long)unlogged);
    return out;
}
