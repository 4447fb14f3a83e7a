// Routines around mbed TLS: random bytes for its RNG callbacks, PKCS #1 v1.5 encryption and
// signatures built on its constant-time RSA routines, and a dump of its ciphersuite names.
#pragma once

#include <cstddef>
#include <cstdint>

struct mbedtls_rsa_context;

// RNG callback: fills buf from the system's random source; 0, or -1 when it fails.
int tls_rand_fill(void *ctx, unsigned char *buf, size_t len) noexcept;

// PKCS #1 v1.5. *out_len is the output capacity on entry and the bytes written on success.
// 0, -1 for refused sizes or bad padding, or mbed TLS's error.
// Block type 2 (encryption) with the public key; in_len at most k - 11.
int tls_rsa_pub_encrypt(mbedtls_rsa_context *rsa, uint8_t *out, size_t *out_len, const uint8_t *in,
                        size_t in_len) noexcept;
// Block type 1 (signature over raw data) with the private key; in_len at most k - 11.
int tls_rsa_priv_encrypt(mbedtls_rsa_context *rsa, uint8_t *out, size_t *out_len, const uint8_t *in,
                         size_t in_len) noexcept;
// Recovers the data of a type 1 block with the public key.
int tls_rsa_pub_decrypt(mbedtls_rsa_context *rsa, uint8_t *out, size_t *out_len, const uint8_t *in,
                        size_t in_len) noexcept;
// Decrypts a type 2 block with the private key (padding checked in constant time).
int tls_rsa_priv_decrypt(mbedtls_rsa_context *rsa, uint8_t *out, size_t *out_len, const uint8_t *in,
                         size_t in_len) noexcept;

// Logs every ciphersuite name mbed TLS offers.
void ssl_ciphersuite_dump() noexcept;
