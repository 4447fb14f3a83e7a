// NBD request headers: decoding and encoding are inverse, and the check before a request runs
// only lets through requests that stay inside the export and the length cap, while a write's
// payload is always accounted for.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libnbd/nbd_proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < NBD_REQUEST_SIZE + 9) return 0;
    nbd_request_wire w;
    memcpy(w.b, data, NBD_REQUEST_SIZE);
    int64_t export_size = (int64_t)(nbd_get64(data + NBD_REQUEST_SIZE) >> 1);
    bool readonly = data[NBD_REQUEST_SIZE + 8] & 1;

    nbd_request r;
    nbd_request_decode(&w, &r);
    nbd_request_wire again;
    nbd_request_encode(&r, &again);
    if (memcmp(again.b, w.b, NBD_REQUEST_SIZE) != 0) abort();

    nbd_req_verdict v = nbd_request_check(&r, export_size, readonly);
    switch (v.action) {
    case NBD_REQ_CLOSE:
        if (r.magic == NBD_REQUEST_MAGIC) abort();
        return 0;
    case NBD_REQ_DISC:
        if (r.type != NBD_CMD_DISC || r.flags != 0) abort();
        break;
    case NBD_REQ_ERROR:
        if (v.error != NBD_EINVAL && v.error != NBD_EPERM) abort();
        break;
    case NBD_REQ_RUN:
        if (r.flags & ~NBD_CMD_FLAGS_ACCEPTED) abort();
        if (r.type != NBD_CMD_FLUSH) {
            if (r.from > (uint64_t)export_size || r.len > (uint64_t)export_size - r.from) abort();
            if (readonly && r.type != NBD_CMD_READ) abort();
        }
        if ((r.type == NBD_CMD_READ || r.type == NBD_CMD_WRITE) && r.len > NBD_MAX_REQUEST_LEN)
            abort();
        if (!nbd_cmd_known(r.type) || r.type == NBD_CMD_DISC) abort();
        break;
    default:
        abort();
    }
    // A write's payload is read whatever the verdict.
    if (r.type == NBD_CMD_WRITE) {
        if (v.payload != r.len) abort();
    } else if (v.payload != 0) {
        abort();
    }
    return 0;
}
