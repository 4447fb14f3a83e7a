// Digest texts of small files and attribute values for directory listings.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/hash/crc.h"
#include "libpal/hash/hash_md5.h"
#include "libpal/hash/xxh.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_xattr.h"
#include "libpal/string/str_hex.h"
#include "libpal/tframe/file_hash.h"

namespace {

// The buffer's first size, and the first step when it grows from empty.
constexpr uint32_t kBufStart = 4096;

// Names are matched exactly and with case, by strcmp.
const struct {
    const char *name;
    int32_t algo;
} kAlgos[] = {
    {"crc32c", MFILE_HASH_CRC32C},
    {"crc32c_s", MFILE_HASH_CRC32C_S},
    {"md5", MFILE_HASH_MD5},
    {"xxh3", MFILE_HASH_XXH3},
};

// The text starts with "E=" so that mfile_hash_cmp can tell an error apart from a digest.
void error_text(char *out, uint32_t out_size) {
    snprintf(out, out_size, "E=%d", int(os_verr_get(errno)));
}

// Sizes at or below the limit and inside a 32-bit read.
bool wanted(const mfile_hash *m, int64_t size) {
    // A size of zero is skipped, so an empty file gets empty text rather than a digest of nothing;
    // a negative limit skips every size.
    return size > 0 && size <= m->limit && size <= int64_t(UINT32_MAX);
}

} // namespace

// A null or unknown name is logged and gives nullptr. The loop does not break, but the names are
// distinct, so at most one entry matches.
mfile_hash *mfile_hash_init(const char *algo, int64_t limit) noexcept {
    int32_t id = -1;
    for (auto &a : kAlgos)
        if (algo && strcmp(algo, a.name) == 0) id = a.algo;
    if (id < 0) {
        log_err("pal", "invalid algo=[%s]\n", algo ? algo : "");
        return nullptr;
    }
    // calloc leaves buf null and buf_size 0, so the call below allocates kBufStart bytes.
    auto *m = static_cast<mfile_hash *>(os_calloc(1, sizeof(mfile_hash)));
    if (!m) return nullptr;
    m->algo = id;
    m->limit = limit;
    if (!mfile_hash_buf(m, kBufStart)) {
        os_free(m);
        return nullptr;
    }
    return m;
}

void mfile_hash_free(mfile_hash *m) noexcept {
    if (!m) return;
    os_free(m->buf);
    os_free(m);
}

// The old contents are not kept when the buffer grows. It doubles from the current size: 4096 with
// a request of 10000 goes to 8192, then 16384. Past UINT32_MAX/2 it jumps straight to size. On
// failure the old buffer stays and nullptr is returned.
uint8_t *mfile_hash_buf(mfile_hash *m, uint32_t size) noexcept {
    if (m->buf && m->buf_size >= size) return m->buf;
    uint32_t grow = m->buf_size ? m->buf_size : kBufStart;
    while (grow < size)
        grow = grow > UINT32_MAX / 2 ? size : grow * 2;
    auto *nb = static_cast<uint8_t *>(os_malloc(grow));
    if (!nb) return nullptr;
    os_free(m->buf);
    m->buf = nb;
    m->buf_size = grow;
    return nb;
}

// Empty output for len 0 means mfile_hash_cmp reports it as not comparable. d holds 16 bytes,
// enough for MD5 and XXH3-128.
void mfile_hash_data(const mfile_hash *m, const void *data, uint32_t len, char *out,
                     uint32_t out_size) noexcept {
    if (!out || out_size == 0) return;
    out[0] = 0;
    if (len == 0) return;
    uint8_t d[16];
    switch (m->algo) {
    case MFILE_HASH_CRC32C:
        snprintf(out, out_size, "%08x", hash_crc32c(data, len, 0));
        break;
    case MFILE_HASH_CRC32C_S:
        snprintf(out, out_size, "%08x", hash_crc32c_sw(data, len, 0));
        break;
    case MFILE_HASH_MD5:
        pl_md5(data, len, d);
        str_bin_encode_hex_buf(d, sizeof d, out, out_size);
        break;
    // Any algo value other than the three above is digested with XXH3.
    default:
        pl_xxh3_128(data, len, d);
        str_bin_encode_hex_buf(d, sizeof d, out, out_size);
        break;
    }
}

void mfile_hash_file(mfile_hash *m, const char *path, int64_t size, char *out,
                     uint32_t out_size) noexcept {
    if (!out || out_size == 0) return;
    out[0] = 0;
    if (!m || !path || !wanted(m, size)) return;
    uint8_t *buf = mfile_hash_buf(m, uint32_t(size));
    if (!buf) {
        // errno is set here so that error_text reports out-of-memory.
        errno = ENOMEM;
        error_text(out, out_size);
        return;
    }
    os_file *f = os_file_open(path, OS_O_RO | OS_O_POPEN | OS_O_SEQUENTIAL | OS_O_NAME_NO_FMT);
    if (!f) {
        error_text(out, out_size);
        return;
    }
    // A single read at offset 0. A file that has shrunk gives a digest of the bytes read, and 0
    // bytes gives empty text.
    int32_t n = os_file_pread(f, buf, uint32_t(size), 0);
    if (n < 0)
        error_text(out, out_size);
    else
        mfile_hash_data(m, buf, uint32_t(n), out, out_size);
    os_file_close(f);
}

void mfile_hash_xattr(mfile_hash *m, const char *path, const char *name, int64_t size, char *out,
                      uint32_t out_size) noexcept {
    if (!out || out_size == 0) return;
    out[0] = 0;
    if (!m || !path || !name || !wanted(m, size)) return;
    uint8_t *buf = mfile_hash_buf(m, uint32_t(size));
    if (!buf) {
        errno = ENOMEM;
        error_text(out, out_size);
        return;
    }
    int32_t n = os_xattr_get(path, name, buf, uint32_t(size));
    if (n < 0)
        error_text(out, out_size);
    else
        mfile_hash_data(m, buf, uint32_t(n), out, out_size);
}

// Returns 1 when equal, 0 when different, and -1 when the two cannot be compared: one is null or
// empty, or both are errors. For example, "E=5" against "E=5" gives -1, and an error against a
// digest gives 0.
int32_t mfile_hash_cmp(const char *a, const char *b) noexcept {
    if (!a || !b || !*a || !*b) return -1;
    if (strncmp(a, "E=", 2) == 0 && strncmp(b, "E=", 2) == 0) return -1;
    return strcmp(a, b) == 0 ? 1 : 0;
}
