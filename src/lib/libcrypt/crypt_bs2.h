// The sector cipher of block devices: AES-256 in the XTS construction over 512-byte units, the
// same 32-byte key serving as data key and tweak key, each unit tweaked by its absolute number on
// the device. Requests above 64 KiB are cut into slices run on the context's thread pool.
#pragma once

#include <cstddef>
#include <cstdint>

#include <mbedtls/aes.h>

struct str_vector;
struct thread_pool;
struct cipher_bs_ctx;

constexpr uint32_t CIPHER_BS_UNIT_SIZE = 512;
constexpr size_t CIPHER_BS_KEY_SIZE = 32; // bytes; exactly this many
constexpr size_t CIPHER_BS_KEY_HEX_LEN = 2 * CIPHER_BS_KEY_SIZE;
constexpr uint64_t CIPHER_BS_THREAD_MIN = 64 * 1024; // longer requests use the pool
constexpr int32_t CIPHER_BS_POOL_WAIT_MS = 120000;   // a slower pool ends the process
constexpr size_t CIPHER_BS_SCRATCH_ALIGN = 4096;     // scratch is fit for direct I/O

// Results of cipher_bs_key_decode.
enum : int32_t {
    CIPHER_KEY_OK = 0,
    CIPHER_KEY_MISSING = -1,    // no key text, or an empty one
    CIPHER_KEY_NOT_HEX = -2,    // a character that is not a hexadecimal digit
    CIPHER_KEY_BAD_LENGTH = -3, // not exactly 64 hexadecimal digits
};

// One slice of a threaded request.
struct cipher_job {
    uint64_t offset;    // absolute device byte offset of the slice
    const uint8_t *in;  // the slice's input bytes
    uint8_t *out;       // where its output goes (the same bytes when in place)
    uint64_t len;       // slice length in bytes
    cipher_bs_ctx *ctx; // back to the context
    int32_t result;     // the task's result, read after the pool went idle
};

struct cipher_bs_ctx {
    int32_t type;                // CIPHER_TYPE_AES256_XTS
    uint8_t keyed;               // set by cipher_bs_setkey; unkeyed contexts refuse requests
    mbedtls_aes_xts_context enc; // K||K for enciphering
    mbedtls_aes_xts_context dec; // K||K for deciphering
    uint32_t thread_count;       // workers of the pool (1: no pool)
    cipher_job *jobs;            // one per worker, rewritten by every threaded request
    thread_pool *pool;
    uint8_t *scratch; // per-handle output buffer for writes (cipher_bs_scratch)
    size_t scratch_size;
};

// Supported algorithm names in a new vector (str_vector_free): only "aes".
str_vector *cipher_bs_list() noexcept;

// alg must be exactly "aes"; NULL otherwise or when the pool cannot start. The pool gets one
// worker per CPU; cipher_bs_open_threads takes the count (0: one per CPU).
cipher_bs_ctx *cipher_bs_open(const char *alg) noexcept;
cipher_bs_ctx *cipher_bs_open_threads(const char *alg, uint32_t threads) noexcept;

// Decodes a key text of exactly 64 hexadecimal digits into 32 bytes; CIPHER_KEY_* result. There
// is no default key: a missing or short key is an error, never padded.
int32_t cipher_bs_key_decode(const char *hex, uint8_t key[CIPHER_BS_KEY_SIZE]) noexcept;
// The reason of a cipher_bs_key_decode result, for the open's error text (never the key).
const char *cipher_bs_key_error(int32_t code) noexcept;

// Keys the context with exactly CIPHER_BS_KEY_SIZE bytes: 0, or -1 for another length, a
// missing key or a context of another type.
int cipher_bs_setkey(cipher_bs_ctx *ctx, const uint8_t *key, size_t key_len) noexcept;

// In place: offset is the absolute device byte offset of buf's first byte; offset and len are
// multiples of 512 (a trailing part below 16 bytes is left as it is). 0, or -1 on an unkeyed
// context or a missing buffer.
int cipher_bs_encrypt(cipher_bs_ctx *ctx, uint64_t offset, void *buf, uint64_t len) noexcept;
int cipher_bs_decrypt(cipher_bs_ctx *ctx, uint64_t offset, void *buf, uint64_t len) noexcept;
// The same from in to out (which may be the same buffer); in is not changed.
int cipher_bs_encrypt_to(cipher_bs_ctx *ctx, uint64_t offset, const void *in, void *out,
                         uint64_t len) noexcept;
int cipher_bs_decrypt_to(cipher_bs_ctx *ctx, uint64_t offset, const void *in, void *out,
                         uint64_t len) noexcept;

// The context's scratch buffer of at least len bytes, aligned to CIPHER_BS_SCRATCH_ALIGN: writes
// encipher into it and never into the caller's data. It grows only when a longer request comes;
// NULL when it cannot.
void *cipher_bs_scratch(cipher_bs_ctx *ctx, size_t len) noexcept;

// Stops the pool, wipes the key material and frees the context. 0.
int cipher_bs_close(cipher_bs_ctx *ctx) noexcept;

// Pool tasks: one slice each.
int cipher_bs_encrypt_job(void *job) noexcept;
int cipher_bs_decrypt_job(void *job) noexcept;
