// Reading and writing channels by type, closing them, and the small readers of the text
// protocols.
#pragma once

#include <cstdint>

#include "libnet/net_chan.h"

constexpr uint32_t NET_PRINTF_SIZE = 8192;

int32_t net_read(net_chan *nc, void *buf, int32_t len) noexcept;
// Length 0 returns 0 without touching the channel.
int32_t net_write(net_chan *nc, const void *buf, int32_t len) noexcept;
// Exactly len bytes in pieces of at most piece bytes: len, or -1 when any piece falls short.
int32_t net_read_full2(net_chan *nc, void *buf, int32_t len, uint32_t piece) noexcept;
int32_t net_write_full2(net_chan *nc, const void *buf, int32_t len, uint32_t piece) noexcept;
int32_t net_read_full(net_chan *nc, void *buf, int32_t len) noexcept;
int32_t net_write_full(net_chan *nc, const void *buf, int32_t len) noexcept;

// Ends the channel's TLS session and socket (standard streams and pipes stay with their
// openers); 0, -1 for a serial line, whose descriptor stays with its opener.
int net_close(net_chan *nc) noexcept;
void net_reset_flags(net_chan *nc) noexcept;
net_chan *net_set_abort(net_chan *nc) noexcept;
const char *net_error_str(const net_chan *nc) noexcept;
// Directions of net_shutdown.
enum : int32_t { NET_SHUT_RD = 0, NET_SHUT_WR = 1, NET_SHUT_RDWR = 2 };
// Socket channels: shuts a direction down (1 done, 0 failed); other types -1.
int net_shutdown(net_chan *nc, int32_t how) noexcept;

// One byte: its value with *got 1, 0 with *got 0 when nothing came, -1 on error.
int32_t net_read_byte(net_chan *nc, int32_t *got) noexcept;
// A line ended by "\n", NUL or silence into buf (n bytes), "\r" removed: its length; 1 with an
// empty text for a lone "\n" or NUL; 0 for nothing; -1 on error or a line of n bytes or more.
int32_t net_read_line(net_chan *nc, char *buf, int32_t n) noexcept;
// The same, ended only by NUL or silence; "\n" stays in the text.
int32_t net_read_reply(net_chan *nc, char *buf, int32_t n) noexcept;
// Writes the end mark (one NUL byte).
int32_t net_write_end(net_chan *nc) noexcept;
int32_t net_printf(net_chan *nc, const char *fmt, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// Transfer block size from three timed pings: 2 MiB below 2 ms, 16 KiB above 100 ms, else
// 64 KiB; -1 when a ping fails. rtt_ms_out (may be NULL) receives the mean time.
typedef int32_t (*net_ping_fn)(void *arg);
int32_t net_measure(net_ping_fn ping, void *arg, double *rtt_ms_out) noexcept;
