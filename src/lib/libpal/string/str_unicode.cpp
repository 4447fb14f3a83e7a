// Code points read from and written in UTF-8, UTF-16 and UTF-32, and the conversions built on
// them, measured first and then written into caller buffers.

#include "libpal/string/str_unicode.h"

#include <cerrno>
#include <cstring>

namespace {

// Stands in for any unit or sequence that is invalid.
constexpr uint32_t replacement = 0xFFFD;

// Reads one code point from p (n bytes left); the bytes used to *used, 0 when the input
// ends inside a character.
uint32_t read_cp(const uint8_t *p, size_t n, int code, size_t *used) {
    *used = 0;
    switch (code) {
    case PL_UCS_UTF16BE:
    case PL_UCS_UTF16LE: {
        if (n < 2) return 0;
        // Reads one 16-bit unit at byte offset i in the chosen byte order.
        auto unit = [&](size_t i) -> uint32_t {
            return code == PL_UCS_UTF16LE ? (uint32_t)(p[i] | p[i + 1] << 8)
                                          : (uint32_t)(p[i] << 8 | p[i + 1]);
        };
        uint32_t u = unit(0);
        *used = 2;
        if (u >= 0xD800 && u < 0xDC00) {
            if (n < 4) {
                *used = 0; // maybe the rest of a pair arrives later; the caller decides
                return 0;
            }
            uint32_t l = unit(2);
            if (l >= 0xDC00 && l < 0xE000) {
                *used = 4;
                // Example: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                return 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00);
            }
            // The high unit was not followed by a low one. used stays 2, so the next unit is read
            // again on its own.
            return replacement;
        }
        // A low surrogate with no high one before it is replaced.
        if (u >= 0xDC00 && u < 0xE000) return replacement;
        return u;
    }
    case PL_UCS_UTF32: {
        if (n < 4) return 0;
        uint32_t v;
        // The four bytes are read in host byte order.
        memcpy(&v, p, 4);
        *used = 4;
        return (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) ? replacement : v;
    }
    case PL_UCS_UTF8: {
        uint8_t c = p[0];
        *used = 1;
        if (c < 0x80) return c;
        size_t len;
        uint32_t v, min;
        // Lead bytes 0xC0, 0xC1 and those above 0xF4 can only start overlong or out-of-range
        // forms, so they fall through to the replacement.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2, v = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, v = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, v = c & 0x07, min = 0x10000;
        } else {
            return replacement;
        }
        for (size_t i = 1; i < len; i++) {
            if (i >= n || (p[i] & 0xC0) != 0x80) {
                *used = i; // a cut or broken sequence: one replacement for what was read
                return replacement;
            }
            v = v << 6 | (p[i] & 0x3F);
        }
        *used = len;
        // min rejects overlong forms. Example: E0 80 80 decodes to 0, below 0x800.
        if (v < min || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return replacement;
        return v;
    }
    }
    return 0;
}

// Writes cp in the target code into out (may be NULL); the byte count.
size_t write_cp(uint8_t *out, uint32_t cp, int code) {
    switch (code) {
    case PL_UCS_UTF16BE:
    case PL_UCS_UTF16LE: {
        uint16_t u[2];
        size_t k = 1;
        if (cp >= 0x10000) {
            // Example: 0x1F600 splits into D83D and DE00.
            u[0] = (uint16_t)(0xD800 + ((cp - 0x10000) >> 10));
            u[1] = (uint16_t)(0xDC00 + ((cp - 0x10000) & 0x3FF));
            k = 2;
        } else {
            u[0] = (uint16_t)cp;
        }
        if (out) {
            for (size_t i = 0; i < k; i++) {
                uint8_t hi = (uint8_t)(u[i] >> 8), lo = (uint8_t)u[i];
                out[2 * i] = code == PL_UCS_UTF16LE ? lo : hi;
                out[2 * i + 1] = code == PL_UCS_UTF16LE ? hi : lo;
            }
        }
        return 2 * k;
    }
    case PL_UCS_UTF32:
        // The code point is written in host byte order, matching read_cp.
        if (out) memcpy(out, &cp, 4);
        return 4;
    case PL_UCS_UTF8:
        // With out NULL, pl_utf8_encode only returns the length.
        return (size_t)pl_utf8_encode(reinterpret_cast<char *>(out), cp);
    }
    return 0;
}

bool known(int code) {
    return code == PL_UCS_UTF16BE || code == PL_UCS_UTF16LE || code == PL_UCS_UTF32 ||
           code == PL_UCS_UTF8;
}

size_t utf16le_units(const void *text) {
    const auto *p = static_cast<const uint8_t *>(text);
    size_t n = 0;
    // This counts units until a zero unit. text must contain that terminator.
    while (p[2 * n] || p[2 * n + 1])
        n++;
    return n;
}

} // namespace

int pl_utf8_encode(char *out, uint32_t cp) noexcept {
    uint8_t b[4];
    int n;
    if (cp < 0x80) {
        b[0] = (uint8_t)cp;
        n = 1;
    } else if (cp < 0x800) {
        // Example: 0xE9 becomes 0xC3 0xA9, since 0xE9 >> 6 is 3 and 0xE9 & 0x3F is 0x29.
        b[0] = (uint8_t)(0xC0 | cp >> 6);
        b[1] = (uint8_t)(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp <= 0xFFFF) {
        b[0] = (uint8_t)(0xE0 | cp >> 12);
        b[1] = (uint8_t)(0x80 | (cp >> 6 & 0x3F));
        b[2] = (uint8_t)(0x80 | (cp & 0x3F));
        n = 3;
    } else if (cp <= 0x10FFFF) {
        b[0] = (uint8_t)(0xF0 | cp >> 18);
        b[1] = (uint8_t)(0x80 | (cp >> 12 & 0x3F));
        b[2] = (uint8_t)(0x80 | (cp >> 6 & 0x3F));
        b[3] = (uint8_t)(0x80 | (cp & 0x3F));
        n = 4;
    } else {
        // Values above 0x10FFFF are written as a single '?'.
        b[0] = '?';
        n = 1;
    }
    if (out) memcpy(out, b, (size_t)n);
    return n;
}

ssize_t pl_ucs_convert(const void **in, size_t *in_size, int from, int to, void **out,
                       size_t *out_size) noexcept {
    // Unknown codes and missing input are reported as EBADF. Zero input bytes with a NULL *in are
    // allowed.
    if (!known(from) || !known(to) || !in || !in_size || (*in_size && !*in)) {
        errno = EBADF;
        return -1;
    }
    const auto *p = static_cast<const uint8_t *>(*in);
    size_t left = *in_size;
    // Without a usable output buffer the call only measures, with unlimited room.
    bool counting = !out || !*out || !out_size;
    uint8_t *o = counting ? nullptr : static_cast<uint8_t *>(*out);
    size_t room = counting ? SIZE_MAX : *out_size;
    size_t total = 0;
    int rc = 0;
    while (left > 0) {
        size_t used;
        uint32_t cp = read_cp(p, left, from, &used);
        if (used == 0) {
            // The input ends inside a character: an unpaired high surrogate or a cut unit.
            cp = replacement;
            // The rest of the input becomes one replacement, so the loop always moves forward.
            used = left;
        }
        // Each character is measured before writing, so an overflow never leaves a partial
        // character.
        size_t need = write_cp(nullptr, cp, to);
        if (need > room) {
            // *in, *in_size and the output pointers still record where it stopped. The caller can
            // resume from there.
            errno = E2BIG;
            rc = -1;
            break;
        }
        if (o) o += write_cp(o, cp, to);
        room -= need;
        total += need;
        p += used;
        left -= used;
    }
    *in = p;
    *in_size = left;
    if (!counting) {
        *out = o;
        *out_size = room;
    }
    // On success the result is the number of output bytes, written or counted.
    return rc < 0 ? -1 : (ssize_t)total;
}

ssize_t str_utf16le_to_utf8_len(const void *text) noexcept {
    if (!text) return -1;
    const void *in = text;
    // The + 1 takes in the zero unit, so the length counts the NUL. Example: "A" gives 2.
    size_t n = (utf16le_units(text) + 1) * 2;
    return pl_ucs_convert(&in, &n, PL_UCS_UTF16LE, PL_UCS_UTF8, nullptr, nullptr);
}

bool str_utf16le_to_utf8_n(char *out, size_t *out_size, const void *text) noexcept {
    if (!out_size || !text) return false;
    ssize_t need = str_utf16le_to_utf8_len(text);
    if (need < 0) return false;
    if (!out) {
        *out_size = (size_t)need;
        return true;
    }
    // A buffer that is too small gets an empty string, if it has room for one, and false.
    if (*out_size < (size_t)need) {
        if (*out_size) out[0] = 0;
        return false;
    }
    const void *in = text;
    size_t n = (utf16le_units(text) + 1) * 2;
    void *o = out;
    size_t room = *out_size;
    if (pl_ucs_convert(&in, &n, PL_UCS_UTF16LE, PL_UCS_UTF8, &o, &room) < 0) {
        out[0] = 0;
        return false;
    }
    *out_size = (size_t)need;
    return true;
}

char *str_utf16le_to_utf8(const void *text, char *out, size_t out_size) noexcept {
    if (!out || out_size == 0) return out;
    out[0] = 0;
    size_t size = out_size;
    // The result is not checked: out[0] was already cleared, so a failure leaves "".
    if (text) str_utf16le_to_utf8_n(out, &size, text);
    return out;
}

ssize_t str_utf8_to_utf16le_len(const char *text) noexcept {
    if (!text) return -1;
    const void *in = text;
    // The NUL is converted too. Example: "é" needs 4 bytes, one unit plus the zero unit.
    size_t n = strlen(text) + 1;
    return pl_ucs_convert(&in, &n, PL_UCS_UTF8, PL_UCS_UTF16LE, nullptr, nullptr);
}

void *str_utf8_to_utf16le(const char *text, void *out, size_t out_size) noexcept {
    if (!out || out_size == 0) return out;
    auto *o8 = static_cast<uint8_t *>(out);
    o8[0] = 0;
    // The output starts as an empty UTF-16 text, so every early return leaves a terminated result.
    if (out_size >= 2) o8[1] = 0;
    ssize_t need = str_utf8_to_utf16le_len(text);
    // A NULL text (-1) or a buffer that is too small leaves that empty text.
    if (need < 0 || (size_t)need > out_size) return out;
    const void *in = text;
    size_t n = strlen(text) + 1;
    void *o = out;
    size_t room = out_size;
    if (pl_ucs_convert(&in, &n, PL_UCS_UTF8, PL_UCS_UTF16LE, &o, &room) < 0) {
        o8[0] = 0;
        if (out_size >= 2) o8[1] = 0;
    }
    return out;
}

size_t str_wlen(const char16_t *s) noexcept {
    size_t n = 0;
    while (s && s[n])
        n++;
    return n;
}

int str_wcopy(char16_t *dst, size_t units, const char16_t *src) noexcept {
    if (!dst || units == 0) return -1;
    size_t n = str_wlen(src);
    // units counts the terminator, so n units of text need n + 1.
    if (n + 1 > units) {
        dst[0] = 0;
        return -1;
    }
    if (n) memcpy(dst, src, n * sizeof(char16_t));
    dst[n] = 0;
    return 0;
}

int str_wcat(char16_t *dst, size_t units, const char16_t *src) noexcept {
    if (!dst || units == 0) return -1;
    size_t k = 0;
    // This looks for the existing end within the buffer only.
    while (k < units && dst[k])
        k++;
    // No terminator was found within units, so the buffer is reset to empty and the call fails.
    if (k == units) {
        dst[0] = 0;
        return -1;
    }
    // A failed append empties the whole of dst, not only the appended part.
    return str_wcopy(dst + k, units - k, src) == 0 ? 0 : (dst[0] = 0, -1);
}

char *str_local_to_utf8(const char *text) noexcept {
    (void)text;
    return nullptr;
}
