// Text search with or without case, whole-word search, prefix and suffix tests, membership in
// a separated list, character class tests and small copies.

#include "libpal/string/str_tool.h"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_safe.h"

namespace {

// Maps only 'A'-'Z', so bytes of 0x80 and above compare exactly whatever the locale says.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

// The locale's mappings; <cctype> needs the byte as unsigned char.
int loc_lower(char c) {
    return tolower((unsigned char)c);
}
bool loc_alnum(char c) {
    return isalnum((unsigned char)c) != 0;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A byte counts as part of a word when it is alphanumeric in the current locale or is '_'.
bool word_char(char c) {
    return loc_alnum(c) || c == '_';
}

// Whole-word search with the given matcher (strstr or str_istr).
template <typename Find> char *find_word(const char *text, const char *word, Find find) {
    // An empty word has no whole-word position, so it gives NULL rather than the start of text.
    if (!text || !word || !*word) return nullptr;
    size_t n = strlen(word);
    // After a rejected hit the search resumes one byte later. Example: "a_cat cat" with "cat". The
    // hit at offset 2 follows '_' and is skipped. The hit at offset 6 follows a space and ends at
    // the NUL, so it is returned.
    for (const char *p = text; (p = find(p, word)) != nullptr; p++) {
        bool before_ok = p == text || !word_char(p[-1]);
        // p[n] is always readable, because the matched word ends no later than the text's NUL.
        bool after_ok = p[n] == 0 || !word_char(p[n]);
        if (before_ok && after_ok) return const_cast<char *>(p);
    }
    return nullptr;
}

template <typename Eq> int in_list(const char *word, const char *list, char sep, Eq eq) {
    if (!word || !list) return -1;
    size_t n = strlen(word);
    // Each item runs to the next sep or to the NUL. Example: "b" in "a,bb,b". The item "a"
    // differs, "bb" fails the length test, and "b" matches, giving 0. An empty item can match an
    // empty word.
    for (const char *p = list;;) {
        const char *end = strchr(p, sep);
        size_t len = end ? (size_t)(end - p) : strlen(p);
        // The length must match first, because strncmp on n bytes alone would accept "b" inside
        // "bb".
        if (len == n && eq(p, word, n)) return 0;
        if (!end) return -1;
        p = end + 1;
    }
}

} // namespace

char *str_istr(const char *text, const char *sub) noexcept {
    const char *pstr = text, *psubstr = sub;
    pl_assert(pstr != NULL);
    pl_assert(psubstr != NULL);
    size_t tn = strlen(text), sn = strlen(sub);
    // An empty sub matches at offset 0, because k reaches sn at once.
    if (tn < sn) return nullptr;
    for (size_t i = 0; i + sn <= tn; i++) {
        size_t k = 0;
        while (k < sn && ascii_lower(text[i + k]) == ascii_lower(sub[k]))
            k++;
        if (k == sn) return const_cast<char *>(text + i);
    }
    return nullptr;
}

char *str_rstr(const char *text, const char *sub) noexcept {
    const char *dst = text, *src = sub;
    pl_assert(dst);
    pl_assert(src);
    size_t tn = strlen(text), sn = strlen(sub);
    if (tn < sn) return nullptr;
    // i starts at tn - sn + 1 and is decremented before use, so offsets tn - sn down to 0 are
    // tried. Example: tn 5, sn 2 tries 3, 2, 1, 0.
    for (size_t i = tn - sn + 1; i-- > 0;)
        if (memcmp(text + i, sub, sn) == 0) return const_cast<char *>(text + i);
    return nullptr;
}

char *str_find_word(const char *text, const char *word) noexcept {
    return find_word(text, word, [](const char *t, const char *w) { return strstr(t, w); });
}

char *str_ifind_word(const char *text, const char *word) noexcept {
    return find_word(text, word,
                     [](const char *t, const char *w) -> const char * { return str_istr(t, w); });
}

char *str_chr_any(const char *text, const char *set) noexcept {
    if (!text || !set) return nullptr;
    // Characters of set are tried in order. A later character found earlier in text loses to an
    // earlier one of set.
    for (const char *s = set; *s; s++)
        if (const char *p = strchr(text, *s)) return const_cast<char *>(p);
    return nullptr;
}

char *str_rpbrk(const char *text, const char *set) noexcept {
    if (!text || !set) return nullptr;
    const char *last = nullptr;
    // The whole text is scanned, and each later match replaces the last one kept.
    for (const char *p = text; *p; p++)
        if (strchr(set, *p)) last = p;
    return const_cast<char *>(last);
}

char *str_chr_nth(const char *text, char ch, size_t n) noexcept {
    if (!text || n == 0) return nullptr;
    for (const char *p = text; *p; p++)
        if (*p == ch && --n == 0) return const_cast<char *>(p);
    return nullptr;
}

size_t str_count_chr(const char *text, char ch) noexcept {
    size_t n = 0;
    // A NULL text counts as empty and gives 0.
    for (const char *p = text; p && *p; p++)
        n += *p == ch;
    return n;
}

size_t str_count_chrs(const char *text, const char *set) noexcept {
    size_t n = 0;
    for (const char *p = text; p && set && *p; p++)
        n += strchr(set, *p) != nullptr;
    return n;
}

const char *str_skip_bom(const char *text) noexcept {
    // Short-circuit order keeps the test inside short texts: a NUL fails a comparison before the
    // next byte is read.
    if (text && (unsigned char)text[0] == 0xEF && (unsigned char)text[1] == 0xBB &&
        (unsigned char)text[2] == 0xBF)
        return text + 3;
    return text;
}

const char *str_skip_to_space(const char *text) noexcept {
    // text must not be NULL. The result points at the NUL when no white space occurs.
    while (*text && !is_space(*text))
        text++;
    return text;
}

bool str_iequal(const char *a, const char *b) noexcept {
    // Two NULLs are equal. One NULL against a string is not.
    if (!a || !b) return a == b;
    for (; *a && *b; a++, b++)
        if (loc_lower(*a) != loc_lower(*b)) return false;
    // Both must end together, so "ab" and "abc" differ.
    return *a == 0 && *b == 0;
}

bool str_starts_with(const char *text, const char *prefix) noexcept {
    if (!text || !prefix) return false;
    // An empty prefix compares zero bytes and is always true.
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool str_istarts_with(const char *text, const char *prefix) noexcept {
    if (!text || !prefix) return false;
    size_t i = 0;
    for (; prefix[i]; i++) {
        if (text[i] == ' ') return false; // the prefix would have to end here
        if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
    }
    return true;
}

bool str_ends_with(const char *text, const char *suffix) noexcept {
    if (!text || !suffix) return false;
    size_t tn = strlen(text), sn = strlen(suffix);
    // The suffix is compared at the very end of text, so "abc" ends with "" and with "bc".
    return tn >= sn && memcmp(text + tn - sn, suffix, sn) == 0;
}

bool str_iends_with(const char *text, const char *suffix) noexcept {
    if (!text || !suffix) return false;
    size_t tn = strlen(text), sn = strlen(suffix);
    if (tn < sn) return false;
    const char *t = text + tn - sn;
    for (size_t i = 0; i < sn; i++) {
        if (t[i] == ' ' || suffix[i] == ' ') return false;
        if (ascii_lower(t[i]) != ascii_lower(suffix[i])) return false;
    }
    return true;
}

bool str_is_quoted(const char *text, char first, char last) noexcept {
    if (!text) return false;
    size_t n = strlen(text);
    // A text of length 1 can never be quoted, even when first equals last and matches it.
    return n > 1 && text[0] == first && text[n - 1] == last;
}

bool str_is_all_chr(const char *text, char ch) noexcept {
    if (!text || !*text) return false;
    for (; *text; text++)
        if (*text != ch) return false;
    return true;
}

bool str_is_class(const char *text, unsigned classes) noexcept {
    if (!text) return false;
    for (; *text; text++) {
        char c = *text;
        // DIGIT and XDIGIT share the 0-9 test. A classes value of 0 rejects every character, so
        // only an empty text passes.
        bool ok =
            ((classes & STR_CLASS_ALPHA) && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) ||
            ((classes & (STR_CLASS_DIGIT | STR_CLASS_XDIGIT)) && c >= '0' && c <= '9') ||
            ((classes & STR_CLASS_XDIGIT) && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!ok) return false;
    }
    return true;
}

int str_in_list(const char *word, const char *list, char sep) noexcept {
    return in_list(word, list, sep,
                   [](const char *p, const char *w, size_t n) { return strncmp(p, w, n) == 0; });
}

int str_in_list_nocase(const char *word, const char *list, char sep) noexcept {
    return in_list(word, list, sep, [](const char *p, const char *w, size_t n) {
        return strncasecmp(p, w, n) == 0;
    });
}

int str_zz_index(const char *zz, const char *s) noexcept {
    if (!zz || !s) return -1;
    int i = 0;
    // Each step skips a string and its NUL, and the empty string stops the scan. Example:
    // "ab\0c\0\0" with "c" gives 1.
    for (const char *p = zz; *p; p += strlen(p) + 1, i++)
        if (strcmp(p, s) == 0) return i;
    return -1;
}

const char *str_ctok(const char *text, const char *seps, char *tok, size_t tsize) noexcept {
    // n is the token length. Example: "key=val" with seps "=" gives n 3 and tok "key", and returns
    // a pointer to '='. With no separator the pointer is at the NUL.
    size_t n = strcspn(text, seps);
    // The token needs n + 1 bytes for its NUL. A tsize of 0 always lands here.
    if (n + 1 > tsize) {
        char head[32];
        str_get_head(text, head, sizeof(head));
        log_err("pal", "need_len=%d req_len=%d head=[%s]\n", (int)(n + 1), (int)tsize, head);
        pl_dump_stack();
        // With tsize 0 there is no byte to clear, so tok is left untouched.
        if (tsize) tok[0] = 0;
        return nullptr;
    }
    memcpy(tok, text, n);
    tok[n] = 0;
    return text + n;
}

char *str_copy_from_mem(char *buf, size_t bsize, const void *data, size_t len) noexcept {
    pl_assert(bsize >= 1);
    if (len >= bsize) {
        log_err("pal", "len >= bsize len=%u bsize=%u\n", (unsigned)len, (unsigned)bsize);
        pl_dump_stack();
        // The copy is cut, not refused. Example: bsize 4 with len 10 copies 3 bytes and the NUL.
        len = bsize - 1;
    }
    if (len) memcpy(buf, data, len);
    buf[len] = 0;
    return buf;
}

char *str_concat_dup(const char *a, const char *b) noexcept {
    if (!a) return nullptr;
    size_t an = strlen(a), bn = b ? strlen(b) : 0;
    // The buffer comes from os_malloc. It holds both texts and one NUL.
    char *s = static_cast<char *>(os_malloc(an + bn + 1));
    if (!s) return nullptr;
    memcpy(s, a, an);
    if (bn) memcpy(s + an, b, bn);
    s[an + bn] = 0;
    return s;
}

char *str_add_chr_dup(const char *s, char ch) noexcept {
    // A zero ch is rejected, since the tail would then be empty and the call would only copy s.
    if (!s || ch == 0) return nullptr;
    char tail[2] = {ch, 0};
    return str_concat_dup(s, tail);
}

char *str_replace_in_quotes(char *text, char quote, char from, char to) noexcept {
    if (!text) return text;
    // Searching resumes after the closing quote, so a closing quote never opens the next span.
    for (char *open = strchr(text, quote); open; open = strchr(open, quote)) {
        char *close = strchr(open + 1, quote);
        if (!close) break; // an unclosed span is left alone
        for (char *p = open + 1; p < close; p++)
            if (*p == from) *p = to;
        open = close + 1;
    }
    return text;
}

int str_cmp_show_dbg(const char *a, const char *b) noexcept {
    if (!a || !b) return 0;
    // b may be shorter than a: past its end it reads as NUL, never beyond.
    bool b_ended = false;
    for (size_t i = 0; a[i]; i++) {
        char cb = b_ended ? 0 : b[i];
        if (cb == 0) b_ended = true;
        if (a[i] != cb) log_err("pal", "off=%u %c=%c\n", (unsigned)i, a[i], cb);
    }
    // The result is always 0. The differences appear only in the log.
    return 0;
}
