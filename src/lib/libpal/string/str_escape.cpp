// The escapes for JSON string bodies, the backslash ("tab") escape and CSV fields, each one
// byte at a time, measured first and then written.

#include "libpal/string/str_escape.h"

#include <cstring>

#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/pl_assert.h"

namespace {

constexpr char hexu[] = "0123456789ABCDEF";

// Writes the escape of one byte at out (NULL measures); next is the byte after it (the tab
// escape needs it for NUL). Returns the bytes of the escape.
using escape_fn = size_t (*)(unsigned char c, unsigned char next, char *out);

size_t put(char *out, const char *s, size_t n) {
    if (out) memcpy(out, s, n);
    return n;
}

const char *short_escape(unsigned char c) {
    switch (c) {
    case '\b':
        return "\\b";
    case '\t':
        return "\\t";
    case '\n':
        return "\\n";
    case '\f':
        return "\\f";
    case '\r':
        return "\\r";
    }
    return nullptr;
}

size_t json_one(unsigned char c, unsigned char, char *out) {
    if (c == '"') return put(out, "\\\"", 2);
    if (c == '\\') return put(out, "\\\\", 2);
    if (const char *s = short_escape(c)) return put(out, s, 2);
    if (c < 0x20) {
        char u[6] = {'\\', 'u', '0', '0', hexu[c >> 4], hexu[c & 15]};
        return put(out, u, 6);
    }
    char ch = (char)c;
    return put(out, &ch, 1);
}

size_t tab_one(unsigned char c, unsigned char next, char *out) {
    if (c == '\\') return put(out, "\\\\", 2);
    if (c == 0) {
        // A C-style decoder reads up to three octal digits after the backslash.
        if (next >= '0' && next <= '7') return put(out, "\\000", 4);
        return put(out, "\\0", 2);
    }
    if (const char *s = short_escape(c)) return put(out, s, 2);
    if (c < 0x20) {
        char e[2] = {'\\', (char)c};
        return put(out, e, 2);
    }
    char ch = (char)c;
    return put(out, &ch, 1);
}

// The escaped length of len bytes (out NULL) or the escape written to out (no NUL).
size_t escape(const unsigned char *p, size_t len, char *out, escape_fn fn) {
    size_t n = 0;
    for (size_t i = 0; i < len; i++)
        n += fn(p[i], i + 1 < len ? p[i + 1] : 0, out ? out + n : nullptr);
    return n;
}

void log_too_small(size_t size, size_t need) {
    log_err("pal", "buf_size=%u need_size=%u\n", (unsigned)size, (unsigned)need);
    pl_dump_stack();
}

// Escapes into out; out "" (logged) when the escape and its NUL do not fit.
char *escape_buf(const void *data, size_t len, char *out, size_t out_size, escape_fn fn) {
    const auto *p = static_cast<const unsigned char *>(data);
    if (out_size == 0) {
        // Not even the NUL fits: nothing is written.
        if (p && len) log_too_small(out_size, escape(p, len, nullptr, fn) + 1);
        return out;
    }
    out[0] = 0;
    if (!p || len == 0) return out;
    size_t need = escape(p, len, nullptr, fn) + 1;
    if (need > out_size) {
        log_too_small(out_size, need);
        return out;
    }
    out[escape(p, len, out, fn)] = 0;
    return out;
}

char *escape_dup(const void *data, size_t len, escape_fn fn) {
    const auto *p = static_cast<const unsigned char *>(data);
    if (!p) len = 0;
    size_t need = escape(p, len, nullptr, fn) + 1;
    char *out = static_cast<char *>(os_malloc(need));
    if (!out) return nullptr;
    out[escape(p, len, out, fn)] = 0;
    return out;
}

} // namespace

char *str_escape_json(const char *text, char *out, size_t out_size) noexcept {
    char *dst = out;
    pl_assert(dst != NULL);
    return escape_buf(text, text ? strlen(text) : 0, out, out_size, json_one);
}

char *str_escape_json_dup(const char *text) noexcept {
    return escape_dup(text, text ? strlen(text) : 0, json_one);
}

char *str_escape_tab_buf(const char *text, char *out, size_t out_size) noexcept {
    char *dst = out;
    pl_assert(dst != NULL);
    return escape_buf(text, text ? strlen(text) : 0, out, out_size, tab_one);
}

char *str_escape_tab_dup(const char *text) noexcept {
    return escape_dup(text, text ? strlen(text) : 0, tab_one);
}

char *str_escape_tab_dup_n(const void *data, size_t len) noexcept {
    return escape_dup(data, len, tab_one);
}

char *str_escape_tab_zz_buf(const char *zz, size_t max_len, char *out, size_t out_size) noexcept {
    char *dst = out;
    pl_assert(dst != NULL);
    if (max_len == 0) max_len = 65536;
    // The list ends at its first empty string: a NUL right after another NUL (or at the start).
    size_t len = 0;
    bool found = false;
    if (zz) {
        if (max_len >= 1 && zz[0] == 0) {
            len = 1;
            found = true;
        }
        for (size_t i = 1; !found && i < max_len; i++) {
            if (zz[i] == 0 && zz[i - 1] == 0) {
                len = i + 1;
                found = true;
            }
        }
    }
    if (!found || len < 2) {
        if (!found) {
            log_err("pal", "[len=%zu] error: not zz end\n", max_len);
            pl_dump_stack();
        }
        if (out_size) out[0] = 0;
        if (out_size >= 5)
            memcpy(out, "\\0\\0", 5);
        else
            log_too_small(out_size, 5);
        return out;
    }
    return escape_buf(zz, len, out, out_size, tab_one);
}

char *str_escape_csv(const char *text, char *out, size_t out_size) noexcept {
    char *dst = out;
    pl_assert(dst != NULL);
    size_t len = text ? strlen(text) : 0;
    size_t nsize =
        escape(reinterpret_cast<const unsigned char *>(text), len, nullptr, json_one) + 1;
    size_t dsize = out_size;
    chk_assert(dsize >= (nsize + 2), out);
    out[0] = 0;
    if (len == 0) return out;
    bool quote = strchr(text, ',') && text[0] != '"';
    size_t w = 0;
    if (quote) out[w++] = '"';
    w += escape(reinterpret_cast<const unsigned char *>(text), len, out + w, json_one);
    if (quote) out[w++] = '"';
    out[w] = 0;
    return out;
}

char *str_escape_csv_dup(const char *text) noexcept {
    size_t len = text ? strlen(text) : 0;
    size_t size = escape(reinterpret_cast<const unsigned char *>(text), len, nullptr, json_one) + 3;
    char *out = static_cast<char *>(os_malloc(size));
    if (!out) return nullptr;
    return str_escape_csv(text, out, size);
}
