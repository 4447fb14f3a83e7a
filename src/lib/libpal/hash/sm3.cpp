// SM3: the block compression, the incremental context with its padding, and the context saved
// and resumed through its text form.

#include "libpal/hash/sm3.h"

#include <cstring>

#include "libpal/hash/ctx_text.h"
#include "libpal/hash/hash_block.h"

namespace {

// r is reduced mod 32, and zero is handled on its own, because round code passes j up to 63 and a
// shift by 32 would be undefined.
constexpr uint32_t sm3_rotl(uint32_t x, int r) {
    r &= 31;
    return r ? (x << r) | (x >> (32 - r)) : x;
}
// Permutation applied to tt2 in every round before it becomes e.
constexpr uint32_t p0(uint32_t x) {
    return x ^ sm3_rotl(x, 9) ^ sm3_rotl(x, 17);
}
// Permutation used in message expansion.
constexpr uint32_t p1(uint32_t x) {
    return x ^ sm3_rotl(x, 15) ^ sm3_rotl(x, 23);
}

// Compresses one block. It builds 68 expanded words and 64 paired words, runs 64 rounds, and XORs
// the result into the state (it does not add it).
void sm3_compress(uint32_t v[8], const uint8_t *blk) {
    uint32_t w[68], w1[64];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)blk[i * 4] << 24 | (uint32_t)blk[i * 4 + 1] << 16 |
               (uint32_t)blk[i * 4 + 2] << 8 | blk[i * 4 + 3];
    for (int j = 16; j < 68; j++)
        w[j] =
            p1(w[j - 16] ^ w[j - 9] ^ sm3_rotl(w[j - 3], 15)) ^ sm3_rotl(w[j - 13], 7) ^ w[j - 6];
    // w1[j] XORs word j with word j + 4, which is why w runs to 68 entries.
    for (int j = 0; j < 64; j++)
        w1[j] = w[j] ^ w[j + 4];
    uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
    for (int j = 0; j < 64; j++) {
        // Rounds 0-15 use one constant with XOR functions. Rounds 16-63 use the other constant
        // with majority and choice.
        uint32_t t = j < 16 ? 0x79CC4519u : 0x7A879D8Au;
        // The constant is rotated by the round number, reduced mod 32, so at j = 40 the rotation
        // is 8.
        uint32_t ss1 = sm3_rotl(sm3_rotl(a, 12) + e + sm3_rotl(t, j), 7);
        uint32_t ss2 = ss1 ^ sm3_rotl(a, 12);
        uint32_t ff = j < 16 ? a ^ b ^ c : (a & b) | (a & c) | (b & c);
        uint32_t gg = j < 16 ? e ^ f ^ g : (e & f) | (~e & g);
        uint32_t tt1 = ff + d + ss2 + w1[j];
        uint32_t tt2 = gg + h + ss1 + w[j];
        d = c;
        c = sm3_rotl(b, 9);
        b = a;
        a = tt1;
        h = g;
        g = sm3_rotl(f, 19);
        f = e;
        e = p0(tt2);
    }
    v[0] ^= a, v[1] ^= b, v[2] ^= c, v[3] ^= d, v[4] ^= e, v[5] ^= f, v[6] ^= g, v[7] ^= h;
}

} // namespace

void pl_sm3_init(sm3_ctx *ctx) noexcept {
    static const uint32_t iv[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                                   0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};
    // count holds bytes, not bits as in sha1_ctx, and is turned into bits only in pl_sm3_final.
    ctx->count[0] = ctx->count[1] = 0;
    memcpy(ctx->state, iv, sizeof(iv));
    memset(ctx->buffer, 0, sizeof(ctx->buffer));
}

void pl_sm3_update(sm3_ctx *ctx, const void *data, size_t len) noexcept {
    if (len == 0 || !data) return;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // Because the count is in bytes, the fill is just the low word mod 64.
    size_t fill = ctx->count[0] & 63;
    uint64_t bytes = ((uint64_t)ctx->count[1] << 32 | ctx->count[0]) + len;
    ctx->count[0] = (uint32_t)bytes;
    ctx->count[1] = (uint32_t)(bytes >> 32);
    hash_block::feed<64, sm3_compress>(ctx->state, ctx->buffer, fill, p, len);
}

void pl_sm3_final(sm3_ctx *ctx, uint8_t *digest) noexcept {
    // Shifting the byte count by 3 gives bits: 100 bytes become 800 bits, so the last two length
    // bytes are 0x03 0x20.
    uint64_t bits = ((uint64_t)ctx->count[1] << 32 | ctx->count[0]) << 3;
    uint8_t len_be[8];
    for (int i = 0; i < 8; i++)
        len_be[i] = (uint8_t)(bits >> (56 - 8 * i));
    // Fill and length are taken before pad runs, because pad is handed pl_sm3_update, which
    // advances count.
    size_t fill = ctx->count[0] & 63;
    hash_block::pad<64>(ctx, pl_sm3_update, fill, len_be, 8);
    if (!digest) return;
    for (int i = 0; i < 8; i++)
        for (int k = 0; k < 4; k++)
            digest[i * 4 + k] = (uint8_t)(ctx->state[i] >> (24 - 8 * k));
}

int pl_sm3_get_ctx(const sm3_ctx *ctx, char *out, size_t size) noexcept {
    auto *c = const_cast<sm3_ctx *>(ctx);
    const ctx_text_field f[] = {{c->count, 4, 2}, {c->state, 4, 8}, {c->buffer, 1, 64}};
    return ctx_text_get(f, 3, out, size);
}

int pl_sm3_set_ctx(sm3_ctx *ctx, const char *text) noexcept {
    sm3_ctx t = *ctx;
    // Parsing goes into a copy, so a failed parse leaves *ctx unchanged. The count is already in
    // bytes, so there is no partial byte to reject.
    const ctx_text_field f[] = {{t.count, 4, 2}, {t.state, 4, 8}, {t.buffer, 1, 64}};
    if (ctx_text_set(f, 3, text) != 0) return -1;
    *ctx = t;
    return 0;
}

void pl_sm3(const void *data, size_t len, uint8_t *digest) noexcept {
    sm3_ctx c;
    pl_sm3_init(&c);
    pl_sm3_update(&c, data, len);
    pl_sm3_final(&c, digest);
}
