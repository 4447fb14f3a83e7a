// The drain of connections a server has ended: what a peer still sends after the server's last
// answer is read and dropped until the peer closes, so that the close does not reset the
// connection and throw away an answer the peer has not read yet. A server owns one drain: one
// thread watches every connection it holds with one poller, so that no connection thread (and
// no place of the server) is held while a peer takes its time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnet/net_chan.h"

struct net_drain;

// Starts the thread (named name) of a drain that holds at most most connections at once, each
// until its peer's end of stream, an error, bytes dropped, or ms after it was handed over: a
// fixed point in time, however the peer spaces its bytes. NULL when it cannot start.
net_drain *net_drain_open(const char *name, size_t most, int32_t ms, uint64_t bytes) noexcept;
// Ends what the channel sends (its peer reads all of it, then the end of stream) and takes its
// socket over, leaving the channel closed (obj NULL; its abort word untouched). A channel that is
// not a plain socket (a TLS session ends with its own close notification), one that is aborted, or
// one past the most held (or with d NULL or stopping), is closed at once, after what its peer has
// sent so far (up to the byte bound) is dropped.
void net_drain_add(net_drain *d, net_chan *nc) noexcept;
// Connections held now (handed over and not closed yet).
size_t net_drain_count(net_drain *d) noexcept;
// Stops the thread and closes at once every connection it holds; frees the drain.
void net_drain_close(net_drain *d) noexcept;
