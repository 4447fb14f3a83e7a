// The debug shell server: every accepted connection runs one network-mode shell session on a
// thread of its own ("netsh_srv"); a named pipe can serve one pipe-mode session instead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libdbg/dbg_peer.h"
#include "libdbg/dbgsrv_line.h"

// Kinds of dbgsrv_handle.
enum : int32_t {
    DBGSRV_TCP = 0,
    DBGSRV_PIPE = 1,
};

constexpr const char DBGSRV_DEFAULT_ADDR[] = "127.0.0.1";
constexpr int32_t DBGSRV_PIPE_JOIN_MS = 1000;
// Debug shell connections served at once; the next one is told so and closed. Peers on other
// hosts may hold all but DBGSRV_KEEP_FOR_OPERATOR of them, which stay for the operator on this
// host; a refused peer holds none.
constexpr int32_t DBGSRV_MAX_CONN = 16;
constexpr int32_t DBGSRV_KEEP_FOR_OPERATOR = 4;
// A connection that sends nothing for this long is closed.
constexpr int32_t DBGSRV_IDLE_MS = 10 * 60 * 1000;
constexpr const char DBGSRV_BUSY_TEXT[] =
    "error: too many debug shell connections (at most %d)\r\n";
// Connections whose peer only a read of this host's socket table can judge (the kernel's exact
// lookup of the pair finds no socket bound to no device) wait for it at most this many at once;
// the next one is told so (DBGSRV_WAITING_TEXT) and closed. Peers that the exact lookup finds
// never wait behind them.
constexpr size_t DBGSRV_JUDGE_WAITING = 128;
constexpr const char DBGSRV_WAITING_TEXT[] =
    "error: too many debug shell connections waiting to be checked (at most %d), try again\r\n";
constexpr const char DBGSRV_USER_TEXT[] =
    "error: the debug shell serves only the user running ktbd and root\r\n";
// After refusing a peer, what it still sends is dropped for this long (and this much) at most
// before the close, so that the close does not reset the connection before the peer has read
// the notice. This happens on one thread of the server's own that holds no place; at most
// DBGSRV_REFUSE_DRAINS refused connections are kept so at once, and the ones past them are
// closed at once.
constexpr int32_t DBGSRV_REFUSE_DRAIN_MS = 1000;
constexpr size_t DBGSRV_REFUSE_DRAIN_MAX = 65536;
constexpr int32_t DBGSRV_REFUSE_DRAINS = 16;
constexpr const char DBGSRV_IDLE_TEXT[] = "closing: no command for %d seconds\r\n";
// Said to a session, before its close, once the service's stop has begun.
constexpr const char DBGSRV_STOP_TEXT[] = "closing: the service is stopping\r\n";
constexpr const char DBGSRV_LONG_TEXT[] =
    "error: line too long (%zu bytes, at most %u), nothing was run\r\n";

struct dbgsrv_handle;
// Listens on addr (the loopback address when NULL or empty) and *port (0: a free port, written
// back). 0, or -1 when nothing binds.
int debug_shell_server_init(const char *addr, int32_t *port) noexcept;
void debug_shell_server_exit() noexcept;

// "tcp://host:port" or "pipe://./name"; the handle or NULL.
dbgsrv_handle *dbgsrv_open(const char *url) noexcept;
int dbgsrv_close(dbgsrv_handle *h) noexcept;
// The port a TCP handle is bound to, 0 otherwise.
int32_t dbgsrv_port(const dbgsrv_handle *h) noexcept;
// The idle limit of connections accepted from now on (ms; 0 restores DBGSRV_IDLE_MS), so that a
// test need not wait minutes.
void dbgsrv_set_idle_ms(int32_t ms) noexcept;
