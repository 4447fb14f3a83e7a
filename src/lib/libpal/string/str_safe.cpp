// The bounded copy, append and print: the destination and size checked first, then the strict
// forms clear and log on overflow while the truncating forms cut and succeed.

#include "libpal/string/str_safe.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libpal/os/pl_assert.h"
#include "liblog/log2.h"

namespace {

// Sizes are compared as unsigned; a "negative" size from a caller's size - used fails here
// instead of meaning unbounded.
constexpr size_t size_limit = (size_t)1 << 31;

// Logs the failed condition, then calls pl_assert_crash. It also sets errno and returns EINVAL,
// which the callers pass up as their own result.
int contract_fail(char *dst, const char *cond, const char *func) {
    log2_print(nullptr, LOG2_ERR, "pal", __FILE__, __LINE__, func, "expr[%s]: %s\n", "_Expr_val",
               cond);
    pl_assert_crash();
    (void)dst;
    errno = EINVAL;
    return EINVAL;
}

// A NULL destination or a size of 0 is refused before any byte is written.
int check_dst(char *dst, size_t size, const char *func) {
    if (dst == nullptr || size == 0 || size >= size_limit)
        return contract_fail(dst, "(dest) != NULL && (size) > 0", func);
    return 0;
}

// src_len bounds the quoted head: an exact-length source need not hold a NUL.
void log_overflow(size_t size, size_t need, const char *src, ssize_t src_len, const char *func) {
    // When src_len is known, hsize is at most src_len + 1, so str_get_head reads no more than
    // src_len bytes of the source. A src_len of 5 gives an hsize of 6.
    char head[32];
    size_t hsize = sizeof(head);
    if (src_len >= 0 && (size_t)src_len + 1 < hsize) hsize = (size_t)src_len + 1;
    str_get_head(src, head, hsize);
    log2_print(nullptr, LOG2_ERR, "pal", __FILE__, __LINE__, func,
               "buf_size=%u need_size=%u head=[%s]\n", (unsigned)size, (unsigned)need, head);
    pl_dump_stack();
}

} // namespace

// Copies at most blen - 1 characters, then removes CR and LF in place so the logged head stays on
// one line. "ab\ncd" becomes "abcd".
char *str_get_head(const char *info, char *buf, size_t blen) noexcept {
    pl_assert_msg(info != nullptr, "info!=NULL");
    pl_assert_msg(buf != nullptr, "buf!=NULL");
    pl_assert_msg(blen > 0, "blen>0");
    size_t i = 0;
    for (; i + 1 < blen && info[i]; i++)
        buf[i] = info[i];
    buf[i] = 0;
    size_t w = 0;
    for (size_t r = 0; buf[r]; r++)
        if (buf[r] != '\r' && buf[r] != '\n') buf[w++] = buf[r];
    buf[w] = 0;
    return buf;
}

// Copying a buffer onto itself succeeds at once, before any check. If the loops below run through
// size bytes without ending, the text does not fit. With size 4 and src "abcdef", the truncating
// form leaves "abc" and returns 0. The strict form logs a need of 7, leaves "" and returns ERANGE.
int str_safecopy_imp(char *dst, size_t size, const char *src, ssize_t len, bool strict) noexcept {
    if (dst == src) return 0;
    if (int rc = check_dst(dst, size, __func__)) return rc;
    if (src == nullptr) {
        dst[0] = 0;
        return contract_fail(dst, "(src) != NULL", __func__);
    }
    if (len < 0) {
        for (size_t i = 0; i < size; i++)
            if ((dst[i] = src[i]) == 0) return 0;
    } else {
        for (size_t i = 0; i < size; i++) {
            if (i == (size_t)len) {
                dst[i] = 0;
                return 0;
            }
            dst[i] = src[i];
        }
    }
    if (!strict) {
        dst[size - 1] = 0;
        return 0;
    }
    size_t need = (len < 0 ? strlen(src) : (size_t)len) + 1;
    // Overlapping buffers: log before the destination is cleared.
    log_overflow(size, need, src, len, __func__);
    dst[0] = 0;
    errno = ERANGE;
    return ERANGE;
}

// The existing text must end inside size bytes, so room is at least 1.
int str_safecat_imp(char *dst, size_t size, const char *src, ssize_t len, bool strict) noexcept {
    if (int rc = check_dst(dst, size, __func__)) return rc;
    if (src == nullptr) {
        dst[0] = 0;
        return contract_fail(dst, "(src) != NULL", __func__);
    }
    const char *end = static_cast<const char *>(memchr(dst, 0, size));
    if (!end) {
        dst[0] = 0;
        return contract_fail(dst, "String is not null terminated", __func__);
    }
    size_t k = (size_t)(end - dst);
    size_t room = size - k;
    char *d = dst + k;
    if (len < 0) {
        // If src has no NUL within room bytes, the copy is left unterminated; the branch below
        // either cuts it at size - 1 or clears it.
        for (size_t i = 0; i < room; i++)
            if ((d[i] = src[i]) == 0) return 0;
    } else {
        size_t i = 0;
        // Keeping room - i > 1 saves the last byte for the NUL. With size 8, dst "abc" and len 10,
        // four bytes are copied; since i is 4 and not 10, this counts as overflow.
        for (; i < (size_t)len && room - i > 1; i++)
            d[i] = src[i];
        d[i] = 0;
        if (i == (size_t)len) return 0;
    }
    if (!strict) {
        dst[size - 1] = 0;
        return 0;
    }
    size_t need = k + (len < 0 ? strlen(src) : (size_t)len) + 1;
    log_overflow(size, need, src, len, __func__);
    dst[0] = 0;
    errno = ERANGE;
    return ERANGE;
}

// Works on a copy of ap, so the caller's va_list is left as it was. On success, errno is put back.
// On overflow, the truncating form returns the size - 1 characters kept. The strict form clears
// dst and returns the full length, which is at least size. With size 4 and output "hello", these
// give "hel" with 3 and "" with 5.
int str_vsprintf_s_imp(char *dst, size_t size, const char *fmt, va_list ap, bool strict) noexcept {
    if (int rc = check_dst(dst, size, __func__)) return -rc;
    int saved = errno;
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(dst, size, fmt, ap2);
    va_end(ap2);
    if (n < 0) {
        int eno = errno;
        dst[0] = 0;
        log2_print(nullptr, LOG2_ERR, "pal", __FILE__, __LINE__, __func__,
                   "buf_size=%u fmt=[%s] eno=[%d] [%s]\n", (unsigned)size, fmt, eno, strerror(eno));
        pl_dump_stack();
        return n;
    }
    errno = saved;
    if ((size_t)n < size) return n;
    if (!strict) {
        dst[size - 1] = 0;
        return (int)size - 1;
    }
    dst[0] = 0;
    log2_print(nullptr, LOG2_ERR, "pal", __FILE__, __LINE__, __func__,
               "buf_size=%u need_size=%u fmt=[%s]\n", (unsigned)size, (unsigned)n + 1, fmt);
    pl_dump_stack();
    return n;
}

// A destination without a NUL within size returns -1. Otherwise the format writes after the
// existing text, so a strict overflow clears only the appended part and keeps the earlier text.
// The return is then len + n.
int strcat_vprintf(char *dst, size_t size, const char *fmt, va_list ap, bool strict) noexcept {
    if (int rc = check_dst(dst, size, __func__)) return -rc;
    size_t len = strnlen(dst, size);
    if (len >= size) return -1;
    int n = str_vsprintf_s_imp(dst + len, size - len, fmt, ap, strict);
    // A failed format stays a failure rather than looking like a length.
    return n < 0 ? n : (int)len + n;
}

int str_safecopy(char *dst, size_t size, const char *src) noexcept {
    return str_safecopy_imp(dst, size, src, -1, true);
}
int str_safecopy2(char *dst, size_t size, const char *src) noexcept {
    return str_safecopy_imp(dst, size, src, -1, false);
}
int str_safecopyn(char *dst, size_t size, const char *src, size_t len) noexcept {
    return str_safecopy_imp(dst, size, src, (ssize_t)len, true);
}
// Unlike the other copies, the log shows only sizes and never the text. memmove allows the two
// buffers to overlap.
int str_safecopy_secret(char *dst, size_t size, const char *src) noexcept {
    if (dst == src) return 0;
    if (int rc = check_dst(dst, size, __func__)) return rc;
    if (src == nullptr) {
        dst[0] = 0;
        return contract_fail(dst, "(src) != NULL", __func__);
    }
    size_t n = strnlen(src, size);
    if (n < size) {
        memmove(dst, src, n + 1);
        return 0;
    }
    log2_print(nullptr, LOG2_ERR, "pal", __FILE__, __LINE__, __func__, "buf_size=%u need_size=%u\n",
               (unsigned)size, (unsigned)(strlen(src) + 1));
    pl_dump_stack();
    dst[0] = 0;
    errno = ERANGE;
    return ERANGE;
}

// Returns the length of the possibly cut copy: size 4 and "hello" give 3.
size_t str_safecopy_len(char *dst, const char *src, size_t size) noexcept {
    str_safecopy2(dst, size, src);
    return strlen(dst);
}
int str_safecat(char *dst, size_t size, const char *src) noexcept {
    return str_safecat_imp(dst, size, src, -1, true);
}
int str_safecat2(char *dst, size_t size, const char *src) noexcept {
    return str_safecat_imp(dst, size, src, -1, false);
}
int str_safecatn(char *dst, size_t size, const char *src, size_t len) noexcept {
    return str_safecat_imp(dst, size, src, (ssize_t)len, true);
}
// An appended NUL character adds nothing.
int str_safecat_chr(char *dst, size_t size, char ch) noexcept {
    char s[2] = {ch, 0};
    return str_safecat(dst, size, s);
}
int str_vsprintf_s(char *dst, size_t size, const char *fmt, va_list ap) noexcept {
    return str_vsprintf_s_imp(dst, size, fmt, ap, true);
}
int str_vsprintf_s2(char *dst, size_t size, const char *fmt, va_list ap) noexcept {
    return str_vsprintf_s_imp(dst, size, fmt, ap, false);
}

// va_start names fmt, so this works only in functions whose last named parameter is fmt.
#define KT_VA_FORWARD(call)                                                                        \
    va_list ap;                                                                                    \
    va_start(ap, fmt);                                                                             \
    int n = call;                                                                                  \
    va_end(ap);                                                                                    \
    return n

int str_sprintf_s(char *dst, size_t size, const char *fmt, ...) noexcept {
    KT_VA_FORWARD(str_vsprintf_s_imp(dst, size, fmt, ap, true));
}
int str_sprintf_s2(char *dst, size_t size, const char *fmt, ...) noexcept {
    KT_VA_FORWARD(str_vsprintf_s_imp(dst, size, fmt, ap, false));
}
// Returns the total length of dst after appending, or a negative value on failure.
int strcat_printf(char *dst, size_t size, const char *fmt, ...) noexcept {
    KT_VA_FORWARD(strcat_vprintf(dst, size, fmt, ap, true));
}
int strcat_printf2(char *dst, size_t size, const char *fmt, ...) noexcept {
    KT_VA_FORWARD(strcat_vprintf(dst, size, fmt, ap, false));
}

#undef KT_VA_FORWARD
