// HTTP request parsing: any bytes give a bounded request record or a refusal, never a crash.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libhttpd/api/httpd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static httpd_server *srv = httpdServerNew();
    httpd_request *r = httpdRequestFromChannel(nullptr);
    if (!r) return 0;
    int32_t rc = httpdParseRequestText(srv, r, (const char *)data, size);
    if (rc != HTTPD_READ_OK && rc != HTTPD_READ_BAD_METHOD && rc != HTTPD_READ_URI_TOO_LONG &&
        rc != HTTPD_READ_HEADERS_TOO_LARGE && rc != HTTPD_READ_BODY_TOO_LARGE)
        abort();
    if (rc == 0) {
        // Fields stay inside their buffers and the query never reached the path.
        if (strlen(r->path) >= sizeof r->path || strlen(r->query) > (size_t)HTTPD_TARGET_MAX)
            abort();
        if (strchr(r->path, '?')) abort();
        if (r->method != HTTPD_GET && r->method != HTTPD_POST) abort();
        if (r->auth_length < 0 || r->auth_length > HTTPD_CRED_MAX) abort();
        if (r->content_length < 0 || r->content_length > HTTPD_BODY_MAX) abort();
        if (strlen(r->origin) >= sizeof r->origin || strlen(r->fetch_site) >= sizeof r->fetch_site)
            abort();
        for (httpd_var *v = r->variables; v; v = v->next_variable)
            if (!v->name || !v->value) abort();
        // Cleaning is done: no run of slashes is left.
        if (strstr(r->path, "//")) abort();
    }
    httpdCloseRequest(r);
    return 0;
}
