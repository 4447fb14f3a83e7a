// SM3 digest with an incremental context that can be saved as text and resumed.
#pragma once

#include <cstddef>
#include <cstdint>

enum : size_t { PL_SM3_DIGEST_SIZE = 32 };

struct sm3_ctx {
    uint32_t count[2]; // bytes, low word first
    uint32_t state[8];
    uint8_t buffer[64];
};

void pl_sm3_init(sm3_ctx *ctx) noexcept;
void pl_sm3_update(sm3_ctx *ctx, const void *data, size_t len) noexcept;
void pl_sm3_final(sm3_ctx *ctx, uint8_t *digest) noexcept;
// Text form of the context; 0, or -1 and out "" when it does not fit in size bytes.
int pl_sm3_get_ctx(const sm3_ctx *ctx, char *out, size_t size) noexcept;
// Restores a text of pl_sm3_get_ctx; -1 and the context unchanged for a bad text.
int pl_sm3_set_ctx(sm3_ctx *ctx, const char *text) noexcept;
void pl_sm3(const void *data, size_t len, uint8_t *digest) noexcept;
