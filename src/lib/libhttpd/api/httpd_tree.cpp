// Content tree, dispatch, file and text answers, status answers, IPv4 access rules and logs.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "libhttpd/api/httpd.h"
#include "liblog/log2.h"
#include "liblog/log_burst.h"
#include "libnet/net_inter.h"
#include "libpal/env/os_mem.h"

namespace {

constexpr const char *TREE_TAG = "httpd";
// Size of the buffers that hold an escaped path for a log line; the 404 message gets 64 more bytes
// for its "File does not exist: " prefix.
constexpr int32_t LOG_FIELD = 2048;
constexpr int32_t TIME_TEXT = 64;

// Requests whose path names nothing: any peer can send them before it is judged, as often as it
// connects, so a few lines per interval, with a count of the rest.
log_burst g_invalid_paths;

// Closes the descriptor when the scope ends, so every return in serve_path and httpdSendFileBody
// releases the file; -1 means there is nothing to close.
struct fd_owner {
    int fd = -1;
    ~fd_owner() {
        if (fd >= 0) close(fd);
    }
};

// Linear scan of one level of children with an exact, case-sensitive name match; nullptr when no
// child has that name.
httpd_dir *find_child(httpd_dir *d, const std::string &name) {
    for (httpd_dir *c = d->children; c; c = c->next)
        if (name == c->name) return c;
    return nullptr;
}

// Finds or creates the directory node, then pushes the entry onto the head of its list, so the
// entry added last is the first one httpdFindEntry sees. A wildcard added after a named entry in
// the same directory therefore shadows it. A relative path is joined to file_base_path now: "img"
// with root "/srv" becomes "/srv/img", and a later httpdSetFileRoot does not change it. The text
// is kept as a pointer, not copied, so the caller must keep it alive.
int32_t add_entry(httpd_server *srv, const char *dir, const char *name, int32_t kind,
                  int32_t is_index, httpd_precheck precheck, httpd_handler fn, const char *text,
                  const char *path) {
    if (!srv) return -1;
    httpd_dir *d = httpdFindDir(srv, dir, 1);
    if (!d) return -1;
    auto *e = (httpd_entry *)os_malloc0(sizeof(httpd_entry));
    if (!e) return -1;
    if (name) e->name = os_strdup(name);
    if (path) {
        std::string full =
            path[0] == '/' ? std::string(path) : std::string(srv->file_base_path) + "/" + path;
        e->path = os_strdup(full.c_str());
    }
    // If a string copy failed, the half-built entry is released and the directory is left as it
    // was.
    if ((name && !e->name) || (path && !e->path)) {
        os_free(e->name);
        os_free(e->path);
        os_free(e);
        return -1;
    }
    e->kind = kind;
    e->is_index = is_index;
    e->precheck = precheck;
    e->function = fn;
    e->data = text;
    e->next = d->entries;
    d->entries = e;
    return 0;
}

// Only the name and path strings are owned by an entry; the static text in data is not freed here.
void free_entries(httpd_entry *e) {
    while (e) {
        httpd_entry *n = e->next;
        os_free(e->name);
        os_free(e->path);
        os_free(e);
        e = n;
    }
}

// Siblings are walked in a loop and children by recursion, so the recursion depth equals the depth
// of the tree.
void free_dir(httpd_dir *d) {
    while (d) {
        httpd_dir *n = d->next;
        free_dir(d->children);
        free_entries(d->entries);
        os_free(d->name);
        os_free(d);
        d = n;
    }
}

// Takes the text after the last dot and matches it exactly and case-sensitively. ".PNG" and any
// unknown or missing extension give HTML. A dot in a directory name, as in "/a.b/file", gives
// ".b/file", which also falls back to HTML. Each type string carries its own line end.
const char *type_for(const char *path) {
    const char *dot = strrchr(path, '.');
    if (!dot) return HTTPD_TYPE_HTML;
    static const struct {
        const char *ext, *type;
    } types[] = {{".gif", "image/gif\r\n"},
                 {".jpg", "image/jpeg\r\n"},
                 {".xbm", "image/xbm\r\n"},
                 {".png", "image/png\r\n"},
                 {".css", "text/css\r\n"}};
    for (auto &t : types)
        if (strcmp(dot, t.ext) == 0) return t.type;
    return HTTPD_TYPE_HTML;
}

// Opens a regular file for an answer; dir_file refuses symbolic links in the last step.
int open_regular(const char *path, bool dir_file, struct stat *st) {
    // O_NOFOLLOW checks only the last path step; links in the directories above it are still
    // followed.
    int fd = open(path, O_RDONLY | O_CLOEXEC | (dir_file ? O_NOFOLLOW : 0));
    if (fd < 0) return -1;
    // fstat runs on the open descriptor, so the type and size checked belong to the file that will
    // be read; directories, devices and pipes are refused.
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Copies up to length bytes of fd to the request; the count sent.
int64_t send_fd(httpd_request *r, int fd, int64_t length) {
    std::vector<char> buf(HTTPD_FILE_PIECE);
    int64_t sent = 0;
    while (sent < length) {
        ssize_t n =
            read(fd, buf.data(), (size_t)std::min<int64_t>(length - sent, HTTPD_FILE_PIECE));
        // A read cut short by a signal is retried. End of file or an error stops the copy, so the
        // count can fall short of length.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A short write to the client ends the copy; the bytes counted are those fully handed
        // over.
        if (httpdWriteBuffer(r, buf.data(), (int32_t)n) != (int32_t)n) break;
        sent += n;
    }
    return sent;
}

// Order: open (404 on failure), set the type from the name, answer 304 if the modification time
// matches, then send headers and body. The type is set before the 304 check, so even a 304 answer
// carries it.
void serve_path(httpd_server *srv, httpd_request *r, const char *path, bool dir_file) {
    struct stat st;
    fd_owner f;
    f.fd = open_regular(path, dir_file, &st);
    if (f.fd < 0) {
        httpdAnswer404(srv, r);
        return;
    }
    httpdSetType(r, type_for(path));
    // The comparison uses the file's mtime as fstat reported it on the open descriptor.
    if (!httpdIsModified(r, st.st_mtime)) {
        httpdAnswer304(srv, r);
        return;
    }
    // The file is open and measured before the headers go out: the length sent is the
    // length announced unless the file shrinks meanwhile.
    httpdWriteHeadersSized(r, st.st_size, st.st_mtime);
    send_fd(r, f.fd, st.st_size);
}

} // namespace

// Splits the path on "/" and skips empty parts, so "/a//b/" and "a/b" reach the same node, and a
// null or empty path gives the root. With create set, each missing node is added at the head of
// its parent's children. If an allocation fails midway, the nodes already created stay in the
// tree.
httpd_dir *httpdFindDir(httpd_server *srv, const char *path, int32_t create) noexcept {
    if (!srv || !srv->content) return nullptr;
    httpd_dir *d = srv->content;
    std::string p = path ? path : "";
    size_t pos = 0;
    while (pos < p.size()) {
        size_t s = p.find('/', pos);
        std::string part = p.substr(pos, s == std::string::npos ? std::string::npos : s - pos);
        pos = s == std::string::npos ? p.size() : s + 1;
        if (part.empty()) continue;
        httpd_dir *c = find_child(d, part);
        if (!c) {
            if (!create) return nullptr;
            c = (httpd_dir *)os_malloc0(sizeof(httpd_dir));
            if (!c) return nullptr;
            c->name = os_strdup(part.c_str());
            if (!c->name) {
                os_free(c);
                return nullptr;
            }
            c->next = d->children;
            d->children = c;
        }
        d = c;
    }
    return d;
}

// The first match in list order wins. A wildcard entry matches any name, even an empty one. An
// index entry matches an empty name, and a named entry needs an exact match. The match is recorded
// in r->entry for the handler.
httpd_entry *httpdFindEntry(httpd_request *r, httpd_dir *dir, const char *name) noexcept {
    if (!dir) return nullptr;
    for (httpd_entry *e = dir->entries; e; e = e->next) {
        if (e->kind == HTTPD_WILDCARD || e->kind == HTTPD_C_WILDCARD ||
            (e->is_index && (!name || !*name)) || (e->name && name && strcmp(e->name, name) == 0)) {
            if (r) r->entry = e;
            return e;
        }
    }
    return nullptr;
}

// Each of the add functions that follow fixes the entry kind: handler, any-name handler, static
// text, single file or file directory.
int32_t httpdAddHandler(httpd_server *srv, const char *dir, const char *name, int32_t is_index,
                        httpd_precheck precheck, httpd_handler handler) noexcept {
    return add_entry(srv, dir, name, HTTPD_C_FUNCT, is_index, precheck, handler, nullptr, nullptr);
}

int32_t httpdAddAnyHandler(httpd_server *srv, const char *dir, httpd_precheck precheck,
                           httpd_handler handler) noexcept {
    return add_entry(srv, dir, nullptr, HTTPD_C_WILDCARD, 0, precheck, handler, nullptr, nullptr);
}

int32_t httpdAddText(httpd_server *srv, const char *dir, const char *name, int32_t is_index,
                     httpd_precheck precheck, const char *text) noexcept {
    return add_entry(srv, dir, name, HTTPD_STATIC, is_index, precheck, nullptr, text, nullptr);
}

int32_t httpdAddFile(httpd_server *srv, const char *dir, const char *name, int32_t is_index,
                     httpd_precheck precheck, const char *path) noexcept {
    return add_entry(srv, dir, name, HTTPD_FILE, is_index, precheck, nullptr, nullptr, path);
}

// Serves every name in dir from the directory at path; the name is checked in httpdServeFromDir.
int32_t httpdAddFileDir(httpd_server *srv, const char *dir, httpd_precheck precheck,
                        const char *path) noexcept {
    return add_entry(srv, dir, nullptr, HTTPD_WILDCARD, 0, precheck, nullptr, nullptr, path);
}

// A root longer than the field is cut short by snprintf. Only entries added afterwards use it.
void httpdSetFileRoot(httpd_server *srv, const char *path) noexcept {
    if (srv) snprintf(srv->file_base_path, sizeof srv->file_base_path, "%s", path ? path : "");
}

// Frees only the root directory's entries; entries in deeper directories are freed with their
// nodes by free_dir.
void httpdFreeEntries(httpd_server *srv) noexcept {
    if (!srv || !srv->content) return;
    free_entries(srv->content->entries);
    srv->content->entries = nullptr;
}

void httpdServerFree(httpd_server *srv) noexcept {
    if (!srv) return;
    // Every request thread has ended: nothing hands a connection to the drain any more.
    net_drain_close(srv->drain);
    os_free(srv->host);
    httpdFreeEntries(srv);
    if (srv->content) free_dir(srv->content); // the nodes below the root go with it
    // The ACL installed with httpdSetAcl belongs to the server from then on and is freed here; the
    // log streams are not closed.
    for (httpd_acl *a = srv->default_acl; a;) {
        httpd_acl *n = a->next;
        os_free(a);
        a = n;
    }
    delete srv;
}

// Splits r->path at its last "/": "/a/b.html" gives directory "/a" and name "b.html", and "/"
// gives directory "/" with an empty name, which only an index or wildcard entry matches. A path
// without any "/" gets no answer at all, only a rate-limited debug line. The access log is written
// only when an entry was found and its kind is known, or after a 404.
void httpdProcessRequest(httpd_server *srv, httpd_request *r) noexcept {
    if (!srv || !r) return;
    r->bytes_sent = 0;
    const char *slash = strrchr(r->path, '/');
    if (!slash) {
        char esc[LOG_FIELD], more[LOG_BURST_MORE_SIZE];
        if (log_burst_line_at(&g_invalid_paths, LOG2_DBG, "invalid path", more))
            log_dbg(TREE_TAG, "Invalid request path '%s'%s\n",
                    httpdEscapeLog(r->path, esc, sizeof esc), more);
        return;
    }
    std::string name = slash + 1;
    // When the last "/" is the first character, the directory is the root.
    std::string dir = slash == r->path ? "/" : std::string(r->path, (size_t)(slash - r->path));
    httpd_entry *e = httpdFindEntry(r, httpdFindDir(srv, dir.c_str(), 0), name.c_str());
    if (!e) {
        httpdAnswer404(srv, r);
    } else {
        // A precheck that returns a negative value ends the request with no answer and no access
        // log line; the precheck must answer itself if one is needed.
        if (e->precheck && e->precheck(srv) < 0) return;
        switch (e->kind) {
        case HTTPD_FILE:
            httpdServeFile(srv, r, e->path);
            break;
        case HTTPD_C_FUNCT:
        case HTTPD_C_WILDCARD:
            if (e->function) e->function(srv, r);
            break;
        case HTTPD_STATIC:
            httpdServeText(srv, r, e->data);
            break;
        case HTTPD_WILDCARD:
            httpdServeFromDir(srv, r, e, name.c_str());
            break;
        default:
            return;
        }
    }
    httpdLogAccess(srv, r);
}

void httpdServeFile(httpd_server *srv, httpd_request *r, const char *path) noexcept {
    serve_path(srv, r, path, false);
}

void httpdServeDirFile(httpd_server *srv, httpd_request *r, const char *path) noexcept {
    serve_path(srv, r, path, true);
}

void httpdServeFromDir(httpd_server *srv, httpd_request *r, httpd_entry *e,
                       const char *name) noexcept {
    // The name is the last step of a cleaned path: no "/" in it. "." and ".." would leave the
    // directory and an empty name is the directory itself.
    if (!e || !e->path || !name || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 ||
        strchr(name, '/')) {
        httpdAnswer404(srv, r);
        return;
    }
    char path[HTTPD_FIELD_SIZE];
    // A path that does not fit the buffer gets a 404 rather than opening a truncated name.
    int n = snprintf(path, sizeof path, "%s/%s", e->path, name);
    if (n < 0 || n >= (int)sizeof path) {
        httpdAnswer404(srv, r);
        return;
    }
    httpdServeDirFile(srv, r, path);
}

// Sends only the body, with no headers; a file that cannot be opened as a regular file sends
// nothing and returns 0.
int32_t httpdSendFileBody(httpd_request *r, const char *path) noexcept {
    struct stat st;
    fd_owner f;
    f.fd = open_regular(path, false, &st);
    if (f.fd < 0) return 0;
    return (int32_t)send_fd(r, f.fd, st.st_size);
}

// Exact string match against this server's own date format: any other way of writing the same time
// counts as modified, and the body is sent.
bool httpdIsModified(httpd_request *r, time_t t) noexcept {
    if (!r->if_modified_since[0]) return true;
    char d[HTTPD_DATE_SIZE];
    return strcmp(r->if_modified_since, httpdFormatDate(d, t)) != 0;
}

// Static text uses the server start time as its modification time, so a client's cached copy stays
// valid (304) until the server restarts.
void httpdServeText(httpd_server *srv, httpd_request *r, const char *text) noexcept {
    if (!httpdIsModified(r, srv->start_time)) {
        httpdAnswer304(srv, r);
        return;
    }
    // Substituted first, so that Content-Length is the length sent.
    char *out = httpdExpandTemplate(r, text);
    if (!out) return;
    int32_t len = (int32_t)strlen(out);
    httpdWriteHeadersSized(r, len, srv->start_time);
    httpdWriteBuffer(r, out, len);
    os_free(out);
}

// Only 304, 403 and 404 answers can be replaced. Any other code is logged as an error and returns
// -1 with nothing changed. A null proc restores the built-in answer.
int32_t httpdSetStatusHandler(httpd_server *srv, int32_t code, httpd_status_proc proc) noexcept {
    if (!srv) return -1;
    switch (code) {
    case 304:
        srv->error304 = proc;
        return 0;
    case 403:
        srv->error403 = proc;
        return 0;
    case 404:
        srv->error404 = proc;
        return 0;
    default: {
        char msg[128];
        snprintf(msg, sizeof msg, "Invalid error code (%d) for custom callback", code);
        httpdLogError(srv, nullptr, "error", msg);
        return -1;
    }
    }
}

// A custom handler replaces the built-in answer entirely, status line included.
void httpdAnswer304(httpd_server *srv, httpd_request *r) noexcept {
    if (srv && srv->error304) return srv->error304(srv, r, 304);
    httpdSetStatus(r, "304 Not Modified\n");
    httpdWriteHeaders(r);
}

void httpdAnswer403(httpd_server *srv, httpd_request *r) noexcept {
    if (srv && srv->error403) return srv->error403(srv, r, 403);
    httpdSetStatus(r, "403 Permission Denied\n");
    httpdWriteHeaders(r);
    httpdWriteCounted(r, "<HTML><HEAD><TITLE>403 Permission Denied</TITLE></HEAD>\n");
    httpdWriteCounted(r, "<BODY><H1>Access to the request URL was denied!</H1>\n");
}

void httpdAnswer404(httpd_server *srv, httpd_request *r) noexcept {
    if (srv && srv->error404) return srv->error404(srv, r, 404);
    char esc[LOG_FIELD], msg[LOG_FIELD + 64];
    snprintf(msg, sizeof msg, "File does not exist: %s", httpdEscapeLog(r->path, esc, sizeof esc));
    httpdLogError(srv, r, "error", msg);
    httpdSetStatus(r, "404 Not Found\n");
    httpdWriteHeaders(r);
    httpdWriteCounted(r, "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n");
    httpdWriteCounted(r, "<BODY><H1>The request URL was not found!</H1>\n");
    httpdWriteCounted(r, "</BODY></HTML>\n");
}

void httpdAnswer400(httpd_request *r) noexcept {
    httpdSetStatus(r, "400 Bad Request\r\n");
    httpdWriteHeaders(r);
    httpdWriteCounted(r, "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD>\n");
    httpdWriteCounted(r,
                      "<BODY><H1>The request does not name exactly one host!</H1></BODY></HTML>\n");
}

// The name is cut to HTTPD_VAR_NAME_MAX characters and HTML-escaped before it is echoed in the
// page. If escaping fails, an empty name is shown.
void httpdAnswer400Value(httpd_request *r, const char *name) noexcept {
    std::string key(name ? name : "", 0, HTTPD_VAR_NAME_MAX);
    char *shown = httpdEscapeHtml(key.c_str());
    httpdSetStatus(r, "400 Bad Request\r\n");
    httpdWriteHeaders(r);
    httpdWriteCounted(r, "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD>\n");
    httpdWriteFormat(r, "<BODY><H1>The value of [%s] holds a NUL byte!</H1></BODY></HTML>\n",
                     shown ? shown : "");
    os_free(shown);
}

void httpdAnswer408(httpd_request *r) noexcept {
    httpdSetStatus(r, "408 Request Timeout\r\n");
    httpdWriteHeaders(r);
    httpdWriteCounted(r, "<HTML><HEAD><TITLE>408 Request Timeout</TITLE></HEAD>\n");
    httpdWriteCounted(r, "<BODY><H1>The request did not arrive in time!</H1></BODY></HTML>\n");
}

void httpdAnswer414(httpd_request *r) noexcept {
    httpdSetStatus(r, "414 Request-URI Too Long\r\n");
    httpdWriteHeaders(r);
    httpdWriteCounted(r, "<HTML><HEAD><TITLE>414 Request-URI Too Long</TITLE></HEAD>\n");
    httpdWriteCounted(r, "<BODY><H1>The request URL is too long!</H1></BODY></HTML>\n");
}

void httpdAnswer413(httpd_request *r) noexcept {
    httpdSetStatus(r, "413 Content Too Large\r\n");
    httpdWriteHeaders(r);
    httpdWriteCounted(r, "<HTML><HEAD><TITLE>413 Content Too Large</TITLE></HEAD>\n");
    httpdWriteCounted(r, "<BODY><H1>The request body is too large!</H1></BODY></HTML>\n");
}

void httpdAnswer431(httpd_request *r) noexcept {
    httpdSetStatus(r, "431 Request Header Fields Too Large\r\n");
    httpdWriteHeaders(r);
    httpdWriteCounted(r, "<HTML><HEAD><TITLE>431 Request Header Fields Too Large</TITLE></HEAD>\n");
    httpdWriteCounted(r, "<BODY><H1>The request headers are too large!</H1></BODY></HTML>\n");
}

int32_t httpdParseIpv4Net(const char *text, int32_t *addr, int32_t *len) noexcept {
    if (!text) return -1;
    const char *p = text;
    uint32_t parts[4];
    for (int i = 0; i < 4; i++) {
        if (i > 0) {
            const char *dot = strchr(p, '.');
            if (!dot) return -1;
            p = dot + 1;
        }
        char *end;
        unsigned long v = strtoul(p, &end, 10);
        if (end == p || v > 255) return -1;
        parts[i] = (uint32_t)v;
    }
    int32_t l = 32;
    const char *s = strchr(text, '/');
    if (s) {
        char *end;
        long v = strtol(s + 1, &end, 10);
        if (end == s + 1 || v < 0 || v > 32) return -1;
        l = (int32_t)v;
    }
    // The first part becomes the most significant byte, the same order the mask in httpdAclAllows
    // is built in.
    if (addr) *addr = (int32_t)(parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3]);
    if (len) *len = l;
    return 0;
}

// Validates the text and the action, then appends the new rule at the tail and returns the head
// (the new rule itself when list is empty). On any failure it returns nullptr, not the list, so
// assigning the result back to the list drops it.
httpd_acl *httpdAclAppend(httpd_server *srv, httpd_acl *list, const char *text,
                          int32_t action) noexcept {
    int32_t addr, len;
    if (httpdParseIpv4Net(text, &addr, &len) != 0) {
        httpdLogError(srv, nullptr, "error", "Invalid IP address format");
        return nullptr;
    }
    if (action != HTTPD_ACL_PERMIT && action != HTTPD_ACL_DENY) {
        httpdLogError(srv, nullptr, "error", "Invalid acl action");
        return nullptr;
    }
    auto *a = (httpd_acl *)os_malloc0(sizeof(httpd_acl));
    if (!a) return nullptr;
    a->addr = addr;
    a->len = (uint8_t)len;
    a->action = (uint8_t)action;
    if (!list) return a;
    httpd_acl *t = list;
    while (t->next)
        t = t->next;
    t->next = a;
    return list;
}

void httpdSetAcl(httpd_server *srv, httpd_acl *list) noexcept {
    if (srv) srv->default_acl = list;
}

int32_t httpdAclAllows(httpd_server *srv, httpd_request *r, httpd_acl *list) noexcept {
    int32_t client, clen;
    bool allowed = false;
    if (httpdParseIpv4Net(r->client_addr, &client, &clen) == 0) {
        for (httpd_acl *a = list; a; a = a->next) {
            if (a->len > clen) {
                httpdLogError(srv, r, "error",
                              "IP Address must be more specific than network block");
                continue;
            }
            // A prefix of 0 matches every address (a shift by 32 would be undefined).
            uint32_t mask = a->len == 0 ? 0u : 0xFFFFFFFFu << (32 - a->len);
            if (((uint32_t)client & mask) == ((uint32_t)a->addr & mask)) {
                allowed = a->action == HTTPD_ACL_PERMIT;
                break;
            }
        }
    }
    if (allowed) return HTTPD_ACL_PERMIT;
    httpdAnswer403(srv, r);
    httpdLogError(srv, r, "error", "Access denied by ACL");
    return HTTPD_ACL_DENY;
}

// The stream is only borrowed: the server neither closes it nor serializes writes beyond one
// fprintf per line.
void httpdSetAccessStream(httpd_server *srv, FILE *fp) noexcept {
    if (srv) srv->access_log = fp;
}

void httpdSetErrorStream(httpd_server *srv, FILE *fp) noexcept {
    if (srv) srv->error_log = fp;
}

// One line per request in a common-log layout. The status number is read from the front of the
// status text ("404 Not Found" gives 404), and bytes_sent counts from its reset in
// httpdProcessRequest. Each line is flushed at once.
void httpdLogAccess(httpd_server *srv, httpd_request *r) noexcept {
    if (!srv || !srv->access_log || !r) return;
    char when[TIME_TEXT], path[LOG_FIELD];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(when, sizeof when, "%d/%b/%Y:%T %Z", &tm);
    fprintf(srv->access_log, "%s - - [%s] %s \"%s\" %d %d\n", r->client_addr, when,
            httpdMethodText(r), httpdEscapeLog(r->path, path, sizeof path), atoi(r->status),
            r->bytes_sent);
    fflush(srv->access_log);
}

// The client address is added only when a request with a known address is given; each line is
// flushed at once.
void httpdLogError(httpd_server *srv, httpd_request *r, const char *level,
                   const char *message) noexcept {
    if (!srv || !srv->error_log) return;
    char when[TIME_TEXT];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(when, sizeof when, "%a %b %d %T %Y", &tm);
    if (r && r->client_addr[0])
        fprintf(srv->error_log, "[%s] [%s] [client %s] %s\n", when, level, r->client_addr, message);
    else
        fprintf(srv->error_log, "[%s] [%s] %s\n", when, level, message);
    fflush(srv->error_log);
}
