// Named-pipe and serial-line channels (types 3, 4 and 5).
#pragma once

#include <cstdint>

struct net_chan;

int32_t npipe_read(net_chan *nc, void *buf, int32_t len) noexcept;
int32_t npipe_write(net_chan *nc, const void *buf, int32_t len) noexcept;
// A pipe-server channel with a connected client (connecting one when none is): true.
bool npipe_srv_ready(net_chan *nc) noexcept;
int32_t net_serial_read(net_chan *nc, void *buf, int32_t len) noexcept;
int32_t net_serial_write(net_chan *nc, const void *buf, int32_t len) noexcept;
