// POSIX regular expressions compiled only after the pattern's expanded size is bounded, then
// matched with or without case, or used to replace what they match.

#include "libpal/regex/regex_ex.h"

#include <cstring>
#include <regex.h>
#include <string>

#include "libpal/basic/nothrow.h"
#include "libpal/env/os_mem.h"
#include "liblog/log2.h"

namespace {

struct regex_guard {
    regex_t re;
    bool ok = false;
    ~regex_guard() {
        if (ok) regfree(&re);
    }
};

// Saturating arithmetic for the expansion count.
size_t capped(size_t v) {
    return v > REGEX_EXPANDED_MAX ? REGEX_EXPANDED_MAX + 1 : v;
}
size_t capped_mul(size_t a, size_t b) {
    if (a != 0 && b > (REGEX_EXPANDED_MAX + 1) / a) return REGEX_EXPANDED_MAX + 1;
    return capped(a * b);
}

// The end of a bracket expression that starts at p ('['): the position after its ']'.
const char *skip_bracket(const char *p) {
    p++;
    if (*p == '^') p++;
    if (*p == ']') p++; // a leading ']' is a member
    while (*p && *p != ']') {
        // [:class:], [=equiv=] and [.coll.] may hold ']'.
        if (*p == '[' && (p[1] == ':' || p[1] == '=' || p[1] == '.')) {
            const char kind = p[1];
            const char *q = p + 2;
            while (*q && !(q[0] == kind && q[1] == ']'))
                q++;
            p = *q ? q + 2 : q;
            continue;
        }
        p++;
    }
    return *p ? p + 1 : p;
}

// The larger bound of "{m}", "{m,}" or "{m,n}" starting after the brace; repeats stays 1 when
// the braces hold no number (regcomp then refuses the pattern or takes them as characters).
const char *read_bound(const char *p, size_t &repeats) {
    size_t m = 0, n = 0;
    bool any = false, comma = false, n_any = false;
    for (; *p >= '0' && *p <= '9'; p++, any = true)
        m = capped(m * 10 + size_t(*p - '0'));
    if (*p == ',') {
        comma = true;
        for (p++; *p >= '0' && *p <= '9'; p++, n_any = true)
            n = capped(n * 10 + size_t(*p - '0'));
    }
    repeats = !any ? 1 : !comma ? m : n_any ? (n > m ? n : m) : m + 1;
    if (repeats == 0) repeats = 1;
    return p;
}

} // namespace

size_t regex_expanded_size(const char *pattern, int cflags) noexcept {
    if (!pattern) return 0;
    const bool ere = (cflags & REG_EXTENDED) != 0;
    // One frame per open group: the items so far and the last atom's size (a repetition
    // multiplies the last atom: "a+" is built as "aa*", "a{3,5}" as five copies).
    struct frame {
        size_t total = 0, last = 0;
    };
    frame stack[64];
    size_t depth = 0;
    frame *f = &stack[0];
    auto atom = [&](size_t n) {
        f->total = capped(f->total + n);
        f->last = n;
    };
    auto repeat = [&](size_t times) {
        size_t grown = capped_mul(f->last, times);
        f->total = capped(f->total - f->last + grown);
        f->last = grown;
    };
    for (const char *p = pattern; *p;) {
        if (f->total > REGEX_EXPANDED_MAX) return REGEX_EXPANDED_MAX + 1;
        const char c = *p;
        const bool esc = c == '\\' && p[1];
        const char e = esc ? p[1] : 0;
        if (c == '[') {
            p = skip_bracket(p);
            atom(1);
        } else if ((ere && c == '(') || (!ere && esc && e == '(')) {
            p += esc ? 2 : 1;
            if (depth + 1 >= sizeof stack / sizeof stack[0]) return REGEX_EXPANDED_MAX + 1;
            f = &stack[++depth];
            *f = frame{};
        } else if ((ere && c == ')' && depth > 0) || (!ere && esc && e == ')' && depth > 0)) {
            p += esc ? 2 : 1;
            size_t inner = f->total + 1;
            f = &stack[--depth];
            atom(capped(inner));
        } else if ((ere && (c == '+' || c == '?')) || (!ere && esc && (e == '+' || e == '?'))) {
            p += esc ? 2 : 1;
            if (c == '+' || e == '+') repeat(2);
        } else if (c == '*') {
            p++;
            repeat(1);
        } else if ((ere && c == '{') || (!ere && esc && e == '{')) {
            size_t times = 1;
            p = read_bound(p + (esc ? 2 : 1), times);
            if (ere && *p == '}')
                p++;
            else if (!ere && p[0] == '\\' && p[1] == '}')
                p += 2;
            repeat(times);
        } else {
            p += esc ? 2 : 1;
            atom(1);
        }
    }
    size_t total = f->total;
    while (depth > 0) // unclosed groups: regcomp refuses them, count them all the same
        total = capped(total + stack[--depth].total);
    return total;
}

int regcomp_bounded(regex_t *re, const char *pattern, int cflags) noexcept {
    if (!re || !pattern) return REG_BADPAT;
    if (regex_expanded_size(pattern, cflags) > REGEX_EXPANDED_MAX) return REG_ESPACE;
    return regcomp(re, pattern, cflags);
}

namespace {

std::string reg_error_text(int code, const regex_t *re) {
    char buf[256];
    regerror(code, re, buf, sizeof buf);
    return buf;
}

} // namespace

bool regmatch_imp(const char *text, const char *pattern, bool icase) noexcept {
    if (!text || !pattern) return false;
    regex_guard g;
    int flags = REG_EXTENDED | REG_NOSUB | (icase ? REG_ICASE : 0);
    int r = regcomp_bounded(&g.re, pattern, flags);
    if (r != 0) {
        // regcomp reports through its result, not errno.
        log_err("pal", "regcomp: %s\n", reg_error_text(r, &g.re).c_str());
        return false;
    }
    g.ok = true;
    return regexec(&g.re, text, 0, nullptr, 0) == 0;
}

bool regmatch(const char *text, const char *pattern) noexcept {
    return regmatch_imp(text, pattern, false);
}

bool regmatch_icase(const char *text, const char *pattern) noexcept {
    return regmatch_imp(text, pattern, true);
}

char *cns_reg(const char *text, const char *pattern, const char *replacement) noexcept {
    if (!text) return nullptr;
    if (!pattern || !replacement || strcmp(pattern, replacement) == 0) return os_strdup(text);
    return nothrow_or(nullptr, [&] {
        regex_guard g;
        int r = regcomp_bounded(&g.re, pattern, REG_EXTENDED);
        if (r != 0) {
            log_err("pal", "%s: regex '%s'\n", reg_error_text(r, &g.re).c_str(), pattern);
            return os_strdup(text);
        }
        g.ok = true;
        std::string result;
        const char *p = text;
        const char *end = text + strlen(text);
        int eflags = 0;
        const char *last_end = nullptr;
        // Global replacement as sed does it: later searches are not at a line start, an empty
        // match copies one character so that the search moves on, and an empty match right
        // where the previous match ended is not taken.
        for (;;) {
            regmatch_t m[10];
            r = regexec(&g.re, p, 10, m, eflags);
            if (r == REG_NOMATCH) break;
            if (r != 0) {
                log_err("pal", "%s: regcomp('%s')\n", reg_error_text(r, &g.re).c_str(), p);
                break;
            }
            eflags = REG_NOTBOL;
            const char *ms = p + m[0].rm_so, *me = p + m[0].rm_eo;
            if (ms == me && ms == last_end) {
                if (p == end) break;
                result += *p++;
                continue;
            }
            result.append(p, size_t(ms - p));
            result += replacement;
            p = last_end = me;
            if (ms == me) {
                if (p == end) break;
                result += *p++;
            }
        }
        result.append(p, size_t(end - p));
        return os_strdup(result.c_str());
    });
}
