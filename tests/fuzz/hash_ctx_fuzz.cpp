// Saved hash contexts: a text that is refused leaves the context unchanged; one that is taken
// saves back to the same text, and hashing can go on from it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "libpal/hash/hash_md5.h"
#include "libpal/hash/hash_sha1.h"
#include "libpal/hash/hash_sha256.h"
#include "libpal/hash/hash_sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh.h"

namespace {

// Seeds a context with "seed", then offers it the text: a refusal must leave every byte as it was,
// while an acceptance must save, load into a fresh context, and save again to the identical
// string; feeding the text afterwards shows hashing can go on.
template <typename Ctx, typename Init, typename Update, typename Get, typename Set>
void check(const std::string &text, Init init, Update update, Get get, Set set) {
    Ctx ctx;
    init(&ctx);
    update(&ctx, "seed", 4);
    // A raw byte copy, so a refusal is checked byte for byte, padding included.
    Ctx before;
    memcpy(&before, &ctx, sizeof ctx);
    std::vector<char> saved(4096);
    if (set(&ctx, text.c_str()) != 0) {
        if (memcmp(&before, &ctx, sizeof ctx) != 0)
            fuzz::fail("refused text changed the context", text);
        return;
    }
    if (get(&ctx, saved.data(), saved.size()) != 0)
        fuzz::fail("taken context cannot be saved", text);
    Ctx again;
    init(&again);
    // The reload starts from a freshly initialised context, so it depends only on the saved text.
    if (set(&again, saved.data()) != 0) fuzz::fail("saved context refused", saved.data());
    std::vector<char> saved2(4096);
    get(&again, saved2.data(), saved2.size());
    // The first save and the save of the reloaded context must be equal strings, which makes the
    // saved form a fixed point.
    if (strcmp(saved.data(), saved2.data()) != 0) fuzz::fail("save is not stable", saved.data());
    // Nothing is checked here; a crash while hashing on from the loaded state is the failure the
    // fuzzer records.
    update(&again, text.data(), text.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quiet_logger();
    std::string text = fuzz::text_of(data, size);
    // The context type is given explicitly because no argument deduces it; the function types are
    // deduced from the library calls.
    check<md5_ctx>(text, pl_md5_init, pl_md5_update, pl_md5_get_ctx, pl_md5_set_ctx);
    check<sha1_ctx>(text, pl_sha1_init, pl_sha1_update, pl_sha1_get_ctx, pl_sha1_set_ctx);
    check<sha256_ctx>(text, pl_sha256_init, pl_sha256_update, pl_sha256_get_ctx, pl_sha256_set_ctx);
    check<sha512_ctx>(text, pl_sha512_init, pl_sha512_update, pl_sha512_get_ctx, pl_sha512_set_ctx);
    check<sm3_ctx>(text, pl_sm3_init, pl_sm3_update, pl_sm3_get_ctx, pl_sm3_set_ctx);
    // The xxHash state: any taken text must leave a state the library can go on with.
    pl_xxh3_state *x = pl_xxh3_128_new();
    // A failed allocation skips the xxHash part rather than failing the run.
    if (x) {
        std::vector<char> before(PL_XXH3_CTX_TEXT_SIZE), after(PL_XXH3_CTX_TEXT_SIZE);
        pl_xxh3_128_update(x, "seed", 4);
        pl_xxh3_128_get_ctx(x, before.data(), before.size());
        // On refusal, the state saved before and after the attempt must match, with the vectors
        // compared whole.
        if (pl_xxh3_128_set_ctx(x, text.c_str()) != 0) {
            pl_xxh3_128_get_ctx(x, after.data(), after.size());
            if (before != after) fuzz::fail("refused text changed the xxh3 state", text);
        } else {
            // On acceptance, the state is saved, fed more data and finished; only a crash counts
            // as failure here.
            pl_xxh3_128_get_ctx(x, after.data(), after.size());
            pl_xxh3_128_update(x, text.data(), text.size());
            pl_xxh3_128_update(x, after.data(), after.size());
            uint8_t d[16];
            pl_xxh3_128_final(x, d);
        }
        pl_xxh3_128_free(x);
    }
    return 0;
}
