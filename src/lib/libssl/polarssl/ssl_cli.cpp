// TLS sessions over mbed TLS: the process-wide client configuration, client and server
// handshakes on a channel, and the read and write hooks the networking library calls.

#include "libssl/polarssl/ssl_cli.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/oid.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "libnet/net_chan.h"
#include "libnet/net_err.h"
#include "liblog/log2.h"
#include "libpal/basic/nothrow.h"
#include "libpal/network/ipv4.h"
#include "libpal/network/ipv6.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_safe.h"

// Client configuration: the full suite list on conf and the forced one on its own second
// configuration, so that choosing a suite for one session never changes what another thread's
// handshake sees.
struct ssl_cli_conf {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config conf;
    mbedtls_ssl_config conf_forced;
    mbedtls_x509_crt ca;
};

namespace {

constexpr const char TAG[] = "sslcli";
// Personalization text of the client's DRBG (10 characters).
constexpr const char CLI_PERS[] = "ktbdclient";
constexpr int TLS_MAJOR = MBEDTLS_SSL_MAJOR_VERSION_3;
constexpr int TLS_MINOR_1_2 = MBEDTLS_SSL_MINOR_VERSION_3;
constexpr size_t ERR_TEXT_SIZE = 512;

const int g_forced_suites[] = {SSL_CIPHER_FORCED_ID, 0};

std::mutex g_mx; // guards g_conf and g_ca_file
ssl_cli_conf *g_conf = nullptr;
std::string g_ca_file;

void conf_release(ssl_cli_conf *c) noexcept {
    mbedtls_ssl_config_free(&c->conf_forced);
    mbedtls_ssl_config_free(&c->conf);
    mbedtls_x509_crt_free(&c->ca);
    mbedtls_ctr_drbg_free(&c->drbg);
    mbedtls_entropy_free(&c->entropy);
    delete c;
}

bool conf_setup(ssl_cli_conf *c, mbedtls_ssl_config *cfg, const int *suites) noexcept {
    if (mbedtls_ssl_config_defaults(cfg, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        log_err(TAG, "mbedtls_ssl_config_defaults failed");
        return false;
    }
    mbedtls_ssl_conf_min_version(cfg, TLS_MAJOR, TLS_MINOR_1_2);
    mbedtls_ssl_conf_max_version(cfg, TLS_MAJOR, TLS_MINOR_1_2);
    mbedtls_ssl_conf_ciphersuites(cfg, suites);
    mbedtls_ssl_conf_rng(cfg, mbedtls_ctr_drbg_random, &c->drbg);
    mbedtls_ssl_conf_ca_chain(cfg, &c->ca, nullptr);
    mbedtls_ssl_conf_authmode(cfg, MBEDTLS_SSL_VERIFY_REQUIRED);
    return true;
}

// The CA file of new client configurations; g_mx is held.
std::string ca_file_locked() {
    const char *env = getenv(SSL_CA_FILE_ENV);
    if (!g_ca_file.empty()) return g_ca_file;
    return env && *env ? env : SSL_CA_FILE_DEFAULT;
}

ssl_cli_conf *global_conf() noexcept {
    std::lock_guard<std::mutex> lk(g_mx);
    if (!g_conf) {
        g_conf = nothrow_or(nullptr, [] { return ssl_cli_conf_new2(ca_file_locked().c_str()); });
        if (!g_conf) log_err(TAG, "ssl_cli_conf_new failed\n");
    }
    return g_conf;
}

void err_text(int ret, char *out) noexcept {
    mbedtls_strerror(ret, out, ERR_TEXT_SIZE);
}

// The address of an expected server name that is an IP literal, in network order.
struct ip_literal {
    uint8_t addr[16];
    size_t len; // 4 or 16; 0 when the name is not an IP literal
};

constexpr uint8_t SAN_IP_TAG = MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_IP_ADDRESS;

// Dotted IPv4 with four non-empty parts, or any IPv6 text the platform reads.
ip_literal ip_literal_of(const char *host) noexcept {
    ip_literal r{};
    size_t n = strlen(host);
    if (strchr(host, ':')) {
        os_ipv6 a{};
        if (os_ipv6_cstr_set(&a, host)) {
            memcpy(r.addr, a.addr, sizeof a.addr);
            r.len = sizeof a.addr;
        }
        return r;
    }
    if (n == 0 || host[0] == '.' || host[n - 1] == '.' || strstr(host, "..")) return r;
    os_ipv4 a{};
    if (os_ipv4_cstr_set(&a, host)) {
        memcpy(r.addr, a.addr, sizeof a.addr);
        r.len = sizeof a.addr;
    }
    return r;
}

// Verification step for a server named by an IP literal: the name check of the TLS library
// compares names only, so a server certificate whose IP-address entry holds the expected
// address is taken as matching. Every other verdict on the chain stays as it is.
int verify_ip_entry(void *ctx, mbedtls_x509_crt *crt, int depth, uint32_t *flags) noexcept {
    const auto *want = static_cast<const ip_literal *>(ctx);
    if (depth != 0 || !(*flags & MBEDTLS_X509_BADCERT_CN_MISMATCH)) return 0;
    if (!(crt->ext_types & MBEDTLS_X509_EXT_SUBJECT_ALT_NAME)) return 0;
    for (const mbedtls_x509_sequence *s = &crt->subject_alt_names; s; s = s->next)
        if (s->buf.tag == SAN_IP_TAG && s->buf.len == want->len &&
            memcmp(s->buf.p, want->addr, want->len) == 0) {
            *flags &= ~MBEDTLS_X509_BADCERT_CN_MISMATCH;
            break;
        }
    return 0;
}

} // namespace

int libssl_init() noexcept {
    global_conf();
    return 0;
}

void libssl_exit() noexcept {
    std::lock_guard<std::mutex> lk(g_mx);
    if (g_conf) ssl_cli_conf_free(g_conf);
    g_conf = nullptr;
}

void libssl_ca_file_set(const char *path) noexcept {
    std::lock_guard<std::mutex> lk(g_mx);
    g_ca_file = path ? path : "";
}

char *libssl_ca_file(char *out, size_t size) noexcept {
    std::lock_guard<std::mutex> lk(g_mx);
    if (!nothrow_run([&] { str_safecopy2(out, size, ca_file_locked().c_str()); }))
        str_safecopy2(out, size, SSL_CA_FILE_DEFAULT);
    return out;
}

ssl_cli_conf *ssl_cli_conf_new() noexcept {
    char ca[4096];
    libssl_ca_file(ca, sizeof ca);
    return ssl_cli_conf_new2(ca);
}

ssl_cli_conf *ssl_cli_conf_new2(const char *ca_file) noexcept {
    log_verb(TAG, "==>");
    chk_assert(ca_file, nullptr);
    auto *c = new (std::nothrow) ssl_cli_conf;
    if (!c) return nullptr;
    mbedtls_ssl_config_init(&c->conf);
    mbedtls_ssl_config_init(&c->conf_forced);
    mbedtls_ctr_drbg_init(&c->drbg);
    mbedtls_entropy_init(&c->entropy);
    mbedtls_x509_crt_init(&c->ca);
    if (mbedtls_ctr_drbg_seed(&c->drbg, mbedtls_entropy_func, &c->entropy,
                              reinterpret_cast<const unsigned char *>(CLI_PERS),
                              sizeof(CLI_PERS) - 1) != 0) {
        log_err(TAG, "mbedtls_ctr_drbg_seed failed");
        conf_release(c);
        return nullptr;
    }
    // A bundle may hold a few certificates mbed TLS cannot read (a positive count); at least
    // one authority must load.
    int ret = mbedtls_x509_crt_parse_file(&c->ca, ca_file);
    if (ret < 0 || c->ca.version == 0) {
        log_err(TAG, "mbedtls_x509_crt_parse_file %s failed", ca_file);
        conf_release(c);
        return nullptr;
    }
    if (!conf_setup(c, &c->conf, mbedtls_ssl_list_ciphersuites()) ||
        !conf_setup(c, &c->conf_forced, g_forced_suites)) {
        conf_release(c);
        return nullptr;
    }
    return c;
}

void ssl_cli_conf_free(ssl_cli_conf *conf) noexcept {
    if (conf) conf_release(conf);
}

mbedtls_ssl_context *ssl_cli_connect2(ssl_cli_conf *conf, net_chan *nc, const char *cipher,
                                      int32_t connect_ms, int32_t *out_code,
                                      const char *host) noexcept {
    if (out_code) *out_code = NET_ERR_FAIL;
    chk_assert(nc && nc->obj, nullptr);
    if (!host || !*host) {
        // Without a name any certificate of a trusted authority would pass.
        log_err(TAG, "no server name to verify");
        VERR_SET(&nc->err, NET_ERR_PARAM, "no server name to verify");
        return nullptr;
    }
    if (!conf) conf = global_conf();
    if (!conf) return nullptr;
    mbedtls_ssl_config *cfg = &conf->conf;
    if (cipher && strcmp(cipher, SSL_CIPHER_FORCED_NAME) == 0) {
        log_dbg(TAG, "force_ciphersuite=%d", SSL_CIPHER_FORCED_ID);
        cfg = &conf->conf_forced;
    }
    auto *ssl = new (std::nothrow) mbedtls_ssl_context;
    if (!ssl) return nullptr;
    mbedtls_ssl_init(ssl);
    if (mbedtls_ssl_setup(ssl, cfg) != 0) {
        log2_print(nullptr, LOG2_ERR, TAG, __FILE__, __LINE__, "ssl_context_malloc",
                   "mbedtls_ssl_setup failed");
        mbedtls_ssl_free(ssl);
        delete ssl;
        return nullptr;
    }
    int ret = mbedtls_ssl_set_hostname(ssl, host);
    ip_literal ip = ip_literal_of(host);
    if (ip.len) mbedtls_ssl_set_verify(ssl, verify_ip_entry, &ip);
    if (ret == 0) {
        mbedtls_ssl_set_bio(ssl, nc, net_ssl_bio_send, net_ssl_bio_recv, nullptr);
        ret = mbedtls_ssl_handshake(ssl);
    }
    // The address lives on this stack: no later verification may reach it.
    if (ip.len) mbedtls_ssl_set_verify(ssl, nullptr, nullptr);
    if (ret == 0) {
        nc->tls = ssl;
        net_ssl_proc_set(nc, ssl_recv_proc, ssl_send_proc);
        return ssl;
    }
    // A peer that closes with our greeting unread resets the connection instead of ending it;
    // either way it closed during the handshake, which is worth a retry.
    bool peer_closed = ret == MBEDTLS_ERR_SSL_CONN_EOF ||
                       (ret == -1 && (nc->err.code == VERR_NET_CONNECTION_RESET_BY_PEER ||
                                      nc->err.code == VERR_BROKEN_PIPE));
    if (out_code) *out_code = peer_closed ? NET_ERR_TLS_EOF : NET_ERR_FAIL;
    char text[ERR_TEXT_SIZE];
    err_text(ret, text);
    log_dbg(TAG, "mbedtls_ssl_handshake eno=%d err=[%s]", ret, text);
    // A transport failure already left its own code in the record.
    if (ret != -1) VERR_SET(&nc->err, NET_ERR_FAIL, "%s", text);
    mbedtls_ssl_free(ssl);
    delete ssl;
    return nullptr;
}

mbedtls_ssl_context *ssl_cli_connect(ssl_cli_conf *conf, net_chan *nc, const char *cipher,
                                     const char *host) noexcept {
    return ssl_cli_connect2(conf, nc, cipher, 0, nullptr, host);
}

namespace {

// A session's read or write loop. An mbed TLS want-read/want-write comes only from a transport
// wait that ran out without progress, so the bytes so far are returned (the record holds -40).
template <typename Op>
int32_t ssl_io_loop(net_chan *nc, uint8_t *p, int32_t len, const char *fmt, Op op) noexcept {
    chk_assert(nc && nc->tls && len >= 0 && (p || len == 0), -1);
    auto *ssl = static_cast<mbedtls_ssl_context *>(nc->tls);
    int32_t done = 0;
    while (done < len) {
        int r = op(ssl, p + done, (size_t)(len - done));
        if (r > 0) {
            done += r;
            continue;
        }
        if (r == 0 || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || r == MBEDTLS_ERR_SSL_CONN_EOF) {
            nc->eof = 1;
            return done;
        }
        if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) return done;
        log2_print(nullptr, LOG2_VERB, TAG, __FILE__, __LINE__, __func__, fmt, r);
        if (r != -1) {
            char text[ERR_TEXT_SIZE];
            err_text(r, text);
            VERR_SET(&nc->err, NET_ERR_FAIL, "%s", text);
        }
        return -1;
    }
    return done;
}

} // namespace

int32_t ssl_recv_proc(net_chan *nc, void *buf, int32_t len) noexcept {
    return ssl_io_loop(
        nc, static_cast<uint8_t *>(buf), len, "mbedtls_ssl_read = %d\n",
        [](mbedtls_ssl_context *s, uint8_t *p, size_t n) { return mbedtls_ssl_read(s, p, n); });
}

int32_t ssl_send_proc(net_chan *nc, const void *buf, int32_t len) noexcept {
    // The loop only reads through p when the operation is a read.
    return ssl_io_loop(
        nc, const_cast<uint8_t *>(static_cast<const uint8_t *>(buf)), len,
        "mbedtls_ssl_write = %d\n",
        [](mbedtls_ssl_context *s, uint8_t *p, size_t n) { return mbedtls_ssl_write(s, p, n); });
}

int net_ssl_bio_send(void *ctx, const unsigned char *buf, size_t len) noexcept {
    auto *nc = static_cast<net_chan *>(ctx);
    nc->err.code = 0;
    int32_t n = net_sock_write(nc, buf, (int32_t)std::min<size_t>(len, INT32_MAX));
    if (n < 0) return -1;
    if (n > 0) return n;
    return !nc->eof && nc->err.code == NET_ERR_TIMEOUT ? MBEDTLS_ERR_SSL_WANT_WRITE : -1;
}

int net_ssl_bio_recv(void *ctx, unsigned char *buf, size_t len) noexcept {
    auto *nc = static_cast<net_chan *>(ctx);
    nc->err.code = 0;
    int32_t n = net_sock_read(nc, buf, (int32_t)std::min<size_t>(len, INT32_MAX));
    if (n < 0) return -1;
    if (n > 0) return n;
    // Only a wait that ran out is worth another try; a closed or reset connection is reported
    // to mbed TLS as the end of the stream (0).
    return !nc->eof && nc->err.code == NET_ERR_TIMEOUT ? MBEDTLS_ERR_SSL_WANT_READ : 0;
}

int ssl_close(mbedtls_ssl_context *ssl) noexcept {
    if (!ssl) return 0;
    mbedtls_ssl_close_notify(ssl);
    mbedtls_ssl_free(ssl);
    delete ssl;
    return 0;
}

void my_debug(void *ctx, int level, const char *file, int line, const char *text) noexcept {
    log_dbg(TAG, "%s:%04d: %s", file, line, text);
}
