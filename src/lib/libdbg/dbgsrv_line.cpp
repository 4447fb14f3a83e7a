// How the debug servers judge one command line: the shell port byte by byte, the web route whole.
#include "libdbg/dbgsrv_line.h"

#include <cstring>

namespace {

bool is_control(uint8_t b) {
    return (b < 0x20 && b != '\t') || b == 0x7f;
}

// The length of the UTF-8 sequence at p (at most n bytes), or 0 when it is not one: overlong
// forms, surrogates and code points past U+10FFFF are not UTF-8.
size_t utf8_seq(const uint8_t *p, size_t n) {
    if (p[0] < 0x80) return 1;
    size_t len = p[0] >= 0xc2 && p[0] <= 0xdf   ? 2
                 : p[0] >= 0xe0 && p[0] <= 0xef ? 3
                 : p[0] >= 0xf0 && p[0] <= 0xf4 ? 4
                                                : 0;
    if (len == 0 || len > n) return 0;
    for (size_t i = 1; i < len; i++)
        if ((p[i] & 0xc0) != 0x80) return 0;
    if (p[0] == 0xe0 && p[1] < 0xa0) return 0;  // overlong
    if (p[0] == 0xed && p[1] >= 0xa0) return 0; // surrogate
    if (p[0] == 0xf0 && p[1] < 0x90) return 0;  // overlong
    if (p[0] == 0xf4 && p[1] >= 0x90) return 0; // past U+10FFFF
    return len;
}

bool is_method_char(char c) {
    return c >= 'A' && c <= 'Z';
}

// "METHOD target HTTP/n" or "METHOD target HTTP/n.n", blanks around the whole allowed. The target
// is whatever lies between the method and the version: a shell line may hold blanks there.
bool is_http_request_line(const char *p, size_t n) {
    size_t b = 0, e = n;
    while (b < e && (p[b] == ' ' || p[b] == '\t'))
        b++;
    while (e > b && (p[e - 1] == ' ' || p[e - 1] == '\t'))
        e--;
    size_t i = b;
    while (i < e && is_method_char(p[i]))
        i++;
    if (i == b || i >= e || p[i] != ' ') return false;
    const size_t target = i + 1;
    // The version from the end: digits, optionally a dot and digits.
    size_t v = e;
    while (v > target && p[v - 1] >= '0' && p[v - 1] <= '9')
        v--;
    if (v == e) return false;
    if (v > target && p[v - 1] == '.') {
        size_t d = --v;
        while (v > target && p[v - 1] >= '0' && p[v - 1] <= '9')
            v--;
        if (v == d) return false;
    }
    static constexpr char kVersion[] = " HTTP/";
    const size_t vl = sizeof kVersion - 1;
    return v >= target + vl + 1 && memcmp(p + v - vl, kVersion, vl) == 0;
}

} // namespace

const char *dbgsrv_line_refusal(const char *line, size_t len, bool cut) noexcept {
    if (!line) return nullptr;
    auto *p = reinterpret_cast<const uint8_t *>(line);
    for (size_t i = 0; i < len; i++)
        if (is_control(p[i])) return "control byte";
    if (is_http_request_line(line, len)) return "HTTP request line";
    if (cut) return nullptr;
    for (size_t i = 0; i < len;) {
        size_t n = utf8_seq(p + i, len - i);
        if (n == 0) return "not UTF-8";
        i += n;
    }
    return nullptr;
}

void dbgsrv_line_reset(dbgsrv_line *l) noexcept {
    l->text[0] = '\0';
    l->kept = l->tail_len = l->bytes = 0;
    l->pending_cr = l->control = false;
}

void dbgsrv_line_put(dbgsrv_line *l, uint8_t b) noexcept {
    if (l->pending_cr) l->control = true; // more of the line after a CR
    l->pending_cr = b == '\r';
    if (l->pending_cr) return;
    if (is_control(b)) l->control = true;
    l->bytes++;
    if (l->kept < DBGSRV_LINE_MAX) {
        l->text[l->kept++] = (char)b;
        l->text[l->kept] = '\0';
        return;
    }
    if (l->tail_len == DBGSRV_LINE_TAIL) memmove(l->tail, l->tail + 1, --l->tail_len);
    l->tail[l->tail_len++] = (char)b;
}

int32_t dbgsrv_line_verdict(const dbgsrv_line *l, const char **why) noexcept {
    const bool cut = l->tail_len > 0;
    const char *w = nullptr;
    if (l->control) {
        w = "control byte";
    } else if (cut) {
        char joined[DBGSRV_LINE_MAX + DBGSRV_LINE_TAIL];
        memcpy(joined, l->text, l->kept);
        memcpy(joined + l->kept, l->tail, l->tail_len);
        w = dbgsrv_line_refusal(joined, l->kept + l->tail_len, true);
    } else {
        w = dbgsrv_line_refusal(l->text, l->kept, false);
    }
    if (why) *why = w;
    return w ? DBGSRV_LINE_REFUSED : cut ? DBGSRV_LINE_LONG : DBGSRV_LINE_RUN;
}

int32_t dbgsrv_line_judge(dbgsrv_line *l, const char *line, size_t len, const char **why) noexcept {
    dbgsrv_line_reset(l);
    for (size_t i = 0; i < len; i++)
        dbgsrv_line_put(l, (uint8_t)line[i]);
    return dbgsrv_line_verdict(l, why);
}
