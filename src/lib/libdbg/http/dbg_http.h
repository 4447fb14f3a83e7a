// The debug web server: a browser page for running shell commands, watching the log and
// editing the settable variables, on top of the embedded HTTP server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnet/sock_srv.h"

struct libpwd_ctx;
struct dvar_mgr;
struct httpd_request;

constexpr int32_t DBG_HTTP_CMD_SIZE = 16384;  // the "cmd" answer and the command as sent
constexpr int32_t DBG_HTTP_LOG_SIZE = 16384;  // the "log" answer
constexpr int32_t DBG_HTTP_LOG_REC = 1472;    // one log record's text
constexpr int32_t DBG_HTTP_PRINT_SIZE = 8192; // one formatted print of a command
constexpr int32_t DBG_HTTP_NAME_MAX = 63;     // "update" name and value
constexpr int32_t DBG_HTTP_ERR_SIZE = 512;
constexpr int32_t DBG_HTTP_MAX_THREADS = 64; // connection threads at once
// Time the stop gives the request threads it told to end before it says so and waits on.
constexpr int32_t DBG_HTTP_JOIN_MS = 2000;
// Wrong logins from one address before it is locked out (for the lockout's default time).
constexpr int32_t DBG_HTTP_LOGIN_FAILS = 10;
constexpr const char *DBG_HTTP_FRAME_DENY = "X-Frame-Options: DENY\r\n";
constexpr const char *DBG_HTTP_FRAME_CSP = "Content-Security-Policy: frame-ancestors 'none'\r\n";
constexpr const char *DBG_HTTP_REALM = "kolte";
constexpr const char *DBG_HTTP_TOKEN_DEF = "47365174";
constexpr const char *DBG_HTTP_METRICS = "#HELP xxxx \r\nTYPE xxx\r\ng_type=0";

// Appends printed output of a command; a NUL byte (len 1) marks the end of one command's reply.
typedef void (*dbg_http_out_fn)(void *ctx, const char *data, size_t len);
// Runs one command line, printing through out; the shell's result (negative on failure).
typedef int (*dbg_http_exec_fn)(const char *line, dbg_http_out_fn out, void *ctx);

struct dbg_http_conf {
    libpwd_ctx *pwd;       // password table, or NULL
    const char *title;     // "KTBD Web Debug Tool"
    const char *user;      // Basic user name ("" or NULL: none)
    const char *passwd;    // Basic password: its hash text ("{SHA}...", libpwd) or the password
    const char *prompt;    // "ktbd>"
    const char *token;     // page token (NULL: DBG_HTTP_TOKEN_DEF), checked by "cmd" and "update"
    dvar_mgr *vars;        // settable variables of "config" and "update"
    dbg_http_exec_fn exec; // the shell's command runner; NULL: "cmd" answers that none is there
    const char *hosts;     // names besides addresses and "localhost" that "Host" may give
                           // (separated by "," or blanks), or NULL
};

void dbg_http_set_conf(const dbg_http_conf *conf) noexcept;
// 0 or -1; port 0 does nothing. addr NULL or "": every address. The bound port is in
// dbg_http_port() afterwards.
int debug_http_server_init(const char *addr, int32_t port) noexcept;
int32_t dbg_http_port() noexcept;
void dbg_http_server_stop() noexcept;
int32_t http_accept_proc(os_socket s, os_ipaddr *peer, uintptr_t user);
void httpd_client_thread(httpd_request *r) noexcept;
// 1 when the request was refused (401 sent), else 0.
int is_need_auth(httpd_request *r) noexcept;
// Whether the request's "Host" names this server: an IP address, "localhost" or a name under
// it, the listening address or a configured name; a request without "Host" does not.
bool dbg_http_host_ok(const httpd_request *r) noexcept;
// Whether a browser marked the request as sent by a page of another site ("Origin" other than
// this server's own, "Sec-Fetch-Site" cross-site or same-site).
bool dbg_http_cross_site(const httpd_request *r) noexcept;
int http_exec_cmd(const char *command, char *output, int32_t size) noexcept;
int http_log_init() noexcept;
void http_log_exit() noexcept;
int32_t http_log_read(char *output, int32_t size) noexcept;
