// The request loop of one connection: every request is checked before it touches the device,
// reads and writes go through the connection's one buffer, and a read's reply header and data
// leave in one call.
#include <sys/uio.h>

#include "libblock/bd_dev.h"
#include "libblock/block.h"
#include "liblog/log2.h"
#include "libnbd/cli_mgr.h"
#include "libnbd/nbd_proto.h"
#include "libnbd/nbdsrv.h"
#include "libnet/net_inter.h"
#include "libpal/env/os_mem.h"

namespace {

constexpr const char LOOP_TAG[] = "bdsrv";

// Grows the I/O buffer to len bytes (len <= NBD_MAX_REQUEST_LEN); false when memory is short.
bool buf_reserve(nbd_client *c, uint32_t len) {
    if (len <= c->buf_size) return true;
    auto *b = static_cast<uint8_t *>(os_malloc(len));
    if (!b) return false;
    os_free(c->buf);
    c->buf = b;
    c->buf_size = len;
    return true;
}

bool write_all(nbd_client *c, const void *p, uint32_t n) {
    return n == 0 || net_write(&c->nc, p, (int32_t)n) == (int32_t)n;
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
        if (!write_all(c, h->b + sent, (uint32_t)(NBD_REPLY_SIZE - sent))) return false;
        sent = NBD_REPLY_SIZE;
    }
    uint32_t off = sent - (uint32_t)NBD_REPLY_SIZE;
    if (!write_all(c, static_cast<const uint8_t *>(data) + off, len - off)) {
        log_err(LOOP_TAG, "sock_write ret=%d req->len=%d\n", -1, (int)len);
        return false;
    }
    return true;
}

uint32_t dev_error(nbd_client *c) {
    return nbd_error_from_status(bd_get_last_errno(c->dev));
}

// Writes len bytes of buf at off through the block layer; 0 or an NBD error.
uint32_t expwrite(nbd_client *c, const void *buf, uint32_t len, uint64_t off) {
    int32_t r = bd_pwrite(c->dev, buf, len, (int64_t)off);
    if (r < 0 || (uint32_t)r != len) {
        log_err(LOOP_TAG, "bd_write [%s] offset=%lli len=%u error: %s\n", c->name_shown,
                (long long)off, len, bd_get_last_error_str(c->dev));
        uint32_t e = dev_error(c);
        return r < 0 ? e : NBD_ENOSPC;
    }
    return 0;
}

uint32_t sync_dev(nbd_client *c) {
    if (bd_sync(c->dev) < 0) {
        log_err(LOOP_TAG, "sync: [%s] error:%s\n", c->name_shown, bd_get_last_error_str(c->dev));
        return dev_error(c);
    }
    return 0;
}

uint32_t handle_write_zeroes(nbd_client *c, const nbd_request &r) {
    log_verb(LOOP_TAG, "handling write_zeroes request\n");
    uint32_t want = r.len < NBD_ZERO_BUF_MAX ? r.len : NBD_ZERO_BUF_MAX;
    if (want > c->zero_size) {
        os_free(c->zero_buf);
        c->zero_buf = nullptr;
        c->zero_size = 0;
        for (uint32_t sz = want; sz >= NBD_ZERO_BUF_MIN || sz == want; sz /= 2) {
            if ((c->zero_buf = static_cast<uint8_t *>(os_malloc0(sz)))) {
                c->zero_size = sz;
                break;
            }
            if (sz < NBD_ZERO_BUF_MIN * 2) break;
        }
        if (!c->zero_buf) return NBD_ENOMEM;
    }
    uint64_t off = r.from;
    uint32_t left = r.len;
    while (left > 0) {
        uint32_t n = left < c->zero_size ? left : c->zero_size;
        if (uint32_t e = expwrite(c, c->zero_buf, n, off)) return e;
        off += n;
        left -= n;
    }
    return 0;
}

} // namespace

int32_t mainloop_threaded(nbd_client *c) noexcept {
    log_dbg(LOOP_TAG, "Entering request loop\n");
    for (;;) {
        nbd_request_wire w;
        int32_t got = net_read(&c->nc, w.b, (int32_t)NBD_REQUEST_SIZE);
        if (got < 0) {
            log_dbg(LOOP_TAG, "sock read error break\n");
            return -1;
        }
        if (got == 0 && !c->nc.eof && c->nc.err.code == NET_ERR_TIMEOUT) continue;
        if (got != (int32_t)NBD_REQUEST_SIZE) {
            if (got > 0)
                log_err(LOOP_TAG, "ret=%d sizeof(struct nbd_request)=%d\n", got,
                        (int)NBD_REQUEST_SIZE);
            else
                log_dbg(LOOP_TAG, "sock read error break\n");
            return -1;
        }
        nbd_request r;
        nbd_request_decode(&w, &r);
        nbd_req_verdict v = nbd_request_check(&r, c->size, c->readonly != 0);
        if (v.action == NBD_REQ_CLOSE) {
            log_dbg(LOOP_TAG, "req.magic=0x%x NBD_REQUEST_MAGIC=0x%x\n", r.magic,
                    NBD_REQUEST_MAGIC);
            log_dbg(LOOP_TAG, "Protocol error: not enough magic.\n");
            return -1;
        }
        log_verb(LOOP_TAG, "type=0x%x form=0x%llx  len=0x%x\n", ((uint32_t)r.flags << 16) | r.type,
                 (unsigned long long)r.from, r.len);
        uint32_t error = v.action == NBD_REQ_ERROR ? v.error : 0;
        if (v.payload) {
            if (v.keep && !buf_reserve(c, v.payload)) {
                // No room for the payload: it is drained and the write refused.
                v.keep = 0;
                error = NBD_ENOMEM;
            }
            uint32_t left = v.payload;
            while (left > 0) { // straight into the buffer, or in buffer-sized pieces to nowhere
                uint32_t n = v.keep ? left : (left < c->buf_size ? left : c->buf_size);
                int32_t rr = net_read(&c->nc, c->buf, (int32_t)n);
                if (rr != (int32_t)n) {
                    log_dbg(LOOP_TAG, "NBD_CMD_WRITE err: req.len!=ret, req.len=%d ret=%d\n",
                            (int)r.len, rr);
                    return -1;
                }
                left -= n;
            }
        }
        if (v.action == NBD_REQ_DISC) {
            log_dbg(LOOP_TAG, "NBD_CMD_DISC\n");
            return 0;
        }
        nbd_reply_wire reply;
        if (v.action == NBD_REQ_ERROR || error) {
            if (r.flags & ~NBD_CMD_FLAGS_ACCEPTED)
                log_err(LOOP_TAG, "E: received invalid flag %d on command %d, ignoring\n", r.flags,
                        r.type);
            else if (!nbd_cmd_known(r.type))
                log_err(LOOP_TAG, "received unknown command %d of type, ignoring\n", r.type);
            else
                log_dbg(LOOP_TAG, "refused type=%d form=0x%llx len=0x%x error=%u\n", r.type,
                        (unsigned long long)r.from, r.len, error);
            nbd_reply_encode(error, r.handle, &reply);
            if (!send_reply(c, &reply, nullptr, 0)) return -1;
            continue;
        }
        switch (r.type) {
        case NBD_CMD_READ: {
            log_verb(LOOP_TAG, "NBD_CMD_READ\n");
            if (!buf_reserve(c, r.len)) {
                error = NBD_ENOMEM;
                break;
            }
            int32_t rr = bd_pread_imp(c->dev, c->buf, r.len, (int64_t)r.from);
            if (rr < 0) {
                log_err(LOOP_TAG, "bd_pread [%s] offset=%lli len=%u errno=%d error: %s\n",
                        c->name_shown, (long long)r.from, r.len, bd_get_last_errno(c->dev),
                        bd_get_last_error_str(c->dev));
                error = dev_error(c);
            } else if ((uint32_t)rr != r.len) {
                log_err(LOOP_TAG, "offset=0x%llx ret=%d req->len=%d ret!=req->len\n",
                        (unsigned long long)r.from, rr, (int)r.len);
                error = dev_error(c);
                if (!error) error = NBD_EIO;
            }
            nbd_reply_encode(error, r.handle, &reply);
            if (!send_reply(c, &reply, c->buf, error ? 0 : r.len)) return -1;
            continue;
        }
        case NBD_CMD_WRITE:
            log_verb(LOOP_TAG, "NBD_CMD_WRITE\n");
            error = expwrite(c, c->buf, r.len, r.from);
            if (!error && (r.flags & NBD_CMD_FLAG_FUA)) error = sync_dev(c);
            break;
        case NBD_CMD_FLUSH:
            log_verb(LOOP_TAG, "NBD_CMD_FLUSH\n");
            if (!c->readonly) error = sync_dev(c);
            break;
        case NBD_CMD_TRIM:
            // Trimming is advisory: the data and the size stay as they are.
            log_verb(LOOP_TAG, "NBD_CMD_TRIM\n");
            break;
        case NBD_CMD_WRITE_ZEROES:
            log_verb(LOOP_TAG, "NBD_CMD_WRITE_ZEROES\n");
            error = handle_write_zeroes(c, r);
            if (!error && (r.flags & NBD_CMD_FLAG_FUA)) error = sync_dev(c);
            break;
        }
        nbd_reply_encode(error, r.handle, &reply);
        if (!send_reply(c, &reply, nullptr, 0)) return -1;
        log_verb(LOOP_TAG, "<==\n");
    }
}
