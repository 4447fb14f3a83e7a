// Named-pipe and serial-line channels (types 3, 4 and 5). Their objects belong to the opener:
// a pipe record (npipe_srv / npipe_cli), or a serial descriptor stored plus 1 (see below).
#pragma once

#include <cstdint>

struct net_chan;

inline void *net_serial_obj(int32_t fd) noexcept {
    return (void *)(intptr_t)(fd + 1);
}
inline int32_t net_serial_fd(const void *obj) noexcept {
    return (int32_t)(intptr_t)obj - 1;
}

int32_t npipe_read(net_chan *nc, void *buf, int32_t len) noexcept;
int32_t npipe_write(net_chan *nc, const void *buf, int32_t len) noexcept;
// A pipe-server channel with a connected client (waiting up to the channel's limit): true.
bool npipe_srv_ready(net_chan *nc) noexcept;
// Reads wait at most the channel's limit.
int32_t net_serial_read(net_chan *nc, void *buf, int32_t len) noexcept;
int32_t net_serial_write(net_chan *nc, const void *buf, int32_t len) noexcept;
