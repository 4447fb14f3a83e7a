// Frames, reply policies, the transfer statuses and the error record of a session.
#include <cerrno>
#include <cstring>
#include <vector>

#include "libktcli/ktsd/sd_internal.h"
#include "liblog/log2.h"
#include "libnet/net_inter.h"
#include "libpal/env/os_mem.h"

namespace {

// Every frame in both directions starts with these two bytes. A reply with any other pair is a
// data error.
constexpr uint32_t kMagic0 = 'K';
constexpr uint32_t kMagic1 = 'T';

// Every reply policy starts with these two fields, so slots 0 and 1 of any parsed table are the
// errno and its text. cli_blobmsg_parse requires both.
#define E_FIELDS                                                                                   \
    {"errno", BLOBMSG_TYPE_INT32}, {                                                               \
        "errno_str", BLOBMSG_TYPE_STRING                                                           \
    }

// A field's index in its policy array is its slot in the parsed table, so fields may only be
// appended, never reordered.
const blobmsg_policy p_none[] = {E_FIELDS};
const blobmsg_policy p_login[] = {E_FIELDS, {"os_type", BLOBMSG_TYPE_INT32}};
const blobmsg_policy p_lsblk[] = {E_FIELDS, {"lsblk", BLOBMSG_TYPE_STRING}};
const blobmsg_policy p_info[] = {E_FIELDS, {"info", BLOBMSG_TYPE_STRING}};
const blobmsg_policy p_statfs[] = {E_FIELDS,
                                   {"flags", BLOBMSG_TYPE_INT32},
                                   {"name_len", BLOBMSG_TYPE_INT32},
                                   {"avail_bytes", BLOBMSG_TYPE_INT64},
                                   {"free_bytes", BLOBMSG_TYPE_INT64},
                                   {"total_bytes", BLOBMSG_TYPE_INT64},
                                   {"fs_name", BLOBMSG_TYPE_STRING},
                                   {"vol_name", BLOBMSG_TYPE_STRING}};
// The old stat replies use these fields alone. The current replies add nanosecond, link, device,
// inode and block fields after them.
#define STAT_SHORT                                                                                 \
    {"type", BLOBMSG_TYPE_INT32}, {"attrib_mode", BLOBMSG_TYPE_INT32},                             \
        {"uid", BLOBMSG_TYPE_INT32}, {"gid", BLOBMSG_TYPE_INT32}, {"len", BLOBMSG_TYPE_INT64},     \
        {"time_access", BLOBMSG_TYPE_INT64}, {"time_write", BLOBMSG_TYPE_INT64}, {                 \
        "time_create", BLOBMSG_TYPE_INT64                                                          \
    }
const blobmsg_policy p_stat_short[] = {E_FIELDS, STAT_SHORT};
const blobmsg_policy p_stat_long[] = {E_FIELDS,
                                      STAT_SHORT,
                                      {"time_access_ns", BLOBMSG_TYPE_INT32},
                                      {"time_write_ns", BLOBMSG_TYPE_INT32},
                                      {"time_create_ns", BLOBMSG_TYPE_INT32},
                                      {"st_nlink", BLOBMSG_TYPE_INT64},
                                      {"st_dev", BLOBMSG_TYPE_INT64},
                                      {"st_rdev", BLOBMSG_TYPE_INT64},
                                      {"st_ino", BLOBMSG_TYPE_INT64},
                                      {"st_blksize", BLOBMSG_TYPE_INT64},
                                      {"st_blocks", BLOBMSG_TYPE_INT64}};
const blobmsg_policy p_data[] = {E_FIELDS, {"data", BLOBMSG_TYPE_BINARY}};
const blobmsg_policy p_len[] = {E_FIELDS, {"len", BLOBMSG_TYPE_INT32}};
const blobmsg_policy p_fd[] = {E_FIELDS, {"fd", BLOBMSG_TYPE_INT64}};
const blobmsg_policy p_read[] = {E_FIELDS,
                                 {"len", BLOBMSG_TYPE_INT32},
                                 {"flags", BLOBMSG_TYPE_INT32},
                                 {"data", BLOBMSG_TYPE_BINARY}};
const blobmsg_policy p_seek[] = {E_FIELDS, {"offset", BLOBMSG_TYPE_INT64}};
const blobmsg_policy p_get_info[] = {E_FIELDS,
                                     {"type", BLOBMSG_TYPE_INT32},
                                     {"len", BLOBMSG_TYPE_INT64},
                                     {"offset", BLOBMSG_TYPE_INT64},
                                     {"sector_bytes", BLOBMSG_TYPE_INT32},
                                     {"info", BLOBMSG_TYPE_STRING}};
const blobmsg_policy p_readdir[] = {
    E_FIELDS, {"len", BLOBMSG_TYPE_INT32}, {"data", BLOBMSG_TYPE_BINARY}};
const blobmsg_policy p_login2[] = {
    E_FIELDS, {"ver", BLOBMSG_TYPE_INT32}, {"cert", BLOBMSG_TYPE_STRING}};

// Takes the count from the array's size at compile time, so a field added to a policy always
// changes its count too.
template <size_t N> const blobmsg_policy *pol(const blobmsg_policy (&p)[N], int *count) {
    *count = static_cast<int>(N);
    return p;
}

// Indexed by the transfer status value, from KTSD_OK on; ktsd_status_name checks the bounds.
const char *const kStatusNames[] = {
    "ok",           "net error",       "net data error",    "timeout error", "ktsd srv error",
    "memory error", "user stop error", "unpack data error", "data len error"};

// Reads exactly len bytes unless the channel fails, ends or goes silent: the count read;
// timed_out tells a silent channel from a failed one.
int32_t read_exact(net_chan *nc, void *buf, int32_t len, bool *timed_out) {
    // The channel error is cleared first, so a timeout code left from an earlier read is not taken
    // for this one. The loop stops at the first read that returns zero or less.
    verr_info_clear(&nc->err);
    int32_t got = 0;
    while (got < len) {
        int32_t r = net_read(nc, static_cast<uint8_t *>(buf) + got, len - got);
        if (r <= 0) break;
        got += r;
    }
    *timed_out = got < len && nc->err.code == NET_ERR_TIMEOUT;
    return got;
}

// A stream whose reply was lost, cut or unreadable can no longer be matched to requests.
void mark_broken(ktsd_cli *ctx) {
    // Once set, ktsd_send_request and client_recv_response refuse every further exchange with
    // KTSD_TIMEOUT.
    ctx->broken = 1;
}

// Reconnects, asks the server where the lost request stands, and replays it or its reply.
int32_t replay_last(ktsd_cli *ctx);

} // namespace

// Commands not listed get only the error pair. Old and new forms of a command share one policy.
const blobmsg_policy *ktsd_reply_policy(int32_t command, int *count) noexcept {
    switch (command) {
    case KTSD_CMD_LOGIN:
        return pol(p_login, count);
    case KTSD_CMD_LSBLK:
        return pol(p_lsblk, count);
    case KTSD_CMD_INFO:
        return pol(p_info, count);
    case KTSD_CMD_STATFS:
        return pol(p_statfs, count);
    case KTSD_CMD_STAT_OLD:
    case KTSD_CMD_FSTAT_OLD:
        return pol(p_stat_short, count);
    case KTSD_CMD_STAT:
    case KTSD_CMD_FSTAT:
    case KTSD_CMD_LSTAT:
        return pol(p_stat_long, count);
    case KTSD_CMD_CTX_IOCTL:
        return pol(p_data, count);
    case KTSD_CMD_PATH_WRITE:
    case KTSD_CMD_WRITE:
    case KTSD_CMD_PWRITE:
    case KTSD_CMD_PWRITEX:
        return pol(p_len, count);
    case KTSD_CMD_OPEN:
    case KTSD_CMD_WOPEN:
    case KTSD_CMD_OPEN2:
    case KTSD_CMD_OPENDIR:
    case KTSD_CMD_OPENDIR2:
        return pol(p_fd, count);
    case KTSD_CMD_READ:
    case KTSD_CMD_PREAD:
        return pol(p_read, count);
    case KTSD_CMD_SEEK:
        return pol(p_seek, count);
    case KTSD_CMD_GET_INFO:
        return pol(p_get_info, count);
    case KTSD_CMD_READDIR_OLD:
    case KTSD_CMD_READDIR:
        return pol(p_readdir, count);
    case KTSD_CMD_LOGIN2:
        return pol(p_login2, count);
    default:
        return pol(p_none, count);
    }
}

// Negative or out-of-range statuses get a fixed fallback text instead of an out-of-range read.
const char *ktsd_status_name(int32_t status) noexcept {
    if (status < 0 || status >= static_cast<int32_t>(sizeof kStatusNames / sizeof *kStatusNames))
        return "unkown error";
    return kStatusNames[status];
}

// The allocation is KTSD_REQ_PREFIX bytes larger than buflen, and buf points past that prefix, so
// realloc must start at buf minus the prefix. On any failure, buf is left as it was.
bool ktsd_req_grow(blob_buf *buf, int minlen) noexcept {
    if (minlen <= 0) return true;
    // Rounds up to whole steps, always at least one step above minlen. For example, minlen equal
    // to BLOB_GROW_STEP adds two steps, and minlen of 1 adds one.
    uint64_t add = (static_cast<uint64_t>(minlen) / BLOB_GROW_STEP + 1) * BLOB_GROW_STEP;
    uint64_t want = static_cast<uint64_t>(buf->buflen) + add;
    if (want + KTSD_REQ_PREFIX > INT32_MAX) return false;
    uint8_t *base = buf->buf ? static_cast<uint8_t *>(buf->buf) - KTSD_REQ_PREFIX : nullptr;
    auto *p = static_cast<uint8_t *>(os_realloc(base, want + KTSD_REQ_PREFIX));
    if (!p) return false;
    // New bytes are zeroed past the old length only.
    memset(p + KTSD_REQ_PREFIX + buf->buflen, 0, add);
    buf->buf = p + KTSD_REQ_PREFIX;
    buf->buflen = static_cast<int32_t>(want);
    return true;
}

// Frees from the real start of the allocation. Resetting the fields makes a second release
// harmless and makes the next grow allocate a new buffer.
void ktsd_req_release(blob_buf *buf) noexcept {
    if (buf->buf) os_free(static_cast<uint8_t *>(buf->buf) - KTSD_REQ_PREFIX);
    buf->buf = nullptr;
    buf->head = nullptr;
    buf->buflen = 0;
}

int32_t ktsd_send_request(ktsd_cli *ctx, int32_t command, const void *message,
                          int32_t length) noexcept {
    // Outside recovery, every call counts in cmd_send_count, including sends that later fail. This
    // count is matched against the server's last command index in replay_last; recovery traffic is
    // kept out of it.
    if (ctx->broken) return KTSD_TIMEOUT;
    if (!ctx->fixing) {
        ctx->cmd_send_count++;
        ctx->last_cmd = command;
        if (ctx->fault_mode == 2) return KTSD_OK;
    }
    // A message shorter than a blob header is dropped without a write, yet it has already been
    // counted and reports success.
    if (length < static_cast<int32_t>(BLOB_ATTR_HDR_SIZE)) {
        log_dbg(KTSD_TAG, "reqest need len >= 4 [len=%d]\n", length);
        return KTSD_OK;
    }
    // Frame head: the two magic bytes, the protocol version, then the command cut to its low byte,
    // so only commands 0 to 255 are told apart.
    uint8_t hdr[KTSD_REQ_PREFIX] = {kMagic0, kMagic1, KTSD_PROTO_VER,
                                    static_cast<uint8_t>(command)};
    bool sent;
    // Only messages built in ctx->req have the prefix space in front. Any other message, such as
    // replay_last's saved copy, goes in two writes.
    if (message == ctx->req.buf) {
        // The frame head goes into the free bytes in front of the message: one write.
        uint8_t *frame = static_cast<uint8_t *>(ctx->req.buf) - KTSD_REQ_PREFIX;
        memcpy(frame, hdr, sizeof hdr);
        sent = net_write_full(&ctx->nc, frame, length + static_cast<int32_t>(KTSD_REQ_PREFIX)) ==
               length + static_cast<int32_t>(KTSD_REQ_PREFIX);
    } else {
        sent = net_write_full(&ctx->nc, hdr, sizeof hdr) == static_cast<int32_t>(sizeof hdr) &&
               net_write_full(&ctx->nc, message, length) == length;
    }
    if (!sent) {
        log_verb(KTSD_TAG, "net_write data len=%d error\n", length);
        // The server may hold part of a frame: with recovery armed the receive that follows
        // replays; otherwise the session cannot be used again.
        if (ctx->reconnect && !ctx->fixing) return KTSD_OK;
        mark_broken(ctx);
        return KTSD_NET_ERROR;
    }
    return KTSD_OK;
}

// Reads the fixed frame head. The big-endian, masked length is taken from offset 4 and rounded up
// to a multiple of 4; for example, a root of 13 gives 16. The body is read into rbuf past a header
// slot, and the header is copied into that slot afterwards, so rbuf holds one whole blob
// attribute. length gets the padded size.
int32_t client_recv_response_imp(ktsd_cli *ctx, int32_t *length) noexcept {
    // Fault injection: outside recovery, any nonzero fault_mode fails every receive before
    // reading.
    if (!ctx->fixing && ctx->fault_mode) return KTSD_NET_ERROR;
    uint8_t h[KTSD_FRAME_HDR];
    bool timed_out = false;
    int32_t got = read_exact(&ctx->nc, h, sizeof h, &timed_out);
    // Reading nothing at all is a timeout or network error, but a short head is a length error.
    if (got == 0) return timed_out ? KTSD_TIMEOUT : KTSD_NET_ERROR;
    if (got < static_cast<int32_t>(sizeof h)) {
        log2_print(nullptr, LOG2_VERB, KTSD_TAG, __FILE__, __LINE__, "ktsd_recv_request_len",
                   "net_read head len=%d need=%d\n", got, static_cast<int>(sizeof h));
        return KTSD_LEN_ERROR;
    }
    if (h[0] != kMagic0 || h[1] != kMagic1) {
        log_verb(KTSD_TAG, "magic error %02x %02x\n", h[0], h[1]);
        return KTSD_DATA_ERROR;
    }
    // Only the first reply since the context was made sets the protocol byte, and ktsd_cli_login
    // chooses its login scheme from it.
    if (!ctx->srv_proto_ver) ctx->srv_proto_ver = h[2];
    uint32_t root = blob_get_be32(h + 4) & BLOB_ATTR_LEN_MASK;
    if (root < BLOB_ATTR_HDR_SIZE) return KTSD_LEN_ERROR;
    uint32_t pad = (root + 3u) & ~3u;
    // rbuf_size counts the prefix bytes too, and the buffer only grows. The old buffer is freed
    // only after the new one exists. On failure rbuf_size drops to 0, so the next reply allocates
    // anew.
    if (ctx->rbuf_size < pad + KTSD_REQ_PREFIX) {
        auto *p = static_cast<uint8_t *>(os_malloc(pad + KTSD_REQ_PREFIX));
        if (!p) {
            log_err(KTSD_TAG, "malloc [%d] erorr\n", static_cast<int>(pad));
            ctx->rbuf_size = 0;
            return KTSD_MEM_ERROR;
        }
        os_free(ctx->rbuf);
        ctx->rbuf = p;
        ctx->rbuf_size = pad + KTSD_REQ_PREFIX;
    }
    int32_t body = static_cast<int32_t>(pad - BLOB_ATTR_HDR_SIZE);
    got = read_exact(&ctx->nc, ctx->rbuf + BLOB_ATTR_HDR_SIZE, body, &timed_out);
    if (got < body) {
        log_dbg(KTSD_TAG, "net_read len=%d need=%d\n", got, body);
        return KTSD_LEN_ERROR;
    }
    memcpy(ctx->rbuf, h + 4, BLOB_ATTR_HDR_SIZE);
    if (length) *length = static_cast<int32_t>(pad);
    return KTSD_OK;
}

// On success or during recovery, the status passes straight through. Otherwise, without recovery
// the session becomes broken. With recovery, replay_last tries to get this request's reply, and on
// success length is recomputed from the recovered reply now in rbuf.
int32_t client_recv_response(ktsd_cli *ctx, int32_t *length) noexcept {
    if (ctx->broken) {
        log_verb(KTSD_TAG, "have_fix_error_fail return\n");
        return KTSD_TIMEOUT;
    }
    int32_t st = client_recv_response_imp(ctx, length);
    if (st == KTSD_OK) return st;
    log_verb(KTSD_TAG, "ret=%d error:[%s]\n", st, ktsd_status_name(st));
    if (ctx->fixing) {
        log_verb(KTSD_TAG, "now_fix_last_error return\n");
        return st;
    }
    if (!ctx->reconnect) {
        log_verb(KTSD_TAG, "!net_error_reconnect return\n");
        // A late or partial reply must never answer a later request.
        mark_broken(ctx);
        return st;
    }
    st = replay_last(ctx);
    if (st == KTSD_OK && length)
        *length = static_cast<int32_t>(blob_pad_len(reinterpret_cast<blob_attr *>(ctx->rbuf)));
    return st;
}

// The error-pair slots must always be present. The other fields are required only when errno is 0,
// so an error reply may leave them out. A policy shorter than KTSD_F0 passes once the slots it has
// are present.
int cli_blobmsg_parse(const blobmsg_policy *policy, int count, blob_attr **table, const void *data,
                      uint32_t len) noexcept {
    blobmsg_parse(policy, count, table, data, len);
    for (int i = 0; i < KTSD_F0 && i < count; i++) {
        if (!table[i]) {
            log_verb(KTSD_TAG, "ba[%d]=NULL error\n", i);
            return -1;
        }
    }
    if (count < KTSD_F0 || blobmsg_get_i32(table[0]) != 0) return 0;
    for (int i = KTSD_F0; i < count; i++) {
        if (!table[i]) {
            log_err(KTSD_TAG, "ba[%d]=NULL error\n", i);
            return -1;
        }
    }
    return 0;
}

void ktsd_set_error(ktsd_cli *ctx, int32_t code, const char *text) noexcept {
    verr_info_set(ctx->errp, __FILE__, __LINE__, "ktsd_cli_set_last_error", code, "%s", text);
}

// Maps a transfer status to an error record; KTSD_OK clears it. For a network error, errno is read
// at the time of the call and used when it is nonzero. A server error passes the server's errno
// and text on as they are. An unknown status, such as 42, becomes KTSD_E_FAIL with "unkown
// error=42".
void ktsd_cli_set_last_error(ktsd_cli *ctx, int32_t status) noexcept {
    if (!ctx || !ctx->errp) return;
    char text[64];
    switch (status) {
    case KTSD_OK:
        verr_info_clear(ctx->errp);
        return;
    case KTSD_NET_ERROR:
        if (errno)
            ktsd_set_error(ctx, os_verr_get(errno), os_errno_msg(errno));
        else
            ktsd_set_error(ctx, KTSD_E_NET, "read data net error");
        return;
    case KTSD_DATA_ERROR:
    case KTSD_LEN_ERROR:
        ktsd_set_error(ctx, KTSD_E_DATA, "read data content error");
        return;
    case KTSD_TIMEOUT:
        ktsd_set_error(ctx, KTSD_E_TIMEOUT, "read data timeout");
        return;
    case KTSD_SRV_ERROR:
        ktsd_set_error(ctx, ctx->last_srv_errno, ctx->last_srv_err);
        return;
    case KTSD_MEM_ERROR:
        ktsd_set_error(ctx, KTSD_E_NO_MEMORY, "memory allocation failed");
        return;
    case KTSD_NO_FEATURE:
        ktsd_set_error(ctx, KTSD_E_NOT_SUPPORTED, verr2str(KTSD_E_NOT_SUPPORTED));
        return;
    default:
        snprintf(text, sizeof text, "unkown error=%d", status);
        ktsd_set_error(ctx, KTSD_E_FAIL, text);
        return;
    }
}

// Records the status, then folds it to 0 or -1 for the public calls.
int ktsd_result(ktsd_cli *ctx, int32_t status) noexcept {
    ktsd_cli_set_last_error(ctx, status);
    return status == KTSD_OK ? 0 : -1;
}

// Sets the code with an empty text. It returns 0 even for an unknown handle.
int ktsd_cli_set_last_errno(void *handle, int32_t code) noexcept {
    ktsd_cli *ctx = cli_get_ctx(handle, nullptr);
    if (ctx && ctx->errp) verr_info_set(ctx->errp, __FILE__, __LINE__, __func__, code, "%s", "");
    return 0;
}

// Bounded by both the attribute's data length and size, so an attribute without a terminator
// cannot overrun. With size 4, "abcdef" becomes "abc". A null attribute gives an empty text, and
// size 0 writes nothing.
void ktsd_copy_text(char *out, size_t size, const blob_attr *attr) noexcept {
    if (!size) return;
    out[0] = 0;
    if (!attr) return;
    const char *s = blobmsg_get_string(attr);
    size_t n = strnlen(s, blobmsg_data_len(attr));
    if (n >= size) n = size - 1;
    memcpy(out, s, n);
    out[n] = 0;
}

// Every builder restarts the shared ctx->req buffer, so one session builds one request at a time,
// and a new builder wipes the last request. ok_ holds the first failure. Later additions are then
// skipped, and send reports KTSD_MEM_ERROR.
sd_req::sd_req(ktsd_cli *ctx) noexcept : ctx_(ctx) {
    ok_ = blob_buf_start(&ctx->req, BLOBMSG_TYPE_TABLE) == 0;
}

sd_req &sd_req::i32(const char *name, int32_t v) noexcept {
    if (ok_) ok_ = blobmsg_add_i32(&ctx_->req, name, v) == 0;
    return *this;
}

sd_req &sd_req::i64(const char *name, int64_t v) noexcept {
    if (ok_) ok_ = blobmsg_add_i64(&ctx_->req, name, v) == 0;
    return *this;
}

sd_req &sd_req::str(const char *name, const char *v) noexcept {
    if (ok_) ok_ = blobmsg_add_string(&ctx_->req, name, v ? v : "") == 0;
    return *this;
}

sd_req &sd_req::bin(const char *name, const void *data, uint32_t len) noexcept {
    if (ok_) ok_ = blobmsg_add(&ctx_->req, BLOBMSG_TYPE_BINARY, name, data, len) == 0;
    return *this;
}

// Gives room inside the request to fill in place and remembers the attribute. trim then cuts that
// attribute down to the length actually used.
void *sd_req::reserve(const char *name, uint32_t len) noexcept {
    if (!ok_) return nullptr;
    void *d = nullptr;
    last_ = blobmsg_reserve_binary_attr(&ctx_->req, name, len, &d);
    if (!last_) ok_ = false;
    return d;
}

void sd_req::trim(uint32_t len) noexcept {
    if (ok_ && last_) ok_ = blobmsg_trim_binary(&ctx_->req, last_, len) == 0;
}

// Passes ctx->req.buf itself, so ktsd_send_request takes the single-write path.
int32_t sd_req::send(int32_t command) noexcept {
    if (!ok_) return KTSD_MEM_ERROR;
    return ktsd_send_request(ctx_, command, ctx_->req.buf,
                             static_cast<int32_t>(blob_pad_len(ctx_->req.head)));
}

// Send, receive (possibly through replay), then parse with the command's policy. The slots of tb
// point into rbuf and are valid only until the next reply is read.
int32_t sd_req::call(int32_t command, blob_attr **tb) noexcept {
    int32_t st = send(command);
    if (st != KTSD_OK) return st;
    int32_t len = 0;
    st = client_recv_response(ctx_, &len);
    if (st != KTSD_OK) return st;
    return ktsd_check_reply(ctx_, command, tb);
}

// A nonzero server errno is stored with its text, and KTSD_SRV_ERROR is returned. Success resets
// last_srv_errno to 0.
int32_t ktsd_check_reply(ktsd_cli *ctx, int32_t command, blob_attr **tb) noexcept {
    int n = 0;
    const blobmsg_policy *p = ktsd_reply_policy(command, &n);
    const blob_attr *root = reinterpret_cast<const blob_attr *>(ctx->rbuf);
    if (cli_blobmsg_parse(p, n, tb, blob_data(root), blob_len(root)) != 0) return KTSD_DATA_ERROR;
    int32_t eno = blobmsg_get_i32(tb[0]);
    if (eno != 0) {
        ctx->last_srv_errno = eno;
        ktsd_copy_text(ctx->last_srv_err, sizeof ctx->last_srv_err, tb[1]);
        return KTSD_SRV_ERROR;
    }
    ctx->last_srv_errno = 0;
    return KTSD_OK;
}

int32_t ktsd_file_ioctl_imp(ktsd_cli *ctx, int64_t fd, int32_t code, const void *data,
                            int32_t len) noexcept {
    blob_attr *tb[KTSD_POLICY_MAX];
    // A negative len sends empty data but keeps the raw value in the "len" field; for example, len
    // -1 gives no data bytes and len=-1.
    uint32_t n = len > 0 ? static_cast<uint32_t>(len) : 0;
    return sd_req(ctx)
        .i64("fd", fd)
        .i32("cmd", code)
        .i32("len", len)
        .bin("data", data, n)
        .call(KTSD_CMD_IOCTL, tb);
}

namespace {

// A context ioctl whose reply (when wanted) goes to out as a text.
int32_t replay_ioctl(ktsd_cli *ctx, int32_t code, const char *in, char *out, int32_t cap) {
    // Asks for one byte less than cap so the reply can be ended with a NUL. On failure the output
    // is an empty text.
    int32_t olen = 0;
    int r = ktsd_cli_ctx_ioctl(ctx, code, in, -1, out, cap ? cap - 1 : 0, &olen);
    if (out && cap) out[r == 0 ? olen : 0] = 0;
    return r;
}

// Runs as one recovery. Reconnect until it succeeds, retrying only while failures are timeouts.
// Then stop the old server context named by session_id, wait, and check that it is no longer
// running. Finally, compare the server's last command index with cmd_send_count to attach either
// the stored reply or the context and a resend. Every failure marks the session broken.
int32_t replay_last(ktsd_cli *ctx) {
    log_verb(KTSD_TAG, "start fix..\n");
    // The request bytes are copied first, because the reconnect login and the recovery ioctls
    // rebuild ctx->req.
    blob_attr *root = static_cast<blob_attr *>(ctx->req.buf);
    std::vector<uint8_t> kept(static_cast<uint8_t *>(ctx->req.buf),
                              static_cast<uint8_t *>(ctx->req.buf) + blob_pad_len(root));
    // While fixing is set, sends are not counted, faults are not injected, and receive errors pass
    // up instead of starting another replay.
    ctx->fixing = 1;
    bool ok = false;
    int32_t st = KTSD_TIMEOUT;
    for (int i = 0; i < KTSD_RECONNECT_TRIES; i++) {
        if (ktsd_cli_reconnect(ctx) == 0) {
            ok = true;
            break;
        }
        log_verb(KTSD_TAG, "ktsd_cli_reconnect eno=%d erorr: %s\n", ctx->errp->code,
                 verr_info_str(ctx->errp));
        if (ctx->errp->code != KTSD_E_TIMEOUT) break;
    }
    // The id is sent as decimal text in every recovery ioctl.
    char id[32], out[64];
    snprintf(id, sizeof id, "%llu", static_cast<unsigned long long>(ctx->session_id));
    if (ok) {
        log_verb(KTSD_TAG, "ktsd_cli_reconnect ok\n");
        ok = false;
        if (replay_ioctl(ctx, KTSD_IOCTL2_CTX_REQ_STOP, id, nullptr, 0) != 0) {
            log_dbg(KTSD_TAG, "KTSD_IOCTL2_CTX_REQ_STOP addr=%s ret=%d error:%s\n", id, -1,
                    verr_info_str(ctx->errp));
        } else {
            struct timespec ts = {1, 0}; // lets the server's old context see the stop
            nanosleep(&ts, nullptr);
            // A status of "1" means the old context is still running, so recovery gives up.
            if (replay_ioctl(ctx, KTSD_IOCTL2_CTX_RUN_STATUS, id, out, sizeof out) != 0) {
                log_dbg(KTSD_TAG, "KTSD_IOCTL2_CTX_RUN_STATUS addr=%s ret=%d failed\n", id, -1);
            } else if (log_dbg(KTSD_TAG, "run status=[%s]\n", out), strcmp(out, "1") == 0) {
                log_dbg(KTSD_TAG, "ctx thread now is runing\n");
            } else if (replay_ioctl(ctx, KTSD_IOCTL2_GET_LAST_CMD_IDX, id, out, sizeof out) != 0) {
                log_dbg(KTSD_TAG, "KTSD_IOCTL2_GET_LAST_CMD_IDX addr=%s ret=%d failed\n", id, -1);
            } else {
                unsigned long long idx = strtoull(out, nullptr, 10);
                // For example, with 10 commands sent: index 10 means the server ran the lost one,
                // so its stored reply is attached and read, and index 9 means the request never
                // arrived, so the saved copy is sent again.
                if (idx == ctx->cmd_send_count) {
                    log_dbg(KTSD_TAG, "KTSD_IOCTL2_ATTACH_CTX_REPLY\n");
                    if (replay_ioctl(ctx, KTSD_IOCTL2_ATTACH_CTX_REPLY, id, nullptr, 0) != 0)
                        log_dbg(KTSD_TAG, "KTSD_IOCTL2_ATTACH_CTX_REPLY addr=%s ret=%d failed\n",
                                id, -1);
                    else
                        ok = client_recv_response_imp(ctx, nullptr) == KTSD_OK;
                } else if (idx + 1 == ctx->cmd_send_count) {
                    log_dbg(KTSD_TAG, "KTSD_IOCTL2_ATTACH_CTX\n");
                    if (replay_ioctl(ctx, KTSD_IOCTL2_ATTACH_CTX, id, nullptr, 0) != 0)
                        log_dbg(KTSD_TAG, "KTSD_IOCTL2_ATTACH_CTX addr=%s ret=%d failed\n", id, -1);
                    else
                        ok = ktsd_send_request(ctx, ctx->last_cmd, kept.data(),
                                               static_cast<int32_t>(kept.size())) == KTSD_OK &&
                             client_recv_response_imp(ctx, nullptr) == KTSD_OK;
                } else {
                    log_err(KTSD_TAG, "cmd_send_count=%llu srv_last_idx=%llu [%s]\n",
                            static_cast<unsigned long long>(ctx->cmd_send_count), idx, id);
                }
            }
        }
    }
    // Cleared so the success path can set it again around the index query only.
    ctx->fixing = 0;
    if (ok) {
        ctx->fault_mode = 0;
        blob_attr *r = reinterpret_cast<blob_attr *>(ctx->rbuf);
        // The recovered reply is copied aside, because the index query that follows overwrites
        // rbuf.
        std::vector<uint8_t> reply(ctx->rbuf, ctx->rbuf + blob_pad_len(r));
        ctx->fixing = 1;
        int q = replay_ioctl(ctx, KTSD_IOCTL2_GET_LAST_CMD_IDX, "0", out, sizeof out);
        ctx->fixing = 0;
        if (q != 0) {
            log_err(KTSD_TAG, "KTSD_IOCTL2_GET_LAST_CMD_IDX addr=[%s] ret=%d failed\n", id, q);
            ok = false;
        } else {
            // The client's counter is set to the server's index plus one.
            ctx->cmd_send_count = strtoull(out, nullptr, 10) + 1;
            // The reply is put back only if it fits in rbuf's current size.
            if (ctx->rbuf_size < reply.size()) {
                ok = false;
            } else {
                memcpy(ctx->rbuf, reply.data(), reply.size());
                log_verb(KTSD_TAG, "last_cmd_len=%d cmd_send_count=%llu fix ok\n",
                         static_cast<int>(kept.size()),
                         static_cast<unsigned long long>(ctx->cmd_send_count));
                return KTSD_OK;
            }
        }
    }
    // Every failure of the recovery ends the same way: the session is broken and KTSD_TIMEOUT is
    // returned.
    log_verb(KTSD_TAG, "ret=%d fix failed need reopen...\n", st);
    mark_broken(ctx);
    return KTSD_TIMEOUT;
}

} // namespace

#undef E_FIELDS

#undef STAT_SHORT
