// One-block AES on mbed TLS's AES context: key schedules for encryption and decryption and the
// single-block transforms the XTS units are built from.

#include "libcrypt/aes_core.h"

#include <cstring>

#include <mbedtls/platform_util.h>

namespace {

// Key size in bits for a size given in bytes or bits; 0 when unsupported.
uint32_t key_bits(uint32_t key_size) {
    switch (key_size) {
    case 16:
    case 128:
        return 128;
    case 24:
    case 192:
        return 192;
    case 32:
    case 256:
        return 256;
    default:
        return 0;
    }
}

int expand(const uint8_t *key, uint32_t key_size, aes_schedule *s, bool dec) {
    uint32_t bits = key_bits(key_size);
    if (!key || !s || bits == 0) return 1;
    aes_schedule_wipe(s);
    int rc = dec ? mbedtls_aes_setkey_dec(&s->ctx, key, bits)
                 : mbedtls_aes_setkey_enc(&s->ctx, key, bits);
    if (rc != 0) {
        aes_schedule_wipe(s);
        return 1;
    }
    s->rounds = bits / 32 + 6;
    s->decrypt = dec ? 1 : 0;
    return 0;
}

// mbed TLS takes the context as non-const but only reads it while transforming a block.
void crypt(const aes_schedule *s, int mode, const uint8_t *in, uint8_t *out) {
    mbedtls_aes_crypt_ecb(const_cast<mbedtls_aes_context *>(&s->ctx), mode, in, out);
}

} // namespace

void aes_schedule_init(aes_schedule *s) noexcept {
    if (!s) return;
    mbedtls_aes_init(&s->ctx);
    s->rounds = 0;
    s->decrypt = 0;
}

void aes_schedule_wipe(aes_schedule *s) noexcept {
    if (!s) return;
    mbedtls_aes_free(&s->ctx); // zeroizes the round keys
    aes_schedule_init(s);
}

int aes_key_expand_enc(const uint8_t *key, uint32_t key_size, aes_schedule *s) noexcept {
    return expand(key, key_size, s, false);
}

int aes_key_expand_dec(const uint8_t *key, uint32_t key_size, aes_schedule *s) noexcept {
    return expand(key, key_size, s, true);
}

void aes_block_enc(const uint8_t *in, uint8_t *out, const aes_schedule *s) noexcept {
    crypt(s, MBEDTLS_AES_ENCRYPT, in, out);
}

void aes_block_dec(const uint8_t *in, uint8_t *out, const aes_schedule *s) noexcept {
    crypt(s, MBEDTLS_AES_DECRYPT, in, out);
}

void cipher_aes_encrypt_block(int32_t type, uint8_t *block, const aes_schedule *s) noexcept {
    if (type == CIPHER_TYPE_AES256_XTS) aes_block_enc(block, block, s);
}

void cipher_aes_decrypt_block(int32_t type, uint8_t *block, const aes_schedule *s) noexcept {
    if (type == CIPHER_TYPE_AES256_XTS) aes_block_dec(block, block, s);
}

void cipher_aes_encrypt_blocks(int32_t type, uint8_t *blocks, size_t n,
                               const aes_schedule *s) noexcept {
    for (size_t i = 0; i < n; i++)
        cipher_aes_encrypt_block(type, blocks + i * AES_BLOCK_SIZE, s);
}

void cipher_aes_decrypt_blocks(int32_t type, uint8_t *blocks, size_t n,
                               const aes_schedule *s) noexcept {
    for (size_t i = 0; i < n; i++)
        cipher_aes_decrypt_block(type, blocks + i * AES_BLOCK_SIZE, s);
}
