// The connected UDP sender of the binary log sink.
#pragma once

#include <cstddef>
#include <cstdint>

// The descriptor plus 1, 0 on failure.
int32_t os_udp_open(const char *host, uint32_t port) noexcept;
void os_udp_close(int32_t h) noexcept;
int32_t os_udp_send(int32_t h, const void *buf, size_t len) noexcept;
