// The codecs "none" and "lz4" as operation records, and the registry that finds one by name or
// number and runs its compress and decompress calls on a context's state.

#include "libpack/pack_ex.h"

#include <cstring>
#include <lz4.h>
#include <unistd.h>

#include "liblog/log2.h"
#include "libpal/env/os_mem.h"

namespace {

// LZ4's largest input; zcomp_bound gives 0 above it.
constexpr uint32_t ZCOMP_MAX_INPUT = 0x7E000000;
// Passed to LZ4 as its acceleration factor. Values above 1 trade compression ratio for speed, and
// decompression needs no matching setting.
constexpr int LZ4_ACCELERATION = 17;

// open_codec treats a null state as failure, so the codec that keeps no state still hands back the
// address of this byte.
char none_state; // any non-empty pointer will do

void *none_open() {
    return &none_state;
}
// Nothing to free: the state is the static byte above.
void none_close(void *) {}

// Serves both directions, so a "none" block is its input unchanged. Returns -1 when the data would
// not fit in cap or its length would not fit the int result. Length 0 skips memmove, so a null src
// with zero length passes through, as zcomp_pack allows.
int none_copy(void *, const void *src, uint32_t len, void *dst, uint32_t cap) {
    if (len > cap || len > (uint32_t)INT32_MAX) return -1;
    if (len) memmove(dst, src, len);
    return (int)len;
}

// A null stream from LZ4 makes open_codec fail and free its handle.
void *lz4_open() {
    return LZ4_createStream();
}
void lz4_close(void *state) {
    LZ4_freeStream(static_cast<LZ4_stream_t *>(state));
}

// Failure here is 0, as LZ4 itself reports it, while lz4_unpack and none_copy report -1 or less;
// for this codec a 0 from zcomp_pack means no output. cap is clamped so that a buffer over 2 GiB
// is offered as INT32_MAX bytes instead of turning negative as an int.
int lz4_pack(void *state, const void *src, uint32_t len, void *dst, uint32_t cap) {
    if (len > ZCOMP_MAX_INPUT) return 0;
    int cap_i = cap > (uint32_t)INT32_MAX ? INT32_MAX : (int)cap;
    // The state comes from the context, so a block allocates nothing.
    return LZ4_compress_fast_extState(state, static_cast<const char *>(src),
                                      static_cast<char *>(dst), (int)len, cap_i, LZ4_ACCELERATION);
}

// The state goes unused, since LZ4_decompress_safe needs none. It returns the bytes written, or a
// negative number for malformed input or output that would exceed cap.
int lz4_unpack(void *, const void *src, uint32_t zlen, void *dst, uint32_t cap) {
    if (zlen > (uint32_t)INT32_MAX) return -1;
    int cap_i = cap > (uint32_t)INT32_MAX ? INT32_MAX : (int)cap;
    return LZ4_decompress_safe(static_cast<const char *>(src), static_cast<char *>(dst), (int)zlen,
                               cap_i);
}

const zcomp_codec codec_none = {
    .name = "none",
    .id = ZCOMP_NONE,
    .open = none_open,
    .close = none_close,
    .compress = none_copy,
    .decompress = none_copy,
};

const zcomp_codec codec_lz4 = {
    .name = "lz4",
    .id = ZCOMP_LZ4,
    .open = lz4_open,
    .close = lz4_close,
    .compress = lz4_pack,
    .decompress = lz4_unpack,
};

// Looked up in this order.
const zcomp_codec *const codecs[] = {&codec_none, &codec_lz4};

// The handle is the caller's until zcomp_close, which gives the state back through the same
// codec's close.
zcomp_handle *open_codec(const zcomp_codec *c) {
    if (!c) return nullptr;
    auto *h = static_cast<zcomp_handle *>(os_malloc0(sizeof(zcomp_handle)));
    if (!h) return nullptr;
    h->codec = c;
    h->state = c->open();
    if (!h->state) {
        os_free(h);
        return nullptr;
    }
    return h;
}

} // namespace

int zcomp_init() noexcept {
    return 0;
}

// LZ4's worst case: a little over one byte of growth per 255, plus a fixed 16. Example: n = 1000
// gives 1000 + 3 + 16 = 1019. It also covers "none", whose output equals its input.
uint32_t zcomp_bound(uint32_t n) noexcept {
    if (n > ZCOMP_MAX_INPUT) return 0;
    return n + n / 255 + 16;
}

// Matches the codec name exactly and case-sensitively; the second argument is ignored. An unknown
// or null name gives null.
zcomp_handle *zcomp_open(const char *name, void *) noexcept {
    if (!name) return nullptr;
    for (const zcomp_codec *c : codecs)
        if (strcmp(c->name, name) == 0) return open_codec(c);
    return nullptr;
}

zcomp_handle *zcomp_open(const char *name) noexcept {
    return zcomp_open(name, nullptr);
}

// The first codec in the table with this id wins; an unknown id gives null.
zcomp_handle *zcomp_open_id(int32_t id, void *) noexcept {
    for (const zcomp_codec *c : codecs)
        if (c->id == id) return open_codec(c);
    return nullptr;
}

zcomp_handle *zcomp_open_id(int32_t id) noexcept {
    return zcomp_open_id(id, nullptr);
}

void zcomp_close(zcomp_handle *h) noexcept {
    if (!h) return;
    h->codec->close(h->state);
    os_free(h);
}

// -1 marks a null handle, since no codec uses that id.
int32_t zcomp_id(const zcomp_handle *h) noexcept {
    return h ? h->codec->id : -1;
}

// Rejects a null handle or dst, and a null src unless len is 0; after that the codec's own rules
// decide the result.
int zcomp_pack(zcomp_handle *h, const void *src, uint32_t len, void *dst, uint32_t cap) noexcept {
    if (!h || (!src && len) || !dst) return -1;
    return h->codec->compress(h->state, src, len, dst, cap);
}

int zcomp_unpack(zcomp_handle *h, const void *src, uint32_t zlen, void *dst,
                 uint32_t cap) noexcept {
    if (!h || (!src && zlen) || !dst) return -1;
    return h->codec->decompress(h->state, src, zlen, dst, cap);
}

// Closing first lets a context be reopened without leaking the old handle, though it also drops
// the scratch buffer. A non-empty method wins over pack_type, and on success pack_type is
// rewritten with the opened codec's id. Example: method "lz4" with pack_type 0 leaves pack_type 1.
// The forced terminator keeps strcmp inside the array.
int zcomp_open_ex(zcomp_ex *ctx) noexcept {
    if (!ctx) return -1;
    zcomp_close_ex(ctx);
    ctx->method[sizeof(ctx->method) - 1] = 0;
    ctx->handle = ctx->method[0] ? zcomp_open(ctx->method) : zcomp_open_id(ctx->pack_type);
    if (!ctx->handle) return -1;
    ctx->pack_type = ctx->handle->codec->id;
    return 0;
}

// method and pack_type are left alone, so zcomp_open_ex can reopen the same codec.
int zcomp_close_ex(zcomp_ex *ctx) noexcept {
    if (!ctx) return 0;
    if (ctx->handle) zcomp_close(ctx->handle);
    ctx->handle = nullptr;
    if (ctx->buf) os_free_align(ctx->buf);
    ctx->buf = nullptr;
    ctx->buf_size = 0;
    return 0;
}

int zcomp_pack_ex(zcomp_ex *ctx, const void *src, uint32_t len, void *dst, uint32_t cap) noexcept {
    if (!ctx || !ctx->handle) return -1;
    return zcomp_pack(ctx->handle, src, len, dst, cap);
}

int zcomp_unpack_ex(zcomp_ex *ctx, const void *src, uint32_t zlen, void *dst,
                    uint32_t cap) noexcept {
    if (!ctx || !ctx->handle) return -1;
    return zcomp_unpack(ctx->handle, src, zlen, dst, cap);
}

// The buffer is reused when it already holds size bytes and replaced otherwise; a request for 0
// bytes gets 1. It stays owned by ctx, and a larger request or zcomp_close_ex invalidates it.
// sysconf gives -1 on failure, hence the check. If the new allocation fails, the old buffer is
// already gone and ctx holds none.
void *zcomp_alloc_align_pagesize(zcomp_ex *ctx, size_t size) noexcept {
    if (!ctx) return nullptr;
    long page = sysconf(_SC_PAGESIZE);
    if (page < 2) {
        log_warn("pack", "align must >=2\n");
        return nullptr;
    }
    if (ctx->buf && ctx->buf_size >= size) {
        static_cast<uint8_t *>(ctx->buf)[0] = 0;
        return ctx->buf;
    }
    if (ctx->buf) os_free_align(ctx->buf);
    ctx->buf = nullptr;
    ctx->buf_size = 0;
    size_t want = size ? size : 1;
    void *buf = os_malloc_align(want, (size_t)page);
    if (!buf) return nullptr;
    ctx->buf = buf;
    ctx->buf_size = want;
    static_cast<uint8_t *>(buf)[0] = 0;
    return buf;
}

// Any result other than exactly size bytes is an error and leaves *out unchanged. The buffer
// handed back belongs to ctx.
int zcomp_unpack_ex_align(zcomp_ex *ctx, const void *src, uint32_t zlen, void **out,
                          uint32_t size) noexcept {
    if (!ctx || !out) return -1;
    void *buf = zcomp_alloc_align_pagesize(ctx, size);
    if (!buf) return -1;
    int n = zcomp_unpack_ex(ctx, src, zlen, buf, size);
    if (n < 0 || (uint32_t)n != size) return -1;
    *out = buf;
    return 0;
}
