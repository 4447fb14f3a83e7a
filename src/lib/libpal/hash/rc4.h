// RC4 stream cipher: scrambles binary log packets and recoverable password copies.
#pragma once

#include <cstddef>
#include <cstdint>

struct rc4_state {
    uint8_t perm[256];
    uint32_t x;
    uint32_t y;
};

// Key schedule; key_len must be at least 1.
void rc4_init(rc4_state *state, const void *key, size_t key_len) noexcept;
// out = in XOR keystream (in and out may be the same). Every call restarts both indexes at 0
// while the permutation carries over: one init and one crypt are exactly standard RC4.
void rc4_crypt(rc4_state *state, const void *in, void *out, size_t len) noexcept;
