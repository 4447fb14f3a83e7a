// Server object, connections, and reading and parsing one request.
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/ioctl.h>
#include <vector>

#include "libhttpd/api/httpd.h"
#include "liblog/log2.h"
#include "libnet/net_inter.h"
#include "libnet/sock_cli.h"
#include "libpal/env/os_mem.h"
#include "libpal/env/os_time.h"
#include "libpal/network/ipaddr.h"
#include "libpal/network/ipv4.h"
#include "libpal/os/posix/os_own_conn.h"

namespace {

constexpr const char *TAG = "httpd";
constexpr const char *METHOD_ERROR = "\n<B>ERROR : Method Not Implemented</B>\n\n";
constexpr int32_t LINE_TOO_LONG = -2;
constexpr int32_t BLOCK_TOO_LARGE = -3;
constexpr const char *DRAIN_THREAD = "http_drain";

void copy_field(char *dst, size_t size, const char *src, size_t n) {
    n = std::min(n, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

void reset_answer(httpd_request *r) {
    strcpy(r->headers, HTTPD_SERVER_HEADER);
    strcpy(r->content_type, HTTPD_TYPE_HTML);
    strcpy(r->status, HTTPD_STATUS_OK);
    r->headers_sent = 0;
}

// The value of a header line: the text after the first ":" without the blanks and tabs around
// it (the blank after the colon is optional).
std::string header_value(const std::string &line, size_t colon) {
    size_t b = colon + 1, e = line.size();
    while (b < e && (line[b] == ' ' || line[b] == '\t'))
        b++;
    while (e > b && (line[e - 1] == ' ' || line[e - 1] == '\t'))
        e--;
    return line.substr(b, e - b);
}

void parse_header(httpd_request *r, const std::string &line) {
    // The name is the whole text before the colon, compared without regard to case: "Host:x",
    // "HOST: x" and "host:\tx" are the same header, and "Hostname:" is another.
    size_t colon = line.find(':');
    if (colon == std::string::npos) return;
    std::string name = line.substr(0, colon);
    std::string v = header_value(line, colon);
    auto is = [&](const char *n) { return strcasecmp(name.c_str(), n) == 0; };
    if (is("Authorization")) {
        if (strncmp(v.c_str(), "Basic ", 6) != 0) return;
        char cred[HTTPD_CRED_MAX + 1];
        int32_t n = httpdDecodeBase64(v.c_str() + 6, cred, sizeof cred);
        r->auth_length = n;
        const char *colon2 = (const char *)memchr(cred, ':', (size_t)n);
        if (colon2) {
            copy_field(r->auth_user, sizeof r->auth_user, cred, (size_t)(colon2 - cred));
            copy_field(r->auth_password, sizeof r->auth_password, colon2 + 1,
                       (size_t)(n - (colon2 + 1 - cred)));
        } else {
            copy_field(r->auth_user, sizeof r->auth_user, cred, (size_t)n);
            r->auth_password[0] = '\0';
        }
        explicit_bzero(cred, sizeof cred);
        explicit_bzero(v.data(), v.size());
    } else if (is("Host")) {
        r->host_count++;
        copy_field(r->host, sizeof r->host, v.data(), v.size());
    } else if (is("Accept-Encoding")) {
        if (strncasecmp(v.c_str(), "gzip", 4) == 0) r->gzip = 1;
    } else if (is("Origin")) {
        copy_field(r->origin, sizeof r->origin, v.data(), v.size());
    } else if (is("Sec-Fetch-Site")) {
        copy_field(r->fetch_site, sizeof r->fetch_site, v.data(), v.size());
    } else if (is("Via") || is("Forwarded") || is("X-Forwarded-For")) {
        if (!r->relay_header[0])
            copy_field(r->relay_header, sizeof r->relay_header, name.data(), name.size());
    } else if (is(OS_OWN_CONN_ORIGIN_HEADER)) {
        if (strcmp(v.c_str(), os_own_conn_origin()) == 0) r->own_origin = 1;
    } else if (is("Content-Length")) {
        // Only the size matters here (no body is read): an unreadable or huge value counts as
        // too large.
        const char *t = v.c_str();
        char *end = nullptr;
        errno = 0;
        long long n = isdigit((unsigned char)*t) ? strtoll(t, &end, 10) : -1;
        r->content_length = n < 0 || errno == ERANGE || (end && *end) ? HTTPD_BODY_MAX + 1 : n;
    }
}

// A version this server speaks: "HTTP/1." and one digit (a later minor version is read as 1.1).
bool request_version_ok(const std::string &v) {
    return v.size() == 8 && v.compare(0, 7, "HTTP/1.") == 0 && isdigit((unsigned char)v[7]);
}

// How reading the header block ended.
enum class block_end { complete, first_too_long, too_large, incomplete };

// The request line and the headers; HTTPD_READ_OK or a refusal (answered).
int32_t parse_lines(httpd_server *srv, httpd_request *r, const std::vector<std::string> &lines,
                    block_end how) {
    reset_answer(r);
    if (how == block_end::first_too_long) {
        httpdAnswer414(r);
        return HTTPD_READ_URI_TOO_LONG;
    }
    if (how == block_end::too_large) {
        httpdAnswer431(r);
        return HTTPD_READ_HEADERS_TOO_LARGE;
    }
    // Nothing is decided on a block without its end: a header still to come (an "Origin", a
    // second "Host") could change the answer.
    if (how == block_end::incomplete) return HTTPD_READ_INCOMPLETE;
    if (lines.empty()) return HTTPD_READ_BAD_METHOD;
    // The request line is exactly a method, a target and a version, one blank between each: a
    // blank left unescaped inside the target would otherwise cut it short, and the rest of it
    // would be read as the version.
    const std::string &first = lines[0];
    const size_t sp1 = first.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : first.find(' ', sp1 + 1);
    const std::string proto = sp2 == std::string::npos ? "" : first.substr(sp2 + 1);
    if (sp1 == 0 || sp2 == std::string::npos || sp2 == sp1 + 1 || !request_version_ok(proto)) {
        httpdAnswer400(r);
        return HTTPD_READ_BAD_REQUEST;
    }
    std::string method = first.substr(0, sp1);
    if (strcasecmp(method.c_str(), "GET") == 0)
        r->method = HTTPD_GET;
    else if (strcasecmp(method.c_str(), "POST") == 0)
        r->method = HTTPD_POST;
    else {
        log_verb(TAG, "r->request.method [%s] invalid\n", "...");
        // The answer never repeats what the client sent.
        httpdSetStatus(r, "501 Method Not Implemented\r\n");
        httpdWriteHeaders(r);
        httpdWriteRaw(&r->chan, METHOD_ERROR);
        httpdLogError(srv, r, "error", "Invalid method received");
        return HTTPD_READ_BAD_METHOD;
    }
    std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    r->version = proto == "HTTP/1.0" ? HTTPD_HTTP_1_0 : HTTPD_HTTP_1_1;
    // The query is split off before the path is cleaned, so that a "/../" inside a query value
    // never rewrites the path, and a target is taken whole or refused.
    size_t q = target.find('?');
    std::string path = target.substr(0, q);
    std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    if (target.size() > (size_t)HTTPD_TARGET_MAX || path.size() >= (size_t)HTTPD_FIELD_SIZE) {
        httpdAnswer414(r);
        return HTTPD_READ_URI_TOO_LONG;
    }
    copy_field(r->path, sizeof r->path, path.data(), path.size());
    httpdCleanPath(r->path);
    for (size_t k = 1; k < lines.size(); k++)
        parse_header(r, lines[k]);
    if (r->host_count > 1 || (r->version == HTTPD_HTTP_1_1 && r->host_count != 1)) {
        httpdAnswer400(r);
        return HTTPD_READ_BAD_REQUEST;
    }
    if (r->content_length > HTTPD_BODY_MAX) {
        httpdAnswer413(r);
        return HTTPD_READ_BODY_TOO_LARGE;
    }
    if (q != std::string::npos) {
        copy_field(r->query, sizeof r->query, query.data(), query.size());
        char bad[HTTPD_VAR_NAME_MAX + 1] = "";
        if (httpdParseQuery(r, r->query, bad, sizeof bad) != 0) {
            httpdAnswer400Value(r, bad);
            return HTTPD_READ_BAD_VALUE;
        }
    }
    return HTTPD_READ_OK;
}

// One line as httpdReadLine reads it, taking no more than *left bytes (line end included) off
// the connection: BLOCK_TOO_LARGE when they run out before the line ends.
int32_t read_line_within(httpd_request *r, char *buf, int32_t size, int32_t *left) {
    int32_t len = 0;
    bool too_long = false;
    for (;;) {
        char c;
        if (*left <= 0) {
            buf[len] = '\0';
            return BLOCK_TOO_LARGE;
        }
        if (httpdReadByte(r, &c) != 1) {
            buf[len] = '\0';
            // A line already too long was refused whatever followed it.
            return too_long ? LINE_TOO_LONG : -1;
        }
        (*left)--;
        if (c == '\r') continue;
        if (c == '\n') break;
        if (too_long) continue; // the rest of the line is read and dropped
        if (len >= size - 1 || len >= HTTPD_LINE_MAX) {
            too_long = true;
            continue;
        }
        buf[len++] = c;
    }
    buf[len] = '\0';
    return too_long ? LINE_TOO_LONG : len;
}

// After a refusal the client may still be sending: what it sends is read and dropped (up to a
// bound) once our answer is out, so that closing does not reset the connection before the
// client has read that answer. The server's drain does it, not the request's thread.
void drain_after_refusal(httpd_server *srv, httpd_request *r) {
    net_drain_add(srv ? srv->drain : nullptr, &r->chan);
}

} // namespace

httpd_server *httpdServerNew() noexcept {
    auto *srv = new (std::nothrow) httpd_server();
    if (!srv) return nullptr;
    srv->content = (httpd_dir *)os_malloc0(sizeof(httpd_dir));
    if (srv->content) srv->content->name = os_strdup("");
    if (srv->content && srv->content->name)
        srv->drain = net_drain_open(DRAIN_THREAD, HTTPD_DRAINS, HTTPD_DRAIN_MS, HTTPD_DRAIN_MAX);
    if (!srv->drain) {
        if (srv->content) os_free(srv->content->name);
        if (srv->content) os_free(srv->content);
        delete srv;
        return nullptr;
    }
    srv->start_time = time(nullptr);
    return srv;
}

httpd_request *httpdRequestFromChannel(const net_chan *nc) noexcept {
    auto *r = new (std::nothrow) httpd_request();
    if (!r) return nullptr;
    if (nc) {
        r->chan.type = nc->type;
        r->chan.obj = nc->obj;
        r->chan.tls = nc->tls;
        r->chan.read_proc = nc->read_proc;
        r->chan.write_proc = nc->write_proc;
    }
    r->chan.io_timeout = HTTPD_TIMEOUT_MS;
    reset_answer(r);
    return r;
}

httpd_request *httpdAccpetConnection(os_socket s, httpd_server *srv) noexcept {
    net_chan nc{};
    nc.type = NET_SOCK_TYPE;
    nc.obj = s;
    httpd_request *r = httpdRequestFromChannel(&nc);
    if (!r) {
        if (srv) srv->last_error = HTTPD_ERR_NO_MEMORY;
        return nullptr;
    }
    if (srv) net_deadline_set(&r->chan, srv->request_ms.load());
    os_ipaddr peer;
    if (os_socket_peer(s, &peer) && os_ipaddr_family(&peer) == OS_IPADDR_FAMILY_IPV4)
        os_ipv4_cstr(os_ipaddr_ipv4(&peer), r->client_addr, sizeof r->client_addr);
    if (srv && srv->default_acl && httpdAclAllows(srv, r, srv->default_acl) != HTTPD_ACL_PERMIT) {
        httpdCloseRequest(r);
        srv->last_error = HTTPD_ERR_ACL;
        return nullptr;
    }
    return r;
}

void httpdCloseChannel(httpd_request *r) noexcept {
    if (r && r->chan.obj) net_close(&r->chan);
}

void httpdCloseRequest(httpd_request *r) noexcept {
    if (!r) return;
    httpdFreeVariables(r);
    httpdCloseChannel(r);
    explicit_bzero(r->auth_password, sizeof r->auth_password);
    if (r->pre) {
        explicit_bzero(r->pre, (size_t)r->pre_len);
        os_free(r->pre);
    }
    delete r;
}

void httpdCloseSocket(httpd_sock_rec *rec) noexcept {
    if (!rec) return;
    if (rec->fd > 0) {
        shutdown(rec->fd, SHUT_RDWR);
        close(rec->fd);
    }
    rec->fd = -1;
}

int32_t httpdReadByte(httpd_request *r, char *out) noexcept {
    if (r->pre_pos < r->pre_len) {
        *out = r->pre[r->pre_pos++];
        return 1;
    }
    if (r->read_buf_pos >= r->read_buf_len) {
        r->read_buf_pos = r->read_buf_len = 0;
        if (!r->chan.obj) return -1;
        // The first byte waits at most the channel's limit, and never past the request's
        // deadline, which the channel holds.
        int32_t n = net_read(&r->chan, r->read_buf, 1);
        if (n <= 0) {
            if (n == 0 && !r->chan.eof) r->timed_out = 1;
            return -1;
        }
        // Then only what has already arrived (up to the rest limit): a fill never waits for
        // bytes the client is not going to send.
        int avail = 0;
        if (r->chan.type == NET_SOCK_TYPE && !r->chan.tls &&
            ioctl(os_socket_fd((os_socket)r->chan.obj), FIONREAD, &avail) == 0 && avail > 0) {
            int32_t want = std::min<int32_t>(avail, HTTPD_READ_AHEAD - 1);
            net_limits_scope keep(&r->chan);
            r->chan.io_timeout = HTTPD_REST_MS;
            int32_t m = net_read(&r->chan, r->read_buf + 1, want);
            if (m > 0) n += m;
        }
        r->read_buf_len = n;
    }
    *out = r->read_buf[r->read_buf_pos++];
    return 1;
}

int32_t httpdReadBytes(httpd_request *r, char *buf, int32_t n) noexcept {
    for (int32_t i = 0; i < n; i++)
        if (httpdReadByte(r, buf + i) != 1) return i;
    return n;
}

int32_t httpdReadLine(httpd_request *r, char *buf, int32_t size) noexcept {
    int32_t len = 0;
    for (;;) {
        char c;
        if (httpdReadByte(r, &c) != 1) return -1;
        if (c == '\r') continue;
        if (c == '\n') break;
        if (len >= size - 1 || len >= HTTPD_LINE_MAX) {
            // Drain the rest of the line so that the next read starts on a fresh one.
            while (httpdReadByte(r, &c) == 1 && c != '\n') {
            }
            buf[len] = '\0';
            return LINE_TOO_LONG;
        }
        buf[len++] = c;
    }
    buf[len] = '\0';
    return len;
}

int32_t httpdReadRequest(httpd_server *srv, httpd_request *r) noexcept {
    std::vector<std::string> lines;
    std::vector<char> buf(HTTPD_LINE_MAX + 1);
    block_end how = block_end::complete;
    int32_t left = HTTPD_HEADER_BLOCK_MAX;
    for (;;) {
        int32_t n = read_line_within(r, buf.data(), (int32_t)buf.size(), &left);
        if (n == LINE_TOO_LONG || (n == BLOCK_TOO_LARGE && lines.empty())) {
            if (lines.empty()) {
                how = block_end::first_too_long;
                break;
            }
            continue; // an over-long header is skipped
        }
        if (n == BLOCK_TOO_LARGE) {
            how = block_end::too_large;
            break;
        }
        if (n < 0) {
            how = block_end::incomplete;
            break;
        }
        if (n == 0) break;
        lines.emplace_back(buf.data(), (size_t)n);
    }
    // The request is in, or its time is up: the answer is not bound by the request's deadline.
    net_deadline_clear(&r->chan);
    int32_t rc = parse_lines(srv, r, lines, how);
    // A client that ran out of time is told so; one that closed (a port probe) is not.
    if (rc == HTTPD_READ_INCOMPLETE && r->timed_out) httpdAnswer408(r);
    if (rc == HTTPD_READ_URI_TOO_LONG || rc == HTTPD_READ_HEADERS_TOO_LARGE ||
        rc == HTTPD_READ_BODY_TOO_LARGE || rc == HTTPD_READ_BAD_REQUEST ||
        rc == HTTPD_READ_BAD_VALUE)
        drain_after_refusal(srv, r);
    return rc == HTTPD_READ_OK ? 0 : -1;
}

void httpdSetRequestLimit(httpd_server *srv, int32_t ms) noexcept {
    if (srv) srv->request_ms.store(ms > 0 ? ms : HTTPD_REQUEST_MS);
}

int64_t httpdHeaderEnd(int32_t *state, const char *data, size_t len) noexcept {
    // State 0: the current line holds nothing but carriage returns so far; 1: it holds more.
    for (size_t i = 0; i < len; i++) {
        char c = data[i];
        if (c == '\n') {
            if (*state == 0) return (int64_t)i + 1;
            *state = 0;
        } else if (c != '\r') {
            *state = 1;
        }
    }
    return -1;
}

int32_t httpdParseRequestText(httpd_server *srv, httpd_request *r, const char *text,
                              size_t len) noexcept {
    std::vector<std::string> lines;
    block_end how = block_end::complete;
    size_t i = 0;
    for (;;) {
        std::string cur;
        bool ended = false, too_long = false;
        for (; i < len; i++) {
            if (i >= (size_t)HTTPD_HEADER_BLOCK_MAX) break;
            unsigned char c = (unsigned char)text[i];
            if (c == '\r') continue;
            if (c == '\n') {
                i++;
                ended = true;
                break;
            }
            if (cur.size() >= (size_t)HTTPD_LINE_MAX)
                too_long = true;
            else
                cur.push_back((char)c);
        }
        if (!ended && i >= (size_t)HTTPD_HEADER_BLOCK_MAX) {
            // The block ran over its limit before its empty line, as on the wire.
            how = lines.empty() ? block_end::first_too_long : block_end::too_large;
            break;
        }
        if (!ended) { // a cut line fails, as on the wire
            how = block_end::incomplete;
            break;
        }
        if (too_long) {
            if (lines.empty()) {
                how = block_end::first_too_long;
                break;
            }
            continue;
        }
        if (cur.empty()) break;
        lines.push_back(std::move(cur));
    }
    return parse_lines(srv, r, lines, how);
}

void httpdCleanPath(char *path) noexcept {
    if (!path) return;
    // Pass 1: runs of "/" become one.
    char *o = path;
    for (const char *p = path; *p; p++)
        if (!(*p == '/' && o > path && o[-1] == '/')) *o++ = *p;
    *o = '\0';
    // Pass 2: "/./" becomes "/".
    o = path;
    for (const char *p = path; *p;) {
        if (p[0] == '/' && p[1] == '.' && p[2] == '/') {
            p += 2;
            continue;
        }
        *o++ = *p++;
    }
    *o = '\0';
    // Pass 3: "/../" rewinds to the "/" most recently written before it; a second "/../"
    // directly after the first rewinds to the same place.
    o = path;
    char *last_slash = path;
    for (const char *p = path; *p;) {
        if (p[0] == '/' && p[1] == '.' && p[2] == '.' && p[3] == '/') {
            o = last_slash;
            p += 3; // the "/" after ".." is written next
            continue;
        }
        if (*p == '/') last_slash = o;
        *o++ = *p++;
    }
    *o = '\0';
}

int32_t httpdParseQuery(httpd_request *r, const char *query, char *bad, size_t bad_size) noexcept {
    if (!r || !query) return 0;
    std::string q = query;
    size_t pos = 0;
    while (pos <= q.size()) {
        size_t amp = q.find('&', pos);
        bool last = amp == std::string::npos;
        std::string item = q.substr(pos, last ? std::string::npos : amp - pos);
        size_t eq = item.find('=');
        if (eq != std::string::npos) {
            std::string name = item.substr(0, eq);
            std::string value = item.substr(eq + 1);
            if (httpdUnescapeUrl(value.data()) != strlen(value.c_str())) {
                if (bad && bad_size) snprintf(bad, bad_size, "%s", name.c_str());
                return -1;
            }
            httpdAppendVariable(r, name.c_str(), value.c_str());
        } else if (!last) {
            httpdAppendVariable(r, item.c_str(), "");
        }
        if (last) break;
        pos = amp + 1;
    }
    return 0;
}

int32_t httpdDecodeBase64(const char *in, char *out, int32_t size) noexcept {
    static const int8_t *table = [] {
        static int8_t t[256];
        memset(t, -1, sizeof t);
        const char *a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; i++)
            t[(unsigned char)a[i]] = (int8_t)i;
        return t;
    }();
    int32_t n = 0;
    if (!in || !out || size <= 0) return 0;
    while (*in == ' ' || *in == '\t')
        in++;
    uint32_t acc = 0;
    int bits = 0;
    for (; *in && table[(unsigned char)*in] >= 0; in++) {
        acc = (acc << 6) | (uint32_t)table[(unsigned char)*in];
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (n < size - 1) out[n++] = (char)((acc >> bits) & 0xFF);
        }
    }
    out[n] = '\0';
    return n;
}

// Variables.

namespace {

httpd_var *new_var(const char *name, const char *value) {
    auto *v = (httpd_var *)os_malloc0(sizeof(httpd_var));
    if (!v) return nullptr;
    v->name = os_strdup(name);
    v->value = os_strdup(value ? value : "");
    if (!v->name || !v->value) {
        os_free(v->name);
        os_free(v->value);
        os_free(v);
        return nullptr;
    }
    return v;
}

bool has_prefix(const char *s, const char *prefix) {
    return !prefix || strncmp(s, prefix, strlen(prefix)) == 0;
}

} // namespace

int32_t httpdAppendVariable(httpd_request *r, const char *name, const char *value) noexcept {
    if (!r || !name) return -1;
    while (*name == ' ' || *name == '\t')
        name++;
    httpd_var *nv = new_var(name, value);
    if (!nv) return -1;
    httpd_var *cur = r->variables, *last = nullptr;
    for (; cur; last = cur, cur = cur->next_variable) {
        if (strcmp(cur->name, name) == 0) {
            httpd_var *v = cur;
            while (v->next_value)
                v = v->next_value;
            v->next_value = nv;
            return 0;
        }
    }
    if (last)
        last->next_variable = nv;
    else
        r->variables = nv;
    return 0;
}

int32_t httpdReplaceVariable(httpd_request *r, const char *name, const char *value) noexcept {
    httpd_var *v = httpdFindVariable(r, name);
    if (!v) return httpdAppendVariable(r, name, value);
    char *nv = os_strdup(value ? value : "");
    if (!nv) return -1;
    os_free(v->value);
    v->value = nv;
    return 0;
}

httpd_var *httpdFindVariable(httpd_request *r, const char *name) noexcept {
    if (!r || !name) return nullptr;
    for (httpd_var *v = r->variables; v; v = v->next_variable)
        if (strcmp(v->name, name) == 0) return v;
    return nullptr;
}

httpd_var *httpdFirstVariableWithPrefix(httpd_request *r, const char *prefix) noexcept {
    if (!r) return nullptr;
    for (httpd_var *v = r->variables; v; v = v->next_variable)
        if (has_prefix(v->name, prefix)) return v;
    return nullptr;
}

httpd_var *httpdNextVariableWithPrefix(httpd_var *v, const char *prefix) noexcept {
    for (v = v ? v->next_variable : nullptr; v; v = v->next_variable)
        if (has_prefix(v->name, prefix)) return v;
    return nullptr;
}

httpd_var *httpdFindVariablePrefixSuffix(httpd_request *r, const char *prefix,
                                         const char *suffix) noexcept {
    if (!r) return nullptr;
    size_t ls = suffix ? strlen(suffix) : 0;
    for (httpd_var *v = r->variables; v; v = v->next_variable) {
        size_t ln = strlen(v->name);
        if (has_prefix(v->name, prefix) && ln >= ls &&
            (!suffix || strcmp(v->name + ln - ls, suffix) == 0))
            return v;
    }
    return nullptr;
}

void httpdPrintVariables(httpd_request *r) noexcept {
    if (!r) return;
    for (httpd_var *v = r->variables; v; v = v->next_variable) {
        printf("Variable '%s'\n", v->name);
        for (httpd_var *x = v; x; x = x->next_value)
            printf("\t= '%s'\n", x->value);
    }
}

void httpdFreeVariables(httpd_request *r) noexcept {
    if (!r) return;
    httpd_var *v = r->variables;
    while (v) {
        httpd_var *next = v->next_variable;
        for (httpd_var *x = v; x;) {
            httpd_var *nx = x->next_value;
            os_free(x->name);
            os_free(x->value);
            os_free(x);
            x = nx;
        }
        v = next;
    }
    r->variables = nullptr;
}
