// Start and end of the networking library, and client channels opened from URLs: the scheme
// chooses TCP or TLS, the URL's query gives the time limits, the proxy is looked up.

#include "libnet/libnet.h"

#include <cstring>
#include <memory>

#include "libnet/net_inter.h"
#include "libnet/net_mem.h"
#include "libnet/sock_event.h"
#include "liblog/log2.h"
#include "liblog/log_name.h"
#include "libpal/os/pl_assert.h"
#include "libpal/qexpr/var_check.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/url_parser.h"
#include "libpal/utils/url_query.h"

namespace {

constexpr const char TAG[] = "net";
constexpr int32_t MS_PER_S = 1000;
// The cipher name the channel asks for; only "aes_256_ecb" changes the suites.
constexpr const char TLS_CIPHER_NAME[] = "RC4-SHA";
constexpr int32_t PROXY_KEY_SIZE = 256;

const char *const g_tcp_schemes[] = {"tcp", "tcps", "http", "https", "ktp", "ktps"};
// The subset that adds a TLS handshake after the TCP connect.
const char *const g_tls_schemes[] = {"tcps", "https", "ktps"};

// Exact, case-sensitive match by strcmp against each entry, so s must not be NULL.
template <size_t N> bool one_of(const char *s, const char *const (&list)[N]) noexcept {
    for (const char *x : list)
        if (strcmp(s, x) == 0) return true;
    return false;
}

// Reads a query key in seconds and returns milliseconds; a value outside
// NET_TIMEOUT_MIN_S..NET_TIMEOUT_MAX_S falls back to def_s, so read_timeout=30 gives 30000 and
// read_timeout=0 gives 15000.
int32_t timeout_key(const char *url, const char *key, int32_t def_s) noexcept {
    int32_t v = url_get_query_int(url, key, def_s);
    return var_int_check(v, key, NET_TIMEOUT_MIN_S, NET_TIMEOUT_MAX_S, def_s) * MS_PER_S;
}

} // namespace

int libnet_init() noexcept {
    return 0;
}

int libnet_exit() noexcept {
    // The TLS library's exit runs only when one has registered its calls.
    if (const net_tls_ops *tls = net_tls()) tls->exit();
    sock_env_exit();
    return 0;
}

// The result is built in p and copied out only on success, so plan stays untouched on every
// failure; plan->host points into buf, which must outlive the plan.
int net_url_prepare(const char *url, char *buf, const net_conn_opts *opts, net_abort *abort_rec,
                    net_url_plan *plan, verr_info *errp) noexcept {
    chk_assert(url && buf && plan && errp, -1);
    url_info u{};
    if (url_parser(&u, buf, URL_BUF_SIZE, url) != 0) {
        char shown[URL_BUF_SIZE];
        log_err(TAG, "url [%s] syntax error\n", url_safe_hide_fmt(url, shown));
        VERR_SET(errp, NET_ERR_PARAM, "url syntax error");
        return -1;
    }
    auto p = std::make_unique<net_url_plan>();
    // Checked before the scheme and the query keys: a memory channel needs no time limits, proxy
    // or port.
    if (strcmp(u.protocol, "net") == 0 && strcmp(u.host, "mem") == 0) {
        p->mem = 1;
        *plan = *p;
        return 0;
    }
    p->read_timeout = timeout_key(url, "read_timeout", NET_READ_TIMEOUT_DEF_S);
    if (!one_of(u.protocol, g_tcp_schemes)) {
        log_err(TAG, "unkouwn protocol [%s]\n", u.protocol);
        VERR_SET(errp, NET_ERR_NOT_SUPPORTED, "unkouwn protocol");
        return -1;
    }
    // A copy: the proxy found for this URL is the connection's own, not the caller's.
    if (opts) {
        // Caller's options win as they are: the URL's connect_timeout is not read and abort_rec is
        // not used.
        p->opts = *opts;
    } else {
        p->opts.connect_timeout = timeout_key(url, "connect_timeout", NET_CONNECT_TIMEOUT_DEF_S);
        p->opts.abort = abort_rec;
    }
    char proxy_name[PROXY_KEY_SIZE], proxy_url[PROXY_KEY_SIZE];
    // A missing key leaves an empty string, and both strings go to the proxy lookup.
    url_get_query_str(url, "proxy", "", proxy_name, sizeof proxy_name);
    url_get_query_str(url, "proxy_url", "", proxy_url, sizeof proxy_url);
    int r = conf_proxy_get(proxy_url, proxy_name, &p->opts.proxy, errp);
    if (r < 0) {
        log_err(TAG, "conf_proxy_get [%s] error: %s", proxy_name, verr_info_str(errp));
        // A failed lookup that set no code still leaves errp with a non-zero code.
        if (errp->code == 0) VERR_SET(errp, NET_ERR_FAIL, "proxy failed");
        return r;
    }
    // A port of 0 is refused.
    p->port = url_get_port(&u);
    if (p->port == 0) {
        log_err(TAG, "needs to specify the port");
        VERR_SET(errp, NET_ERR_PARAM, "needs to specify the port");
        return -1;
    }
    p->tls = one_of(u.protocol, g_tls_schemes) ? 1 : 0;
    p->host = u.host;
    *plan = *p;
    return 0;
}

int net_open3(net_chan *nc, const char *url, const net_conn_opts *opts, verr_info *errp) noexcept {
    pl_assert_msg(errp != nullptr, "errp!=NULL");
    chk_assert(nc && url, -1);
    // ubuf holds the parsed URL that plan->host points into, so both live until this call returns.
    auto ubuf = std::make_unique<char[]>(URL_BUF_SIZE);
    auto plan = std::make_unique<net_url_plan>();
    int r = net_url_prepare(url, ubuf.get(), opts, nc->abort_rec, plan.get(), errp);
    if (r < 0) return r;
    if (plan->mem) {
        net_mem *m = net_mem_new();
        if (!m) {
            VERR_SET(errp, NET_ERR_NO_MEMORY, "%s", verr2str(NET_ERR_NO_MEMORY));
            return -1;
        }
        nc->type = NET_MEM_TYPE;
        nc->obj = m;
        return 0;
    }
    // A limit the caller set beforehand is kept; only an unset one (0) takes the URL's
    // read_timeout.
    if (nc->io_timeout == 0) nc->io_timeout = plan->read_timeout;
    char shown[LOG_NAME_SIZE];
    // At most two connects: the loop repeats only through the retry below, which allows one retry.
    for (int attempt = 0;; attempt++) {
        nc->type = NET_SOCK_TYPE;
        nc->obj = sock_tcp_connect(plan->host, plan->port, &plan->opts, errp);
        if (!nc->obj) {
            log_dbg(TAG, "tcp_connect %s error: %s\n", log_name_shown(url, shown),
                    verr_info_str(errp));
            return -1;
        }
        if (!plan->tls) return 0;
        const net_tls_ops *tls = net_tls();
        if (!tls) {
            // On failure the socket is closed and obj cleared, so the channel is left closed.
            sock_close((os_socket)nc->obj);
            nc->obj = nullptr;
            VERR_SET(errp, NET_ERR_FAIL, "no TLS library linked");
            return -1;
        }
        int32_t code = NET_ERR_FAIL;
        if (tls->connect(nc, TLS_CIPHER_NAME, plan->opts.connect_timeout, &code, plan->host))
            return 0;
        log_dbg(TAG, "ssl_cli_connect failed");
        sock_close((os_socket)nc->obj);
        nc->obj = nullptr;
        // A stop asked for meanwhile stays in force: only the end-of-stream mark is cleared.
        if (code == NET_ERR_TLS_EOF && attempt == 0 && nc->abort.load() == NET_ABORT_NONE) {
            log_dbg(TAG, "ssl_cli_connect aggin ...");
            nc->eof = 0;
            continue;
        }
        VERR_SET(errp, NET_ERR_FAIL, "ssl connection failed");
        return -1;
    }
}

// Writes connect_timeout into a copy of url, replacing the URL's own, and passes no options so the
// limits come from the query keys; the error record is local, so a caller sees only the return
// value.
int net_open_timeout(net_chan *nc, const char *url, int32_t connect_ms) noexcept {
    chk_assert(nc && url, -1);
    auto buf = std::make_unique<char[]>(URL_BUF_SIZE);
    if (str_safecopy(buf.get(), URL_BUF_SIZE, url) != 0) return -1;
    // Rounded up: a limit below one second must not become 0, which the URL reader refuses.
    int32_t secs = connect_ms <= 0 ? 0 : (connect_ms + MS_PER_S - 1) / MS_PER_S;
    if (url_set_query_int(buf.get(), "connect_timeout", secs, URL_QUERY_SET_ALWAYS) != 0) return -1;
    verr_info err{};
    return net_open3(nc, buf.get(), nullptr, &err);
}
