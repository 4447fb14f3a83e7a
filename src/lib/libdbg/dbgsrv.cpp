// Debug shell server over TCP (one session per connection) and over a named pipe.
#include "libdbg/dbgsrv.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "libdbg/dbg_own_conn.h"
#include "liblog/log2.h"
#include "liblog/log_burst.h"
#include "libnet/net_chan.h"
#include "libnet/net_inter.h"
#include "libnet/sock_ctx.h"
#include "libnet/sock_srv.h"
#include "libpal/env/os_mem.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_thread.h"
#include "libpal/network/ipaddr.h"
#include "libpal/os/posix/name_pipe_srv.h"
#include "libpal/os/posix/os_socket.h"
#include "libpal/string/str_tools.h"
#include "libpal/utils/url_parser.h"
#include "libsh/libsh/libsh.h"

#define TAG "dbg"

namespace {

constexpr size_t SRV_URL_BUF = 4096;
constexpr const char CTX_NAME[] = "netsh_srv";
constexpr const char SERVER_NAME[] = "netsh";
constexpr int32_t WRITE_SIDE = 1; // net_shutdown
constexpr const char DRAIN_THREAD[] = "netsh_refused";
// A drain thread ends within DBGSRV_REFUSE_DRAIN_MS; the stop waits a little longer at most.
constexpr int32_t DRAIN_WAIT_MS = 2 * DBGSRV_REFUSE_DRAIN_MS;

// A connection: the server context's item, then its shell session.
struct netsh_item {
    sock_tcp_ctx_item base;
    libsh_ctx sh;
};

struct tcp_server {
    sock_tcp_ctx *ctx = nullptr;
    sock_server *srv = nullptr;
    int32_t port = 0;
};

std::mutex g_mx;
tcp_server g_server; // the process-wide server of debug_shell_server_init
std::atomic<int32_t> g_idle_ms{DBGSRV_IDLE_MS};

// A notice that ends like a reply, so that the client of -e shows it.
template <typename... A> void send_notice(net_chan *nc, const char *fmt, A... args) {
    char text[LIBSH_NAME_SIZE];
    int n = snprintf(text, sizeof text, fmt, args...);
    if (n > 0) net_write(nc, text, std::min<int32_t>(n, (int32_t)sizeof text - 1));
    net_write_end(nc);
}

// The last bytes of a line kept besides its first ones, so that a line too long to run is still
// known by its end (" HTTP/1.1").
constexpr size_t TAIL_KEEP = 16;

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

// The session of one connection: each line (up to "\n" or NUL) runs as one command line. A line
// longer than a command line is refused whole instead of being cut, and a connection that stays
// silent past the idle limit is closed. A line meant for another protocol ends the connection
// before it runs, and with it every line after it.
void netsh_session(libsh_ctx *sh, net_chan *nc) {
    const int32_t idle_ms = g_idle_ms.load();
    const size_t keep = LIBSH_CMD_SIZE - 1;
    std::string line, tail;
    size_t line_bytes = 0;
    bool pending_cr = false, control = false;
    uint64_t last = os_get_tick_ms();
    while (!sh->exit_flag.load()) {
        int32_t got = 0;
        int32_t b = net_read_byte(nc, &got);
        if (b < 0 || (!got && nc->eof)) break;
        if (!got) {
            if (os_get_tick_ms() - last >= (uint64_t)idle_ms) {
                log_dbg(TAG, "idle for %d ms, closing\n", idle_ms);
                send_notice(nc, DBGSRV_IDLE_TEXT, idle_ms / 1000);
                break;
            }
            continue;
        }
        last = os_get_tick_ms();
        if (b != '\n' && b != 0) {
            line_bytes++;
            // A CR counts as a control byte only when more of the line follows it.
            if (pending_cr || (b != '\r' && is_control((uint8_t)b))) control = true;
            pending_cr = b == '\r';
            if (b == '\r') continue;
            if (line.size() < keep) {
                line.push_back((char)b);
            } else {
                tail.push_back((char)b);
                if (tail.size() > TAIL_KEEP) tail.erase(0, 1);
            }
            continue;
        }
        const bool cut = !tail.empty();
        const char *why =
            control ? "control byte"
            : cut   ? dbgsrv_line_refusal((line + tail).c_str(), line.size() + tail.size(), true)
                    : dbgsrv_line_refusal(line.c_str(), line.size(), false);
        if (why) {
            char who[OS_IPADDR_CSTR_MAXN] = "";
            if (os_ipaddr peer; os_socket_peer((os_socket)nc->obj, &peer))
                os_ipaddr_cstr(&peer, who, sizeof who);
            log_warn(TAG, "debug shell connection from %s closed: line not run (%s)\n", who, why);
            break;
        }
        if (line_bytes > keep) {
            log_dbg(TAG, "line of %zu bytes refused\n", line_bytes);
            send_notice(nc, DBGSRV_LONG_TEXT, line_bytes, (unsigned)keep);
        } else {
            if (!line.empty()) log_verb(TAG, "cmd=[%s]\n", line.c_str());
            str_trim(line.data());
            libsh_exec_line(sh, line.c_str());
        }
        line.clear();
        tail.clear();
        line_bytes = 0;
        pending_cr = control = false;
    }
}

// Refusals of peers that are not the operator and of connections past the cap: a few lines per
// reason and interval, with a count of the rest.
log_burst g_refusals;

void log_refusal(const char *who, const char *why) {
    uint64_t unlogged = 0;
    if (!log_burst_take(&g_refusals, why, &unlogged)) return;
    char more[LOG_BURST_MORE_SIZE];
    log_warn(TAG, "debug shell connection from %s refused: %s%s\n", who, why,
             log_burst_more(unlogged, more, sizeof more));
}

// Refused connections being drained, each on a thread of its own.
std::mutex g_drain_mx;
std::condition_variable g_drain_cv;
int32_t g_draining = 0; // under g_drain_mx

int drain_thread(void *arg) {
    net_chan nc{};
    nc.type = NET_SOCK_TYPE;
    nc.obj = arg;
    // Drops what the refused peer still sends until it closes, within the drain's bounds.
    net_drain(&nc, DBGSRV_REFUSE_DRAIN_MS, DBGSRV_REFUSE_DRAIN_MAX);
    net_close(&nc);
    {
        std::lock_guard<std::mutex> lk(g_drain_mx);
        g_draining--;
    }
    g_drain_cv.notify_all();
    return 0;
}

// Tells the peer why it is not served and closes its connection. Runs on the accept thread, so
// the wait for the peer to read the notice and close happens on a drain thread of its own;
// when DBGSRV_REFUSE_DRAINS are busy, only what the peer has sent already is dropped.
void close_with_notice(os_socket s, const char *text) {
    net_chan nc{};
    nc.type = NET_SOCK_TYPE;
    nc.obj = s;
    send_notice(&nc, "%s", text);
    net_shutdown(&nc, WRITE_SIDE);
    {
        std::unique_lock<std::mutex> lk(g_drain_mx);
        if (g_draining < DBGSRV_REFUSE_DRAINS) {
            g_draining++;
            lk.unlock();
            if (os_thread *t = os_thread_init(DRAIN_THREAD, drain_thread, s, 0)) {
                os_thread_exit(t); // it ends by itself; tcp_close waits for the count
                return;
            }
            lk.lock();
            g_draining--;
        }
    }
    char sink[LIBSH_NAME_SIZE];
    for (size_t dropped = 0; dropped < DBGSRV_REFUSE_DRAIN_MAX;) {
        int32_t n = os_socket_recv(s, sink, sizeof sink);
        if (n <= 0) break;
        dropped += (size_t)n;
    }
    net_close(&nc);
}

// Waits for the drain threads, which end within their time.
void wait_drains() {
    std::unique_lock<std::mutex> lk(g_drain_mx);
    g_drain_cv.wait_for(lk, std::chrono::milliseconds(DRAIN_WAIT_MS),
                        [] { return g_draining == 0; });
}

int32_t netsh_srv_thread(sock_tcp_ctx_item *item) {
    log_enter(TAG);
    auto *it = reinterpret_cast<netsh_item *>(item);
    it->sh.last_cmd[0] = 0;
    if (libsh_loop_ctx_init(&it->sh, &item->nc, NET_MODE, item->nc.obj) == 0)
        netsh_session(&it->sh, &item->nc);
    sock_tcp_ctx_close_conn(item->ctx, item);
    log_leave(TAG);
    return 0;
}

// The reason under which connections refused at the cap are logged.
constexpr const char BUSY_REASON[] = "all places taken";

// The peer is judged before it takes a place, so that a refused one never holds a place the
// operator needs; peers on other hosts leave DBGSRV_KEEP_FOR_OPERATOR places to the operator.
int32_t accept_proc(os_socket s, os_ipaddr *peer, uintptr_t user) {
    if (dbg_refuse_own_conn(s, peer, "debug shell")) return -1;
    char why[DBG_PEER_WHY_SIZE] = "";
    const dbg_peer_id id = dbg_peer_judge(s, why, sizeof why);
    if (id.kind == DBG_PEER_REFUSED) {
        char who[OS_IPADDR_CSTR_MAXN] = "";
        if (peer) os_ipaddr_cstr(peer, who, sizeof who);
        log_refusal(who, why);
        close_with_notice(s, DBGSRV_USER_TEXT);
        return -1;
    }
    auto *ctx = reinterpret_cast<sock_tcp_ctx *>(user);
    const int32_t places =
        id.kind == DBG_PEER_OPERATOR ? DBGSRV_MAX_CONN : DBGSRV_MAX_CONN - DBGSRV_KEEP_FOR_OPERATOR;
    // Connections are accepted on one thread, so the count can only fall meanwhile.
    if (sock_tcp_ctx_count(ctx) >= (uint64_t)places) {
        uint64_t unlogged = 0;
        if (log_burst_take(&g_refusals, BUSY_REASON, &unlogged)) {
            char more[LOG_BURST_MORE_SIZE];
            log_warn(TAG, "debug shell connection refused: %d already open%s\n", places,
                     log_burst_more(unlogged, more, sizeof more));
        }
        char busy[LIBSH_NAME_SIZE];
        snprintf(busy, sizeof busy, DBGSRV_BUSY_TEXT, DBGSRV_MAX_CONN);
        close_with_notice(s, busy);
        return -1;
    }
    if (!sock_tcp_ctx_open(ctx, s)) {
        log_err(TAG, " malloc_ctx error\n");
        return -1; // the socket is closed by the failed open
    }
    return 0;
}

int tcp_open(tcp_server *t, const char *addr, int32_t port) {
    sock_tcp_ctx_param p{};
    p.name = CTX_NAME;
    p.item_size = sizeof(netsh_item);
    p.thread_proc = netsh_srv_thread;
    t->ctx = sock_tcp_ctx_init(&p);
    if (!t->ctx) return -1;
    sock_server_conf c{};
    c.name = SERVER_NAME;
    c.log = 1;
    c.callback = accept_proc;
    c.user = reinterpret_cast<uintptr_t>(t->ctx);
    // Another account opening connections as fast as it can must not fill the accept queue
    // that the operator's connection waits in (the kernel drops what does not fit, and the
    // client's connect runs out of time); every refused connection is taken out of it at once.
    c.backlog = SOCK_BACKLOG_SYSTEM_MAX;
    // Each peer is judged (a query of the kernel) before it takes a place: on a thread of the
    // shell's own, so that a flood of connections holds up no NBD client's accept.
    c.own_thread = 1;
    const char *list = (addr && *addr) ? addr : DBGSRV_DEFAULT_ADDR;
    t->srv = sock_tcp_server_bind(list, port, &c);
    if (!t->srv) {
        sock_tcp_ctx_exit(t->ctx);
        t->ctx = nullptr;
        return -1;
    }
    t->port = c.port;
    return 0;
}

void tcp_close(tcp_server *t) {
    if (t->srv) sock_server_close(t->srv);
    t->srv = nullptr;
    wait_drains();
    if (t->ctx) sock_tcp_ctx_exit(t->ctx);
    t->ctx = nullptr;
}

// The pipe name of a URL path: the path without its "\" and "/" characters.
std::string srv_pipe_name(const char *path) {
    std::string n;
    for (const char *p = path ? path : ""; *p; p++)
        if (*p != '\\' && *p != '/') n += *p;
    return n;
}

} // namespace

struct dbgsrv_handle {
    int32_t kind;
    tcp_server tcp;
    npipe_srv *pipe;
    net_chan nc;
    libsh_ctx sh;
    os_thread *thread;
};

namespace {

int pipe_srv_thread(void *arg) {
    auto *h = static_cast<dbgsrv_handle *>(arg);
    log_dbg(TAG, "==>\n");
    libsh_loop_imp(&h->sh);
    log_dbg(TAG, "<==\n");
    return 0;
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

int debug_shell_server_init(const char *addr, int32_t *port) noexcept {
    std::lock_guard<std::mutex> lk(g_mx);
    if (g_server.srv) return -1;
    if (tcp_open(&g_server, addr, port ? *port : 0) != 0) return -1;
    if (port) *port = g_server.port;
    return 0;
}

void debug_shell_server_exit() noexcept {
    log_enter(TAG);
    std::lock_guard<std::mutex> lk(g_mx);
    tcp_close(&g_server);
}

dbgsrv_handle *dbgsrv_open(const char *url) noexcept {
    std::string buf(SRV_URL_BUF, '\0');
    url_info u{};
    if (!url || url_parser(&u, &buf[0], (int32_t)buf.size(), url) != 0) {
        log_err(TAG, "url_parse error\n");
        return nullptr;
    }
    auto *h = new (std::nothrow) dbgsrv_handle{};
    if (!h) return nullptr;
    if (u.protocol && strcmp(u.protocol, "tcp") == 0) {
        h->kind = DBGSRV_TCP;
        if (tcp_open(&h->tcp, u.host, u.port) != 0) {
            delete h;
            return nullptr;
        }
        return h;
    }
    if (u.protocol && strcmp(u.protocol, "pipe") == 0) {
        h->kind = DBGSRV_PIPE;
        std::string name = srv_pipe_name(u.path);
        h->pipe = os_name_pipe_srv_open(name.c_str());
        if (!h->pipe) {
            log2_print(nullptr, LOG2_ERR | LOG2_ERRNO, TAG, __FILE__, __LINE__, __func__,
                       "os_name_pipe_srv_open [%s] error: ", name.c_str());
            delete h;
            return nullptr;
        }
        libsh_loop_ctx_init(&h->sh, &h->nc, PIPE_MODE, h->pipe);
        h->thread = os_thread_init("pipe_srv", pipe_srv_thread, h, 0);
        if (!h->thread) {
            os_name_pipe_srv_close(h->pipe);
            delete h;
            return nullptr;
        }
        return h;
    }
    log_err(TAG, "not supprot [%s]", u.protocol ? u.protocol : "");
    delete h;
    return nullptr;
}

int dbgsrv_close(dbgsrv_handle *h) noexcept {
    if (!h) return -1;
    switch (h->kind) {
    case DBGSRV_PIPE:
        h->sh.exit_flag.store(1);
        h->nc.abort.store(NET_ABORT_SET);
        // The session sees the flag within one read slice; the handle it uses is freed below,
        // so a wait that runs out is followed by one without a limit.
        if (os_thread_wait(h->thread, DBGSRV_PIPE_JOIN_MS, nullptr) < 0) {
            log_dbg(TAG, "pipe_srv still running, waiting\n");
            os_thread_wait(h->thread, -1, nullptr);
        }
        os_thread_exit(h->thread);
        os_name_pipe_srv_close(h->pipe);
        break;
    case DBGSRV_TCP:
        tcp_close(&h->tcp);
        break;
    default:
        log_err(TAG, "invalid type=%d", h->kind);
        return -1;
    }
    delete h;
    return 0;
}

void dbgsrv_set_idle_ms(int32_t ms) noexcept {
    g_idle_ms.store(ms > 0 ? ms : DBGSRV_IDLE_MS);
}

int32_t dbgsrv_port(const dbgsrv_handle *h) noexcept {
    return h && h->kind == DBGSRV_TCP ? h->tcp.port : 0;
}

#undef TAG
