// Trimming (blanks, quotes, given characters), case changes, deleting and squeezing
// characters, and wiping a text, all in place.

#include "libpal/string/str_tools.h"

#include <cstring>
#include <string>

#include "libpal/env/os_mem.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_safe.h"

namespace {

// The trimming tools only look at ASCII: a byte of 0x80 or above stops them.
bool tools_ascii_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// b skips matching bytes from the front and e from the back. The survivors are then moved to the
// start.
template <typename Pred> char *trim_if(char *s, Pred pred) {
    if (!s) return s;
    size_t len = strlen(s);
    size_t b = 0;
    // A byte of 0x80 or above ends the scan even when pred would accept it.
    while (b < len && (unsigned char)s[b] < 0x80 && pred((unsigned char)s[b]))
        b++;
    size_t e = len;
    // The test e > b stops the back scan at b, so a text that matches completely ends up empty.
    while (e > b && (unsigned char)s[e - 1] < 0x80 && pred((unsigned char)s[e - 1]))
        e--;
    // The source and target overlap, which is why memmove is used. When b is 0 the text is already
    // in place and only the NUL moves.
    if (b > 0) memmove(s, s + b, e - b);
    s[e - b] = '\0';
    return s;
}

// Unlike trim_if, this has no 0x80 stop: pred decides for every byte.
template <typename Pred> char *rtrim_if(char *s, Pred pred) {
    if (!s) return s;
    size_t e = strlen(s);
    while (e > 0 && pred((unsigned char)s[e - 1]))
        e--;
    s[e] = '\0';
    return s;
}

// Kept bytes are written back over the same buffer. out never passes p, so nothing is overwritten
// before it is read.
template <typename Pred> char *delete_if(char *s, Pred pred) {
    if (!s) return s;
    char *out = s;
    for (char *p = s; *p; p++)
        if (!pred((unsigned char)*p)) *out++ = *p;
    *out = '\0';
    return s;
}

bool in_set(const char *set, unsigned char c) {
    // The NUL is excluded, because strchr would find the set's own terminator.
    return c && set && strchr(set, c) != nullptr;
}

} // namespace

char *str_trim(char *s) noexcept {
    return trim_if(s, tools_ascii_space);
}

char *str_trim_quotes(char *s) noexcept {
    return trim_if(s, [](unsigned char c) { return c == '"' || c == '\''; });
}

char *str_trim_chr(char *s, char ch) noexcept {
    return trim_if(s, [ch](unsigned char c) { return c == (unsigned char)ch; });
}

char *str_rtrim_set(char *s, const char *set) noexcept {
    return rtrim_if(s, [set](unsigned char c) { return in_set(set, c); });
}

char *str_rtrim_blank(char *s) noexcept {
    // Newline and carriage return are not in this set, so line ends survive.
    return str_rtrim_set(s, " \t\v\f");
}

char *str_rtrim_chr(char *s, char ch) noexcept {
    return rtrim_if(s, [ch](unsigned char c) { return c == (unsigned char)ch; });
}

char *str_tolower(char *s) noexcept {
    if (!s) return s;
    for (char *p = s; *p; p++)
        if (*p >= 'A' && *p <= 'Z') *p = (char)(*p - 'A' + 'a');
    return s;
}

char *str_toupper(char *s) noexcept {
    if (!s) return s;
    for (char *p = s; *p; p++)
        if (*p >= 'a' && *p <= 'z') *p = (char)(*p - 'a' + 'A');
    return s;
}

char *str_del_chr(char *s, char ch) noexcept {
    return delete_if(s, [ch](unsigned char c) { return c == (unsigned char)ch; });
}

char *str_del_chrs(char *s, const char *set) noexcept {
    return delete_if(s, [set](unsigned char c) { return in_set(set, c); });
}

char *str_del_set(char *s, const char *set) noexcept {
    return str_del_chrs(s, set);
}

char *str_rdelchar(char *s, char ch) noexcept {
    pl_assert_msg(s != nullptr, "str!=NULL");
    char *p = strrchr(s, ch);
    // A ch of 0 is ignored, because strrchr would find the terminator.
    if (p && ch) memmove(p, p + 1, strlen(p + 1) + 1);
    return s;
}

char *str_squeeze(char *s, char ch) noexcept {
    if (!s) return s;
    char *out = s;
    for (char *p = s; *p; p++) {
        // The test uses the last byte written, not the last byte read. Example: "a,,,b" with ','
        // becomes "a,b".
        if (*p == ch && out > s && out[-1] == ch) continue;
        *out++ = *p;
    }
    *out = '\0';
    return s;
}

char *str_strip_ends(char *s) noexcept {
    if (!s) return s;
    size_t len = strlen(s);
    // Texts of 0 to 2 bytes end up empty. Example: "\"x\"" becomes "x".
    if (len < 3) {
        s[0] = '\0';
        return s;
    }
    // This keeps the len - 2 inner bytes and drops both ends without checking what they are.
    memmove(s, s + 1, len - 2);
    s[len - 2] = '\0';
    return s;
}

char *str_strip_pair(char *s, char first, char last) noexcept {
    if (!s) return s;
    size_t len = strlen(s);
    if (len > 1 && s[0] == first && s[len - 1] == last) {
        memmove(s, s + 1, len - 2);
        s[len - 2] = '\0';
    }
    return s;
}

char *str_del_suffix(char *s, const char *suffix) noexcept {
    if (!s || !suffix) return s;
    size_t len = strlen(s), n = strlen(suffix);
    // When the suffix is absent s is unchanged. An empty suffix leaves s unchanged too.
    if (n <= len && memcmp(s + len - n, suffix, n) == 0) s[len - n] = '\0';
    return s;
}

char *str_del_range(char *s, size_t pos, size_t len) noexcept {
    if (!s) return s;
    size_t slen = strlen(s);
    if (pos >= slen) return s;
    // An over-long range is clamped to the end. Example: "abcdef" with pos 2 and len 10 gives
    // "ab".
    if (len > slen - pos) len = slen - pos;
    // The + 1 carries the NUL along with the tail.
    memmove(s + pos, s + pos + len, slen - pos - len + 1);
    return s;
}

char *str_del_range_copy(char *out, const char *s, size_t pos, size_t len) noexcept {
    if (!out || !s) return out;
    size_t slen = strlen(s);
    if (pos >= slen) {
        // When pos is past the end, the whole text, NUL included, is copied.
        memmove(out, s, slen + 1);
        return out;
    }
    if (len > slen - pos) len = slen - pos;
    // memmove allows out to be s itself.
    memmove(out, s, pos);
    memmove(out + pos, s + pos + len, slen - pos - len + 1);
    return out;
}

char *str_del_first(char *s, const char *sub) noexcept {
    if (!s || !sub || !*sub) return s;
    char *p = strstr(s, sub);
    if (p) {
        size_t n = strlen(sub);
        memmove(p, p + n, strlen(p + n) + 1);
    }
    return s;
}

char *str_reverse(char *s) noexcept {
    if (!s) return s;
    size_t len = strlen(s);
    for (size_t i = 0; i < len / 2; i++)
        std::swap(s[i], s[len - 1 - i]);
    return s;
}

int str_prepend(char *s, size_t size, const char *prefix) noexcept {
    pl_assert(s != nullptr);
    if (!prefix || !*prefix) return 0;
    // The old text is saved first, because the copy of prefix overwrites s.
    std::string old(s);
    // If prefix alone does not fit, s is already emptied and that result is returned without
    // appending.
    int rc = str_safecopy(s, size, prefix);
    if (rc != 0) return rc;
    return str_safecat(s, size, old.c_str());
}

int str_add_chr_not_exist_tail(char *s, size_t size, char ch) noexcept {
    chk_assert(s != nullptr, -1);
    size_t len = strlen(s);
    chk_assert_msg(len + 1 <= size || size >= 2, "len+1 <= slen || slen >= 2", -1);
    // An empty s never counts as already ending with ch.
    if (len > 0 && s[len - 1] == ch) return 0;
    // A full buffer cannot take the character; replacing the last one would change the text.
    if (len + 2 > size) return -1;
    s[len] = ch;
    s[len + 1] = '\0';
    return 0;
}

void str_wipe(char *s) noexcept {
    // Only the bytes up to the NUL are zeroed. The rest of the buffer is not touched.
    if (s) explicit_bzero(s, strlen(s));
}

char *str_to_crlf(const char *s) noexcept {
    // A NULL input still gives a new string, the empty one.
    if (!s) return os_strdup_empty();
    std::string out;
    out.reserve(strlen(s) + 16);
    for (const char *p = s; *p; p++) {
        if (*p == '\r') {
            out += "\r\n";
            // A "\r\n" pair is consumed as one line end, so it is not doubled.
            if (p[1] == '\n') p++;
        } else if (*p == '\n') {
            out += "\r\n";
        } else {
            out += *p;
        }
    }
    // The copy includes the NUL, so the result is a C string.
    return static_cast<char *>(os_memdup(out.c_str(), out.size() + 1));
}
