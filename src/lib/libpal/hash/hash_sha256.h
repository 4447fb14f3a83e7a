// SHA-256 digest with an incremental context that can be saved as text and resumed.
#pragma once

#include <cstddef>
#include <cstdint>

enum : size_t { PL_SHA256_DIGEST_SIZE = 32 };

struct sha256_ctx {
    uint64_t count; // bits
    uint32_t state[8];
    uint32_t fill; // bytes in the buffer
    uint8_t buffer[64];
};

void pl_sha256_init(sha256_ctx *ctx) noexcept;
void pl_sha256_update(sha256_ctx *ctx, const void *data, size_t len) noexcept;
void pl_sha256_final(sha256_ctx *ctx, uint8_t *digest) noexcept;
// Text form of the context; 0, or -1 and out "" when it does not fit in size bytes.
int pl_sha256_get_ctx(const sha256_ctx *ctx, char *out, size_t size) noexcept;
// Restores a text of pl_sha256_get_ctx; -1 and the context unchanged for a bad text.
int pl_sha256_set_ctx(sha256_ctx *ctx, const char *text) noexcept;
void pl_sha256(const void *data, size_t len, uint8_t *digest) noexcept;
