// The side file of a ktz image being written: its length checked against whole entries, one
// entry appended per index step, and the file closed with the image.

#include "libktz/woff_cache.h"

#include <cerrno>
#include <cstring>

#include "libktz/ktz_format.h"
#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/memory/mem_core.h"
#include "libpal/os/os_file.h"

namespace {

const char *const kWoffTag = "ktz";

// A side file's length is the guid plus whole entries.
bool side_len_ok(int64_t size) {
    // The length must be at least the guid and a whole number of KTZ_INDEX_ENTRY units.
    return size >= KTZ_GUID_SIZE && size % KTZ_INDEX_ENTRY == 0;
}

} // namespace

// Closes any file held before, then reopens the side file. If afresh is set or the reopen fails,
// the file is created empty instead. An empty file gets the guid written, while an existing one
// must pass the length check and carry the same guid. After a failure w holds no file.
int write_cache_info_init(write_cache_info *w, const char *side_name, const uint8_t *guid,
                          int byte_order, uint32_t off_blksize, uint32_t block_len,
                          bool afresh) noexcept {
    write_cache_info_close(w);
    os_file *f = afresh ? nullptr : os_file_open(side_name, OS_O_RW);
    if (!f) f = os_file_open(side_name, OS_O_RW | OS_O_CREAT | OS_O_TRUNC);
    if (!f) return -1;
    // Used only before w->f is set, so a failed init leaves nothing for write_cache_info_close to
    // close.
    auto fail = [f]() {
        os_file_close(f);
        return -1;
    };
    int64_t size = os_file_size(f);
    if (size < 0) {
        log_err(kWoffTag, "os_file_size error: %s\n", os_errno_msg(errno));
        return fail();
    }
    if (size == 0) {
        if (os_file_pwrit(f, guid, KTZ_GUID_SIZE, 0) != static_cast<int32_t>(KTZ_GUID_SIZE)) {
            log_err(kWoffTag, "os_file_pwrite error: %s\n", os_errno_msg(errno));
            return fail();
        }
        size = KTZ_GUID_SIZE;
    } else {
        if (!side_len_ok(size)) {
            log_err(kWoffTag, "cache_file len=%d error\n", static_cast<int>(size));
            return fail();
        }
        uint8_t g[KTZ_GUID_SIZE];
        if (os_file_pread(f, g, sizeof g, 0) != static_cast<int32_t>(sizeof g)) {
            log_err(kWoffTag, "os_file_pread error: %s\n", os_errno_msg(errno));
            return fail();
        }
        if (memcmp(g, guid, sizeof g) != 0) {
            log_err(kWoffTag, "guid unequal error\n");
            return fail();
        }
    }
    if (size / KTZ_INDEX_ENTRY - 2 > INT32_MAX) return fail();
    w->f = f;
    w->step = ktz_index_step(off_blksize, block_len);
    // Entries already written, counted as the length in KTZ_INDEX_ENTRY units less two for the
    // guid. The next write goes at this index.
    w->last_idx = static_cast<int32_t>(size / KTZ_INDEX_ENTRY - 2);
    w->byte_order = byte_order;
    log_verb(kWoffTag, "ctx->last_idx=%d\n", w->last_idx);
    return 0;
}

// File entry k holds the position for data offset step * (k + 1), the same shift off_cache_set_buf
// uses, so offset 0 is never written. Only the next step is accepted. With step 4096 and last_idx
// 0, just 4096 is written, at byte KTZ_GUID_SIZE. Any other offset returns 0 without writing.
int write_cache_info_set(write_cache_info *w, uint64_t data_offset, uint64_t position) noexcept {
    if (!w->f) return -1;
    if (w->step == 0 || data_offset != w->step * (static_cast<uint64_t>(w->last_idx) + 1)) return 0;
    uint8_t e[KTZ_INDEX_ENTRY];
    mem_set_u64(w->byte_order, e, 0, position);
    int64_t at = KTZ_GUID_SIZE + static_cast<int64_t>(KTZ_INDEX_ENTRY) * w->last_idx;
    if (os_file_pwrit(w->f, e, sizeof e, at) != static_cast<int32_t>(sizeof e)) {
        log_err(kWoffTag, "error: %s\n", os_errno_msg(errno));
        // A failed write is only logged. last_idx stays the same, so the same offset can be
        // offered again.
        return 0;
    }
    w->last_idx++;
    return 0;
}

int write_cache_info_close(write_cache_info *w) noexcept {
    if (w->f) os_file_close(w->f);
    w->f = nullptr;
    return 0;
}

// The outputs are cleared first. A file holding just the guid gives 0 and no buffer. A bad entry
// length, more than KTZ_TAIL_MAX bytes of entries, or a different guid gives -1.
int write_cache_info_get(const char *side_name, const uint8_t *guid, uint8_t **buf,
                         uint32_t *len) noexcept {
    *buf = nullptr;
    *len = 0;
    os_file *f = os_file_open(side_name, OS_O_RO);
    if (!f) {
        log_dbg(kWoffTag, "name=%s error: %s\n", side_name, os_errno_msg(errno));
        return -1;
    }
    // Closes the file on every return below, the successful one included.
    struct closer {
        os_file *f;
        ~closer() { os_file_close(f); }
    } c{f};
    int64_t size = os_file_size(f);
    if (size < 0) {
        log_err(kWoffTag, "os_file_size error: %s\n", os_errno_msg(errno));
        return -1;
    }
    if (size == KTZ_GUID_SIZE) {
        log_dbg(kWoffTag, "no off_cache data\n");
        return 0;
    }
    if (!side_len_ok(size) || size - KTZ_GUID_SIZE > KTZ_TAIL_MAX) {
        log_err(kWoffTag, "cache_file len=%d error\n", static_cast<int>(size));
        return -1;
    }
    uint8_t g[KTZ_GUID_SIZE];
    if (os_file_pread(f, g, sizeof g, 0) != static_cast<int32_t>(sizeof g)) {
        log_err(kWoffTag, "os_file_pread error: %s\n", os_errno_msg(errno));
        return -1;
    }
    if (memcmp(g, guid, sizeof g) != 0) return -1;
    uint32_t n = static_cast<uint32_t>(size - KTZ_GUID_SIZE);
    auto *b = static_cast<uint8_t *>(os_malloc(n));
    if (!b) return -1;
    if (os_file_pread(f, b, n, KTZ_GUID_SIZE) != static_cast<int32_t>(n)) {
        log_err(kWoffTag, "os_file_pread error: %s\n", os_errno_msg(errno));
        os_free(b);
        return -1;
    }
    *buf = b;
    *len = n;
    return 0;
}
