// Parsing and rewriting of the URL driver's texts, kept free of libcurl so they can be tested
// and fuzzed alone: status lines, Content-Range, the device string's query and trace masking.

#include "libblock/bd_curl_text.h"

#include <cstring>
#include <strings.h>
#include <vector>

#include "libpal/string/str_kv.h"
#include "libpal/utils/url_parser.h"

namespace {

// Items the block layer reads from every device string.
const char *const kLayerKeys[] = {"connect_timeout", "read_timeout", "write_timeout",
                                  "sector_size",     "vol_idx",      "sector_offset",
                                  "flags",           "alg"};
// Items the URL driver reads.
const char *const kDriverKeys[] = {"username", "password",  "cookie", "ftpport",
                                   "debug",    "proxy_url", "proxy"};
// Header names whose values are secrets.
const char *const kSecretHeaders[] = {"authorization", "proxy-authorization", "cookie",
                                      "set-cookie"};
// FTP commands whose arguments are secrets: the password and the account.
const char *const kSecretCommands[] = {"pass", "acct"};
// The replacement text shown in place of a masked header value or FTP command argument.
constexpr char kHiddenText[] = "<hidden>";

// Only space and tab count as blanks; CR and LF are handled separately by the callers that look
// for line ends.
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Reads decimal digits at s[*i] into *v; false without a digit or beyond INT64_MAX.
bool read_num(const char *s, size_t len, size_t *i, int64_t *v) {
    size_t start = *i;
    uint64_t n = 0;
    while (*i < len && s[*i] >= '0' && s[*i] <= '9') {
        uint64_t d = static_cast<uint64_t>(s[*i] - '0');
        // Overflow is checked before each multiply: with n = 922337203685477580 and d = 8 the
        // limit (INT64_MAX - 8) / 10 is 922337203685477579, so the call fails instead of wrapping,
        // while d = 7 passes and gives exactly INT64_MAX.
        if (n > (static_cast<uint64_t>(INT64_MAX) - d) / 10) return false;
        n = n * 10 + d;
        ++*i;
    }
    *v = static_cast<int64_t>(n);
    // True only if at least one digit was consumed; with no digit *v is still set to 0.
    return *i > start;
}

void skip_blanks(const char *s, size_t len, size_t *i) {
    while (*i < len && is_blank(s[*i]))
        ++*i;
}

// Nothing but blanks and a line end remain.
bool only_line_end(const char *s, size_t len, size_t i) {
    // Trailing blanks, CR and LF are accepted in any order and number; any other byte makes the
    // header invalid.
    while (i < len && (is_blank(s[i]) || s[i] == '\r' || s[i] == '\n'))
        i++;
    return i == len;
}

bool item_has_key(const char *item, size_t n, const char *key) {
    // The item is a slice of a longer text with no NUL of its own, so its length n bounds the
    // match.
    return str_kv_item_is(item, n, '=', key);
}

} // namespace

int curl_http_status(const char *line, size_t len) noexcept {
    if (!line || len < 5 || strncmp(line, "HTTP/", 5) != 0) return -1;
    size_t i = 5;
    // The version token is skipped whatever it holds, so "HTTP/1.1 206" and "HTTP/2 200" reach the
    // code at the same step.
    while (i < len && !is_blank(line[i]))
        i++;
    skip_blanks(line, len, &i);
    if (i + 3 > len) return -1;
    int code = 0;
    for (size_t k = 0; k < 3; k++) {
        char c = line[i + k];
        if (c < '0' || c > '9') return -1;
        code = code * 10 + (c - '0');
    }
    // The code must end at a blank, a line end or the text's end, so "HTTP/1.1 2000" gives -1
    // rather than 200.
    if (i + 3 < len && !is_blank(line[i + 3]) && line[i + 3] != '\r' && line[i + 3] != '\n')
        return -1;
    return code;
}

int curl_content_range_parse(const char *line, size_t len, curl_range *out) noexcept {
    static const char kName[] = "content-range:";
    const size_t name_len = sizeof kName - 1;
    // The name must start the line and is compared without regard to case; blanks before the colon
    // are not allowed.
    if (!line || !out || len < name_len || strncasecmp(line, kName, name_len) != 0) return -1;
    size_t i = name_len;
    skip_blanks(line, len, &i);
    if (len - i < 5 || strncasecmp(line + i, "bytes", 5) != 0) return -1;
    i += 5;
    if (i >= len || !is_blank(line[i])) return -1;
    skip_blanks(line, len, &i);
    curl_range r{};
    if (!read_num(line, len, &i, &r.first) || i >= len || line[i++] != '-' ||
        !read_num(line, len, &i, &r.last) || i >= len || line[i++] != '/')
        return -1;
    // An unknown total "*" is stored as -1, which skips the last < total check below.
    if (i < len && line[i] == '*') {
        r.total = -1;
        i++;
    } else if (!read_num(line, len, &i, &r.total)) {
        return -1;
    }
    if (!only_line_end(line, len, i) || r.first > r.last) return -1;
    // With total 512, "bytes 0-511/512" passes but "bytes 0-512/512" is rejected because the range
    // runs past the end.
    if (r.total >= 0 && r.last >= r.total) return -1;
    *out = r;
    return 0;
}

bool curl_is_own_query_item(const char *item, size_t n, bool has_alg) noexcept {
    for (const char *k : kLayerKeys)
        if (item_has_key(item, n, k)) return true;
    for (const char *k : kDriverKeys)
        if (item_has_key(item, n, k)) return true;
    // "key" counts as the system's own only beside an "alg" item; without one a "key" item is sent
    // on.
    return has_alg && item_has_key(item, n, "key");
}

int curl_url_strip(const char *url, bool keep_query, char *out, size_t size) noexcept {
    if (!out || size == 0) return -1;
    out[0] = 0;
    if (!url) return -1;
    size_t base = strcspn(url, "?#");
    std::string r(url, base);
    if (keep_query && url[base] == '?') {
        const char *q = url + base + 1;
        size_t qlen = strcspn(q, "#");
        bool has_alg = false;
        // A first pass only looks for "alg", since whether "key" is removed depends on it wherever
        // it stands; p <= qlen lets the last item, which has no "&" after it, be visited.
        for (size_t p = 0; p <= qlen;) {
            size_t e = p;
            while (e < qlen && q[e] != '&')
                e++;
            if (item_has_key(q + p, e - p, "alg")) has_alg = true;
            p = e + 1;
        }
        bool first = true;
        for (size_t p = 0; p <= qlen;) {
            size_t e = p;
            while (e < qlen && q[e] != '&')
                e++;
            // Empty items from "&&" or a trailing "&" are dropped; the first kept item gets "?"
            // and later ones "&", so "?a=1&read_timeout=9&b=2" becomes "?a=1&b=2".
            if (e > p && !curl_is_own_query_item(q + p, e - p, has_alg)) {
                r += first ? '?' : '&';
                r.append(q + p, e - p);
                first = false;
            }
            p = e + 1;
        }
    }
    // The result must fit with its NUL; on failure out keeps the "" written at the start.
    if (r.size() >= size) return -1;
    memcpy(out, r.c_str(), r.size() + 1);
    return 0;
}

std::string curl_mask_headers(const char *data, size_t len) {
    std::string out;
    if (!data) return out;
    // One scratch buffer of URL_BUF_SIZE bytes, handed to url_hide_secret for every passed-through
    // line.
    std::vector<char> shown(URL_BUF_SIZE);
    for (size_t p = 0; p < len;) {
        size_t e = p;
        while (e < len && data[e] != '\n')
            e++;
        // line_end includes the "\n" when there is one, so passed-through lines keep their own
        // endings.
        size_t line_end = e < len ? e + 1 : e;
        size_t colon = p;
        while (colon < e && data[colon] != ':')
            colon++;
        bool secret = false;
        if (colon < e) {
            size_t name_end = colon;
            // Blanks before the colon are ignored, so "Cookie : a=b" is still masked.
            while (name_end > p && is_blank(data[name_end - 1]))
                name_end--;
            for (const char *h : kSecretHeaders)
                if (name_end - p == strlen(h) && strncasecmp(data + p, h, name_end - p) == 0)
                    secret = true;
        }
        size_t cmd = p;
        skip_blanks(data, e, &cmd);
        size_t cmd_end = cmd;
        // The command word ends at a blank or CR, so "PASS secret\r\n" and "pass secret" both
        // match.
        while (cmd_end < e && !is_blank(data[cmd_end]) && data[cmd_end] != '\r')
            cmd_end++;
        bool command = false;
        for (const char *c : kSecretCommands)
            if (cmd_end - cmd == strlen(c) && strncasecmp(data + cmd, c, cmd_end - cmd) == 0)
                command = true;
        // A masked line keeps its name and colon (or command word) and drops the rest, "\r"
        // included; "\n" is added back only if the input had one, so "Authorization: Basic
        // abc\r\n" becomes "Authorization: <hidden>\n".
        if (secret) {
            out.append(data + p, colon + 1 - p);
            out += ' ';
            out += kHiddenText;
            if (e < len) out += '\n';
        } else if (command) {
            out.append(data + p, cmd_end - p);
            out += ' ';
            out += kHiddenText;
            if (e < len) out += '\n';
        } else {
            // Any other line may name a URL with its user part (a redirect's Location, a proxy
            // from the environment) or a secret item: it goes through the device-string mask.
            std::string line(data + p, line_end - p);
            // A NUL byte would end the C string handed to url_hide_secret early, so each is
            // replaced by "." first.
            for (char &c : line)
                if (c == 0) c = '.';
            out += url_hide_secret(line.c_str(), shown.data());
        }
        p = line_end;
    }
    return out;
}
