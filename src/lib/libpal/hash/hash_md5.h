// MD5 digest with an incremental context that can be saved as text and resumed.
#pragma once

#include <cstddef>
#include <cstdint>

enum : size_t { PL_MD5_DIGEST_SIZE = 16 };

struct md5_ctx {
    uint32_t state[4];
    uint32_t count[2]; // bits, low word first
    uint8_t buffer[64];
};

void pl_md5_init(md5_ctx *ctx) noexcept;
void pl_md5_update(md5_ctx *ctx, const void *data, size_t len) noexcept;
void pl_md5_final(md5_ctx *ctx, uint8_t *digest) noexcept;
// Text form of the context; 0, or -1 and out "" when it does not fit in size bytes.
int pl_md5_get_ctx(const md5_ctx *ctx, char *out, size_t size) noexcept;
// Restores a text of pl_md5_get_ctx; -1 and the context unchanged for a bad text.
int pl_md5_set_ctx(md5_ctx *ctx, const char *text) noexcept;
void pl_md5(const void *data, size_t len, uint8_t *digest) noexcept;

// MD5 of the text's bytes as 32 lower-case hexadecimal characters (out holds 33); an empty
// text gives an empty result. Returns out.
char *pl_md5_hex(const char *text, char *out) noexcept;
// MD5 of a whole file; 0 or -1 (open, allocation or read failure).
int pl_md5_file(const char *path, uint8_t *digest) noexcept;
// The same as 32 hexadecimal characters into out (33 bytes); out is emptied first.
int pl_md5_file_hex(const char *path, char *out) noexcept;
