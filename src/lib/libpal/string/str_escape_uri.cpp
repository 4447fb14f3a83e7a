// Percent encoding by escape table, percent decoding, and the character checks of names and
// keys.

#include "libpal/string/str_escape_uri.h"

#include <array>
#include <cstring>

#include "libpal/comm/verr.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_safe.h"

namespace {

using esc_table = std::array<bool, 256>;

// Control bytes and bytes from 0x7F up are always escaped. With all_but_unreserved, every
// printable byte except letters, digits and - . _ ~ is escaped as well.
constexpr esc_table make_table(const char *printable, bool all_but_unreserved) {
    esc_table t{};
    for (int c = 0; c < 256; c++) {
        bool esc = c < 0x20 || c >= 0x7F;
        if (all_but_unreserved && !esc) {
            bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                              c == '~';
            esc = !unreserved;
        }
        t[c] = esc;
    }
    // The listed printable characters are added on top. For example, table 1 escapes & + ; =
    // besides space # % ?.
    for (const char *p = printable; *p; p++)
        t[(unsigned char)*p] = true;
    return t;
}

// The array index must equal the STR_PCT_TABLE_* value, since str_percent_escape indexes it with
// that number.
constexpr esc_table uri_tables[4] = {
    make_table(" #%?", false),
    make_table(" #%&+;=?", false),
    make_table("", true),
    make_table(" \"#%'", false),
};

constexpr char uri_hexu[] = "0123456789ABCDEF";
constexpr char reserved[] = ";/\\\"'?:@# ";

int uri_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes text into out (sized by the caller for strlen + 1); stop_at_query ends at '?'.
void percent_decode(const char *text, char *out, bool stop_at_query) {
    size_t w = 0;
    for (const char *p = text; *p;) {
        if (*p != '%') {
            if (stop_at_query && *p == '?') {
                out[w++] = '?';
                break;
            }
            out[w++] = *p++;
            continue;
        }
        p++;
        // A '%' at the very end writes nothing.
        if (*p == 0) break; // an escape cut short is dropped
        int hi = uri_hex_digit(*p);
        if (hi < 0) {
            // For example, "%zz" writes "zz": the '%' is lost and both letters are kept.
            out[w++] = *p++; // the '%' is dropped
            continue;
        }
        p++;
        if (*p == 0) break;
        int lo = uri_hex_digit(*p);
        p++;
        if (lo < 0) continue; // '%', a digit and a non-digit give nothing
        char c = (char)(hi * 16 + lo);
        // A decoded '?' ends decoding just like a literal one, so "a%3Fb" gives "a?".
        if (stop_at_query && c == '?') {
            out[w++] = '?';
            break;
        }
        out[w++] = c;
    }
    out[w] = 0;
}

bool has_any(const char *text, const char *set) {
    // A NULL text contains nothing, which is why the validity checks below accept NULL.
    return text && strpbrk(text, set) != nullptr;
}

} // namespace

size_t str_percent_escape(char *out, const void *data, size_t len, int table) noexcept {
    // A table number outside 0..3 falls back to table 2.
    if (table < 0 || table > 3) table = 2;
    const auto &t = uri_tables[table];
    const auto *p = static_cast<const unsigned char *>(data);
    size_t n = 0;
    // NULL data is treated as empty, so the result is "" or 1.
    for (size_t i = 0; p && i < len; i++) {
        if (t[p[i]]) {
            if (out) {
                out[n] = '%';
                out[n + 1] = uri_hexu[p[i] >> 4];
                out[n + 2] = uri_hexu[p[i] & 15];
            }
            // For example, "a b" with table 0 becomes "a%20b": n is 5, and a sizing call returns
            // 6.
            n += 3;
        } else {
            if (out) out[n] = (char)p[i];
            n++;
        }
    }
    if (out) {
        out[n] = 0;
        return n;
    }
    return n + 1;
}

int str_escape_url_args(const char *text, char *out, size_t out_size) noexcept {
    if (out && out_size) out[0] = 0;
    if (!text || !out) return -1;
    size_t len = strlen(text);
    // The size is measured before anything is written, so a buffer that is too small gets nothing
    // past the "" set above.
    size_t rlen = str_percent_escape(nullptr, text, len, STR_PCT_TABLE_ARGS);
    size_t bsize = out_size;
    chk_assert(rlen <= bsize, -1);
    str_percent_escape(out, text, len, STR_PCT_TABLE_ARGS);
    return 0;
}

char *str_escape_url_args_dup(const char *text) noexcept {
    if (!text) return nullptr;
    size_t len = strlen(text);
    // rlen already includes the NUL, so the allocation is exact.
    size_t rlen = str_percent_escape(nullptr, text, len, STR_PCT_TABLE_ARGS);
    char *out = static_cast<char *>(os_malloc0(rlen));
    if (out) str_percent_escape(out, text, len, STR_PCT_TABLE_ARGS);
    return out;
}

int str_unescape_url_args(const char *text, char *out, size_t out_size) noexcept {
    if (!text || !out) return -1;
    // Decoding never lengthens the text, so strlen + 1 bytes are always enough.
    size_t len = strlen(text) + 1;
    size_t bsize = out_size;
    chk_assert(len <= bsize, -1);
    percent_decode(text, out, false);
    return 0;
}

int str_unescape_uri(const char *text, char *out, size_t out_size) noexcept {
    if (!text || !out) return -1;
    size_t len = strlen(text) + 1;
    size_t bsize = out_size;
    chk_assert(len <= bsize, -1);
    percent_decode(text, out, true);
    return 0;
}

bool str_is_digits(const char *text) noexcept {
    if (!text) return false;
    for (; *text; text++)
        if (*text < '0' || *text > '9') return false;
    return true;
}

bool str_host_is_ipv6(const char *host) noexcept {
    // Two or more colons mark an IPv6 address: "host:80" gives false and "::1" gives true. NULL
    // gives false.
    size_t n = 0;
    for (const char *p = host; p && *p; p++)
        n += *p == ':';
    return n >= 2;
}

bool str_url_name_is_valid(const char *name) noexcept {
    return !has_any(name, reserved);
}

bool str_url_key_is_valid(const char *key) noexcept {
    return !has_any(key, reserved) && !has_any(key, "&=");
}

bool str_url_val_is_valid(const char *val) noexcept {
    return !has_any(val, "&");
}

bool str_check_chars(const char *text, uint32_t rules, char *msg) noexcept {
    static const struct {
        uint32_t rule;
        const char *set;
    } sets[] = {
        {STR_CHECK_URL_RESERVED, reserved},
        {STR_CHECK_NO_AMP_EQ, "&="},
        {STR_CHECK_NO_AMP, "&"},
        {STR_CHECK_NO_BRACKETS, "[]"},
    };
    constexpr size_t msg_size = 4096;
    if (msg) msg[0] = 0;
    // The empty check runs first. After it, the sets are tested in table order and only the first
    // failure is reported.
    if ((rules & STR_CHECK_NOT_EMPTY) && (!text || !*text)) {
        if (msg) str_safecopy(msg, msg_size, "Can't be empty");
        return false;
    }
    for (const auto &s : sets) {
        // Without STR_CHECK_NOT_EMPTY, a NULL text passes every set check. For example, rules
        // NO_AMP|NO_BRACKETS with "a[b]" give "Can't Contain [[]]".
        if ((rules & s.rule) && has_any(text, s.set)) {
            if (msg) str_sprintf_s(msg, msg_size, "Can't Contain [%s]", s.set);
            return false;
        }
    }
    return true;
}

// For example, "\"a b\" c" becomes "\"a b\"", and the returned pointer is the NUL that replaced
// the space; the rest starts at the pointer plus 1. When there is no closing quote or no space,
// the text is left unchanged.
char *str_cut_first_arg(char *text) noexcept {
    if (!text) return nullptr;
    char *cut;
    if (text[0] == '"') {
        char *close = strchr(text + 1, '"');
        if (!close) return nullptr;
        cut = close + 1;
    } else {
        cut = strchr(text, ' ');
        if (!cut) return nullptr;
    }
    *cut = 0;
    return cut;
}

const char *url_query_mode_name(uint32_t mode) noexcept {
    static const id_str names[] = {
        {1, "set_always"},
        {2, "set_not_exist"},
        {3, "set_exist"},
        {4, "del_exist"},
    };
    return id_str_get((int32_t)mode, names, sizeof(names) / sizeof(names[0]));
}
