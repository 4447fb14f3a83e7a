#include "libpal/regex/regex_ex.h"

#include <cstring>
#include <regex.h>
#include <string>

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
    int r = regcomp(&g.re, pattern, flags);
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
    try {
        regex_guard g;
        int r = regcomp(&g.re, pattern, REG_EXTENDED);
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
    } catch (...) {
        return nullptr;
    }
}
