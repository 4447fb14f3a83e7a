// Saved hashing and counting texts as read back from a file or a peer: a text that loads gives
// a state whose own text loads again to the same text (round trip); one that does not load
// fails cleanly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"

namespace {

std::string ctx_text(file_hash *h) {
    std::vector<char> out(16384);
    if (file_hash_get_ctx(h, out.data(), uint32_t(out.size())) != 0) return "?";
    return out.data();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str(); // as a C text
    verr_info err{};
    file_hash_param p{};
    p.flags = FILE_HASH_CRC32C | FILE_HASH_MD5 | FILE_HASH_SHA256 | FILE_HASH_XXH3 | FILE_HASH_PMD5;
    p.block_size = 4096;
    p.blocks_per_read = 1;
    file_hash *h = file_hash_open(&p, &err);
    if (!h) __builtin_trap();
    if (file_hash_set_ctx(h, text.c_str()) == 0) {
        std::string once = ctx_text(h);
        file_hash *again = file_hash_open(&p, &err);
        if (!again || file_hash_set_ctx(again, once.c_str()) != 0) __builtin_trap();
        if (ctx_text(again) != once) __builtin_trap();
        file_hash_close(again);
    }
    file_hash_close(h);

    file_bcount_param bp{};
    bp.ctx = text.c_str();
    file_bcount *b = file_bcount_open(&bp, nullptr);
    if (!b) __builtin_trap();
    std::vector<char> out(FILE_BCOUNT_CTX_TEXT_SIZE);
    file_bcount_get_ctx(b, out.data(), uint32_t(out.size()));
    bp.ctx = out.data();
    file_bcount *b2 = file_bcount_open(&bp, nullptr);
    for (int i = 0; i < 256; i++)
        if (b2->counts[i] != b->counts[i]) __builtin_trap();
    file_bcount_close(b2);
    file_bcount_close(b);
    return 0;
}
