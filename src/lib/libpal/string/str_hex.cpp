// Bytes written as hex text, and hex texts decoded (plain, with separators, or with '?'
// wildcards), through a digit table built at compile time.

#include "libpal/string/str_hex.h"

#include <array>
#include <cstring>

#include "libpal/env/os_mem.h"

namespace {

// Built at compile time: no first-use race between threads.
constexpr std::array<int8_t, 256> hex_table = [] {
    // Every byte that is not a hex digit maps to -1.
    std::array<int8_t, 256> t{};
    for (auto &v : t)
        v = -1;
    for (int c = '0'; c <= '9'; c++)
        t[c] = (int8_t)(c - '0');
    for (int c = 'a'; c <= 'f'; c++)
        t[c] = (int8_t)(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; c++)
        t[c] = (int8_t)(c - 'A' + 10);
    return t;
}();

constexpr char digits[] = "0123456789abcdef";

int hv(char c) {
    return hex_table[(unsigned char)c];
}

// Byte of the two digits at p, or -1.
int pair_value(const char *p) {
    // p[1] is read only when p[0] is a digit, so a NUL at p[0] never leads past the text. A NUL at
    // p[1] gives -1.
    int hi = hv(p[0]);
    if (hi < 0) return -1;
    int lo = hv(p[1]);
    return lo < 0 ? -1 : hi * 16 + lo;
}

// Writes 2*len lower-case digits plus a NUL, so out needs 2*len + 1 bytes.
void encode(const uint8_t *p, size_t len, char *out) {
    for (size_t i = 0; i < len; i++) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    out[2 * len] = 0;
}

} // namespace

int pl_hex_value(int ch) noexcept {
    return hex_table[(unsigned char)ch];
}

bool str_bin_encode_hex_buf(const void *data, size_t len, char *out, size_t out_size) noexcept {
    if (!out || out_size == 0) return false;
    // The len limit keeps 2*len from overflowing. out_size must be at least 2*len + 1; for
    // example, 3 bytes need 7.
    if (!data || len > SIZE_MAX / 4 || out_size <= 2 * len) {
        out[0] = 0;
        return false;
    }
    encode(static_cast<const uint8_t *>(data), len, out);
    return true;
}

ssize_t str_bin_encode_hex(const void *data, ssize_t len, char *out, size_t out_size) noexcept {
    if (!data) return -1;
    // A negative len means data is a NUL-terminated text.
    size_t n = len < 0 ? strlen(static_cast<const char *>(data)) : (size_t)len;
    // With no buffer, the size needed including the NUL is returned; otherwise the digit count
    // without the NUL.
    if (!out) return (ssize_t)(2 * n + 1);
    if (out_size <= 2 * n) return -1;
    encode(static_cast<const uint8_t *>(data), n, out);
    return (ssize_t)(2 * n);
}

char *str_bin_encode_hex_dup(const void *data, ssize_t len) noexcept {
    if (!data) return nullptr;
    size_t n = len < 0 ? strlen(static_cast<const char *>(data)) : (size_t)len;
    char *out = static_cast<char *>(os_malloc(2 * n + 1));
    if (out) encode(static_cast<const uint8_t *>(data), n, out);
    return out;
}

char *str_text_encode_hex_dup(const char *text) noexcept {
    return str_bin_encode_hex_dup(text, -1);
}

ssize_t str_hex_decode_bin(const char *hex, bool add_nul, void *out, size_t out_size) noexcept {
    if (!hex) return -1;
    size_t n = strlen(hex);
    // An odd number of digits cannot form whole bytes.
    if (n % 2) return -1;
    size_t need = n / 2 + (add_nul ? 1 : 0);
    // For example, "4142" with add_nul needs 3 bytes: it writes 0x41, 0x42 and 0, and returns 2.
    if (!out) return (ssize_t)need;
    if (out_size < need) return -1;
    auto *o = static_cast<uint8_t *>(out);
    for (size_t i = 0; i < n / 2; i++) {
        int v = pair_value(hex + 2 * i);
        if (v < 0) return -1;
        o[i] = (uint8_t)v;
    }
    if (add_nul) o[n / 2] = 0;
    return (ssize_t)(n / 2);
}

void *str_hex_decode_dup(const char *hex, size_t *len) noexcept {
    // Two passes: the first measures, the second decodes. The trailing NUL lets the result be read
    // as a text.
    ssize_t need = str_hex_decode_bin(hex, true, nullptr, 0);
    if (need < 0) return nullptr;
    void *out = os_malloc((size_t)need);
    if (!out) return nullptr;
    ssize_t n = str_hex_decode_bin(hex, true, out, (size_t)need);
    if (n < 0) {
        os_free(out);
        return nullptr;
    }
    if (len) *len = (size_t)n;
    return out;
}

void *str_hex_decode_dup_clean(char *hex, size_t *len) noexcept {
    if (!hex) return nullptr;
    size_t w = 0;
    // The caller's text is rewritten with spaces, tabs and line breaks removed, so "41 42\n"
    // becomes "4142".
    for (size_t r = 0; hex[r]; r++)
        if (!strchr(" \t\r\n", hex[r])) hex[w++] = hex[r];
    hex[w] = 0;
    return str_hex_decode_dup(hex, len);
}

char *str_hex_decode_str(const char *hex) noexcept {
    return static_cast<char *>(str_hex_decode_dup(hex, nullptr));
}

char *str_hex_decode_swap_pairs(const char *hex, bool raw) noexcept {
    size_t n = 0;
    char *s = static_cast<char *>(str_hex_decode_dup(hex, &n));
    if (!s) return nullptr;
    // The decoded text is read as a text: it ends at its first NUL.
    size_t len = strnlen(s, n);
    // The decoded text must have an even, non-zero length. raw returns it after only this check.
    if (len == 0 || len % 2) {
        os_free(s);
        return nullptr;
    }
    if (raw) return s;
    // Each pair must be two decimal digits, and the two are swapped: "2143" becomes "1234".
    for (size_t i = 0; i < len; i += 2) {
        if (s[i] < '0' || s[i] > '9' || s[i + 1] < '0' || s[i + 1] > '9') {
            os_free(s);
            return nullptr;
        }
        char t = s[i];
        s[i] = s[i + 1];
        s[i + 1] = t;
    }
    return s;
}

bool str_hex_to_bin(const char *hex, size_t count, void *out, size_t out_size,
                    size_t *nbytes) noexcept {
    if (!hex || !out) return false;
    auto *o = static_cast<uint8_t *>(out);
    size_t w = 0;
    // Only whole pairs within count are decoded. An odd count still writes those bytes but returns
    // false.
    for (size_t i = 0; i + 2 <= count; i += 2) {
        int v = pair_value(hex + i);
        if (v < 0 || w >= out_size) return false;
        o[w++] = (uint8_t)v;
    }
    if (nbytes) *nbytes = w;
    return count % 2 == 0;
}

ssize_t str_hex_decode_seps(const char *text, size_t len, void *out, size_t out_size) noexcept {
    if (!text || !out || len < 2 || len / 3 >= out_size) return -1;
    auto *o = static_cast<uint8_t *>(out);
    size_t w = 0;
    for (size_t i = 0; i < len;) {
        // The text[i] test is needed because strchr also matches the NUL terminator. Separators
        // may appear anywhere, so "01:02:03" gives 3 bytes.
        if (strchr(" -.:_", text[i]) && text[i]) {
            i++;
            continue;
        }
        // A digit in the last position cannot form a pair.
        if (i + 1 >= len) return -1;
        int v = pair_value(text + i);
        if (v < 0 || w >= out_size) return -1;
        o[w++] = (uint8_t)v;
        i += 2;
    }
    return (ssize_t)w;
}

// Returns 0 on success and 1 on a bad digit. NULL arguments return 0.
int str_hex_decode_sep(const char *text, char sep, void *out) noexcept {
    if (!text || !out) return 0;
    auto *o = static_cast<uint8_t *>(out);
    const char *p = text;
    while (*p) {
        int v = pair_value(p);
        if (v < 0) return 1;
        *o++ = (uint8_t)v;
        p += 2;
        if (*p == 0) break;
        // A separator after a pair is optional, so with ':' both "aa:bb" and "aabb" give the two
        // bytes 0xaa and 0xbb.
        if (sep && *p == sep) {
            p++;
            if (*p == 0) return 1; // a separator must be followed by a pair
        }
    }
    return 0;
}

ssize_t str_hex_pattern_decode(const char *pattern, void *bytes, char *mask) noexcept {
    if (!pattern) return -1;
    auto *b = static_cast<uint8_t *>(bytes);
    ssize_t n = 0;
    for (const char *p = pattern; *p;) {
        uint8_t v = 0;
        char m;
        if (*p == '?') {
            m = '?';
            p++;
        } else {
            int x = pair_value(p);
            if (x < 0) return -1;
            v = (uint8_t)x;
            m = '_';
            p += 2;
        }
        // NULL bytes or mask means the pattern is only counted.
        if (b) b[n] = v;
        if (mask) mask[n] = m;
        n++;
    }
    return n;
}

int str_hex_pattern_decode_dup(const char *pattern, uint8_t **bytes, size_t *count,
                               char **mask) noexcept {
    ssize_t n = str_hex_pattern_decode(pattern, nullptr, nullptr);
    if (n < 0 || !bytes || !mask) return -1;
    // n + 1 zeroed bytes make the mask a NUL-terminated text.
    auto *b = static_cast<uint8_t *>(os_malloc0((size_t)n + 1));
    auto *m = static_cast<char *>(os_malloc0((size_t)n + 1));
    if (!b || !m) {
        os_free(b);
        os_free(m);
        return -1;
    }
    str_hex_pattern_decode(pattern, b, m);
    *bytes = b;
    *mask = m;
    if (count) *count = (size_t)n;
    return 0;
}
