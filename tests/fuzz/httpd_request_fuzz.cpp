// HTTP request parsing: any bytes give a bounded request record or a refusal, never a crash; a
// request is taken only with its header block's end, where the gate's scanner finds it, and
// with one Host at most (exactly one for HTTP/1.1) and a request line of a method, a target and
// a version; a relay's header is named exactly; a query is taken only when none of its values
// decodes to a NUL byte, and refused only when one does.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "libhttpd/api/httpd.h"

namespace {

// Whether a value of the query text holds "%00", the one escape that decodes to a NUL byte (no
// escape can swallow its percent sign: that would need a hex digit of "%").
bool query_has_nul_value(const char *query) {
    std::string q = query;
    size_t pos = 0;
    for (;;) {
        size_t amp = q.find('&', pos);
        std::string item = q.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        size_t eq = item.find('=');
        if (eq != std::string::npos && item.find("%00", eq + 1) != std::string::npos) return true;
        if (amp == std::string::npos) return false;
        pos = amp + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static httpd_server *srv = httpdServerNew();
    httpd_request *r = httpdRequestFromChannel(nullptr);
    if (!r) return 0;
    int32_t rc = httpdParseRequestText(srv, r, (const char *)data, size);
    if (rc != HTTPD_READ_OK && rc != HTTPD_READ_BAD_METHOD && rc != HTTPD_READ_URI_TOO_LONG &&
        rc != HTTPD_READ_HEADERS_TOO_LARGE && rc != HTTPD_READ_BODY_TOO_LARGE &&
        rc != HTTPD_READ_BAD_REQUEST && rc != HTTPD_READ_INCOMPLETE && rc != HTTPD_READ_BAD_VALUE)
        abort();
    if (rc == HTTPD_READ_BAD_VALUE && !query_has_nul_value(r->query)) abort();
    // The end as the gate finds it, whole or in two pieces, is the same place.
    int32_t st = 0;
    int64_t end = httpdHeaderEnd(&st, (const char *)data, size);
    size_t cut = size ? data[0] % (size + 1) : 0;
    st = 0;
    int64_t e1 = httpdHeaderEnd(&st, (const char *)data, cut);
    int64_t e2 = e1 >= 0 ? e1 : httpdHeaderEnd(&st, (const char *)data + cut, size - cut);
    if (e1 < 0 && e2 >= 0) e2 += (int64_t)cut;
    if (e2 != end) abort();
    // Without the end nothing is taken; with it, the reader does not miss it.
    if (end < 0 &&
        (rc == HTTPD_READ_OK || rc == HTTPD_READ_BAD_REQUEST || rc == HTTPD_READ_BODY_TOO_LARGE ||
         rc == HTTPD_READ_BAD_METHOD || rc == HTTPD_READ_BAD_VALUE) &&
        size < (size_t)HTTPD_HEADER_BLOCK_MAX)
        abort();
    if (end >= 0 && end < HTTPD_HEADER_BLOCK_MAX && rc == HTTPD_READ_INCOMPLETE) abort();
    if (rc == 0) {
        // Only a request line of a method, a target and an HTTP/1.x version, one blank between
        // each, is taken.
        std::string first;
        for (size_t i = 0; i < size && data[i] != '\n'; i++)
            if (data[i] != '\r') first.push_back((char)data[i]);
        const size_t sp1 = first.find(' ');
        const size_t sp2 = sp1 == std::string::npos ? sp1 : first.find(' ', sp1 + 1);
        if (sp1 == 0 || sp2 == std::string::npos || sp2 == sp1 + 1 || first.size() != sp2 + 9 ||
            first.compare(sp2 + 1, 7, "HTTP/1.") != 0)
            abort();
        if (r->host_count > 1 || (r->version == HTTPD_HTTP_1_1 && r->host_count != 1)) abort();
        // Fields stay inside their buffers and the query never reached the path.
        if (strlen(r->path) >= sizeof r->path || strlen(r->query) > (size_t)HTTPD_TARGET_MAX)
            abort();
        if (strchr(r->path, '?')) abort();
        if (r->method != HTTPD_GET && r->method != HTTPD_POST) abort();
        if (r->auth_length < 0 || r->auth_length > HTTPD_CRED_MAX) abort();
        if (r->content_length < 0 || r->content_length > HTTPD_BODY_MAX) abort();
        if (strlen(r->origin) >= sizeof r->origin || strlen(r->fetch_site) >= sizeof r->fetch_site)
            abort();
        // A relay header is named as one of the three names, in the case it was sent in.
        if (r->relay_header[0] && strcasecmp(r->relay_header, "Via") != 0 &&
            strcasecmp(r->relay_header, "Forwarded") != 0 &&
            strcasecmp(r->relay_header, "X-Forwarded-For") != 0)
            abort();
        if (r->own_origin > 1) abort();
        for (httpd_var *v = r->variables; v; v = v->next_variable)
            if (!v->name || !v->value) abort();
        if (query_has_nul_value(r->query)) abort();
        // Cleaning is done: no run of slashes is left.
        if (strstr(r->path, "//")) abort();
    }
    httpdCloseRequest(r);
    return 0;
}
