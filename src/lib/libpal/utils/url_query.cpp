// Query options: items looked up by key with defaults and typed readers, and the editor that
// adds, replaces or removes items with keys and values checked or percent-encoded.

#include "libpal/utils/url_query.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/env/os_mem.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_atoi.h"
#include "libpal/string/str_atoll.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape_uri.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_number.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "libpal/utils/url_parser.h"
#include "liblog/log2.h"

namespace {

// Characters a query key may not hold (semicolon, slash, backslash, double quote, single
// quote, question mark, colon, at sign, number sign, space, ampersand, equals sign).
constexpr char key_reserved[] = ";/\\\"'?:@# &=";
// Characters an unescaped value may not hold: each would add, split or hide items.
constexpr char raw_val_reserved[] = "&=#\r\n";

// The item text searched by the readers: after the first "?", or the whole text.
const char *query_part(const char *text, bool need_mark) {
    const char *q = strchr(text, '?');
    if (q != nullptr) return q + 1;
    return need_mark ? nullptr : text;
}

// Logs the rejected call and always returns -1, so every failure path of the editor can return it
// directly. A null value shows as "(null)", and a value whose key url_key_is_secret names shows as
// "_".
int set_error(const char *url, const char *key, const char *val, bool escape, uint32_t mode,
              const char *why) {
    // The URL and a secret value may carry key material or passwords: logged masked.
    std::vector<char> shown(URL_BUF_SIZE);
    url_safe_hide_fmt(url ? url : "", shown.data());
    const char *v = val == nullptr                                 ? "(null)"
                    : (key && url_key_is_secret(key, strlen(key))) ? "_"
                                                                   : val;
    log_err("pal", "url=[%s] key=[%s] val=[%s] escape=[%d] mode=[%s] error: %s\n", shown.data(),
            key ? key : "(null)", v, escape ? 1 : 0, url_query_mode_name(mode), why);
    return -1;
}

} // namespace

// Finds a key even in text without a "?", because query_part falls back to the whole text. For
// example, "a=1" has key a here but not in url_has_query2.
bool url_has_query(const char *text, const char *key) noexcept {
    if (text == nullptr || key == nullptr) return false;
    std::vector<char> tmp(URL_BUF_SIZE);
    return str_kv_get(query_part(text, false), "&", key, tmp.data(), tmp.size()) == 0;
}

// Needs a "?" before any item counts, so a plain "a=1" gives false.
bool url_has_query2(const char *text, const char *key) noexcept {
    if (text == nullptr || key == nullptr) return false;
    const char *q = query_part(text, true);
    if (q == nullptr) return false;
    std::vector<char> tmp(URL_BUF_SIZE);
    return str_kv_get(q, "&", key, tmp.data(), tmp.size()) == 0;
}

// out is emptied first, so a missing key with a null def leaves "". A found value is
// percent-decoded after being read into URL_BUF_SIZE bytes, then cut to size.
char *url_get_query_str(const char *text, const char *key, const char *def, char *out,
                        int32_t size) noexcept {
    chk_assert(out != nullptr && size > 0, out);
    out[0] = 0;
    std::vector<char> raw(URL_BUF_SIZE), dec(URL_BUF_SIZE);
    if (text == nullptr || key == nullptr ||
        str_kv_get(query_part(text, false), "&", key, raw.data(), raw.size()) != 0) {
        if (def != nullptr) str_safecopy(out, (size_t)size, def);
        return out;
    }
    str_unescape_url_args(raw.data(), dec.data(), dec.size());
    // Values such as key= and pwd= are secrets: an overflow is logged by sizes only.
    str_safecopy_secret(out, (size_t)size, dec.data());
    return out;
}

// A missing key gives a heap copy of def, or nullptr when def is null. A found value passes
// through a URL_PART_SIZE buffer before being copied to the heap.
char *url_get_query_dup(const char *text, const char *key, const char *def) noexcept {
    if (text == nullptr || key == nullptr || !url_has_query(text, key))
        return def ? os_strdup(def) : nullptr;
    std::vector<char> v(URL_PART_SIZE);
    url_get_query_str(text, key, def, v.data(), URL_PART_SIZE);
    return os_strdup(v.data());
}

// Presence is checked first, so "n=" (an empty value) gives def rather than 0. The value is read
// into 64 bytes before conversion.
int32_t url_get_query_int(const char *text, const char *key, int32_t def) noexcept {
    char v[64];
    if (!url_has_query(text, key)) return def;
    url_get_query_str(text, key, "", v, sizeof(v));
    return v[0] ? str_atoi(v) : def;
}

// Same rules as the 32-bit reader, converted by str_atoll.
int64_t url_get_query_int64(const char *text, const char *key, int64_t def) noexcept {
    char v[64];
    if (!url_has_query(text, key)) return def;
    url_get_query_str(text, key, "", v, sizeof(v));
    return v[0] ? str_atoll(v) : def;
}

// Same rules, with the value read by str_size_parse.
uint64_t url_get_query_size(const char *text, const char *key, uint64_t def) noexcept {
    char v[64];
    if (!url_has_query(text, key)) return def;
    url_get_query_str(text, key, "", v, sizeof(v));
    return v[0] ? str_size_parse(v) : def;
}

// Parses the whole URL, so only the parsed query part is split. Gives nullptr on a parse error or
// an empty query.
str_map *url_get_query_map(const char *text) noexcept {
    if (text == nullptr) return nullptr;
    std::vector<char> buf(URL_BUF_SIZE);
    url_info u;
    if (url_parser(&u, buf.data(), URL_BUF_SIZE, text) != 0 || u.query[0] == 0) return nullptr;
    str_vector items;
    str_vector_init(&items, STR_VECTOR_UNIQUE);
    if (str_vector_split(u.query, "&", &items) != 0) {
        str_vector_exit(&items);
        return nullptr;
    }
    str_map *m = str_map_new(STR_MAP_KEY_COPY | STR_MAP_VAL_COPY);
    if (m == nullptr) {
        str_vector_exit(&items);
        return nullptr;
    }
    std::vector<char> dec(URL_BUF_SIZE);
    // Stops at the first item without "=" or with an overlong key or value, keeping the items
    // already added. For example, "a=1&b&c=3" yields a map with only a.
    for (uint32_t i = 0; i < items.count; i++) {
        const char *item = items.items[i];
        const char *eq = strchr(item, '=');
        size_t klen = eq ? (size_t)(eq - item) : 0;
        if (eq == nullptr || klen > URL_PART_SIZE - 1 || strlen(eq + 1) > URL_BUF_SIZE - 1) {
            log_err("pal", "str_get_key_and_val [%s] failed\n", item);
            break;
        }
        std::string k(item, klen);
        str_unescape_url_args(eq + 1, dec.data(), dec.size());
        str_map_add(m, k.c_str(), dec.data());
    }
    str_vector_exit(&items);
    return m;
}

// Checks run in order: null inputs, then an empty key, reserved key characters, the mode range,
// and raw-value characters. Escaping is applied before the empty-value check. An empty value is
// accepted only in URL_QUERY_DEL_EXIST, which url_del_query relies on.
int32_t url_set_query(char *url, const char *key, const char *val, bool escape,
                      uint32_t mode) noexcept {
    if (key == nullptr || val == nullptr)
        return set_error(url, key, val, escape, mode, "key or val cannot be null");
    chk_assert(url != nullptr, -1);
    if (key[0] == 0) return set_error(url, key, val, escape, mode, "key cannot be empty");
    if (strpbrk(key, key_reserved) != nullptr) {
        char why[64];
        snprintf(why, sizeof(why), "key cannot contain [%s]", key_reserved);
        return set_error(url, key, val, escape, mode, why);
    }
    if (mode < URL_QUERY_SET_ALWAYS || mode > URL_QUERY_DEL_EXIST)
        return set_error(url, key, val, escape, mode, "invalid mode");
    if (!escape && strpbrk(val, raw_val_reserved) != nullptr) {
        char why[64];
        snprintf(why, sizeof(why), "escape_val cannot contain [%s]", "&=#\\r\\n");
        return set_error(url, key, val, escape, mode, why);
    }
    std::string value;
    if (escape) {
        char *e = str_escape_url_args_dup(val);
        if (e == nullptr) return set_error(url, key, val, escape, mode, "memory allocation failed");
        value = e;
        os_free(e);
    } else {
        value = val;
    }
    if (mode != URL_QUERY_DEL_EXIST && value.empty())
        return set_error(url, key, val, escape, mode, "val cannot be empty");

    // The trailing "?" is cut from url itself before any other outcome. So "h?" with
    // URL_QUERY_SET_EXIST returns 0 with url now "h", and a later "url too long" error still
    // leaves it cut.
    std::string u(url);
    size_t q = u.find('?');
    if (q != std::string::npos && q + 1 == u.size()) {
        u.pop_back();
        url[u.size()] = 0; // a lone trailing "?" goes in every mode
        q = std::string::npos;
    }
    std::string res;
    if (q == std::string::npos) {
        // With no query, the "exist" modes have nothing to change and succeed without editing.
        if (mode == URL_QUERY_SET_EXIST || mode == URL_QUERY_DEL_EXIST) return 0;
        res = u + "?" + key + "=" + value;
    } else {
        str_vector items;
        str_vector_init(&items, STR_VECTOR_UNIQUE);
        if (str_vector_split(u.c_str() + q + 1, "&", &items) != 0) {
            str_vector_exit(&items);
            return set_error(url, key, val, escape, mode, "memory allocation failed");
        }
        // The separator starts as "?" and becomes "&" only after an item is written, so removing
        // the first item still gives a valid query. For example, "h?a=1&b=2" with a deleted
        // becomes "h?b=2", and deleting every item leaves "h" with no "?".
        std::string prefix = std::string(key) + "=";
        res = u.substr(0, q);
        char sep = '?';
        bool found = false;
        for (uint32_t i = 0; i < items.count; i++) {
            const char *item = items.items[i];
            // The item the readers would take for the key, also with blanks around its name.
            bool match = str_kv_item_is(item, strlen(item), '=', key);
            found = found || match;
            if (match && mode == URL_QUERY_DEL_EXIST) continue;
            res += sep;
            // Every matching item is replaced, duplicates included, and the rewritten item uses
            // the key as passed, without the blanks the match allowed. In URL_QUERY_SET_NOT_EXIST
            // a match is copied unchanged.
            if (match && (mode == URL_QUERY_SET_ALWAYS || mode == URL_QUERY_SET_EXIST))
                res += prefix + value;
            else
                res += item;
            sep = '&';
        }
        str_vector_exit(&items);
        // Appends only when no item matched, in the two modes that may add. In this branch sep is
        // "&" whenever any item was kept.
        if (!found && (mode == URL_QUERY_SET_ALWAYS || mode == URL_QUERY_SET_NOT_EXIST))
            res += sep + prefix + value;
    }
    // The result must fit URL_BUF_SIZE with its NUL; otherwise url keeps its text, apart from the
    // trailing "?" cut above.
    if (res.size() + 1 > (size_t)URL_BUF_SIZE)
        return set_error(url, key, val, escape, mode, "url too long");
    memcpy(url, res.c_str(), res.size() + 1);
    return 0;
}

// Escaping wrapper that passes the mode through.
int32_t url_set_query_esc(char *url, const char *key, const char *val, uint32_t mode) noexcept {
    return url_set_query(url, key, val, true, mode);
}

int32_t url_set_query_str(char *url, const char *key, const char *val) noexcept {
    return url_set_query(url, key, val, true, URL_QUERY_SET_ALWAYS);
}

// Raw setter: the value is rejected if it holds any of "&=#\r\n".
int32_t url_set_query_raw(char *url, const char *key, const char *val) noexcept {
    return url_set_query(url, key, val, false, URL_QUERY_SET_ALWAYS);
}

// Formats the number with snprintf and passes it escaped with the caller's mode.
int32_t url_set_query_int(char *url, const char *key, int32_t val, uint32_t mode) noexcept {
    char v[32];
    snprintf(v, sizeof(v), "%d", val);
    return url_set_query(url, key, v, true, mode);
}

int32_t url_set_query_int64(char *url, const char *key, int64_t val, uint32_t mode) noexcept {
    char v[32];
    snprintf(v, sizeof(v), "%" PRId64, val);
    return url_set_query(url, key, v, true, mode);
}

// Encodes the text into URL_BUF_SIZE bytes, then sets it with escaping on and
// URL_QUERY_SET_ALWAYS.
int32_t url_set_query_b64(char *url, const char *key, const char *text) noexcept {
    chk_assert(text != nullptr, -1);
    std::vector<char> enc(URL_BUF_SIZE);
    str_base64_encode_str(text, enc.data(), enc.size());
    return url_set_query(url, key, enc.data(), true, URL_QUERY_SET_ALWAYS);
}

// Same as the Base64 setter, with the URL-safe alphabet of str_base64_encode_str_url.
int32_t url_set_query_b64url(char *url, const char *key, const char *text) noexcept {
    chk_assert(text != nullptr, -1);
    std::vector<char> enc(URL_BUF_SIZE);
    str_base64_encode_str_url(text, enc.data(), enc.size());
    return url_set_query(url, key, enc.data(), true, URL_QUERY_SET_ALWAYS);
}

namespace {

// Splits at the first "=", so the value may itself hold "=": "k=a=b" sets key "k" to "a=b". When
// an "=" is present, the error log prints "..." instead of the item, so no value reaches the log.
int set_kv(char *url, const char *kv, bool escape) {
    chk_assert(kv != nullptr, -1);
    const char *eq = strchr(kv, '=');
    if (eq == nullptr || (size_t)(eq - kv) > URL_BUF_SIZE - 1 ||
        strlen(eq + 1) > URL_BUF_SIZE - 1) {
        log_err("pal", "kv=[%s] error: not a key=value item\n", eq ? "..." : kv);
        return -1;
    }
    std::string k(kv, (size_t)(eq - kv));
    return url_set_query(url, k.c_str(), eq + 1, escape, URL_QUERY_SET_ALWAYS);
}

} // namespace

int32_t url_set_query_kv(char *url, const char *kv) noexcept {
    return set_kv(url, kv, true);
}

int32_t url_set_query_kv_raw(char *url, const char *kv) noexcept {
    return set_kv(url, kv, false);
}

// Passes "" as the value, which only URL_QUERY_DEL_EXIST accepts.
int32_t url_del_query(char *url, const char *key) noexcept {
    return url_set_query(url, key, "", true, URL_QUERY_DEL_EXIST);
}

// Without a query the path is appended as given, with no "/" added. With a query it goes before
// the "?", and a "/" is added unless the path starts with a slash. For example, "h/a?x=1" plus "b"
// gives "h/a/b?x=1".
int32_t url_add_path(char *url, const char *path) noexcept {
    chk_assert(url != nullptr && path != nullptr, -1);
    std::string u(url), res;
    size_t q = u.find('?');
    if (q == std::string::npos) {
        res = u + path;
    } else {
        res = u.substr(0, q);
        if (path[0] != '/' && path[0] != '\\') res += '/';
        res += path;
        res += u.substr(q);
    }
    if (res.size() + 1 > (size_t)URL_BUF_SIZE) {
        log_err("pal", "size=%u error: url too long\n", (unsigned)(res.size() + 1));
        return -1;
    }
    memcpy(url, res.c_str(), res.size() + 1);
    return 0;
}

// Appends the item unchecked, after "&" when url already holds a "?", else after "?". There is no
// key or duplicate test.
int32_t url_add_query(char *url, const char *item) noexcept {
    chk_assert(url != nullptr && item != nullptr, -1);
    std::string res = std::string(url) + (strchr(url, '?') ? "&" : "?") + item;
    if (res.size() + 1 > (size_t)URL_BUF_SIZE) {
        log_err("pal", "size=%u error: url too long\n", (unsigned)(res.size() + 1));
        return -1;
    }
    memcpy(url, res.c_str(), res.size() + 1);
    return 0;
}

// True for a raw CR or LF, or a percent escape that decodes to CR, LF or NUL, in either hex case
// ("a%0d" gives b = 13). The checks short-circuit, so a "%" at the end of the text never reads
// past its NUL.
bool url_text_breaks_line(const char *text) noexcept {
    if (text == nullptr) return false;
    auto hex = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    for (const char *p = text; *p; p++) {
        if (*p == '\r' || *p == '\n') return true;
        if (*p != '%' || hex(p[1]) < 0 || hex(p[2]) < 0) continue;
        int b = hex(p[1]) * 16 + hex(p[2]);
        if (b == '\r' || b == '\n' || b == 0) return true;
    }
    return false;
}
