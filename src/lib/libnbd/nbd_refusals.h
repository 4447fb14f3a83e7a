// Refusals of an NBD peer's input (an unknown command or flag, a wrong option magic, a short
// request, an export that does not open): a client can send them as fast as it likes, so each
// peer address and reason has a few lines per interval and the rest are counted into its next
// line, as the debug servers' refusals are.
#pragma once

#include "liblog/log_burst.h"

// Whether a refusal of ip's input for reason is logged now; more then holds the text for the
// refusals of that peer and reason that were not logged since its last line ("" for the first of
// a burst), to be added at the end of the line.
bool nbd_refusal_logged(const char *ip, const char *reason,
                        char (&more)[LOG_BURST_MORE_SIZE]) noexcept;
