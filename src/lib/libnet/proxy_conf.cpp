// Proxy choice: a proxy URL parsed into a record, an entry read from the proxy list file
// (which must not be writable by others), or http_proxy; logged without its credentials.

#include "libnet/proxy_conf.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "libconf/conf/conf.h"
#include "liblog/log2.h"
#include "libnet/net_chan.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "libpal/utils/url_parser.h"

namespace {

constexpr const char PROXY_CONF_TAG[] = "net";
constexpr mode_t PROXY_FILE_MODE = 0600; // the file holds credentials

// Index i names proxy type i + 1: http 1, socks4 2, socks5 3. Both conf_proxy_2_id and
// conf_proxy_2_str depend on this order.
const char *const g_kinds[] = {"http", "socks4", "socks5"};

// g_file_mx guards g_proxy_file. module_file returns a copy, so a name in use stays valid while
// another thread sets a new one.
std::mutex g_file_mx;
std::string g_proxy_file;

// conf_ptr frees a loaded configuration on every return path.
struct conf_closer {
    void operator()(conf_ctx *c) const noexcept { conf_free(c); }
};
using conf_ptr = std::unique_ptr<conf_ctx, conf_closer>;

// Copies src into a fixed field; false when it does not fit.
bool copy_field(char *dst, size_t size, const char *src) noexcept {
    // A NULL source counts as empty. n >= size refuses any text whose NUL would not fit, so a
    // field of 16 bytes takes at most 15 characters.
    size_t n = strlen(src ? src : "");
    if (n >= size) return false;
    memcpy(dst, src ? src : "", n + 1);
    return true;
}

// "kind://host:port": the proxy without its credentials, for logs.
void url_no_secret(const net_proxy *p, char *out, size_t size) noexcept {
    // An IPv6 address keeps its brackets, or its colons would read as the port.
    snprintf(out, size, strchr(p->host, ':') ? "%s://[%s]:%d" : "%s://%s:%d",
             conf_proxy_2_str(p->type), p->host, p->port);
}

std::string module_file() {
    std::lock_guard<std::mutex> lk(g_file_mx);
    return g_proxy_file;
}

// Fills out from a parsed URL (scheme, host, port, user, password); 0 or -1.
int from_url(const url_info *u, net_proxy *out, verr_info *errp) noexcept {
    // The scheme must be exactly one of the three kinds; otherwise conf_proxy_2_id fills errp.
    int id = conf_proxy_2_id(u->protocol, errp);
    if (id < 0) return -1;
    out->type = id;
    if (!u->host || !*u->host) {
        VERR_SET(errp, NET_ERR_PARAM, "proxy ip is empty");
        return -1;
    }
    // Port 0 stands for no port given.
    if (u->port == 0) {
        VERR_SET(errp, NET_ERR_PARAM, "proxy port is empty");
        return -1;
    }
    out->port = u->port;
    // Fields are copied in order, so after a failure out may still hold the ones copied before the
    // failing one.
    if (!copy_field(out->host, sizeof out->host, u->host) ||
        !copy_field(out->user, sizeof out->user, u->user) ||
        !copy_field(out->pwd, sizeof out->pwd, u->passwd)) {
        VERR_SET(errp, NET_ERR_PARAM, "proxy url part too long");
        return -1;
    }
    return 0;
}

// Host, user and password go into the handshake's request line and headers (or libcurl's):
// one holding CR or LF is refused, the record wiped. Returns r, or -1.
int wire_checked(int r, net_proxy *out, verr_info *errp) noexcept {
    // A nonzero r passes through unchanged. For instance, host "a\r\nb" wipes the whole record and
    // returns -1. explicit_bzero keeps the wipe from being dropped as a dead store.
    if (r != 0 ||
        !(strpbrk(out->host, "\r\n") || strpbrk(out->user, "\r\n") || strpbrk(out->pwd, "\r\n")))
        return r;
    explicit_bzero(out, sizeof *out);
    VERR_SET(errp, NET_ERR_PARAM, "proxy host, user or password holds CR or LF");
    return -1;
}

} // namespace

const char *conf_proxy_2_str(int32_t type) noexcept {
    // Types outside 1..3 get a fixed text instead of an index into g_kinds.
    return type >= NET_PROXY_HTTP && type <= NET_PROXY_SOCKS5 ? g_kinds[type - 1] : "unkown";
}

int conf_proxy_2_id(const char *text, verr_info *errp) noexcept {
    // Matching is exact and case-sensitive, so "HTTP" is refused, and a NULL text is refused too.
    for (int i = 0; i < 3; i++)
        if (text && strcmp(text, g_kinds[i]) == 0) return i + 1;
    VERR_SET(errp, NET_ERR_PARAM, "proxy protocol [%s] Unsupported\n", text ? text : "");
    return -1;
}

int conf_proxy_get(const char *proxy_url, const char *proxy_name, net_proxy *out,
                   verr_info *errp) noexcept {
    chk_assert(out, -1);
    // Zeroed first, so fields a source does not set stay empty.
    memset(out, 0, sizeof *out);
    std::unique_ptr<char[]> buf(new (std::nothrow) char[URL_BUF_SIZE]);
    if (!buf) return -1;
    url_info u{};
    char shown[URL_BUF_SIZE];
    // Sources are tried in order: an explicit URL, then a named entry from the file named by
    // KT_PROXY_FILE_ENV, then http_proxy. When none is given the result is 1 with out all zero.
    if (proxy_url && *proxy_url) {
        if (url_parser(&u, buf.get(), URL_BUF_SIZE, proxy_url) != 0) {
            VERR_SET(errp, NET_ERR_PARAM, "proxy url [%s] invalid",
                     url_safe_hide_fmt(proxy_url, shown));
            return -1;
        }
        return wire_checked(from_url(&u, out, errp), out, errp);
    }
    if (proxy_name && *proxy_name) {
        // Named entries here come from the environment's file, not from the one set by
        // conf_proxy_file_set.
        const char *file = getenv(KT_PROXY_FILE_ENV);
        if (!file) {
            VERR_SET(errp, NET_ERR_PARAM, "%%KT_ENV_PROXY_FILE%% Is NULL");
            return -1;
        }
        // The host and port checks come after the log line, so the log shows what the entry held.
        if (conf_proxy_load(file, proxy_name, out, nullptr, errp) != 0) return -1;
        url_no_secret(out, shown, sizeof shown);
        log_dbg(PROXY_CONF_TAG, "use proxy=%s [%s]\n", proxy_name, shown);
        if (!*out->host) {
            VERR_SET(errp, NET_ERR_PARAM, "proxy ip is empty");
            return -1;
        }
        if (out->port == 0) {
            VERR_SET(errp, NET_ERR_PARAM, "proxy port is empty");
            return -1;
        }
        return wire_checked(0, out, errp);
    }
    const char *env = getenv("http_proxy");
    // An unset or empty http_proxy also gives 1.
    if (!env || !*env) return 1;
    if (url_parser(&u, buf.get(), URL_BUF_SIZE, env) != 0) {
        VERR_SET(errp, NET_ERR_PARAM, "env url [%s] invalid", url_safe_hide_fmt(env, shown));
        return -1;
    }
    log_dbg(PROXY_CONF_TAG, "use http_proxy=%s\n", url_hide_secret(env, shown));
    return wire_checked(from_url(&u, out, errp), out, errp);
}

int conf_proxy_load(const char *file, const char *name, net_proxy *out, char *url_out,
                    verr_info *errp) noexcept {
    chk_assert(file && name && out, -1);
    conf_ptr c(conf_load(file));
    if (!c) {
        VERR_SET(errp, NET_ERR_PARAM, "conf_load [%s] failed", file);
        return -1;
    }
    // A missing section fails before out is touched, so out keeps what it held before.
    if (!conf_section_is_exist(c.get(), name)) {
        VERR_SET(errp, NET_ERR_PARAM, "proxy name [%s] does not exist", name);
        return -1;
    }
    memset(out, 0, sizeof *out);
    // The stored password is hex text, decoded into out->pwd below.
    char pwd_hex[NET_PROXY_PWD_HEX_SIZE];
    const char *proto = conf_get_string(c.get(), name, "proto", "");
    int id = conf_proxy_2_id(proto, errp);
    if (id < 0) return -1;
    out->type = id;
    // The stored kind text is kept once it is known to be valid; url_out is built from it.
    str_safecopy2(out->proto, sizeof out->proto, proto);
    // && stops at the first field that does not fit. The port is read either way, with 0 when the
    // key is missing.
    bool fits =
        copy_field(out->host, sizeof out->host, conf_get_string(c.get(), name, "ip", "")) &&
        copy_field(out->user, sizeof out->user, conf_get_string(c.get(), name, "user", "")) &&
        copy_field(pwd_hex, sizeof pwd_hex, conf_get_string(c.get(), name, "pwd", ""));
    out->port = conf_get_int(c.get(), name, "port", 0);
    c.reset();
    // The password text itself never goes into a message.
    if (!fits || str_hex_decode_bin(pwd_hex, true, out->pwd, sizeof out->pwd) < 0) {
        // The hex copy of the password is cleared on both the failure and the success path.
        memset(pwd_hex, 0, sizeof pwd_hex);
        VERR_SET(errp, NET_ERR_PARAM, "proxy pwd [%s] invalid", name);
        return -1;
    }
    memset(pwd_hex, 0, sizeof pwd_hex);
    if (url_out) {
        std::string url = std::string(out->proto) + "://";
        if (*out->user && *out->pwd) url += std::string(out->user) + ":" + out->pwd + "@";
        std::string host = out->host;
        url += (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
               std::to_string(out->port);
        str_safecopy2(url_out, URL_BUF_SIZE, url.c_str());
        // Overwrites the password text held in the assembled string once it has been copied out.
        std::fill(url.begin(), url.end(), '\0');
    }
    return 0;
}

int conf_proxy_save(const char *file, const char *name, const net_proxy *proxy) noexcept {
    chk_assert(file && name && proxy, -1);
    // Owner-only before any credential is written: a new file is created so, an existing one
    // is narrowed (the save keeps the mode of the file it replaces).
    int fd = open(file, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, PROXY_FILE_MODE);
    if (fd < 0 || fchmod(fd, PROXY_FILE_MODE) != 0) {
        LOG2(LOG2_ERR | LOG2_ERRNO, PROXY_CONF_TAG, "chmod %s failed: ", file);
        if (fd >= 0) close(fd);
        return -1;
    }
    close(fd);
    conf_ptr c(conf_create_load(file));
    if (!c) {
        log_err(PROXY_CONF_TAG, "conf_create_load %s failed\n", file);
        return -1;
    }
    char hex[NET_PROXY_PWD_HEX_SIZE];
    // The password is stored as hex, the form conf_proxy_load decodes.
    if (!str_bin_encode_hex_buf(proxy->pwd, strlen(proxy->pwd), hex, sizeof hex)) {
        log_err(PROXY_CONF_TAG, "encode data failed\n");
        return -1;
    }
    // Bitwise | makes every setter run, and any nonzero result turns the save into -1.
    int r = conf_set_string(c.get(), name, "proto", conf_proxy_2_str(proxy->type)) |
            conf_set_string(c.get(), name, "ip", proxy->host) |
            conf_set_int(c.get(), name, "port", proxy->port) |
            conf_set_string(c.get(), name, "user", proxy->user) |
            conf_set_string(c.get(), name, "pwd", hex);
    memset(hex, 0, sizeof hex);
    if (r != 0) return -1;
    return conf_save(c.get());
}

// A NULL name clears the file. conf_proxy_list then returns NULL, and the lookups by position find
// no entry.
void conf_proxy_file_set(const char *file) noexcept {
    std::lock_guard<std::mutex> lk(g_file_mx);
    g_proxy_file = file ? file : "";
}

// The file is loaded again on each call; the caller frees the list that comes back.
str_vector *conf_proxy_list() noexcept {
    std::string file = module_file();
    if (file.empty()) return nullptr;
    conf_ptr c(conf_load(file.c_str()));
    return c ? conf_get_sections(c.get()) : nullptr;
}

char *conf_proxy_name_at(int32_t n, char *out) noexcept {
    chk_assert(out, out);
    out[0] = 0;
    str_vector *v = conf_proxy_list();
    // n counts from 1, so n = 0 or n above the count leaves out empty.
    if (v && n >= 1 && (uint32_t)n <= v->count)
        str_safecopy2(out, NET_PROXY_NAME_SIZE, v->items[n - 1]);
    str_vector_free(v);
    return out;
}

int conf_proxy_get_at(int32_t n, char *out_name, net_proxy *out) noexcept {
    chk_assert(out_name && out, -1);
    conf_proxy_name_at(n, out_name);
    if (!*out_name) return -1;
    // errp is NULL here, so a failure reports only -1.
    return conf_proxy_load(module_file().c_str(), out_name, out, nullptr, nullptr);
}

int conf_proxy_load_name(const char *name, char *url_out) noexcept {
    // The record is on the heap and goes out of scope right after the call; its password is
    // cleared before it is freed.
    auto p = std::make_unique<net_proxy>();
    int r = conf_proxy_load(module_file().c_str(), name, p.get(), url_out, nullptr);
    memset(p->pwd, 0, sizeof p->pwd);
    return r;
}

int conf_proxy_rename_save(const char *old_name, const char *new_name,
                           const net_proxy *proxy) noexcept {
    chk_assert(new_name && proxy, -1);
    std::string file = module_file();
    if (file.empty()) return -1;
    // A rename happens only when an old name is given and differs from the new one. Rename and
    // save load and save the file separately, so a failing save leaves the section renamed.
    if (old_name && *old_name && strcmp(old_name, new_name) != 0) {
        conf_ptr c(conf_load(file.c_str()));
        if (!c || conf_rename_section(c.get(), old_name, new_name) != 0 || conf_save(c.get()) != 0)
            return -1;
    }
    // The proxy's fields go under new_name whether or not a rename took place.
    return conf_proxy_save(file.c_str(), new_name, proxy);
}
