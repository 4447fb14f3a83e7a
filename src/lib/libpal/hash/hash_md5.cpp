// MD5: the block compression, the incremental context with its padding, and the context saved
// and resumed through its text form.

#include "libpal/hash/hash_md5.h"

#include <cstring>

#include "libpal/hash/ctx_text.h"
#include "libpal/hash/hash_block.h"
#include "libpal/string/str_hex.h"

namespace {

// One additive constant for each of the 64 steps, indexed by step number.
constexpr uint32_t MD5_K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// The left-rotation amount for each step: four values, repeated within each 16-step round.
constexpr int R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                       5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                       4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                       6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// r always comes from R, 4 to 23, so both shifts stay within 1 to 31.
constexpr uint32_t rotl(uint32_t x, int r) {
    return (x << r) | (x >> (32 - r));
}

// Compresses one 64-byte block. It reads 16 little-endian words, then runs 64 steps in four rounds
// of 16, each round with its own function f and word order g, and adds the result into st.
void md5_compress(uint32_t st[4], const uint8_t *blk) {
    uint32_t m[16];
    for (int i = 0; i < 16; i++)
        m[i] = (uint32_t)blk[i * 4] | (uint32_t)blk[i * 4 + 1] << 8 |
               (uint32_t)blk[i * 4 + 2] << 16 | (uint32_t)blk[i * 4 + 3] << 24;
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // Round 2 takes words 1, 6, 11, 0, and so on: i = 16 gives 81 & 15 = 1. Round 3 starts
            // 5, 8 and round 4 starts 0, 7.
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        // Shifts the registers along one place: the new value goes into b and the old d moves into
        // a.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + MD5_K[i] + m[g], R[i]);
        a = t;
    }
    // Adds the block's result to the state it started from.
    st[0] += a, st[1] += b, st[2] += c, st[3] += d;
}

} // namespace

// count holds the message length in bits, low word first. The state words are the standard
// starting values.
void pl_md5_init(md5_ctx *ctx) noexcept {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->count[0] = ctx->count[1] = 0;
    memset(ctx->buffer, 0, sizeof(ctx->buffer));
}

void pl_md5_update(md5_ctx *ctx, const void *data, size_t len) noexcept {
    if (len == 0 || !data) return;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // The number of bytes already buffered is read from the bit count before it grows: after 70
    // bytes, count is 560 and fill is (560 >> 3) & 63 = 6.
    size_t fill = (ctx->count[0] >> 3) & 63;
    // The two words are joined into 64 bits so that a carry out of count[0] reaches count[1].
    uint64_t bits = ((uint64_t)ctx->count[1] << 32 | ctx->count[0]) + ((uint64_t)len << 3);
    ctx->count[0] = (uint32_t)bits;
    ctx->count[1] = (uint32_t)(bits >> 32);
    hash_block::feed<64, md5_compress>(ctx->state, ctx->buffer, fill, p, len);
}

void pl_md5_final(md5_ctx *ctx, uint8_t *digest) noexcept {
    // The length bytes are taken before padding, because padding goes through pl_md5_update, which
    // advances count.
    uint8_t len_le[8];
    for (int i = 0; i < 4; i++) {
        len_le[i] = (uint8_t)(ctx->count[0] >> (8 * i));
        len_le[4 + i] = (uint8_t)(ctx->count[1] >> (8 * i));
    }
    size_t fill = (ctx->count[0] >> 3) & 63;
    // With fill 55, one marker byte and 8 length bytes make exactly 64. With fill 56, 64 pad bytes
    // and 8 length bytes give 128, which is two blocks.
    hash_block::pad<64>(ctx, pl_md5_update, fill, len_le, 8);
    if (digest)
        for (int i = 0; i < 4; i++)
            for (int k = 0; k < 4; k++)
                digest[i * 4 + k] = (uint8_t)(ctx->state[i] >> (8 * k));
    // Wipes the whole context, so it must be initialised again before any reuse.
    explicit_bzero(ctx, sizeof(*ctx));
}

int pl_md5_get_ctx(const md5_ctx *ctx, char *out, size_t size) noexcept {
    // The cast only satisfies ctx_text_field's non-const pointer; the get side just reads through
    // it.
    auto *c = const_cast<md5_ctx *>(ctx);
    // 4 + 2 + 64 = 70 items in this order; pl_md5_set_ctx uses the same layout.
    const ctx_text_field f[] = {{c->state, 4, 4}, {c->count, 4, 2}, {c->buffer, 1, 64}};
    return ctx_text_get(f, 3, out, size);
}

int pl_md5_set_ctx(md5_ctx *ctx, const char *text) noexcept {
    // Parses into a copy, so a rejected text leaves ctx unchanged.
    md5_ctx t = *ctx;
    const ctx_text_field f[] = {{t.state, 4, 4}, {t.count, 4, 2}, {t.buffer, 1, 64}};
    if (ctx_text_set(f, 3, text) != 0) return -1;
    // fill is derived from count >> 3, so the bit count must be a whole number of bytes.
    if (t.count[0] & 7) return -1; // whole bytes only
    *ctx = t;
    return 0;
}

void pl_md5(const void *data, size_t len, uint8_t *digest) noexcept {
    md5_ctx c;
    pl_md5_init(&c);
    pl_md5_update(&c, data, len);
    pl_md5_final(&c, digest);
}

char *pl_md5_hex(const char *text, char *out) noexcept {
    if (!out) return out;
    out[0] = '\0';
    // Null or empty text gives an empty out, not the digest of the empty string. out must hold 33
    // bytes.
    if (!text || !*text) return out;
    uint8_t d[16];
    pl_md5(text, strlen(text), d);
    str_bin_encode_hex(d, 16, out, 33);
    return out;
}

int pl_md5_file(const char *path, uint8_t *digest) noexcept {
    if (!path || !digest) return -1;
    md5_ctx c;
    pl_md5_init(&c);
    int rc = hash_block::read_file(
        path, [&c](const uint8_t *buf, size_t n) { pl_md5_update(&c, buf, n); });
    // The digest is written and the context wiped only when the whole file was read; on failure
    // digest is left untouched.
    if (rc == 0) pl_md5_final(&c, digest);
    return rc;
}

// out must hold 33 bytes and is left empty on any failure.
int pl_md5_file_hex(const char *path, char *out) noexcept {
    if (!out) return -1;
    out[0] = '\0';
    uint8_t d[16];
    if (pl_md5_file(path, d) != 0) return -1;
    str_bin_encode_hex(d, 16, out, 33);
    return 0;
}
