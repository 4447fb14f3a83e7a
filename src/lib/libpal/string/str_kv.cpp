// Looking up a key in key-value text (lines, URL arguments, bracketed values), and building
// such text without letting a key or value add or split items.

#include "libpal/string/str_kv.h"

#include <cctype>
#include <cstring>
#include <string>

#include "libpal/os/pl_assert.h"
#include "libpal/env/os_mem.h"
#include "libpal/string/str_escape_uri.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_tools.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"

namespace {

// Size of the token buffer that kv_walk fills for each item, and of the scratch buffers the URL
// and bracket readers use to hold a raw value before reworking it.
constexpr size_t kv_tok_size = 8192;

// Calls fn(key, value) for each item with the pair separator, both sides trimmed, until fn
// returns true (-> 0). An item longer than the token area ends the walk (-> -1); so does an
// item without the separator when stop_on_bare is set.
template <typename Fn>
int kv_walk(const char *list, const char *seps, char pair_sep, bool stop_on_bare, Fn fn) {
    // A null list or separator set counts as "not found", the same -1 as a key that is absent.
    if (list == nullptr || seps == nullptr) return -1;
    std::string tok(kv_tok_size, '\0');
    const char *p = list;
    for (;;) {
        // str_ctok copies one item (up to the next character of seps) into tok and returns where
        // that item stopped; a null return ends the walk with -1.
        const char *next = str_ctok(p, seps, tok.data(), kv_tok_size);
        if (next == nullptr) return -1;
        // An empty item, as between the two separators of "a=1&&b=2", is skipped rather than
        // treated as a bare item.
        if (tok[0] != 0) {
            char *eq = strchr(tok.data(), pair_sep);
            // An item with no pair separator is skipped by str_kv_find_key but ends the search for
            // the getters, so in "a=1&x&b=2" the key b is never reached by str_kv_get.
            if (eq == nullptr) {
                if (stop_on_bare) return -1;
            } else {
                *eq = 0;
                // Cutting at the first separator puts the rest, further separators included, into
                // the value: "k=a=b" gives key "k" and value "a=b".
                const char *k = str_trim(tok.data());
                const char *v = str_trim(eq + 1);
                if (fn(k, v)) return 0;
            }
        }
        // next at the terminating NUL means the last item has been seen, so the key was not found;
        // otherwise step past the one separator character.
        if (*next == 0) return -1;
        p = next + 1;
    }
}

// Used by str_kv_get_unquoted; a single character such as "'" is never a pair because n must be at
// least 2.
bool is_quoted_pair(const char *v, size_t n) {
    if (n < 2) return false;
    char a = v[0], b = v[n - 1];
    return (a == '\'' && b == '\'') || (a == '"' && b == '"') || (a == '[' && b == ']');
}

bool ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

// Trace for item " key =v" with key "key": eq is at 5, b moves to 1, e drops to 4, and the 3 bytes
// "key" compare equal. Works on a length, so the item needs no NUL.
bool str_kv_item_is(const char *item, size_t n, char pair_sep, const char *key) noexcept {
    if (item == nullptr || key == nullptr) return false;
    const void *eq = memchr(item, pair_sep, n);
    if (eq == nullptr) return false;
    size_t b = 0, e = (size_t)(static_cast<const char *>(eq) - item);
    while (b < e && ascii_space(item[b]))
        b++;
    while (e > b && ascii_space(item[e - 1]))
        e--;
    return e - b == strlen(key) && memcmp(item + b, key, e - b) == 0;
}

int str_kv_get_sep(const char *list, const char *seps, char pair_sep, const char *key, char *out,
                   size_t size) noexcept {
    // out is cleared before any lookup, so every -1 return leaves out holding "".
    chk_assert(out != nullptr && size > 0, -1);
    out[0] = 0;
    if (key == nullptr) return -1;
    // Lookup stops at the first match, so for a key that appears twice only the first value is
    // returned.
    return kv_walk(list, seps, pair_sep, true, [&](const char *k, const char *v) {
        if (strcmp(k, key) != 0) return false;
        str_safecopy(out, size, v);
        return true;
    });
}

int str_kv_get(const char *list, const char *seps, const char *key, char *out,
               size_t size) noexcept {
    return str_kv_get_sep(list, seps, '=', key, out, size);
}

int str_kv_get_line(const char *text, const char *key, char *out, size_t size) noexcept {
    return str_kv_get(text, "\r\n", key, out, size);
}

int str_kv_get_url_arg(const char *args, const char *key, char *out, size_t size) noexcept {
    chk_assert(out != nullptr && size > 0, -1);
    out[0] = 0;
    std::string raw(kv_tok_size, '\0');
    // The value is read undecoded into the scratch buffer first and only then percent-decoded into
    // out, so out receives the decoded text.
    if (str_kv_get(args, "&", key, raw.data(), kv_tok_size) != 0) return -1;
    return str_unescape_url_args(raw.c_str(), out, size);
}

int str_kv_get_bracket(const char *text, const char *key, char *out, size_t size) noexcept {
    chk_assert(out != nullptr && size > 0, -1);
    out[0] = 0;
    std::string val(kv_tok_size, '\0');
    if (str_kv_get(text, "\n", key, val.data(), kv_tok_size) != 0) return -1;
    // First '[' and last ']' are used, so "x=[a]b]" yields "a]b"; "x=[]" yields "" and "x=]a[" is
    // refused.
    const char *open = strchr(val.c_str(), '[');
    const char *close = strrchr(val.c_str(), ']');
    if (open == nullptr || close == nullptr || close < open) return -1;
    size_t n = (size_t)(close - open - 1);
    // A value that does not fit fails with -1 instead of being cut, leaving out as "".
    if (n + 1 > size) return -1;
    memcpy(out, open + 1, n);
    out[n] = 0;
    return 0;
}

int str_kv_get_unquoted(const char *list, const char *seps, char pair_sep, const char *key,
                        char *out, size_t size) noexcept {
    if (str_kv_get_sep(list, seps, pair_sep, key, out, size) != 0) return -1;
    size_t n = strlen(out);
    if (is_quoted_pair(out, n)) {
        // Both quote characters are dropped by shifting the inner n - 2 bytes left over the
        // opening one; "''" becomes "".
        memmove(out, out + 1, n - 2);
        out[n - 2] = 0;
    }
    return 0;
}

int str_kv_get_line_unquoted(const char *text, const char *key, char *out, size_t size) noexcept {
    return str_kv_get_unquoted(text, "\n", '=', key, out, size);
}

int str_kv_find_key(const char *list, const char *seps, char pair_sep, const char *value, char *out,
                    size_t size) noexcept {
    chk_assert(out != nullptr && size > 0, -1);
    out[0] = 0;
    if (value == nullptr) return -1;
    // Bare items are skipped here (stop_on_bare false), so the search goes on past them.
    return kv_walk(list, seps, pair_sep, false, [&](const char *k, const char *v) {
        if (strcmp(v, value) != 0) return false;
        str_safecopy(out, size, k);
        return true;
    });
}

int str_kv_set(char *list, size_t size, const char *seps, uint32_t mode, const char *key,
               const char *value) noexcept {
    chk_assert(list != nullptr && size > 0 && seps != nullptr && seps[0] != 0, -1);
    // Range check against the enum: only 1 to 4 are accepted.
    if (mode < STR_KV_SET_ALWAYS || mode > STR_KV_DEL_EXIST) {
        log_err("pal", "mode=%u error: invalid mode\n", (unsigned)mode);
        return -1;
    }
    if (key == nullptr || key[0] == 0 || value == nullptr) {
        log_err("pal", "key or val cannot be null or empty\n");
        return -1;
    }
    // A key or value holding a separator, '=' or a line break would add or split items.
    std::string bad = std::string(seps) + "=\r\n";
    if (strpbrk(key, bad.c_str()) != nullptr) {
        log_err("pal", "key=[%s] error: key cannot contain separators or '='\n", key);
        return -1;
    }
    // Deletion ignores the value, so only the other modes check it.
    if (mode != STR_KV_DEL_EXIST && strpbrk(value, bad.c_str()) != nullptr) {
        log_err("pal", "key=[%s] error: value cannot contain separators, '=' or line breaks\n",
                key);
        return -1;
    }

    std::string prefix = std::string(key) + "=";
    std::string res;
    bool found = false;
    const char *p = list;
    // Items are split on any single character of seps but rejoined with the whole seps text. Empty
    // items are dropped.
    while (*p) {
        size_t n = strcspn(p, seps);
        if (n > 0) {
            std::string item(p, n);
            if (str_kv_item_is(item.data(), item.size(), '=', key)) {
                found = true;
                // In STR_KV_DEL_EXIST the matching item is written nowhere, which removes it;
                // every duplicate of the key is handled the same way.
                if (mode == STR_KV_SET_ALWAYS || mode == STR_KV_SET_EXIST)
                    res += prefix + value + seps;
                else if (mode == STR_KV_SET_NOT_EXIST)
                    res += item + seps;
            } else {
                res += item + seps;
            }
        }
        p += n;
        // Steps over exactly one separator character; a run of them yields empty items that the n
        // > 0 test drops.
        if (*p) p++;
    }
    // Trace: list "a=1&b=2", seps "&", STR_KV_SET_ALWAYS, key "c", value "3" gives "a=1&b=2&c=3&",
    // and the trailing "&" is removed below.
    if (!found && (mode == STR_KV_SET_ALWAYS || mode == STR_KV_SET_NOT_EXIST))
        res += prefix + value + seps;
    size_t sl = strlen(seps);
    if (res.size() >= sl) res.resize(res.size() - sl);
    // The result is built in res, so list is rewritten only after it is known to fit.
    if (res.size() + 1 > size) {
        log_err("pal", "key=[%s] size=%u need=%u error: list too long\n", key, (unsigned)size,
                (unsigned)(res.size() + 1));
        return -1;
    }
    // Copies the terminating NUL as well.
    memcpy(list, res.c_str(), res.size() + 1);
    return 0;
}

char *str_url_args_add(char *args, size_t size, const char *key, const char *value) noexcept {
    chk_assert(args != nullptr && size > 0 && key != nullptr && value != nullptr, args);
    // The value is escaped; a key that could add or split items is refused.
    if (key[0] == 0 || !str_url_key_is_valid(key)) {
        log_err("pal", "key=[%s] error: invalid key\n", key);
        return args;
    }
    // The escaped value is a new block that is freed right after it is appended.
    char *esc = str_escape_url_args_dup(value);
    if (esc == nullptr) return args;
    // The "&" is added only when args already holds text, so the first argument has no leading
    // separator.
    if (args[0] != 0) str_safecat(args, size, "&");
    strcat_printf(args, size, "%s=%s", key, esc);
    os_free(esc);
    return args;
}

int str_parse_bool(const char *text) noexcept {
    if (text == nullptr) return -1;
    char low[16];
    // Lower-cased on a 16-byte copy, so text itself is not changed; "Yes" becomes "yes" and gives
    // 1.
    str_safecopy(low, sizeof(low), text);
    for (char *c = low; *c; c++)
        *c = (char)tolower((unsigned char)*c);
    static const char *const yes[] = {"1",  "true", "t",       "yes",     "y",
                                      "on", "up",   "running", "enabled", "available"};
    static const char *const no[] = {"0",   "false", "f",      "no",       "n",
                                     "off", "down",  "unused", "disabled", "unavailable"};
    for (const char *w : yes)
        if (strcmp(low, w) == 0) return 1;
    for (const char *w : no)
        if (strcmp(low, w) == 0) return 0;
    return -1;
}
