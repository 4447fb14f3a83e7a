// The NBD wire protocol as this server speaks it: magics, options, reply types, commands,
// flags and errors, the 28-byte request and 16-byte reply, and the checks a request passes
// before it touches the device. Every multi-byte field on the wire is big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"
#include "libpal/memory/byte_order.h"

// Handshake.
constexpr char NBD_INIT_PASSWD[] = "NBDMAGIC";
constexpr uint64_t NBD_OPTS_MAGIC = 0x49484156454F5054ULL; // "IHAVEOPT"
constexpr uint64_t NBD_REP_MAGIC = 0x0003e889045565a9ULL;
constexpr uint16_t NBD_FLAG_FIXED_NEWSTYLE = 0x1;
constexpr uint16_t NBD_FLAG_NO_ZEROES = 0x2;
constexpr uint16_t NBD_HANDSHAKE_FLAGS = NBD_FLAG_FIXED_NEWSTYLE | NBD_FLAG_NO_ZEROES;
constexpr uint32_t NBD_FLAG_C_FIXED_NEWSTYLE = 0x1;
constexpr uint32_t NBD_FLAG_C_NO_ZEROES = 0x2;
// Bit of a connection's option flags: the client asked for no zero padding.
constexpr uint32_t NBD_OPT_FLAG_NO_ZEROES = 0x4;
constexpr size_t NBD_GREETING_SIZE = 18;    // "NBDMAGIC", "IHAVEOPT", flags
constexpr size_t NBD_OPT_REPLY_SIZE = 20;   // magic, option, type, length
constexpr size_t NBD_EXPORT_INFO_SIZE = 10; // size, transmission flags
constexpr size_t NBD_EXPORT_PAD_SIZE = 124;
constexpr uint32_t NBD_INFO_REPLY_LEN = 12; // type, size, flags

// Options.
enum : uint32_t {
    NBD_OPT_EXPORT_NAME = 1,
    NBD_OPT_ABORT = 2,
    NBD_OPT_LIST = 3,
    NBD_OPT_STARTTLS = 5,
    NBD_OPT_INFO = 6,
    NBD_OPT_GO = 7,
};
constexpr uint16_t NBD_INFO_EXPORT = 0;

// Option reply types.
enum : uint32_t {
    NBD_REP_ACK = 1,
    NBD_REP_SERVER = 2,
    NBD_REP_INFO = 3,
    NBD_REP_ERR_UNSUP = 0x80000001,
    NBD_REP_ERR_INVALID = 0x80000003,
    NBD_REP_ERR_PLATFORM = 0x80000004,
    NBD_REP_ERR_UNKNOWN = 0x80000006,
};

// Transmission flags.
enum : uint16_t {
    NBD_FLAG_HAS_FLAGS = 0x1,
    NBD_FLAG_READ_ONLY = 0x2,
    NBD_FLAG_SEND_FLUSH = 0x4,
    NBD_FLAG_SEND_FUA = 0x8,
    NBD_FLAG_SEND_TRIM = 0x20,
    NBD_FLAG_SEND_WRITE_ZEROES = 0x40,
    NBD_FLAG_CAN_MULTI_CONN = 0x100,
};
constexpr uint16_t NBD_TFLAGS_RO = 0x0143;
constexpr uint16_t NBD_TFLAGS_RW = 0x006d;
static_assert(NBD_TFLAGS_RO == (NBD_FLAG_HAS_FLAGS | NBD_FLAG_READ_ONLY |
                                NBD_FLAG_SEND_WRITE_ZEROES | NBD_FLAG_CAN_MULTI_CONN),
              "read-only transmission flags");
static_assert(NBD_TFLAGS_RW == (NBD_FLAG_HAS_FLAGS | NBD_FLAG_SEND_FLUSH | NBD_FLAG_SEND_FUA |
                                NBD_FLAG_SEND_TRIM | NBD_FLAG_SEND_WRITE_ZEROES),
              "read-write transmission flags");

// Transmission.
constexpr uint32_t NBD_REQUEST_MAGIC = 0x25609513;
constexpr uint32_t NBD_REPLY_MAGIC = 0x67446698;
enum : uint16_t {
    NBD_CMD_READ = 0,
    NBD_CMD_WRITE = 1,
    NBD_CMD_DISC = 2,
    NBD_CMD_FLUSH = 3,
    NBD_CMD_TRIM = 4,
    NBD_CMD_WRITE_ZEROES = 6,
};
enum : uint16_t {
    NBD_CMD_FLAG_FUA = 0x1,
    NBD_CMD_FLAG_NO_HOLE = 0x2,
};
constexpr uint16_t NBD_CMD_FLAGS_ACCEPTED = NBD_CMD_FLAG_FUA | NBD_CMD_FLAG_NO_HOLE;

// NBD errors.
enum : uint32_t {
    NBD_EPERM = 1,
    NBD_EIO = 5,
    NBD_ENOMEM = 12,
    NBD_EINVAL = 22,
    NBD_ENOSPC = 28,
};

// Limits. Reads and writes pass through the connection's buffer, so their length is capped;
// write-zeroes goes through a zero buffer of at most NBD_ZERO_BUF_MAX bytes, reused per piece.
constexpr uint32_t NBD_MAX_REQUEST_LEN = 32u << 20;
constexpr uint32_t NBD_ZERO_BUF_MAX = 64u << 20;
constexpr uint32_t NBD_ZERO_BUF_MIN = 512u << 10;
constexpr uint32_t NBD_IO_BUF_INIT = 4096;
constexpr uint32_t NBD_NAME_MAX = 4096; // export names on the wire
constexpr uint32_t NBD_LIST_NAME_MAX = 1020;
constexpr uint32_t NBD_SKIP_PIECE = 1024;

// The request, decoded to host order.
constexpr size_t NBD_REQUEST_SIZE = 28;
constexpr size_t NBD_REPLY_SIZE = 16;
struct nbd_request {
    uint32_t magic;
    uint16_t flags;
    uint16_t type;
    uint64_t handle; // echoed as the 8 bytes it came as
    uint64_t from;
    uint32_t len;
};

// Wire images.
struct nbd_request_wire {
    uint8_t b[NBD_REQUEST_SIZE];
};
struct nbd_reply_wire {
    uint8_t b[NBD_REPLY_SIZE];
};
static_assert(sizeof(nbd_request_wire) == 28, "NBD request is 28 bytes");
static_assert(sizeof(nbd_reply_wire) == 16, "NBD reply is 16 bytes");

void nbd_request_decode(const nbd_request_wire *w, nbd_request *out) noexcept;
void nbd_request_encode(const nbd_request *r, nbd_request_wire *out) noexcept;
// The reply header for a request: magic, error, the request's handle bytes.
void nbd_reply_encode(uint32_t error, uint64_t handle, nbd_reply_wire *out) noexcept;

// What to do with a request header.
enum : int32_t {
    NBD_REQ_RUN = 0,   // perform it
    NBD_REQ_ERROR = 1, // answer with error (after reading or draining the payload)
    NBD_REQ_DISC = 2,  // the client leaves: no reply
    NBD_REQ_CLOSE = 3, // the stream cannot be trusted: end the connection
};
struct nbd_req_verdict {
    int32_t action;
    uint32_t error;   // for NBD_REQ_ERROR
    uint32_t payload; // bytes that follow the header (writes)
};
// Checks magic, flags, command, access, length cap and the range against the export size
// (overflow-safe); nothing is touched.
nbd_req_verdict nbd_request_check(const nbd_request *r, int64_t export_size,
                                  bool readonly) noexcept;

// True for the commands this server performs.
bool nbd_cmd_known(uint16_t type) noexcept;

// NBD error from a block-layer status code.
uint32_t nbd_error_from_status(verr code) noexcept;

// Lengths of NBD_OPT_INFO and NBD_OPT_GO: 0 well-formed so far, 1 invalid (answer
// NBD_REP_ERR_INVALID and discard opt_len - 4 bytes), -1 the stream cannot be resynchronised.
int32_t nbd_info_opt_check(uint32_t opt_len, uint32_t name_len) noexcept;
// After the name and the request count: true when the option's length is exactly
// 4 + name_len + 2 + 2 * count.
bool nbd_info_opt_len_matches(uint32_t opt_len, uint32_t name_len, uint16_t count) noexcept;

// The wire is big-endian.
inline void nbd_put16(uint8_t *p, uint16_t v) noexcept {
    store_be16(p, v);
}
inline void nbd_put32(uint8_t *p, uint32_t v) noexcept {
    store_be32(p, v);
}
inline void nbd_put64(uint8_t *p, uint64_t v) noexcept {
    store_be64(p, v);
}
inline uint16_t nbd_get16(const uint8_t *p) noexcept {
    return load_be16(p);
}
inline uint32_t nbd_get32(const uint8_t *p) noexcept {
    return load_be32(p);
}
inline uint64_t nbd_get64(const uint8_t *p) noexcept {
    return load_be64(p);
}
