// Variable references expanded in a text, from the environment or a caller's getter.

#include "libpal/string/str_expand.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/string/str_safe.h"

namespace {

// The value is copied so that every getter result can be freed with os_free.
char *env_getter(const char *name, void *) {
    const char *v = getenv(name);
    return v ? os_strdup(v) : nullptr;
}

// The name is ignored; every reference gets the same text.
char *glob_getter(const char *, void *) {
    return os_strdup("?*");
}

char *heap_text(const std::string &s) {
    // The NUL is copied too, so the result is an ordinary os_free-able text, like getter values.
    return static_cast<char *>(os_memdup(s.c_str(), s.size() + 1));
}

// Takes ownership of text and frees it. A NULL text gives "".
char *to_buf(char *text, char *out, size_t size) {
    if (out && size) str_safecopy2(out, size, text ? text : "");
    os_free(text);
    return out;
}

} // namespace

char *str_expand_vars_imp(const char *text, str_var_getter getter, void *ctx) noexcept {
    // Bad input still yields a new, empty text rather than NULL.
    if (!text || !getter) return os_strdup_empty();
    enum { PLAIN, NAME, BRACES } state = PLAIN;
    std::string out, name;
    // A missing value is written back as ${name} even when it was written $name. For example,
    // "$HOME/x" with HOME unset gives "${HOME}/x".
    auto resolve = [&] {
        char *v = getter(name.c_str(), ctx);
        if (v) {
            out += v;
            os_free(v);
        } else {
            log_err("pal", "[%s] var=[%s] get_failed", text, name.c_str());
            out += "${";
            out += name;
            out += '}';
        }
        name.clear();
    };
    for (const char *p = text; *p; p++) {
        char c = *p;
        switch (state) {
        case PLAIN:
            if (c == '$')
                state = NAME;
            else
                out += c;
            break;
        case NAME:
            if (c == '{') {
                state = BRACES;
            } else if (strchr("$-/:=\\", c)) {
                if (!name.empty()) resolve();
                if (c == '$') {
                    state = NAME;
                } else {
                    out += c;
                    state = PLAIN;
                }
            } else {
                name += c;
            }
            break;
        case BRACES:
            if (c == '}') {
                if (!name.empty()) resolve();
                state = PLAIN;
            } else {
                name += c;
            }
            break;
        }
    }
    // An unclosed brace is kept literally: "${A" gives "${A".
    if (state == BRACES) {
        log_err("pal", "[%s] syntax error", text);
        out += "${";
        out += name;
    } else if (state == NAME && !name.empty()) {
        resolve();
    }
    return heap_text(out);
}

char *str_expand_env_dup(const char *text) noexcept {
    return str_expand_vars_imp(text, env_getter, nullptr);
}

char *str_expand_env(const char *text, char *out, size_t size) noexcept {
    return to_buf(str_expand_env_dup(text), out, size);
}

char *str_expand_vars_glob_dup(const char *text) noexcept {
    return str_expand_vars_imp(text, glob_getter, nullptr);
}

char *str_expand_vars_glob(const char *text, char *out, size_t size) noexcept {
    return to_buf(str_expand_vars_glob_dup(text), out, size);
}

char *str_expand_pct_imp(const char *text, str_var_getter getter, void *ctx) noexcept {
    if (!text || !getter) return os_strdup_empty();
    std::string out, name;
    // open is true between a '%' and its closing '%'. Characters seen in that span are collected
    // into name.
    bool open = false;
    for (const char *p = text; *p; p++) {
        if (!open) {
            if (*p == '%')
                open = true;
            else
                out += *p;
            continue;
        }
        if (*p != '%') {
            name += *p;
            continue;
        }
        open = false;
        if (name.empty()) continue; // "%%" produces nothing
        char *v = getter(name.c_str(), ctx);
        if (v) {
            out += v;
            os_free(v);
        } else {
            // A missing value is written back unchanged, as %name%.
            out += '%';
            out += name;
            out += '%';
        }
        name.clear();
    }
    // An unclosed "%A" at the end is kept literally.
    if (open) {
        out += '%';
        out += name;
    }
    return heap_text(out);
}

char *str_expand_env_pct_dup(const char *text) noexcept {
    return str_expand_pct_imp(text, env_getter, nullptr);
}

char *str_expand_env_pct(const char *text, char *out, size_t size) noexcept {
    return to_buf(str_expand_env_pct_dup(text), out, size);
}
