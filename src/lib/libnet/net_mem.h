// The memory channel: bytes written can be read back; a write after a read starts anew.
#pragma once

#include <cstdint>

#include "libpal/memory/mem_buf.h"

struct net_chan;

constexpr uint32_t NET_MEM_RESERVE = 4096;

struct net_mem {
    mem_buf buf;
    uint32_t rpos;    // read position
    uint32_t written; // bytes written since the last read
};

net_mem *net_mem_new() noexcept;
void net_mem_free(net_mem *m) noexcept;
int32_t net_mem_read(net_chan *nc, void *buf, int32_t len) noexcept;
int32_t net_mem_write(net_chan *nc, const void *buf, int32_t len) noexcept;
