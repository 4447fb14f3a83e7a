// SHA-1: the block compression, the incremental context with its padding, and the context
// saved and resumed through its text form.

#include "libpal/hash/hash_sha1.h"

#include <cstring>

#include "libpal/hash/ctx_text.h"
#include "libpal/hash/hash_block.h"
#include "libpal/memory/byte_order.h"

namespace {

// Left rotation by r bits. Callers pass only 1, 5 or 30, so the shift by 32 - r always stays below
// 32.
constexpr uint32_t sha1_rotl(uint32_t x, int r) {
    return (x << r) | (x >> (32 - r));
}

// Compresses one 64-byte block into the five state words. It reads 16 big-endian words, expands
// them to 80, runs 80 rounds on working copies, then adds the copies back into the state.
void sha1_compress(uint32_t st[5], const uint8_t *blk) {
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = load_be32(blk + i * 4);
    // Each further word is the XOR of four earlier words rotated left by one, so w[16] comes from
    // w[13], w[8], w[2] and w[0].
    for (int i = 16; i < 80; i++)
        w[i] = sha1_rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
    // Round function and constant change every 20 rounds: choice for 0-19, parity for 20-39 and
    // 60-79, majority for 40-59.
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t t = sha1_rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = sha1_rotl(b, 30);
        b = a;
        a = t;
    }
    st[0] += a, st[1] += b, st[2] += c, st[3] += d, st[4] += e;
}

} // namespace

void pl_sha1_init(sha1_ctx *ctx) noexcept {
    static const uint32_t iv[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    memcpy(ctx->state, iv, sizeof(iv));
    ctx->count[0] = ctx->count[1] = 0;
    memset(ctx->buffer, 0, sizeof(ctx->buffer));
}

void pl_sha1_update(sha1_ctx *ctx, const void *data, size_t len) noexcept {
    if (len == 0 || !data) return;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // The buffered byte count is read before the count grows. After 100 bytes, count[0] is 800, so
    // fill is 100 mod 64 = 36.
    size_t fill = (ctx->count[0] >> 3) & 63;
    // The two words are joined into one 64-bit bit count, so a carry out of the low word reaches
    // the high word.
    uint64_t bits = ((uint64_t)ctx->count[1] << 32 | ctx->count[0]) + ((uint64_t)len << 3);
    ctx->count[0] = (uint32_t)bits;
    ctx->count[1] = (uint32_t)(bits >> 32);
    hash_block::feed<64, sha1_compress>(ctx->state, ctx->buffer, fill, p, len);
}

void pl_sha1_final(sha1_ctx *ctx, uint8_t *digest) noexcept {
    // The final eight bytes of padding hold the bit length: the high word, then the low word, each
    // big-endian.
    uint8_t len_be[8];
    for (int i = 0; i < 4; i++) {
        len_be[i] = (uint8_t)(ctx->count[1] >> (24 - 8 * i));
        len_be[4 + i] = (uint8_t)(ctx->count[0] >> (24 - 8 * i));
    }
    // Fill is read before padding because pl_sha1_update, which is handed to pad, advances the
    // count with every byte it gets.
    size_t fill = (ctx->count[0] >> 3) & 63;
    hash_block::pad<64>(ctx, pl_sha1_update, fill, len_be, 8);
    if (digest)
        for (int i = 0; i < 5; i++)
            for (int k = 0; k < 4; k++)
                digest[i * 4 + k] = (uint8_t)(ctx->state[i] >> (24 - 8 * k));
    // The whole context is wiped, so it needs pl_sha1_init before it can be used again.
    explicit_bzero(ctx, sizeof(*ctx));
}

int pl_sha1_get_ctx(const sha1_ctx *ctx, char *out, size_t size) noexcept {
    // Each field-table entry gives an address, an element width in bytes and an element count. The
    // text follows the order state, count, buffer.
    auto *c = const_cast<sha1_ctx *>(ctx);
    const ctx_text_field f[] = {{c->state, 4, 5}, {c->count, 4, 2}, {c->buffer, 1, 64}};
    return ctx_text_get(f, 3, out, size);
}

int pl_sha1_set_ctx(sha1_ctx *ctx, const char *text) noexcept {
    // Parsing goes into a copy, so a failed parse or check leaves *ctx as it was.
    sha1_ctx t = *ctx;
    const ctx_text_field f[] = {{t.state, 4, 5}, {t.count, 4, 2}, {t.buffer, 1, 64}};
    if (ctx_text_set(f, 3, text) != 0) return -1;
    // Update and final both derive the buffer fill from count[0] >> 3, which needs a count that is
    // a multiple of 8.
    if (t.count[0] & 7) return -1; // whole bytes only
    *ctx = t;
    return 0;
}

void pl_sha1(const void *data, size_t len, uint8_t *digest) noexcept {
    sha1_ctx c;
    pl_sha1_init(&c);
    pl_sha1_update(&c, data, len);
    pl_sha1_final(&c, digest);
}
