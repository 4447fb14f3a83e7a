// A file's digest by type, read in 2 MiB blocks through the digest contexts and written as hex.

#include "libpal/hash/hash_file.h"

#include <cstdio>
#include <memory>

#include "libpal/env/os_mem.h"
#include "libpal/hash/crc.h"
#include "libpal/hash/hash_md5.h"
#include "libpal/hash/xxh.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_hex.h"

namespace {

// Each 2 MiB read goes straight into the chosen digest, so memory use does not grow with the file.
constexpr uint32_t FILE_BLOCK = 0x200000;

// These deleters let unique_ptr close the file and free the xxh3 state on every early return.
struct file_closer {
    void operator()(os_file *f) const noexcept { os_file_close(f); }
};
struct xxh_freer {
    void operator()(pl_xxh3_state *s) const noexcept { pl_xxh3_128_free(s); }
};

} // namespace

int hash_file_digest(const char *path, int32_t type, char *out, size_t size) noexcept {
    if (!path || !out || size == 0) return -1;
    out[0] = '\0';
    // Room for the hex text plus its NUL: 8 + 1 for CRC32C, 32 + 1 for the 16-byte digests.
    size_t need = type == HASH_FILE_CRC32C ? 9 : 33;
    if (type != HASH_FILE_CRC32C && type != HASH_FILE_MD5 && type != HASH_FILE_XXH3) return -1;
    if (size < need) return -1;
    std::unique_ptr<os_file, file_closer> f(os_file_open(path, OS_O_RO));
    if (!f) return -1;
    std::unique_ptr<uint8_t, os_free_deleter> buf(static_cast<uint8_t *>(os_malloc(FILE_BLOCK)));
    if (!buf) return -1;
    // Starting at 0 follows crc.h's chaining rule; each block's result becomes the crc of the next
    // call.
    uint32_t crc = 0;
    md5_ctx md5;
    std::unique_ptr<pl_xxh3_state, xxh_freer> xxh;
    if (type == HASH_FILE_MD5) pl_md5_init(&md5);
    if (type == HASH_FILE_XXH3) {
        xxh.reset(pl_xxh3_128_new());
        if (!xxh) return -1;
    }
    for (;;) {
        int32_t n = os_file_read(f.get(), buf.get(), FILE_BLOCK);
        if (n < 0) return -1;
        // Only a zero-byte read ends the loop, so reading goes on after a short read.
        if (n == 0) break;
        if (type == HASH_FILE_CRC32C)
            crc = hash_crc32c(buf.get(), (size_t)n, crc);
        else if (type == HASH_FILE_MD5)
            pl_md5_update(&md5, buf.get(), (size_t)n);
        else
            pl_xxh3_128_update(xxh.get(), buf.get(), (size_t)n);
    }
    uint8_t d[16];
    if (type == HASH_FILE_CRC32C) {
        // size was checked to be at least 9, so this never truncates.
        snprintf(out, size, "%08x", crc);
    } else if (type == HASH_FILE_MD5) {
        pl_md5_final(&md5, d);
        str_bin_encode_hex(d, 16, out, 33);
    } else {
        pl_xxh3_128_final(xxh.get(), d);
        str_bin_encode_hex(d, 16, out, 33);
    }
    return 0;
}
