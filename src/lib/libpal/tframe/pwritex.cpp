// The pattern writer: a buffer filled with the byte value (once) or random bytes (per chunk),
// written over the range chunk by chunk.

#include "libpal/tframe/pwritex.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libpal/comm/verr.h"
#include "libpal/env/os_mem.h"
#include "libpal/memory/random.h"
#include "libpal/os/os_file.h"
#include "libpal/os/pl_assert.h"

namespace {

// Fills the buffer for the pattern: a byte value, or new random bytes.
void fill(pwritex *w, uint32_t len) {
    if (w->pattern == PWRITEX_RANDOM)
        memory_random(w->buf, len);
    else if (w->pattern <= PWRITEX_PATTERN_MAX)
        memset(w->buf, int(w->pattern), len);
}

int32_t write_chunk(pwritex *w, const uint8_t *p, uint32_t len, uint64_t off) {
    if (w->pwrite) return w->pwrite(w->file, p, len, off);
    return os_file_pwrit(static_cast<os_file *>(w->file), p, len, int64_t(off));
}

void write_failed(pwritex *w) {
    if (w->pwrite) {
        pl_assert(w->vperror != NULL);
        w->vperror(w->file, w->errp);
    } else {
        int eno = errno;
        VERR_SET(w->errp, os_verr_get(eno), "%s", os_errno_msg(eno));
    }
}

} // namespace

int32_t pwritex_init(pwritex *w, void *file, uint32_t pattern, uint32_t buf_size) noexcept {
    os_free(w->buf);
    w->buf = nullptr;
    w->buf_size = 0;
    w->buf = static_cast<uint8_t *>(os_malloc(std::max<uint32_t>(buf_size, 1)));
    if (!w->buf) {
        VERR_SET(w->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    w->file = file;
    w->pattern = pattern;
    w->buf_size = buf_size;
    // A random pattern is drawn per chunk; any other pattern fills the buffer once here, so
    // that no byte of an unfilled buffer ever reaches the disk.
    if (pattern <= PWRITEX_PATTERN_MAX)
        fill(w, buf_size);
    else
        memset(w->buf, 0, buf_size);
    return 0;
}

void pwritex_exit(pwritex *w) noexcept {
    if (!w) return;
    os_free(w->buf);
    w->buf = nullptr;
    w->buf_size = 0;
}

int64_t pwritex_exec(pwritex *w, uint64_t len, uint64_t off) noexcept {
    uint64_t done = 0;
    if (len && (!w->buf || w->buf_size == 0)) {
        VERR_SET(w->errp, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return -1;
    }
    while (done < len) {
        auto piece = uint32_t(std::min<uint64_t>(w->buf_size, len - done));
        if (w->pattern == PWRITEX_RANDOM) fill(w, piece);
        int32_t n = write_chunk(w, w->buf, piece, off + done);
        if (n < 0) {
            write_failed(w);
            return -1;
        }
        done += uint32_t(n);
        if (uint32_t(n) < piece) break;
    }
    return int64_t(done);
}

int64_t pwritex_once(pwritex *w, void *file, uint32_t pattern, uint32_t size,
                     uint64_t off) noexcept {
    bool fresh = false;
    if (!w->buf || w->buf_size < size) {
        uint8_t *nb = static_cast<uint8_t *>(os_malloc(std::max<uint32_t>(size, 1)));
        pl_assert(nb != NULL);
        os_free(w->buf);
        w->buf = nb;
        w->buf_size = size;
        fresh = true;
    }
    w->file = file;
    // A new buffer is always filled: an unchanged pattern alone does not make it hold it.
    if (pattern == PWRITEX_RANDOM) {
        w->pattern = pattern;
        fill(w, size);
    } else if (pattern <= PWRITEX_PATTERN_MAX && (fresh || pattern != w->pattern)) {
        w->pattern = pattern;
        fill(w, w->buf_size);
    } else if (fresh) {
        memset(w->buf, 0, w->buf_size);
    }
    w->pattern = pattern;
    int32_t n = write_chunk(w, w->buf, size, off);
    if (n < 0) write_failed(w);
    return n;
}
