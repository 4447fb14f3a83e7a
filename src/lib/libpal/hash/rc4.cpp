// RC4's key schedule and keystream.

#include "libpal/hash/rc4.h"

#include <utility>

#include "libpal/os/pl_assert.h"

// Starts from the identity permutation. At each position i, j accumulates perm[i] plus key byte i
// mod key_len, and the two entries are swapped; a 5-byte key restarts at its byte 0 when i is 5.
void rc4_init(rc4_state *state, const void *key, size_t key_len) noexcept {
    pl_assert(state != nullptr);
    pl_assert(key != nullptr && key_len >= 1);
    const uint8_t *k = static_cast<const uint8_t *>(key);
    for (int i = 0; i < 256; i++)
        state->perm[i] = (uint8_t)i;
    uint8_t j = 0;
    for (int i = 0; i < 256; i++) {
        j = (uint8_t)(j + state->perm[i] + k[(size_t)i % key_len]);
        std::swap(state->perm[i], state->perm[j]);
    }
    state->x = 0;
    state->y = 0;
}

void rc4_crypt(rc4_state *state, const void *in, void *out, size_t len) noexcept {
    chk_assert_void(state != nullptr && (len == 0 || (in && out)));
    const uint8_t *src = static_cast<const uint8_t *>(in);
    uint8_t *dst = static_cast<uint8_t *>(out);
    uint8_t *s = state->perm;
    uint8_t i = 0, j = 0;
    for (size_t n = 0; n < len; n++) {
        i = (uint8_t)(i + 1);
        j = (uint8_t)(j + s[i]);
        std::swap(s[i], s[j]);
        // Each output byte is the input XORed with s[(s[i] + s[j]) mod 256]. Applying this to a
        // state in the same condition as before restores the input.
        dst[n] = src[n] ^ s[(uint8_t)(s[i] + s[j])];
    }
}
