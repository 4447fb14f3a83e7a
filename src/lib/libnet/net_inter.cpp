// Channel calls by type: reads and writes forwarded to the socket, TLS, pipe, serial or memory
// routines, closing, the line and reply readers, and the block size measured from a peer.

#include "libnet/net_inter.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libnet/net_mem.h"
#include "libnet/net_pipe.h"
#include "libnet/sock_cli.h"
#include "liblog/log2.h"
#include "libpal/env/os_time.h"
#include "libpal/os/pl_assert.h"

namespace {

// net_measure pauses only between pings, so three runs add 200 ms of sleep to the ping times. Each
// bound falls in the middle band: a mean of exactly 2.0 ms or exactly 100.0 ms gives BS_MID.
constexpr int32_t MEASURE_RUNS = 3;
constexpr int32_t MEASURE_PAUSE_MS = 100;
constexpr double MEASURE_FAST_MS = 2.0;
constexpr double MEASURE_SLOW_MS = 100.0;
constexpr int32_t BS_FAST = 0x200000;
constexpr int32_t BS_MID = 0x10000;
constexpr int32_t BS_SLOW = 0x4000;

// Shared by the line and reply readers: bytes until an end byte or silence.
int32_t read_text(net_chan *nc, char *buf, int32_t n, bool line) noexcept {
    chk_assert(nc && buf && n > 0, -1);
    // Cleared first, so each early return (0 or -1) leaves buf holding an empty string.
    buf[0] = 0;
    // A pipe server with no client connected within the channel's limit reads as silence (0), not
    // as an error.
    if (nc->type == NET_PIPE_SRV_TYPE && !npipe_srv_ready(nc)) return 0;
    auto ends = [line](int32_t b) { return b == 0 || (line && b == '\n'); };
    int32_t got = 0;
    int32_t b = net_read_byte(nc, &got);
    if (b < 0) return -1;
    if (!got) return 0;
    // An end byte as the very first byte returns 1 with an empty text, so the caller can tell a
    // lone terminator apart from silence, which returns 0.
    if (ends(b)) return 1;
    int32_t k = 0;
    for (;;) {
        if (k < n) buf[k++] = (char)b; // bytes beyond the room are read and dropped
        b = net_read_byte(nc, &got);
        if (b < 0) return -1;
        if (!got || ends(b)) break;
    }
    // k reaches n only when the text left no room for its NUL. With n = 4, "abcd\n" gives -1 and
    // an empty buf, while "abc\n" gives "abc" and 3.
    if (k >= n) {
        buf[0] = 0;
        return -1;
    }
    buf[k] = 0;
    // CR bytes are dropped after the copy, so they still count against the room, and the length
    // returned counts only the kept bytes. "ab\r\n" gives "ab" and 2, and "\r\n" alone gives 0.
    char *w = buf;
    for (char *r = buf; *r; r++)
        if (*r != '\r') *w++ = *r;
    *w = 0;
    return (int32_t)(w - buf);
}

} // namespace

// Socket channels go through the TLS hook when a session is attached, and through the plain socket
// otherwise. The stdin case returns fread's count, so an error there shows only as a short read.
int32_t net_read(net_chan *nc, void *buf, int32_t len) noexcept {
    chk_assert(nc, -1);
    switch (nc->type) {
    case NET_SOCK_TYPE:
    case NET_SOCK_TYPE2:
        return nc->tls ? net_ssl_read_proc(nc, buf, len) : net_sock_read(nc, buf, len);
    case NET_STDIO_TYPE:
        return (int32_t)fread(buf, 1, (size_t)len, stdin);
    case NET_PIPE_SRV_TYPE:
    case NET_PIPE_CLI_TYPE:
        return npipe_read(nc, buf, len);
    case NET_SERIAL_TYPE:
        return net_serial_read(nc, buf, len);
    case NET_MEM_TYPE:
        return net_mem_read(nc, buf, len);
    default:
        return -1;
    }
}

// On the standard stream, len is reported as written whatever fwrite manages.
int32_t net_write(net_chan *nc, const void *buf, int32_t len) noexcept {
    chk_assert(nc, -1);
    if (len == 0) return 0;
    switch (nc->type) {
    case NET_SOCK_TYPE:
    case NET_SOCK_TYPE2:
        return nc->tls ? net_ssl_write_proc(nc, buf, len) : net_sock_write(nc, buf, len);
    case NET_STDIO_TYPE:
        fwrite(buf, 1, (size_t)len, stdout);
        fflush(stdout);
        return len;
    case NET_PIPE_SRV_TYPE:
    case NET_PIPE_CLI_TYPE:
        return npipe_write(nc, buf, len);
    case NET_SERIAL_TYPE:
        return net_serial_write(nc, buf, len);
    case NET_MEM_TYPE:
        return net_mem_write(nc, buf, len);
    default:
        return -1;
    }
}

int32_t net_read_full2(net_chan *nc, void *buf, int32_t len, uint32_t piece) noexcept {
    chk_assert(nc && piece > 0 && len >= 0, -1);
    auto *p = static_cast<uint8_t *>(buf);
    for (int32_t done = 0; done < len;) {
        // Each piece is cut to piece bytes: len 10 with piece 4 reads 4, 4, then 2. Bytes of the
        // pieces before a short one are already in buf when -1 comes back.
        int32_t n = (int32_t)std::min<uint32_t>(piece, (uint32_t)(len - done));
        // A short piece leaves a hole: the whole call fails.
        if (net_read(nc, p + done, n) != n) return -1;
        done += n;
    }
    return len;
}

int32_t net_write_full2(net_chan *nc, const void *buf, int32_t len, uint32_t piece) noexcept {
    chk_assert(nc && piece > 0 && len >= 0, -1);
    auto *p = static_cast<const uint8_t *>(buf);
    for (int32_t done = 0; done < len;) {
        int32_t n = (int32_t)std::min<uint32_t>(piece, (uint32_t)(len - done));
        // Writes follow the same rule: a short piece fails the call after the earlier pieces have
        // gone out.
        if (net_write(nc, p + done, n) != n) return -1;
        done += n;
    }
    return len;
}

int32_t net_read_full(net_chan *nc, void *buf, int32_t len) noexcept {
    chk_assert(nc, -1);
    // A chunk of 0 means no splitting, since one piece of INT32_MAX covers any int32 length.
    return net_read_full2(nc, buf, len, nc->chunk ? nc->chunk : (uint32_t)INT32_MAX);
}

int32_t net_write_full(net_chan *nc, const void *buf, int32_t len) noexcept {
    chk_assert(nc, -1);
    return net_write_full2(nc, buf, len, nc->chunk ? nc->chunk : (uint32_t)INT32_MAX);
}

void net_chan_attach(net_chan *nc, int32_t type, void *obj) noexcept {
    chk_assert_void(nc);
    // Takes the same lock as net_chan_stop, so a stop sees either the old or the new type and
    // object together, never a mix of both.
    std::lock_guard<std::mutex> lk(nc->hold);
    nc->type = type;
    nc->obj = obj;
}

void *net_chan_detach(net_chan *nc) noexcept {
    chk_assert(nc, nullptr);
    std::lock_guard<std::mutex> lk(nc->hold);
    void *obj = nc->obj;
    nc->obj = nullptr;
    return obj;
}

void net_chan_stop(net_chan *nc, int32_t how) noexcept {
    chk_assert_void(nc);
    // The abort word is stored before the lock, so the sliced waits in net_sock_read and
    // net_sock_write see it even while another thread holds hold. Direction 2 is NET_SHUT_RDWR's
    // value.
    nc->abort.store(how);
    std::lock_guard<std::mutex> lk(nc->hold);
    if ((nc->type == NET_SOCK_TYPE || nc->type == NET_SOCK_TYPE2) && nc->obj)
        os_socket_kill((os_socket)nc->obj, 2);
}

int net_close(net_chan *nc) noexcept {
    chk_assert(nc, -1);
    // Closing clears eof and the abort word, so a channel that is opened again starts without
    // them.
    net_reset_flags(nc);
    switch (nc->type) {
    case NET_SOCK_TYPE:
    case NET_SOCK_TYPE2: {
        // The TLS close notification goes out through the channel; the socket is then taken
        // out of a stop's reach before it is closed.
        if (nc->tls) net_tls()->close(nc->tls);
        nc->tls = nullptr;
        if (void *obj = net_chan_detach(nc)) sock_close((os_socket)obj);
        nc->read_proc = nullptr;
        nc->write_proc = nullptr;
        return 0;
    }
    case NET_MEM_TYPE:
        // Only the memory channel frees its object here. Pipes and stdio keep theirs, and a serial
        // line returns -1 with its object left in place.
        net_mem_free(static_cast<net_mem *>(nc->obj));
        nc->obj = nullptr;
        return 0;
    case NET_SERIAL_TYPE:
        return -1;
    default:
        return 0;
    }
}

void net_reset_flags(net_chan *nc) noexcept {
    chk_assert_void(nc);
    nc->eof = 0;
    nc->abort.store(NET_ABORT_NONE);
}

net_chan *net_set_abort(net_chan *nc) noexcept {
    chk_assert(nc, nc);
    nc->abort.store(NET_ABORT_SET);
    return nc;
}

const char *net_error_str(const net_chan *nc) noexcept {
    chk_assert(nc, "");
    return verr_info_str(&nc->err);
}

int net_shutdown(net_chan *nc, int32_t how) noexcept {
    chk_assert(nc, -1);
    // Only NET_SOCK_TYPE with a socket attached is shut down; NET_SOCK_TYPE2 gets -1 here.
    if (nc->type != NET_SOCK_TYPE || !nc->obj) return -1;
    return os_socket_kill((os_socket)nc->obj, how) ? 1 : 0;
}

int32_t net_read_byte(net_chan *nc, int32_t *got) noexcept {
    chk_assert(nc && got, -1);
    uint8_t c;
    int32_t r = net_read(nc, &c, 1);
    *got = r > 0 ? 1 : 0;
    if (r < 0) return -1;
    return r == 0 ? 0 : c;
}

int32_t net_read_line(net_chan *nc, char *buf, int32_t n) noexcept {
    return read_text(nc, buf, n, true);
}

int32_t net_read_reply(net_chan *nc, char *buf, int32_t n) noexcept {
    return read_text(nc, buf, n, false);
}

int32_t net_write_end(net_chan *nc) noexcept {
    // The one byte sent is the NUL ending the empty literal.
    return net_write(nc, "", 1);
}

int32_t net_printf(net_chan *nc, const char *fmt, ...) noexcept {
    char text[NET_PRINTF_SIZE];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the full length even when it cut the text, so the write is capped at the
    // buffer less its NUL: a 10000-byte text sends 8191 bytes.
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0) return -1;
    return net_write(nc, text, std::min<int32_t>(n, (int32_t)sizeof text - 1));
}

int32_t net_measure(net_ping_fn ping, void *arg, double *rtt_ms_out) noexcept {
    chk_assert(ping, -1);
    uint64_t total_us = 0;
    for (int32_t i = 0; i < MEASURE_RUNS; i++) {
        // Sums of 1500, 2400 and 2100 us make 6000 us, a mean of 2.0 ms. That is not below
        // MEASURE_FAST_MS, so the result is BS_MID.
        if (i > 0) os_sleep_ms(MEASURE_PAUSE_MS);
        uint64_t t0 = os_get_tick_us();
        // A failed ping returns at once, and rtt_ms_out is left unwritten.
        if (ping(arg) < 0) return -1;
        total_us += os_get_tick_us() - t0;
    }
    double ms = (double)total_us / MEASURE_RUNS / 1000.0;
    if (rtt_ms_out) *rtt_ms_out = ms;
    if (ms < MEASURE_FAST_MS) return BS_FAST;
    if (ms > MEASURE_SLOW_MS) return BS_SLOW;
    return BS_MID;
}
