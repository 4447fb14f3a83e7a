// The URL driver's texts of outside input. The first byte picks the reader:
// - Content-Range: a parsed range is well-formed and reads back the same from its own text;
//   a refused line leaves the record unchanged.
// - status lines: a code is three digits, and the text before it names HTTP.
// - query stripping: the base of the URL is kept, no item the system reads itself is left,
//   every kept item is one of the input's in its order, and stripping again changes nothing.
// - header masking: no value of a secret header nor argument of a secret FTP command survives.
#include <cinttypes>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "libblock/bd_curl_text.h"
#include "libpal/string/str_kv.h"

namespace {

void check_range(const std::string &s) {
    curl_range r{-7, -8, -9};
    if (curl_content_range_parse(s.data(), s.size(), &r) != 0) {
        if (r.first != -7 || r.last != -8 || r.total != -9) fuzz::fail("range changed", s);
        return;
    }
    if (r.first < 0 || r.first > r.last || r.total < -1 || (r.total >= 0 && r.last >= r.total))
        fuzz::fail("range not well-formed", s);
    char text[128];
    if (r.total < 0)
        snprintf(text, sizeof text, "Content-Range: bytes %" PRId64 "-%" PRId64 "/*\r\n", r.first,
                 r.last);
    else
        snprintf(text, sizeof text, "Content-Range: bytes %" PRId64 "-%" PRId64 "/%" PRId64 "\r\n",
                 r.first, r.last, r.total);
    curl_range back{};
    if (curl_content_range_parse(text, strlen(text), &back) != 0 || back.first != r.first ||
        back.last != r.last || back.total != r.total)
        fuzz::fail("range does not read back", s);
}

void check_status(const std::string &s) {
    int code = curl_http_status(s.data(), s.size());
    if (code == -1) return;
    if (code < 0 || code > 999 || s.compare(0, 5, "HTTP/") != 0) fuzz::fail("status", s);
}

std::vector<std::string> items_of(const std::string &url) {
    std::vector<std::string> v;
    size_t q = url.find_first_of("?#");
    if (q == std::string::npos || url[q] != '?') return v;
    std::string query = url.substr(q + 1);
    query = query.substr(0, query.find('#'));
    size_t p = 0;
    for (;;) {
        size_t e = query.find('&', p);
        std::string item = query.substr(p, e == std::string::npos ? std::string::npos : e - p);
        if (!item.empty()) v.push_back(item);
        if (e == std::string::npos) break;
        p = e + 1;
    }
    return v;
}

void check_strip(const std::string &s, bool keep) {
    std::vector<char> out(s.size() + 2);
    if (curl_url_strip(s.c_str(), keep, out.data(), out.size()) != 0)
        fuzz::fail("strip of a fitting text failed", s);
    std::string o(out.data());
    size_t base = strcspn(s.c_str(), "?#");
    if (o.compare(0, base, s, 0, base) != 0 || (o.size() > base && o[base] != '?'))
        fuzz::fail("base changed", s);
    if (!keep && o.size() != base) fuzz::fail("query kept", s);
    std::vector<std::string> in = items_of(s), kept = items_of(o);
    bool has_alg = false;
    for (const std::string &i : in)
        has_alg = has_alg || str_kv_item_is(i.data(), i.size(), '=', "alg");
    size_t j = 0;
    for (const std::string &k : kept) {
        if (curl_is_own_query_item(k.data(), k.size(), has_alg)) fuzz::fail("own item kept", s);
        while (j < in.size() && in[j] != k)
            j++;
        if (j == in.size()) fuzz::fail("kept item not from the input in order", s);
        j++;
    }
    std::vector<char> again(o.size() + 2);
    if (curl_url_strip(o.c_str(), keep, again.data(), again.size()) != 0 ||
        std::string(again.data()) != o)
        fuzz::fail("strip not idempotent", s);
}

void check_mask(const std::string &s) {
    std::string m = curl_mask_headers(s.data(), s.size());
    size_t p = 0;
    while (p < m.size()) {
        size_t e = m.find('\n', p);
        std::string line = m.substr(p, e == std::string::npos ? std::string::npos : e - p);
        size_t c = line.find(':');
        if (c != std::string::npos) {
            std::string name = line.substr(0, c);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
                name.pop_back();
            for (const char *h : {"authorization", "proxy-authorization", "cookie", "set-cookie"})
                if (name.size() == strlen(h) && strncasecmp(name.data(), h, name.size()) == 0 &&
                    line.substr(c + 1) != " <hidden>")
                    fuzz::fail("secret header shown", s);
        }
        // FTP's password and account commands keep their name only.
        size_t b = line.find_first_not_of(" \t");
        if (b != std::string::npos)
            for (const char *cmd : {"pass", "acct"}) {
                size_t n = strlen(cmd);
                if (line.size() >= b + n && strncasecmp(line.data() + b, cmd, n) == 0 &&
                    (line.size() == b + n || line[b + n] == ' ' || line[b + n] == '\t') &&
                    line.substr(b + n) != " <hidden>")
                    fuzz::fail("secret command argument shown", s);
            }
        if (e == std::string::npos) break;
        p = e + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quiet_logger();
    if (size == 0) return 0;
    std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 5) {
    case 0:
        check_range(rest);
        break;
    case 1:
        check_status(rest);
        break;
    case 2:
    case 3:
        check_strip(fuzz::text_of(data + 1, size - 1), data[0] % 5 == 2);
        break;
    default:
        check_mask(rest);
        break;
    }
    return 0;
}
