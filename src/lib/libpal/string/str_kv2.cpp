// Tokens found by word or position, substrings between separators, and typed values printed
// into and parsed from separated text.

#include "libpal/string/str_kv2.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/comm/verr.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_atoi.h"
#include "libpal/string/str_escape2.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_safe2.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_tools.h"
#include "libpal/string/str_vector.h"
#include "liblog/log2.h"

namespace {

// Size of the token buffer that str_tok_find hands to str_ctok.
constexpr size_t tok_area = 8192;

// Keeps empty fields: "a,,b" with "," gives "a", "", "b". An empty text gives one empty field, and
// a trailing separator gives a trailing empty one.
std::vector<std::string> split_keep(const char *text, const char *seps) {
    std::vector<std::string> r;
    const char *p = text;
    for (;;) {
        size_t n = strcspn(p, seps);
        r.emplace_back(p, n);
        if (p[n] == 0) break;
        p += n + 1;
    }
    return r;
}

// Non-empty tokens, as strtok_r yields them.
std::vector<std::string> split_tokens(const std::string &text, const char *seps) {
    std::vector<std::string> r;
    for (const std::string &f : split_keep(text.c_str(), seps))
        if (!f.empty()) r.push_back(f);
    return r;
}

// Works on a copy so s is left as it is. The result is rebuilt from c_str(), so it stops at the
// first NUL in the buffer.
std::string trimmed(const std::string &s) {
    std::string c = s;
    str_trim(c.data());
    return std::string(c.c_str());
}

// Shared failure path for an unknown type name: it logs, dumps the stack, sets
// VERR_INVALID_PARAMETER and returns -1.
int invalid_type(const std::string &t) {
    log_err("pal", "invalid param [%s]", t.c_str());
    pl_dump_stack();
    os_verr_set(VERR_INVALID_PARAMETER);
    return -1;
}

// The va_list core of both print forms: wide reads every integer as uint64_t.
int sprintf_sep_core(char *out, size_t size, const char *sep, const char *types, va_list ap,
                     bool wide) {
    // out is set to "" before any argument is read, so a failure on an unknown type leaves it
    // empty.
    chk_assert(out != nullptr && size > 0 && sep != nullptr && types != nullptr, -1);
    out[0] = 0;
    std::string res;
    int n = 0;
    char num[32];
    // An empty types string gives one empty name and so fails with -1. Trace: "u32|str", sep ",",
    // arguments 7 and "x" gives "7,x" and returns 2.
    for (const std::string &t : split_keep(types, "|")) {
        if (t == "u64" || t == "x64") {
            uint64_t v = va_arg(ap, uint64_t);
            snprintf(num, sizeof(num), t[0] == 'u' ? "%" PRIu64 : "%" PRIx64, v);
        } else if (t == "u32" || t == "x32") {
            // In the wide form every integer reaches here as uint64_t from in_arg, so it must be
            // read at that width and then narrowed. Reading it as unsigned would misalign every
            // later argument.
            uint32_t v = wide ? (uint32_t)va_arg(ap, uint64_t) : va_arg(ap, unsigned);
            snprintf(num, sizeof(num), t[0] == 'u' ? "%u" : "%x", v);
        } else if (t == "int") {
            int32_t v = wide ? (int32_t)va_arg(ap, uint64_t) : va_arg(ap, int);
            snprintf(num, sizeof(num), "%d", v);
        } else if (t == "str") {
            const char *s =
                wide ? (const char *)va_arg(ap, const void *) : va_arg(ap, const char *);
            // A null string prints as an empty field, so the item count still advances.
            res += s ? s : "";
            res += sep;
            n++;
            continue;
        } else {
            return invalid_type(t);
        }
        res += num;
        res += sep;
        n++;
    }
    size_t sl = strlen(sep);
    // Only the separator after the last item is removed.
    if (n > 0 && res.size() >= sl) res.resize(res.size() - sl);
    // A non-zero result from str_safecopy makes the call return -1 even though the items were
    // formatted.
    if (str_safecopy(out, size, res.c_str()) != 0) return -1;
    return n;
}

bool size_ok(bool with_sizes, size_t vlen, size_t need, const char *cond) {
    // Without with_sizes no sizes are passed, so the check always passes. A mismatch is logged
    // under the caller's name, str_scanf_sep_val_imp.
    if (!with_sizes || vlen == need) return true;
    log2_print(nullptr, LOG2_ERR, "pal", __FILE__, __LINE__, "str_scanf_sep_val_imp",
               "expr[%s]: chk_assert failed\n", cond);
    pl_dump_stack();
    return false;
}

} // namespace

char *str_get_field(const char *text, const char *seps, int index, char *out,
                    size_t size) noexcept {
    chk_assert(out != nullptr && size > 0, nullptr);
    out[0] = 0;
    if (text == nullptr || seps == nullptr || index < 0) return nullptr;
    const char *p = text;
    // Skips index fields, one separator each. Trace: "a,,c" with "," and index 2 passes "a" and ""
    // and lands on "c".
    for (int i = 0; i < index; i++) {
        p += strcspn(p, seps);
        if (*p == 0) return nullptr;
        p++;
    }
    size_t n = strcspn(p, seps);
    // A field that does not fit gives NULL rather than being cut, and out stays "".
    if (n + 1 > size) return nullptr;
    memcpy(out, p, n);
    out[n] = 0;
    return out;
}

int str_get_field2(const char *text, const char *seps, char *out1, size_t size1, char *out2,
                   size_t size2) noexcept {
    // Both fields are fetched even when the first fails, so each out holds its field or "".
    char *a = str_get_field(text, seps, 0, out1, size1);
    char *b = str_get_field(text, seps, 1, out2, size2);
    return a && b ? 0 : -1;
}

int str_tok_find(const char *text, const char *seps, const char *word) noexcept {
    if (text == nullptr || seps == nullptr || word == nullptr) return -1;
    std::string tok(tok_area, '\0');
    for (const char *p = text;;) {
        const char *next = str_ctok(p, seps, tok.data(), tok_area);
        if (next == nullptr) return -1;
        // Empty tokens are skipped. Each token is trimmed before the exact, case-sensitive
        // comparison.
        if (tok[0] != 0 && strcmp(str_trim(tok.data()), word) == 0) return 0;
        if (*next == 0) return -1;
        p = next + 1;
    }
}

char *str_tok_nth(char *text, const char *seps, int n) noexcept {
    if (text == nullptr || seps == nullptr || n < 0) return nullptr;
    char *save = nullptr;
    // strtok_r treats a run of separators as one break, so empty fields are not counted toward n.
    char *t = strtok_r(text, seps, &save);
    for (int i = 0; t != nullptr && i < n; i++)
        t = strtok_r(nullptr, seps, &save);
    return t;
}

char *str_tok_nth_dup(const char *text, const char *seps, int n) noexcept {
    if (text == nullptr) return nullptr;
    // Tokenising a private copy keeps text unchanged, and the token is duplicated before that copy
    // is destroyed.
    std::string copy(text);
    char *t = str_tok_nth(copy.data(), seps, n);
    return t ? safe_strdup(t) : nullptr;
}

char *str_lines_find_field(const char *text, const char *seps, const char *value, int a,
                           int b) noexcept {
    if (text == nullptr || seps == nullptr || value == nullptr || a < 0 || b < 0) return nullptr;
    // Blank lines and empty tokens are dropped, so a and b index only the non-empty tokens of a
    // line.
    for (const std::string &line : split_tokens(text, "\r\n")) {
        std::vector<std::string> tok = split_tokens(line, seps);
        if ((size_t)a < tok.size() && (size_t)b < tok.size() && trimmed(tok[a]) == value)
            return safe_strdup(trimmed(tok[b]).c_str());
    }
    return nullptr;
}

char *str_lines_find_sub_field(const char *text, const char *needle, const char *seps,
                               int n) noexcept {
    if (text == nullptr || needle == nullptr || seps == nullptr || n < 0) return nullptr;
    for (const std::string &line : split_tokens(text, "\r\n")) {
        // needle is searched for anywhere in the raw line, separators and blanks included, before
        // the line is split.
        if (line.find(needle) == std::string::npos) continue;
        std::vector<std::string> tok = split_tokens(line, seps);
        if ((size_t)n < tok.size()) return safe_strdup(trimmed(tok[n]).c_str());
    }
    return nullptr;
}

char *str_substr_buf(const char *srcstr, size_t start, size_t length, char *buf,
                     size_t bsize) noexcept {
    pl_assert(length > 0);
    pl_assert(srcstr != NULL);
    chk_assert(buf != nullptr && bsize > 0, buf);
    buf[0] = 0;
    size_t len = strlen(srcstr);
    if (start >= len) return buf;
    // Trace: "hello", start 1, length 3, bsize 3 gives min(3, 4, 2) = 2 characters, "el".
    size_t n = std::min({length, len - start, bsize - 1});
    memcpy(buf, srcstr + start, n);
    buf[n] = 0;
    return buf;
}

char *str_substr(const char *srcstr, size_t start, size_t length) noexcept {
    pl_assert(length > 0);
    pl_assert(srcstr != NULL);
    size_t len = strlen(srcstr);
    // An empty text or a start past its end gives NULL, not an empty string.
    if (start >= len) return nullptr;
    size_t n = std::min(length, len - start);
    char *r = (char *)os_malloc(n + 1);
    if (r == nullptr) return nullptr;
    memcpy(r, srcstr + start, n);
    r[n] = 0;
    return r;
}

char *str_get_sep_max_substr_buf(const char *text, char sep, char *buf, size_t blen) noexcept {
    pl_assert_msg(blen >= 2, "blen>=2");
    buf[0] = 0;
    if (text == nullptr) return buf;
    size_t len = strlen(text);
    // Text that fits in blen - 1 characters is copied whole, separators and all.
    if (len < blen) {
        memcpy(buf, text, len + 1);
        return buf;
    }
    memcpy(buf, text, blen - 1);
    buf[blen - 1] = 0;
    // Trace: "a/bc/def" with '/' and blen 6 copies "a/bc/" and cuts it at the last '/' to "a/bc".
    // With no separator in the copy, all blen - 1 characters stay.
    char *last = strrchr(buf, sep);
    if (last != nullptr) *last = 0;
    return buf;
}

int str_sprintf_sep_val_imp(char *out, size_t size, const char *sep, const char *types,
                            va_list ap) noexcept {
    // The va_list form reads integers at their natural width (unsigned, int).
    return sprintf_sep_core(out, size, sep, types, ap, false);
}

int str_sprintf_sep_val_u64(char *out, size_t size, const char *sep, const char *types,
                            ...) noexcept {
    va_list ap;
    va_start(ap, types);
    // Arguments here come from str_sprintf_sep_val, which widened every integer with in_arg, so
    // the core must read them as 64-bit.
    int r = sprintf_sep_core(out, size, sep, types, ap, true);
    va_end(ap);
    return r;
}

int str_scanf_sep_val_imp(char *text, const char *seps, bool with_sizes, const char *types,
                          bool inplace, va_list ap) noexcept {
    if (text == nullptr || seps == nullptr || types == nullptr) {
        os_verr_set(VERR_INVALID_PARAMETER);
        return -1;
    }
    str_vector fields;
    str_vector_init(&fields, 0);
    // The in-place split cuts text itself; the copying split is used otherwise.
    int rc = inplace ? str_vector_split_inplace(text, seps, &fields)
                     : str_vector_split(text, seps, &fields);
    if (rc != 0) {
        str_vector_exit(&fields);
        return -1;
    }
    std::vector<std::string> tl = split_keep(types, "|");
    // Only the smaller count is parsed, so extra fields or extra types are ignored and only n
    // argument pointers (with sizes) are taken from ap.
    size_t n = std::min<size_t>(fields.count, tl.size());
    int result = (int)n;
    for (size_t i = 0; i < n; i++) {
        void *target = va_arg(ap, void *);
        // Argument order per field is pointer, then, with with_sizes, its size_t; both are read
        // before the target is checked so the list stays aligned.
        size_t vlen = with_sizes ? va_arg(ap, size_t) : 0;
        if (target == nullptr) {
            os_verr_set(VERR_INVALID_PARAMETER);
            // Outputs written for earlier fields stay written; -1 does not undo them.
            result = -1;
            break;
        }
        const std::string &t = tl[i];
        char *f = fields.items[i];
        if (t == "u64" || t == "x64") {
            if (!size_ok(with_sizes, vlen, sizeof(uint64_t), "vlen==sizeof(uint64_t)")) {
                result = -1;
                break;
            }
            uint64_t v = t[0] == 'u' ? str_ato64u(f) : str_ato64x(f);
            memcpy(target, &v, sizeof(v));
        } else if (t == "u32" || t == "x32") {
            if (!size_ok(with_sizes, vlen, sizeof(uint32_t), "vlen==sizeof(uint32_t)")) {
                result = -1;
                break;
            }
            uint32_t v = t[0] == 'u' ? str_ato32u(f) : str_ato32x(f);
            memcpy(target, &v, sizeof(v));
        } else if (t == "int") {
            if (!size_ok(with_sizes, vlen, sizeof(int), "vlen==sizeof(int)")) {
                result = -1;
                break;
            }
            int v = str_atoi(f);
            memcpy(target, &v, sizeof(v));
        } else if (t == "str" || t == "estr") {
            char *s;
            if (t == "estr" && inplace) {
                // The unescaped text is left in text itself and the pointer into it is returned.
                s = str_unescape_inplace(f, nullptr);
            } else if (t == "estr") {
                // An escape text that decodes to nothing still gives a (new, empty) string.
                s = str_unescape_cstr_dup(f, nullptr);
                if (s == nullptr) s = os_strdup("");
            } else {
                s = inplace ? f : os_strdup(f);
            }
            if (s == nullptr) {
                result = -1;
                break;
            }
            // The target is a char **, so the pointer itself is stored, not the characters.
            memcpy(target, &s, sizeof(s));
        } else {
            result = invalid_type(t);
            break;
        }
    }
    // The strings handed out are not among the vector's items, so freeing the vector here leaves
    // them valid.
    str_vector_exit(&fields);
    return result;
}

int str_scanf_sep_val_va(const char *text, const char *seps, bool with_sizes, const char *types,
                         ...) noexcept {
    va_list ap;
    va_start(ap, types);
    // inplace is false, so text is only split by str_vector_split and not cut.
    int r = str_scanf_sep_val_imp(const_cast<char *>(text), seps, with_sizes, types, false, ap);
    va_end(ap);
    return r;
}

int str_scanf_sep_val_inplace_va(char *text, const char *seps, bool with_sizes, const char *types,
                                 ...) noexcept {
    va_list ap;
    va_start(ap, types);
    int r = str_scanf_sep_val_imp(text, seps, with_sizes, types, true, ap);
    va_end(ap);
    return r;
}
