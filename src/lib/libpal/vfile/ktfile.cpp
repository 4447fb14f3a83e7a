// Writing, flushing, seeking and state of virtual files: the write buffer flushed to the
// driver (through the cipher when set), positions, end-of-file and error flags.

#include "libpal/basic/nothrow.h"
#include "libpal/vfile/ktfile.h"

#include <cstring>
#include <new>
#include <vector>

#include "libpal/basic/sync_array.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_file.h"
#include "libpal/os/pl_file.h"
#include "libpal/vfile/ktfile_imp.h"

namespace {

// One span of bytes for writv, so the write buffer and the caller's data can go out as two pieces
// without being copied together.
struct piece {
    const void *data;
    size_t len;
};

// Null window pointers mean no write window is open; open_write_window tests wbase for this.
void drop_write(ktfile *f) noexcept {
    f->wbase = f->wpos = f->wend = nullptr;
}
// A null rpos marks no read window, which the write, seek and tell paths test.
void drop_read(ktfile *f) noexcept {
    f->rpos = f->rend = nullptr;
}

// Writes one piece to the driver, through the cipher when the handle has one; false when the
// write failed or came short.
bool write_piece(ktfile *f, const uint8_t *p, size_t len) noexcept {
    // Without a cipher the data goes straight to the driver, and a count short of len counts as
    // failure.
    if (!f->crypt_ctx) return f->drv->write(f->drv_handle, p, len) == (int64_t)len;
    // The cipher works on a copy at the data's file position.
    int64_t pos =
        (f->flags & KTF_APPEND) && f->drv->size ? f->drv->size(f->drv_handle) : kt_drv_pos(f);
    // The cipher changes data in place, so it works on a copy and the caller's bytes stay
    // untouched. In append mode the position is the driver's size, because appends land at the
    // end.
    std::vector<uint8_t> tmp;
    if (!nothrow_run([&] { tmp.assign(p, p + len); })) return false;
    if (kt_crypt_apply(f->crypt_ctx, 1, tmp.data(), len, pos) < 0) return false;
    return f->drv->write(f->drv_handle, tmp.data(), len) == (int64_t)len;
}

// Writes the pieces to the driver in order. A short or failed write sets the error flag and
// drops the write window.
int32_t writv(ktfile *f, const piece *pieces, int n) noexcept {
    // A driver without a write slot, or a handle with no driver handle, fails without writing
    // anything.
    bool ok = f->drv->write && f->drv_handle;
    for (int i = 0; ok && i < n; i++) {
        if (pieces[i].len == 0) continue;
        ok = write_piece(f, static_cast<const uint8_t *>(pieces[i].data), pieces[i].len);
    }
    if (ok) return 0;
    // On failure the error flag is set and the buffered data is dropped, not kept for a retry.
    f->flags |= KTF_ERR;
    drop_write(f);
    return -1;
}

void open_write_window(ktfile *f) noexcept {
    // An open window is kept, so data already buffered stays in place.
    if (!f->wbase) {
        f->wbase = f->wpos = f->buf;
        f->wend = f->buf + f->buf_size;
    }
}

} // namespace

ktfile *kt_handle_new(const ktfile_drv *drv, void *h, uint32_t hflags, int32_t close_drv,
                      int32_t code_page) noexcept {
    size_t bsize = g_kt_bsize.load();
    size_t total;
    // Checks for overflow across the header, the push-back bytes and the buffer. The memset below
    // covers only the first two, leaving the buffer uninitialized.
    if (__builtin_add_overflow(sizeof(ktfile) + KT_UNGET_SIZE, bsize, &total)) return nullptr;
    auto *f = static_cast<ktfile *>(os_malloc(total));
    if (!f) return nullptr;
    memset(f, 0, sizeof(ktfile) + KT_UNGET_SIZE);
    f->mx = mutex_malloc();
    if (!f->mx) {
        os_free(f);
        return nullptr;
    }
    f->magic = VFILE_MAGIC;
    f->flags = hflags;
    f->drv = drv;
    // The buffer starts after the header and the KT_UNGET_SIZE push-back bytes.
    f->buf = reinterpret_cast<uint8_t *>(f + 1) + KT_UNGET_SIZE;
    f->buf_size = bsize;
    f->flush_char = -1;
    f->close_drv = close_drv;
    f->code_page = code_page;
    f->drv_handle = h;
    // Handles that can write join the open-files list so that ktflush(NULL) reaches them. If
    // joining fails, everything allocated so far is freed.
    if (!(hflags & KTF_RDONLY) && g_write_fp_array) {
        if (sync_array_push(g_write_fp_array, f) != 0) {
            mutex_free(f->mx);
            os_free(f);
            return nullptr;
        }
    }
    return f;
}

void kt_handle_free(ktfile *f) noexcept {
    // The magic is cleared before the memory is released, so the freed record no longer carries
    // VFILE_MAGIC.
    f->magic = 0;
    mutex_free(f->mx);
    os_free(f);
}

int64_t kt_drv_pos(ktfile *f) noexcept {
    if (!f->drv->seek || !f->drv_handle) return -1;
    // Seeking by 0 from the current position reports the position without moving it.
    return f->drv->seek(f->drv_handle, 0, 1);
}

int32_t kt_flush_write(ktfile *f) noexcept {
    if (!f->wbase) return 0;
    int32_t rc = 0;
    if (f->wpos > f->wbase) {
        piece p{f->wbase, (size_t)(f->wpos - f->wbase)};
        rc = writv(f, &p, 1);
    }
    // The window is dropped whether the write worked or not.
    drop_write(f);
    return rc;
}

int32_t kt_give_back_read(ktfile *f) noexcept {
    if (!f->rpos) return 0;
    // The driver is ahead of the caller by the unread bytes. For example, with 100 bytes read in
    // and 30 taken, the driver seeks back 70.
    int64_t unread = f->rend - f->rpos;
    drop_read(f);
    if (unread <= 0) return 0;
    if (!f->drv->seek || f->drv->seek(f->drv_handle, -unread, 1) < 0) return -1;
    return 0;
}

int32_t kt_flush_unlock(ktfile *f) noexcept {
    // Both steps run even when the first fails, and either failure gives -1.
    int32_t rc = kt_flush_write(f);
    if (kt_give_back_read(f) != 0) rc = -1;
    return rc;
}

size_t kt_write_unlock(ktfile *f, const void *data, size_t len) noexcept {
    // A read-only handle sets the error flag and accepts nothing.
    if (f->flags & KTF_RDONLY) {
        f->flags |= KTF_ERR;
        return 0;
    }
    if (len == 0) return 0;
    // The read window is given back first, so the write lands at the caller's position, not the
    // driver's.
    if (f->rpos) kt_give_back_read(f);
    open_write_window(f);
    const auto *p = static_cast<const uint8_t *>(data);
    size_t head = 0; // bytes written through at once because of the flush mark
    if (f->flush_char != -1) {
        // Everything up to and including the last flush mark is written through at once.
        const void *last = memrchr(p, (uint8_t)f->flush_char, len);
        if (last) head = (size_t)(static_cast<const uint8_t *>(last) - p) + 1;
    }
    if (head == 0) {
        // If the data fits, it is only buffered and nothing reaches the driver.
        if (len <= (size_t)(f->wend - f->wpos)) {
            memcpy(f->wpos, p, len);
            f->wpos += len;
            return len;
        }
        head = len; // what does not fit goes through with what is buffered
    }
    size_t rest = len - head;
    // A leftover larger than the whole buffer could not be held, so everything goes straight
    // through.
    if (rest > f->buf_size) {
        head = len; // what does not fit goes straight through
        rest = 0;
    }
    // Example with an 8-byte buffer holding 3 bytes and flush mark '\n': "ab\ncd" writes the 3
    // buffered bytes plus "ab\n" and buffers "cd". A 10-byte write without a mark goes out whole
    // after the 3 buffered bytes.
    piece pieces[2] = {{f->wbase, (size_t)(f->wpos - f->wbase)}, {p, head}};
    // On a failed write 0 is returned, even if part of the data reached the driver.
    if (writv(f, pieces, 2) != 0) return 0;
    drop_write(f);
    if (rest) {
        open_write_window(f);
        memcpy(f->wpos, p + head, rest);
        f->wpos += rest;
    }
    return len;
}

size_t ktwrite(const void *data, size_t size, size_t count, ktfile *f) noexcept {
    kt_lock lock(f);
    size_t total;
    if (size == 0 || count == 0) return 0;
    // A product that overflows size_t sets the error flag instead of writing part of the data.
    if (__builtin_mul_overflow(size, count, &total)) {
        f->flags |= KTF_ERR;
        return 0;
    }
    // Returns whole items, so 7 bytes written with size 4 reports 1.
    return kt_write_unlock(f, data, total) / size;
}

int32_t ktputc(int32_t c, ktfile *f) noexcept {
    kt_lock lock(f);
    uint8_t b = (uint8_t)c;
    // Succeeds with the byte as an unsigned value, so ktputc(-1) returns 255.
    return kt_write_unlock(f, &b, 1) == 1 ? b : -1;
}

int32_t ktputchar(int32_t c) noexcept {
    return ktputc(c, kt_stdout);
}

int32_t ktputs(const char *text, ktfile *f) noexcept {
    kt_lock lock(f);
    size_t len = text ? strlen(text) : 0;
    if (len && kt_write_unlock(f, text, len) != len) return -1;
    // Unlike puts, a newline is added only when the text does not already end with one. A null or
    // empty text writes just "\n".
    if ((len == 0 || text[len - 1] != '\n') && kt_write_unlock(f, "\n", 1) != 1) return -1;
    return 0;
}

int32_t ktputs_stdout(const char *text) noexcept {
    return ktputs(text, kt_stdout);
}

int32_t ktvprintf(ktfile *f, const char *fmt, va_list ap) noexcept {
    char *text = nullptr;
    // Formats before taking the lock, so only the write holds the mutex.
    int n = os_vasprintf(&text, fmt, ap);
    if (n < 0) return -1;
    kt_lock lock(f);
    size_t w = kt_write_unlock(f, text, (size_t)n);
    os_free(text);
    // Fails unless the whole text was buffered or written.
    return w == (size_t)n ? n : -1;
}

int32_t ktprintf(ktfile *f, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    int32_t n = ktvprintf(f, fmt, ap);
    va_end(ap);
    return n;
}

int32_t ktprintf_stdout(const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    int32_t n = ktvprintf(kt_stdout, fmt, ap);
    va_end(ap);
    return n;
}

int32_t ktflush(ktfile *f) noexcept {
    if (f) {
        kt_lock lock(f);
        return kt_flush_unlock(f);
    }
    sync_array *list = g_write_fp_array;
    if (!list) return 0;
    // The list stays locked for the walk, so ktclose (which unlinks a handle under this lock
    // before freeing it) cannot free a handle in between.
    int32_t rc = 0;
    // The locks are taken list first, then each handle in turn.
    mutex_lock(list->mutex);
    for (uint32_t i = 0; i < list->count; i++) {
        auto *h = static_cast<ktfile *>(list->items[i]);
        kt_lock lock(h);
        if (kt_flush_unlock(h) != 0) rc = -1;
    }
    mutex_unlock(list->mutex);
    return rc;
}

int32_t ktseek(ktfile *f, int64_t off, int32_t whence) noexcept {
    kt_lock lock(f);
    if (whence < 0 || whence > 2 || !f->drv->seek || !f->drv_handle) {
        os_verr_set(VERR_INVALID_PARAMETER);
        return -1;
    }
    // Buffered writes go out first, so they land at the old position.
    if (kt_flush_write(f) != 0) return -1;
    // A relative seek counts from the caller's position, which is behind the driver by the unread
    // bytes. For example, off 0 with 70 unread becomes a seek of -70.
    if (whence == 1 && f->rpos) off -= f->rend - f->rpos;
    drop_read(f);
    // End-of-file is cleared before the driver is asked, even if the seek then fails.
    f->flags &= ~KTF_EOF;
    return f->drv->seek(f->drv_handle, off, whence) < 0 ? -1 : 0;
}

int32_t ktseek_set(ktfile *f, int64_t off) noexcept {
    return ktseek(f, off, 0);
}

int32_t ktrewind(ktfile *f) noexcept {
    // ktseek takes the lock on its own. The error flag is cleared under a second lock, whatever
    // the seek returned.
    int32_t rc = ktseek(f, 0, 0);
    kt_lock lock(f);
    f->flags &= ~KTF_ERR;
    return rc;
}

int64_t kttell(ktfile *f) noexcept {
    kt_lock lock(f);
    if (!f->drv_handle) return -1;
    if (kt_flush_write(f) != 0) return -1;
    int64_t pos;
    // With appends and no read window, the next write lands at the end, so the size is the
    // position.
    if ((f->flags & KTF_APPEND) && !f->rpos && f->drv->size) {
        pos = f->drv->size(f->drv_handle); // appends land at the end
    } else {
        pos = kt_drv_pos(f);
    }
    if (pos < 0) return -1;
    // Subtracts the bytes read in but not yet taken; a negative result is clamped to 0.
    if (f->rpos) pos -= f->rend - f->rpos;
    return pos < 0 ? 0 : pos;
}

int32_t ktgetpos(ktfile *f, int64_t *out) noexcept {
    int64_t pos = kttell(f);
    if (pos < 0) return -1;
    // out may be null, in which case the position is only checked.
    if (out) *out = pos;
    return 0;
}

int32_t kteof(ktfile *f) noexcept {
    kt_lock lock(f);
    return (f->flags & KTF_EOF) ? 1 : 0;
}

int32_t kterror(ktfile *f) noexcept {
    kt_lock lock(f);
    return (f->flags & KTF_ERR) ? 1 : 0;
}

void ktclearerr(ktfile *f) noexcept {
    kt_lock lock(f);
    f->flags &= ~(KTF_EOF | KTF_ERR);
}

uintptr_t ktfileno(ktfile *f) noexcept {
    kt_lock lock(f);
    if (!f->drv_handle) return 0;
    // File handles give the file layer's handle; descriptor handles give their own value, the
    // descriptor plus 1.
    if (f->drv == &kt_drv_file) return os_file_get_handle(static_cast<os_file *>(f->drv_handle));
    if (f->drv == &kt_drv_fd) return (uintptr_t)f->drv_handle;
    return 0;
}

int32_t ktfd(ktfile *f) noexcept {
    kt_lock lock(f);
    if (!f->drv_handle || f->drv != &kt_drv_file) return -1;
    return pl_fd_of(static_cast<os_file *>(f->drv_handle));
}

int64_t ktsize(ktfile *f) noexcept {
    kt_lock lock(f);
    if (!f->drv_handle || !f->drv->size) return -1;
    // Flushing first makes buffered bytes count in the size. A flush failure does not stop the
    // call.
    kt_flush_write(f);
    return f->drv->size(f->drv_handle);
}

int32_t ktfile_set_flush_char(ktfile *f, int32_t c) noexcept {
    kt_lock lock(f);
    int32_t old = f->flush_char;
    // A negative value clears the mark; any other is cut to one byte, so 266 becomes 10.
    f->flush_char = c < 0 ? -1 : (uint8_t)c;
    return old;
}
