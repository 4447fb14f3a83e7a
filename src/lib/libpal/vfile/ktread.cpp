// Reading virtual files: buffered binary reads, characters, lines with or without conversion
// to UTF-8, and a character pushed back.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <string>

#include "libpal/env/os_mem.h"
#include "libpal/vfile/ktfile_imp.h"

namespace {

// The checks every driver read goes through: pending writes first, then the mode and flags.
bool can_read(ktfile *f) noexcept {
    // Pending writes are flushed first so the read sees them; a set KTF_EOF stops driver reads
    // until ktungetc or a reopen clears it.
    if (f->wbase && kt_flush_write(f) != 0) return false;
    if ((f->flags & KTF_WRONLY) || !f->drv->read || !f->drv_handle) {
        f->flags |= KTF_ERR;
        return false;
    }
    return !(f->flags & KTF_EOF);
}

int64_t drv_read(ktfile *f, void *dst, size_t len) noexcept {
    // The cipher needs the driver offset of the first byte read, so the position is fetched before
    // the read and only when a cipher is set.
    int64_t pos = f->crypt_ctx ? kt_drv_pos(f) : 0;
    int64_t n = f->drv->read(f->drv_handle, dst, len);
    if (n == 0) {
        f->flags |= KTF_EOF;
    } else if (n < 0) {
        f->flags |= KTF_ERR;
        n = -1;
    } else if (f->crypt_ctx && kt_crypt_apply(f->crypt_ctx, 0, dst, (size_t)n, pos) < 0) {
        f->flags |= KTF_ERR;
        n = -1;
    }
    return n;
}

// Binary read through the buffer; requests of a buffer or more go straight to the caller.
size_t read_raw(ktfile *f, uint8_t *dst, size_t len) noexcept {
    size_t done = 0;
    while (done < len) {
        if (f->rpos && f->rpos < f->rend) {
            size_t n = std::min(len - done, (size_t)(f->rend - f->rpos));
            memcpy(dst + done, f->rpos, n);
            f->rpos += n;
            done += n;
            continue;
        }
        // Example with buf_size 4096: a 10000-byte request with 100 bytes buffered copies those
        // 100, then reads the other 9900 straight into dst.
        if (len - done >= f->buf_size) {
            if (!can_read(f)) break;
            f->rpos = f->rend = nullptr;
            int64_t n = drv_read(f, dst + done, len - done);
            if (n <= 0) break;
            done += (size_t)n;
            continue;
        }
        if (kt_fill(f) <= 0) break;
    }
    return done;
}

// Local code page to UTF-8 in place (n bytes of room).
bool to_utf8(char *buf, size_t n, int32_t cp) noexcept {
    char name[32];
    // Code page 1252, for example, is converted as "CP1252"; buf must hold a NUL-terminated line.
    snprintf(name, sizeof name, "CP%d", cp);
    iconv_t cd = iconv_open("UTF-8", name);
    if (cd == (iconv_t)-1) return false;
    std::string in(buf);
    std::string out(in.size() * 4 + 4, '\0');
    char *ip = in.data(), *op = out.data();
    size_t il = in.size(), ol = out.size();
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    size_t len = (size_t)(op - out.data());
    // buf is left unchanged when conversion fails or the result and its NUL need more than n
    // bytes.
    if (r == (size_t)-1 || len + 1 > n) return false;
    memcpy(buf, out.data(), len);
    buf[len] = 0;
    return true;
}

} // namespace

int64_t kt_fill(ktfile *f) noexcept {
    // Bytes buffered, 0 at end of file or -1 on error, with the buffer emptied in the last two
    // cases.
    if (!can_read(f)) return (f->flags & KTF_ERR) ? -1 : 0;
    int64_t n = drv_read(f, f->buf, f->buf_size);
    if (n <= 0) {
        f->rpos = f->rend = nullptr;
        return n;
    }
    f->rpos = f->buf;
    f->rend = f->buf + n;
    return n;
}

int32_t kt_getc_unlock(ktfile *f) noexcept {
    for (;;) {
        if (f->rpos && f->rpos < f->rend) {
            uint8_t c = *f->rpos++;
            // Text mode drops every '\r', so "a\r\nb" reads as "a\nb".
            if (c == '\r' && !(f->flags & KTF_BINARY)) continue;
            return c;
        }
        if (kt_fill(f) <= 0) return -1;
    }
}

size_t ktread(void *buf, size_t size, size_t count, ktfile *f) noexcept {
    kt_lock lock(f);
    size_t total;
    if (size == 0 || count == 0) return 0;
    if (__builtin_mul_overflow(size, count, &total)) {
        f->flags |= KTF_ERR;
        return 0;
    }
    auto *dst = static_cast<uint8_t *>(buf);
    size_t done = 0;
    if (f->flags & KTF_BINARY) {
        done = read_raw(f, dst, total);
    } else {
        for (int32_t c; done < total && (c = kt_getc_unlock(f)) >= 0;)
            dst[done++] = (uint8_t)c;
    }
    // Only whole items count: size 4, count 3 and 10 bytes available return 2.
    return done / size;
}

int32_t ktgetc(ktfile *f) noexcept {
    kt_lock lock(f);
    return kt_getc_unlock(f);
}

int32_t ktgetchar() noexcept {
    return ktgetc(kt_stdin);
}

char *ktgets(char *buf, int32_t n, ktfile *f) noexcept {
    if (!buf || n <= 0) return nullptr;
    kt_lock lock(f);
    int32_t i = 0, c = 0;
    // At most n-1 bytes, stopping after '\n'; n of 1 gives an empty string.
    while (i < n - 1 && (c = kt_getc_unlock(f)) >= 0) {
        buf[i++] = (char)c;
        if (c == '\n') break;
    }
    if (i == 0 && c < 0) return nullptr;
    // Text mode already dropped '\r', so this matters for binary handles: "\r\n" becomes "\n" and
    // a trailing '\r' is removed.
    if (i >= 2 && buf[i - 2] == '\r' && buf[i - 1] == '\n') {
        buf[i - 2] = '\n';
        i--;
    } else if (i >= 1 && buf[i - 1] == '\r') {
        i--;
    }
    buf[i] = 0;
    return buf;
}

char *ktgets_stdin(char *buf, int32_t n) noexcept {
    return ktgets(buf, n, kt_stdin);
}

char *ktgets_to_utf8(char *buf, int32_t n, ktfile *f) noexcept {
    if (!ktgets(buf, n, f)) return nullptr;
    int32_t cp;
    {
        kt_lock lock(f);
        cp = f->code_page;
    }
    if (cp == KTFILE_CP_UTF8 || cp == 0) return buf;
    // On failure buf still holds the unconverted line.
    if (!to_utf8(buf, (size_t)n, cp)) {
        log_err("pal", "str_iconv_to_utf8 failed");
        return nullptr;
    }
    return buf;
}

int64_t ktgetline(char **line, size_t *cap, ktfile *f) noexcept {
    if (!line || !cap) {
        errno = EINVAL;
        return -1;
    }
    kt_lock lock(f);
    if (!*line) *cap = 0;
    size_t len = 0;
    int32_t c = 0;
    while ((c = kt_getc_unlock(f)) >= 0) {
        // Room for this byte and the NUL; growth is cap + cap/4 + 64, so 0, 64, 144, 244.
        if (len + 2 > *cap) {
            size_t ncap = *cap + *cap / 4 + 64;
            auto *p = static_cast<char *>(os_realloc(*line, ncap));
            if (!p) {
                // *line keeps its old buffer, still the caller's.
                f->flags |= KTF_ERR;
                return -1;
            }
            *line = p;
            *cap = ncap;
        }
        (*line)[len++] = (char)c;
        if (c == '\n') break;
    }
    if (len == 0 && c < 0) return -1;
    (*line)[len] = 0;
    return (int64_t)len;
}

int32_t ktungetc(int32_t c, ktfile *f) noexcept {
    if (c < 0) return -1;
    kt_lock lock(f);
    if (f->wbase && kt_flush_write(f) != 0) return -1;
    // With nothing buffered the window starts empty at buf, so pushed bytes fill the KT_UNGET_SIZE
    // bytes before it: eight push-backs succeed, the ninth fails.
    if (!f->rpos) f->rpos = f->rend = f->buf;
    if (f->rpos <= f->buf - KT_UNGET_SIZE) return -1;
    *--f->rpos = (uint8_t)c;
    f->flags &= ~KTF_EOF;
    return (uint8_t)c;
}
