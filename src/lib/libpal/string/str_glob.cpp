// Glob matching of a whole text, with or without case, and "|"-separated pattern lists.

#include "libpal/string/str_glob.h"

#include <cctype>
#include <cstring>
#include <string>

#include "liblog/log2.h"

namespace {

int fold(unsigned char c, bool nocase) {
    // The cast to unsigned char keeps tolower within its defined input range for bytes above 127.
    return nocase ? tolower(c) : c;
}

// Matches one text character against the class starting after '['. Returns the position
// after the closing ']' and sets matched, or NULL when the class has no ']'.
const char *match_class(const char *p, unsigned char c, bool nocase, bool &matched) {
    bool negate = *p == '!';
    if (negate) p++;
    // The first ']' closes the class, so ']' can never be a member.
    const char *end = strchr(p, ']');
    if (end == nullptr) return nullptr;
    bool hit = false;
    int fc = fold(c, nocase);
    for (const char *q = p; q < end; q++) {
        // A range needs a character on each side of '-' inside the class, so a trailing "a-"
        // matches 'a' and '-' literally.
        if (q + 2 < end && q[1] == '-') {
            int lo = fold((unsigned char)q[0], nocase), hi = fold((unsigned char)q[2], nocase);
            if (fc >= lo && fc <= hi) hit = true;
            q += 2;
        } else if (fold((unsigned char)*q, nocase) == fc) {
            hit = true;
        }
    }
    // For example, "[!a-c]" against 'b' finds a hit; negate then turns the result into no match.
    matched = hit != negate;
    return end + 1;
}

bool match_list(const char *text, const char *patterns, bool nocase, bool dbg) {
    if (text == nullptr || patterns == nullptr) return false;
    const char *p = patterns;
    for (;;) {
        size_t n = strcspn(p, "|");
        // Each segment is copied so the pattern ends at its own NUL. An empty segment, as in
        // "a||b" or a trailing "|", matches only an empty text.
        std::string pat(p, n);
        if (pl_glob_match(pat.c_str(), text, nocase, dbg)) return true;
        if (p[n] == 0) return false;
        p += n + 1;
    }
}

} // namespace

bool pl_glob_match(const char *pattern, const char *text, bool nocase, bool dbg) noexcept {
    if (pattern == nullptr || text == nullptr) return false;
    const char *p = pattern, *t = text;
    // Only the most recent '*' is remembered as the place to backtrack to.
    const char *back_pat = nullptr, *back_str = nullptr;
    for (;;) {
        unsigned char c = (unsigned char)*t;
        unsigned char d = (unsigned char)*p;
        bool ok = false;
        const char *next = p + 1;
        if (d == '*') {
            // A run of stars counts as one star, and a star at the end of the pattern matches the
            // rest of the text.
            while (*p == '*')
                p++;
            if (*p == 0) return true;
            back_pat = p;
            back_str = t;
            continue;
        } else if (d == '?') {
            if (c == 0) {
                if (dbg) log_dbg("pal", "Wildcard: anything but nul\n");
                return false;
            }
            ok = true;
        } else if (d == '[' && strchr(p + 1, ']') != nullptr) {
            if (c == 0) {
                if (dbg) log_dbg("pal", "Character class: No possible match\n");
                return false;
            }
            next = match_class(p + 1, c, nocase, ok);
        } else {
            // A backslash makes the next pattern character literal; a backslash at the end of the
            // pattern matches a backslash.
            if (d == '\\' && p[1] != 0) {
                d = (unsigned char)p[1];
                next = p + 2;
            }
            if (d == 0 && c == 0) return true;
            ok = c != 0 && d != 0 && fold(c, nocase) == fold(d, nocase);
        }
        if (ok) {
            p = next;
            t++;
            continue;
        }
        // With no earlier star, or with the text used up, there is nothing left to retry.
        if (back_pat == nullptr || c == 0) {
            if (dbg)
                log_dbg("pal", "d=[%c] c=[%c] back_pat=%d return false\n", d ? d : '0', c ? c : '0',
                        back_pat != nullptr);
            return false;
        }
        // The star absorbs one more text character. For example, "a*c" against "abc" first fails
        // 'c' against 'b', then retries with the star holding "b", and matches.
        t = ++back_str;
        p = back_pat;
    }
}

bool pl_glob_match_list(const char *text, const char *patterns) noexcept {
    return match_list(text, patterns, false, false);
}

bool pl_glob_imatch_list(const char *text, const char *patterns) noexcept {
    return match_list(text, patterns, true, false);
}

bool pl_glob_match_list_dbg(const char *text, const char *patterns) noexcept {
    return match_list(text, patterns, false, true);
}

bool pl_glob_imatch_list_dbg(const char *text, const char *patterns) noexcept {
    return match_list(text, patterns, true, true);
}
