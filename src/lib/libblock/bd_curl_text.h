// Texts the URL driver reads from or sends to its peers: HTTP status lines and Content-Range
// headers of replies, the query of the device string with the items this system reads itself
// taken off, and header blocks and texts of the verbose trace with their secrets masked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A "Content-Range: bytes first-last/total" header; total is -1 for "*".
struct curl_range {
    int64_t first;
    int64_t last;
    int64_t total;
};

// The status code of an HTTP status line ("HTTP/1.1 206 Partial Content", "HTTP/2 200"), or -1
// when the line is not one.
int curl_http_status(const char *line, size_t len) noexcept;

// 0 and the range in out when the header line (name without regard to case, optional blanks,
// a line end) is a Content-Range of a satisfied byte range with first <= last and, with a
// known total, last < total; -1 with out unchanged otherwise.
int curl_content_range_parse(const char *line, size_t len, curl_range *out) noexcept;

// True when the query item (n bytes, without its "&") is one this system reads itself and must
// not send on: the layer's time limits, sector and volume settings and cipher (the key only
// when has_alg), and the URL driver's credentials, cookie, FTP port, proxy and debug items.
bool curl_is_own_query_item(const char *item, size_t n, bool has_alg) noexcept;

// The URL to send: text up to its first "?" and, when keep_query, the query items that are not
// the system's own (in their order, unchanged); a "#" fragment is dropped. 0, or -1 when the
// result does not fit into size bytes (out is then "").
int curl_url_strip(const char *url, bool keep_query, char *out, size_t size) noexcept;

// A header block or text of the verbose trace, line by line, with the values of Authorization,
// Proxy-Authorization, Cookie and Set-Cookie and the arguments of the FTP commands PASS and
// ACCT replaced by "<hidden>", and every other line passed through the device-string mask
// (url_hide_secret: passwords of URLs, secret items); a NUL byte shows as ".".
std::string curl_mask_headers(const char *data, size_t len);
