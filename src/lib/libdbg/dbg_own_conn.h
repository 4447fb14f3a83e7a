// The debug servers' guard at accept: a connection this process opened itself (a URL, redirect
// or proxy a client named that points back here) is closed unserved.
#pragma once

#include "libpal/network/ipaddr.h"
#include "libpal/os/posix/os_socket.h"

// True, after a log line naming the server and the peer and with s closed, when peer is the
// local end of one of this process's own outgoing connections; false (s untouched) otherwise.
bool dbg_refuse_own_conn(os_socket s, const os_ipaddr *peer, const char *server) noexcept;
