// A few lines per peer address, reason and interval for refusals of a peer's input.

#include "libnbd/nbd_refusals.h"

#include <cstdio>

namespace {

log_burst g_nbd_refusals;
log_burst g_nbd_connections{LOG_BURST_LINES, "connections"};
// Only a budget, one for every peer: the lines it admits are the block layer's own (several per
// open, each naming the device), which carry no count.
log_burst g_nbd_open_traces;
constexpr const char OPEN_TRACES[] = "opens";

// At the most verbose level every connection and open has its lines, as every request has.
bool all_traced() {
    return log2_get_level(nullptr) >= (int32_t)LOG2_VERB;
}

} // namespace

bool nbd_refusal_logged(const char *ip, const char *reason, char (&more)[LOG_BURST_MORE_SIZE],
                        int32_t level) noexcept {
    char key[LOG_BURST_REASON_SIZE];
    // The reason first: a long address may be cut, never the reason.
    snprintf(key, sizeof key, "%s %s", reason ? reason : "", ip ? ip : "");
    return log_burst_line_at(&g_nbd_refusals, level, key, more);
}

void nbd_log_bursts_reset() noexcept {
    log_burst_reset(&g_nbd_refusals);
    log_burst_reset(&g_nbd_connections);
    log_burst_reset(&g_nbd_open_traces);
}

bool nbd_connection_logged(const char *ip, char (&more)[LOG_BURST_MORE_SIZE]) noexcept {
    more[0] = 0;
    // Below the level of their lines no count would be written: the logger's share of each
    // address holds what its connections log then.
    if (log2_get_level(nullptr) < (int32_t)LOG2_DBG) return true;
    return all_traced() || log_burst_line(&g_nbd_connections, ip ? ip : "", more);
}

bool nbd_open_traced() noexcept {
    return all_traced() || log_burst_take(&g_nbd_open_traces, OPEN_TRACES, nullptr);
}
