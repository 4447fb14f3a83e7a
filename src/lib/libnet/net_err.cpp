// Polling of abort records: whether a stop was asked for, waiting up to a time limit.

#include "libnet/net_err.h"

bool net_abort_check(net_abort *rec, int32_t timeout_ms) noexcept {
    if (!rec) return false;
    if (rec->flag.load(std::memory_order_relaxed) != 0) return true;
    return rec->callback && rec->callback(rec->user, timeout_ms);
}
