// Quoting a value in single or double quotes (when it holds given characters, or always), for
// shells and INI values, and taking one pair of quotes off again.

#include "libpal/string/str_quote.h"

#include <cstring>

#include "liblog/log2.h"
#include "libpal/string/str_safe.h"

namespace {

bool quote_is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void quote_trim(char *s) {
    size_t n = strlen(s);
    while (n > 0 && quote_is_blank(s[n - 1]))
        s[--n] = 0;
    size_t k = 0;
    while (quote_is_blank(s[k]))
        k++;
    if (k) memmove(s, s + k, n - k + 1);
}

// Removes one enclosing pair of q; true when it did.
bool strip_pair(char *s, char q) {
    size_t n = strlen(s);
    if (n < 2 || s[0] != q || s[n - 1] != q) return false;
    memmove(s, s + 1, n - 2);
    s[n - 2] = 0;
    return true;
}

} // namespace

char *str_quote_if(const char *text, const char *set, char quote, char *out, size_t size) noexcept {
    if (!text || !*text)
        str_sprintf_s(out, size, "%c%c", quote, quote);
    else if (strpbrk(text, set) && text[0] != quote)
        str_sprintf_s(out, size, "%c%s%c", quote, text, quote);
    else
        str_safecopy(out, size, text);
    return out;
}

char *str_quote_double(const char *text, char *out, size_t size) noexcept {
    return str_quote_if(text, " \t;", '"', out, size);
}

char *str_quote_single(const char *text, char *out, size_t size) noexcept {
    return str_quote_if(text, " \t;", '\'', out, size);
}

char *str_quote_single_var(const char *text, char *out, size_t size) noexcept {
    return str_quote_if(text, " \t$%;", '\'', out, size);
}

char *str_quote_double_var(const char *text, char *out, size_t size) noexcept {
    return str_quote_if(text, " \t$%;", '"', out, size);
}

char *str_quote_conf(const char *text, char *out, size_t size) noexcept {
    if (!text || !*text) return str_quote_if(text, "", '"', out, size);
    // A line break would start a new key or section; the INI reader has no escape for a
    // quote inside the same quotes, so a value holding both quote characters cannot be kept.
    bool dq = strchr(text, '"'), sq = strchr(text, '\'');
    if (strpbrk(text, "\r\n") || (dq && sq)) {
        log_err("pal", "len=%zu error: value can't be quoted for a conf file\n", strlen(text));
        str_safecopy(out, size, "");
        return nullptr;
    }
    size_t n = strlen(text);
    // The reader trims every blank (also a vertical tab or form feed) at both edges and joins a
    // line ending in a backslash with the next one.
    bool need = strpbrk(text, " \t#;\"'") || text[n - 1] == '\\' || quote_is_blank(text[0]) ||
                quote_is_blank(text[n - 1]);
    if (!need) {
        str_safecopy(out, size, text);
        return out;
    }
    char q = dq ? '\'' : '"';
    str_sprintf_s(out, size, "%c%s%c", q, text, q);
    return out;
}

char *str_strip_quotes(char *text) noexcept {
    if (!text) return text;
    for (bool changed = true; changed;) {
        changed = false;
        for (int i = 0; i < 2; i++) {
            size_t n = strlen(text);
            quote_trim(text);
            if (strlen(text) != n) changed = true;
            if (strip_pair(text, '"')) changed = true;
            if (strip_pair(text, '\'')) changed = true;
        }
    }
    return text;
}

const char *str_shell_quote(const char *text, char *out, size_t size) noexcept {
    if (!text || !out || size == 0) return nullptr;
    size_t w = 0;
    auto put = [&](const char *s, size_t n) {
        if (w + n + 1 > size) return false;
        memcpy(out + w, s, n);
        w += n;
        return true;
    };
    // An empty argument must still be an argument.
    if (!*text) {
        if (!put("''", 2)) return nullptr;
        out[w] = 0;
        return text;
    }
    const char *p = text;
    while (*p) {
        size_t run = p[0] == '\'' ? strspn(p, "'") : strcspn(p, "'");
        bool ok;
        if (p[0] != '\'')
            ok = put("'", 1) && put(p, run) && put("'", 1);
        else if (run == 1)
            ok = put("\\'", 2);
        else
            ok = put("\"", 1) && put(p, run) && put("\"", 1);
        if (!ok) {
            out[0] = 0;
            return nullptr;
        }
        p += run;
    }
    out[w] = 0;
    return p;
}
