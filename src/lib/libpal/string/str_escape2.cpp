// C-style escape sequences decoded into a buffer, a new copy or in place, with unknown escapes
// logged and nothing written past the buffer.

#include "libpal/string/str_escape2.h"

#include <cstring>

#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_buf.h"

namespace {

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes the whole text; put(byte) receives each byte. Returns the count.
template <typename Put> size_t decode_all(const char *text, Put put) {
    size_t n = 0;
    const char *p = text;
    for (int c; (c = str_unescape_get_chr(&p)) >= 0; n++)
        put((char)(unsigned char)c);
    return n;
}

} // namespace

// Returns the next decoded byte value and moves *cursor past what it consumed. It returns -1 only
// at the end of the text, so a decoded 0 (from "\0") is a real byte and not the end.
int str_unescape_get_chr(const char **cursor) noexcept {
    const char *p = *cursor;
    if (!p || *p == 0) return -1;
    if (*p != '\\') {
        *cursor = p + 1;
        return (unsigned char)*p;
    }
    p++;
    char c = *p;
    if (c == 0) {
        // A trailing backslash stands for itself; nothing past the text is read.
        *cursor = p;
        return '\\';
    }
    // Up to three octal digits are read, starting with the one just after the backslash. For
    // example "\101" gives 1*64 + 0*8 + 1 = 65. The largest value, "\777", gives 511.
    if (is_octal(c)) {
        int v = 0;
        for (int i = 0; i < 3 && is_octal(*p); i++)
            v = v * 8 + (*p++ - '0');
        *cursor = p;
        return v;
    }
    // The escape letter is consumed here, so every case below resumes after it.
    p++;
    int v;
    switch (c) {
    case '"':
    case '\'':
    case '?':
    case '\\':
        v = (unsigned char)c;
        break;
    case 'x':
    case 'u':
    // Any number of hex digits is read. The 31-bit mask keeps v non-negative, so it can never look
    // like the -1 end marker. With no digits ("\xg") the result is 0 and 'g' is read next.
    case 'U': {
        unsigned acc = 0;
        for (int d; (d = hex_digit(*p)) >= 0; p++)
            acc = ((acc << 4) | (unsigned)d) & 0x7fffffff;
        v = (int)acc;
        break;
    }
    case 'a':
        v = 7;
        break;
    case 'b':
        v = 8;
        break;
    case 'e':
        v = 27;
        break;
    case 'f':
        v = 12;
        break;
    case 'n':
        v = 10;
        break;
    case 'r':
        v = 13;
        break;
    case 't':
        v = 9;
        break;
    case 'v':
        v = 11;
        break;
    // An unknown escape returns its own letter, so "\q" gives 'q'. The printable check only
    // selects which log format is used.
    default:
        if (c >= '!' && c <= '~')
            log_err("pal", "unknown escape sequence: '\\%c'\n", c);
        else
            log_err("pal", "unknown escape sequence: '\\x%x'", (unsigned)(unsigned char)c);
        pl_dump_stack();
        v = (unsigned char)c;
    }
    *cursor = p;
    return v;
}

char *str_unescape_cstr_buf(const char *text, char *out, size_t out_size, size_t *len) noexcept {
    // With no usable buffer, out is returned untouched and *len is not set.
    if (!out || out_size == 0) return out;
    // The empty result is set before any other work, so the early returns below report "" with
    // length 1.
    out[0] = 0;
    if (len) *len = 1;
    if (!text) return out;
    // One pass: an unknown escape is logged once, and nothing is written past the buffer.
    size_t w = 0;
    size_t n = decode_all(text, [&](char c) {
        // Bytes are stored only while a byte is still free for the NUL. Counting goes on
        // regardless, so n is the full decoded length.
        if (w + 1 < out_size) out[w] = c;
        w++;
    });
    // For example, with out_size 4 and a decoded "abcd", n + 1 = 5 > 4, so the result becomes "".
    if (n + 1 > out_size) {
        log_err("pal", "blen=%d error: too small\n", (int)out_size);
        pl_dump_stack();
        out[0] = 0;
        return out;
    }
    out[n] = 0;
    if (len) *len = n + 1;
    return out;
}

char *str_unescape_cstr_dup(const char *text, size_t *len) noexcept {
    if (len) *len = 1;
    if (!text) return nullptr;
    str_buf *b = str_buf_new();
    if (!b) return nullptr;
    bool ok = true;
    // Once an append fails, ok stays false and the short-circuit skips every later append.
    decode_all(text, [&](char c) { ok = ok && str_buf_append_chr(b, c) == 0; });
    if (!ok) {
        str_buf_free(b);
        return nullptr;
    }
    // The length is read from b before str_buf_detach; after that, only the returned text is used.
    size_t n = b->len;
    char *s = str_buf_detach(b);
    // *len changes only on success; on failure it keeps the 1 set above.
    if (s && len) *len = n + 1;
    return s;
}

char *str_unescape_inplace(char *text, size_t *len) noexcept {
    if (!text) {
        if (len) *len = 1;
        return text;
    }
    // Decoding never makes text longer, so the writer stays behind the reader.
    size_t w = 0;
    decode_all(text, [&](char c) { text[w++] = c; });
    // A "\0" in the input writes an embedded NUL, but *len still counts every decoded byte.
    text[w] = 0;
    if (len) *len = w + 1;
    return text;
}

char *str_unescape_quoted_dup(const char *text) noexcept {
    size_t n = 0;
    char *s = str_unescape_cstr_dup(text, &n);
    if (!s) return nullptr;
    // l is the decoded length. The quote test runs on decoded text, so an escaped \" at either end
    // also counts as a quote.
    size_t l = n - 1;
    // For example, "\"ab\"" has l = 4: the 2 inner bytes move to the front and a NUL goes at index
    // 2. With l == 2 the result is "".
    if (l >= 2 && s[0] == '"' && s[l - 1] == '"') {
        memmove(s, s + 1, l - 2);
        s[l - 2] = 0;
    }
    return s;
}

// Returns the decoded value and advances the cursor past what it used.
int str_cescape_get_chr(const char **cursor) noexcept {
    const char *p = *cursor;
    switch (*p) {
    case 'a':
        *cursor = p + 1;
        return 7;
    case 'b':
        *cursor = p + 1;
        return 8;
    case 'f':
        *cursor = p + 1;
        return 12;
    case 'n':
        *cursor = p + 1;
        return 10;
    case 'r':
        *cursor = p + 1;
        return 13;
    case 't':
        *cursor = p + 1;
        return 9;
    case 'v':
        *cursor = p + 1;
        return 11;
    case '\\':
        *cursor = p + 1;
        return '\\';
    }
    if (is_octal(*p)) {
        int v = 0, i = 0;
        // For example, "\477" reads 4, then 4*8 + 7 = 39; the third digit would give 319 > 255, so
        // 39 is returned with the cursor on that digit.
        for (; i < 3 && is_octal(p[i]); i++) {
            int nv = v * 8 + (p[i] - '0');
            if (nv > 255) break; // the third digit is left unread
            v = nv;
        }
        *cursor = p + i;
        return v;
    }
    // For any other character, including the NUL, the cursor is left where it was.
    return '\\';
}
