// SHA-1 digest with an incremental context that can be saved as text and resumed.
#pragma once

#include <cstddef>
#include <cstdint>

enum : size_t { PL_SHA1_DIGEST_SIZE = 20 };

struct sha1_ctx {
    uint32_t state[5];
    uint32_t count[2]; // bits, low word first
    uint8_t buffer[64];
};

void pl_sha1_init(sha1_ctx *ctx) noexcept;
void pl_sha1_update(sha1_ctx *ctx, const void *data, size_t len) noexcept;
void pl_sha1_final(sha1_ctx *ctx, uint8_t *digest) noexcept;
// Text form of the context; 0, or -1 and out "" when it does not fit in size bytes.
int pl_sha1_get_ctx(const sha1_ctx *ctx, char *out, size_t size) noexcept;
// Restores a text of pl_sha1_get_ctx; -1 and the context unchanged for a bad text.
int pl_sha1_set_ctx(sha1_ctx *ctx, const char *text) noexcept;
void pl_sha1(const void *data, size_t len, uint8_t *digest) noexcept;
