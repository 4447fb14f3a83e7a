// The URL driver. A read succeeds only when the reply provably holds the requested bytes: an
// HTTP server that ignores the range (answering 200 with the whole object) or answers another
// range fails the read rather than handing out data from the wrong offset.
#include "libblock/bd_curl.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "libblock/bd_internal.h"
#include "libblock/block.h"
#include "liblog/log2.h"
#include "liblog/log_name.h"
#include "libnet/net_err.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/posix/os_own_conn.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_kv.h"
#include "libpal/utils/url_parser.h"
#include "libpal/utils/url_query.h"

namespace {

const char *const kCurlTag = "bd_curl";
constexpr uint32_t kAccessMask = 7; // OS_O_RO, OS_O_WO, OS_O_RW
constexpr long kMaxRedirs = 16;
constexpr int32_t kMsPerS = 1000;
constexpr long kLowSpeedBytes = 1; // a transfer slower than this for read_timeout s fails
constexpr size_t kProxyNameSize = 256;
constexpr int kHttpOk = 200;
constexpr int kHttpPartial = 206;
constexpr size_t kProbeBodyLimit = 4096; // body of the open's one-byte range read to its end
const char *const kAllProtocols = "http,https,ftp,ftps,scp,sftp";

struct scheme_def {
    const char *prefix;
    uint32_t id;
    const char *name;
};
const scheme_def kSchemes[] = {
    {"http://", BD_CURL_HTTP, "http"}, {"https://", BD_CURL_HTTPS, "https"},
    {"ftp://", BD_CURL_FTP, "ftp"},    {"ftps://", BD_CURL_FTPS, "ftps"},
    {"scp://", BD_CURL_SCP, "scp"},    {"sftp://", BD_CURL_SFTP, "sftp"},
};

const scheme_def *scheme_of(const char *str) {
    for (const scheme_def &s : kSchemes)
        if (strncmp(str, s.prefix, strlen(s.prefix)) == 0) return &s;
    return nullptr;
}

bool is_http(const bdrv_curl *c) {
    return c->scheme == BD_CURL_HTTP || c->scheme == BD_CURL_HTTPS;
}

bool is_ftp(const bdrv_curl *c) {
    return c->scheme == BD_CURL_FTP || c->scheme == BD_CURL_FTPS;
}

bool is_ssh(const bdrv_curl *c) {
    return c->scheme == BD_CURL_SCP || c->scheme == BD_CURL_SFTP;
}

// libcurl's global set-up, once per process until the exit hook undoes it. A lock rather than
// a once-flag, so that a registry started again after its exit sets the library up again.
std::mutex g_global_mu;
bool g_global_done = false;

bool global_init() {
    std::lock_guard<std::mutex> g(g_global_mu);
    if (!g_global_done) g_global_done = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
    return g_global_done;
}

void curl_exit() noexcept {
    std::lock_guard<std::mutex> g(g_global_mu);
    if (g_global_done) curl_global_cleanup();
    g_global_done = false;
}

// A secret copy: wiped before it is freed.
void free_secret(char *&s) {
    if (s) {
        explicit_bzero(s, strlen(s));
        os_free(s);
    }
    s = nullptr;
}

void free_record(bdrv_curl *c) {
    if (!c) return;
    if (c->curl) curl_easy_cleanup(c->curl);
    curl_slist_free_all(c->headers);
    free_secret(c->cookie);
    free_secret(c->username);
    free_secret(c->password);
    os_free(c->ftpport);
    os_free(c->url);
    os_free(c->eff_url);
    explicit_bzero(&c->proxy, sizeof c->proxy);
    delete c;
}

struct record_deleter {
    void operator()(bdrv_curl *c) const { free_record(c); }
};
using record_ptr = std::unique_ptr<bdrv_curl, record_deleter>;

// The URL for log lines: the system's own query items off, the password of the user
// information hidden, cut.
std::string shown_url(const char *url) {
    std::unique_ptr<char[]> s(new (std::nothrow) char[URL_BUF_SIZE]);
    if (!s || curl_url_strip(url, true, s.get(), URL_BUF_SIZE) != 0) return "(url)";
    char out[LOG_NAME_SIZE];
    return log_name_shown(s.get(), out);
}

void fail(bdrv_curl *c, verr code, const char *text) {
    VERR_SET(&c->dev->errp, code, "%s", text);
}

// A refused reply ends the transfer: the reason is kept for the read's error.
__attribute__((format(printf, 2, 3))) void refuse(bdrv_curl *c, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(c->why, sizeof c->why, fmt, ap);
    va_end(ap);
    c->refused = 1;
}

// Whether an HTTP reply holds exactly the requested range.
bool reply_fits(bdrv_curl *c) {
    if (c->status == kHttpPartial) {
        if (!c->have_range) {
            refuse(c, "partial reply (status %d) without Content-Range", c->status);
            return false;
        }
        if (c->range.first != c->first || c->range.last != c->last ||
            (c->range.total >= 0 && c->range.total != c->size)) {
            refuse(c, "reply range does not match the request (status %d, bytes %lld-%lld)",
                   c->status, static_cast<long long>(c->range.first),
                   static_cast<long long>(c->range.last));
            return false;
        }
        return true;
    }
    // A whole-body reply is the data only when the whole object was asked for.
    if (c->status == kHttpOk && c->first == 0 && c->last + 1 == c->size) return true;
    refuse(c, "server ignored the byte range (status %d, wanted %lld-%lld)", c->status,
           static_cast<long long>(c->first), static_cast<long long>(c->last));
    return false;
}

size_t on_header(char *p, size_t size, size_t nmemb, void *ud) {
    auto *c = static_cast<bdrv_curl *>(ud);
    size_t n = size * nmemb;
    if (!is_http(c)) return n;
    int st = curl_http_status(p, n);
    if (st >= 0) {
        c->status = st;
        c->have_range = 0;
    } else if (curl_content_range_parse(p, n, &c->range) == 0) {
        c->have_range = 1;
    }
    return n;
}

size_t on_data(char *p, size_t size, size_t nmemb, void *ud) {
    auto *c = static_cast<bdrv_curl *>(ud);
    size_t n = size * nmemb;
    if (c->probing) {
        // FTP hands its size through here as a header. Otherwise the size is known once data
        // comes: the body (of ssh, or of an HTTP server that answers the one-byte range with
        // everything) is cut off.
        if (is_ftp(c)) return n;
        // The one byte of a partial reply is taken, so that the connection stays usable for
        // the reads; a longer body (a server that sends more than asked) is cut off.
        if (is_http(c) && c->status == kHttpPartial && c->received + n <= kProbeBodyLimit) {
            c->received += static_cast<uint32_t>(n);
            return n;
        }
        c->stopped = 1;
        return 0;
    }
    if (!c->checked) {
        c->checked = 1;
        if (is_http(c) && !reply_fits(c)) return 0;
    }
    size_t at = 0;
    if (c->skip) {
        at = c->skip < n ? static_cast<size_t>(c->skip) : n;
        c->skip -= at;
    }
    size_t room = c->capacity - c->received;
    size_t take = n - at < room ? n - at : room;
    if (take) memcpy(c->buf + c->received, p + at, take);
    c->received += static_cast<uint32_t>(take);
    // Without ranges the transfer runs to the end of the file: end it once the range is in.
    if (c->scheme == BD_CURL_SCP && c->received == c->capacity) {
        c->stopped = 1;
        return 0;
    }
    // Every offered byte counts as taken, so a server that sends more does not fail the read.
    return n;
}

int on_debug(CURL *, curl_infotype type, char *data, size_t size, void *) {
    switch (type) {
    case CURLINFO_TEXT:
    case CURLINFO_HEADER_IN:
    case CURLINFO_HEADER_OUT: {
        // Credentials, cookies and URLs with their passwords never reach the log.
        std::string m = curl_mask_headers(data, size);
        char mark = type == CURLINFO_TEXT ? '*' : type == CURLINFO_HEADER_IN ? '<' : '>';
        log_dbg(kCurlTag, "%c %s", mark, m.c_str());
        break;
    }
    default:
        break;
    }
    return 0;
}

// Only hosts whose key is listed, unchanged, in the known-hosts file.
int on_ssh_key(CURL *, const struct curl_khkey *, const struct curl_khkey *, enum curl_khmatch m,
               void *) {
    return m == CURLKHMATCH_OK ? CURLKHSTAT_FINE : CURLKHSTAT_REJECT;
}

std::string known_hosts_path() {
    const char *e = getenv(BD_CURL_KNOWN_HOSTS_ENV);
    if (e && *e) return e;
    const char *home = getenv("HOME");
    if (home && *home) return std::string(home) + "/.ssh/known_hosts";
    return "/etc/ssh/ssh_known_hosts";
}

// libcurl calls this about once a second while a transfer waits, and more often while data
// moves; a non-zero answer ends the transfer (CURLE_ABORTED_BY_CALLBACK).
int on_progress(void *ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto *c = static_cast<bdrv_curl *>(ud);
    return net_abort_check(c->abort, c->read_timeout * kMsPerS) ? 1 : 0;
}

// Every socket libcurl opens (to the server, a proxy, a redirect's target, an FTP data port) is
// recorded as this process's own, so that the service's own servers never serve it.
curl_socket_t on_open_socket(void *, curlsocktype, struct curl_sockaddr *a) {
    int fd = os_own_conn_socket(a->family, a->socktype, a->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int on_close_socket(void *, curl_socket_t fd) {
    return os_own_conn_close(fd);
}

// The options of every request, in the order of their groups. False when libcurl refuses one.
bool set_common(bdrv_curl *c, const char *url) {
    CURL *h = c->curl;
    bool ok = curl_easy_setopt(h, CURLOPT_URL, url) == CURLE_OK;
    auto set = [&ok](CURLcode r) { ok = ok && r == CURLE_OK; };
    set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, c->errbuf));
    if (c->tls) {
        set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
        set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
        const char *ca = getenv(BD_CURL_CA_ENV);
        if (ca && *ca) set(curl_easy_setopt(h, CURLOPT_CAINFO, ca));
    }
    if (is_ssh(c)) {
        std::string kh = known_hosts_path();
        set(curl_easy_setopt(h, CURLOPT_SSH_KNOWNHOSTS, kh.c_str()));
        set(curl_easy_setopt(h, CURLOPT_SSH_KEYFUNCTION, on_ssh_key));
    }
    if (c->cookie) set(curl_easy_setopt(h, CURLOPT_COOKIE, c->cookie));
    set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(c->connect_timeout)));
    // A stalled transfer fails after read_timeout; a large read on a slow but moving link
    // does not.
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes));
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(c->read_timeout)));
    set(curl_easy_setopt(h, CURLOPT_AUTOREFERER, 1L));
    set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirs));
    set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L));
    set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data));
    set(curl_easy_setopt(h, CURLOPT_WRITEDATA, c));
    set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header));
    set(curl_easy_setopt(h, CURLOPT_HEADERDATA, c));
    set(curl_easy_setopt(h, CURLOPT_PRIVATE, c));
    set(curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket));
    set(curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket));
    if (c->abort) {
        set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress));
        set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, c));
        set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
    }
    if (is_ftp(c)) {
        if (c->username && c->password) {
            std::string up = std::string(c->username) + ":" + c->password;
            set(curl_easy_setopt(h, CURLOPT_USERPWD, up.c_str()));
            explicit_bzero(up.data(), up.size());
        }
        if (c->ftpport) set(curl_easy_setopt(h, CURLOPT_FTPPORT, c->ftpport));
    } else {
        if (c->username) set(curl_easy_setopt(h, CURLOPT_USERNAME, c->username));
        if (c->password) set(curl_easy_setopt(h, CURLOPT_PASSWORD, c->password));
    }
    if (c->proxy.host[0]) {
        char p[NET_PROXY_HOST_SIZE + 16];
        snprintf(p, sizeof p, strchr(c->proxy.host, ':') ? "[%s]:%d" : "%s:%d", c->proxy.host,
                 c->proxy.port);
        set(curl_easy_setopt(h, CURLOPT_PROXY, p));
        long type = c->proxy.type == NET_PROXY_SOCKS5   ? CURLPROXY_SOCKS5
                    : c->proxy.type == NET_PROXY_SOCKS4 ? CURLPROXY_SOCKS4
                                                        : CURLPROXY_HTTP;
        set(curl_easy_setopt(h, CURLOPT_PROXYTYPE, type));
        if (c->proxy.user[0]) set(curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, c->proxy.user));
        if (c->proxy.pwd[0]) set(curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, c->proxy.pwd));
        if (c->tls) set(curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L));
    }
    // Every HTTP request carries this process's origin mark, so that a request led back into
    // its own debug web server through a relay that opens its own connection is still known.
    if (is_http(c)) {
        if (!c->headers) {
            char mark[sizeof OS_OWN_CONN_ORIGIN_HEADER + OS_OWN_CONN_ORIGIN_LEN + 4];
            snprintf(mark, sizeof mark, "%s: %s", OS_OWN_CONN_ORIGIN_HEADER, os_own_conn_origin());
            c->headers = curl_slist_append(nullptr, mark);
            ok = ok && c->headers;
        }
        set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, c->headers));
        // The mark goes to the server, not to a proxy it is tunnelled through.
        set(curl_easy_setopt(h, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE));
    }
    set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kAllProtocols));
    // A redirect never leaves TLS: https goes on only to https.
    const char *redir = c->scheme == BD_CURL_HTTP    ? "http,https"
                        : c->scheme == BD_CURL_HTTPS ? "https"
                                                     : kAllProtocols;
    if (c->tls && c->scheme != BD_CURL_HTTPS) redir = "https,ftps,scp,sftp";
    set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, redir));
    if (c->debug) {
        set(curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug));
        set(curl_easy_setopt(h, CURLOPT_VERBOSE, 1L));
    }
    return ok;
}

// Resets the per-transfer state.
void start_transfer(bdrv_curl *c) {
    c->status = 0;
    c->have_range = 0;
    c->checked = 0;
    c->refused = 0;
    c->stopped = 0;
    c->why[0] = 0;
    c->errbuf[0] = 0;
}

// Runs the request; a transfer ended on purpose counts as done.
CURLcode perform(bdrv_curl *c) {
    start_transfer(c);
    CURLcode rc = curl_easy_perform(c->curl);
    if (rc == CURLE_WRITE_ERROR && c->stopped && !c->refused) rc = CURLE_OK;
    return rc;
}

const char *error_text(const bdrv_curl *c, CURLcode rc) {
    if (c->refused) return c->why;
    return c->errbuf[0] ? c->errbuf : curl_easy_strerror(rc);
}

// The proxy of the query: proxy_url (Base64) names either a proxy URL or the configured proxy
// list, whose entry proxy names; a client never makes the driver read another local file.
int read_proxy(bdrv_curl *c, const char *query) {
    std::unique_ptr<char[]> enc(new (std::nothrow) char[BD_URL_SIZE]);
    std::unique_ptr<char[]> dec(new (std::nothrow) char[BD_URL_SIZE]);
    if (!enc || !dec) {
        fail(c, BD_ERR_NO_MEMORY, verr2str(BD_ERR_NO_MEMORY));
        return -1;
    }
    char name[kProxyNameSize] = "";
    bool has_url = str_kv_get_url_arg(query, "proxy_url", enc.get(), BD_URL_SIZE) == 0;
    bool has_name = str_kv_get_url_arg(query, "proxy", name, sizeof name) == 0;
    if (!has_url && !has_name) return 0;
    dec[0] = 0;
    if (has_url && enc[0] && str_base64_decode(enc.get(), dec.get(), BD_URL_SIZE - 1) < 0) {
        fail(c, BD_ERR_INVALID_PARAM, "proxy_url is not valid Base64");
        return -1;
    }
    const char *purl = dec.get();
    if (*purl && !strstr(purl, "://")) {
        const char *conf = getenv(KT_PROXY_FILE_ENV);
        if (!conf || strcmp(conf, purl) != 0) {
            VERR_SET(&c->dev->errp, BD_ERR_INVALID_PARAM,
                     "proxy list [%.512s] is not the configured one", purl);
            return -1;
        }
        purl = nullptr; // the configured list: conf_proxy_get reads it by the name
    }
    return conf_proxy_get(purl, name, &c->proxy, &c->dev->errp) < 0 ? -1 : 0;
}

// The query's items the driver reads: the proxy, the time limits and the trace level.
int read_query(bdrv_curl *c, const char *str) {
    const char *q = strchr(str, '?');
    if (!q) return 0;
    q++;
    if (read_proxy(c, q) != 0) return -1;
    c->connect_timeout = url_get_query_int(str, "connect_timeout", BD_CURL_CONNECT_TIMEOUT);
    c->read_timeout = url_get_query_int(str, "read_timeout", BD_CURL_READ_TIMEOUT);
    if (c->connect_timeout <= 0) c->connect_timeout = BD_CURL_CONNECT_TIMEOUT;
    if (c->read_timeout <= 0) c->read_timeout = BD_CURL_READ_TIMEOUT;
    std::unique_ptr<char[]> v(new (std::nothrow) char[BD_URL_SIZE]);
    if (!v) {
        fail(c, BD_ERR_NO_MEMORY, verr2str(BD_ERR_NO_MEMORY));
        return -1;
    }
    struct {
        const char *key;
        char **to;
    } texts[] = {{"username", &c->username},
                 {"password", &c->password},
                 {"cookie", &c->cookie},
                 {"ftpport", &c->ftpport}};
    for (auto &t : texts) {
        if (str_kv_get(q, "&", t.key, v.get(), BD_URL_SIZE) != 0) continue;
        // Each goes into a header or an FTP command: a line break would add lines of the
        // client's choosing to the request.
        if (url_text_breaks_line(v.get())) {
            explicit_bzero(v.get(), BD_URL_SIZE);
            VERR_SET(&c->dev->errp, BD_ERR_INVALID_PARAM, "%s holds CR, LF or NUL", t.key);
            return -1;
        }
        if (str_kv_get_url_arg(q, t.key, v.get(), BD_URL_SIZE) != 0) continue;
        free_secret(*t.to);
        *t.to = os_strdup(v.get());
        explicit_bzero(v.get(), BD_URL_SIZE);
        if (!*t.to) {
            fail(c, BD_ERR_NO_MEMORY, verr2str(BD_ERR_NO_MEMORY));
            return -1;
        }
    }
    c->debug = url_get_query_int(str, "debug", 0);
    return 0;
}

// The user information of the URL.
int read_user(bdrv_curl *c, const char *str) {
    std::unique_ptr<char[]> buf(new (std::nothrow) char[URL_BUF_SIZE]);
    if (!buf) return -1;
    url_info u{};
    int r = 0;
    if (url_parser(&u, buf.get(), URL_BUF_SIZE, str) == 0) {
        if (url_text_breaks_line(u.user) || url_text_breaks_line(u.passwd)) {
            explicit_bzero(buf.get(), URL_BUF_SIZE);
            fail(c, BD_ERR_INVALID_PARAM, "user name or password of the URL holds CR, LF or NUL");
            return -1;
        }
        if (u.user && *u.user && !(c->username = os_strdup(u.user))) r = -1;
        if (u.passwd && *u.passwd && !(c->password = os_strdup(u.passwd))) r = -1;
    }
    explicit_bzero(buf.get(), URL_BUF_SIZE);
    return r;
}

// True when both URLs name the same scheme, host and port.
bool same_origin(const char *a, const char *b) {
    auto part = [](CURLU *u, CURLUPart p) {
        char *v = nullptr;
        std::string s;
        if (curl_url_get(u, p, &v, CURLU_DEFAULT_PORT) == CURLUE_OK && v) s = v;
        curl_free(v);
        return s;
    };
    CURLU *ua = curl_url(), *ub = curl_url();
    bool same = ua && ub && curl_url_set(ua, CURLUPART_URL, a, 0) == CURLUE_OK &&
                curl_url_set(ub, CURLUPART_URL, b, 0) == CURLUE_OK &&
                part(ua, CURLUPART_SCHEME) == part(ub, CURLUPART_SCHEME) &&
                part(ua, CURLUPART_HOST) == part(ub, CURLUPART_HOST) &&
                part(ua, CURLUPART_PORT) == part(ub, CURLUPART_PORT);
    curl_url_cleanup(ua);
    curl_url_cleanup(ub);
    return same;
}

// The size of the remote object, and whether its server honours byte ranges. Headers only
// first; then HTTP asks for the first byte, whose Content-Range names the total (where the
// headers gave no length, or HEAD was refused) and proves that ranges are served: a server
// that answers it with the whole object would answer every read so. ssh has no headers-only
// request: the download starts and ends once its size is known.
int64_t learn_size(bdrv_curl *c, CURLcode *rc, bool *ranges) {
    CURL *h = c->curl;
    c->probing = 1;
    *ranges = !is_http(c);
    curl_easy_setopt(h, CURLOPT_NOBODY, is_ssh(c) ? 0L : 1L);
    *rc = perform(c);
    curl_off_t len = -1;
    if (*rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    bool ask_range = is_http(c) && (*rc == CURLE_HTTP_RETURNED_ERROR || *rc == CURLE_OK);
    curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
    if (is_http(c)) curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (ask_range) {
        const curl_off_t head_len = *rc == CURLE_OK ? len : -1;
        len = -1;
        c->received = 0;
        curl_easy_setopt(h, CURLOPT_RANGE, "0-0");
        *rc = perform(c);
        curl_easy_setopt(h, CURLOPT_RANGE, nullptr);
        if (*rc == CURLE_OK) {
            if (c->status == kHttpPartial && c->have_range && c->range.first == 0) {
                *ranges = true;
                len = c->range.total >= 0 ? c->range.total : head_len;
            } else if (c->status == kHttpOk) {
                curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
                if (len < 0) len = head_len;
            }
        }
    }
    c->probing = 0;
    if (*rc == CURLE_OK && is_http(c)) {
        // Later reads go straight to where the redirects ended, as long as that is the same
        // origin (credentials are never sent to another host).
        char *eff = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff &&
            strcmp(eff, c->url) != 0 && same_origin(eff, c->url)) {
            c->eff_url = os_strdup(eff);
            if (c->eff_url) curl_easy_setopt(h, CURLOPT_URL, c->eff_url);
        }
    }
    return len;
}

bdrv g_curl_drv;

} // namespace

int bdrv_curl_probe(const char *str, uint32_t, void *) noexcept {
    return str && scheme_of(str) ? 0 : -1;
}

void *bdrv_curl_open(const char *str, bdrv_open_args *args) noexcept {
    bd_dev *dev = args->dev;
    if ((args->flags & kAccessMask) != OS_O_RO) {
        BD_ERR(dev, BD_ERR_WRITE_PROTECT, "Only read-only operations are supported");
        return nullptr;
    }
    const scheme_def *sd = scheme_of(str);
    if (!sd) {
        BD_ERR(dev, BD_ERR_INVALID_PARAM, "%s", verr2str(BD_ERR_INVALID_PARAM));
        return nullptr;
    }
    if (!global_init()) {
        BD_ERR(dev, BD_ERR_GENERAL, "curl_global_init failed");
        return nullptr;
    }
    record_ptr c(new (std::nothrow) bdrv_curl{});
    if (!c) {
        BD_ERR(dev, BD_ERR_NO_MEMORY, "%s", verr2str(BD_ERR_NO_MEMORY));
        return nullptr;
    }
    c->dev = dev;
    c->abort = reinterpret_cast<net_abort *>(args->user_arg);
    c->scheme = sd->id;
    c->tls = sd->id != BD_CURL_HTTP && sd->id != BD_CURL_FTP;
    c->connect_timeout = url_get_query_int(str, "connect_timeout", BD_CURL_CONNECT_TIMEOUT);
    c->read_timeout = url_get_query_int(str, "read_timeout", BD_CURL_READ_TIMEOUT);
    if (read_user(c.get(), str) != 0 || read_query(c.get(), str) != 0) {
        if (dev->errp.code == 0) BD_ERR(dev, BD_ERR_NO_MEMORY, "%s", verr2str(BD_ERR_NO_MEMORY));
        return nullptr;
    }
    // Only http keeps a query, and never the items this system reads itself: they are not
    // the server's, and some are secrets.
    std::unique_ptr<char[]> url(new (std::nothrow) char[BD_URL_SIZE]);
    if (!url || curl_url_strip(str, is_http(c.get()), url.get(), BD_URL_SIZE) != 0 ||
        !(c->url = os_strdup(url.get()))) {
        BD_ERR(dev, BD_ERR_INVALID_PARAM, "%s", verr2str(BD_ERR_INVALID_PARAM));
        return nullptr;
    }
    // The path and the query items sent on go into the request line or an FTP command.
    if (url_text_breaks_line(c->url)) {
        BD_ERR(dev, BD_ERR_INVALID_PARAM, "URL path or query holds CR, LF or NUL");
        return nullptr;
    }
    c->curl = curl_easy_init();
    if (!c->curl) {
        BD_ERR(dev, BD_ERR_NO_MEMORY, "%s", verr2str(BD_ERR_NO_MEMORY));
        return nullptr;
    }
    if (!set_common(c.get(), c->url)) {
        BD_ERR(dev, BD_ERR_GENERAL, "%s", c->errbuf[0] ? c->errbuf : "curl_easy_setopt failed");
        return nullptr;
    }
    CURLcode rc = CURLE_OK;
    bool ranges = false;
    int64_t len = learn_size(c.get(), &rc, &ranges);
    if (rc != CURLE_OK) {
        const char *text = error_text(c.get(), rc);
        log_dbg(kCurlTag, "error: %s\n", text);
        BD_ERR(dev, BD_ERR_GENERAL, "%s", text);
        return nullptr;
    }
    if (len <= 0) {
        log_dbg(kCurlTag, "[%s] no size\n", shown_url(c->url).c_str());
        BD_ERR(dev, BD_ERR_GENERAL, "Unknown file size or zero-length file");
        return nullptr;
    }
    // Without ranges only a read of the whole object could be answered: every read of a
    // client would fail, so the device is refused now, with the reason.
    if (!ranges && len > 1) {
        refuse(c.get(), "server ignored the byte range (status %d, wanted 0-0)", c->status);
        log_dbg(kCurlTag, "[%s] %s\n", shown_url(c->url).c_str(), c->why);
        BD_ERR(dev, BD_ERR_NOT_SUPPORTED, "%s", c->why);
        return nullptr;
    }
    c->size = len;
    dev->size = static_cast<uint64_t>(len);
    return c.release();
}

int bdrv_curl_close(void *priv) noexcept {
    free_record(static_cast<bdrv_curl *>(priv));
    return 0;
}

int32_t url_read_file(bd_dev *dev, void *priv, int64_t off, void *buf, uint32_t len) noexcept {
    auto *c = static_cast<bdrv_curl *>(priv);
    if (off < 0) {
        BD_ERR(dev, BD_ERR_INVALID_PARAM, "%s", verr2str(BD_ERR_INVALID_PARAM));
        return -1;
    }
    if (off >= c->size) return 0;
    uint64_t left = static_cast<uint64_t>(c->size - off);
    uint32_t n = left < len ? static_cast<uint32_t>(left) : len;
    if (n == 0) return 0;
    c->dev = dev;
    c->buf = static_cast<uint8_t *>(buf);
    c->capacity = n;
    c->received = 0;
    c->first = off;
    c->last = off + n - 1;
    c->skip = 0;
    if (c->scheme == BD_CURL_SCP) {
        // libcurl has no ranges for scp: the file comes from its start.
        c->skip = static_cast<uint64_t>(off);
    } else {
        char range[64];
        snprintf(range, sizeof range, "%lli-%lli", static_cast<long long>(c->first),
                 static_cast<long long>(c->last));
        curl_easy_setopt(c->curl, CURLOPT_RANGE, range);
    }
    CURLcode rc = perform(c);
    if (rc == CURLE_OK && is_http(c) && !c->checked) {
        // No data at all: nothing proves where it would have come from.
        refuse(c, "empty reply (status %d)", c->status);
        rc = CURLE_WRITE_ERROR;
    }
    if (rc != CURLE_OK) {
        const char *text = error_text(c, rc);
        log_err(kCurlTag, "error=%s\n", text);
        BD_ERR(dev, BD_ERR_GENERAL, "%s", text);
        return -1;
    }
    return static_cast<int32_t>(c->received);
}

int32_t bdrv_curl_write(bd_dev *dev, void *, int64_t, const void *, uint32_t) noexcept {
    BD_ERR(dev, BD_ERR_NOT_SUPPORTED, "%s", verr2str(BD_ERR_NOT_SUPPORTED));
    return BD_ERR_NOT_SUPPORTED;
}

int64_t bdrv_curl_size(bd_dev *, void *priv) noexcept {
    return static_cast<bdrv_curl *>(priv)->size;
}

int bdrv_curl_ioctl(bd_dev *dev, void *, uint32_t code, void *arg, uint32_t len) noexcept {
    return bd_plain_drv_ioctl(dev, code, arg, len, "curl", false);
}

bdrv *bdrv_curl_get() noexcept {
    g_curl_drv = bdrv{
        .type = BDRV_TYPE_CURL,
        .name = "curl",
        .bdrv_probe = bdrv_curl_probe,
        .bdrv_open = bdrv_curl_open,
        .bdrv_close = bdrv_curl_close,
        .bdrv_read = url_read_file,
        .bdrv_write = bdrv_curl_write,
        .bdrv_size = bdrv_curl_size,
        .bdrv_ioctl = bdrv_curl_ioctl,
    };
    return &g_curl_drv;
}

const bd_builtin_driver bd_builtin_curl = {bdrv_curl_get, curl_exit, BD_ROLE_NONE};
