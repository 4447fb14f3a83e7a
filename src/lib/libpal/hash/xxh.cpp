// XXH3 128-bit hashing on the inlined xxHash library; its state is saved as text without the
// secret pointer and accepted back only when its values fit a fresh state.

#include "libpal/hash/xxh.h"

#include <cstddef>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "liblog/log2.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_hex.h"

namespace {

static_assert(sizeof(XXH3_state_t) == PL_XXH3_STATE_SIZE, "xxHash state layout changed");
static_assert(offsetof(XXH3_state_t, extSecret) == 568, "xxHash state layout changed");

XXH3_state_t *st(pl_xxh3_state *s) {
    return reinterpret_cast<XXH3_state_t *>(s);
}
const XXH3_state_t *st(const pl_xxh3_state *s) {
    return reinterpret_cast<const XXH3_state_t *>(s);
}

} // namespace

pl_xxh3_state *pl_xxh3_128_new() noexcept {
    XXH3_state_t *s = XXH3_createState();
    if (!s) return nullptr;
    memset(s, 0, sizeof(*s));
    XXH3_128bits_reset(s);
    return reinterpret_cast<pl_xxh3_state *>(s);
}

void pl_xxh3_128_free(pl_xxh3_state *state) noexcept {
    if (state) XXH3_freeState(st(state));
}

void pl_xxh3_128_update(pl_xxh3_state *state, const void *data, size_t len) noexcept {
    chk_assert_void(state != nullptr);
    if (len == 0 || !data) return;
    XXH3_128bits_update(st(state), data, len);
}

void pl_xxh3_128_final(pl_xxh3_state *state, uint8_t digest16[16]) noexcept {
    chk_assert_void(state != nullptr && digest16 != nullptr);
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, XXH3_128bits_digest(st(state)));
    memcpy(digest16, c.digest, 16);
}

int pl_xxh3_128_get_ctx(const pl_xxh3_state *state, char *out, size_t size) noexcept {
    chk_assert(state != nullptr, -1);
    // The secret pointer only means something in this process: it is not saved.
    XXH3_state_t copy;
    memcpy(&copy, st(state), sizeof(copy));
    copy.extSecret = nullptr;
    if (!out || str_bin_encode_hex(&copy, (ssize_t)sizeof(copy), out, size) < 0) {
        log_err("pal", "str_bin_encode_hex failed\n");
        if (out && size) out[0] = '\0';
        return -1;
    }
    return 0;
}

int pl_xxh3_128_set_ctx(pl_xxh3_state *state, const char *text) noexcept {
    chk_assert(state != nullptr, -1);
    XXH3_state_t in;
    if (!text || strlen(text) != 2 * sizeof(in) ||
        str_hex_decode_bin(text, false, &in, sizeof(in)) != (ssize_t)sizeof(in)) {
        log_err("pal", "str_hex_decode_bin failed\n");
        return -1;
    }
    // Build on a freshly reset state so that the library's own secret and limits are used,
    // and accept only hashing-state values that this state can hold.
    XXH3_state_t fresh;
    memset(&fresh, 0, sizeof(fresh));
    XXH3_128bits_reset(&fresh);
    if (in.bufferedSize > XXH3_INTERNALBUFFER_SIZE || in.useSeed != 0 || in.seed != 0 ||
        in.nbStripesPerBlock != fresh.nbStripesPerBlock || in.secretLimit != fresh.secretLimit ||
        in.nbStripesSoFar >= fresh.nbStripesPerBlock || in.totalLen < in.bufferedSize ||
        (in.totalLen <= XXH3_INTERNALBUFFER_SIZE && in.totalLen != in.bufferedSize)) {
        log_err("pal", "xxh3 state text out of range\n");
        return -1;
    }
    memcpy(fresh.acc, in.acc, sizeof(fresh.acc));
    memcpy(fresh.buffer, in.buffer, sizeof(fresh.buffer));
    fresh.bufferedSize = in.bufferedSize;
    fresh.nbStripesSoFar = in.nbStripesSoFar;
    fresh.totalLen = in.totalLen;
    memcpy(st(state), &fresh, sizeof(fresh));
    return 0;
}

void pl_xxh3_128(const void *data, size_t len, uint8_t digest16[16]) noexcept {
    chk_assert_void(digest16 != nullptr);
    if (!data) len = 0;
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, XXH3_128bits(data ? data : "", len));
    memcpy(digest16, c.digest, 16);
}
