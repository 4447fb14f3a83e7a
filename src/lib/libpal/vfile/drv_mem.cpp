// In-memory drivers: a caller's string (read-only) and a growable memory file (write-only).
#include <cstring>

#include "libpal/env/os_mem.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/os/os_file.h"
#include "libpal/vfile/ktfile_imp.h"

namespace {

// New position for set (0), current (1) or end (2), or -1 when it falls outside [0, limit].
int64_t seek_in(int64_t pos, int64_t size, int64_t off, int32_t whence, int64_t limit) {
    // Example: pos 4, size 10, off -2 and whence 1 give 2. Whence 2 with off 1 gives 11, which is
    // refused with limit 10 but allowed for the memory file.
    int64_t base = whence == 0 ? 0 : whence == 1 ? pos : whence == 2 ? size : -1;
    if (base < 0) return -1;
    int64_t r;
    if (__builtin_add_overflow(base, off, &r) || r < 0 || r > limit) return -1;
    return r;
}

// A read-only view of the caller's text; pos stays within [0, len].
struct str_file {
    const char *text; // the caller's, not copied
    size_t len;
    int64_t pos;
};

// The path argument is the content itself. The open flags are ignored, and the table has no write
// slot.
void *str_open(void *, const char *path, uint32_t) {
    auto *s = static_cast<str_file *>(os_malloc0(sizeof(str_file)));
    if (!s) return nullptr;
    s->text = path;
    s->len = strlen(path);
    return s;
}

int32_t str_close(void *h) {
    os_free(h);
    return 0;
}

int64_t str_size(void *h) {
    return (int64_t) static_cast<str_file *>(h)->len;
}

int64_t str_seek(void *h, int64_t off, int32_t whence) {
    auto *s = static_cast<str_file *>(h);
    int64_t r = seek_in(s->pos, (int64_t)s->len, off, whence, (int64_t)s->len);
    if (r < 0) {
        os_verr_set(VERR_INVALID_PARAMETER);
        return -1;
    }
    return s->pos = r;
}

int64_t str_read(void *h, void *buf, size_t len) {
    auto *s = static_cast<str_file *>(h);
    size_t left = s->len - (size_t)s->pos;
    size_t n = len < left ? len : left;
    // At the end n is 0 and nothing is copied.
    memcpy(buf, s->text + s->pos, n);
    s->pos += (int64_t)n;
    return (int64_t)n;
}

// The record starts with the mem_buf, so the driver handle can be read as one.
struct mem_file {
    // Must stay the first member, because the handle pointer is used as a mem_buf pointer.
    mem_buf data;
    int64_t pos;
};

void *mem_open(void *, const char *, uint32_t flags) {
    // A read-only open is refused, since this driver has no read slot.
    if (!(flags & (OS_O_WO | OS_O_RW | OS_O_APPEND))) {
        os_verr_set(VERR_ACCESS_DENIED);
        return nullptr;
    }
    auto *m = static_cast<mem_file *>(os_malloc0(sizeof(mem_file)));
    if (!m) return nullptr;
    if (mem_buf_init(&m->data, 4096) != 0) {
        os_free(m);
        return nullptr;
    }
    // The data is kept NUL-terminated from the start, so an empty file reads as an empty string.
    m->data.data[0] = 0;
    // Append starts at the current data length.
    if (flags & OS_O_APPEND) m->pos = (int64_t)m->data.len;
    return m;
}

int32_t mem_close(void *h) {
    auto *m = static_cast<mem_file *>(h);
    mem_buf_exit(&m->data);
    os_free(m);
    return 0;
}

int64_t mem_size(void *h) {
    return (int64_t) static_cast<mem_file *>(h)->data.len;
}

int64_t mem_seek(void *h, int64_t off, int32_t whence) {
    auto *m = static_cast<mem_file *>(h);
    // The only upper bound is INT64_MAX, so the position may pass the end; the next write then
    // fills the gap.
    int64_t r = seek_in(m->pos, (int64_t)m->data.len, off, whence, INT64_MAX);
    if (r < 0) {
        os_verr_set(VERR_INVALID_PARAMETER);
        return -1;
    }
    return m->pos = r;
}

// Writes at the position; a gap after the data is zero-filled and a NUL follows the data.
int64_t mem_write(void *h, const void *data, size_t len) {
    auto *m = static_cast<mem_file *>(h);
    size_t pos = (size_t)m->pos, end;
    // end == SIZE_MAX is refused because end + 1, the room for the NUL, would overflow.
    if (__builtin_add_overflow(pos, len, &end) || end == SIZE_MAX) return -1;
    size_t old = m->data.len;
    // Room for the data and its trailing NUL. Growth is at least double the old length, so
    // repeated small writes do not reallocate each time.
    size_t need = end > old ? end + 1 : old + 1;
    if (need > m->data.cap && mem_buf_realloc(&m->data, need < 2 * old ? 2 * old : need) != 0)
        return -1;
    // Example: old 5, pos 8 and len 2 give end 10 and need 11. Bytes 5 to 7 become 0, the data
    // goes to 8 and 9, len becomes 10 and byte 10 is NUL.
    if (pos > old) memset(m->data.data + old, 0, pos - old);
    memcpy(m->data.data + pos, data, len);
    // An overwrite inside the data leaves the length and the NUL as they were.
    if (end > old) {
        m->data.len = end;
        m->data.data[end] = 0;
    }
    m->pos = (int64_t)end;
    return (int64_t)len;
}

// There is nothing between this driver and its memory, so there is nothing to sync.
int32_t mem_fsync(void *) {
    return 0;
}

} // namespace

const ktfile_drv kt_drv_str = {
    .open = str_open,
    .close = str_close,
    .size = str_size,
    .seek = str_seek,
    .read = str_read,
};

const ktfile_drv kt_drv_mem = {
    .open = mem_open,
    .close = mem_close,
    .size = mem_size,
    .seek = mem_seek,
    .write = mem_write,
    .fsync = mem_fsync,
};
