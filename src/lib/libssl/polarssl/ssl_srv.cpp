// Server side of the TLS wrapper: configuration from a certificate chain and a key file, and
// server sessions over accepted channels.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <new>

#include "libnet/net_chan.h"
#include "liblog/log2.h"
#include "libpal/env/os_time.h"
#include "libpal/os/pl_assert.h"
#include "libssl/polarssl/ssl_cli.h"

// Holds everything a TLS 1.2 server configuration needs. ssl_srv_conf_new builds it from a
// certificate file and a key file, and every session that ssl_srv_new opens over an accepted
// channel shares it. The entropy source seeds the DRBG, the DRBG is the config's RNG, and the
// config points at crt and key, so all five fields must stay in place until ssl_srv_conf_free.
// Each session set up with mbedtls_ssl_setup keeps a pointer to conf, so the configuration has to
// outlive every session closed through ssl_srv_close.
struct ssl_srv_conf {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt crt; // own certificate first, then its chain
    mbedtls_pk_context key;
};

namespace {

constexpr const char SRV_TAG[] = "sslcli";
constexpr const char SRV_PERS[] = "ktbdserv"; // 8 characters
constexpr size_t SRV_ERR_TEXT_SIZE = 512;

// Frees the contexts in reverse order of their init, then the struct. This is valid from every
// failure branch of ssl_srv_conf_new, because all five contexts are initialized before the first
// step that can fail.
void srv_release(ssl_srv_conf *c) noexcept {
    mbedtls_pk_free(&c->key);
    mbedtls_x509_crt_free(&c->crt);
    mbedtls_ssl_config_free(&c->conf);
    mbedtls_ctr_drbg_free(&c->drbg);
    mbedtls_entropy_free(&c->entropy);
    delete c;
}

} // namespace

ssl_srv_conf *ssl_srv_conf_new(const char *cert_file, const char *key_file) noexcept {
    log_verb(SRV_TAG, "==>");
    chk_assert(cert_file && key_file, nullptr);
    auto *c = new (std::nothrow) ssl_srv_conf;
    if (!c) return nullptr;
    mbedtls_entropy_init(&c->entropy);
    mbedtls_ctr_drbg_init(&c->drbg);
    mbedtls_ssl_config_init(&c->conf);
    mbedtls_x509_crt_init(&c->crt);
    mbedtls_pk_init(&c->key);
    int ret;
    // Each step runs only if every step before it succeeded; the first failure logs and falls
    // through to srv_release. The personalization length is sizeof minus one, so the terminating
    // NUL is not fed to the DRBG.
    if (mbedtls_ctr_drbg_seed(&c->drbg, mbedtls_entropy_func, &c->entropy,
                              reinterpret_cast<const unsigned char *>(SRV_PERS),
                              sizeof(SRV_PERS) - 1) != 0) {
        log_err(SRV_TAG, "mbedtls_ctr_drbg_seed failed");
    } else if (mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_SERVER,
                                           MBEDTLS_SSL_TRANSPORT_STREAM,
                                           MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        log_err(SRV_TAG, "mbedtls_ssl_config_defaults failed");
    } else if (mbedtls_x509_crt_parse_file(&c->crt, cert_file) != 0) {
        log_err(SRV_TAG, "mbedtls_x509_crt_parse_file %s failed", cert_file);
    } else if (mbedtls_pk_parse_keyfile(&c->key, key_file, nullptr) != 0) {
        log_err(SRV_TAG, "mbedtls_pk_parse_keyfile %s failed", key_file);
    } else if (mbedtls_pk_check_pair(&c->crt.pk, &c->key) != 0) {
        // Caught here rather than as a failed handshake with every client.
        log_err(SRV_TAG, "mbedtls_pk_check_pair %s failed", key_file);
    } else if ((ret = mbedtls_ssl_conf_own_cert(&c->conf, &c->crt, &c->key)) != 0) {
        log_err(SRV_TAG, "mbedtls_ssl_conf_own_cert returned %d", ret);
    } else {
        // Minimum and maximum are both 3.3, so TLS 1.2 is the only version negotiated.
        mbedtls_ssl_conf_min_version(&c->conf, MBEDTLS_SSL_MAJOR_VERSION_3,
                                     MBEDTLS_SSL_MINOR_VERSION_3);
        mbedtls_ssl_conf_max_version(&c->conf, MBEDTLS_SSL_MAJOR_VERSION_3,
                                     MBEDTLS_SSL_MINOR_VERSION_3);
        // Certificates after the first in the file also become the configured CA chain; a file
        // holding a single certificate leaves none set.
        if (c->crt.next) mbedtls_ssl_conf_ca_chain(&c->conf, c->crt.next, nullptr);
        mbedtls_ssl_conf_ciphersuites(&c->conf, mbedtls_ssl_list_ciphersuites());
        mbedtls_ssl_conf_rng(&c->conf, mbedtls_ctr_drbg_random, &c->drbg);
        // Clients are not asked for a certificate.
        mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_NONE);
        return c;
    }
    srv_release(c);
    return nullptr;
}

void ssl_srv_conf_free(ssl_srv_conf *conf) noexcept {
    if (conf) srv_release(conf);
}

mbedtls_ssl_context *ssl_srv_new(ssl_srv_conf *conf, net_chan *nc) noexcept {
    chk_assert(conf && nc && nc->obj, nullptr);
    auto *ssl = new (std::nothrow) mbedtls_ssl_context;
    if (!ssl) return nullptr;
    mbedtls_ssl_init(ssl);
    int ret = mbedtls_ssl_setup(ssl, &conf->conf);
    if (ret != 0) {
        log_err(SRV_TAG, "mbedtls_ssl_setup returned %d", ret);
        mbedtls_ssl_free(ssl);
        delete ssl;
        return nullptr;
    }
    mbedtls_ssl_session_reset(ssl);
    mbedtls_ssl_set_bio(ssl, nc, net_ssl_bio_send, net_ssl_bio_recv, nullptr);
    // A want-read/want-write means a transport wait ran out without progress; go on only while
    // the channel's limit has not passed since the start and no stop was asked for.
    uint64_t start = os_get_tick_ms();
    // Retries while the handshake only wants more I/O. Once abort is set, or io_timeout
    // milliseconds have passed since start, the loop ends with ret still a want code, which takes
    // the failure path below. The elapsed time is cast to signed before it is compared with
    // io_timeout.
    while ((ret = mbedtls_ssl_handshake(ssl)) == MBEDTLS_ERR_SSL_WANT_READ ||
           ret == MBEDTLS_ERR_SSL_WANT_WRITE) {
        if (nc->abort.load() != 0 || (int64_t)(os_get_tick_ms() - start) >= nc->io_timeout) break;
    }
    if (ret == 0) {
        log_verb(SRV_TAG, "Proto=[%s] Cipher=[%s]", mbedtls_ssl_get_version(ssl),
                 mbedtls_ssl_get_ciphersuite(ssl));
        // Only a finished handshake attaches the session to the channel and switches the channel's
        // receive and send to the TLS procedures.
        nc->tls = ssl;
        net_ssl_proc_set(nc, ssl_recv_proc, ssl_send_proc);
        return ssl;
    }
    char text[SRV_ERR_TEXT_SIZE];
    mbedtls_strerror(ret, text, sizeof text);
    log_err(SRV_TAG, "mbedtls_ssl_handshake eno=%d err=[%s]", ret, text);
    // On failure the session is freed here and the channel's tls field is left untouched, so the
    // caller gets only NULL.
    mbedtls_ssl_free(ssl);
    delete ssl;
    return nullptr;
}

int ssl_srv_close(mbedtls_ssl_context *ssl) noexcept {
    return ssl_close(ssl);
}
