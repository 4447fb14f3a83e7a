// The XTS construction of IEEE 1619 over 512-byte data units, with the data key and the tweak
// key given separately.
#pragma once

#include <cstdint>

#include "libcrypt/aes_core.h"

constexpr uint32_t XTS_UNIT_SIZE = 512;
constexpr uint32_t XTS_BLOCKS_PER_UNIT = XTS_UNIT_SIZE / AES_BLOCK_SIZE;

// Enciphers len bytes of buf in place, unit by unit from unit number `unit`, starting inside the
// first unit at block first_block (0-31; blocks before it are skipped but advance the tweak).
// Bytes of a trailing partial block stay as they are. data_key is an encryption schedule for
// xts_encrypt_units and a decryption schedule for xts_decrypt_units; tweak_key is always an
// encryption schedule. Types other than CIPHER_TYPE_AES256_XTS leave buf alone. Result 0.
int xts_encrypt_units(uint8_t *buf, uint64_t len, uint64_t unit, uint32_t first_block,
                      const aes_schedule *data_key, const aes_schedule *tweak_key,
                      int32_t type) noexcept;
int xts_decrypt_units(uint8_t *buf, uint64_t len, uint64_t unit, uint32_t first_block,
                      const aes_schedule *data_key, const aes_schedule *tweak_key,
                      int32_t type) noexcept;

// The 16-byte tweak input of a unit: its number little-endian in bytes 0-7, zero after.
void xts_unit_tweak(uint64_t unit, uint8_t out[AES_BLOCK_SIZE]) noexcept;
