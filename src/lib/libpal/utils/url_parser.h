// URL-like texts of device strings, endpoints, log targets and session paths: parsing into
// parts that live in one caller buffer, rebuilding, masking for logs, and small tests.
#pragma once

#include <cstddef>
#include <cstdint>

// Working size of URL texts and of the buffer that holds the parsed parts.
enum : int32_t { URL_BUF_SIZE = 8192, URL_PART_SIZE = 4096 };

// Protocol ids of url_get_proto_id.
enum : int32_t {
    URL_PROTO_UNKNOWN = 0,
    URL_PROTO_FILE = 1,
    URL_PROTO_TCP = 2,
    URL_PROTO_UDP = 3,
    URL_PROTO_HTTP = 20,
    URL_PROTO_FTP = 21,
    URL_PROTO_NAME = 100,
    URL_PROTO_DEV = 101,
    URL_PROTO_NET = 102,
    URL_PROTO_KTP = 110,
};

// Parts of a parsed URL; the texts lie one after another in buf, each NUL-terminated.
struct url_info {
    char *protocol; // scheme before "://"; "name" for "///..."; "file" without a scheme
    char *user;
    char *passwd;
    char *host; // an IPv6 literal without its brackets
    uint16_t port;
    char *path;  // "/" when the URL has a host part but no path
    char *query; // text after "?", not decoded
    char *hash;  // text after "#"
    char *buf;
    int32_t buf_size;
};

// Parses text into u, every part written inside buf (buf_size bytes). The authority ends at
// the first "/", "?" or "#" and the user part at its last "@". 0; -1 for a missing buffer,
// a port above 65535 or parts that do not fit (the text fields are then "").
int32_t url_parser(url_info *u, char *buf, int32_t buf_size, const char *text) noexcept;

// The protocol into out (URL_PART_SIZE bytes); -1 on a parse error.
int32_t url_get_protocol(const char *text, char *out) noexcept;
// "<protocol>://..." into out (URL_PART_SIZE bytes), "file://..." on a parse error.
char *url_get_proto_text(const char *text, char *out) noexcept;
int32_t url_get_proto_id(const char *text) noexcept;
// The host into out (URL_PART_SIZE bytes); -1 on a parse error or an empty host.
int32_t url_get_host(const char *text, char *out) noexcept;
// out is emptied, then receives the path; -1 on a parse error or an empty path.
int32_t url_get_path(const char *text, char *out, int32_t size) noexcept;
// The last component of the path; 0, or -1 with out unchanged.
int32_t url_get_file_name(const char *text, char *out, int32_t size) noexcept;
// The port, else 80 for http and 443 for https, else 0.
uint16_t url_get_port(const url_info *u) noexcept;
bool url_is_tcp(const url_info *u) noexcept;
bool url_is_tls(const url_info *u) noexcept;
// The URL rebuilt into out (URL_BUF_SIZE bytes). Returns out.
char *url_build(const url_info *u, char *out) noexcept;
// Each non-empty field on standard output (a diagnostic; a password shows as "_").
void url_dump(const url_info *u) noexcept;

// The one way a device string (or any text that may hold one) reaches a log line, a reply, a
// page or an error text. The masks hide every credential the system reads from the text: the
// password of the user part of the URL and of every URL nested in it ("scheme://user:pwd@"
// keeps "user@"), and the value of every item that url_key_is_secret names (it becomes "_"),
// wherever an item stands (after "?", "&" or "#", or the whole text). Values are also looked
// into as the readers decode them, percent escapes and Base64 (a proxy URL with its password,
// a nested device string): a secret found there masks the value too. A result longer than
// URL_BUF_SIZE - 1 is cut, marked by "...".
// The URL's shape for logs ("user:pwd@", "host", ":port" in place of the values; secrets
// masked) into out (URL_BUF_SIZE bytes). Returns out.
char *url_safe_hide_fmt(const char *text, char *out) noexcept;
// The text as given with its secrets masked, into out (URL_BUF_SIZE bytes). Returns out.
char *url_hide_secret(const char *text, char *out) noexcept;
// True for an item name (n bytes; blanks around it and case ignored) whose value is a secret:
// alg and key (the sector cipher), pwd, passwd, password, cookie.
bool url_key_is_secret(const char *name, size_t n) noexcept;

// In place: trims blanks, strips enclosing quotes until nothing changes, backslashes to "/".
char *url_clean(char *text) noexcept;
bool url_has_no_scheme(const char *text) noexcept;
bool url_is_path_like(const char *text) noexcept;
// A decimal digit followed by ":".
bool url_is_drive_index(const char *text) noexcept;
// For "///name/rest": name and rest (with its leading "/" when keep_slash); any other text
// gives name "" and rest = the text. Both outputs URL_BUF_SIZE bytes; 0.
int32_t url_split_name(const char *text, char *name, char *rest, bool keep_slash) noexcept;
// In place (URL_BUF_SIZE bytes): double or single quotes when the text holds " \t;".
char *url_quote(char *url) noexcept;
char *url_quote_single(char *url) noexcept;
// "mem://%p_%zu" into out (URL_BUF_SIZE bytes), and back: 0 when both values were read.
char *url_mem_fmt(char *out, const void *p, size_t n) noexcept;
int32_t url_mem_parse(const char *text, void **p, size_t *n) noexcept;
