// The string vector: growth, pushing copied or borrowed strings, lookups and sorting, and the
// split routines (by separators, whole separator strings, quoted fields) that fill it.

#include "libpal/string/str_vector.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <strings.h>

#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/pl_assert.h"

namespace {

// Equality used by find, remove and uniq. It ignores case only when the vector has
// STR_VECTOR_NOCASE.
bool same(const str_vector *v, const char *a, const char *b) {
    return (v->flags & STR_VECTOR_NOCASE) ? strcasecmp(a, b) == 0 : strcmp(a, b) == 0;
}

// Empties the vector but keeps the item array and the text area for reuse. Items are freed only
// under STR_VECTOR_OWN; borrowed ones are just dropped. Writing NULL into slot 0 leaves an
// already-allocated array reading as an empty NULL-terminated list.
void free_items(str_vector *v) {
    if (v->flags & STR_VECTOR_OWN)
        for (uint32_t i = 0; i < v->count; i++)
            os_free(v->items[i]);
    v->count = 0;
    if (v->items) v->items[0] = nullptr;
}

int grow_to(str_vector *v, uint32_t cap) {
    // On failure the old array and capacity stay as they were, so the caller's items are not lost.
    auto *p = static_cast<char **>(os_realloc(v->items, (size_t)cap * sizeof(char *)));
    if (!p) return -1;
    v->items = p;
    v->capacity = cap;
    return 0;
}

// Capacity 0 becomes 64; below 65536 slots it is multiplied by 4, from there by 2.
int grow(str_vector *v) {
    // Worked growth: 0 becomes 64, 64 becomes 256, 16384 becomes 65536, and 65536 becomes 131072.
    uint32_t cap = v->capacity == 0 ? 64 : v->capacity < 65536 ? v->capacity * 4 : v->capacity * 2;
    // Catches 32-bit wrap-around. For example, 0x80000000 * 2 gives 0, so growth fails instead of
    // shrinking the array.
    if (cap <= v->capacity) return -1;
    return grow_to(v, cap);
}

// Takes a private copy of text, reusing the vector's text area when it is large enough and
// the text does not live inside it.
char *private_copy(str_vector *v, const char *text) {
    size_t len = strlen(text);
    // text_size is 32 bits, so a text whose block would not fit is refused.
    if (len + 1 > UINT32_MAX) return nullptr;
    // A text inside the current area (for example, a field from the previous split) would overlap
    // its own destination if copied there, so it always gets a new block.
    bool inside = v->text && text >= v->text && text < v->text + v->text_size;
    if (v->text && !inside && v->text_size >= len + 1) {
        memcpy(v->text, text, len + 1);
        return v->text;
    }
    char *p = static_cast<char *>(os_malloc(len + 1));
    if (!p) return nullptr;
    memcpy(p, text, len + 1);
    // The old area is freed only after the copy, because text may point into it.
    os_free(v->text);
    v->text = p;
    v->text_size = (uint32_t)(len + 1);
    return p;
}

// Splits s in place into fields pushed onto v (which the caller has emptied).
int split_fields(char *s, const char *seps, bool whole_sep, uint32_t n, str_vector *v) {
    size_t slen = whole_sep ? strlen(seps) : 0;
    uint32_t fields = 0;
    char *p = s;
    for (;;) {
        // n caps the item count. With n = 3, two fields are cut and the rest goes whole into the
        // third. With n = 1, nothing is cut.
        if (n != 0 && fields + 1 >= n) break; // the rest becomes the last item
        char *hit = nullptr;
        size_t skip = 0;
        // Empty seps cut nothing, so the whole text becomes one item.
        if (*seps) {
            if (whole_sep) {
                hit = strstr(p, seps);
                skip = slen;
            } else {
                hit = p + strcspn(p, seps);
                // strcspn stops at the terminator when no separator remains, so that position
                // means there is no further cut.
                if (*hit == '\0') hit = nullptr;
                skip = 1;
            }
        }
        if (!hit) break;
        *hit = '\0';
        // On a failed push, the items already pushed stay in the vector.
        if (str_vector_push_back(v, p) != 0) return -1;
        fields++;
        // Moves past the separator. Adjacent separators give empty fields, so "a,,b" yields "a",
        // "" and "b".
        p = hit + skip;
    }
    // The last field is always pushed, even when empty; push_back may still drop it under
    // SKIP_EMPTY or UNIQUE.
    if (str_vector_push_back(v, p) != 0) return -1;
    return str_vector_null_term(v);
}

bool is_quote(const char *quotes, char c) {
    // The NUL test is needed because strchr finds the terminator itself for '\0'.
    return c != '\0' && strchr(quotes, c) != nullptr;
}

} // namespace

str_vector *str_vector_init(str_vector *v, uint32_t flags) noexcept {
    chk_assert(v != nullptr, nullptr);
    // Zeroing leaves heap_owned 0, so str_vector_free releases the contents but not the caller's
    // record.
    memset(v, 0, sizeof(*v));
    v->flags = flags;
    return v;
}

str_vector *str_vector_new(uint32_t flags) noexcept {
    auto *v = static_cast<str_vector *>(os_malloc0(sizeof(str_vector)));
    if (!v) return nullptr;
    v->flags = flags;
    // Marks the record as heap-allocated, so str_vector_free also releases it.
    v->heap_owned = 1;
    return v;
}

void str_vector_clear(str_vector *v) noexcept {
    if (!v) return;
    // Keeps the item array and capacity; only str_vector_exit gives them back.
    free_items(v);
    os_free(v->text);
    v->text = nullptr;
    v->text_size = 0;
}

void str_vector_exit(str_vector *v) noexcept {
    if (!v) return;
    str_vector_clear(v);
    os_free(v->items);
    v->items = nullptr;
    v->capacity = 0;
}

void str_vector_free(str_vector *v) noexcept {
    if (!v) return;
    str_vector_exit(v);
    if (v->heap_owned) os_free(v);
}

int str_vector_push_back(str_vector *v, const char *s) noexcept {
    chk_assert(v != nullptr, -1);
    chk_assert_msg(s != nullptr, "str!=NULL", -1);
    // Empty strings are checked before any growth, so they cost nothing under SKIP_EMPTY.
    if ((v->flags & STR_VECTOR_SKIP_EMPTY) && *s == '\0') return 0;
    if (v->count >= v->capacity && grow(v) != 0) return -1;
    // A duplicate is reported as success (0), not as an error.
    if ((v->flags & STR_VECTOR_UNIQUE) && str_vector_find(v, s) >= 0) return 0;
    // Without STR_VECTOR_OWN the vector stores the caller's pointer, so s must outlive its use in
    // the vector.
    char *item = const_cast<char *>(s);
    if (v->flags & STR_VECTOR_OWN) {
        item = os_strdup(s);
        if (!item) return -1;
    }
    // No NULL is written past the new last item; the slot after it may hold an old pointer until
    // str_vector_null_term runs.
    v->items[v->count++] = item;
    return 0;
}

// Linear scan returning the first matching index. It honours NOCASE, whereas
// str_vector_find_nocase below ignores case whatever the flags.
int str_vector_find(const str_vector *v, const char *s) noexcept {
    if (!v || !s) return -1;
    for (uint32_t i = 0; i < v->count; i++)
        if (same(v, v->items[i], s)) return (int)i;
    return -1;
}

int str_vector_find_nocase(const str_vector *v, const char *s) noexcept {
    if (!v || !s) return -1;
    for (uint32_t i = 0; i < v->count; i++)
        if (strcasecmp(v->items[i], s) == 0) return (int)i;
    return -1;
}

int str_vector_remove(str_vector *v, const char *s) noexcept {
    if (!v || !s) return -1;
    // s may be one of the owned items that is about to be freed.
    std::string key(s);
    s = key.c_str();
    uint32_t out = 0;
    bool removed = false;
    // Removes every equal item, not just the first, and compacts the survivors in their original
    // order.
    for (uint32_t i = 0; i < v->count; i++) {
        if (same(v, v->items[i], s)) {
            if (v->flags & STR_VECTOR_OWN) os_free(v->items[i]);
            removed = true;
            continue;
        }
        v->items[out++] = v->items[i];
    }
    // The terminator is rewritten only when something was removed and a slot remains.
    if (removed && out < v->capacity) v->items[out] = nullptr;
    v->count = out;
    return removed ? 0 : -1;
}

void str_vector_sort(str_vector *v) noexcept {
    if (!v || v->count < 2) return;
    bool nocase = v->flags & STR_VECTOR_NOCASE;
    // stable_sort keeps items that compare equal in their previous order, for example "A" and "a"
    // under NOCASE.
    std::stable_sort(v->items, v->items + v->count, [nocase](const char *a, const char *b) {
        return (nocase ? strcasecmp(a, b) : strcmp(a, b)) < 0;
    });
}

// Keeps the first item of each run of equal items after sorting. For example, "b","a","b" becomes
// "a","b". Under OWN the dropped duplicates are freed.
void str_vector_uniq(str_vector *v) noexcept {
    if (!v || v->count < 2) return;
    str_vector_sort(v);
    uint32_t out = 1;
    for (uint32_t i = 1; i < v->count; i++) {
        if (same(v, v->items[out - 1], v->items[i])) {
            if (v->flags & STR_VECTOR_OWN) os_free(v->items[i]);
            continue;
        }
        v->items[out++] = v->items[i];
    }
    if (out < v->capacity) v->items[out] = nullptr;
    v->count = out;
}

char **str_vector_to_argv(const str_vector *v) noexcept {
    if (!v) return nullptr;
    // The calloc of count + 1 slots provides the final NULL, so an empty vector yields an array
    // holding only NULL.
    auto **argv = static_cast<char **>(os_calloc((size_t)v->count + 1, sizeof(char *)));
    if (!argv) return nullptr;
    for (uint32_t i = 0; i < v->count; i++) {
        argv[i] = os_strdup(v->items[i]);
        // On a failed copy, every copy made so far and the array are freed, and the result is
        // NULL.
        if (!argv[i]) {
            for (uint32_t k = 0; k < i; k++)
                os_free(argv[k]);
            os_free(argv);
            return nullptr;
        }
    }
    return argv;
}

int str_vector_null_term(str_vector *v) noexcept {
    chk_assert(v != nullptr, -1);
    if (v->count >= v->capacity) {
        // Grows by doubling from 16, which is separate from push_back's growth rule, just to make
        // room for the terminator slot.
        uint32_t cap = v->capacity == 0 ? 16 : v->capacity * 2;
        if (cap <= v->capacity || grow_to(v, cap) != 0) return -1;
    }
    v->items[v->count] = nullptr;
    return 0;
}

int str_vector_split_copy(const char *text, const char *seps, bool whole_sep, uint32_t n,
                          str_vector *v) noexcept {
    chk_assert(v != nullptr, -1);
    if (!text || !seps) return -1;
    // Copy before the old items go: text may be one of them.
    char *s = private_copy(v, text);
    if (!s) return -1;
    free_items(v);
    // Items point into the vector's text area unless OWN makes separate copies of them.
    return split_fields(s, seps, whole_sep, n, v);
}

int str_vector_split(const char *text, const char *seps, str_vector *v) noexcept {
    return str_vector_split_copy(text, seps, false, 0, v);
}

int str_vector_split_max(const char *text, const char *seps, uint32_t n, str_vector *v) noexcept {
    return str_vector_split_copy(text, seps, false, n, v);
}

int str_vector_split_n(char *text, const char *seps, uint32_t n, str_vector *v) noexcept {
    chk_assert(v != nullptr, -1);
    if (!text || !seps) return -1;
    // The vector's text area is untouched; items point into the caller's buffer, which now holds
    // NUL bytes at the cuts.
    free_items(v);
    return split_fields(text, seps, false, n, v);
}

int str_vector_split_inplace(char *text, const char *seps, str_vector *v) noexcept {
    return str_vector_split_n(text, seps, 0, v);
}

int str_split_escape(const char *text, const char *seps, const char *quotes,
                     str_vector *v) noexcept {
    chk_assert(v != nullptr, -1);
    if (!text || !seps) return -1;
    // A fresh copy, taken before the old items and text go: text may be one of them.
    size_t len = strlen(text);
    if (len + 1 > UINT32_MAX) return -1;
    // Unlike str_vector_split_copy, this always takes a fresh block and never reuses the text
    // area.
    char *s = static_cast<char *>(os_memdup(text, len + 1));
    if (!s) return -1;
    free_items(v);
    os_free(v->text);
    v->text = s;
    v->text_size = (uint32_t)(len + 1);

    size_t nquotes = 0;
    if (quotes && *quotes)
        for (const char *p = s; *p; p++)
            nquotes += is_quote(quotes, *p);
    // An odd total of quote characters fails. By then the old items have already been dropped, so
    // the vector is left empty.
    if (nquotes % 2) {
        log_err("pal", "syntax error\n");
        return -1;
    }
    // Without quotes this behaves like str_vector_split, trailing empty field included.
    if (nquotes == 0) return split_fields(s, seps, false, 0, v);

    auto add_field = [&](char *f) {
        size_t flen = strlen(f);
        // Strips one enclosing pair only when a field starts and ends with the same quote
        // character. So "a b" in quotes becomes a b, while x'y z' keeps its quotes.
        if (flen > 1 && is_quote(quotes, f[0]) && f[flen - 1] == f[0]) {
            f[flen - 1] = '\0';
            f++;
        }
        return str_vector_push_back(v, f);
    };
    bool inside = false;
    size_t open_at = 0;
    char *field = s;
    for (size_t i = 0; s[i]; i++) {
        char c = s[i];
        if (is_quote(quotes, c)) {
            // A quote right after another one inside quotes ('it''s') keeps the state.
            if (inside && i > 0 && i - 1 != open_at && is_quote(quotes, s[i - 1])) continue;
            inside = !inside;
            if (inside) open_at = i;
            continue;
        }
        if (!inside && strchr(seps, c)) {
            s[i] = '\0';
            if (add_field(field) != 0) return -1;
            field = s + i + 1;
        }
    }
    // The last field is added only when non-empty, so with quoting, a text ending in a separator
    // gives no trailing empty item.
    if (*field && add_field(field) != 0) return -1;
    return str_vector_null_term(v);
}

int str_vector_from_zz(const char *zz, int32_t len, str_vector *v) noexcept {
    chk_assert(v != nullptr, -1);
    free_items(v);
    if (!zz) return str_vector_null_term(v);
    // A negative len means no bound: reading stops at the empty string that ends the list.
    size_t limit = len < 0 ? SIZE_MAX : (size_t)len;
    size_t pos = 0;
    while (pos < limit && zz[pos] != '\0') {
        size_t n = len < 0 ? strlen(zz + pos) : strnlen(zz + pos, limit - pos);
        // A final string that is not terminated within len bytes is dropped. With "a\0b" and len
        // 3, only "a" is added.
        if (pos + n >= limit) break; // the string is not terminated within len bytes
        // Without OWN the items point into zz itself.
        if (str_vector_push_back(v, zz + pos) != 0) return -1;
        pos += n + 1;
    }
    if (str_vector_null_term(v) != 0) return -1;
    return 0;
}

int32_t str_split_zz(const char *zz, char **array, uint32_t max, uint32_t *total) noexcept {
    pl_assert_msg(zz != nullptr, "str!=NULL");
    uint32_t n = 0;
    size_t pos = 0;
    while (zz[pos] != '\0') {
        if (n >= max) {
            log2_print(nullptr, LOG2_ERR, "pal", __FILE__, __LINE__, __func__,
                       "[%s] error: more '0' sep, max_sep=%d\n", zz, (int)max);
            pl_dump_stack();
            return -1;
        }
        // A NULL array only counts the strings. Stored pointers point into zz.
        if (array) array[n] = const_cast<char *>(zz + pos);
        n++;
        pos += strlen(zz + pos) + 1;
    }
    // total counts every byte including the final empty terminator: "a\0b\0\0" gives 2 strings and
    // total 5, while "\0" gives 0 and 1.
    if (total) *total = (uint32_t)(pos + 1);
    return (int32_t)n;
}

char *str_zz_dup(const char *zz, uint32_t max) noexcept {
    if (!zz) return nullptr;
    uint32_t total = 0;
    // More than max strings fails, so no copy is made.
    if (str_split_zz(zz, nullptr, max, &total) < 0) return nullptr;
    return static_cast<char *>(os_memdup(zz, total));
}

int32_t str_zz_end(const char *zz, uint32_t len) noexcept {
    if (!zz) return -1;
    // A len of 0 means a 65536-byte search window.
    if (len == 0) len = 65536;
    for (uint32_t i = 0; i + 1 < len; i++) {
        // Returns the index of the first NUL of the double-NUL pair. "a\0b\0\0" gives 3 and "\0\0"
        // gives 0.
        if (zz[i] == '\0' && zz[i + 1] == '\0') return (int32_t)i;
    }
    return -1;
}

char *str_token(char **cursor, const char *sep) noexcept {
    // An empty sep is refused, since strstr would match at the start.
    if (!cursor || !*cursor || !sep || !*sep) return nullptr;
    char *text = *cursor;
    char *hit = strstr(text, sep);
    if (hit) {
        *hit = '\0';
        *cursor = hit + strlen(sep);
    } else {
        *cursor = nullptr;
    }
    return text;
}

// Cuts at any character of seps and joins the fields with the whole seps text. With
// single-character seps the text comes back unchanged. With seps " ," and "a b", the result is
// "a", then " ,", and the 3-byte limit ends it as "a ,".
int str_rejoin(char *text, const char *seps) noexcept {
    if (!text || !seps) return -1;
    size_t len = strlen(text);
    // An empty text or empty seps leaves text as it is.
    if (len == 0 || !*seps) return 0;
    char *copy = os_strdup(text);
    if (!copy) return -1;
    size_t sep_len = strlen(seps);
    size_t out = 0;
    char *p = copy;
    bool first = true;
    // Fields are written back joined by the whole seps text, never past the former length.
    for (;;) {
        char *hit = p + strcspn(p, seps);
        bool last = *hit == '\0';
        *hit = '\0';
        if (!first) {
            size_t n = std::min(sep_len, len - out);
            memcpy(text + out, seps, n);
            out += n;
        }
        size_t flen = strlen(p);
        size_t n = std::min(flen, len - out);
        memcpy(text + out, p, n);
        out += n;
        first = false;
        if (last || out >= len) break;
        p = hit + 1;
    }
    text[out] = '\0';
    os_free(copy);
    return 0;
}
