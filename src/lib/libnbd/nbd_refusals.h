// Refusals of an NBD peer's input (an unknown command or flag, a wrong option magic, a short
// request, an export that does not open): a client can send them as fast as it likes, so each
// peer address and reason has a few lines per interval and the rest are counted into its next
// line, as the debug servers' refusals are. The routine lines of its connections are held to a
// few connections per address and interval the same way.
#pragma once

#include "liblog/log2.h"
#include "liblog/log_burst.h"

// Whether a refusal of ip's input for reason is logged now; more then holds the text for the
// refusals of that peer and reason that were not logged since its last line ("" for the first of
// a burst), to be added at the end of the line. A line of a level the logger leaves out takes
// nothing, so that its count waits for a line that is written.
bool nbd_refusal_logged(const char *ip, const char *reason, char (&more)[LOG_BURST_MORE_SIZE],
                        int32_t level = LOG2_ERR) noexcept;

// Whether the routine lines of a new connection from ip are logged (its traces, the open and
// close of its export; all of them at the most verbose level); more then holds the text for the
// connections of that address whose lines were left out since its last logged one.
bool nbd_connection_logged(const char *ip, char (&more)[LOG_BURST_MORE_SIZE]) noexcept;
// Whether what the block layer logs while it opens an export is logged: for a few opens per
// interval, whoever asks (every open at the most verbose level) (the opens' own lines are capped as
// refusals or connections are).
bool nbd_open_traced() noexcept;
// Forgets the addresses and reasons of both (a server set to its defaults begins afresh).
void nbd_log_bursts_reset() noexcept;

// A routine line of connection c, left out when its connection's lines are.
#define nbd_conn_log(c, flags, tag, ...)                                                           \
    do {                                                                                           \
        if (!(c)->quiet) LOG2(flags, tag, __VA_ARGS__);                                            \
    } while (0)
