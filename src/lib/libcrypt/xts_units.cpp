// XTS over 512-byte units: the tweak of a unit number, multiplied by the primitive element for
// each block of the unit, around the AES block transforms.

#include "libcrypt/xts_units.h"

#include <cstring>

#include <mbedtls/platform_util.h>

namespace {

// T times the primitive element of GF(2^128), T read as a little-endian 128-bit number.
void gf_mul_alpha(uint8_t t[AES_BLOCK_SIZE]) {
    uint8_t carry = 0;
    for (size_t i = 0; i < AES_BLOCK_SIZE; i++) {
        uint8_t next = t[i] >> 7;
        t[i] = (uint8_t)((t[i] << 1) | carry);
        carry = next;
    }
    if (carry) t[0] ^= 0x87;
}

void xor_block(uint8_t *b, const uint8_t *t) {
    for (size_t i = 0; i < AES_BLOCK_SIZE; i++)
        b[i] ^= t[i];
}

int xts_units(uint8_t *buf, uint64_t len, uint64_t unit, uint32_t first_block,
              const aes_schedule *data_key, const aes_schedule *tweak_key, int32_t type, bool enc) {
    if (type != CIPHER_TYPE_AES256_XTS || !buf || !data_key || !tweak_key) return 0;
    uint64_t blocks = len / AES_BLOCK_SIZE;
    uint8_t t[AES_BLOCK_SIZE];
    uint64_t b = 0;
    uint32_t skip = first_block < XTS_BLOCKS_PER_UNIT ? first_block : 0;
    while (b < blocks) {
        xts_unit_tweak(unit, t);
        aes_block_enc(t, t, tweak_key);
        for (uint32_t j = 0; j < XTS_BLOCKS_PER_UNIT && b < blocks; j++) {
            if (j >= skip) {
                uint8_t *p = buf + b * AES_BLOCK_SIZE;
                xor_block(p, t);
                if (enc)
                    aes_block_enc(p, p, data_key);
                else
                    aes_block_dec(p, p, data_key);
                xor_block(p, t);
                b++;
            }
            gf_mul_alpha(t);
        }
        skip = 0; // first_block applies to the first unit only
        unit++;
    }
    mbedtls_platform_zeroize(t, sizeof(t));
    return 0;
}

} // namespace

void xts_unit_tweak(uint64_t unit, uint8_t out[AES_BLOCK_SIZE]) noexcept {
    for (size_t i = 0; i < 8; i++)
        out[i] = (uint8_t)(unit >> (8 * i));
    memset(out + 8, 0, AES_BLOCK_SIZE - 8);
}

int xts_encrypt_units(uint8_t *buf, uint64_t len, uint64_t unit, uint32_t first_block,
                      const aes_schedule *data_key, const aes_schedule *tweak_key,
                      int32_t type) noexcept {
    return xts_units(buf, len, unit, first_block, data_key, tweak_key, type, true);
}

int xts_decrypt_units(uint8_t *buf, uint64_t len, uint64_t unit, uint32_t first_block,
                      const aes_schedule *data_key, const aes_schedule *tweak_key,
                      int32_t type) noexcept {
    return xts_units(buf, len, unit, first_block, data_key, tweak_key, type, false);
}
