// A small embedded HTTP/1.x server: one request and one answer per connection. The server
// object holds a content tree (httpd_tree.cpp) of callbacks, texts and files, IPv4 access rules
// and optional access and error logs; the request record carries one connection's parsed
// request and the state of its answer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "libnet/net_chan.h"
#include "libnet/net_drain.h"
#include "libpal/os/posix/os_socket.h"

constexpr int32_t HTTPD_TIMEOUT_MS = 2000; // first byte of each read-ahead fill
constexpr int32_t HTTPD_REST_MS = 200;     // rest of a fill
// The request line and every header up to the empty line that ends them must arrive within this
// time of the connection's acceptance; a slower request is answered 408 and closed.
constexpr int32_t HTTPD_REQUEST_MS = 5000;
// Connections whose header block is still arriving, held by a gate (httpd_gate) without a
// thread each; when it is full the one waiting longest is closed for the newcomer.
constexpr int32_t HTTPD_GATE_MAX = 256;
// A refused request's connection is handed to the server's drain, which drops what the client
// still sends (at most HTTPD_DRAIN_MAX bytes, for HTTPD_DRAIN_MS at most) on a thread of its own
// before it closes, so that the client reads the answer; it holds at most HTTPD_DRAINS such
// connections, and closes the ones past them at once.
constexpr int32_t HTTPD_DRAIN_MS = HTTPD_TIMEOUT_MS;
constexpr uint64_t HTTPD_DRAIN_MAX = 1 << 20;
constexpr size_t HTTPD_DRAINS = 256;
constexpr int32_t HTTPD_FIELD_SIZE = 1024;  // path, host, header block, status, type
constexpr int32_t HTTPD_TARGET_MAX = 16384; // longest request target read whole (else 414)
constexpr int32_t HTTPD_QUERY_SIZE = HTTPD_TARGET_MAX + 1;
constexpr int32_t HTTPD_AUTH_SIZE = 128; // user and password
constexpr int32_t HTTPD_CRED_MAX = 99;   // decoded Basic credentials
constexpr int32_t HTTPD_READ_AHEAD = 4096;
constexpr int32_t HTTPD_LINE_MAX = 65535;
// The request line and every header line together, line ends included, before any checking of
// who sends them: a larger block is answered 431 and the connection closed.
constexpr int32_t HTTPD_HEADER_BLOCK_MAX = 65536;
// The largest body a request may announce (Content-Length); a larger one is answered 413.
constexpr int64_t HTTPD_BODY_MAX = 65536;
constexpr int32_t HTTPD_FETCH_SITE_SIZE = 32; // "Sec-Fetch-Site" value
constexpr int32_t HTTPD_RELAY_NAME_SIZE = 16; // the longest relay header's name, "X-Forwarded-For"
constexpr int32_t HTTPD_HEADERS_SIZE = 4096;
constexpr int32_t HTTPD_FORMAT_SIZE = 65536;
constexpr int32_t HTTPD_VAR_NAME_MAX = 80;
constexpr int32_t HTTPD_DATE_SIZE = 40;
constexpr int32_t HTTPD_CLIENT_IP_SIZE = 80;
constexpr int32_t HTTPD_CLIENT_ADDR_SIZE = 20;
constexpr int32_t HTTPD_FILE_PIECE = 65536;

// Methods.
enum : int32_t { HTTPD_GET = 1, HTTPD_POST = 2 };
// Versions.
enum : int32_t { HTTPD_HTTP_1_0 = 1, HTTPD_HTTP_1_1 = 2 };
// Content entry kinds.
enum : int32_t {
    HTTPD_FILE = 1,
    HTTPD_C_FUNCT = 2,
    HTTPD_EMBER_FUNCT = 3, // not used: gives no answer
    HTTPD_STATIC = 4,
    HTTPD_WILDCARD = 5,
    HTTPD_C_WILDCARD = 6,
};
// Access rule actions and answers of httpdAclAllows.
enum : uint8_t { HTTPD_ACL_PERMIT = 1, HTTPD_ACL_DENY = 2 };
// Results of reading and parsing a request (the refusals have been answered).
enum : int32_t {
    HTTPD_READ_OK = 0,
    HTTPD_READ_BAD_METHOD = -1,
    HTTPD_READ_URI_TOO_LONG = -2,      // 414
    HTTPD_READ_HEADERS_TOO_LARGE = -3, // 431
    HTTPD_READ_BODY_TOO_LARGE = -4,    // 413
    HTTPD_READ_BAD_REQUEST = -5,       // 400: a request line that is not a method, a target
                                       // and an HTTP/1.x version with one blank between each,
                                       // an HTTP/1.1 request without exactly one Host, or any
                                       // request with more than one
    HTTPD_READ_INCOMPLETE = -6,        // the header block did not end (408 after a time-out)
    HTTPD_READ_BAD_VALUE = -7,         // 400: a query value that decodes to a NUL byte (%00)
};
// Last errors of the server.
enum : int32_t { HTTPD_ERR_NO_MEMORY = -3, HTTPD_ERR_ACL = 2 };

constexpr const char *HTTPD_SERVER_HEADER = "Server: KOLTE Http Server\r\n";
constexpr const char *HTTPD_STATUS_OK = "200 Output Follows\r\n";
constexpr const char *HTTPD_TYPE_HTML = "text/html\r\n";

struct httpd_server;
struct httpd_request;

typedef void (*httpd_handler)(httpd_server *srv, httpd_request *r);
typedef int32_t (*httpd_precheck)(httpd_server *srv);
typedef void (*httpd_status_proc)(httpd_server *srv, httpd_request *r, int32_t code);

struct httpd_var {
    char *name;
    char *value;
    httpd_var *next_value;
    httpd_var *next_variable;
};

struct httpd_entry {
    char *name;
    int32_t kind;
    int32_t is_index;
    httpd_handler function;
    const char *data; // static text
    char *path;       // file or directory
    httpd_precheck precheck;
    httpd_entry *next;
};

struct httpd_dir {
    char *name;
    httpd_dir *children;
    httpd_dir *next;
    httpd_entry *entries;
};

struct httpd_acl {
    int32_t addr; // host order
    uint8_t len;
    uint8_t action;
    httpd_acl *next;
};

struct httpd_server {
    time_t start_time;
    std::atomic<int32_t> last_error; // written by the accepting thread
    char file_base_path[HTTPD_FIELD_SIZE];
    char *host;
    httpd_dir *content;
    httpd_acl *default_acl;
    FILE *access_log;
    FILE *error_log;
    httpd_status_proc error304;
    httpd_status_proc error403;
    httpd_status_proc error404;
    std::atomic<int32_t> request_ms{HTTPD_REQUEST_MS}; // whole-request limit of new connections
    net_drain *drain = nullptr; // refused requests' connections ("http_drain")
};

struct httpd_request {
    net_chan chan;
    char client_ip[HTTPD_CLIENT_IP_SIZE];
    int32_t read_buf_len;
    int32_t method;
    int32_t spare;
    int32_t auth_length;
    int32_t version;
    int32_t gzip;
    char path[HTTPD_FIELD_SIZE];
    char query[HTTPD_QUERY_SIZE];
    char host[HTTPD_FIELD_SIZE];
    char if_modified_since[HTTPD_FIELD_SIZE];
    char auth_user[HTTPD_AUTH_SIZE];
    char auth_password[HTTPD_AUTH_SIZE];
    int32_t bytes_sent;
    httpd_entry *entry;
    uint8_t headers_sent;
    char headers[HTTPD_FIELD_SIZE];
    char status[HTTPD_FIELD_SIZE];
    char content_type[HTTPD_FIELD_SIZE];
    httpd_var *variables;
    char read_buf[HTTPD_READ_AHEAD + 1];
    int32_t read_buf_pos;
    char client_addr[HTTPD_CLIENT_ADDR_SIZE];
    // Headers a browser sets on its own (never a script): where a request comes from.
    char origin[HTTPD_FIELD_SIZE];          // "Origin" ("" when absent)
    char fetch_site[HTTPD_FETCH_SITE_SIZE]; // "Sec-Fetch-Site" ("" when absent)
    int64_t content_length;                 // announced body length, 0 when absent
    int32_t host_count;                     // "Host" lines seen
    // Headers a relay adds, never the operator's browser: the first one's name ("Via",
    // "Forwarded" or "X-Forwarded-For"; "" when none), and whether the request carries this
    // process's own origin mark (sent by its URL driver, so the request came back to it).
    char relay_header[HTTPD_RELAY_NAME_SIZE];
    uint8_t own_origin;
    // The header block must be in by the channel's deadline (net_deadline_set), if it has one.
    uint8_t timed_out; // reading stopped at a time limit
    // Bytes already taken off the connection (by a gate), read before the channel.
    char *pre;
    int32_t pre_len;
    int32_t pre_pos;
};

// Server and connections.
httpd_server *httpdServerNew() noexcept;
void httpdServerFree(httpd_server *srv) noexcept;
httpd_request *httpdAccpetConnection(os_socket s, httpd_server *srv) noexcept;
// A request over an already open channel (taken over by the request): tests and fuzzing.
httpd_request *httpdRequestFromChannel(const net_chan *nc) noexcept;
int32_t httpdReadRequest(httpd_server *srv, httpd_request *r) noexcept;
// The whole-request limit (ms) of connections accepted from now on; 0 restores HTTPD_REQUEST_MS.
void httpdSetRequestLimit(httpd_server *srv, int32_t ms) noexcept;
void httpdProcessRequest(httpd_server *srv, httpd_request *r) noexcept;
void httpdCloseRequest(httpd_request *r) noexcept;
void httpdCloseChannel(httpd_request *r) noexcept;
struct httpd_sock_rec {
    int fd;
};
void httpdCloseSocket(httpd_sock_rec *rec) noexcept;

// Reading.
int32_t httpdReadByte(httpd_request *r, char *out) noexcept;
// Length of the line read into buf (size bytes), or -1.
int32_t httpdReadLine(httpd_request *r, char *buf, int32_t size) noexcept;
int32_t httpdReadBytes(httpd_request *r, char *buf, int32_t n) noexcept;
// Parses one request from complete text (request line and headers, "\n"-separated) into r
// without any channel: HTTPD_READ_OK or one of the refusals above.
int32_t httpdParseRequestText(httpd_server *srv, httpd_request *r, const char *text,
                              size_t len) noexcept;
void httpdCleanPath(char *path) noexcept;
// Adds the query's variables to r: 0, or -1 at the first value that decodes to a text holding a
// NUL byte (every reader of a value would see it cut short there), whose key is then copied to
// bad (bad_size bytes, cut to fit; may be NULL).
int32_t httpdParseQuery(httpd_request *r, const char *query, char *bad = nullptr,
                        size_t bad_size = 0) noexcept;
int32_t httpdDecodeBase64(const char *in, char *out, int32_t size) noexcept;
// Scanner of a header block's end as httpdReadLine sees lines (carriage returns dropped, a line
// with nothing else ended by a line feed): *state starts at 0 and carries over between pieces.
// The count of bytes of data up to and including the end, or -1 when it is not in data.
int64_t httpdHeaderEnd(int32_t *state, const char *data, size_t len) noexcept;

// A gate holds accepted connections on one thread "http_gate" until their header block has
// arrived, then hands each to ready (on that thread) with those bytes kept in the request. A
// connection that is too slow (its whole-request limit, or no byte for HTTPD_TIMEOUT_MS) is
// answered 408 and closed there, one that closes is dropped, and when HTTPD_GATE_MAX are held
// the one waiting longest is closed to make room; so slow senders hold no connection thread.
struct httpd_gate;
typedef void (*httpd_ready_fn)(httpd_request *r, uintptr_t user);
httpd_gate *httpdGateOpen(httpd_server *srv, httpd_ready_fn ready, uintptr_t user) noexcept;
// Takes r (accepted, nothing read yet); closes it when the gate cannot.
void httpdGateAdd(httpd_gate *g, httpd_request *r) noexcept;
// Stops the thread, closes what it still holds and frees the gate.
void httpdGateClose(httpd_gate *g) noexcept;
// Connections held now.
int32_t httpdGateCount(httpd_gate *g) noexcept;

// Variables.
int32_t httpdAppendVariable(httpd_request *r, const char *name, const char *value) noexcept;
int32_t httpdReplaceVariable(httpd_request *r, const char *name, const char *value) noexcept;
httpd_var *httpdFindVariable(httpd_request *r, const char *name) noexcept;
httpd_var *httpdFirstVariableWithPrefix(httpd_request *r, const char *prefix) noexcept;
httpd_var *httpdNextVariableWithPrefix(httpd_var *v, const char *prefix) noexcept;
httpd_var *httpdFindVariablePrefixSuffix(httpd_request *r, const char *prefix,
                                         const char *suffix) noexcept;
void httpdPrintVariables(httpd_request *r) noexcept;
void httpdFreeVariables(httpd_request *r) noexcept;

// Answers.
void httpdSetStatus(httpd_request *r, const char *text) noexcept;
void httpdSetType(httpd_request *r, const char *text) noexcept;
void httpdAppendHeader(httpd_request *r, const char *line) noexcept;
void httpdAppendCookie(httpd_request *r, const char *name, const char *value) noexcept;
int32_t httpdWriteHeaders(httpd_request *r) noexcept;
int32_t httpdWriteHeadersSized(httpd_request *r, int64_t length, time_t mtime) noexcept;
int32_t httpdWriteBuffer(httpd_request *r, const void *buf, int32_t len) noexcept;
int32_t httpdWriteString(httpd_request *r, const char *text) noexcept;
int32_t httpdOutputTemplate(httpd_request *r, const char *text) noexcept;
// The template's text after substitution (a new text for os_free), NULL without memory.
char *httpdExpandTemplate(httpd_request *r, const char *text) noexcept;
int32_t httpdWriteFormat(httpd_request *r, const char *fmt, ...) noexcept
    __attribute__((format(printf, 2, 3)));
int32_t httpdWriteSized(httpd_request *r, const void *buf, int32_t len) noexcept;
int32_t httpdWriteStringSized(httpd_request *r, const char *text) noexcept;
int32_t httpdWriteCounted(httpd_request *r, const char *text) noexcept;
int32_t httpdWriteRaw(net_chan *nc, const char *text) noexcept;

int32_t httpdCheckAuth(httpd_request *r, const char *realm) noexcept;
void httpdRequireAuth(httpd_request *r, const char *realm) noexcept;

// Text routines.
const char *httpdMethodText(const httpd_request *r) noexcept;
char *httpdFormatDate(char *buf, time_t t) noexcept;
char *httpdEscapeUrl(const char *text) noexcept;
char *httpdEscapeUrlPlus(const char *text) noexcept;
// Decodes in place; returns the decoded length, which is more than strlen finds when the text
// held "%00".
size_t httpdUnescapeUrl(char *text) noexcept;
// HTML text escape (& < > " ') into a new text for os_free; NULL without memory.
char *httpdEscapeHtml(const char *text) noexcept;
// Log-safe copy: control characters, '\' and bytes from 0x7F on as \xHH, cut to size. Returns out.
char *httpdEscapeLog(const char *text, char *out, size_t size) noexcept;

// Content tree, dispatch and access rules.
int32_t httpdAddHandler(httpd_server *srv, const char *dir, const char *name, int32_t is_index,
                        httpd_precheck precheck, httpd_handler handler) noexcept;
int32_t httpdAddAnyHandler(httpd_server *srv, const char *dir, httpd_precheck precheck,
                           httpd_handler handler) noexcept;
int32_t httpdAddText(httpd_server *srv, const char *dir, const char *name, int32_t is_index,
                     httpd_precheck precheck, const char *text) noexcept;
int32_t httpdAddFile(httpd_server *srv, const char *dir, const char *name, int32_t is_index,
                     httpd_precheck precheck, const char *path) noexcept;
int32_t httpdAddFileDir(httpd_server *srv, const char *dir, httpd_precheck precheck,
                        const char *path) noexcept;
void httpdSetFileRoot(httpd_server *srv, const char *path) noexcept;
httpd_dir *httpdFindDir(httpd_server *srv, const char *path, int32_t create) noexcept;
httpd_entry *httpdFindEntry(httpd_request *r, httpd_dir *dir, const char *name) noexcept;
int32_t httpdSetStatusHandler(httpd_server *srv, int32_t code, httpd_status_proc proc) noexcept;
void httpdAnswer304(httpd_server *srv, httpd_request *r) noexcept;
void httpdAnswer403(httpd_server *srv, httpd_request *r) noexcept;
void httpdAnswer404(httpd_server *srv, httpd_request *r) noexcept;
void httpdAnswer400(httpd_request *r) noexcept;
// 400 for a query value holding a NUL byte, naming its key.
void httpdAnswer400Value(httpd_request *r, const char *name) noexcept;
void httpdAnswer408(httpd_request *r) noexcept;
void httpdAnswer414(httpd_request *r) noexcept;
void httpdAnswer413(httpd_request *r) noexcept;
void httpdAnswer431(httpd_request *r) noexcept;
void httpdServeFile(httpd_server *srv, httpd_request *r, const char *path) noexcept;
void httpdServeFromDir(httpd_server *srv, httpd_request *r, httpd_entry *e,
                       const char *name) noexcept;
void httpdServeDirFile(httpd_server *srv, httpd_request *r, const char *path) noexcept;
int32_t httpdSendFileBody(httpd_request *r, const char *path) noexcept;
bool httpdIsModified(httpd_request *r, time_t t) noexcept;
void httpdServeText(httpd_server *srv, httpd_request *r, const char *text) noexcept;
httpd_acl *httpdAclAppend(httpd_server *srv, httpd_acl *list, const char *text,
                          int32_t action) noexcept;
void httpdSetAcl(httpd_server *srv, httpd_acl *list) noexcept;
int32_t httpdAclAllows(httpd_server *srv, httpd_request *r, httpd_acl *list) noexcept;
int32_t httpdParseIpv4Net(const char *text, int32_t *addr, int32_t *len) noexcept;
void httpdSetAccessStream(httpd_server *srv, FILE *fp) noexcept;
void httpdSetErrorStream(httpd_server *srv, FILE *fp) noexcept;
void httpdLogAccess(httpd_server *srv, httpd_request *r) noexcept;
void httpdLogError(httpd_server *srv, httpd_request *r, const char *level,
                   const char *message) noexcept;
void httpdFreeEntries(httpd_server *srv) noexcept;
