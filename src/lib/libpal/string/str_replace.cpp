// Substrings replaced into a new copy, characters replaced in place, and the last character
// set.

#include "libpal/string/str_replace.h"

#include <cstring>

#include "liblog/log2.h"
#include "libpal/env/os_mem.h"

// Works in two passes over text: the first counts the matches and sizes the result, the second
// copies. For text "a.b.c", from "." and to "::" with count 0, n is 2 and need goes 6 → 7 → 8,
// which holds "a::b::c" and its NUL. need never wraps, because each matched from is part of the
// text length it is subtracted from.
char *str_replace_imp(const char *text, const char *from, const char *to, size_t count, char *out,
                      size_t osize) noexcept {
    if (!text || !from || !to) return nullptr;
    size_t flen = strlen(from), tlen = strlen(to);
    if (flen == 0) {
        // An empty pattern would match everywhere without advancing.
        log_err("pal", "empty from error\n");
        return nullptr;
    }
    size_t n = 0, need = strlen(text) + 1;
    // Advancing by flen after a hit keeps matches from overlapping, so "aaa" with from "aa"
    // matches once; count stops the scan early.
    for (const char *p = text; (count == 0 || n < count) && (p = strstr(p, from)); p += flen) {
        n++;
        need = need - flen + tlen;
    }
    char *res = out;
    if (!res) {
        res = static_cast<char *>(os_malloc(need));
        if (!res) return nullptr;
    } else if (osize < need) {
        log_err("pal", "out_size=%zu need_size=%zu error: too small\n", osize, need);
        return nullptr;
    }
    char *w = res;
    const char *p = text;
    // Scanning the same text from the same positions, this finds exactly the n hits counted above,
    // so hit is never NULL here.
    for (size_t i = 0; i < n; i++) {
        const char *hit = strstr(p, from);
        memcpy(w, p, (size_t)(hit - p));
        w += hit - p;
        memcpy(w, to, tlen);
        w += tlen;
        p = hit + flen;
    }
    // Copies the text after the last replaced match together with its NUL.
    size_t rest = strlen(p);
    memcpy(w, p, rest + 1);
    return res;
}

char *str_replace_buf(const char *text, const char *from, const char *to, char *out,
                      size_t osize) noexcept {
    if (!out) return nullptr;
    return str_replace_imp(text, from, to, 0, out, osize);
}

// Always allocates the result.
char *str_relace(const char *text, const char *from, const char *to) noexcept {
    return str_replace_imp(text, from, to, 0, nullptr, 0);
}

char *str_replace_chr(char *text, char from, char to) noexcept {
    for (char *p = text; p && *p; p++)
        if (*p == from) *p = to;
    return text;
}

// n counts replacements, not characters scanned: "a-b-c-d" with n 2, '-' to '+' gives "a+b+c-d".
char *str_replace_chr_n(char *text, size_t n, char from, char to) noexcept {
    for (char *p = text; p && *p && n > 0; p++) {
        if (*p == from) {
            *p = to;
            n--;
        }
    }
    return text;
}

wchar_t *str_wreplace_chr(wchar_t *text, wchar_t from, wchar_t to) noexcept {
    for (wchar_t *p = text; p && *p; p++)
        if (*p == from) *p = to;
    return text;
}

char *str_set_last_chr(char *text, char ch) noexcept {
    if (text && *text) text[strlen(text) - 1] = ch;
    return text;
}
