// Helpers around mbed TLS: the random source of its callbacks, PKCS #1 v1.5 padding for RSA
// encryption and signatures, and the list of its ciphersuite names.

#include "libssl/polarssl/tls_util.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>
#include <mbedtls/ssl.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/random.h>

#include "liblog/log2.h"
#include "libpal/os/pl_assert.h"

namespace {

// The padded block is built in a buffer of this size: keys above 4096 bits are refused.
constexpr size_t RSA_BLOCK_MAX = 512;
constexpr size_t PKCS1_OVERHEAD = 11; // 2 type bytes, 8 padding bytes at least, 1 separator
constexpr size_t PKCS1_MIN_PAD = 8;

// The DRBG of the RSA routines (blinding and padding), seeded once from the entropy source.
struct rsa_rng {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    bool ok = false;
};

rsa_rng *rng() noexcept {
    static rsa_rng r;
    static std::once_flag once;
    std::call_once(once, [] {
        static const char pers[] = "ktbd_rsa";
        mbedtls_entropy_init(&r.entropy);
        mbedtls_ctr_drbg_init(&r.drbg);
        r.ok = mbedtls_ctr_drbg_seed(&r.drbg, mbedtls_entropy_func, &r.entropy,
                                     reinterpret_cast<const unsigned char *>(pers),
                                     sizeof(pers) - 1) == 0;
        if (!r.ok) log_err("sslcli", "mbedtls_ctr_drbg_seed failed");
    });
    return r.ok ? &r : nullptr;
}

// Key length, or 0 when the arguments cannot be used.
size_t key_len(mbedtls_rsa_context *rsa, const uint8_t *in, const size_t *out_len) noexcept {
    if (!rsa || !in || !out_len) return 0;
    size_t k = mbedtls_rsa_get_len(rsa);
    return k > RSA_BLOCK_MAX || k < PKCS1_OVERHEAD || *out_len < k ? 0 : k;
}

// The input as a k-byte block (left-padded with zeros); false when it is longer than k.
bool to_block(const uint8_t *in, size_t in_len, size_t k, uint8_t *block) noexcept {
    if (in_len > k) return false;
    memset(block, 0, k - in_len);
    memcpy(block + (k - in_len), in, in_len);
    return true;
}

} // namespace

int tls_rand_fill(void *ctx, unsigned char *buf, size_t len) noexcept {
    size_t done = 0;
    while (done < len) {
        ssize_t n = getrandom(buf + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += (size_t)n;
    }
    return 0;
}

int tls_rsa_pub_encrypt(mbedtls_rsa_context *rsa, uint8_t *out, size_t *out_len, const uint8_t *in,
                        size_t in_len) noexcept {
    size_t k = key_len(rsa, in, out_len);
    rsa_rng *r = rng();
    if (!k || !out || !r || in_len + PKCS1_OVERHEAD > k) return -1;
    int ret = mbedtls_rsa_rsaes_pkcs1_v15_encrypt(rsa, mbedtls_ctr_drbg_random, &r->drbg,
                                                  MBEDTLS_RSA_PUBLIC, in_len, in, out);
    if (ret != 0) return ret;
    *out_len = k;
    return 0;
}

int tls_rsa_priv_encrypt(mbedtls_rsa_context *rsa, uint8_t *out, size_t *out_len, const uint8_t *in,
                         size_t in_len) noexcept {
    size_t k = key_len(rsa, in, out_len);
    rsa_rng *r = rng();
    if (!k || !out || !r || in_len + PKCS1_OVERHEAD > k) return -1;
    // Without a digest algorithm the data itself is padded (block type 1) and signed.
    int ret = mbedtls_rsa_rsassa_pkcs1_v15_sign(rsa, mbedtls_ctr_drbg_random, &r->drbg,
                                                MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_NONE,
                                                (unsigned int)in_len, in, out);
    if (ret != 0) return ret;
    *out_len = k;
    return 0;
}

int tls_rsa_pub_decrypt(mbedtls_rsa_context *rsa, uint8_t *out, size_t *out_len, const uint8_t *in,
                        size_t in_len) noexcept {
    size_t k = key_len(rsa, in, out_len);
    uint8_t block[RSA_BLOCK_MAX], plain[RSA_BLOCK_MAX];
    if (!k || !out || !to_block(in, in_len, k, block)) return -1;
    int ret = mbedtls_rsa_public(rsa, block, plain);
    if (ret != 0) return ret;
    // Public data: the padding of a signature block is checked plainly.
    if (plain[0] != 0x00 || plain[1] != 0x01) return -1;
    size_t i = 2;
    while (i < k && plain[i] == 0xff)
        i++;
    if (i >= k || plain[i] != 0x00 || i - 2 < PKCS1_MIN_PAD) return -1;
    i++;
    memcpy(out, plain + i, k - i);
    *out_len = k - i;
    return 0;
}

int tls_rsa_priv_decrypt(mbedtls_rsa_context *rsa, uint8_t *out, size_t *out_len, const uint8_t *in,
                         size_t in_len) noexcept {
    size_t k = key_len(rsa, in, out_len);
    rsa_rng *r = rng();
    uint8_t block[RSA_BLOCK_MAX];
    if (!k || !out || !r || !to_block(in, in_len, k, block)) return -1;
    size_t olen = 0;
    int ret = mbedtls_rsa_rsaes_pkcs1_v15_decrypt(rsa, mbedtls_ctr_drbg_random, &r->drbg,
                                                  MBEDTLS_RSA_PRIVATE, &olen, block, out, *out_len);
    if (ret != 0) return -1; // one answer for every padding fault
    *out_len = olen;
    return 0;
}

void ssl_ciphersuite_dump() noexcept {
    for (const int *id = mbedtls_ssl_list_ciphersuites(); id && *id; id++)
        log_dbg("tag", "[%s]", mbedtls_ssl_get_ciphersuite_name(*id));
}
