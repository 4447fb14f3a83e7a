// The sector cipher's context: key decoding and setting, and encryption or decryption of a
// stretch unit by unit, cut into slices on the context's thread pool when it is large.

#include "libcrypt/crypt_bs2.h"

#include <algorithm>
#include <cstring>

#include <mbedtls/platform_util.h>

#include "libcrypt/aes_core.h"
#include "libcrypt/xts_units.h"
#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/thread_pool.h"

namespace {

constexpr const char *TAG = "tag";
constexpr const char *ALG_AES = "aes";
constexpr const char *POOL_NAME = "cipher_thread_pool";

// Enciphers or deciphers one stretch unit by unit, each unit under its absolute number.
int crypt_units(cipher_bs_ctx *ctx, int mode, uint64_t offset, const uint8_t *in, uint8_t *out,
                uint64_t len) {
    // The first unit is offset / 512, so offset 4096 starts at unit 8. Each pass takes min(512,
    // remaining) bytes rounded down to 16. For len 1000: unit 0 takes 512, unit 1 takes 488
    // rounded down to 480, and the loop ends with 8 bytes left.
    mbedtls_aes_xts_context *x = mode == MBEDTLS_AES_ENCRYPT ? &ctx->enc : &ctx->dec;
    uint64_t unit = offset / CIPHER_BS_UNIT_SIZE;
    uint8_t tweak[AES_BLOCK_SIZE];
    for (uint64_t done = 0; done + AES_BLOCK_SIZE <= len; unit++) {
        // Whole blocks only: a partial block would otherwise take ciphertext stealing.
        size_t n = (size_t)std::min<uint64_t>(CIPHER_BS_UNIT_SIZE, len - done);
        n -= n % AES_BLOCK_SIZE;
        xts_unit_tweak(unit, tweak);
        if (mbedtls_aes_crypt_xts(x, mode, n, tweak, in + done, out + done) != 0) return -1;
        done += n;
    }
    // When the request is in place, those tail bytes are already where they belong. Otherwise they
    // are copied unchanged, and memmove allows the two buffers to overlap.
    if (in != out && len % AES_BLOCK_SIZE) {
        uint64_t whole = len - len % AES_BLOCK_SIZE;
        memmove(out + whole, in + whole, (size_t)(len - whole));
    }
    return 0;
}

// The result is also stored in the job, so crypt_request can read it after the pool is idle; the
// inline path uses the return value as well.
int run_job(void *arg, int mode) {
    auto *job = static_cast<cipher_job *>(arg);
    job->result = crypt_units(job->ctx, mode, job->offset, job->in, job->out, job->len);
    return job->result;
}

int crypt_request(cipher_bs_ctx *ctx, int mode, uint64_t offset, const void *in, void *out,
                  uint64_t len) {
    // Null buffers are allowed only when len is 0, and an unkeyed context refuses every request.
    if (!ctx || !ctx->keyed || (!in && len) || (!out && len)) return -1;
    auto *src = static_cast<const uint8_t *>(in);
    auto *dst = static_cast<uint8_t *>(out);
    uint64_t units = len / CIPHER_BS_UNIT_SIZE;
    // Threading needs more than 64 KiB, a pool, and at least two slices. Example: len 100000 with
    // 8 threads gives 195 units and n = 8. Each slice is 12500 rounded down to 12288 bytes, and
    // the last slice is 100000 − 86016 = 13984 bytes, including the partial tail.
    uint32_t n = (uint32_t)std::min<uint64_t>(ctx->thread_count, units);
    if (len <= CIPHER_BS_THREAD_MIN || !ctx->pool || n < 2)
        return crypt_units(ctx, mode, offset, src, dst, len);

    // Every slice but the last holds len / n rounded down to whole units; the last the rest.
    uint64_t slice = (len / n) / CIPHER_BS_UNIT_SIZE * CIPHER_BS_UNIT_SIZE;
    thread_pool_fn task =
        mode == MBEDTLS_AES_ENCRYPT ? cipher_bs_encrypt_job : cipher_bs_decrypt_job;
    uint32_t queued = 0;
    int rc = 0;
    for (uint32_t i = 0; i < n; i++) {
        // jobs holds thread_count entries and n never exceeds it. Because every threaded request
        // rewrites this array, one context must not serve two threaded requests at once.
        cipher_job &j = ctx->jobs[i];
        uint64_t start = (uint64_t)i * slice;
        j = {offset + start, src + start, dst + start, i + 1 < n ? slice : len - start, ctx, 0};
        // If the pool refuses a slice, that slice runs on the caller's thread, so every slice is
        // done either way.
        if (thead_ctx_create(ctx->pool, task, &j) == 0)
            queued++;
        else if (run_job(&j, mode) != 0) // a slice the pool would not take runs here
            rc = -1;
    }
    if (queued) {
        int ret = thread_pool_wait_idle(ctx->pool, CIPHER_BS_POOL_WAIT_MS);
        if (ret != 0) {
            // The slices still run over the caller's buffer: nothing safe is left to do.
            log_crit(TAG, "thread_pool_wait_idle ret=%d", ret);
            return -1;
        }
        // Slices run inline also wrote their result, so checking all n entries covers both paths.
        for (uint32_t i = 0; i < n; i++)
            if (ctx->jobs[i].result != 0) rc = -1;
    }
    return rc;
}

} // namespace

str_vector *cipher_bs_list() noexcept {
    str_vector *v = str_vector_new(STR_VECTOR_OWN);
    // A failed push frees the vector and yields NULL; a NULL from str_vector_new is returned as it
    // is.
    if (v && str_vector_push_back(v, ALG_AES) != 0) {
        str_vector_free(v);
        return nullptr;
    }
    if (v) str_vector_null_term(v);
    return v;
}

cipher_bs_ctx *cipher_bs_open(const char *alg) noexcept {
    return cipher_bs_open_threads(alg, 0);
}

cipher_bs_ctx *cipher_bs_open_threads(const char *alg, uint32_t threads) noexcept {
    if (!alg || strcmp(alg, ALG_AES) != 0) return nullptr;
    auto *ctx = static_cast<cipher_bs_ctx *>(os_malloc0(sizeof(cipher_bs_ctx)));
    if (!ctx) return nullptr;
    ctx->type = CIPHER_TYPE_AES256_XTS;
    mbedtls_aes_xts_init(&ctx->enc);
    mbedtls_aes_xts_init(&ctx->dec);
    // With 0 threads one worker per CPU is used, and 0 CPUs counts as one. A count of 1 creates no
    // pool, so every request runs inline.
    uint32_t count = threads ? threads : (uint32_t)os_get_cpu_num();
    if (count == 0) count = 1;
    if (count > 1) {
        thread_pool_param param = {count, POOL_NAME, nullptr};
        ctx->pool = thread_pool_init(&param);
        if (!ctx->pool) {
            log_err(TAG, "thread_pool_init failed\n");
            // The context came from os_malloc0, so cipher_bs_close sees null for whatever was not
            // yet built.
            cipher_bs_close(ctx);
            return nullptr;
        }
        // The thread count becomes whatever the pool reports back in param.count.
        count = param.count;
    }
    ctx->thread_count = count;
    ctx->jobs = static_cast<cipher_job *>(os_calloc(count, sizeof(cipher_job)));
    if (!ctx->jobs) {
        cipher_bs_close(ctx);
        return nullptr;
    }
    return ctx;
}

// The key is zeroed first, so every failure leaves 32 zero bytes in it. All characters are checked
// before the length, so "xyz" gives NOT_HEX rather than BAD_LENGTH. Each pair forms one byte: "1F"
// becomes 1 << 4 | 15 = 31.
int32_t cipher_bs_key_decode(const char *hex, uint8_t key[CIPHER_BS_KEY_SIZE]) noexcept {
    if (!key) return CIPHER_KEY_MISSING;
    memset(key, 0, CIPHER_BS_KEY_SIZE);
    if (!hex || !*hex) return CIPHER_KEY_MISSING;
    size_t len = 0;
    for (; hex[len]; len++)
        if (pl_hex_value((unsigned char)hex[len]) < 0) return CIPHER_KEY_NOT_HEX;
    if (len != CIPHER_BS_KEY_HEX_LEN) return CIPHER_KEY_BAD_LENGTH;
    for (size_t i = 0; i < CIPHER_BS_KEY_SIZE; i++)
        key[i] = (uint8_t)(pl_hex_value((unsigned char)hex[2 * i]) << 4 |
                           pl_hex_value((unsigned char)hex[2 * i + 1]));
    return CIPHER_KEY_OK;
}

const char *cipher_bs_key_error(int32_t code) noexcept {
    switch (code) {
    case CIPHER_KEY_OK:
        return "ok";
    case CIPHER_KEY_MISSING:
        return "encryption key missing: key= must give 64 hexadecimal digits";
    case CIPHER_KEY_NOT_HEX:
        return "encryption key is not hexadecimal";
    case CIPHER_KEY_BAD_LENGTH:
        return "encryption key must be exactly 64 hexadecimal digits (32 bytes)";
    default:
        return "bad encryption key";
    }
}

int cipher_bs_setkey(cipher_bs_ctx *ctx, const uint8_t *key, size_t key_len) noexcept {
    if (!ctx || ctx->type != CIPHER_TYPE_AES256_XTS || !key || key_len != CIPHER_BS_KEY_SIZE)
        return -1;
    // The same key for data and tweak: existing volumes were written that way.
    uint8_t kk[2 * CIPHER_BS_KEY_SIZE];
    memcpy(kk, key, CIPHER_BS_KEY_SIZE);
    memcpy(kk + CIPHER_BS_KEY_SIZE, key, CIPHER_BS_KEY_SIZE);
    int rc = mbedtls_aes_xts_setkey_enc(&ctx->enc, kk, 8 * sizeof(kk));
    if (rc == 0) rc = mbedtls_aes_xts_setkey_dec(&ctx->dec, kk, 8 * sizeof(kk));
    mbedtls_platform_zeroize(kk, sizeof(kk));
    // A failed rekey clears keyed, so the context then refuses requests until a key is set
    // successfully.
    ctx->keyed = rc == 0 ? 1 : 0;
    return rc == 0 ? 0 : -1;
}

int cipher_bs(cipher_bs_ctx *ctx, uint64_t offset, const void *in, void *out, uint64_t len,
              int (*task)(void *job) noexcept) noexcept {
    // The direction is chosen by comparing the task pointer with the two job functions; any other
    // pointer gives -1.
    if (task == cipher_bs_encrypt_job)
        return crypt_request(ctx, MBEDTLS_AES_ENCRYPT, offset, in, out, len);
    if (task == cipher_bs_decrypt_job)
        return crypt_request(ctx, MBEDTLS_AES_DECRYPT, offset, in, out, len);
    return -1;
}

int cipher_bs_encrypt(cipher_bs_ctx *ctx, uint64_t offset, void *buf, uint64_t len) noexcept {
    return crypt_request(ctx, MBEDTLS_AES_ENCRYPT, offset, buf, buf, len);
}

int cipher_bs_decrypt(cipher_bs_ctx *ctx, uint64_t offset, void *buf, uint64_t len) noexcept {
    return crypt_request(ctx, MBEDTLS_AES_DECRYPT, offset, buf, buf, len);
}

int cipher_bs_encrypt_to(cipher_bs_ctx *ctx, uint64_t offset, const void *in, void *out,
                         uint64_t len) noexcept {
    return crypt_request(ctx, MBEDTLS_AES_ENCRYPT, offset, in, out, len);
}

int cipher_bs_decrypt_to(cipher_bs_ctx *ctx, uint64_t offset, const void *in, void *out,
                         uint64_t len) noexcept {
    return crypt_request(ctx, MBEDTLS_AES_DECRYPT, offset, in, out, len);
}

void *cipher_bs_scratch(cipher_bs_ctx *ctx, size_t len) noexcept {
    if (!ctx) return nullptr;
    // The buffer is reused whenever it is large enough. Otherwise the size is rounded up to whole
    // 4096-byte pages (5000 becomes 8192, 0 becomes 4096). The old buffer is freed only after the
    // new one is allocated, so a failure keeps it, and its contents are not carried over.
    if (len <= ctx->scratch_size && ctx->scratch) return ctx->scratch;
    size_t size = std::max<size_t>(len, CIPHER_BS_SCRATCH_ALIGN);
    size = (size + CIPHER_BS_SCRATCH_ALIGN - 1) / CIPHER_BS_SCRATCH_ALIGN * CIPHER_BS_SCRATCH_ALIGN;
    void *p = os_malloc_align(size, CIPHER_BS_SCRATCH_ALIGN);
    if (!p) return nullptr;
    os_free_align(ctx->scratch);
    ctx->scratch = static_cast<uint8_t *>(p);
    ctx->scratch_size = size;
    return p;
}

int cipher_bs_close(cipher_bs_ctx *ctx) noexcept {
    if (!ctx) return 0;
    // The pool is stopped first, so no worker can touch the schedules or jobs freed below.
    if (ctx->pool) thread_ctx_exit(ctx->pool);
    mbedtls_aes_xts_free(&ctx->enc); // zeroizes both schedules
    mbedtls_aes_xts_free(&ctx->dec);
    os_free(ctx->jobs);
    os_free_align(ctx->scratch);
    mbedtls_platform_zeroize(ctx, sizeof(*ctx));
    os_free(ctx);
    return 0;
}

// Besides serving as pool tasks, these addresses are the keys by which cipher_bs picks the
// direction.
int cipher_bs_encrypt_job(void *job) noexcept {
    return run_job(job, MBEDTLS_AES_ENCRYPT);
}

int cipher_bs_decrypt_job(void *job) noexcept {
    return run_job(job, MBEDTLS_AES_DECRYPT);
}
