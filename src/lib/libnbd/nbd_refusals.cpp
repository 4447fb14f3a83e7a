// A few lines per peer address, reason and interval for refusals of a peer's input.

#include "libnbd/nbd_refusals.h"

#include <cstdio>

namespace {

log_burst g_nbd_refusals;

} // namespace

bool nbd_refusal_logged(const char *ip, const char *reason,
                        char (&more)[LOG_BURST_MORE_SIZE]) noexcept {
    char key[LOG_BURST_REASON_SIZE];
    // The reason first: a long address may be cut, never the reason.
    snprintf(key, sizeof key, "%s %s", reason ? reason : "", ip ? ip : "");
    return log_burst_line(&g_nbd_refusals, key, more);
}
