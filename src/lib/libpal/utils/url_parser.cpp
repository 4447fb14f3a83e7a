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
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape_uri.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/url_query.h"
#include "liblog/log2.h"

namespace {

struct url_parts {
    std::string protocol, user, passwd, host, path, query, hash;
    uint16_t port = 0;
    // Where passwd stands in the parsed text (its ":" is the byte before); npos without one.
    size_t passwd_at = std::string::npos;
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

// Parses a cleaned text; false for a port above 65535 (logged when log is set).
bool parse_parts(const std::string &s, url_parts &u, bool log = true) {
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
        if (colon != std::string::npos) {
            u.passwd = cred.substr(colon + 1);
            u.passwd_at = i + colon + 1;
        }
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
            if (log) log_err("pal", "port=%" PRIu64 " error: port out of range\n", v);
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

// Names of query items whose values are secrets: the sector cipher and its key, passwords,
// cookies.
const char *const kSecretKeys[] = {"alg", "key", "pwd", "passwd", "password", "cookie"};
// Values inside values (a proxy URL in a query item, a device string in another's item) are
// decoded and masked this many levels deep; anything deeper is hidden whole when it could
// hold a secret.
constexpr int kMaskDepth = 4;
// Where items start for the masks: the readers split at "&", and "?" and "#" end items for
// other parsers (a nested URL, a server's own query). A secret's value runs on to the next "&"
// whatever it holds, as the query readers read it.
constexpr char kItemEnds[] = "&?#";
constexpr char kValueEnd = '&';
constexpr char kHidden[] = "_";

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Erases the password the parser reads from s, with its ":". The parser reads the text cleaned
// (blanks and enclosing quotes taken off, backslashes read as slashes), which the scan of
// drop_passwords does not; the cleaned text stands in s as it is, but for the backslashes.
void drop_parsed_password(std::string &s) {
    url_parts p;
    const std::string c = clean_copy(s.c_str());
    parse_parts(c, p, false); // a port out of range comes after the user part
    if (p.passwd_at == std::string::npos) return;
    std::string slashed = s;
    for (char &ch : slashed)
        if (ch == '\\') ch = '/';
    // Found where it stands: text left of the cleaned text is blanks and quotes only, and the
    // cleaned text holds a ":" and an "@".
    const size_t at = slashed.find(c);
    if (at == std::string::npos) return;
    s.erase(at + p.passwd_at - 1, p.passwd.size() + 1);
}

// Erases the password of every user part: first the one the parser reads, then
// "scheme://user:password@" anywhere in the text (a nested URL too) and the "///user:password@"
// of a session name. The part ends at the last "@" before the authority's end ("/", "?", "#"),
// as the parser reads it; from its first ":" on it is dropped, which also covers a reader that
// stops at the first "@".
void drop_passwords(std::string &s) {
    drop_parsed_password(s);
    auto strip = [&s](size_t start) {
        size_t end = s.find_first_of("/?#", start);
        if (end == std::string::npos) end = s.size();
        if (end == start) return start;
        size_t at = s.rfind('@', end - 1);
        if (at == std::string::npos || at < start) return end;
        size_t colon = s.find(':', start);
        if (colon != std::string::npos && colon < at) {
            s.erase(colon, at - colon);
            return colon + 1;
        }
        return at + 1;
    };
    size_t next = s.compare(0, 3, "///") == 0 ? strip(3) : 0;
    for (size_t p = s.find("://", next); p != std::string::npos; p = s.find("://", next))
        next = strip(p + 3);
}

std::string pct_decode(const std::string &v) {
    std::vector<char> out(v.size() + 1);
    if (str_unescape_url_args(v.c_str(), out.data(), out.size()) != 0) return v;
    return std::string(out.data());
}

// The text a Base64 value stands for (up to its first NUL, as the readers take it); false when
// the value is not Base64 (checked here, so that no ordinary value is reported as bad input).
bool b64_text(const std::string &v, std::string &text) {
    size_t n = v.find_first_of("=,");
    if (n == std::string::npos) n = v.size();
    if (n < 4) return false;
    for (size_t i = 0; i < n; i++) {
        char c = v[i];
        if (!isalnum((unsigned char)c) && c != '+' && c != '/' && c != '-' && c != '_')
            return false;
    }
    for (size_t i = n; i < v.size(); i++)
        if (v[i] != '=' && v[i] != ',') return false;
    std::vector<char> out(v.size() + 1);
    int w = str_base64_decode(v.c_str(), out.data(), out.size() - 1);
    if (w <= 0) return false;
    out[(size_t)w] = 0;
    text = out.data();
    return true;
}

std::string mask_text(const std::string &s, int depth);

// Could hold a secret that is not looked into any deeper.
bool may_hide(const std::string &v) {
    return v.find_first_of("%=@:") != std::string::npos || v.size() >= 4;
}

// A value with its secrets masked, also those that its decodings (percent escapes, also
// escaped twice, and Base64) would give: re-encoded when a percent-decoding held a secret,
// hidden whole when Base64 did.
std::string mask_value(const std::string &v, int depth) {
    if (depth > kMaskDepth) return may_hide(v) ? kHidden : v;
    std::string m = mask_text(v, depth + 1);
    if (m != v) return m;
    std::string dec = pct_decode(v);
    if (dec != v) {
        std::string md = mask_value(dec, depth + 1);
        if (md != dec) {
            size_t n = str_percent_escape(nullptr, md.data(), md.size(), STR_PCT_TABLE_ARGS);
            std::vector<char> enc(n);
            str_percent_escape(enc.data(), md.data(), md.size(), STR_PCT_TABLE_ARGS);
            return std::string(enc.data());
        }
    }
    std::string b;
    if (b64_text(dec, b) && mask_value(b, depth + 1) != b) return kHidden;
    return v;
}

// The text with every credential the system reads from it hidden: passwords of user parts,
// the values of secret items, and the same inside values.
std::string mask_text(const std::string &s, int depth) {
    if (depth > kMaskDepth) return may_hide(s) ? kHidden : s;
    std::string r = s;
    drop_passwords(r);
    std::string out;
    out.reserve(r.size());
    for (size_t p = 0;;) {
        size_t e = r.find_first_of(kItemEnds, p);
        std::string item = r.substr(p, e == std::string::npos ? std::string::npos : e - p);
        size_t eq = item.find('=');
        if (eq != std::string::npos) {
            if (url_key_is_secret(item.data(), eq)) {
                item.resize(eq + 1);
                item += kHidden;
                e = r.find(kValueEnd, p + eq + 1);
            } else {
                std::string v = item.substr(eq + 1);
                std::string mv = mask_value(v, depth);
                if (mv != v) item = item.substr(0, eq + 1) + mv;
            }
        }
        out += item;
        if (e == std::string::npos) break;
        out += r[e];
        p = e + 1;
    }
    return out;
}

// A masked text into out (URL_BUF_SIZE bytes), cut with "..." when it is longer.
char *put_cut(char *out, std::string m) {
    static const char cut[] = "...";
    if (m.size() >= URL_BUF_SIZE) m = m.substr(0, URL_BUF_SIZE - sizeof cut) + cut;
    return put_out(out, URL_BUF_SIZE, m);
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
    if (u->query && u->query[0]) printf("query=%s\n", mask_text(u->query, 0).c_str());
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
        r = mask_text(p.protocol, 0) + "://";
    if (!p.passwd.empty())
        r += "user:pwd@";
    else if (!p.user.empty())
        r += "user@";
    if (!p.host.empty()) r += "host";
    if (p.port != 0) r += ":port";
    // The placeholders stay: only what comes from the text is masked.
    std::string tail = p.path;
    if (!p.query.empty()) tail += "?" + p.query;
    r += mask_text(tail, 0);
    if (!p.hash.empty()) r += "#hash";
    return put_cut(out, r);
}

char *url_hide_secret(const char *text, char *out) noexcept {
    chk_assert(out != nullptr, out);
    out[0] = 0;
    if (text == nullptr) return out;
    return put_cut(out, mask_text(text, 0));
}

bool url_key_is_secret(const char *name, size_t n) noexcept {
    if (name == nullptr) return false;
    size_t b = 0, e = n;
    while (b < e && is_blank(name[b]))
        b++;
    while (e > b && is_blank(name[e - 1]))
        e--;
    for (const char *k : kSecretKeys)
        if (e - b == strlen(k) && strncasecmp(name + b, k, e - b) == 0) return true;
    return false;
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
