// The text builder: growth into a new block with the old one wiped, appends and formatted
// appends, and detaching the text.

#include "libpal/string/str_buf.h"

#include <cstring>
#include <strings.h>

#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/string/str_replace.h"

namespace {

constexpr uint32_t initial_capacity = 4096;

// Grows to hold need bytes (text and NUL). The old block is copied and wiped rather than
// reallocated, so no copy of the text is left behind in freed memory.
int grow(str_buf *b, size_t need) {
    if (need <= b->capacity) return 0;
    uint64_t cap = b->capacity ? b->capacity : initial_capacity;
    // Four times below 64 KiB, twice from there on, until the capacity exceeds the need.
    while (cap <= need)
        cap *= cap < 65536 ? 4 : 2;
    if (cap > UINT32_MAX) {
        log_err("pal", "size=%zu error: text too long\n", need);
        return -1;
    }
    char *text = static_cast<char *>(os_malloc0((size_t)cap));
    if (!text) return -1;
    if (b->text) {
        memcpy(text, b->text, b->len);
        explicit_bzero(b->text, b->len);
        os_free(b->text);
    }
    b->text = text;
    b->capacity = (uint32_t)cap;
    return 0;
}

} // namespace

str_buf *str_buf_new() noexcept {
    auto *b = static_cast<str_buf *>(os_malloc0(sizeof(str_buf)));
    if (!b) return nullptr;
    b->text = static_cast<char *>(os_malloc0(initial_capacity));
    if (!b->text) {
        os_free(b);
        return nullptr;
    }
    b->capacity = initial_capacity;
    return b;
}

int str_buf_free(str_buf *b) noexcept {
    if (!b) return 0;
    os_free(b->text);
    os_free(b);
    return 0;
}

int str_buf_free_secure(str_buf *b) noexcept {
    if (!b) return 0;
    if (b->text) explicit_bzero(b->text, b->len);
    return str_buf_free(b);
}

char *str_buf_detach(str_buf *b) noexcept {
    if (!b) return nullptr;
    char *text = b->text;
    if (b->len == 0) {
        os_free(text);
        text = nullptr;
    }
    os_free(b);
    return text;
}

char *str_buf_detach_str(str_buf *b) noexcept {
    char *text = str_buf_detach(b);
    return text ? text : os_strdup_empty();
}

int str_buf_clear(str_buf *b) noexcept {
    if (b->text) memset(b->text, 0, b->len);
    b->len = 0;
    return 0;
}

char *str_buf_data(const str_buf *b) noexcept {
    return b && b->len ? b->text : nullptr;
}

int str_buf_append_mem(str_buf *b, const void *data, size_t len) noexcept {
    if (len == 0) return 0;
    if (!b || !data) return -1;
    // The bytes may come from the builder's own text, which growing moves.
    const char *src = static_cast<const char *>(data);
    bool own = b->text && src >= b->text && src < b->text + b->capacity;
    size_t off = own ? (size_t)(src - b->text) : 0;
    if (grow(b, (size_t)b->len + len + 1) < 0) return -1;
    if (own) src = b->text + off;
    memmove(b->text + b->len, src, len);
    b->len += (uint32_t)len;
    b->text[b->len] = 0;
    return 0;
}

int str_buf_append(str_buf *b, const char *text) noexcept {
    return text ? str_buf_append_mem(b, text, strlen(text)) : 0;
}

int str_buf_append_chr(str_buf *b, char ch) noexcept {
    return str_buf_append_mem(b, &ch, 1);
}

int str_buf_append_chr_once(str_buf *b, char ch) noexcept {
    if (b->len > 0 && b->text[b->len - 1] == ch) return 0;
    return str_buf_append_chr(b, ch);
}

int str_buf_vprintf(str_buf *b, const char *fmt, va_list ap) noexcept {
    char *text = nullptr;
    int n = os_vasprintf(&text, fmt, ap);
    if (n > 0 && str_buf_append_mem(b, text, (size_t)n) < 0) n = -1;
    os_free(text);
    return n;
}

int str_buf_printf(str_buf *b, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    int n = str_buf_vprintf(b, fmt, ap);
    va_end(ap);
    return n;
}

int str_buf_pop(str_buf *b) noexcept {
    int old = (int)b->len;
    if (b->len > 0) b->text[--b->len] = 0;
    return old;
}

int str_buf_cut_tail(str_buf *b, size_t n) noexcept {
    if (n > b->len) n = b->len;
    b->len -= (uint32_t)n;
    memset(b->text + b->len, 0, n);
    return (int)b->len;
}

int str_buf_replace(str_buf *b, const char *from, const char *to) noexcept {
    if (!b || !from || !*from || !to) return -1;
    if (b->len == 0) return 0;
    char *res = str_relace(b->text, from, to);
    if (!res) return -1;
    size_t n = strlen(res);
    str_buf_clear(b);
    int rc = str_buf_append_mem(b, res, n);
    os_free(res);
    return rc;
}
