// Writing answers: status, header block, writers, templates, the 401 answer and the text
// routines.
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "libhttpd/api/httpd.h"
#include "libnet/net_inter.h"
#include "libpal/basic/nothrow.h"
#include "libpal/env/os_mem.h"

namespace {

// Copies at most HTTPD_FIELD_SIZE - 1 bytes and always ends with a NUL, so longer text is cut. A
// null text stores an empty field.
void set_field(char *dst, const char *text) {
    snprintf(dst, HTTPD_FIELD_SIZE, "%s", text ? text : "");
}

// A zero or negative length returns 0 without touching the channel. A request with no open channel
// returns -1, so callers can tell "nothing to send" from "nowhere to send it".
int32_t write_all(httpd_request *r, const void *buf, int32_t len) {
    if (len <= 0) return 0;
    if (!r->chan.obj) return -1;
    return net_write(&r->chan, buf, len);
}

// Sends the header block before the first body byte. bytes_sent grows by len before the write
// runs, so it counts bytes attempted, whether or not net_write succeeds.
int32_t counted(httpd_request *r, const void *buf, int32_t len) {
    if (!r->headers_sent) httpdWriteHeaders(r);
    r->bytes_sent += len;
    return write_all(r, buf, len);
}

// Letters and digits plus the listed punctuation pass through unchanged; every other byte gets
// percent-encoded by httpdEscapeUrl.
bool url_safe(unsigned char c) {
    return isalnum(c) || strchr("\"!$'()*+,-.@_", c) != nullptr;
}

// Returns -1 for a non-hex character, including the NUL terminator. httpdUnescapeUrl relies on
// this to stop before reading past the end of a truncated "%4".
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

void httpdSetStatus(httpd_request *r, const char *text) noexcept {
    if (r) set_field(r->status, text);
}

void httpdSetType(httpd_request *r, const char *text) noexcept {
    if (r) set_field(r->content_type, text);
}

// Appended lines pile up in r->headers, which httpdWriteHeadersSized copies verbatim between the
// status and the Date line. Each entry ends in a line feed, and one is added only when the given
// line lacks it.
void httpdAppendHeader(httpd_request *r, const char *line) noexcept {
    if (!r || !line) return;
    size_t used = strlen(r->headers);
    // Two bytes are held back, one for an added '\n' and one for the NUL. A line longer than the
    // remaining room is cut, not rejected.
    size_t room = HTTPD_FIELD_SIZE - 2 - used; // keeps a place for the line feed
    size_t n = std::min(strlen(line), room);
    memcpy(r->headers + used, line, n);
    used += n;
    if (used == 0 || r->headers[used - 1] != '\n') r->headers[used++] = '\n';
    r->headers[used] = '\0';
}

void httpdAppendCookie(httpd_request *r, const char *name, const char *value) noexcept {
    char line[HTTPD_FIELD_SIZE];
    // Name and value are inserted as given, with no escaping. The result is cut to
    // HTTPD_FIELD_SIZE like any other header line.
    snprintf(line, sizeof line, "Set-Cookie: %s=%s; path=/;", name ? name : "", value ? value : "");
    httpdAppendHeader(r, line);
}

// buf must hold HTTPD_DATE_SIZE bytes. A time of 0 means "now", so an mtime of 0 passed through
// httpdWriteHeadersSized produces a Last-Modified equal to the Date header.
char *httpdFormatDate(char *buf, time_t t) noexcept {
    if (!buf) return buf;
    if (t == 0) t = time(nullptr);
    static const char *days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    gmtime_r(&t, &tm);
    // Day and month names in the C locale whatever the process's locale is.
    snprintf(buf, HTTPD_DATE_SIZE, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
             tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

int32_t httpdWriteHeadersSized(httpd_request *r, int64_t length, time_t mtime) noexcept {
    // Only the first call on a request sends anything. headers_sent is set before writing, so a
    // failed write is not retried and later body writes never resend headers.
    if (!r || r->headers_sent) return 0;
    r->headers_sent = 1;
    char now[HTTPD_DATE_SIZE], mod[HTTPD_DATE_SIZE];
    std::vector<char> buf(HTTPD_HEADERS_SIZE);
    // The status text sits directly before the appended header lines with no separator, so it must
    // carry its own line end, as the 401 status set below does.
    int n = snprintf(buf.data(), buf.size(),
                     "HTTP/1.1 %s%sDate: %s\r\nConnection: close\r\nContent-Type: %s"
                     "Cache-Control: no-store, must-revalidate\r\nExpires: 0\r\n"
                     "Pragma: no-cache\r\n",
                     r->status, r->headers, httpdFormatDate(now, 0), r->content_type);
    // On truncation n is clamped to the last usable byte, so the next snprintf gets a room of 1
    // and writes only a NUL.
    if (n < 0 || n >= (int)buf.size()) n = (int)buf.size() - 1;
    // A length of 0 (the plain httpdWriteHeaders path) leaves out Content-Length and Last-Modified
    // altogether.
    if (length > 0)
        n += snprintf(buf.data() + n, buf.size() - (size_t)n,
                      "Content-Length: %lld\r\nLast-Modified: %s\r\n", (long long)length,
                      httpdFormatDate(mod, mtime));
    // snprintf returns the untruncated length, so n is clamped again to leave room for CRLF plus
    // its NUL. The write sends n + 2 bytes, without the NUL.
    if (n >= (int)buf.size() - 3) n = (int)buf.size() - 3;
    memcpy(buf.data() + n, "\r\n", 3);
    return write_all(r, buf.data(), n + 2);
}

int32_t httpdWriteHeaders(httpd_request *r) noexcept {
    return httpdWriteHeadersSized(r, 0, 0);
}

int32_t httpdWriteBuffer(httpd_request *r, const void *buf, int32_t len) noexcept {
    // A null buffer is allowed only with length 0, which sends headers if they are still pending
    // and then writes nothing.
    if (!r || (!buf && len > 0)) return -1;
    return counted(r, buf, len);
}

int32_t httpdWriteString(httpd_request *r, const char *text) noexcept {
    return httpdWriteBuffer(r, text, text ? (int32_t)strlen(text) : 0);
}

// Counts the bytes but skips the header step, unlike httpdWriteBuffer, so it writes straight to
// the channel as is.
int32_t httpdWriteCounted(httpd_request *r, const char *text) noexcept {
    if (!r || !text) return -1;
    int32_t len = (int32_t)strlen(text);
    r->bytes_sent += len;
    return write_all(r, text, len);
}

// Writes to a bare channel with no request, so there is no header handling and no byte count.
int32_t httpdWriteRaw(net_chan *nc, const char *text) noexcept {
    if (!nc || !nc->obj || !text) return -1;
    return net_write(nc, text, (int32_t)strlen(text));
}

int32_t httpdWriteFormat(httpd_request *r, const char *fmt, ...) noexcept {
    std::vector<char> buf(HTTPD_FORMAT_SIZE);
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf.data(), buf.size(), fmt, ap);
    va_end(ap);
    if (n < 0) return -1;
    // Output longer than HTTPD_FORMAT_SIZE - 1 bytes is cut to that size instead of failing. Only
    // a format error returns -1.
    return httpdWriteBuffer(r, buf.data(), std::min(n, (int)buf.size() - 1));
}

int32_t httpdWriteSized(httpd_request *r, const void *buf, int32_t len) noexcept {
    if (!r) return -1;
    // When headers are still unsent, they go out with Content-Length = len. If headers were
    // already sent, the body is written without one.
    if (!r->headers_sent) httpdWriteHeadersSized(r, len, 0);
    return httpdWriteBuffer(r, buf, len);
}

int32_t httpdWriteStringSized(httpd_request *r, const char *text) noexcept {
    return httpdWriteSized(r, text, text ? (int32_t)strlen(text) : 0);
}

// "$" followed by up to HTTPD_VAR_NAME_MAX letters, digits or underscores is replaced by that
// variable's value. For "a $x b" where x holds "1", the result is "a 1 b".
char *httpdExpandTemplate(httpd_request *r, const char *text) noexcept {
    std::string out;
    bool expanded = nothrow_run([&] {
        for (const char *p = text ? text : ""; *p;) {
            if (*p != '$') {
                out.push_back(*p++);
                continue;
            }
            const char *n = p + 1;
            size_t len = 0;
            while (len < (size_t)HTTPD_VAR_NAME_MAX &&
                   (isalnum((unsigned char)n[len]) || n[len] == '_'))
                len++;
            // An unknown or empty name keeps the "$", and the name that follows is then copied as
            // plain text one character at a time.
            httpd_var *v = len ? httpdFindVariable(r, std::string(n, len).c_str()) : nullptr;
            if (v) {
                out += v->value;
                p = n + len;
            } else {
                out.push_back('$');
                p++;
            }
        }
    });
    // The caller owns the result and frees it with os_free. It is null if the expansion threw or
    // os_strdup failed.
    return expanded ? os_strdup(out.c_str()) : nullptr;
}

int32_t httpdOutputTemplate(httpd_request *r, const char *text) noexcept {
    if (!r) return -1;
    char *out = httpdExpandTemplate(r, text);
    if (!out) return -1;
    int32_t rc = httpdWriteString(r, out);
    os_free(out);
    return rc;
}

int32_t httpdCheckAuth(httpd_request *r, const char *realm) noexcept {
    if (!r) return 0;
    // Any nonzero auth_length counts as authenticated; the credentials are not checked here.
    // Otherwise the 401 status and challenge header are queued, and the empty body write sends
    // them.
    if (r->auth_length) return 1;
    char line[HTTPD_FIELD_SIZE];
    httpdSetStatus(r, "401 Please Authenticate\r\n");
    snprintf(line, sizeof line, "WWW-Authenticate: Basic realm=\"%s\"\r\n", realm ? realm : "");
    httpdAppendHeader(r, line);
    httpdWriteString(r, "\r\n");
    return 0;
}

void httpdRequireAuth(httpd_request *r, const char *realm) noexcept {
    if (!r) return;
    char line[HTTPD_FIELD_SIZE];
    httpdSetStatus(r, "401 Please Authenticate\r\n");
    snprintf(line, sizeof line, "WWW-Authenticate: Basic realm=\"%s\"\n", realm ? realm : "");
    httpdAppendHeader(r, line);
    // Expanding a "\n" template forces the header block and the 401 challenge out through the same
    // header path as httpdCheckAuth.
    httpdOutputTemplate(r, "\n");
}

const char *httpdMethodText(const httpd_request *r) noexcept {
    if (r && r->method == HTTPD_GET) return "GET";
    if (r && r->method == HTTPD_POST) return "POST";
    return "INVALID";
}

// Each unsafe byte becomes three characters from its two nibbles. For example, '/' (0x2F) becomes
// "%2F" and a space becomes "%20". The caller frees the result with os_free.
char *httpdEscapeUrl(const char *text) noexcept {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char *p = (const unsigned char *)(text ? text : ""); *p; p++) {
        if (url_safe(*p)) {
            out.push_back((char)*p);
        } else {
            out.push_back('%');
            out.push_back(hex[*p >> 4]);
            out.push_back(hex[*p & 15]);
        }
    }
    return os_strdup(out.c_str());
}

char *httpdEscapeUrlPlus(const char *text) noexcept {
    char *s = httpdEscapeUrl(text);
    for (char *p = s; p && *p; p++)
        if (*p == ' ') *p = '+';
    return s;
}

// Decodes in place; the output never outruns the input because each step consumes at least as many
// bytes as it writes. "%41+b" becomes "A b". A '%' not followed by two hex digits is kept
// literally.
size_t httpdUnescapeUrl(char *text) noexcept {
    if (!text) return 0;
    char *o = text;
    for (char *p = text; *p;) {
        int h, l;
        if (*p == '%' && (h = hexval(p[1])) >= 0 && (l = hexval(p[2])) >= 0) {
            *o++ = (char)(h * 16 + l);
            p += 3;
        } else if (*p == '+') {
            *o++ = ' ';
            p++;
        } else {
            *o++ = *p++;
        }
    }
    *o = '\0';
    // The returned length counts every decoded byte, so a decoded "%00" puts a NUL inside it that
    // strlen would stop at.
    return (size_t)(o - text);
}

// Replaces the five HTML-special characters with entities and copies other bytes unchanged. The
// caller frees the result with os_free.
char *httpdEscapeHtml(const char *text) noexcept {
    std::string out;
    for (const char *p = text ? text : ""; *p; p++) {
        switch (*p) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out.push_back(*p);
        }
    }
    return os_strdup(out.c_str());
}

// Control bytes, bytes at or above 0x7F, backslash and double quote become four-character "\xNN"
// escapes, which fit in tmp along with snprintf's NUL.
char *httpdEscapeLog(const char *text, char *out, size_t size) noexcept {
    if (!out || size == 0) return out;
    size_t o = 0;
    for (const unsigned char *p = (const unsigned char *)(text ? text : ""); *p; p++) {
        char tmp[5];
        int n = 1;
        if (*p < 0x20 || *p >= 0x7F || *p == '\\' || *p == '"')
            n = snprintf(tmp, sizeof tmp, "\\x%02X", *p);
        else
            tmp[0] = (char)*p;
        // An escape that would not fit whole is dropped, not split, and one byte is always left
        // for the NUL. With size 4 and "ab\n", the output is "ab".
        if (o + (size_t)n >= size) break;
        memcpy(out + o, tmp, (size_t)n);
        o += (size_t)n;
    }
    out[o] = '\0';
    return out;
}
