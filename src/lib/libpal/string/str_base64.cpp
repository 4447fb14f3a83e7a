// Base64 encoding in both alphabets and decoding of either, into caller buffers that always
// end in a NUL.

#include "libpal/string/str_base64.h"

#include <cstring>

#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_safe.h"

namespace {

// The two alphabets differ only in their last two characters; a 6-bit value is the index into
// either table.
constexpr char alpha_std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char alpha_url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of a character of either alphabet; -1 for others.
constexpr int8_t decode_value(char c) {
    // Characters of both alphabets map here, so one decoder reads standard and URL-safe text, even
    // mixed in one string.
    if (c >= 'A' && c <= 'Z') return (int8_t)(c - 'A');
    if (c >= 'a' && c <= 'z') return (int8_t)(c - 'a' + 26);
    if (c >= '0' && c <= '9') return (int8_t)(c - '0' + 52);
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

} // namespace

int str_base64_encode_imp(const void *in, size_t len, char *out, size_t out_size,
                          bool url) noexcept {
    const void *ib = in;
    char *ob = out;
    size_t on = out_size;
    uint64_t n = len; // the check reads the length as the 32-bit design did
    chk_assert(ib && ob && !(n >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(n)), -1);
    const char *alpha = url ? alpha_url : alpha_std;
    const auto *p = static_cast<const uint8_t *>(in);
    size_t w = 0;
    uint32_t acc = 0;
    int bits = 0;
    // Each input byte adds 8 bits to the accumulator, and every complete 6-bit group is emitted
    // from the top; for example "Ma" (0x4D 0x61) gives 19 and 22 here, so "TW", with 4 bits left
    // over.
    for (size_t i = 0; i < len; i++) {
        acc = (acc << 8) | p[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out[w++] = alpha[(acc >> bits) & 0x3f];
        }
    }
    // The leftover 2 or 4 bits are shifted up and filled with zeros; in the "Ma" example 4 bits
    // become value 4, so "TWE".
    if (bits > 0) out[w++] = alpha[(acc << (6 - bits)) & 0x3f];
    // Padding runs to a multiple of four, so "Ma" ends as "TWE=" (or "TWE," in the URL form).
    while (w % 4)
        out[w++] = url ? ',' : '=';
    out[w] = 0;
    return (int)w;
}

int str_base64_encode(const void *in, size_t len, char *out, size_t out_size) noexcept {
    return str_base64_encode_imp(in, len, out, out_size, false);
}

int str_base64_encode_url(const void *in, size_t len, char *out, size_t out_size) noexcept {
    return str_base64_encode_imp(in, len, out, out_size, true);
}

char *str_base64_encode_buf_imp(char *out, const char *text, size_t out_size, bool url) noexcept {
    // Emptying out first means every failure path leaves "" behind.
    if (out && out_size) out[0] = 0;
    // The NUL is counted as data, so decoding gives back a terminated string.
    size_t n = text ? strlen(text) + 1 : 0;
    if (!text || str_base64_encode_imp(text, n, out, out_size, url) < 0) {
        // The text may be a credential: only its length is logged.
        log_err("pal", "str_base64_encode len=%zu failed\n", n);
        pl_dump_stack();
        if (out && out_size) out[0] = 0;
    }
    return out;
}

char *str_base64_encode_str(const char *text, char *out, size_t out_size) noexcept {
    return str_base64_encode_buf_imp(out, text, out_size, false);
}

char *str_base64_encode_str_url(const char *text, char *out, size_t out_size) noexcept {
    return str_base64_encode_buf_imp(out, text, out_size, true);
}

namespace {

char *encode_dup(const void *in, size_t len, bool url) {
    // This limit matches the one in str_base64_encode_imp, so the size computed below cannot wrap.
    if (len >= UINT32_MAX / 4) return nullptr;
    size_t size = PL_BASE64_ENCODE_LEN(len);
    char *out = static_cast<char *>(os_malloc0(size));
    if (!out) return nullptr;
    if (str_base64_encode_imp(in, len, out, size, url) < 0) {
        os_free(out);
        return nullptr;
    }
    return out;
}

} // namespace

char *str_base64_encode_dup(const void *in, size_t len) noexcept {
    return encode_dup(in, len, false);
}

char *str_base64_encode_dup_url(const void *in, size_t len) noexcept {
    return encode_dup(in, len, true);
}

char *str_base64_encode_text(const char *text, char *out, size_t out_size) noexcept {
    str_safecopy(out, out_size, "");
    if (!text) return out;
    size_t n = strlen(text);
    // Groups of three bytes encode independently to four characters, so concatenating the quads
    // gives the same text as one encoding; only a final group of one or two bytes gets padding.
    for (size_t i = 0; i < n; i += 3) {
        char quad[5];
        str_base64_encode_imp(text + i, n - i < 3 ? n - i : 3, quad, sizeof(quad), false);
        if (str_safecat(out, out_size, quad) != 0) break;
    }
    return out;
}

int str_base64_decode(const char *text, void *out, size_t out_size) noexcept {
    const char *ib = text;
    void *ob = out;
    chk_assert(ib && ob, -1);
    auto *o = static_cast<uint8_t *>(out);
    size_t w = 0;
    uint32_t acc = 0;
    int bits = 0;
    // Decoding stops at the first padding character of either form or at the NUL; anything after
    // the padding is ignored.
    for (const char *p = text; *p && *p != ',' && *p != '='; p++) {
        int v = decode_value(*p);
        if (v < 0) {
            unsigned c = (unsigned char)*p;
            log_err("pal", "invalid chr=0x%x [%c]\n", c, (c >= 0x20 && c < 0x7f) ? (char)c : '?');
            pl_dump_stack();
            return -1;
        }
        // Every character but the first of a group of four completes a byte.
        acc = (acc << 6) | (uint32_t)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // On overflow, -1 is returned with the bytes decoded so far already written to out.
            if (w >= out_size) return -1;
            o[w++] = (uint8_t)(acc >> bits);
            // Only the bits not yet used stay in the accumulator, so it holds at most 12 bits and
            // cannot overflow.
            acc &= (1u << bits) - 1;
        }
    }
    // When the bytes fill out exactly, no NUL is written.
    if (w < out_size) o[w] = 0;
    return (int)w;
}

void *str_base64_decode_alloc(const char *text, size_t *len) noexcept {
    const char *ib = text;
    size_t *on = len;
    pl_assert(ib != NULL);
    pl_assert(on != NULL);
    // Four characters decode to at most three bytes, so strlen + 1 always leaves room for the
    // bytes and their NUL.
    size_t size = strlen(text) + 1;
    void *out = os_malloc0(size);
    if (!out) return nullptr;
    int n = str_base64_decode(text, out, size);
    if (n < 0) {
        os_free(out);
        return nullptr;
    }
    *len = (size_t)n;
    return out;
}

char *str_base64_decode_buf(const char *text, char *out, size_t out_size) noexcept {
    if (!out || out_size == 0) return out;
    out[0] = 0;
    // One byte is kept for the NUL, so the result is always a terminated text.
    int n = text ? str_base64_decode(text, out, out_size - 1) : -1;
    if (n < 0) {
        // Encoded credentials are as secret as plain ones: only the length is logged.
        log_err("pal", "str_base64_decode len=%zu failed\n", text ? strlen(text) : (size_t)0);
        pl_dump_stack();
        out[0] = 0;
        return out;
    }
    // n is at most out_size - 1 here, so the NUL stays inside out.
    out[n] = 0;
    return out;
}
