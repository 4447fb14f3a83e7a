// The debug web server's requests: the page, command runs, the log view and the settable
// variables, each answered as JSON or HTML over the embedded HTTP server.

#include "libdbg/http/dbg_http.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <strings.h>
#include <thread>
#include <vector>

#include "libbsv/bsv_log.h"
#include "libdbg/dbgsrv.h"
#include "libdbg/dbg_own_conn.h"
#include "libdbg/dbg_peer.h"
#include "libdbg/http/dbg_page.h"
#include "libhttpd/api/httpd.h"
#include "liblog/log2.h"
#include "liblog/log_burst.h"
#include "libpal/basic/nothrow.h"
#include "libpal/env/os_mem.h"
#include "libpal/network/ipaddr.h"
#include "libpal/network/ipv4.h"
#include "libpal/network/ipv6.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/posix/os_own_conn.h"
#include "libpal/os/posix/os_panic.h"
#include "libpal/utils/url_parser.h"
#include "libpal/value/dvar.h"
#include "libpwd/libpwd.h"

namespace {

constexpr const char *TAG = "dbg";
constexpr const char *BSV_TAG = "bsv";
constexpr const char *PAGE_FILE = "debug.html";
constexpr const char *JSON_TYPE = "application/json\r\n";
constexpr const char *CUT_NOTE = "\n[output cut: answer limit reached]";

// One request's thread: the stop tells it to end through its request's channel and joins it.
struct web_thread {
    std::thread th;
    httpd_request *r = nullptr; // until the thread closes it; under web_state::conn_mx
    bool done = false;          // under web_state::conn_mx
};

// Everything a running server needs. Request threads hold a reference, so a stop (which may
// come from a request's own "exit") never frees what a running request still uses.
struct web_state {
    httpd_server *srv = nullptr;
    sock_server *lst = nullptr;
    std::string page;
    std::string title, user, prompt, token;
    std::string passwd_hash; // "" when no password is set
    std::string listen_addr;
    std::vector<std::string> hosts; // lower case
    libpwd_ctx *pwd = nullptr;
    // The per-address lockout of the configured user name and password (none without them).
    ipcheck_state *lockout = nullptr;
    httpd_gate *gate = nullptr;
    // Refusals of requests and failed logins: a few lines per reason and interval, with a count
    // of the rest.
    log_burst refusals;
    dvar_mgr *vars = nullptr;
    dbg_http_exec_fn exec = nullptr;
    std::atomic<int32_t> threads{0};
    // The request threads; the stop joins every one before the shell and the program free what
    // their commands use.
    std::mutex conn_mx;
    std::condition_variable conn_cv;
    std::list<web_thread> conns; // under conn_mx
    bool stopping = false;       // under conn_mx
    int32_t port = 0;
    ~web_state() {
        if (gate) httpdGateClose(gate);
        if (lockout) ipcheck_exit(lockout);
        if (srv) httpdServerFree(srv);
    }
};

std::mutex http_mx;
std::shared_ptr<web_state> g_state;
dbg_http_conf g_conf_raw{};
std::string g_conf_title, g_conf_user, g_conf_pwd_hash, g_conf_prompt, g_conf_token, g_conf_hosts;

thread_local std::shared_ptr<web_state> t_state;

struct log_reader {
    std::mutex mx;
    bsv_log_reader *h = nullptr;
};
log_reader g_log;

std::shared_ptr<web_state> state() {
    if (t_state) return t_state;
    std::lock_guard<std::mutex> lk(http_mx);
    return g_state;
}

const char *var(httpd_request *r, const char *name) {
    httpd_var *v = httpdFindVariable(r, name);
    return v ? v->value : nullptr;
}

// The JSON form of one byte of text, in tmp when it is built (tmp holds 8 bytes).
const char *json_escape_byte(unsigned char c, char *tmp) {
    switch (c) {
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    case '\b':
        return "\\b";
    case '\t':
        return "\\t";
    case '\n':
        return "\\n";
    case '\f':
        return "\\f";
    case '\r':
        return "\\r";
    default:
        if (c < 0x20)
            snprintf(tmp, 8, "\\u%04x", c);
        else
            tmp[0] = (char)c, tmp[1] = '\0';
        return tmp;
    }
}

// Bytes that json_escape writes for one byte of text.
size_t json_escaped_len(unsigned char c) {
    char tmp[8];
    return strlen(json_escape_byte(c, tmp));
}

// JSON string body of text, at most budget bytes; false when text did not fit whole.
bool json_escape(const char *text, size_t n, std::string &out, size_t budget) {
    size_t char_start = out.size(); // a text cut by the budget ends before a whole character
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)text[i];
        if ((c & 0xC0) != 0x80) char_start = out.size();
        char tmp[8];
        const char *e = json_escape_byte(c, tmp);
        size_t l = strlen(e);
        if (out.size() + l > budget) {
            out.resize(char_start);
            return false;
        }
        out.append(e, l);
    }
    return true;
}

std::string json_text(const char *text) {
    std::string s;
    json_escape(text, strlen(text), s, SIZE_MAX);
    return s;
}

// The answer to a command line: one {"resp":...} per reply, in order, each reply being the output
// up to its command's end mark (a NUL byte), as the debug shell port sends them one by one.
// Output after the last mark is a reply too; a line that prints nothing (an assignment, a
// comment) still gets one, empty. Within limit bytes: an answer that does not fit is cut with a
// note, never an empty success.
std::string resp_list(const std::string &captured, size_t limit) {
    std::vector<std::string_view> replies;
    for (size_t p = 0; p < captured.size();) {
        size_t e = captured.find('\0', p);
        if (e == std::string::npos) e = captured.size();
        replies.emplace_back(captured.data() + p, e - p);
        p = e + 1;
    }
    if (replies.empty()) replies.emplace_back();
    static const std::string head = "[{\"resp\":\"", next = "\"},{\"resp\":\"", tail = "\"}]";
    std::string body;
    // The replies escaped within budget bytes; false when they did not all fit.
    auto build = [&](size_t budget) {
        body = head;
        for (size_t i = 0; i < replies.size(); i++) {
            if (i > 0) {
                if (body.size() + next.size() > budget) return false;
                body += next;
            }
            if (!json_escape(replies[i].data(), replies[i].size(), body, budget)) return false;
        }
        return true;
    };
    const std::string note = json_text(CUT_NOTE);
    if (limit < head.size() + note.size() + tail.size()) return ""; // no room for any answer
    if (!build(limit - tail.size())) {
        build(limit - tail.size() - note.size());
        body += note;
    }
    return body + tail;
}

// Body of a script string literal: JSON-escaped, and with "<", ">" and "&" as \u escapes so
// that the text can neither end the script element nor start markup.
std::string script_text(const std::string &text) {
    std::string s;
    for (char c : json_text(text.c_str())) {
        if (c == '<')
            s += "\\u003c";
        else if (c == '>')
            s += "\\u003e";
        else if (c == '&')
            s += "\\u0026";
        else
            s += c;
    }
    return s;
}

bool token_ok(web_state *st, httpd_request *r) {
    const char *t = var(r, "token");
    return t && pwd_str_equal_ct(st->token.c_str(), t);
}

void answer_json(httpd_request *r, const std::string &body) {
    httpdSetType(r, JSON_TYPE);
    httpdWriteSized(r, body.data(), (int32_t)body.size());
}

std::string lower(std::string s) {
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

std::vector<std::string> split_names(const std::string &list) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : list + ",") {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!cur.empty()) out.push_back(lower(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

// The name part of a "Host" value: "[::1]:80" gives "::1", "name:80" gives "name".
std::string host_name(const char *host) {
    std::string h = host;
    if (!h.empty() && h[0] == '[') {
        size_t e = h.find(']');
        return e == std::string::npos ? "" : h.substr(1, e - 1);
    }
    size_t c = h.find(':');
    return lower(c == std::string::npos ? h : h.substr(0, c));
}

bool is_address(const std::string &name) {
    return !name.empty() && os_ipaddr_ip_cstr_set(nullptr, name.c_str(), 0);
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A request line's words for a log line, escaped.
std::string log_text(const char *text) {
    char buf[DBG_HTTP_ERR_SIZE];
    return httpdEscapeLog(text, buf, sizeof buf);
}

// A request's query for a log line: the token's value hidden, any device-string secret in it
// masked, and escaped.
std::string shown_query(const char *query) {
    std::string q = query ? query : "", out;
    for (size_t p = 0;;) {
        size_t e = q.find('&', p);
        std::string item = q.substr(p, e == std::string::npos ? std::string::npos : e - p);
        size_t eq = item.find('=');
        if (eq != std::string::npos && item.compare(0, eq, "token") == 0) item = "token=_";
        out += item;
        if (e == std::string::npos) break;
        out += '&';
        p = e + 1;
    }
    std::vector<char> masked(URL_BUF_SIZE);
    url_hide_secret(out.c_str(), masked.data());
    std::vector<char> escaped(strlen(masked.data()) * 4 + 1); // a byte becomes at most \xHH
    return httpdEscapeLog(masked.data(), escaped.data(), escaped.size());
}

// Whether a refusal for reason is logged now; *more then holds the text for the refusals of that
// reason that were not logged since its last line.
bool refusal_logged(web_state *st, const char *reason, char (&more)[LOG_BURST_MORE_SIZE]) {
    return log_burst_line(st ? &st->refusals : nullptr, reason, more);
}

void refuse_cross_site(web_state *st, httpd_request *r) {
    char more[LOG_BURST_MORE_SIZE];
    if (refusal_logged(st, "another site", more))
        LOG2(LOG2_WARN, TAG,
             "[%s] refused: sent by a page of another site (Origin [%s], "
             "Sec-Fetch-Site [%s])%s\n",
             log_text(r->path).c_str(), log_text(r->origin).c_str(),
             log_text(r->fetch_site).c_str(), more);
    httpdSetStatus(r, "403 Permission Denied\r\n");
    answer_json(r, "{ \"success\" : false, \"msg\" : \"request from another site refused\" }");
}

// Without a login every local account could use the page through any of this host's addresses:
// every route but the icon (the page carries the token, the log hands over and drains the
// operator's records) then serves only the user running the service and root (a peer on another
// host is left to the warning given at start).
bool refuse_foreign_user(web_state *st, httpd_request *r) {
    if (st->pwd || (!st->user.empty() && !st->passwd_hash.empty())) return false;
    char why[DBG_PEER_WHY_SIZE] = "";
    if (dbg_peer_is_operator((os_socket)r->chan.obj, why, sizeof why)) return false;
    char more[LOG_BURST_MORE_SIZE];
    if (refusal_logged(st, why, more))
        LOG2(LOG2_WARN, TAG, "[%s] from %s refused: %s%s\n", log_text(r->path).c_str(),
             log_text(r->client_ip).c_str(), why, more);
    httpdSetStatus(r, "403 Permission Denied\r\n");
    answer_json(r, "{ \"success\" : false, \"msg\" : \"only the user running ktbd and root "
                   "may use this page without a login\" }");
    return true;
}

void refuse_token(httpd_request *r) {
    httpdSetStatus(r, "403 Permission Denied\r\n");
    answer_json(r, "{ \"success\" : false, \"msg\" : \"invalid token\" }");
}

void log_query(httpd_request *r) {
    LOG2(LOG2_VERB, TAG, "[%s]\n", shown_query(r->query).c_str());
}

void route_index(httpd_server *, httpd_request *r) {
    auto st = state();
    if (!st || is_need_auth(r) || refuse_foreign_user(st.get(), r)) return;
    log_query(r);
    // Only the server's own values reach the page: query variables of the request are dropped
    // first, so they can neither override nor add a template value. The title lands in HTML
    // text, the prompt and the token inside script string literals.
    httpdFreeVariables(r);
    char *title = httpdEscapeHtml(st->title.c_str());
    httpdAppendVariable(r, "title", title ? title : "");
    os_free(title);
    httpdAppendVariable(r, "sh_psa", script_text(st->prompt).c_str());
    httpdAppendVariable(r, "token_value", script_text(st->token).c_str());
    char *out = httpdExpandTemplate(r, st->page.c_str());
    if (!out) return;
    httpdWriteSized(r, out, (int32_t)strlen(out));
    os_free(out);
}

void route_cmd(httpd_server *, httpd_request *r) {
    auto st = state();
    if (!st || is_need_auth(r) || refuse_foreign_user(st.get(), r)) return;
    log_query(r);
    if (!token_ok(st.get(), r)) return refuse_token(r);
    const char *cmd = var(r, "command");
    // The command is a line held to the debug shell port's rule: refused unrun where the port
    // closes the connection, too long where the port says so, and run as the port runs it.
    dbgsrv_line line;
    const char *why = nullptr;
    const int32_t verdict = dbgsrv_line_judge(&line, cmd ? cmd : "", cmd ? strlen(cmd) : 0, &why);
    if (verdict == DBGSRV_LINE_REFUSED) {
        char more[LOG_BURST_MORE_SIZE];
        if (refusal_logged(st.get(), why, more))
            LOG2(LOG2_WARN, TAG, "[%s] from %s: command not run (%s)%s\n",
                 log_text(r->path).c_str(), log_text(r->client_ip).c_str(), why, more);
        httpdSetStatus(r, "400 Bad Request\r\n");
        const std::string text = std::string("command not run: ") + why;
        return answer_json(r, "[{\"resp\":\"" + json_text(text.c_str()) + "\"}]");
    }
    if (verdict == DBGSRV_LINE_LONG) {
        // A command is run whole or not at all.
        std::string body = "[{\"resp\":\"" + json_text("command too long") + "\"}]";
        return answer_json(r, body);
    }
    LOG2(LOG2_VERB, TAG, "ucmd=[%s]\n", line.text);
    std::string out(DBG_HTTP_CMD_SIZE, '\0');
    http_exec_cmd(line.text, out.data(), (int32_t)out.size());
    out.resize(strlen(out.c_str()));
    LOG2(LOG2_VERB, TAG, "ret=[%s]\n", out.c_str());
    answer_json(r, out);
}

void route_log(httpd_server *, httpd_request *r) {
    auto st = state();
    if (!st || is_need_auth(r) || refuse_foreign_user(st.get(), r)) return;
    std::string out(DBG_HTTP_LOG_SIZE, '\0');
    http_log_read(out.data(), (int32_t)out.size());
    out.resize(strlen(out.c_str()));
    answer_json(r, out);
}

void route_config(httpd_server *, httpd_request *r) {
    auto st = state();
    if (!st || is_need_auth(r) || refuse_foreign_user(st.get(), r)) return;
    log_query(r);
    char *list = st->vars ? dvar_mgr_list_json(st->vars) : nullptr;
    answer_json(r, list ? list : "[]");
    os_free(list);
}

void route_update(httpd_server *, httpd_request *r) {
    auto st = state();
    if (!st || is_need_auth(r) || refuse_foreign_user(st.get(), r)) return;
    if (!token_ok(st.get(), r)) return refuse_token(r);
    const char *name = var(r, "name"), *value = var(r, "value");
    char err[DVAR_ERR_SIZE] = "";
    int rc = -1;
    if (!name || !value || strlen(name) > (size_t)DBG_HTTP_NAME_MAX ||
        strlen(value) > (size_t)DBG_HTTP_NAME_MAX)
        snprintf(err, sizeof err, "name or value missing or longer than %d", DBG_HTTP_NAME_MAX);
    else if (!st->vars)
        snprintf(err, sizeof err, "no settable variables");
    else
        rc = dvar_mgr_set(st->vars, name, value, err);
    if (rc >= 0) return answer_json(r, "{ \"success\" : true, \"msg\" : \"ok\" }");
    err[DBG_HTTP_ERR_SIZE - 1] = '\0';
    LOG2(LOG2_DBG, TAG, "%s conf_set failed: %s\n", shown_query(r->query).c_str(), err);
    answer_json(r, "{ \"success\" : false, \"msg\" : \"" + json_text(err) + "\" }");
}

void route_metrics(httpd_server *, httpd_request *r) {
    auto st = state();
    if (!st || is_need_auth(r) || refuse_foreign_user(st.get(), r)) return;
    log_query(r);
    httpdWriteSized(r, DBG_HTTP_METRICS, (int32_t)strlen(DBG_HTTP_METRICS));
}

void route_icon(httpd_server *, httpd_request *r) {
    log_query(r);
    const std::vector<uint8_t> &icon = dbg_http_icon();
    httpdSetType(r, "image/x-icon\r\n");
    httpdWriteSized(r, icon.data(), (int32_t)icon.size());
}

// Joins the threads of requests that were answered.
void reap_threads(web_state *st) {
    std::list<web_thread> ended;
    {
        std::lock_guard<std::mutex> lk(st->conn_mx);
        for (auto it = st->conns.begin(); it != st->conns.end();) {
            auto next = std::next(it);
            if (it->done && it->th.joinable()) ended.splice(ended.end(), st->conns, it);
            it = next;
        }
    }
    for (web_thread &t : ended)
        t.th.join();
}

// The thread of one request: answers it, then says it is done (its last touch of the server).
void request_thread(std::shared_ptr<web_state> st, web_thread *self) {
    httpd_request *r;
    {
        std::lock_guard<std::mutex> lk(st->conn_mx);
        r = self->r;
    }
    t_state = st;
    log2_set_thread_name("http_cli");
    httpd_client_thread(r);
    t_state.reset();
    log2_set_thread_name(nullptr);
    st->threads--;
    std::lock_guard<std::mutex> lk(st->conn_mx);
    self->done = true;
    st->conn_cv.notify_all();
}

// A request whose header block is in: one connection thread answers it.
void gate_ready(httpd_request *r, uintptr_t) {
    std::shared_ptr<web_state> st = state();
    if (st) reap_threads(st.get());
    if (!st || st->threads.load() >= DBG_HTTP_MAX_THREADS) {
        httpdCloseRequest(r);
        return;
    }
    web_thread *self;
    {
        std::lock_guard<std::mutex> lk(st->conn_mx);
        if (st->stopping) {
            httpdCloseRequest(r);
            return;
        }
        st->conns.emplace_back();
        self = &st->conns.back();
        self->r = r;
    }
    st->threads++;
    try {
        std::thread th = os_std_thread(request_thread, st, self);
        std::lock_guard<std::mutex> lk(st->conn_mx);
        self->th = std::move(th);
    } catch (const std::exception &) { // std::system_error, std::bad_alloc
        st->threads--;
        LOG2(LOG2_ERR, TAG, "Failed to create a new thread (httpd)\n");
        {
            std::lock_guard<std::mutex> lk(st->conn_mx);
            st->conns.pop_back();
        }
        httpdCloseRequest(r);
    }
}

// Tells every request thread to end (its channel aborted and shut down: a read or a write of
// the answer ends at once, and the shell's commands end at the stop) and joins them all. The
// stop never runs on a request's thread ("exit" hands it to a thread of its own).
void join_requests(web_state *st) {
    std::unique_lock<std::mutex> lk(st->conn_mx);
    st->stopping = true;
    for (web_thread &t : st->conns)
        if (t.r) net_chan_stop(&t.r->chan, NET_ABORT_SERVER);
    auto all_done = [st] {
        for (const web_thread &t : st->conns)
            if (!t.done) return false;
        return true;
    };
    if (!st->conn_cv.wait_for(lk, std::chrono::milliseconds(DBG_HTTP_JOIN_MS), all_done)) {
        // What they use is freed after this: they must be gone first.
        LOG2(LOG2_WARN, TAG, "web requests still running after %d ms, waiting\n", DBG_HTTP_JOIN_MS);
        st->conn_cv.wait(lk, all_done);
    }
    std::list<web_thread> ended;
    ended.swap(st->conns);
    lk.unlock();
    for (web_thread &t : ended)
        if (t.th.joinable()) t.th.join();
}

// Closes a request, out of the stop's reach first: the stop no longer shuts its channel down.
void close_request(web_state *st, httpd_request *r) {
    if (st) {
        std::lock_guard<std::mutex> lk(st->conn_mx);
        for (web_thread &t : st->conns)
            if (t.r == r) t.r = nullptr;
    }
    httpdCloseRequest(r);
}

void peer_text(os_ipaddr *peer, char *out, size_t size) {
    out[0] = '\0';
    if (!peer) return;
    char buf[OS_IPADDR_CSTR_MAXN] = "";
    uint8_t fam = os_ipaddr_family(peer);
    if (fam == OS_IPADDR_FAMILY_IPV4)
        os_ipv4_cstr(os_ipaddr_ipv4(peer), buf, sizeof buf);
    else if (fam == OS_IPADDR_FAMILY_IPV6)
        os_ipv6_cstr(os_ipaddr_ipv6(peer), buf, sizeof buf);
    snprintf(out, size, "%s", buf);
}

} // namespace

void dbg_http_set_conf(const dbg_http_conf *conf) noexcept {
    std::lock_guard<std::mutex> lk(http_mx);
    g_conf_raw = conf ? *conf : dbg_http_conf{};
    g_conf_title = g_conf_raw.title ? g_conf_raw.title : "";
    g_conf_user = g_conf_raw.user ? g_conf_raw.user : "";
    // Only the hash is kept: a clear password given here is hashed at once.
    const char *pw = g_conf_raw.passwd ? g_conf_raw.passwd : "";
    if (libpwd_is_hash(pw)) {
        g_conf_pwd_hash = pw;
    } else {
        char h[PWD_HASH_SIZE];
        g_conf_pwd_hash = libpwd_hash_pwd(pw, h, sizeof h);
        explicit_bzero(h, sizeof h);
    }
    g_conf_raw.passwd = nullptr;
    g_conf_hosts = g_conf_raw.hosts ? g_conf_raw.hosts : "";
    g_conf_prompt = g_conf_raw.prompt ? g_conf_raw.prompt : "";
    g_conf_token = g_conf_raw.token && *g_conf_raw.token ? g_conf_raw.token : DBG_HTTP_TOKEN_DEF;
}

int debug_http_server_init(const char *addr, int32_t port) noexcept {
    if (port == 0) return 0;
    auto st = std::make_shared<web_state>();
    {
        std::lock_guard<std::mutex> lk(http_mx);
        if (g_state) return -1; // already running
        st->title = g_conf_title;
        st->user = g_conf_user;
        st->passwd_hash = g_conf_pwd_hash;
        st->hosts = split_names(g_conf_hosts);
        st->listen_addr = lower(addr ? addr : "");
        st->prompt = g_conf_prompt;
        st->token = g_conf_token.empty() ? DBG_HTTP_TOKEN_DEF : g_conf_token;
        st->pwd = g_conf_raw.pwd;
        st->vars = g_conf_raw.vars;
        st->exec = g_conf_raw.exec;
    }
    std::ifstream f(PAGE_FILE, std::ios::binary);
    if (f) {
        std::stringstream ss;
        ss << f.rdbuf();
        st->page = ss.str();
        LOG2(LOG2_DBG, TAG, "load debug.html ok\n");
    } else {
        st->page = dbg_http_page;
    }
    if (http_log_init() != 0) return -1;
    st->srv = httpdServerNew();
    if (!st->srv) {
        LOG2(LOG2_ERR, TAG, "Could not create web server: %s\n", strerror(errno));
        http_log_exit();
        return -1;
    }
    if (!st->pwd && !st->user.empty() && !st->passwd_hash.empty()) {
        libpwd_param lp{};
        lp.fail_limit = DBG_HTTP_LOGIN_FAILS;
        st->lockout = ipcheck_init(&lp);
    }
    st->gate = httpdGateOpen(st->srv, gate_ready, 0);
    if (!st->gate) {
        http_log_exit();
        return -1;
    }
    httpdAddHandler(st->srv, "/", "", 1, nullptr, route_index);
    httpdAddHandler(st->srv, "/", "cmd", 0, nullptr, route_cmd);
    httpdAddHandler(st->srv, "/", "log", 0, nullptr, route_log);
    httpdAddHandler(st->srv, "/", "config", 0, nullptr, route_config);
    httpdAddHandler(st->srv, "/", "update", 0, nullptr, route_update);
    httpdAddHandler(st->srv, "/", "metrics", 0, nullptr, route_metrics);
    httpdAddHandler(st->srv, "/", "favicon.ico", 0, nullptr, route_icon);
    {
        std::lock_guard<std::mutex> lk(http_mx);
        g_state = st;
    }
    sock_server_conf c{};
    c.name = "dbg_http";
    c.log = 1;
    // A burst of connections (slow senders among them) is taken in at once by the gate: with
    // the short default queue the kernel dropped the rest, and each such client waited a second.
    c.backlog = SOCK_BACKLOG_SYSTEM_MAX;
    c.callback = http_accept_proc;
    sock_server *lst = sock_tcp_server_bind(addr && *addr ? addr : nullptr, port, &c);
    if (!lst) {
        std::lock_guard<std::mutex> lk(http_mx);
        g_state.reset();
        http_log_exit();
        return -1;
    }
    std::lock_guard<std::mutex> lk(http_mx);
    st->lst = lst;
    st->port = c.port;
    return 0;
}

int32_t dbg_http_port() noexcept {
    std::lock_guard<std::mutex> lk(http_mx);
    return g_state ? g_state->port : 0;
}

void dbg_http_server_stop() noexcept {
    LOG2(LOG2_VERB, TAG, "==>\n");
    std::shared_ptr<web_state> st;
    {
        std::lock_guard<std::mutex> lk(http_mx);
        st.swap(g_state);
    }
    if (!st) return;
    // After this no new connection arrives; running requests keep their reference and the
    // server object goes with the last of them.
    if (st->lst) sock_server_close(st->lst);
    st->lst = nullptr;
    // Connections still sending their request are closed; the gate's thread is never the one
    // running this (it only hands requests over), so it can be waited for here.
    if (st->gate) httpdGateClose(st->gate);
    st->gate = nullptr;
    // No request outlives the stop: the shell and the program free what their commands use
    // once the stop is over.
    join_requests(st.get());
    http_log_exit();
}

int32_t http_accept_proc(os_socket s, os_ipaddr *peer, uintptr_t) {
    if (dbg_refuse_own_conn(s, peer, "web server")) return -1;
    std::shared_ptr<web_state> st = state();
    if (!st) {
        httpd_sock_rec rec{os_socket_fd(s)};
        httpdCloseSocket(&rec);
        return 0;
    }
    httpd_request *r = httpdAccpetConnection(s, st->srv);
    if (!r) {
        LOG2(LOG2_ERR, TAG, "httpdAccpetConnection sock=%p error\n", (void *)s);
        return -1;
    }
    peer_text(peer, r->client_ip, sizeof r->client_ip);
    // The request is read by the gate; a connection thread starts only once it is all there.
    httpdGateAdd(st->gate, r);
    return 0;
}

void httpd_client_thread(httpd_request *r) noexcept {
    // Every line of this request is its peer's: the logger holds them to the address's share.
    log2_peer_scope peer(r->client_ip);
    auto st = state();
    if (!st || httpdReadRequest(st->srv, r) != 0) {
        // Anyone who reaches the port can send what is no request, as often as it connects.
        char more[LOG_BURST_MORE_SIZE];
        if (log_burst_line_at(st ? &st->refusals : nullptr, LOG2_DBG, "no valid request", more))
            LOG2(LOG2_DBG, TAG, "No valid request received%s\n", more);
        close_request(st.get(), r);
        return;
    }
    // No page of another site may show this one inside its own.
    httpdAppendHeader(r, DBG_HTTP_FRAME_DENY);
    httpdAppendHeader(r, DBG_HTTP_FRAME_CSP);
    if (r->relay_header[0] || r->own_origin) {
        // A relay (a proxy a client named, perhaps through this service's own URL driver)
        // opened this connection: it is not the operator's browser, whatever its address.
        char more[LOG_BURST_MORE_SIZE];
        if (refusal_logged(st.get(), ("relayed " + lower(r->relay_header)).c_str(), more))
            LOG2(LOG2_WARN, TAG, "[%s] from %s refused: relayed request (header %s)%s\n",
                 log_text(r->path).c_str(), log_text(r->client_ip).c_str(),
                 r->relay_header[0] ? r->relay_header : OS_OWN_CONN_ORIGIN_HEADER, more);
        httpdAnswer403(st->srv, r);
    } else if (!dbg_http_host_ok(r)) {
        // A foreign name that resolves to this machine (DNS rebinding) must not reach a route.
        char more[LOG_BURST_MORE_SIZE];
        if (refusal_logged(st.get(), "foreign Host", more))
            LOG2(LOG2_WARN, TAG, "[%s] refused: Host [%s] does not name this server%s\n",
                 log_text(r->path).c_str(), log_text(r->host).c_str(), more);
        httpdAnswer403(st->srv, r);
    } else if (dbg_http_cross_site(r)) {
        // Every route: even reading the log drains the one queue the operator's page reads.
        refuse_cross_site(st.get(), r);
    } else {
        httpdProcessRequest(st->srv, r);
    }
    close_request(st.get(), r);
}

bool dbg_http_host_ok(const httpd_request *r) noexcept {
    // Every browser names the host; a request without one is not taken on trust.
    if (!r || !r->host[0]) return false;
    std::string name = host_name(r->host);
    if (name.empty()) return false;
    if (is_address(name) || name == "localhost" || ends_with(name, ".localhost")) return true;
    auto st = state();
    if (!st) return false;
    if (name == st->listen_addr) return true;
    for (const std::string &h : st->hosts)
        if (name == h) return true;
    return false;
}

bool dbg_http_cross_site(const httpd_request *r) noexcept {
    if (!r) return true;
    if (strcasecmp(r->fetch_site, "cross-site") == 0 || strcasecmp(r->fetch_site, "same-site") == 0)
        return true;
    if (!r->origin[0]) return false;
    // This server speaks plain HTTP, so its own origin is "http://" and the Host it was asked by.
    return !r->host[0] || strcasecmp(r->origin, (std::string("http://") + r->host).c_str()) != 0;
}

namespace {

// The name a request's failed logins are counted under: for a peer on this host its user, so
// that one local account's failures never lock out another (the operator included); for a peer
// on another host its address.
std::string login_key(httpd_request *r) {
    char key[DBG_PEER_KEY_SIZE];
    const dbg_peer_id id = dbg_peer_judge((os_socket)r->chan.obj, nullptr, 0);
    return dbg_peer_login_key(id, r->client_ip, key, sizeof key);
}

// The login check of a request, its failures counted under key.
int check_login(web_state *st, httpd_request *r, const std::string &key) {
    if (st->pwd) {
        char err[PWD_ERR_SIZE] = "";
        // A request without credentials (a browser's first) only asks for them: the name ":"
        // fails without counting as a failed login.
        const char *user = r->auth_length ? r->auth_user : ":";
        if (libpwd_check_user_pwd(st->pwd, key.c_str(), user, r->auth_password, err) != PWD_OK) {
            LOG2(LOG2_DBG, TAG, "authentication error: %s\n", err);
            httpdRequireAuth(r, DBG_HTTP_REALM);
            return 1;
        }
        return 0;
    }
    char err[PWD_ERR_SIZE] = "";
    char ip[DBG_HTTP_ERR_SIZE], name[DBG_HTTP_ERR_SIZE];
    pwd_escape_name(r->client_ip, ip, sizeof ip);
    pwd_escape_name(r->auth_user, name, sizeof name);
    char more[LOG_BURST_MORE_SIZE];
    if (ipcheck_check(st->lockout, key.c_str(), err) == PWD_LOCKED) {
        // The reasons are fixed texts: a name or a time in them would make every line new.
        if (refusal_logged(st, "login locked out", more))
            LOG2(LOG2_WARN, TAG, "ip=[%s] user=[%s] err: %s%s\n", ip, name, err, more);
        httpdRequireAuth(r, DBG_HTTP_REALM);
        return 1;
    }
    if (!r->auth_length) {
        LOG2(LOG2_DBG, TAG, "Status page requested, forcing authentication\n");
        httpdRequireAuth(r, DBG_HTTP_REALM);
        return 1;
    }
    // The given password's hash against the stored one; both compared whole, in time that does
    // not depend on where they differ.
    char given[PWD_HASH_SIZE];
    libpwd_hash_pwd(r->auth_password, given, sizeof given);
    bool u = pwd_str_equal_ct(st->user.c_str(), r->auth_user);
    bool p = pwd_str_equal_ct(st->passwd_hash.c_str(), given);
    explicit_bzero(given, sizeof given);
    if (u && p) {
        ipcheck_login_ok(st->lockout, key.c_str(), r->auth_user);
        return 0;
    }
    if (refusal_logged(st, "wrong user or password", more))
        LOG2(LOG2_WARN, TAG, "ip=[%s] user=[%s] err: wrong user or password%s\n", ip, name, more);
    ipcheck_login_failed(st->lockout, key.c_str(), r->auth_user);
    httpdRequireAuth(r, DBG_HTTP_REALM);
    return 1;
}

} // namespace

int is_need_auth(httpd_request *r) noexcept {
    auto st = state();
    if (!st) return 1;
    if (!st->pwd && (st->user.empty() || st->passwd_hash.empty())) return 0;
    return nothrow_or(1, [&] { return check_login(st.get(), r, login_key(r)); });
}

int http_exec_cmd(const char *command, char *output, int32_t size) noexcept {
    LOG2(LOG2_VERB, TAG, "==>\n");
    LOG2(LOG2_VERB, TAG, "cmd=%s\n", command ? command : "");
    if (!output || size <= 0) return -1;
    output[0] = '\0';
    auto st = state();
    std::string captured;
    int rc = -1;
    if (st && st->exec) {
        rc = st->exec(
            command ? command : "",
            [](void *ctx, const char *d, size_t n) { ((std::string *)ctx)->append(d, n); },
            &captured);
    } else {
        captured = std::string("no command shell in this build") + '\0';
    }
    if (rc < 0) LOG2(LOG2_DBG, TAG, "exec [%s] failed\n", command ? command : "");
    const std::string body = resp_list(captured, (size_t)size - 1);
    memcpy(output, body.c_str(), body.size() + 1);
    LOG2(LOG2_VERB, TAG, "<==\n");
    return rc;
}

int http_log_init() noexcept {
    LOG2(LOG2_VERB, BSV_TAG, "==>\n");
    std::lock_guard<std::mutex> lk(g_log.mx);
    if (g_log.h) return 0;
    g_log.h = bsv_open_log();
    if (!g_log.h) {
        LOG2(LOG2_DBG, BSV_TAG, "bsv_open_log failed\n");
        return -1;
    }
    return 0;
}

void http_log_exit() noexcept {
    std::lock_guard<std::mutex> lk(g_log.mx);
    if (g_log.h) bsv_close_log(g_log.h);
    g_log.h = nullptr;
}

int32_t http_log_read(char *output, int32_t size) noexcept {
    if (!output || size < 3) return -1;
    std::lock_guard<std::mutex> lk(g_log.mx);
    std::string out = "[";
    int32_t rc = 0;
    std::string rec(DBG_HTTP_LOG_REC, '\0');
    while (g_log.h && (int32_t)out.size() + DBG_HTTP_LOG_REC < size) {
        int32_t level = 0;
        rc = bsv_read_log(g_log.h, &level, rec.data(), rec.size());
        if (rc <= 0) break;
        // Cut to the record budget between the log text's escapes and characters, so that the
        // page gets neither a broken escape nor invalid UTF-8.
        size_t len = strlen(rec.c_str()), keep = 0, escaped = 0;
        while (keep < len) {
            size_t unit = log2_text_unit(rec.data() + keep, len - keep), unit_esc = 0;
            for (size_t i = keep; i < keep + unit; i++)
                unit_esc += json_escaped_len((unsigned char)rec[i]);
            if (escaped + unit_esc > (size_t)DBG_HTTP_LOG_REC) break;
            escaped += unit_esc;
            keep += unit;
        }
        std::string esc;
        json_escape(rec.c_str(), keep, esc, SIZE_MAX);
        std::string item =
            "{\"log\":\"" + esc + "\",\"level\":\"" + log_level_2_web(level) + "\"},";
        if ((int32_t)(out.size() + item.size()) >= size - 1) break;
        out += item;
    }
    if (out.back() == ',')
        out.back() = ']';
    else
        out = "[]";
    memcpy(output, out.c_str(), out.size() + 1);
    return rc;
}
