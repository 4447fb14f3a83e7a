// Debug shell server over TCP (one session per connection) and over a named pipe.
#include "libdbg/dbgsrv.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "libdbg/dbg_own_conn.h"
#include "liblog/log2.h"
#include "liblog/log_burst.h"
#include "libnet/net_chan.h"
#include "libnet/net_drain.h"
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
constexpr const char DRAIN_THREAD[] = "netsh_refused";

// A connection: the server context's item, then its shell session.
struct netsh_item {
    sock_tcp_ctx_item base;
    libsh_ctx sh;
};

// A connection whose peer the kernel's exact lookup did not find, waiting for a read of the
// socket table.
struct waiting_peer {
    os_socket s;
    os_ipaddr peer;
};

// The connections that need a read of the socket table, judged one after the other on a thread
// of their own, so that a flood of them (sockets bound to devices, each read walking the whole
// table) holds up none of the peers that the exact lookup finds, the operator's among them.
struct judge_queue {
    std::mutex mx;
    std::condition_variable cv;
    std::deque<waiting_peer> peers; // at most DBGSRV_JUDGE_WAITING, under mx
    bool stopping = false;          // under mx
    os_thread *thread = nullptr;
};

struct tcp_server {
    sock_tcp_ctx *ctx = nullptr;
    sock_server *srv = nullptr;
    int32_t port = 0;
    std::unique_ptr<judge_queue> judge;
    net_drain *drain = nullptr;
    // Peers are let in from the accept thread and the judge thread: the count of places and the
    // opening of one go together.
    std::mutex admit_mx;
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

// The session of one connection: each line (up to "\n" or NUL) runs as one command line. A line
// longer than a command line is refused whole instead of being cut, and a connection that stays
// silent past the idle limit is closed. A line meant for another protocol ends the connection
// before it runs, and with it every line after it. The session ends at its "exit" or "quit" and
// once the service's stop has begun, asked at every byte: its peer is told so.
void netsh_session(libsh_ctx *sh, net_chan *nc) {
    const int32_t idle_ms = g_idle_ms.load();
    dbgsrv_line line;
    dbgsrv_line_reset(&line);
    uint64_t last = os_get_tick_ms();
    while (!libsh_run_ended(sh)) {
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
            dbgsrv_line_put(&line, (uint8_t)b);
            continue;
        }
        const char *why = nullptr;
        const int32_t verdict = dbgsrv_line_verdict(&line, &why);
        if (verdict == DBGSRV_LINE_REFUSED) {
            char who[OS_IPADDR_CSTR_MAXN] = "";
            if (os_ipaddr peer; os_socket_peer((os_socket)nc->obj, &peer))
                os_ipaddr_cstr(&peer, who, sizeof who);
            log_warn(TAG, "debug shell connection from %s closed: line not run (%s)\n", who, why);
            break;
        }
        if (verdict == DBGSRV_LINE_LONG) {
            log_dbg(TAG, "line of %zu bytes refused\n", line.bytes);
            send_notice(nc, DBGSRV_LONG_TEXT, line.bytes, (unsigned)DBGSRV_LINE_MAX);
        } else {
            if (line.kept) log_verb(TAG, "cmd=[%s]\n", line.text);
            str_trim(line.text);
            libsh_exec_line(sh, line.text);
        }
        dbgsrv_line_reset(&line);
    }
    if (libsh_stopping() && !sh->exit_flag.load()) send_notice(nc, "%s", DBGSRV_STOP_TEXT);
}

// Refusals of peers that are not the operator and of connections past the cap: a few lines per
// reason and interval, with a count of the rest.
log_burst g_refusals;

void log_refusal(const char *who, const char *why) {
    char more[LOG_BURST_MORE_SIZE];
    if (!log_burst_line(&g_refusals, why, more)) return;
    log_warn(TAG, "debug shell connection from %s refused: %s%s\n", who, why, more);
}

// Tells the peer why it is not served and closes its connection: its drain waits for the peer
// to read the notice and close, on the server's drain thread.
void close_with_notice(tcp_server *t, os_socket s, const char *text) {
    net_chan nc{};
    nc.type = NET_SOCK_TYPE;
    nc.obj = s;
    send_notice(&nc, "%s", text);
    net_drain_add(t->drain, &nc);
}

int32_t netsh_srv_thread(sock_tcp_ctx_item *item) {
    log_enter(TAG);
    auto *it = reinterpret_cast<netsh_item *>(item);
    // Every line of this connection is its peer's: the logger holds them to the address's share.
    char addr[OS_IPADDR_CSTR_MAXN] = ""; // without its port
    if (os_ipaddr peer; os_socket_peer((os_socket)item->nc.obj, &peer))
        os_ipaddr_ip_cstr(&peer, addr, sizeof addr);
    log2_peer_scope peer(addr);
    it->sh.last_cmd[0] = 0;
    if (libsh_loop_ctx_init(&it->sh, &item->nc, NET_MODE, item->nc.obj) == 0)
        netsh_session(&it->sh, &item->nc);
    sock_tcp_ctx_close_conn(item->ctx, item);
    log_leave(TAG);
    return 0;
}

// The reasons under which connections refused at the cap, and past the ones waiting to be
// judged, are logged.
constexpr const char BUSY_REASON[] = "all places taken";
constexpr const char WAITING_REASON[] = "too many connections waiting to be judged";
constexpr const char JUDGE_THREAD[] = "netsh_judge";

// The peer is told what it met: every place taken (notice, with the number of places), or too
// many connections waiting to be checked.
void refuse_busy(tcp_server *t, os_socket s, const char *reason, const char *fmt, int32_t n,
                 const char *notice, int32_t most) {
    char more[LOG_BURST_MORE_SIZE];
    if (log_burst_line(&g_refusals, reason, more)) {
        char what[LIBSH_NAME_SIZE];
        snprintf(what, sizeof what, fmt, n);
        log_warn(TAG, "debug shell connection refused: %s%s\n", what, more);
    }
    char busy[LIBSH_NAME_SIZE];
    snprintf(busy, sizeof busy, notice, most);
    close_with_notice(t, s, busy);
}

// Lets the judged peer in, or refuses it: the peer is judged before it takes a place, so that a
// refused one never holds a place the operator needs; peers on other hosts leave
// DBGSRV_KEEP_FOR_OPERATOR places to the operator.
int32_t admit(tcp_server *t, os_socket s, const os_ipaddr *peer, const dbg_peer_id &id,
              const char *why) {
    if (id.kind == DBG_PEER_REFUSED) {
        char who[OS_IPADDR_CSTR_MAXN] = "";
        if (peer) os_ipaddr_cstr(peer, who, sizeof who);
        log_refusal(who, why);
        close_with_notice(t, s, DBGSRV_USER_TEXT);
        return -1;
    }
    const int32_t places =
        id.kind == DBG_PEER_OPERATOR ? DBGSRV_MAX_CONN : DBGSRV_MAX_CONN - DBGSRV_KEEP_FOR_OPERATOR;
    {
        std::lock_guard<std::mutex> lk(t->admit_mx);
        if (sock_tcp_ctx_count(t->ctx) < (uint64_t)places) {
            if (sock_tcp_ctx_open(t->ctx, s)) return 0;
            log_err(TAG, " malloc_ctx error\n");
            return -1; // the socket is closed by the failed open
        }
    }
    refuse_busy(t, s, BUSY_REASON, "%d already open", places, DBGSRV_BUSY_TEXT, DBGSRV_MAX_CONN);
    return -1;
}

// Runs on the shell's accept thread: a peer that the exact lookup finds is judged at once; the
// others wait for the judge thread, and past DBGSRV_JUDGE_WAITING of them are refused as busy.
int32_t accept_proc(os_socket s, os_ipaddr *peer, uintptr_t user) {
    if (dbg_refuse_own_conn(s, peer, "debug shell")) return -1;
    auto *t = reinterpret_cast<tcp_server *>(user);
    char why[DBG_PEER_WHY_SIZE] = "";
    dbg_peer_id id{};
    if (dbg_peer_judge_exact(s, &id, why, sizeof why)) return admit(t, s, peer, id, why);
    judge_queue &q = *t->judge;
    {
        std::lock_guard<std::mutex> lk(q.mx);
        if (!q.stopping && q.peers.size() < DBGSRV_JUDGE_WAITING) {
            q.peers.push_back({s, peer ? *peer : os_ipaddr{}});
            q.cv.notify_one();
            return 0;
        }
    }
    refuse_busy(t, s, WAITING_REASON, "%d waiting to be judged", (int32_t)DBGSRV_JUDGE_WAITING,
                DBGSRV_WAITING_TEXT, (int32_t)DBGSRV_JUDGE_WAITING);
    return -1;
}

int judge_thread(void *arg) {
    auto *t = static_cast<tcp_server *>(arg);
    judge_queue &q = *t->judge;
    for (;;) {
        waiting_peer w{};
        {
            std::unique_lock<std::mutex> lk(q.mx);
            q.cv.wait(lk, [&] { return q.stopping || !q.peers.empty(); });
            if (q.stopping) return 0;
            w = q.peers.front();
            q.peers.pop_front();
        }
        char why[DBG_PEER_WHY_SIZE] = "";
        const dbg_peer_id id = dbg_peer_judge(w.s, why, sizeof why);
        admit(t, w.s, &w.peer, id, why);
    }
}

bool judge_start(tcp_server *t) {
    t->judge = std::make_unique<judge_queue>();
    t->judge->thread = os_thread_init(JUDGE_THREAD, judge_thread, t, 0);
    if (t->judge->thread) return true;
    t->judge.reset();
    return false;
}

// Stops the judge thread (after the peer it is judging, if any) and closes the connections still
// waiting; the accept thread has stopped already.
void judge_stop(tcp_server *t) {
    if (!t->judge) return;
    judge_queue &q = *t->judge;
    {
        std::lock_guard<std::mutex> lk(q.mx);
        q.stopping = true;
    }
    q.cv.notify_all();
    os_thread_wait(q.thread, -1, nullptr);
    os_thread_exit(q.thread);
    for (const waiting_peer &w : q.peers)
        os_socket_exit(w.s);
    t->judge.reset();
}

int tcp_open(tcp_server *t, const char *addr, int32_t port) {
    sock_tcp_ctx_param p{};
    p.name = CTX_NAME;
    p.item_size = sizeof(netsh_item);
    p.thread_proc = netsh_srv_thread;
    t->ctx = sock_tcp_ctx_init(&p);
    if (!t->ctx) return -1;
    t->drain = net_drain_open(DRAIN_THREAD, DBGSRV_REFUSE_DRAINS, DBGSRV_REFUSE_DRAIN_MS,
                              DBGSRV_REFUSE_DRAIN_MAX);
    if (!t->drain || !judge_start(t)) {
        net_drain_close(t->drain);
        t->drain = nullptr;
        sock_tcp_ctx_exit(t->ctx);
        t->ctx = nullptr;
        return -1;
    }
    sock_server_conf c{};
    c.name = SERVER_NAME;
    c.log = 1;
    c.callback = accept_proc;
    c.user = reinterpret_cast<uintptr_t>(t);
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
        judge_stop(t);
        net_drain_close(t->drain);
        t->drain = nullptr;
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
    judge_stop(t);
    net_drain_close(t->drain);
    t->drain = nullptr;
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
