// The gate: one thread that gathers the header blocks of accepted connections with a poller, so
// that a client sending slowly costs a descriptor and a buffer, never a connection thread.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "libhttpd/api/httpd.h"
#include "liblog/log2.h"
#include "liblog/log_burst.h"
#include "libpal/env/os_mem.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_poller.h"
#include "libpal/os/os_thread.h"

namespace {

constexpr const char *GATE_TAG = "httpd";
constexpr const char *GATE_THREAD = "http_gate";
constexpr int32_t GATE_RECV_PIECE = 4096;
constexpr int32_t GATE_WAIT_MAX_MS = 1000;
constexpr int32_t GATE_JOIN_MS = 1000;

enum class conn_state { reading, complete, closed };

struct gate_conn {
    httpd_request *r;
    std::string got; // the bytes so far, bounded by HTTPD_HEADER_BLOCK_MAX + one piece
    int32_t scan = 0;
    uint64_t last_ms;
    conn_state state = conn_state::reading;
};

os_poller_object object_of(const httpd_request *r) {
    return os_poller_object{OS_POLLER_OBJECT_SOCKET, os_socket_fd((os_socket)r->chan.obj) + 1};
}

} // namespace

struct httpd_gate {
    httpd_server *srv;
    httpd_ready_fn ready;
    uintptr_t user;
    os_poller *poller = nullptr;
    os_thread *thread = nullptr;
    std::atomic<int32_t> stop{0};
    std::atomic<int32_t> count{0};
    std::mutex mx; // incoming
    std::vector<httpd_request *> incoming;
    std::list<gate_conn> conns; // the gate thread's own, oldest first
    // Connections closed before their request was whole: any peer can cause them as often as
    // it connects, so a few lines per reason and interval, with a count of the rest.
    log_burst closed{LOG_BURST_LINES, "closed"};
};

namespace {

void on_ready(os_poller *, const os_poller_object *, uint32_t, void *user) noexcept {
    auto *c = static_cast<gate_conn *>(user);
    if (c->state != conn_state::reading) return;
    size_t old = c->got.size();
    try {
        c->got.resize(old + GATE_RECV_PIECE);
    } catch (const std::bad_alloc &) {
        c->state = conn_state::closed;
        return;
    }
    int32_t n = os_socket_recv((os_socket)c->r->chan.obj, c->got.data() + old, GATE_RECV_PIECE);
    c->got.resize(old + (size_t)std::max(n, 0));
    // Readable with nothing to read: the client closed (or failed).
    if (n <= 0) {
        c->state = conn_state::closed;
        return;
    }
    c->last_ms = os_get_tick_ms();
    // A block without end past the limit goes on too: the reader refuses it with its answer.
    if (httpdHeaderEnd(&c->scan, c->got.data() + old, (size_t)n) >= 0 ||
        c->got.size() >= (size_t)HTTPD_HEADER_BLOCK_MAX)
        c->state = conn_state::complete;
}

void drop(httpd_gate *g, std::list<gate_conn>::iterator it, bool answer_408) {
    os_poller_object obj = object_of(it->r);
    os_poller_remove(g->poller, &obj);
    if (answer_408) {
        it->r->timed_out = 1;
        // The answer is not bound by the deadline the request missed.
        net_deadline_clear(&it->r->chan);
        httpdAnswer408(it->r);
    }
    httpdCloseRequest(it->r);
    g->conns.erase(it);
    g->count--;
}

void hand_over(httpd_gate *g, std::list<gate_conn>::iterator it) {
    os_poller_object obj = object_of(it->r);
    os_poller_remove(g->poller, &obj);
    httpd_request *r = it->r;
    r->pre = (char *)os_malloc(it->got.size() + 1);
    if (r->pre) {
        memcpy(r->pre, it->got.data(), it->got.size());
        r->pre_len = (int32_t)it->got.size();
    }
    explicit_bzero(it->got.data(), it->got.size());
    g->conns.erase(it);
    g->count--;
    if (!r->pre) {
        httpdCloseRequest(r);
        return;
    }
    g->ready(r, g->user);
}

void take_incoming(httpd_gate *g) {
    std::vector<httpd_request *> in;
    {
        std::lock_guard<std::mutex> lk(g->mx);
        in.swap(g->incoming);
    }
    for (httpd_request *r : in) {
        if (g->conns.size() >= (size_t)HTTPD_GATE_MAX) {
            char more[LOG_BURST_MORE_SIZE];
            if (log_burst_line_at(&g->closed, LOG2_DBG, "gate full", more))
                log_dbg(GATE_TAG, "gate full (%d): the connection waiting longest is closed%s\n",
                        HTTPD_GATE_MAX, more);
            drop(g, g->conns.begin(), false);
        }
        uint64_t now = os_get_tick_ms();
        if (!r->chan.deadline_ms)
            net_deadline_set(&r->chan, g->srv ? g->srv->request_ms.load() : HTTPD_REQUEST_MS);
        try {
            g->conns.push_back(gate_conn{r, {}, 0, now, conn_state::reading});
        } catch (const std::bad_alloc &) {
            httpdCloseRequest(r);
            continue;
        }
        g->count++;
        os_poller_object obj = object_of(r);
        if (!os_poller_insert(g->poller, &obj, OS_POLLER_EVENT_READ, &g->conns.back()))
            drop(g, std::prev(g->conns.end()), false);
    }
}

// Hands over, drops or times out what the last wait decided; the time until the next limit.
int32_t sweep(httpd_gate *g) {
    uint64_t now = os_get_tick_ms();
    uint64_t next = now + GATE_WAIT_MAX_MS;
    for (auto it = g->conns.begin(); it != g->conns.end();) {
        auto cur = it++;
        if (cur->state == conn_state::complete) {
            hand_over(g, cur);
        } else if (cur->state == conn_state::closed) {
            drop(g, cur, false);
        } else {
            // Ticks are whole milliseconds cut down: a limit has passed once the tick is
            // beyond it, so that no client is cut off a little before its time.
            uint64_t limit =
                std::min(cur->r->chan.deadline_ms, cur->last_ms + (uint64_t)HTTPD_TIMEOUT_MS);
            if (now > limit) {
                char more[LOG_BURST_MORE_SIZE];
                if (log_burst_line_at(&g->closed, LOG2_DBG, "not complete in time", more))
                    log_dbg(GATE_TAG, "request not complete in time, %zu bytes in%s\n",
                            cur->got.size(), more);
                drop(g, cur, true);
            } else {
                next = std::min(next, limit + 1);
            }
        }
    }
    return (int32_t)(next - now);
}

int gate_thread(void *arg) {
    auto *g = static_cast<httpd_gate *>(arg);
    int32_t wait_ms = GATE_WAIT_MAX_MS;
    while (!g->stop.load()) {
        take_incoming(g);
        os_poller_wait(g->poller, on_ready, wait_ms);
        if (g->stop.load()) break;
        take_incoming(g);
        wait_ms = std::max<int32_t>(sweep(g), 1);
    }
    return 0;
}

void close_all(httpd_gate *g) {
    take_incoming(g);
    while (!g->conns.empty())
        drop(g, g->conns.begin(), false);
}

} // namespace

httpd_gate *httpdGateOpen(httpd_server *srv, httpd_ready_fn ready, uintptr_t user) noexcept {
    if (!ready) return nullptr;
    auto *g = new (std::nothrow) httpd_gate();
    if (!g) return nullptr;
    g->srv = srv;
    g->ready = ready;
    g->user = user;
    g->poller = os_poller_init(0);
    if (g->poller) g->thread = os_thread_init(GATE_THREAD, gate_thread, g, 0);
    if (!g->thread) {
        log_err(GATE_TAG, "gate not started\n");
        if (g->poller) os_poller_exit(g->poller);
        delete g;
        return nullptr;
    }
    return g;
}

void httpdGateAdd(httpd_gate *g, httpd_request *r) noexcept {
    if (!r) return;
    if (!g || !r->chan.obj || r->chan.type != NET_SOCK_TYPE) {
        httpdCloseRequest(r);
        return;
    }
    try {
        std::lock_guard<std::mutex> lk(g->mx);
        g->incoming.push_back(r);
    } catch (const std::bad_alloc &) {
        httpdCloseRequest(r);
        return;
    }
    os_poller_spak(g->poller);
}

int32_t httpdGateCount(httpd_gate *g) noexcept {
    if (!g) return 0;
    std::lock_guard<std::mutex> lk(g->mx);
    return g->count.load() + (int32_t)g->incoming.size();
}

void httpdGateClose(httpd_gate *g) noexcept {
    if (!g) return;
    g->stop.store(1);
    os_poller_kill(g->poller);
    if (os_thread_wait(g->thread, GATE_JOIN_MS, nullptr) < 0) {
        // What it holds is freed below: the thread must be gone first.
        log_dbg(GATE_TAG, "%s still running, waiting\n", GATE_THREAD);
        os_thread_wait(g->thread, -1, nullptr);
    }
    os_thread_exit(g->thread);
    close_all(g);
    os_poller_exit(g->poller);
    delete g;
}
