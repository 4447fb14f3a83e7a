// One-block AES (FIPS-197) over mbed TLS: key schedules and block transforms.
#pragma once

#include <cstddef>
#include <cstdint>

#include <mbedtls/aes.h>

// Cipher types of the sector cipher and the block helpers.
enum : int32_t {
    CIPHER_TYPE_AES256_XTS = 1, // AES-256 in the XTS construction; the only type
};

constexpr size_t AES_BLOCK_SIZE = 16;

// An expanded key for one direction. It holds a pointer into itself, so it must not be copied
// or moved once expanded; aes_schedule_wipe clears it.
struct aes_schedule {
    mbedtls_aes_context ctx;
    uint32_t rounds; // 10, 12 or 14; 0 when not expanded
    uint8_t decrypt; // 1 for the inverse cipher's schedule
};

void aes_schedule_init(aes_schedule *s) noexcept;
void aes_schedule_wipe(aes_schedule *s) noexcept;

// key_size is 16, 24 or 32 bytes, or 128, 192 or 256 bits: 0; any other size: 1, no schedule.
int aes_key_expand_enc(const uint8_t *key, uint32_t key_size, aes_schedule *s) noexcept;
int aes_key_expand_dec(const uint8_t *key, uint32_t key_size, aes_schedule *s) noexcept;

// One 16-byte block; in and out may be the same block.
void aes_block_enc(const uint8_t *in, uint8_t *out, const aes_schedule *s) noexcept;
void aes_block_dec(const uint8_t *in, uint8_t *out, const aes_schedule *s) noexcept;

// In place, for type CIPHER_TYPE_AES256_XTS only; other types leave the data as it is.
void cipher_aes_encrypt_block(int32_t type, uint8_t *block, const aes_schedule *s) noexcept;
void cipher_aes_decrypt_block(int32_t type, uint8_t *block, const aes_schedule *s) noexcept;
void cipher_aes_encrypt_blocks(int32_t type, uint8_t *blocks, size_t n,
                               const aes_schedule *s) noexcept;
void cipher_aes_decrypt_blocks(int32_t type, uint8_t *blocks, size_t n,
                               const aes_schedule *s) noexcept;
