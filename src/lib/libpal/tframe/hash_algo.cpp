// The table of hashing algorithms, running contexts behind one interface (digest contexts,
// CRC32C, XXH3) that save their state as text, and one-shot digests of a block.

#include "libpal/tframe/hash_algo.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "libpal/hash/crc.h"
#include "libpal/hash/hash_md5.h"
#include "libpal/hash/hash_sha1.h"
#include "libpal/hash/hash_sha256.h"
#include "libpal/hash/hash_sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh.h"
#include "libpal/tframe/file_hash.h"

// Seven whole-range entries (per_block false) come first, then six per-block ones, each with the
// same digest size as its whole-range twin; crc32c has no per-block twin. digest_size is the
// number of bytes that running_digest::digest and block_digest write for that bit.
const hash_algo hash_algos[13] = {
    {FILE_HASH_CRC32C, "crc32c", false, 4},   {FILE_HASH_MD5, "md5", false, 16},
    {FILE_HASH_SHA1, "sha1", false, 20},      {FILE_HASH_SHA256, "sha256", false, 32},
    {FILE_HASH_SHA512, "sha512", false, 64},  {FILE_HASH_SM3, "sm3", false, 32},
    {FILE_HASH_XXH3, "xxh3", false, 16},      {FILE_HASH_PMD5, "pmd5", true, 16},
    {FILE_HASH_PSHA1, "psha1", true, 20},     {FILE_HASH_PSHA256, "psha256", true, 32},
    {FILE_HASH_PSHA512, "psha512", true, 64}, {FILE_HASH_PSM3, "psm3", true, 32},
    {FILE_HASH_PXXH3, "pxxh3", true, 16},
};

namespace {

// Room for the longest context text (SHA-512: 138 items of at most 16 digits and a comma).
constexpr size_t kCtxTextSize = 2560;

// The context type and its six functions are bound at compile time, so each alias below is its own
// class and no object stores function pointers.
template <typename C, void (*Init)(C *), void (*Update)(C *, const void *, size_t),
          void (*Final)(C *, uint8_t *), int (*Get)(const C *, char *, size_t),
          int (*Set)(C *, const char *)>
class ctx_digest final : public running_digest {
  public:
    ctx_digest() noexcept { Init(&ctx_); }
    void update(const void *data, size_t len) noexcept override { Update(&ctx_, data, len); }
    void digest(uint8_t *out) const noexcept override {
        // Finalising pads and (for some algorithms) wipes the context: work on a copy.
        C copy = ctx_;
        // Final runs on a copy, so ctx_ keeps absorbing later updates and digest can be asked for
        // as often as wanted mid-stream.
        Final(&copy, out);
    }
    std::string get_ctx() const noexcept override {
        std::vector<char> buf(kCtxTextSize);
        // A non-zero result from Get gives the empty string, which callers take as "no context
        // text".
        if (Get(&ctx_, buf.data(), buf.size()) != 0) return std::string();
        // The string is taken up to the first NUL that Get wrote.
        return buf.data();
    }
    // Set's result is passed through as it is; a failing set returns its non-zero code.
    int set_ctx(const char *text) noexcept override { return Set(&ctx_, text); }

  private:
    C ctx_{};
};

// The whole state is the running CRC value: it starts at 0, and each update passes the previous
// result as the seed.
class crc32c_digest final : public running_digest {
  public:
    void update(const void *data, size_t len) noexcept override {
        crc_ = hash_crc32c(data, len, crc_);
    }
    void digest(uint8_t *out) const noexcept override {
        // The bytes go out most significant first: crc_ 0x12345678 gives 12 34 56 78.
        for (int i = 0; i < 4; i++)
            out[i] = uint8_t(crc_ >> (24 - 8 * i));
    }
    std::string get_ctx() const noexcept override {
        char t[16];
        // Always eight hex digits with zero padding: 0xabc gives "00000abc".
        snprintf(t, sizeof t, "%08x", crc_);
        return t;
    }
    int set_ctx(const char *text) noexcept override {
        unsigned v;
        // A null text, or one with no hex digits, gives -1 and leaves crc_ unchanged; sscanf skips
        // leading blanks and stops at the first non-hex character.
        if (!text || sscanf(text, "%x", &v) != 1) return -1;
        crc_ = v;
        return 0;
    }

  private:
    uint32_t crc_ = 0;
};

class xxh3_digest final : public running_digest {
  public:
    // st_ is null when the library cannot allocate a state, and no other method checks for this,
    // so only objects with ok() true may be used.
    xxh3_digest() noexcept : st_(pl_xxh3_128_new()) {}
    ~xxh3_digest() override { pl_xxh3_128_free(st_); }
    bool ok() const noexcept { return st_ != nullptr; }
    void update(const void *data, size_t len) noexcept override {
        pl_xxh3_128_update(st_, data, len);
    }
    // The library's digest leaves the state as it is.
    void digest(uint8_t *out) const noexcept override { pl_xxh3_128_final(st_, out); }
    std::string get_ctx() const noexcept override {
        std::vector<char> buf(PL_XXH3_CTX_TEXT_SIZE);
        if (pl_xxh3_128_get_ctx(st_, buf.data(), buf.size()) != 0) return std::string();
        return buf.data();
    }
    int set_ctx(const char *text) noexcept override { return pl_xxh3_128_set_ctx(st_, text); }

  private:
    pl_xxh3_state *st_;
};

using md5_digest =
    ctx_digest<md5_ctx, pl_md5_init, pl_md5_update, pl_md5_final, pl_md5_get_ctx, pl_md5_set_ctx>;
using sha1_digest = ctx_digest<sha1_ctx, pl_sha1_init, pl_sha1_update, pl_sha1_final,
                               pl_sha1_get_ctx, pl_sha1_set_ctx>;
using sha256_digest = ctx_digest<sha256_ctx, pl_sha256_init, pl_sha256_update, pl_sha256_final,
                                 pl_sha256_get_ctx, pl_sha256_set_ctx>;
using sha512_digest = ctx_digest<sha512_ctx, pl_sha512_init, pl_sha512_update, pl_sha512_final,
                                 pl_sha512_get_ctx, pl_sha512_set_ctx>;
using sm3_digest =
    ctx_digest<sm3_ctx, pl_sm3_init, pl_sm3_update, pl_sm3_final, pl_sm3_get_ctx, pl_sm3_set_ctx>;

} // namespace

// Only whole-range bits get a context; per-block and unknown bits give nullptr, and so does a
// failed nothrow allocation.
std::unique_ptr<running_digest> running_digest_new(uint32_t bit) noexcept {
    switch (bit) {
    case FILE_HASH_CRC32C:
        return std::unique_ptr<running_digest>(new (std::nothrow) crc32c_digest);
    case FILE_HASH_MD5:
        return std::unique_ptr<running_digest>(new (std::nothrow) md5_digest);
    case FILE_HASH_SHA1:
        return std::unique_ptr<running_digest>(new (std::nothrow) sha1_digest);
    case FILE_HASH_SHA256:
        return std::unique_ptr<running_digest>(new (std::nothrow) sha256_digest);
    case FILE_HASH_SHA512:
        return std::unique_ptr<running_digest>(new (std::nothrow) sha512_digest);
    case FILE_HASH_SM3:
        return std::unique_ptr<running_digest>(new (std::nothrow) sm3_digest);
    case FILE_HASH_XXH3: {
        // XXH3 can fail twice, once for the object and once for its library state, so both are
        // checked before the pointer is handed out as a running_digest.
        std::unique_ptr<xxh3_digest> x(new (std::nothrow) xxh3_digest);
        if (!x || !x->ok()) return nullptr;
        return x;
    }
    default:
        return nullptr;
    }
}

// Only per-block bits write a digest; for whole-range or unknown bits out is left untouched. out
// must hold the bit's digest_size, for example 64 bytes for psha512.
void block_digest(uint32_t bit, const void *data, size_t len, uint8_t *out) noexcept {
    switch (bit) {
    case FILE_HASH_PMD5:
        pl_md5(data, len, out);
        break;
    case FILE_HASH_PSHA1:
        pl_sha1(data, len, out);
        break;
    case FILE_HASH_PSHA256:
        pl_sha256(data, len, out);
        break;
    case FILE_HASH_PSHA512:
        pl_sha512(data, len, out);
        break;
    case FILE_HASH_PSM3:
        pl_sm3(data, len, out);
        break;
    case FILE_HASH_PXXH3:
        pl_xxh3_128(data, len, out);
        break;
    default:
        break;
    }
}
