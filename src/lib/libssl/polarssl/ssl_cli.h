// TLS 1.2 sessions of mbed TLS over network channels: the process-wide client configuration
// (peer verification against a CA file, expected server name), client and server sessions,
// and the channel hooks that read and write through a session.
#pragma once

#include <cstddef>
#include <cstdint>

struct net_chan;
struct mbedtls_ssl_context;
struct ssl_cli_conf;
struct ssl_srv_conf;

// The system's bundle of trusted authorities, used when no CA file is configured.
#define SSL_CA_FILE_DEFAULT "/etc/ssl/certs/ca-certificates.crt"
// Environment variable naming the CA file when libssl_ca_file_set was not called.
#define SSL_CA_FILE_ENV "KT_TLS_CA_FILE"
// The cipher name that limits a session to TLS_RSA_WITH_AES_256_CBC_SHA.
#define SSL_CIPHER_FORCED_NAME "aes_256_ecb"
constexpr int SSL_CIPHER_FORCED_ID = 0x35;

// Creates the process-wide client configuration when there is none; 0.
int libssl_init() noexcept;
// Frees the process-wide client configuration. No session may use it any more.
void libssl_exit() noexcept;
// The CA file of client configurations created from now on (NULL: environment, then default).
void libssl_ca_file_set(const char *path) noexcept;
// The CA file a new client configuration loads, into out (size bytes). Returns out.
char *libssl_ca_file(char *out, size_t size) noexcept;

// A client configuration verifying peers against the configured CA file, or NULL.
ssl_cli_conf *ssl_cli_conf_new() noexcept;
// The same against ca_file.
ssl_cli_conf *ssl_cli_conf_new2(const char *ca_file) noexcept;
void ssl_cli_conf_free(ssl_cli_conf *conf) noexcept;

// A client session over the connected channel nc, or NULL. conf NULL takes the process-wide
// configuration. host is the expected server name, matched against the certificate (required).
// connect_ms is not used: the handshake runs under the channel's own time limit. out_code
// receives -52 when the peer closed during the handshake, else -1.
mbedtls_ssl_context *ssl_cli_connect2(ssl_cli_conf *conf, net_chan *nc, const char *cipher,
                                      int32_t connect_ms, int32_t *out_code,
                                      const char *host) noexcept;
mbedtls_ssl_context *ssl_cli_connect(ssl_cli_conf *conf, net_chan *nc, const char *cipher,
                                     const char *host) noexcept;

// Channel hooks: len bytes, fewer after the channel's time limit passed without progress or at
// the end of the stream, -1 on failure.
int32_t ssl_recv_proc(net_chan *nc, void *buf, int32_t len) noexcept;
int32_t ssl_send_proc(net_chan *nc, const void *buf, int32_t len) noexcept;

// Transport callbacks given to mbed TLS (ctx is the channel). A wait that ran out reports
// want-read / want-write, never 0, so a quiet peer does not end the session and a write that
// timed out never counts as written.
int net_ssl_bio_send(void *ctx, const unsigned char *buf, size_t len) noexcept;
int net_ssl_bio_recv(void *ctx, unsigned char *buf, size_t len) noexcept;

// Sends the close notification and frees the session; 0.
int ssl_close(mbedtls_ssl_context *ssl) noexcept;

// Server side: configuration from a certificate chain file and a key file, sessions.
ssl_srv_conf *ssl_srv_conf_new(const char *cert_file, const char *key_file) noexcept;
void ssl_srv_conf_free(ssl_srv_conf *conf) noexcept;
mbedtls_ssl_context *ssl_srv_new(ssl_srv_conf *conf, net_chan *nc) noexcept;
int ssl_srv_close(mbedtls_ssl_context *ssl) noexcept;

// Debug callback for mbed TLS (not installed by default).
void my_debug(void *ctx, int level, const char *file, int line, const char *text) noexcept;
