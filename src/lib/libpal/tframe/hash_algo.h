// The algorithms of the file hashing jobs: names, bits, digest sizes, running contexts that can
// be saved as text, and one-shot digests of a block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct hash_algo {
    uint32_t bit;
    const char *name;
    bool per_block;
    uint32_t digest_size;
};

// In the order of context texts and digests: crc32c, md5, sha1, sha256, sha512, sm3, xxh3,
// then pmd5, psha1, psha256, psha512, psm3, pxxh3.
extern const hash_algo hash_algos[13];
constexpr size_t kHashAlgoCount = 13;

// A running whole-range digest.
class running_digest {
  public:
    virtual ~running_digest() = default;
    virtual void update(const void *data, size_t len) noexcept = 0;
    // The digest of everything absorbed so far; the context goes on unchanged.
    virtual void digest(uint8_t *out) const noexcept = 0;
    // The context text ("%08x" for CRC32C); empty when it cannot be made.
    virtual std::string get_ctx() const noexcept = 0;
    virtual int set_ctx(const char *text) noexcept = 0;
};

// A fresh running context for a whole-range algorithm bit, or NULL.
std::unique_ptr<running_digest> running_digest_new(uint32_t bit) noexcept;
// The digest of one block for a per-block algorithm bit (its whole-range twin).
void block_digest(uint32_t bit, const void *data, size_t len, uint8_t *out) noexcept;
