// Encoding and decoding of NBD requests and replies in big-endian byte order, the checks on a
// request and an info option, and the mapping of status codes to NBD errors.

#include "libnbd/nbd_proto.h"

namespace {

// The statuses the image libraries (ktz, VDI, VMDK) leave for a header or a record of an image
// that is damaged: "Invalid file head data." and "Invalid file baby data.".
enum : verr {
    STATUS_BAD_IMAGE_HEAD = -147,
    STATUS_BAD_IMAGE_DATA = -148,
};

} // namespace

void nbd_request_decode(const nbd_request_wire *w, nbd_request *out) noexcept {
    const uint8_t *p = w->b;
    out->magic = nbd_get32(p);
    out->flags = nbd_get16(p + 4);
    out->type = nbd_get16(p + 6);
    out->handle = nbd_get64(p + 8);
    out->from = nbd_get64(p + 16);
    out->len = nbd_get32(p + 24);
}

void nbd_request_encode(const nbd_request *r, nbd_request_wire *out) noexcept {
    uint8_t *p = out->b;
    nbd_put32(p, r->magic);
    nbd_put16(p + 4, r->flags);
    nbd_put16(p + 6, r->type);
    nbd_put64(p + 8, r->handle);
    nbd_put64(p + 16, r->from);
    nbd_put32(p + 24, r->len);
}

void nbd_reply_encode(uint32_t error, uint64_t handle, nbd_reply_wire *out) noexcept {
    nbd_put32(out->b, NBD_REPLY_MAGIC);
    nbd_put32(out->b + 4, error);
    nbd_put64(out->b + 8, handle);
}

nbd_req_verdict nbd_request_check(const nbd_request *r, int64_t export_size,
                                  bool readonly) noexcept {
    nbd_req_verdict v{NBD_REQ_RUN, 0, 0};
    if (r->magic != NBD_REQUEST_MAGIC) {
        v.action = NBD_REQ_CLOSE;
        return v;
    }
    auto fail = [&v](uint32_t error) {
        v.action = NBD_REQ_ERROR;
        v.error = error;
        return v;
    };
    // A write's payload follows whatever else is wrong with it; an oversized one is drained
    // rather than buffered.
    if (r->type == NBD_CMD_WRITE) v.payload = r->len;
    if (r->type == NBD_CMD_DISC && r->flags == 0) {
        v.action = NBD_REQ_DISC;
        return v;
    }
    if (r->flags & ~NBD_CMD_FLAGS_ACCEPTED) return fail(NBD_EINVAL);
    switch (r->type) {
    case NBD_CMD_READ:
    case NBD_CMD_WRITE:
    case NBD_CMD_TRIM:
    case NBD_CMD_WRITE_ZEROES:
        break;
    case NBD_CMD_FLUSH:
        return v;
    default:
        return fail(NBD_EINVAL);
    }
    if (readonly && r->type != NBD_CMD_READ) return fail(NBD_EPERM);
    if ((r->type == NBD_CMD_READ || r->type == NBD_CMD_WRITE) && r->len > NBD_MAX_REQUEST_LEN)
        return fail(NBD_EINVAL);
    uint64_t size = export_size > 0 ? (uint64_t)export_size : 0;
    if (r->from > size || r->len > size - r->from) return fail(NBD_EINVAL);
    return v;
}

bool nbd_cmd_known(uint16_t type) noexcept {
    switch (type) {
    case NBD_CMD_READ:
    case NBD_CMD_WRITE:
    case NBD_CMD_DISC:
    case NBD_CMD_FLUSH:
    case NBD_CMD_TRIM:
    case NBD_CMD_WRITE_ZEROES:
        return true;
    default:
        return false;
    }
}

uint32_t nbd_error_from_status(verr code) noexcept {
    switch (code) {
    // A device that fails and an image whose structures are damaged are alike to the client:
    // the data cannot be had.
    case VERR_DEV_IO_ERROR:
    case VERR_IO_CRC_ERROR:
    case STATUS_BAD_IMAGE_HEAD:
    case STATUS_BAD_IMAGE_DATA:
        return NBD_EIO;
    case VERR_FILE_TOO_BIG:
    case VERR_DISK_FULL:
        return NBD_ENOSPC;
    case VERR_ACCESS_DENIED:
        return NBD_EPERM;
    case VERR_NO_MEMORY:
        return NBD_ENOMEM;
    default:
        return NBD_EINVAL;
    }
}

int32_t nbd_info_opt_check(uint32_t opt_len, uint32_t name_len) noexcept {
    // The 4-byte name length was read as part of the option: a shorter option has already
    // lent bytes of the next one.
    if (opt_len < 4) return -1;
    if (opt_len < 6 || name_len > opt_len - 6 || name_len > NBD_NAME_MAX) return 1;
    return 0;
}

bool nbd_info_opt_len_matches(uint32_t opt_len, uint32_t name_len, uint16_t count) noexcept {
    return (uint64_t)opt_len == 4ull + name_len + 2ull + 2ull * count;
}
