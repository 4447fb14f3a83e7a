// Refused connections kept open a little after their notice, so that the close does not reset
// a connection before its peer has read why it was refused: all of a server's such connections
// on one thread, since a thread for each would cost more than the refusal itself while another
// account floods the server with connections.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct os_socket_tag *os_socket;

struct dbg_drain;

// Starts the thread (named name) that drains at most most connections at once, each for ms and
// bytes at most; NULL when it cannot start.
dbg_drain *dbg_drain_open(const char *name, size_t most, int32_t ms, size_t bytes) noexcept;
// Takes s, whose sending side is shut: what its peer still sends is dropped until it closes, or
// the time or byte limit runs out, then s is closed. When most connections are being drained
// already, only what the peer has sent so far is dropped, and s is closed at once.
void dbg_drain_add(dbg_drain *d, os_socket s) noexcept;
// Stops the thread and closes every connection it still holds.
void dbg_drain_close(dbg_drain *d) noexcept;
