// SHA-512 digest with an incremental context that can be saved as text and resumed.
#pragma once

#include <cstddef>
#include <cstdint>

enum : size_t { PL_SHA512_DIGEST_SIZE = 64 };

struct sha512_ctx {
    uint64_t state[8];
    uint64_t count[2]; // bits, low word first
    uint8_t buffer[128];
};

void pl_sha512_init(sha512_ctx *ctx) noexcept;
void pl_sha512_update(sha512_ctx *ctx, const void *data, size_t len) noexcept;
void pl_sha512_final(sha512_ctx *ctx, uint8_t *digest) noexcept;
// Text form of the context; 0, or -1 and out "" when it does not fit in size bytes.
int pl_sha512_get_ctx(const sha512_ctx *ctx, char *out, size_t size) noexcept;
// Restores a text of pl_sha512_get_ctx; -1 and the context unchanged for a bad text.
int pl_sha512_set_ctx(sha512_ctx *ctx, const char *text) noexcept;
void pl_sha512(const void *data, size_t len, uint8_t *digest) noexcept;
