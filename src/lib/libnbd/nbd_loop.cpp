// The request loop of one connection: every request is checked before it touches the device,
// and reads and writes go through the connection's one buffer in pieces: a write's payload as
// it arrives, a read's reply as the peer takes it, so that a peer that stops taking or sending
// holds one piece at most.
#include <sys/uio.h>

#include "libblock/bd_dev.h"
#include "libblock/block.h"
#include "liblog/log2.h"
#include "libnbd/cli_mgr.h"
#include "libnbd/nbd_peers.h"
#include "libnbd/nbd_proto.h"
#include "libnbd/nbd_refusals.h"
#include "libnbd/nbdsrv.h"
#include "libnet/net_inter.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_poller.h"

#include <atomic>

namespace {

constexpr const char LOOP_TAG[] = "bdsrv";

// Pieces charged to the request budget that were mapped, over the process's life.
std::atomic<uint64_t> piece_maps{0};

// Gives the I/O buffer len bytes (len <= NBD_READ_PIECE); false when memory is short or the
// request budget, which a buffer over NBD_SMALL_REQUEST_MAX is charged to, has no room. A buffer
// already large enough is kept, charged or not. A larger one replaces it, never copying it (it
// holds nothing between requests); when it cannot be had the connection is left with the
// buffer it held, unless that was charged: that one went back first, so that a connection's
// charge counts once against its share, and the connection holds no buffer then.
bool buf_reserve(nbd_client *c, uint32_t len) {
    if (c->buf && len <= c->buf_size) return true;
    uint32_t size = len < NBD_IO_BUF_INIT ? NBD_IO_BUF_INIT : len;
    uint32_t charge = size > NBD_SMALL_REQUEST_MAX ? size : 0;
    if (charge && c->buf_charged) nbd_buf_release(c);
    if (charge && !nbd_peer_charge(c, charge)) return false;
    // A budgeted buffer leaves the process when freed, so the budget bounds what it holds.
    auto *b = static_cast<uint8_t *>(charge ? os_pages_alloc(size) : os_malloc(size));
    if (!b) {
        nbd_peer_uncharge(c, charge);
        return false;
    }
    if (charge) piece_maps.fetch_add(1, std::memory_order_relaxed);
    nbd_buf_release(c);
    c->buf = b;
    c->buf_size = size;
    c->buf_charged = charge;
    return true;
}

// The buffer a read of len bytes goes out through: the whole read when it is small; else a
// piece of NBD_READ_PIECE charged to the budget, or, while the budget has no room, a piece of
// NBD_SMALL_REQUEST_MAX that is not. False when not even that can be had.
bool read_buf_reserve(nbd_client *c, uint32_t len) {
    if (len <= NBD_SMALL_REQUEST_MAX) return buf_reserve(c, len);
    return buf_reserve(c, NBD_READ_PIECE) || buf_reserve(c, NBD_SMALL_REQUEST_MAX);
}

// Before the next request header: a connection that holds budget gives it back when nothing
// arrives for the idle limit (NBD_BUDGET_IDLE_MS), so that an idle client keeps no large buffer.
void release_when_idle(nbd_client *c) {
    if (!c->buf_charged) return;
    // The wait takes the socket's handle (os_socket's word), not its descriptor.
    if (os_socket_wait((int32_t)(uintptr_t)c->nc.obj, OS_POLLER_EVENT_READ,
                       nbd_server_budget_idle_limit()) == 0)
        nbd_buf_release(c);
}

// Read-only by the server's setting, or because the device could only be opened for reading.
bool export_readonly(const nbd_client *c) {
    return c->readonly != 0 || c->dev_readonly != 0;
}

// Header and data in one send; what the socket did not take goes out through the channel's
// sliced writes.
bool send_reply(nbd_client *c, const nbd_reply_wire *h, const void *data, uint32_t len) {
    iovec iov[2] = {{const_cast<uint8_t *>(h->b), NBD_REPLY_SIZE}, {const_cast<void *>(data), len}};
    uint64_t total = NBD_REPLY_SIZE + (uint64_t)len;
    int32_t n = os_socket_sendv((os_socket)c->nc.obj, iov, len ? 2 : 1);
    if (n < 0) {
        LOG2(LOG2_ERR | LOG2_ERRNO, LOOP_TAG, "sock_write error:");
        return false;
    }
    if ((uint64_t)n == total) return true;
    uint32_t sent = (uint32_t)n;
    if (sent < NBD_REPLY_SIZE) {
        if (!nbd_send_all(c, h->b + sent, (uint32_t)(NBD_REPLY_SIZE - sent))) return false;
        sent = NBD_REPLY_SIZE;
    }
    uint32_t off = sent - (uint32_t)NBD_REPLY_SIZE;
    if (!nbd_send_all(c, static_cast<const uint8_t *>(data) + off, len - off)) {
        log_err(LOOP_TAG, "sock_write ret=%d req->len=%d\n", -1, (int)len);
        return false;
    }
    return true;
}

// The NBD error for the status the last device call left in the handle's record. The record
// is cleared before each call (clear_status), so a status always belongs to this request.
uint32_t dev_error(nbd_client *c) {
    return nbd_error_from_status(bd_get_last_errno(c->dev));
}

void clear_status(nbd_client *c) {
    verr_info_clear(&c->dev->errp);
}

// Writes len bytes of buf at off through the block layer; 0 or an NBD error. A short write
// without a status of its own means the device had no room for the rest.
uint32_t expwrite(nbd_client *c, const void *buf, uint32_t len, uint64_t off) {
    clear_status(c);
    int32_t r = bd_pwrite(c->dev, buf, len, (int64_t)off);
    if (r < 0 || (uint32_t)r != len) {
        log_err(LOOP_TAG, "bd_write [%s] offset=%lli len=%u error: %s\n", c->name_shown,
                (long long)off, len, bd_get_last_error_str(c->dev));
        if (r < 0 || bd_get_last_errno(c->dev) != VERR_OK) return dev_error(c);
        return NBD_ENOSPC;
    }
    return 0;
}

uint32_t sync_dev(nbd_client *c) {
    clear_status(c);
    if (bd_sync(c->dev) < 0) {
        log_err(LOOP_TAG, "sync: [%s] error:%s\n", c->name_shown, bd_get_last_error_str(c->dev));
        return dev_error(c);
    }
    return 0;
}

// Reads n bytes at off into the I/O buffer; 0 or the NBD error. A read that comes back short
// is a failed one: the device's status decides the error, and a short read that left none is
// an I/O error.
uint32_t read_piece(nbd_client *c, uint64_t off, uint32_t n) {
    clear_status(c);
    // A read whose client has gone ends (its reply has no reader); a write still finishes.
    c->reading = 1;
    int32_t rr;
    {
        // However the device's read blocks, the stop and the client's end wake it.
        os_wake_span woken(&c->wake);
        rr = bd_pread_imp(c->dev, c->buf, n, (int64_t)off);
    }
    c->reading = 0;
    if (rr < 0) {
        log_err(LOOP_TAG, "bd_pread [%s] offset=%lli len=%u errno=%d error: %s\n", c->name_shown,
                (long long)off, n, bd_get_last_errno(c->dev), bd_get_last_error_str(c->dev));
        return dev_error(c);
    }
    if ((uint32_t)rr != n) {
        log_err(LOOP_TAG, "offset=0x%llx ret=%d req->len=%d ret!=req->len\n",
                (unsigned long long)off, rr, (int)n);
        return bd_get_last_errno(c->dev) != VERR_OK ? dev_error(c) : NBD_EIO;
    }
    log_verb(LOOP_TAG, "req->ret=%d\n", rr);
    return 0;
}

// The bytes of the next piece of a transfer with left bytes to go at off, at most room (a
// multiple of NBD_PIECE_ALIGN): a first piece ends where the following ones are aligned.
uint32_t piece_len(uint64_t off, uint64_t left, uint32_t room) {
    const uint32_t to_align = room - (uint32_t)(off % NBD_PIECE_ALIGN);
    return left < to_align ? (uint32_t)left : to_align;
}

// The reply's header alone, carrying error.
bool send_header(nbd_client *c, uint64_t handle, uint32_t error) {
    nbd_reply_wire reply;
    nbd_reply_encode(error, handle, &reply);
    return send_reply(c, &reply, nullptr, 0);
}

// NBD_CMD_READ: the device is read in pieces of the I/O buffer, each sent before the next is
// read, so that a peer that stops taking its reply holds one piece. The first piece decides the
// reply's header: a failure there is answered with its error and no data; once the header has
// left, a failing piece can no longer be told to the peer, and the connection ends (the peer
// sees its reply cut short, never wrong bytes). False when the connection ends.
bool handle_read(nbd_client *c, const nbd_request &r) {
    log_verb(LOOP_TAG, "NBD_CMD_READ\n");
    log_verb(LOOP_TAG, "form=0x%llx len=0x%x\n", (unsigned long long)r.from, r.len);
    if (!read_buf_reserve(c, r.len)) return send_header(c, r.handle, NBD_ENOMEM);
    bool header_sent = false;
    uint64_t off = r.from;
    uint32_t left = r.len;
    do {
        // The whole rest when it fits; else a piece, the first of which ends where the following
        // ones are aligned.
        const uint32_t n = left <= c->buf_size ? left : piece_len(off, left, c->buf_size);
        const uint32_t error = read_piece(c, off, n);
        if (!header_sent) {
            nbd_reply_wire reply;
            nbd_reply_encode(error, r.handle, &reply);
            if (!send_reply(c, &reply, c->buf, error ? 0 : n)) return false;
            if (error) return true;
            header_sent = true;
        } else if (error) {
            log_err(LOOP_TAG, "bd_pread [%s] failed within a reply: the connection ends\n",
                    c->name_shown);
            return false;
        } else if (!nbd_send_all(c, c->buf, n)) {
            log_err(LOOP_TAG, "sock_write ret=%d req->len=%d\n", -1, (int)r.len);
            return false;
        }
        off += n;
        left -= n;
    } while (left > 0);
    return true;
}

// Takes a write's payload of len bytes from the socket in pieces of at most NBD_WRITE_PIECE as
// they arrive. With write set each piece goes to the device at off at once (a write in
// progress is the device's, as with any write); else, and after the first failing piece (whose
// NBD error lands in *error), pieces are dropped. The pieces land in the connection's buffer,
// also a piece charged to the request budget that a read left, so that reads and writes that
// alternate keep one piece; a payload that stops coming gives a charged piece back, as an idle
// connection does, and the rest lands in an uncharged buffer. False when the payload fell short:
// the connection ends.
bool take_payload(nbd_client *c, const nbd_request &r, uint32_t len, bool write, uint32_t *error) {
    uint8_t sink[NBD_SKIP_PIECE];
    uint64_t off = r.from;
    uint32_t left = len;
    while (left > 0) {
        release_when_idle(c);
        if (!buf_reserve(c, left < NBD_WRITE_PIECE ? left : NBD_WRITE_PIECE) && write) {
            // No room for a piece: the rest of the payload is drained and the write refused.
            write = false;
            *error = NBD_ENOMEM;
        }
        uint8_t *into = c->buf ? c->buf : sink;
        const uint32_t room = c->buf ? c->buf_size : (uint32_t)sizeof sink;
        uint32_t n = left < room ? left : room;
        // The first piece ends where the others are aligned.
        if (write) n = piece_len(off, n, NBD_WRITE_PIECE);
        int32_t rr = net_read(&c->nc, into, (int32_t)n);
        if (rr != (int32_t)n) {
            nbd_conn_log(c, LOG2_DBG, LOOP_TAG,
                         "NBD_CMD_WRITE err: req.len!=ret, req.len=%d ret=%d\n", (int)r.len, rr);
            return false;
        }
        if (write && (*error = expwrite(c, into, n, off)) != 0) write = false;
        off += n;
        left -= n;
    }
    return true;
}

// NBD_CMD_WRITE: the payload goes to the device piece by piece as it arrives. False when the
// payload fell short (the connection ends); else *error is the reply's error.
bool handle_write(nbd_client *c, const nbd_request &r, uint32_t *error) {
    log_verb(LOOP_TAG, "NBD_CMD_WRITE\n");
    if (!take_payload(c, r, r.len, true, error)) return false;
    if (!*error) log_verb(LOOP_TAG, "req->ret=%d\n", (int)r.len);
    if (!*error && (r.flags & NBD_CMD_FLAG_FUA)) *error = sync_dev(c);
    return true;
}

// NBD_CMD_FLUSH: a read-only export has nothing to flush.
uint32_t handle_flush(nbd_client *c, const nbd_request &) {
    log_verb(LOOP_TAG, "NBD_CMD_FLUSH\n");
    return export_readonly(c) ? 0 : sync_dev(c);
}

// NBD_CMD_TRIM: advisory; the data and the size stay as they are.
uint32_t handle_trim(nbd_client *, const nbd_request &) {
    log_verb(LOOP_TAG, "NBD_CMD_TRIM\n");
    return 0;
}

// The zero-filled block write-zeroes writes from, shared by every connection: pages mapped from
// the system and never written, so it holds no memory of its own however many connections use
// it. As large as can be had up to NBD_ZERO_BUF_MAX, halving down to NBD_ZERO_BUF_MIN.
struct zero_block {
    const uint8_t *p = nullptr;
    uint32_t size = 0;
};

const zero_block &zeroes() {
    static const zero_block z = [] {
        zero_block b;
        for (uint32_t sz = NBD_ZERO_BUF_MAX; sz >= NBD_ZERO_BUF_MIN; sz /= 2) {
            if ((b.p = static_cast<const uint8_t *>(os_pages_alloc(sz)))) {
                b.size = sz;
                break;
            }
        }
        return b;
    }();
    return z;
}

uint32_t handle_write_zeroes(nbd_client *c, const nbd_request &r) {
    log_verb(LOOP_TAG, "handling write_zeroes request\n");
    const zero_block &z = zeroes();
    if (!z.p) return NBD_ENOMEM;
    uint64_t off = r.from;
    uint32_t left = r.len;
    while (left > 0) {
        uint32_t n = left < z.size ? left : z.size;
        if (uint32_t e = expwrite(c, z.p, n, off)) return e;
        off += n;
        left -= n;
    }
    return 0;
}

} // namespace

bool nbd_send_all(nbd_client *c, const void *p, uint32_t n) noexcept {
    return n == 0 || net_write(&c->nc, p, (int32_t)n) == (int32_t)n;
}

void nbd_buf_release(nbd_client *c) noexcept {
    if (c->buf_charged)
        os_pages_free(c->buf, c->buf_size);
    else
        os_free(c->buf);
    c->buf = nullptr;
    c->buf_size = 0;
    nbd_peer_uncharge(c, c->buf_charged);
    c->buf_charged = 0;
}

uint64_t nbd_server_piece_maps() noexcept {
    return piece_maps.load(std::memory_order_relaxed);
}

int32_t mainloop_threaded(nbd_client *c) noexcept {
    nbd_conn_log(c, LOG2_DBG, LOOP_TAG, "Entering request loop\n");
    // From here on a slow peer is waited for: only a stall of the whole limit ends it.
    c->nc.io_timeout = nbd_server_stall_limit();
    for (;;) {
        release_when_idle(c);
        nbd_request_wire w;
        int32_t got = net_read(&c->nc, w.b, (int32_t)NBD_REQUEST_SIZE);
        if (got < 0) {
            nbd_conn_log(c, LOG2_DBG, LOOP_TAG, "sock read error break\n");
            return -1;
        }
        if (got == 0 && !c->nc.eof && c->nc.err.code == NET_ERR_TIMEOUT) {
            // Idle for a whole channel limit: nothing is held until the next request.
            nbd_buf_release(c);
            continue;
        }
        if (got != (int32_t)NBD_REQUEST_SIZE) {
            char more[LOG_BURST_MORE_SIZE];
            if (got > 0 && nbd_refusal_logged(c->ip, "short request", more))
                log_err(LOOP_TAG, "ret=%d sizeof(struct nbd_request)=%d%s\n", got,
                        (int)NBD_REQUEST_SIZE, more);
            else if (got <= 0)
                nbd_conn_log(c, LOG2_DBG, LOOP_TAG, "sock read error break\n");
            return -1;
        }
        nbd_request r;
        nbd_request_decode(&w, &r);
        nbd_req_verdict v = nbd_request_check(&r, c->size, export_readonly(c));
        if (v.action == NBD_REQ_CLOSE) {
            nbd_conn_log(c, LOG2_DBG, LOOP_TAG, "req.magic=0x%x NBD_REQUEST_MAGIC=0x%x\n", r.magic,
                         NBD_REQUEST_MAGIC);
            nbd_conn_log(c, LOG2_DBG, LOOP_TAG, "Protocol error: not enough magic.\n");
            return -1;
        }
        log_verb(LOOP_TAG, "type=0x%x form=0x%llx  len=0x%x\n", ((uint32_t)r.flags << 16) | r.type,
                 (unsigned long long)r.from, r.len);
        uint32_t error = v.action == NBD_REQ_ERROR ? v.error : 0;
        // The payload of a write that is not performed is drained before the refusal.
        if (v.payload && v.action != NBD_REQ_RUN && !take_payload(c, r, v.payload, false, &error))
            return -1;
        if (v.action == NBD_REQ_DISC) {
            nbd_conn_log(c, LOG2_DBG, LOOP_TAG, "NBD_CMD_DISC\n");
            return 0;
        }
        if (v.action == NBD_REQ_ERROR || error) {
            // A client may send these as fast as it likes: a few lines per interval, counted.
            char more[LOG_BURST_MORE_SIZE];
            if (r.flags & ~NBD_CMD_FLAGS_ACCEPTED) {
                if (nbd_refusal_logged(c->ip, "invalid flag", more))
                    log_err(LOOP_TAG, "E: received invalid flag %d on command %d, ignoring%s\n",
                            r.flags, r.type, more);
            } else if (!nbd_cmd_known(r.type)) {
                if (nbd_refusal_logged(c->ip, "unknown command", more))
                    log_err(LOOP_TAG, "received unknown command %d of type, ignoring%s\n", r.type,
                            more);
            } else if (nbd_refusal_logged(c->ip, "refused request", more, LOG2_DBG)) {
                log_dbg(LOOP_TAG, "refused type=%d form=0x%llx len=0x%x error=%u%s\n", r.type,
                        (unsigned long long)r.from, r.len, error, more);
            }
            if (!send_header(c, r.handle, error)) return -1;
            continue;
        }
        switch (r.type) {
        case NBD_CMD_READ:
            if (!handle_read(c, r)) return -1;
            log_verb(LOOP_TAG, "<==\n");
            continue;
        case NBD_CMD_WRITE:
            if (!handle_write(c, r, &error)) return -1;
            break;
        case NBD_CMD_FLUSH:
            error = handle_flush(c, r);
            break;
        case NBD_CMD_TRIM:
            error = handle_trim(c, r);
            break;
        case NBD_CMD_WRITE_ZEROES:
            log_verb(LOOP_TAG, "NBD_CMD_WRITE_ZEROES\n");
            error = handle_write_zeroes(c, r);
            if (!error && (r.flags & NBD_CMD_FLAG_FUA)) error = sync_dev(c);
            break;
        }
        if (!send_header(c, r.handle, error)) return -1;
        log_verb(LOOP_TAG, "<==\n");
    }
}
