// The blob message codec: attribute headers and padding, builders that append in place and
// grow the buffer, and parsers that walk a sequence without reading past its lengths.

#include "libktsd/blob/blobmsg.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libpal/env/os_mem.h"
#include "libpal/memory/byte_order.h"

namespace {

// The name header of a named attribute begins with a two-byte big-endian name length, so a name is
// limited to 65535 bytes.
constexpr uint32_t kNameLenBytes = 2;

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8. Every attribute occupies its padded
// length in a buffer.
uint32_t pad4(uint32_t n) {
    return (n + 3u) & ~3u;
}

uint8_t *bytes(const void *p) {
    return static_cast<uint8_t *>(const_cast<void *>(p));
}

// The header word holds the id, the extended flag and the length in big-endian order; the length
// counts the header itself.
uint32_t hdr_word(const blob_attr *a) {
    return blob_get_be32(a->hdr);
}

// Only the length bits change, so the id and the extended flag survive a resize.
void set_raw_len(blob_attr *a, uint32_t len) {
    uint32_t w = (hdr_word(a) & ~BLOB_ATTR_LEN_MASK) | (len & BLOB_ATTR_LEN_MASK);
    blob_put_be32(a->hdr, w);
}

void set_hdr(blob_attr *a, uint32_t id, uint32_t len, bool extended) {
    uint32_t w = ((id << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK) | (len & BLOB_ATTR_LEN_MASK);
    if (extended) w |= BLOB_ATTR_EXTENDED;
    blob_put_be32(a->hdr, w);
}

// Positions are kept as offsets from the storage start, because growing can move the storage and
// leave raw pointers stale.
size_t offset_of(const blob_buf *buf, const void *p) {
    return static_cast<size_t>(bytes(p) - bytes(buf->buf));
}

blob_attr *attr_at(const blob_buf *buf, size_t off) {
    return reinterpret_cast<blob_attr *>(bytes(buf->buf) + off);
}

// The default growth policy, installed by blob_buf_start. It always adds whole steps with at least
// one step of slack: a minlen of exactly one BLOB_GROW_STEP adds two steps. The total stays within
// INT32_MAX because buflen is an int32_t.
bool default_grow(blob_buf *buf, int minlen) {
    if (minlen <= 0) return true;
    uint64_t delta = (static_cast<uint64_t>(minlen) / BLOB_GROW_STEP + 1) * BLOB_GROW_STEP;
    uint64_t want = static_cast<uint64_t>(buf->buflen) + delta;
    if (want > INT32_MAX) return false;
    void *p = os_realloc(buf->buf, static_cast<size_t>(want));
    if (!p) return false;
    // New bytes are zeroed, so padding and reserved payloads in the grown tail read as zero.
    memset(static_cast<uint8_t *>(p) + buf->buflen, 0, static_cast<size_t>(delta));
    buf->buf = p;
    buf->buflen = static_cast<int32_t>(want);
    return true;
}

// Makes room for end bytes from the start of the buffer; the head follows the storage.
bool ensure(blob_buf *buf, uint64_t end) {
    if (end <= static_cast<uint64_t>(buf->buflen)) return true;
    if (end > INT32_MAX) return false;
    // The head's offset is taken before growing, so the head can be rebuilt over the possibly
    // moved storage.
    size_t head_off = buf->head && buf->buf ? offset_of(buf, buf->head) : 0;
    if (!buf->grow || !buf->grow(buf, static_cast<int>(end - buf->buflen))) return false;
    // A custom grow callback may report success and still add too little, so the size is checked
    // again.
    if (end > static_cast<uint64_t>(buf->buflen)) return false;
    buf->head = attr_at(buf, head_off);
    return true;
}

// Maps a blobmsg type to the kind that blob_type_check understands, so typed payloads can be
// checked by size and termination.
int kind_of_type(int type) {
    switch (type) {
    case BLOBMSG_TYPE_UNSPEC:
    case BLOBMSG_TYPE_BINARY:
        return BLOB_ATTR_BINARY;
    case BLOBMSG_TYPE_STRING:
        return BLOB_ATTR_STRING;
    case BLOBMSG_TYPE_INT64:
        return BLOB_ATTR_INT64;
    case BLOBMSG_TYPE_INT32:
        return BLOB_ATTR_INT32;
    case BLOBMSG_TYPE_INT16:
        return BLOB_ATTR_INT16;
    case BLOBMSG_TYPE_INT8:
        return BLOB_ATTR_INT8;
    // Arrays, tables and unknown types map to BLOB_ATTR_LAST, which blob_type_check rejects.
    // Callers accept arrays and tables before they reach this point.
    default:
        return BLOB_ATTR_LAST;
    }
}

// Calls visit(attr) for each attribute of a sequence, as long as the lengths stay inside it;
// stops early when visit returns false.
template <typename F> void walk(const void *data, uint32_t len, F visit) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // The remainder is signed and 64-bit, so subtracting a padded length can never wrap around.
    int64_t rem = len;
    while (rem >= static_cast<int64_t>(BLOB_ATTR_HDR_SIZE)) {
        const blob_attr *a = reinterpret_cast<const blob_attr *>(p);
        uint32_t raw = blob_raw_len(a);
        // A length below the header size would never advance the walk, so the walk ends there
        // instead of looping.
        if (raw < BLOB_ATTR_HDR_SIZE) return;
        uint32_t pad = pad4(raw);
        // The padded length must fit in what remains. A final attribute whose padding runs past
        // len is not visited.
        if (pad > rem) return;
        if (!visit(a)) return;
        rem -= pad;
        p += pad;
    }
}

// Appends a named attribute with room for payload bytes after its name header.
blob_attr *named_new(blob_buf *buf, int type, const char *name, uint32_t payload, void **data) {
    // A null name counts as an empty one and still gets the length field and NUL in its name
    // header.
    size_t nlen = name ? strlen(name) : 0;
    if (nlen > UINT16_MAX) return nullptr;
    // For example, the name "id" gives (2 + 2 + 1 + 3) & ~3 = 8 bytes: the length field, the name,
    // a NUL and padding.
    uint32_t hl = blobmsg_hdrlen(static_cast<uint32_t>(nlen));
    if (payload > BLOB_ATTR_LEN_MASK) return nullptr;
    blob_attr *a = blob_attr_new(buf, type, hl + payload);
    if (!a) return nullptr;
    // blob_attr_new writes a plain header, so it is rewritten here with the extended flag, which
    // marks the name header.
    set_hdr(a, static_cast<uint32_t>(type), blob_raw_len(a), true);
    uint8_t *h = bytes(blob_data(a));
    blob_put_be16(h, static_cast<uint16_t>(nlen));
    if (nlen) memcpy(h + kNameLenBytes, name, nlen);
    // Writes the name's NUL terminator and zeroes the padding up to the data.
    memset(h + kNameLenBytes + nlen, 0, hl - kNameLenBytes - nlen);
    if (data) *data = h + hl;
    return a;
}

} // namespace

// These wrappers fix the byte order that every header word and integer payload here uses as
// big-endian.
uint16_t blob_get_be16(const void *p) noexcept {
    return load_be16(p);
}

uint32_t blob_get_be32(const void *p) noexcept {
    return load_be32(p);
}

uint64_t blob_get_be64(const void *p) noexcept {
    return load_be64(p);
}

void blob_put_be16(void *p, uint16_t v) noexcept {
    store_be16(p, v);
}

void blob_put_be32(void *p, uint32_t v) noexcept {
    store_be32(p, v);
}

void blob_put_be64(void *p, uint64_t v) noexcept {
    store_be64(p, v);
}

uint32_t blob_id(const blob_attr *attr) noexcept {
    return (hdr_word(attr) & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT;
}

bool blob_is_extended(const blob_attr *attr) noexcept {
    return (hdr_word(attr) & BLOB_ATTR_EXTENDED) != 0;
}

uint32_t blob_raw_len(const blob_attr *attr) noexcept {
    return hdr_word(attr) & BLOB_ATTR_LEN_MASK;
}

uint32_t blob_pad_len(const blob_attr *attr) noexcept {
    return pad4(blob_raw_len(attr));
}

uint32_t blob_len(const blob_attr *attr) noexcept {
    uint32_t raw = blob_raw_len(attr);
    // Returns 0 for an attribute whose recorded length is smaller than a header, instead of
    // underflowing.
    return raw > BLOB_ATTR_HDR_SIZE ? raw - BLOB_ATTR_HDR_SIZE : 0;
}

void *blob_data(const blob_attr *attr) noexcept {
    return bytes(attr) + BLOB_ATTR_HDR_SIZE;
}

blob_attr *blob_next(const blob_attr *attr) noexcept {
    return reinterpret_cast<blob_attr *>(bytes(attr) + blob_pad_len(attr));
}

int blob_buf_start(blob_buf *buf, int root_type) noexcept {
    // A caller-supplied grow callback is kept; otherwise default_grow is installed.
    if (!buf->grow) buf->grow = default_grow;
    // The head is cleared first, so ensure does not compute an offset from a head left over from
    // an earlier message.
    buf->head = nullptr;
    if (!ensure(buf, BLOB_ATTR_HDR_SIZE)) return -1;
    buf->head = static_cast<blob_attr *>(buf->buf);
    // The root starts empty: its length is just its own header, and appended attributes extend it.
    set_hdr(buf->head, static_cast<uint32_t>(root_type), BLOB_ATTR_HDR_SIZE, false);
    return 0;
}

// Frees the storage and zeroes the fields, so the same buf can be started again; the grow callback
// stays.
void blob_buf_release(blob_buf *buf) noexcept {
    os_free(buf->buf);
    buf->buf = nullptr;
    buf->head = nullptr;
    buf->buflen = 0;
}

blob_attr *blob_attr_new(blob_buf *buf, int type, uint32_t payload_len) noexcept {
    if (!buf->head) return nullptr;
    // The length field is 24 bits: an attribute (or a head) that would not fit is refused.
    if (payload_len > BLOB_ATTR_LEN_MASK - BLOB_ATTR_HDR_SIZE) return nullptr;
    uint32_t raw = BLOB_ATTR_HDR_SIZE + payload_len;
    uint32_t pad = pad4(raw);
    // The head's padded length plus the new padded attribute must still fit in the 24-bit length
    // field.
    uint64_t head_len = static_cast<uint64_t>(blob_pad_len(buf->head)) + pad;
    if (head_len > BLOB_ATTR_LEN_MASK) return nullptr;
    // A new attribute always goes right after the head's padded end, which is the end of the
    // message being built.
    size_t off = offset_of(buf, buf->head) + blob_pad_len(buf->head);
    if (!ensure(buf, static_cast<uint64_t>(off) + pad)) return nullptr;
    blob_attr *a = attr_at(buf, off);
    set_hdr(a, static_cast<uint32_t>(type), raw, false);
    // Only the padding is zeroed here. The payload holds whatever the storage held, which is zero
    // in a tail that default_grow has just added.
    memset(bytes(a) + raw, 0, pad - raw);
    set_raw_len(buf->head, static_cast<uint32_t>(head_len));
    return a;
}

blob_attr *blob_attr_put(blob_buf *buf, int type, const void *data, uint32_t len) noexcept {
    blob_attr *a = blob_attr_new(buf, type, len);
    if (a && data && len) memcpy(blob_data(a), data, len);
    return a;
}

// The bytes are copied as a complete attribute with its header included, and the head grows by len
// exactly as given.
blob_attr *blob_attr_put_raw(blob_buf *buf, const void *attr_bytes, uint32_t len) noexcept {
    if (!attr_bytes || len < BLOB_ATTR_HDR_SIZE || !buf->head) return nullptr;
    uint64_t head_len = static_cast<uint64_t>(blob_pad_len(buf->head)) + len;
    if (head_len > BLOB_ATTR_LEN_MASK) return nullptr;
    size_t off = offset_of(buf, buf->head) + blob_pad_len(buf->head);
    if (!ensure(buf, static_cast<uint64_t>(off) + len)) return nullptr;
    blob_attr *a = attr_at(buf, off);
    memcpy(a, attr_bytes, len);
    set_raw_len(buf->head, static_cast<uint32_t>(head_len));
    return a;
}

void *blob_nest_begin(blob_buf *buf, int type) noexcept {
    if (!buf->head) return nullptr;
    // The cookie is the outer head's offset plus a bias rather than a pointer, so it stays valid
    // when growing moves the storage.
    uintptr_t cookie = offset_of(buf, buf->head) + BLOB_COOKIE_BIAS;
    blob_attr *a = blob_attr_new(buf, type, 0);
    if (!a) return nullptr;
    buf->head = a;
    return reinterpret_cast<void *>(cookie);
}

void blob_nest_end(blob_buf *buf, void *cookie) noexcept {
    if (!cookie || !buf->head) return;
    blob_attr *outer = attr_at(buf, reinterpret_cast<uintptr_t>(cookie) - BLOB_COOKIE_BIAS);
    // The inner head's bytes past its header are added to the outer head. For example, an outer
    // head at padded length P became P plus a header when the nest opened; it ends as P plus the
    // inner attribute's whole length, so that header is not counted twice.
    uint64_t len =
        static_cast<uint64_t>(blob_pad_len(outer)) + blob_raw_len(buf->head) - BLOB_ATTR_HDR_SIZE;
    set_raw_len(outer, static_cast<uint32_t>(len > BLOB_ATTR_LEN_MASK ? BLOB_ATTR_LEN_MASK : len));
    buf->head = outer;
}

// Nested, binary and unspecified payloads pass with any length. Integers must have their exact
// width, and strings must be NUL-terminated within their length.
bool blob_type_check(const void *data, uint32_t len, int kind) noexcept {
    switch (kind) {
    case BLOB_ATTR_UNSPEC:
    case BLOB_ATTR_NESTED:
    case BLOB_ATTR_BINARY:
        return true;
    case BLOB_ATTR_STRING:
        return len >= 1 && static_cast<const uint8_t *>(data)[len - 1] == 0;
    case BLOB_ATTR_INT8:
        return len == 1;
    case BLOB_ATTR_INT16:
        return len == 2;
    case BLOB_ATTR_INT32:
        return len == 4;
    case BLOB_ATTR_INT64:
        return len == 8;
    default:
        return false;
    }
}

int blob_attr_parse(const blob_attr *attr, blob_attr **table, const blob_attr_info *info,
                    int max) noexcept {
    if (max <= 0) return 0;
    memset(table, 0, sizeof(*table) * static_cast<size_t>(max));
    int found = 0;
    walk(blob_data(attr), blob_len(attr), [&](const blob_attr *c) {
        uint32_t id = blob_id(c);
        // Entries are indexed by attribute id; ids at or above max are skipped.
        if (id >= static_cast<uint32_t>(max)) return true;
        if (info) {
            const blob_attr_info &in = info[id];
            uint32_t len = blob_len(c);
            // An attribute that fails its info entry is skipped silently. It does not make the
            // whole parse fail.
            if (in.type < BLOB_ATTR_LAST &&
                !blob_type_check(blob_data(c), len, static_cast<int>(in.type)))
                return true;
            if (in.minlen && len < in.minlen) return true;
            if (in.maxlen && len > in.maxlen) return true;
            if (in.validate && !in.validate(&in, attr)) return true;
        }
        // A repeated id replaces the earlier entry but is counted only once, so the result is the
        // number of distinct ids found.
        if (!table[id]) found++;
        table[id] = const_cast<blob_attr *>(c);
        return true;
    });
    return found;
}

bool blob_attr_equal(const blob_attr *a, const blob_attr *b) noexcept {
    if (!a && !b) return true;
    if (!a || !b) return false;
    uint32_t la = blob_pad_len(a);
    // The comparison covers the padded bytes with the header included, so attributes that differ
    // only in id or extended flag are unequal.
    return la == blob_pad_len(b) && memcmp(a, b, la) == 0;
}

// The copy holds the padded length, comes from os_malloc and belongs to the caller.
blob_attr *blob_attr_dup(const blob_attr *attr) noexcept {
    if (!attr) return nullptr;
    uint32_t n = blob_pad_len(attr);
    void *p = os_malloc(n);
    if (!p) return nullptr;
    memcpy(p, attr, n);
    return static_cast<blob_attr *>(p);
}

uint32_t blobmsg_hdrlen(uint32_t name_len) noexcept {
    return (name_len + kNameLenBytes + 1 + 3) & ~3u;
}

uint32_t blobmsg_namelen(const blob_attr *attr) noexcept {
    // Returns 0 for an unnamed attribute, or for one too short to hold the name-length field.
    if (!blob_is_extended(attr) || blob_raw_len(attr) < BLOB_ATTR_HDR_SIZE + kNameLenBytes)
        return 0;
    return blob_get_be16(blob_data(attr));
}

const char *blobmsg_name(const blob_attr *attr) noexcept {
    if (!blob_is_extended(attr)) return "";
    return reinterpret_cast<const char *>(bytes(blob_data(attr)) + kNameLenBytes);
}

int blobmsg_type(const blob_attr *attr) noexcept {
    return static_cast<int>(blob_id(attr));
}

void *blobmsg_data(const blob_attr *attr) noexcept {
    uint8_t *d = bytes(blob_data(attr));
    // For a named attribute, the data starts after the padded name header; an unnamed attribute's
    // data starts right after the header.
    return blob_is_extended(attr) ? d + blobmsg_hdrlen(blobmsg_namelen(attr)) : d;
}

uint32_t blobmsg_data_len(const blob_attr *attr) noexcept {
    size_t start = static_cast<size_t>(bytes(blobmsg_data(attr)) - bytes(attr));
    uint32_t end = blob_raw_len(attr);
    // Returns 0 when the name header claims more than the attribute's length, so callers never get
    // a wrapped size.
    return end > start ? static_cast<uint32_t>(end - start) : 0;
}

// The integer getters read a big-endian value at the data start, in the form that blobmsg_add_i32
// and blobmsg_add_i64 write it.
int32_t blobmsg_get_i32(const blob_attr *attr) noexcept {
    return static_cast<int32_t>(blob_get_be32(blobmsg_data(attr)));
}

int64_t blobmsg_get_i64(const blob_attr *attr) noexcept {
    return static_cast<int64_t>(blob_get_be64(blobmsg_data(attr)));
}

const char *blobmsg_get_string(const blob_attr *attr) noexcept {
    return static_cast<const char *>(blobmsg_data(attr));
}

int blobmsg_add(blob_buf *buf, int type, const char *name, const void *data,
                uint32_t len) noexcept {
    void *d = nullptr;
    if (!named_new(buf, type, name, len, &d)) return -1;
    if (data && len) memcpy(d, data, len);
    return 0;
}

int blobmsg_add_string(blob_buf *buf, const char *name, const char *text) noexcept {
    if (!text) text = "";
    // The stored length includes the NUL terminator, so "ab" stores 3 bytes and passes the string
    // check in blobmsg_attr_valid.
    size_t n = strlen(text) + 1;
    if (n > BLOB_ATTR_LEN_MASK) return -1;
    return blobmsg_add(buf, BLOBMSG_TYPE_STRING, name, text, static_cast<uint32_t>(n));
}

int blobmsg_add_i32(blob_buf *buf, const char *name, int32_t v) noexcept {
    uint8_t be[4];
    blob_put_be32(be, static_cast<uint32_t>(v));
    return blobmsg_add(buf, BLOBMSG_TYPE_INT32, name, be, sizeof be);
}

int blobmsg_add_i64(blob_buf *buf, const char *name, int64_t v) noexcept {
    uint8_t be[8];
    blob_put_be64(be, static_cast<uint64_t>(v));
    return blobmsg_add(buf, BLOBMSG_TYPE_INT64, name, be, sizeof be);
}

void *blobmsg_reserve_binary(blob_buf *buf, const char *name, uint32_t len) noexcept {
    void *d = nullptr;
    return named_new(buf, BLOBMSG_TYPE_BINARY, name, len, &d) ? d : nullptr;
}

// This returns the attribute as well as the payload pointer, so the caller can later shrink it to
// the bytes actually written with blobmsg_trim_binary.
blob_attr *blobmsg_reserve_binary_attr(blob_buf *buf, const char *name, uint32_t len,
                                       void **data) noexcept {
    void *d = nullptr;
    blob_attr *a = named_new(buf, BLOBMSG_TYPE_BINARY, name, len, &d);
    if (data) *data = a ? d : nullptr;
    return a;
}

// Resets the payload length to len and pads again. The head then changes by the difference in
// padded size: trimming a 100-byte reservation to 10 bytes shrinks both by the padding that was
// saved.
int blobmsg_trim_binary(blob_buf *buf, blob_attr *attr, uint32_t len) noexcept {
    size_t start = static_cast<size_t>(bytes(blobmsg_data(attr)) - bytes(attr));
    uint64_t raw = start + static_cast<uint64_t>(len);
    uint32_t old_pad = blob_pad_len(attr);
    uint64_t new_pad = (raw + 3) & ~3ull;
    int64_t head_len = static_cast<int64_t>(blob_pad_len(buf->head)) +
                       static_cast<int64_t>(new_pad) - static_cast<int64_t>(old_pad);
    size_t off = offset_of(buf, attr);
    // Refused with -1 when either length would exceed 24 bits or the new padded end would pass the
    // allocated storage.
    if (raw > BLOB_ATTR_LEN_MASK || head_len > BLOB_ATTR_LEN_MASK ||
        off + new_pad > static_cast<uint64_t>(buf->buflen))
        return -1;
    set_raw_len(attr, static_cast<uint32_t>(raw));
    memset(bytes(attr) + raw, 0, static_cast<size_t>(new_pad - raw));
    set_raw_len(buf->head, static_cast<uint32_t>(head_len));
    return 0;
}

void *blobmsg_nest_open(blob_buf *buf, const char *name, bool is_array) noexcept {
    if (!buf->head) return nullptr;
    uintptr_t cookie = offset_of(buf, buf->head) + BLOB_COOKIE_BIAS;
    blob_attr *a =
        named_new(buf, is_array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE, name, 0, nullptr);
    if (!a) return nullptr;
    // The new nest's name header was added to the outer head by named_new. It is taken back out
    // here because blob_nest_end adds the whole inner length, name header included.
    uint32_t hl = blobmsg_hdrlen(blobmsg_namelen(a));
    set_raw_len(buf->head, blob_raw_len(buf->head) - hl);
    buf->head = a;
    return reinterpret_cast<void *>(cookie);
}

// Reserves max_len bytes for a string that the caller writes in place. The attribute is left
// outside the head's length and shrunk to its name header, so that blobmsg_string_commit can add
// back only the characters actually written.
char *blobmsg_string_reserve(blob_buf *buf, const char *name, uint32_t max_len) noexcept {
    void *d = nullptr;
    blob_attr *a = named_new(buf, BLOBMSG_TYPE_STRING, name, max_len, &d);
    if (!a) return nullptr;
    // The head is restored to its length from before the reservation, so pending_string finds the
    // attribute just past it.
    set_raw_len(buf->head, blob_raw_len(buf->head) - blob_pad_len(a));
    set_raw_len(a, blob_raw_len(a) - max_len);
    return static_cast<char *>(d);
}

namespace {
// The string attribute being written in place: just past the head's end.
blob_attr *pending_string(blob_buf *buf) {
    return attr_at(buf, offset_of(buf, buf->head) + blob_pad_len(buf->head));
}
} // namespace

void blobmsg_string_commit(blob_buf *buf) noexcept {
    if (!buf->head) return;
    blob_attr *a = pending_string(buf);
    char *d = static_cast<char *>(blobmsg_data(a));
    size_t room = static_cast<size_t>(bytes(buf->buf) + buf->buflen - bytes(d));
    size_t n = strnlen(d, room);
    if (n == room) return; // not terminated inside the buffer: leave the message as it was
    // The new length is the name-only length plus the characters and their NUL: a 5-character
    // string adds 6 bytes before padding.
    uint64_t raw = blob_raw_len(a) + n + 1;
    uint64_t pad = (raw + 3) & ~3ull;
    if (raw > BLOB_ATTR_LEN_MASK || blob_pad_len(buf->head) + pad > BLOB_ATTR_LEN_MASK ||
        offset_of(buf, a) + pad > static_cast<uint64_t>(buf->buflen))
        return;
    set_raw_len(a, static_cast<uint32_t>(raw));
    memset(bytes(a) + raw, 0, static_cast<size_t>(pad - raw));
    // The head grows again only after the string is measured and padded, which completes the
    // append started by blobmsg_string_reserve.
    set_raw_len(buf->head, static_cast<uint32_t>(blob_pad_len(buf->head) + pad));
}

// Makes room for max_len more bytes beyond the pending string's current padded end.
char *blobmsg_string_regrow(blob_buf *buf, uint32_t max_len) noexcept {
    if (!buf->head) return nullptr;
    size_t off = offset_of(buf, pending_string(buf));
    blob_attr *a = attr_at(buf, off);
    if (!ensure(buf, static_cast<uint64_t>(off) + blob_pad_len(a) + max_len)) return nullptr;
    // The data pointer is recomputed because growing may have moved the storage; the caller must
    // write through this pointer, not an older one.
    return static_cast<char *>(blobmsg_data(attr_at(buf, off)));
}

int blobmsg_printf(blob_buf *buf, const char *name, const char *fmt, ...) noexcept {
    va_list ap;
    char one[1];
    va_start(ap, fmt);
    // The first pass writes at most one byte and only measures the formatted length; the second
    // pass prints into exactly n + 1 reserved bytes.
    int n = vsnprintf(one, sizeof one, fmt, ap);
    va_end(ap);
    if (n < 0) return -1;
    char *p = blobmsg_string_reserve(buf, name, static_cast<uint32_t>(n) + 1);
    if (!p) return -1;
    va_start(ap, fmt);
    vsnprintf(p, static_cast<size_t>(n) + 1, fmt, ap);
    va_end(ap);
    blobmsg_string_commit(buf);
    return n;
}

bool blobmsg_attr_valid(const blob_attr *attr, bool need_name) noexcept {
    uint32_t raw = blob_raw_len(attr);
    int type = blobmsg_type(attr);
    if (!blob_is_extended(attr)) {
        // An attribute without a name header fails whenever a name is required.
        if (need_name || raw < BLOB_ATTR_HDR_SIZE || type > BLOBMSG_TYPE_LAST) return false;
        // Arrays and tables pass here without any check of their children; blobmsg_list_valid
        // walks those.
        if (type == BLOBMSG_TYPE_ARRAY || type == BLOBMSG_TYPE_TABLE) return true;
        return blob_type_check(blob_data(attr), blob_len(attr), kind_of_type(type));
    }
    if (raw < BLOB_ATTR_HDR_SIZE + kNameLenBytes) return false;
    uint32_t nlen = blobmsg_namelen(attr);
    if (need_name && nlen == 0) return false;
    // The claimed name length must fit in the bytes after the name-length field.
    if (nlen > raw - BLOB_ATTR_HDR_SIZE - kNameLenBytes) return false;
    uint32_t nul = BLOB_ATTR_HDR_SIZE + kNameLenBytes + nlen;
    // The byte right after the name must be a NUL that lies inside the attribute.
    if (nul >= raw || bytes(attr)[nul] != 0) return false;
    // The data must start inside the attribute.
    if (BLOB_ATTR_HDR_SIZE + blobmsg_hdrlen(nlen) > raw) return false;
    if (type > BLOBMSG_TYPE_LAST) return false;
    if (type == BLOBMSG_TYPE_ARRAY || type == BLOBMSG_TYPE_TABLE) return true;
    return blob_type_check(blobmsg_data(attr), blobmsg_data_len(attr), kind_of_type(type));
}

bool blobmsg_list_valid(const blob_attr *attr, int type) noexcept {
    int t = blobmsg_type(attr);
    if (t != BLOBMSG_TYPE_TABLE && t != BLOBMSG_TYPE_ARRAY) return false;
    // Children of a table must be named; children of an array need not be.
    bool need_name = t == BLOBMSG_TYPE_TABLE;
    bool ok = true;
    walk(blobmsg_data(attr), blobmsg_data_len(attr), [&](const blob_attr *c) {
        if (blobmsg_type(c) != type || !blobmsg_attr_valid(c, need_name)) ok = false;
        // The first child that has the wrong type or is malformed stops the walk. A list with no
        // children is valid.
        return ok;
    });
    return ok;
}

int blobmsg_parse(const blobmsg_policy *policy, int count, blob_attr **table, const void *data,
                  uint32_t len) noexcept {
    if (count <= 0) return 0;
    memset(table, 0, sizeof(*table) * static_cast<size_t>(count));
    // Name lengths are computed once, and only the first 256 policies take part in matching.
    uint8_t plen[256];
    int n = count < 256 ? count : 256;
    for (int i = 0; i < n; i++)
        plen[i] = policy[i].name ? static_cast<uint8_t>(strlen(policy[i].name)) : 0;
    int ret = 0;
    walk(data, len, [&](const blob_attr *a) {
        for (int i = 0; i < n; i++) {
            if (!policy[i].name || !policy[i].name[0]) continue;
            // A policy of type BLOBMSG_TYPE_UNSPEC matches any type; otherwise the types must be
            // equal.
            if (policy[i].type != BLOBMSG_TYPE_UNSPEC && policy[i].type != blobmsg_type(a))
                continue;
            // Only the name length is compared before validation, so a malformed attribute is
            // caught as soon as its type and length match some policy.
            if (blobmsg_namelen(a) != plen[i]) continue;
            // A malformed candidate aborts the whole parse with -1; entries matched before it stay
            // in the table.
            if (!blobmsg_attr_valid(a, true)) {
                ret = -1;
                return false;
            }
            // The first attribute that matches a policy wins, and later duplicates are ignored.
            // Missing entries still give 0; blobmsg_parse_all is the variant that requires every
            // entry.
            if (table[i]) continue;
            if (memcmp(blobmsg_name(a), policy[i].name, plen[i]) == 0)
                table[i] = const_cast<blob_attr *>(a);
        }
        return true;
    });
    return ret;
}

int blobmsg_parse_array(const blobmsg_policy *policy, int count, blob_attr **table,
                        const void *data, uint32_t len) noexcept {
    if (count <= 0) return 0;
    memset(table, 0, sizeof(*table) * static_cast<size_t>(count));
    int slot = 0, ret = 0;
    walk(data, len, [&](const blob_attr *a) {
        // The match is positional: the walk stops once every slot is filled.
        if (slot >= count) return false;
        // An attribute of the wrong type is skipped without using up a slot, so the next attribute
        // is tried against the same policy.
        if (policy[slot].type != BLOBMSG_TYPE_UNSPEC && policy[slot].type != blobmsg_type(a))
            return true;
        if (!blobmsg_attr_valid(a, false)) {
            ret = -1;
            return false;
        }
        table[slot++] = const_cast<blob_attr *>(a);
        return true;
    });
    return ret;
}

int blobmsg_parse_all(const blobmsg_policy *policy, int count, blob_attr **table, const void *data,
                      uint32_t len) noexcept {
    if (blobmsg_parse(policy, count, table, data, len) != 0) return -1;
    // Every policy must be matched. Any empty slot makes the result -1, even though blobmsg_parse
    // itself succeeded.
    for (int i = 0; i < count; i++)
        if (!table[i]) return -1;
    return 0;
}
