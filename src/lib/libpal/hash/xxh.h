// XXH3 128-bit hashing over the xxHash library, with a state that can be saved as text and
// resumed in another process.
#pragma once

#include <cstddef>
#include <cstdint>

// The library's streaming state (576 bytes), opaque here.
struct pl_xxh3_state;

enum : size_t {
    PL_XXH3_STATE_SIZE = 576,
    PL_XXH3_CTX_TEXT_SIZE = 2 * PL_XXH3_STATE_SIZE + 1, // text and its NUL
};

// New state reset for 128-bit hashing with seed 0, or NULL.
pl_xxh3_state *pl_xxh3_128_new() noexcept;
void pl_xxh3_128_free(pl_xxh3_state *state) noexcept;
void pl_xxh3_128_update(pl_xxh3_state *state, const void *data, size_t len) noexcept;
// Canonical form: the high 64 bits first, each half big-endian.
void pl_xxh3_128_final(pl_xxh3_state *state, uint8_t digest16[16]) noexcept;
// 1152 hexadecimal characters of the state bytes; the slot of the library's secret pointer is
// written as zeros. -1 when out is too small.
int pl_xxh3_128_get_ctx(const pl_xxh3_state *state, char *out, size_t size) noexcept;
// Rebuilds the state from a text of pl_xxh3_128_get_ctx on a freshly reset state; -1 and the
// state unchanged for a bad text.
int pl_xxh3_128_set_ctx(pl_xxh3_state *state, const char *text) noexcept;
void pl_xxh3_128(const void *data, size_t len, uint8_t digest16[16]) noexcept;
