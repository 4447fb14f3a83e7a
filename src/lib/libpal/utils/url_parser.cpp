// URL-like texts parsed into scheme, user, password, host, port, path and query in one caller
// buffer, rebuilt, masked for logs, and tested for their scheme.

#include "libpal/utils/url_parser.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "libpal/os/pl_assert.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/url_query.h"
#include "liblog/log2.h"

namespace {

struct url_parts {
    std::string protocol, user, passwd, host, path, query, hash;
    uint16_t port = 0;
};

bool url_is_space(char c) {
    return isspace((unsigned char)c) != 0;
}

std::string clean_copy(const char *text) {
    std::string s(text);
    s.push_back(0);
    url_clean(s.data());
    return std::string(s.c_str());
}

// Parses a cleaned text; false for a port above 65535.
bool parse_parts(const std::string &s, url_parts &u) {
    size_t i;
    if (s.compare(0, 3, "///") == 0) {
        u.protocol = "name";
        i = 3;
    } else {
        size_t pos = s.find("://");
        if (pos == std::string::npos) {
            u.protocol = "file";
            size_t q = s.find('?');
            u.path = s.substr(0, q);
            if (q != std::string::npos) u.query = s.substr(q + 1);
            return true;
        }
        u.protocol = s.substr(0, pos);
        i = pos + 3;
    }
    // The authority ends at the first "/", "?" or "#"; its last "@" ends the user part, so an
    // "@" in the path or query can never change the host.
    size_t auth_end = s.find_first_of("/?#", i);
    if (auth_end == std::string::npos) auth_end = s.size();
    size_t at = s.rfind('@', auth_end == 0 ? 0 : auth_end - 1);
    if (at != std::string::npos && at >= i && at < auth_end) {
        std::string cred = s.substr(i, at - i);
        size_t colon = cred.find(':');
        u.user = cred.substr(0, colon);
        if (colon != std::string::npos) u.passwd = cred.substr(colon + 1);
        i = at + 1;
    }
    bool has_port = false;
    if (i < auth_end && s[i] == '[') {
        size_t close = s.find(']', i);
        if (close == std::string::npos || close > auth_end) {
            u.host = s.substr(i + 1, auth_end - i - 1);
            i = auth_end;
        } else {
            u.host = s.substr(i + 1, close - i - 1);
            i = close + 1;
            has_port = i < s.size() && s[i] == ':';
        }
    } else {
        while (i < auth_end && !url_is_space(s[i]) && strchr("\\&/:?#", s[i]) == nullptr)
            u.host += s[i++];
        has_port = i < s.size() && s[i] == ':';
    }
    if (has_port) {
        i++;
        uint64_t v = 0;
        int n = 0;
        while (n < 12 && i < s.size() && isdigit((unsigned char)s[i])) {
            v = v * 10 + (uint64_t)(s[i++] - '0');
            n++;
        }
        if (v > 65535) {
            log_err("pal", "port=%" PRIu64 " error: port out of range\n", v);
            return false;
        }
        u.port = (uint16_t)v;
    }
    while (i < s.size() && url_is_space(s[i]))
        i++;
    while (i < s.size() && s[i] != '#' && s[i] != '?') {
        u.path += s[i] == '\\' ? '/' : s[i];
        i++;
    }
    if (u.path.empty()) u.path = "/";
    size_t q = s.find('?', i);
    if (q == std::string::npos) return true; // a "#" part without a "?" after it is dropped
    i = q;
    while (i < s.size() && (s[i] == '?' || url_is_space(s[i])))
        i++;
    while (i < s.size() && s[i] != '#')
        u.query += s[i++];
    if (i < s.size() && s[i] == '#') u.hash = s.substr(i + 1);
    return true;
}

int parse_text(const char *text, url_parts &u) {
    if (text == nullptr) return -1;
    char work[URL_BUF_SIZE];
    // The text may hold "user:password@": an overflow is logged by sizes only.
    if (str_safecopy_secret(work, sizeof(work), text) != 0) work[0] = 0;
    url_clean(work);
    return parse_parts(work, u) ? 0 : -1;
}

void set_empty(url_info *u) {
    char *e = u->buf;
    e[0] = 0;
    u->protocol = u->user = u->passwd = u->host = u->path = u->query = u->hash = e;
    u->port = 0;
}

// Protocol names compared exactly against a "|" list.
bool proto_in(const url_info *u, const char *list) {
    if (u == nullptr || u->protocol == nullptr) return false;
    std::string l = std::string("|") + list + "|";
    return l.find(std::string("|") + u->protocol + "|") != std::string::npos;
}

bool safe_append(std::string &out, const char *s) {
    if (s) out += s;
    return true;
}

char *put_out(char *out, size_t size, const std::string &r) {
    if (str_safecopy_secret(out, size, r.c_str()) != 0) out[0] = 0;
    return out;
}

// Query values that are secrets (sector keys, passwords) become "_" in logs.
std::string mask_query(const std::string &q) {
    static const char *const secret[] = {"alg", "key", "pwd", "passwd"};
    std::string r;
    size_t p = 0;
    for (;;) {
        size_t e = q.find('&', p);
        std::string item = q.substr(p, e == std::string::npos ? std::string::npos : e - p);
        // Matched as the query readers match, so that " pwd=x" is masked as well as "pwd=x".
        for (const char *k : secret)
            if (str_kv_item_is(item.data(), item.size(), '=', k)) {
                item.resize(item.find('=') + 1);
                item += '_';
                break;
            }
        r += item;
        if (e == std::string::npos) break;
        r += '&';
        p = e + 1;
    }
    return r;
}

// The text with the secret values masked in every item the query readers would read: those
// after its first "?", or, in a text without one, the whole text.
std::string mask_reader_items(const std::string &s) {
    size_t q = s.find('?');
    size_t start = q == std::string::npos ? 0 : q + 1;
    return s.substr(0, start) + mask_query(s.substr(start));
}

} // namespace

int32_t url_parser(url_info *u, char *buf, int32_t buf_size, const char *text) noexcept {
    chk_assert(u != nullptr, -1);
    memset(u, 0, sizeof(*u));
    chk_assert(buf != nullptr && buf_size > 0, -1);
    u->buf = buf;
    u->buf_size = buf_size;
    memset(buf, 0, (size_t)buf_size);
    set_empty(u);
    url_parts p;
    if (parse_text(text ? text : "", p) != 0) return -1;
    const std::string *parts[] = {&p.protocol, &p.user,  &p.passwd, &p.host,
                                  &p.path,     &p.query, &p.hash};
    size_t need = 0;
    for (const std::string *s : parts)
        need += s->size() + 1;
    if (need > (size_t)buf_size) {
        log_err("pal", "buf_size=%d need_size=%u error: url parts do not fit\n", (int)buf_size,
                (unsigned)need);
        return -1;
    }
    char *w = buf;
    char **fields[] = {&u->protocol, &u->user, &u->passwd, &u->host, &u->path, &u->query, &u->hash};
    for (size_t k = 0; k < 7; k++) {
        *fields[k] = w;
        memcpy(w, parts[k]->c_str(), parts[k]->size() + 1);
        w += parts[k]->size() + 1;
    }
    u->port = p.port;
    return 0;
}

int32_t url_get_protocol(const char *text, char *out) noexcept {
    chk_assert(out != nullptr, -1);
    out[0] = 0;
    url_parts p;
    if (parse_text(text, p) != 0) return -1;
    return str_safecopy(out, URL_PART_SIZE, p.protocol.c_str()) == 0 ? 0 : -1;
}

char *url_get_proto_text(const char *text, char *out) noexcept {
    chk_assert(out != nullptr, out);
    url_parts p;
    std::string proto = parse_text(text, p) == 0 ? p.protocol : "file";
    return put_out(out, URL_PART_SIZE, proto + "://...");
}

int32_t url_get_proto_id(const char *text) noexcept {
    url_parts p;
    if (parse_text(text, p) != 0) return URL_PROTO_UNKNOWN;
    static const struct {
        const char *name;
        int32_t id;
    } ids[] = {{"file", URL_PROTO_FILE}, {"tcp", URL_PROTO_TCP},    {"udp", URL_PROTO_UDP},
               {"http", URL_PROTO_HTTP}, {"https", URL_PROTO_HTTP}, {"ftp", URL_PROTO_FTP},
               {"ftps", URL_PROTO_FTP},  {"name", URL_PROTO_NAME},  {"dev", URL_PROTO_DEV},
               {"net", URL_PROTO_NET},   {"ktp", URL_PROTO_KTP},    {"ktps", URL_PROTO_KTP}};
    for (const auto &r : ids)
        if (strcasecmp(r.name, p.protocol.c_str()) == 0) return r.id;
    return URL_PROTO_UNKNOWN;
}

int32_t url_get_host(const char *text, char *out) noexcept {
    chk_assert(out != nullptr, -1);
    out[0] = 0;
    url_parts p;
    if (parse_text(text, p) != 0 || p.host.empty()) return -1;
    return str_safecopy(out, URL_PART_SIZE, p.host.c_str()) == 0 ? 0 : -1;
}

int32_t url_get_path(const char *text, char *out, int32_t size) noexcept {
    chk_assert(out != nullptr && size > 0, -1);
    out[0] = 0;
    url_parts p;
    if (parse_text(text, p) != 0 || p.path.empty()) return -1;
    return str_safecopy(out, (size_t)size, p.path.c_str()) == 0 ? 0 : -1;
}

int32_t url_get_file_name(const char *text, char *out, int32_t size) noexcept {
    chk_assert(out != nullptr && size > 0, -1);
    url_parts p;
    if (parse_text(text, p) != 0 || p.path.empty()) return -1;
    size_t s = p.path.find_last_of("/\\");
    std::string name = s == std::string::npos ? p.path : p.path.substr(s + 1);
    if (name.size() + 1 > (size_t)size) return -1;
    memcpy(out, name.c_str(), name.size() + 1);
    return 0;
}

uint16_t url_get_port(const url_info *u) noexcept {
    if (u == nullptr) return 0;
    if (u->port != 0) return u->port;
    if (u->protocol && strcasecmp(u->protocol, "http") == 0) return 80;
    if (u->protocol && strcasecmp(u->protocol, "https") == 0) return 443;
    return 0;
}

bool url_is_tcp(const url_info *u) noexcept {
    return proto_in(u, "tcp|tcps|http|https|ktp|ktps");
}

bool url_is_tls(const url_info *u) noexcept {
    return proto_in(u, "tcps|https|ktps");
}

char *url_build(const url_info *u, char *out) noexcept {
    chk_assert(out != nullptr, out);
    out[0] = 0;
    chk_assert(u != nullptr && u->protocol != nullptr, out);
    std::string r = std::string(u->protocol) + "://";
    if (strcmp(u->protocol, "file") == 0) {
        safe_append(r, u->path);
        return put_out(out, URL_BUF_SIZE, r);
    }
    if (u->user && u->user[0]) {
        r += u->user;
        r += (u->passwd && u->passwd[0]) ? ":" + std::string(u->passwd) + "@" : "@";
    }
    // An IPv6 literal keeps its brackets, or its colons would read as the port.
    if (u->host && strchr(u->host, ':'))
        r += "[" + std::string(u->host) + "]";
    else
        safe_append(r, u->host);
    if (u->port != 0) r += ":" + std::to_string(u->port);
    safe_append(r, u->path);
    if (u->query && u->query[0]) r += "?" + std::string(u->query);
    if (u->hash && u->hash[0]) r += "#" + std::string(u->hash);
    return put_out(out, URL_BUF_SIZE, r);
}

void url_dump(const url_info *u) noexcept {
    if (u == nullptr) return;
    if (u->protocol && u->protocol[0]) printf("protocol=%s\n", u->protocol);
    if (u->user && u->user[0]) printf("user=%s\n", u->user);
    // A password is never shown: its presence is.
    if (u->passwd && u->passwd[0]) printf("passwd=%s\n", "_");
    if (u->host && u->host[0]) printf("host=%s\n", u->host);
    if (u->port) printf("port=%d\n", u->port);
    if (u->path && u->path[0]) printf("path=%s\n", u->path);
    if (u->query && u->query[0]) printf("query=%s\n", u->query);
    if (u->hash && u->hash[0]) printf("hash=%s\n", u->hash);
}

char *url_safe_hide_fmt(const char *text, char *out) noexcept {
    pl_assert_msg(out != nullptr, "out!=NULL");
    out[0] = 0;
    if (text == nullptr) return out;
    url_parts p;
    if (parse_text(text, p) != 0) return put_out(out, URL_BUF_SIZE, "url parser error");
    std::string r;
    if (p.protocol == "name")
        r = "///";
    else if (p.protocol != "file")
        r = p.protocol + "://";
    if (!p.passwd.empty())
        r += "user:pwd@";
    else if (!p.user.empty())
        r += "user@";
    if (!p.host.empty()) r += "host";
    if (p.port != 0) r += ":port";
    r += p.path;
    if (!p.query.empty()) r += "?" + mask_query(p.query);
    if (!p.hash.empty()) r += "#hash";
    return put_out(out, URL_BUF_SIZE, mask_reader_items(r));
}

char *url_hide_secret(const char *text, char *out) noexcept {
    chk_assert(out != nullptr, out);
    out[0] = 0;
    if (text == nullptr) return out;
    std::vector<char> buf(URL_BUF_SIZE);
    url_info u;
    if (url_parser(&u, buf.data(), URL_BUF_SIZE, text) != 0)
        return put_out(out, URL_BUF_SIZE, "url parser error");
    u.passwd = u.buf + strlen(u.buf); // "" : the user part keeps only the user name
    url_build(&u, out);
    return put_out(out, URL_BUF_SIZE, mask_reader_items(out));
}

char *url_clean(char *text) noexcept {
    if (text == nullptr) return text;
    str_strip_quotes(text);
    for (char *p = text; *p; p++)
        if (*p == '\\') *p = '/';
    return text;
}

bool url_has_no_scheme(const char *text) noexcept {
    if (text == nullptr) return true;
    return clean_copy(text).find("://") == std::string::npos;
}

bool url_is_path_like(const char *text) noexcept {
    if (text == nullptr) return false;
    std::string s = clean_copy(text);
    return s.find("://") != std::string::npos || (s.size() > 1 && s[1] == ':') ||
           (!s.empty() && s[0] == '/');
}

bool url_is_drive_index(const char *text) noexcept {
    return text != nullptr && isdigit((unsigned char)text[0]) && text[1] == ':';
}

int32_t url_split_name(const char *text, char *name, char *rest, bool keep_slash) noexcept {
    chk_assert(name != nullptr && rest != nullptr, -1);
    name[0] = rest[0] = 0;
    if (text == nullptr) return 0;
    std::string s = clean_copy(text);
    if (s.compare(0, 3, "///") != 0) {
        put_out(rest, URL_BUF_SIZE, s);
        return 0;
    }
    size_t slash = s.find('/', 3);
    if (slash == std::string::npos) {
        put_out(name, URL_BUF_SIZE, s.substr(3));
        put_out(rest, URL_BUF_SIZE, keep_slash ? "" : "/");
        return 0;
    }
    put_out(name, URL_BUF_SIZE, s.substr(3, slash - 3));
    put_out(rest, URL_BUF_SIZE, s.substr(keep_slash ? slash : slash + 1));
    return 0;
}

char *url_quote(char *url) noexcept {
    chk_assert(url != nullptr, url);
    std::string copy(url);
    return str_quote_double(copy.c_str(), url, URL_BUF_SIZE);
}

char *url_quote_single(char *url) noexcept {
    chk_assert(url != nullptr, url);
    std::string copy(url);
    return str_quote_single(copy.c_str(), url, URL_BUF_SIZE);
}

char *url_mem_fmt(char *out, const void *p, size_t n) noexcept {
    chk_assert(out != nullptr, out);
    str_sprintf_s(out, URL_BUF_SIZE, "mem://%p_%zu", p, n);
    return out;
}

int32_t url_mem_parse(const char *text, void **p, size_t *n) noexcept {
    if (text == nullptr || p == nullptr || n == nullptr) return -1;
    void *pv = nullptr;
    size_t nv = 0;
    if (sscanf(text, "mem://%p_%zu", &pv, &nv) != 2) return -1;
    *p = pv;
    *n = nv;
    return 0;
}
