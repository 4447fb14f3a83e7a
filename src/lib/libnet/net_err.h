// Small helpers of the networking library for filling error records and polling abort records.
#pragma once

#include <cstdint>

#include "libnet/net_chan.h"

// Fills errp, at the calling place, with code and the status table's text for it.
#define NET_ERR_CODE(errp, code) VERR_SET((errp), (code), "%s", verr2str(code))
// Fills errp, at the calling place, from a system error number: its status code and text.
#define NET_ERR_ERRNO(errp, eno) VERR_SET((errp), os_verr_get(eno), "%s", os_errno_msg(eno))

// True when the abort record asks to stop (its flag, or its callback with the time limit).
bool net_abort_check(net_abort *rec, int32_t timeout_ms) noexcept;
