// Socket reads and writes of a channel: straight into the caller's buffer, a readiness wait
// only after the socket had nothing to give, the wait sliced so that stops are seen.
#include <algorithm>
#include <atomic>
#include <cerrno>

#include "libnet/net_chan.h"
#include "libnet/net_err.h"
#include "liblog/log2.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_poller.h"
#include "libpal/os/pl_assert.h"

namespace {

// Process-wide TLS hooks, used when a channel has none of its own. They are atomic so that
// registering them in one thread races with no reader.
std::atomic<net_read_fn> g_ssl_read_proc{nullptr};
std::atomic<net_write_fn> g_ssl_write_proc{nullptr};
std::atomic<const net_tls_ops *> g_tls_ops{nullptr};

int32_t sock_handle(const net_chan *nc) noexcept {
    return (int32_t)(uintptr_t)nc->obj; // os_socket is the descriptor plus 1
}

// Clamps the wait to [0, limit]: a limit of 30000 with a slice of 200 waits 200, and a negative
// limit waits 0.
int32_t slice_of(int32_t limit_ms, int32_t slice_ms) noexcept {
    return std::max<int32_t>(0, std::min(limit_ms, slice_ms));
}

bool elapsed(uint64_t since_ms, int32_t limit_ms) noexcept {
    return (int64_t)(os_get_tick_ms() - since_ms) >= (int64_t)limit_ms;
}

// A deadline of 0 means none. The test is strict, so the deadline's own millisecond still counts
// as in time.
bool passed(uint64_t deadline_ms, uint64_t now) noexcept {
    return deadline_ms != 0 && now > deadline_ms;
}

// One wait of a sliced loop: the slice, cut to the inactivity limit and to the deadline.
int32_t wait_ms(const net_chan *nc, int32_t slice_ms) noexcept {
    int32_t w = slice_of(nc->io_timeout, slice_ms);
    if (nc->deadline_ms) {
        const uint64_t now = os_get_tick_ms();
        // The +1 counts the deadline's own millisecond. With deadline 1000 and now 990, left is 11
        // and a 200 ms slice is cut to 11; from 1001 on, left is 0 and the wait only polls.
        const uint64_t left = nc->deadline_ms >= now ? nc->deadline_ms - now + 1 : 0;
        if (left < (uint64_t)w) w = (int32_t)left;
    }
    return w;
}

// The limit that ends a wait: no byte for the channel's limit, or the deadline.
bool timed_out(const net_chan *nc, uint64_t last_ms) noexcept {
    // Inactivity counts from last_ms, the last byte moved, not from the start of the call.
    return elapsed(last_ms, nc->io_timeout) || passed(nc->deadline_ms, os_get_tick_ms());
}

// A read or write that starts past the deadline, or has moved bytes up to it, ends there.
bool deadline_reached(net_chan *nc) noexcept {
    if (!passed(nc->deadline_ms, os_get_tick_ms())) return false;
    NET_ERR_CODE(&nc->err, NET_ERR_TIMEOUT);
    return true;
}

[[noreturn]] void hook_missing(const char *expr) noexcept {
    log_err("net", "expr[%s]: assert failed\n", expr);
    pl_assert_crash();
}

} // namespace

int32_t net_sock_read(net_chan *nc, void *buf, int32_t len) noexcept {
    chk_assert(nc && nc->obj && len >= 0 && (buf || len == 0), -1);
    if (nc->eof) {
        NET_ERR_CODE(&nc->err, NET_ERR_EOF);
        return -1;
    }
    auto s = (os_socket)nc->obj;
    auto *p = static_cast<uint8_t *>(buf);
    int32_t done = 0;
    // A read that starts past the deadline returns 0 with NET_ERR_TIMEOUT recorded.
    if (nc->deadline_ms && deadline_reached(nc)) return 0;
    uint64_t last_ms = os_get_tick_ms(); // the limit counts from the last byte moved
    while (done < len) {
        // Cleared so that a 0 from recv can be split: errno still 0 means the peer closed, while a
        // set errno sends the call into the readiness wait.
        errno = 0;
        int32_t n = os_socket_recv(s, p + done, (uint32_t)(len - done));
        if (n > 0) {
            done += n;
            last_ms = os_get_tick_ms();
            if (nc->deadline_ms && done < len && deadline_reached(nc)) return done;
            continue;
        }
        // An error returns -1 even after earlier bytes of this call were copied into buf.
        if (n < 0) {
            int eno = errno;
            NET_ERR_ERRNO(&nc->err, eno);
            log_verb("net", "socket_recv error [%d] [%s]\n", eno, os_errno_msg(eno));
            return -1;
        }
        if (errno == 0) { // recv gave 0 for a non-empty buffer: the peer has closed
            // eof stays set, so every later read or write on the channel fails at once with
            // NET_ERR_EOF until net_reset_flags clears it.
            nc->eof = 1;
            return done;
        }
        for (;;) {
            // Each slice checks the abort word and then the abort record, whose callback may
            // itself wait up to io_timeout. A stop is therefore seen between slices.
            if (nc->abort.load(std::memory_order_relaxed) != NET_ABORT_NONE ||
                net_abort_check(nc->abort_rec, nc->io_timeout)) {
                os_verr_set(NET_ERR_ABORTED);
                NET_ERR_CODE(&nc->err, NET_ERR_ABORTED);
                return -1;
            }
            int32_t w = os_socket_wait(sock_handle(nc), OS_POLLER_EVENT_READ,
                                       wait_ms(nc, NET_READ_SLICE_MS));
            if (w < 0) {
                int eno = errno;
                NET_ERR_ERRNO(&nc->err, eno);
                log_verb("net", "socket_wait error [%d] [%s]\n", eno, os_errno_msg(eno));
                // A failed wait returns the bytes moved so far, with the system error recorded.
                return done;
            }
            if (w > 0) break;
            // Neither ready nor past the limit: wait another slice. Past it, the call returns the
            // bytes so far, which is 0 when none came, with NET_ERR_TIMEOUT recorded.
            if (timed_out(nc, last_ms)) {
                NET_ERR_CODE(&nc->err, NET_ERR_TIMEOUT);
                return done;
            }
        }
    }
    return done;
}

int32_t net_sock_write(net_chan *nc, const void *buf, int32_t len) noexcept {
    chk_assert(nc && nc->obj && len >= 0 && (buf || len == 0), -1);
    if (nc->eof) {
        NET_ERR_CODE(&nc->err, NET_ERR_EOF);
        return -1;
    }
    auto s = (os_socket)nc->obj;
    auto *p = static_cast<const uint8_t *>(buf);
    int32_t done = 0;
    if (nc->deadline_ms && deadline_reached(nc)) return 0;
    uint64_t last_ms = os_get_tick_ms();
    while (done < len) {
        errno = 0;
        int32_t n = os_socket_send(s, p + done, (uint32_t)(len - done));
        if (n > 0) {
            done += n;
            last_ms = os_get_tick_ms();
            if (nc->deadline_ms && done < len && deadline_reached(nc)) return done;
            continue;
        }
        if (n < 0) {
            int eno = errno;
            NET_ERR_ERRNO(&nc->err, eno);
            log_verb("net", "socket_send error [%d] [%s]\n", eno, os_errno_msg(eno));
            return -1;
        }
        // As in reads, send giving 0 with errno still 0 is taken as a closed peer.
        if (errno == 0) {
            nc->eof = 1;
            return done;
        }
        for (;;) {
            // Only the abort word is checked here; the abort record is consulted by reads alone.
            if (nc->abort.load(std::memory_order_relaxed) != NET_ABORT_NONE) {
                os_verr_set(NET_ERR_ABORTED);
                NET_ERR_CODE(&nc->err, NET_ERR_ABORTED);
                return -1;
            }
            int32_t w = os_socket_wait(sock_handle(nc), OS_POLLER_EVENT_WRITE,
                                       wait_ms(nc, NET_WRITE_SLICE_MS));
            // Unlike the read path, a failed wait here returns -1, not the bytes already sent.
            if (w < 0) {
                NET_ERR_ERRNO(&nc->err, errno);
                return -1;
            }
            if (w > 0) break;
            if (timed_out(nc, last_ms)) {
                NET_ERR_CODE(&nc->err, NET_ERR_TIMEOUT);
                return done;
            }
        }
    }
    return done;
}

void net_deadline_set(net_chan *nc, int32_t limit_ms) noexcept {
    chk_assert_void(nc);
    // A negative limit counts as 0. A limit of 500 at tick 10000 sets 10500: a call at 10500 still
    // runs, and one at 10501 times out.
    nc->deadline_ms = os_get_tick_ms() + (uint64_t)std::max<int32_t>(limit_ms, 0);
}

void net_deadline_clear(net_chan *nc) noexcept {
    chk_assert_void(nc);
    nc->deadline_ms = 0;
}

bool net_deadline_passed(const net_chan *nc) noexcept {
    chk_assert(nc, false);
    return passed(nc->deadline_ms, os_get_tick_ms());
}

void net_ssl_proc_set(net_chan *nc, net_read_fn read_proc, net_write_fn write_proc) noexcept {
    chk_assert_void(nc);
    nc->read_proc = read_proc;
    nc->write_proc = write_proc;
}

void net_ssl_proc_set_default(net_read_fn read_proc, net_write_fn write_proc) noexcept {
    g_ssl_read_proc.store(read_proc);
    g_ssl_write_proc.store(write_proc);
}

int32_t net_ssl_read_proc(net_chan *nc, void *buf, int32_t len) noexcept {
    // The channel's own hook wins over the process default; with neither set, hook_missing ends
    // the process.
    net_read_fn f = nc->read_proc ? nc->read_proc : g_ssl_read_proc.load();
    if (!f) hook_missing("g_ssl_read_proc!=NULL");
    return f(nc, buf, len);
}

int32_t net_ssl_write_proc(net_chan *nc, const void *buf, int32_t len) noexcept {
    net_write_fn f = nc->write_proc ? nc->write_proc : g_ssl_write_proc.load();
    if (!f) hook_missing("g_ssl_write_proc!=NULL");
    return f(nc, buf, len);
}

// net_close reads these operations through net_tls() to send a session's close notification.
void net_tls_register(const net_tls_ops *ops) noexcept {
    g_tls_ops.store(ops);
}

const net_tls_ops *net_tls() noexcept {
    return g_tls_ops.load();
}
