// SHA-256: the block compression, the incremental context with its padding, and the context
// saved and resumed through its text form.

#include "libpal/hash/hash_sha256.h"

#include <cstring>

#include "libpal/hash/ctx_text.h"
#include "libpal/hash/hash_block.h"

namespace {

// Round constants, one added in each of the 64 rounds of sha256_compress.
constexpr uint32_t SHA256_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Right rotation. Here r is always between 2 and 25, so neither shift reaches 32.
constexpr uint32_t rotr(uint32_t x, int r) {
    return (x >> r) | (x << (32 - r));
}

// Compresses one 64-byte block. It reads 16 big-endian words, expands them to 64, runs 64 rounds
// on copies of the eight state words, then adds the copies back.
void sha256_compress(uint32_t st[8], const uint8_t *blk) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)blk[i * 4] << 24 | (uint32_t)blk[i * 4 + 1] << 16 |
               (uint32_t)blk[i * 4 + 2] << 8 | blk[i * 4 + 3];
    // Each new word adds w[i-16] and w[i-7] to rotate-and-shift mixes of w[i-15] and w[i-2].
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    // Each round computes t1 from e, f, g, h and t2 from a, b, c. The words then shift down one
    // place, with d + t1 entering at e and t1 + t2 at a.
    for (int i = 0; i < 64; i++) {
        uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                      SHA256_K[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    st[0] += a, st[1] += b, st[2] += c, st[3] += d, st[4] += e, st[5] += f, st[6] += g, st[7] += h;
}

} // namespace

void pl_sha256_init(sha256_ctx *ctx) noexcept {
    static const uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // The count is one 64-bit bit count, and the buffer fill is kept in its own field instead of
    // being derived from the count.
    ctx->count = 0;
    memcpy(ctx->state, iv, sizeof(iv));
    ctx->fill = 0;
    memset(ctx->buffer, 0, sizeof(ctx->buffer));
}

void pl_sha256_update(sha256_ctx *ctx, const void *data, size_t len) noexcept {
    if (len == 0 || !data) return;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // The bit count wraps modulo 2^64.
    ctx->count += (uint64_t)len << 3;
    // The value feed returns is stored as the new number of bytes held in the buffer.
    ctx->fill =
        (uint32_t)hash_block::feed<64, sha256_compress>(ctx->state, ctx->buffer, ctx->fill, p, len);
}

void pl_sha256_final(sha256_ctx *ctx, uint8_t *digest) noexcept {
    uint8_t len_be[8];
    // The length goes out most significant byte first. For 3 bytes the count is 24, so len_be is
    // seven zero bytes followed by 0x18.
    for (int i = 0; i < 8; i++)
        len_be[i] = (uint8_t)(ctx->count >> (56 - 8 * i));
    // len_be is captured before pad runs, because pad is handed pl_sha256_update, which advances
    // count.
    hash_block::pad<64>(ctx, pl_sha256_update, ctx->fill, len_be, 8);
    // A null digest still pads the context but copies nothing out. The context is not wiped.
    if (!digest) return;
    for (int i = 0; i < 8; i++)
        for (int k = 0; k < 4; k++)
            digest[i * 4 + k] = (uint8_t)(ctx->state[i] >> (24 - 8 * k));
}

int pl_sha256_get_ctx(const sha256_ctx *ctx, char *out, size_t size) noexcept {
    auto *c = const_cast<sha256_ctx *>(ctx);
    // The text follows the order count, state, fill, buffer.
    const ctx_text_field f[] = {
        {&c->count, 8, 1}, {c->state, 4, 8}, {&c->fill, 4, 1}, {c->buffer, 1, 64}};
    return ctx_text_get(f, 4, out, size);
}

int pl_sha256_set_ctx(sha256_ctx *ctx, const char *text) noexcept {
    sha256_ctx t = *ctx;
    const ctx_text_field f[] = {
        {&t.count, 8, 1}, {t.state, 4, 8}, {&t.fill, 4, 1}, {t.buffer, 1, 64}};
    // Parsing goes into a copy. As a check example, a count of 800 bits is 100 bytes, which gives
    // 100 mod 64, so fill must be 36.
    if (ctx_text_set(f, 4, text) != 0) return -1;
    // The fill indexes the buffer: it must be below a block and agree with the count.
    if (t.fill >= 64 || (t.count & 7) || ((t.count >> 3) & 63) != t.fill) return -1;
    *ctx = t;
    return 0;
}

void pl_sha256(const void *data, size_t len, uint8_t *digest) noexcept {
    sha256_ctx c;
    pl_sha256_init(&c);
    pl_sha256_update(&c, data, len);
    pl_sha256_final(&c, digest);
}
