// The allocation hooks (malloc, realloc and free by default, replaced before threads start)
// and what is built on them: zeroed and aligned blocks, string copies, formatted texts.

#include "libpal/env/os_mem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "libpal/os/pl_assert.h"
#include "liblog/log2.h"

namespace {

// A zero size is raised to one byte, so a successful call always returns a block that can be
// passed to free, never a size-zero result. A failure is logged with a stack dump, and NULL is
// still returned to the caller.
void *default_malloc(size_t size) {
    void *p = malloc(size ? size : 1);
    if (!p) {
        log2_print(nullptr, LOG2_ERR, "pal", __FILE__, __LINE__, __func__,
                   "size=%zu malloc failed\n", size);
        pl_dump_stack();
    }
    return p;
}

// As in default_malloc, a zero size becomes one byte, so this hook never acts as a free. On
// failure the old block is left as it was and NULL is returned.
void *default_realloc(void *old, size_t size) {
    void *p = realloc(old, size ? size : 1);
    if (!p) {
        log2_print(nullptr, LOG2_ERR, "pal", __FILE__, __LINE__, __func__,
                   "ptr=%p size=%zu realloc failed\n", old, size);
        pl_dump_stack();
    }
    return p;
}

void default_free(void *p) {
    free(p);
}

// Replaced only before threads start; read at every call.
pl_malloc_hooks hooks = {default_malloc, default_realloc, default_free};

} // namespace

// The three hooks replace the defaults as one set. A NULL hook fails the assertion, because each
// hook is called with no check for NULL.
void pl_malloc_init(pl_malloc_fn m, pl_realloc_fn r, pl_free_fn f) noexcept {
    pl_assert_msg(m != nullptr, "m!=NULL");
    pl_assert_msg(r != nullptr, "r!=NULL");
    pl_assert_msg(f != nullptr, "f!=NULL");
    hooks = {m, r, f};
}

void *os_malloc(size_t size) noexcept {
    return hooks.malloc_fn(size);
}

// The whole block is zeroed after the malloc hook returns, so a replacement hook need not zero
// memory itself.
void *os_malloc0(size_t size) noexcept {
    void *p = hooks.malloc_fn(size);
    if (p) memset(p, 0, size);
    return p;
}

void *os_zalloc(size_t size) noexcept {
    return os_malloc0(size);
}

void *os_calloc(size_t n, size_t size) noexcept {
    size_t total;
    // The product is checked before allocating. For example, on 64-bit, n = 2^33 and size = 2^32
    // overflow, so the call sets ENOMEM instead of allocating a wrapped, too-small block.
    if (__builtin_mul_overflow(n, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    return os_malloc0(total);
}

void *os_realloc(void *p, size_t size) noexcept {
    return hooks.realloc_fn(p, size);
}

void *os_realloc0(void *p, size_t size) noexcept {
    // An error is logged on every call. The grown tail is not zeroed; os_realloc_zero does that
    // when given the old size.
    log2_print(nullptr, LOG2_ERR, "pal", __FILE__, __LINE__, __func__,
               "_realloc not support extend mem clear 0");
    return hooks.realloc_fn(p, size);
}

void *os_realloc_zero(void *p, size_t old_size, size_t new_size) noexcept {
    char *n = static_cast<char *>(hooks.realloc_fn(p, new_size));
    // Only the bytes past old_size are cleared. Growing 10 bytes to 16 zeroes offsets 10 to 15,
    // and shrinking clears nothing.
    if (n && new_size > old_size) memset(n + old_size, 0, new_size - old_size);
    return n;
}

void os_free(void *p) noexcept {
    // NULL is filtered here, so a replacement free hook never sees it.
    if (p) hooks.free_fn(p);
}

char *os_strdup(const char *s) noexcept {
    if (!s) return nullptr;
    size_t n = strlen(s) + 1;
    // A length over this bound is only logged with a stack dump. The string is still copied.
    if (n > 0x1ffffff) {
        log2_print(nullptr, LOG2_ERR, "pal", __FILE__, __LINE__, __func__,
                   "len=%zu, str is too long, may invalid", n);
        pl_dump_stack();
    }
    char *d = static_cast<char *>(hooks.malloc_fn(n));
    if (d) memcpy(d, s, n);
    return d;
}

char *os_strdup_empty() noexcept {
    return os_strdup("");
}

void *os_memdup(const void *data, size_t n) noexcept {
    void *d = hooks.malloc_fn(n);
    // With n = 0 the hook still gets size 0, and the default hook turns that into one byte. memcpy
    // is skipped, so data may be NULL when n is 0.
    if (d && n) memcpy(d, data, n);
    return d;
}

size_t os_strnlen(const char *s, size_t n) noexcept {
    return s ? strnlen(s, n) : 0;
}

char *os_strndup(const char *s, size_t n) noexcept {
    if (!s) return nullptr;
    // At most n bytes are copied, stopping at the first NUL. For example, "hello" with n = 3 gives
    // "hel" plus a terminator.
    size_t len = strnlen(s, n);
    char *d = static_cast<char *>(hooks.malloc_fn(len + 1));
    if (!d) return nullptr;
    memcpy(d, s, len);
    d[len] = 0;
    return d;
}

int os_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) noexcept {
    return vsnprintf(buf, size, fmt, ap);
}

int os_vasprintf_imp(char **out, const char *fmt, va_list ap, os_alloc_cb alloc,
                     void *user) noexcept {
    *out = nullptr;
    va_list ap2;
    // A va_list can be consumed only once. The first pass measures the length on a copy, and the
    // second pass formats on a fresh copy, so ap itself stays unread.
    va_copy(ap2, ap);
    int len = vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    if (len < 0) {
        log2_print(nullptr, LOG2_ERR, "pal", __FILE__, __LINE__, __func__,
                   "fmt=[%s] vsnprintf failed\n", fmt);
        pl_dump_stack();
        return -1;
    }
    char *p =
        static_cast<char *>(alloc ? alloc(user, (size_t)len + 1) : os_malloc((size_t)len + 1));
    if (!p) return -1;
    va_copy(ap2, ap);
    int n = vsnprintf(p, (size_t)len + 1, fmt, ap2);
    va_end(ap2);
    if (n < 0) {
        log2_print(nullptr, LOG2_ERR, "pal", __FILE__, __LINE__, __func__,
                   "fmt=[%s] vsnprintf failed\n", fmt);
        pl_dump_stack();
        os_free(p);
        return -1;
    }
    *out = p;
    // The result is the length without the terminator. On any failure the result is -1 and *out
    // stays NULL, since it was cleared first.
    return n;
}

int os_vasprintf(char **out, const char *fmt, va_list ap) noexcept {
    return os_vasprintf_imp(out, fmt, ap, nullptr, nullptr);
}

int os_vasprintf_raw(char **out, const char *fmt, va_list ap) noexcept {
    return os_vasprintf_imp(
        out, fmt, ap, [](void *, size_t n) { return hooks.malloc_fn(n); }, nullptr);
}

int os_asprintf(char **out, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    int n = os_vasprintf(out, fmt, ap);
    va_end(ap);
    return n;
}

void *os_malloc_align(size_t size, size_t align) noexcept {
    // The alignment is at least that of a pointer, so the slot before the result is aligned too.
    if (align < alignof(void *)) align = alignof(void *);
    // Once raised to at least pointer alignment, align can no longer be 0. Only powers of two pass
    // this test.
    if (align & (align - 1)) {
        errno = EINVAL;
        return nullptr;
    }
    size_t total;
    if (__builtin_add_overflow(size, align + sizeof(void *), &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    char *raw = static_cast<char *>(os_malloc(total));
    if (!raw) return nullptr;
    // Example with align 16 and raw 0x1008: (0x1008 + 8 + 15) & ~15 = 0x1020. The word at 0x1018
    // holds raw. The 24 spare bytes are exactly align + sizeof(void *), so size bytes always fit
    // after a.
    uintptr_t a = ((uintptr_t)raw + sizeof(void *) + align - 1) & ~(uintptr_t)(align - 1);
    reinterpret_cast<void **>(a)[-1] = raw;
    return reinterpret_cast<void *>(a);
}

void *os_malloc0_align(size_t size, size_t align) noexcept {
    void *p = os_malloc_align(size, align);
    if (p) memset(p, 0, size);
    return p;
}

void os_free_align(void *p) noexcept {
    // The raw pointer comes from the word before p, so only blocks from os_malloc_align and
    // os_malloc0_align may be passed here.
    if (p) os_free(static_cast<void **>(p)[-1]);
}

void *os_pages_alloc(size_t size) noexcept {
    // mmap rejects length 0. It also reports failure as MAP_FAILED rather than NULL, which is
    // mapped to NULL below.
    if (size == 0) return nullptr;
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void os_pages_free(void *p, size_t size) noexcept {
    if (p) munmap(p, size);
}
