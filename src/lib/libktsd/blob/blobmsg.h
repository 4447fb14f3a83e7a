// The blob message codec: a tree of typed, optionally named attributes in one contiguous
// buffer, with big-endian 24-bit lengths and integers and every attribute aligned to 4 bytes.
// Builders work in place in one reusable buffer; parsers point into the parsed bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// Attribute types (bits 0-6 of the first header byte).
enum : int32_t {
    BLOBMSG_TYPE_UNSPEC = 0,
    BLOBMSG_TYPE_ARRAY = 1,
    BLOBMSG_TYPE_TABLE = 2,
    BLOBMSG_TYPE_BINARY = 3,
    BLOBMSG_TYPE_STRING = 4,
    BLOBMSG_TYPE_INT64 = 5,
    BLOBMSG_TYPE_INT32 = 6,
    BLOBMSG_TYPE_INT16 = 7,
    BLOBMSG_TYPE_INT8 = 8,
    BLOBMSG_TYPE_LAST = 8,
};

// Validation kinds of blob_type_check and of the plain parser's info table.
enum : int32_t {
    BLOB_ATTR_UNSPEC = 0,
    BLOB_ATTR_NESTED = 1,
    BLOB_ATTR_BINARY = 2,
    BLOB_ATTR_STRING = 3,
    BLOB_ATTR_INT8 = 4,
    BLOB_ATTR_INT16 = 5,
    BLOB_ATTR_INT32 = 6,
    BLOB_ATTR_INT64 = 7,
    BLOB_ATTR_LAST = 8,
};

constexpr uint32_t BLOB_ATTR_HDR_SIZE = 4;
constexpr uint32_t BLOB_ATTR_LEN_MASK = 0x00FFFFFF; // the length is 24 bits wide
constexpr uint32_t BLOB_ATTR_EXTENDED = 0x80000000; // a name header follows the header
constexpr uint32_t BLOB_ATTR_ID_MASK = 0x7F000000;
constexpr uint32_t BLOB_ATTR_ID_SHIFT = 24;
constexpr uint32_t BLOB_GROW_STEP = 256;
constexpr uint32_t BLOBMSG_NAME_MAX = 255;         // longest policy field name
constexpr uintptr_t BLOB_COOKIE_BIAS = 0x01234567; // keeps a nesting cookie non-zero

// An attribute: 4 header bytes (type and flags, 24-bit length), then its body. Only ever used
// through a pointer into a buffer; it may lie at any address (the accessors copy bytes).
struct blob_attr {
    uint8_t hdr[4];
};
static_assert(sizeof(blob_attr) == 4, "blob_attr header is 4 bytes");

struct blob_buf {
    blob_attr *head;                         // the attribute being filled
    bool (*grow)(blob_buf *buf, int minlen); // true when the buffer has room for minlen more
    int32_t buflen;
    void *buf;
};

struct blobmsg_policy {
    const char *name;
    int32_t type; // 0: any
};

struct blob_attr_info {
    uint32_t type; // validation kind
    uint32_t minlen;
    uint32_t maxlen;
    bool (*validate)(const blob_attr_info *info, const blob_attr *attr);
};

// Byte-order helpers over possibly unaligned memory.
uint16_t blob_get_be16(const void *p) noexcept;
uint32_t blob_get_be32(const void *p) noexcept;
uint64_t blob_get_be64(const void *p) noexcept;
void blob_put_be16(void *p, uint16_t v) noexcept;
void blob_put_be32(void *p, uint32_t v) noexcept;
void blob_put_be64(void *p, uint64_t v) noexcept;

// Plain attribute accessors.
uint32_t blob_id(const blob_attr *attr) noexcept;
bool blob_is_extended(const blob_attr *attr) noexcept;
uint32_t blob_raw_len(const blob_attr *attr) noexcept; // header included, padding excluded
uint32_t blob_pad_len(const blob_attr *attr) noexcept;
uint32_t blob_len(const blob_attr *attr) noexcept; // body length
void *blob_data(const blob_attr *attr) noexcept;
blob_attr *blob_next(const blob_attr *attr) noexcept;

// Buffer and plain attributes.
int blob_buf_start(blob_buf *buf, int root_type) noexcept;
void blob_buf_release(blob_buf *buf) noexcept;
blob_attr *blob_attr_new(blob_buf *buf, int type, uint32_t payload_len) noexcept;
blob_attr *blob_attr_put(blob_buf *buf, int type, const void *data, uint32_t len) noexcept;
blob_attr *blob_attr_put_raw(blob_buf *buf, const void *attr_bytes, uint32_t len) noexcept;
void *blob_nest_begin(blob_buf *buf, int type) noexcept;
void blob_nest_end(blob_buf *buf, void *cookie) noexcept;
int blob_attr_parse(const blob_attr *attr, blob_attr **table, const blob_attr_info *info,
                    int max) noexcept;
bool blob_attr_equal(const blob_attr *a, const blob_attr *b) noexcept;
blob_attr *blob_attr_dup(const blob_attr *attr) noexcept; // os_free the copy
bool blob_type_check(const void *data, uint32_t len, int kind) noexcept;

// Named fields.
uint32_t blobmsg_hdrlen(uint32_t name_len) noexcept;
uint32_t blobmsg_namelen(const blob_attr *attr) noexcept;
const char *blobmsg_name(const blob_attr *attr) noexcept;
int blobmsg_type(const blob_attr *attr) noexcept;
void *blobmsg_data(const blob_attr *attr) noexcept;
uint32_t blobmsg_data_len(const blob_attr *attr) noexcept;
int32_t blobmsg_get_i32(const blob_attr *attr) noexcept;
int64_t blobmsg_get_i64(const blob_attr *attr) noexcept;
const char *blobmsg_get_string(const blob_attr *attr) noexcept;

int blobmsg_add(blob_buf *buf, int type, const char *name, const void *data, uint32_t len) noexcept;
int blobmsg_add_string(blob_buf *buf, const char *name, const char *text) noexcept;
int blobmsg_add_i32(blob_buf *buf, const char *name, int32_t v) noexcept;
int blobmsg_add_i64(blob_buf *buf, const char *name, int64_t v) noexcept;
void *blobmsg_reserve_binary(blob_buf *buf, const char *name, uint32_t len) noexcept;
blob_attr *blobmsg_reserve_binary_attr(blob_buf *buf, const char *name, uint32_t len,
                                       void **data) noexcept;
// 0, or -1 (nothing changed) when the new length would not fit the 24-bit length field.
int blobmsg_trim_binary(blob_buf *buf, blob_attr *attr, uint32_t len) noexcept;
void *blobmsg_nest_open(blob_buf *buf, const char *name, bool is_array) noexcept;
char *blobmsg_string_reserve(blob_buf *buf, const char *name, uint32_t max_len) noexcept;
void blobmsg_string_commit(blob_buf *buf) noexcept;
char *blobmsg_string_regrow(blob_buf *buf, uint32_t max_len) noexcept;
int blobmsg_printf(blob_buf *buf, const char *name, const char *fmt, ...) noexcept
    __attribute__((format(printf, 3, 4)));

bool blobmsg_attr_valid(const blob_attr *attr, bool need_name) noexcept;
bool blobmsg_list_valid(const blob_attr *attr, int type) noexcept;
int blobmsg_parse(const blobmsg_policy *policy, int count, blob_attr **table, const void *data,
                  uint32_t len) noexcept;
int blobmsg_parse_array(const blobmsg_policy *policy, int count, blob_attr **table,
                        const void *data, uint32_t len) noexcept;
int blobmsg_parse_all(const blobmsg_policy *policy, int count, blob_attr **table, const void *data,
                      uint32_t len) noexcept;
