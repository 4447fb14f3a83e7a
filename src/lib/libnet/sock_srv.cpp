// Listening servers: binding each address of a list on one port, adding the listeners to the
// event loop, the work thread per accepted connection, and the one-shot accept waiter.

#include "libnet/sock_srv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "libnet/net_err.h"
#include "libnet/sock_cli.h"
#include "libnet/sock_event.h"
#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr const char SOCK_SRV_TAG[] = "net";
constexpr size_t WORK_NAME_SIZE = 128;

// Gives the scheme word for log lines: any type other than TCP reads as UDP, and a family that is
// neither IPv4 nor IPv6 gives "unkown".
const char *scheme_of(int32_t type, uint8_t family) noexcept {
    bool tcp = type == SOCKET_TYPE_TCP;
    if (family == OS_IPADDR_FAMILY_IPV4) return tcp ? "tcp" : "udp";
    if (family == OS_IPADDR_FAMILY_IPV6) return tcp ? "tcp6" : "udp6";
    return "unkown";
}

// Option failures are only logged and the listener is still used; a buffer size of 0 leaves the
// system default.
void set_listener_opts(os_socket s, int32_t rcvbuf, int32_t sndbuf) noexcept {
    // A restart right after a stop must bind although old connections linger in TIME_WAIT.
    os_socket_reuse_addr_port(s);
    if (!os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_NODELAY, (uintptr_t)1))
        log_warn(SOCK_SRV_TAG, "OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");
    if (rcvbuf && !os_socket_ctrl(s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, (uintptr_t)rcvbuf))
        log_warn(SOCK_SRV_TAG, "OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", rcvbuf);
    if (sndbuf && !os_socket_ctrl(s, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, (uintptr_t)sndbuf))
        log_warn(SOCK_SRV_TAG, "OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", sndbuf);
}

// SOCK_BACKLOG_SYSTEM_MAX asks for the system's largest backlog; zero or negative values fall back
// to SOCK_BACKLOG_DEF.
int32_t listen_backlog(int32_t backlog) noexcept {
    if (backlog == SOCK_BACKLOG_SYSTEM_MAX) return os_socket_backlog_max();
    return backlog > 0 ? backlog : SOCK_BACKLOG_DEF;
}

struct work_start {
    sock_work_fn fn;
    os_socket sock;
};

// The start record is allocated by sock_server_accept and owned by the new thread; it is copied
// and freed before fn runs, and fn's result is the thread's result.
int work_thread(void *arg) {
    work_start w = *static_cast<work_start *>(arg);
    delete static_cast<work_start *>(arg);
    return w.fn(w.sock);
}

// Frees the own poller, the name and the record; the listening sockets are not touched, so they
// must already be closed or never added.
void server_free(sock_server *srv) noexcept {
    if (srv->own) os_poller_exit(srv->own);
    os_free(srv->name);
    delete srv;
}

// Adds s to the record and to the event loop, or to the server's own poller; false (s closed)
// when the poller refused it.
bool server_add(sock_server *srv, os_socket s) noexcept {
    // A server's own poller is filled here before its thread starts, so it is changed directly.
    // The shared loop's table is changed only by "listen", so the insert is posted through
    // sock_env_insert and returns once applied. srv is the user word, so readiness leads back to
    // this server.
    if (srv->own) {
        if (!os_poller_insert_sock(s, srv->own, OS_POLLER_EVENT_READ, srv)) {
            log_crit(SOCK_SRV_TAG, "os_poller_insert_sock failed\n");
            os_socket_exit(s);
            return false;
        }
        srv->socks[srv->count++] = s;
        return true;
    }
    sock_event_env *env = sock_env_get();
    uint32_t events = OS_POLLER_EVENT_READ;
    // The extra event bit is asked for only when the loop exists and its poller supports it.
    if (env && os_poller_support(env->poller, SOCK_EVENT_EXTRA)) events |= SOCK_EVENT_EXTRA;
    if (!sock_env_insert(s, events, srv)) {
        log_crit(SOCK_SRV_TAG, "os_poller_insert_sock failed\n");
        os_socket_exit(s);
        return false;
    }
    srv->socks[srv->count++] = s;
    return true;
}

// A listener of srv's own thread is ready: a batch of its pending connections is accepted.
void own_ready(os_poller *, const os_poller_object *obj, uint32_t, void *user) {
    // Poller object handles are the descriptor plus one (the same form sock_server_close builds),
    // so the ready listener is found by scanning socks; each match gets one accept batch.
    auto *srv = static_cast<sock_server *>(user);
    for (int32_t i = 0; i < srv->count; i++)
        if (os_socket_fd(srv->socks[i]) + 1 == obj->handle) sock_server_accept(srv, srv->socks[i]);
}

int own_thread(void *arg) {
    auto *srv = static_cast<sock_server *>(arg);
    // Each wait lasts at most SOCK_EVENT_WAIT_MS, so the stopping flag is seen within about a
    // second even without a wake.
    while (!srv->stopping.load())
        os_poller_wait(srv->own, own_ready, SOCK_EVENT_WAIT_MS);
    return 0;
}

// Stops srv's own thread (it ends after the connection it is taking, if any) and waits for it.
void own_thread_stop(sock_server *srv) noexcept {
    // The flag is set first: the batch loop in sock_server_accept checks it on every connection,
    // and os_poller_kill wakes the wait. When no thread was started, the flag is all that is
    // needed.
    srv->stopping.store(true);
    if (!srv->thread) return;
    os_poller_kill(srv->own);
    // Each pass of the thread is one callback, which ends by itself: the wait has an end.
    os_thread_wait(srv->thread, -1, nullptr);
    os_thread_exit(srv->thread);
    srv->thread = nullptr;
}

sock_server *server_bind(const char *list, int32_t port, int32_t type,
                         sock_server_conf *conf) noexcept {
    sock_env_init();
    // A requested port of 1 is treated like 0, letting the system choose the port.
    if (port == 1) port = 0;
    auto *srv = new (std::nothrow) sock_server{};
    if (!srv) return nullptr;
    // Only TCP servers that ask for it get their own poller and accept thread; every UDP server
    // uses the shared loop.
    if (type == SOCKET_TYPE_TCP && conf->own_thread) {
        srv->own = os_poller_init(0);
        if (!srv->own) {
            delete srv;
            return nullptr;
        }
    }
    srv->type = type;
    srv->name = os_strdup(conf->name ? conf->name : "");
    srv->callback = conf->callback;
    srv->work_proc = conf->work_proc;
    srv->user = conf->user;
    auto bind_one = [&](const char *addr, const char *shown) {
        uint8_t family = 0;
        os_socket s = sock_bind(type, addr, port, &family, conf);
        if (s && server_add(srv, s)) {
            if (port == 0) port = conf->port; // every socket of a server shares one port
            if (conf->log)
                log_dbg(SOCK_SRV_TAG, "name=[%s] bind=%s://%s:%d", srv->name,
                        scheme_of(type, family), shown, conf->port);
        }
        return family;
    };
    // The list is split on ';' or ','. At most SOCK_SERVER_MAX fields are looked at, empty fields
    // ("a;;b") are skipped, and a field of SOCK_ADDR_FIELD_MAX bytes or more stops the parse,
    // keeping earlier binds. pos ends at size + 1 after the last field.
    if (list && *list) {
        std::string text(list);
        size_t pos = 0;
        for (int field = 0; field < SOCK_SERVER_MAX && pos <= text.size(); field++) {
            size_t end = text.find_first_of(";,", pos);
            if (end == std::string::npos) end = text.size();
            std::string item = text.substr(pos, end - pos);
            pos = end + 1;
            if (item.size() >= SOCK_ADDR_FIELD_MAX) break;
            if (!item.empty()) bind_one(item.c_str(), item.c_str());
        }
    } else {
        // With no list, the IPv4 and IPv6 wildcards are bound; the second uses the port the first
        // one got.
        uint8_t family = bind_one("0.0.0.0", "0.0.0.0");
        // The scheme word of the second line follows the first bind's family.
        uint8_t family6 = 0;
        os_socket s = sock_bind(type, "::", port, &family6, conf);
        if (s && server_add(srv, s) && conf->log)
            log_dbg(SOCK_SRV_TAG, "name=[%s] bind=%s://:::%d", srv->name, scheme_of(type, family),
                    conf->port);
    }
    if (sock_event_env *env = sock_env_get()) os_poller_spak(env->poller);
    // The accept thread is started only when some listener exists; if it cannot start,
    // sock_server_close removes and closes the listeners and frees the server.
    if (srv->count > 0 && srv->own) {
        char name[WORK_NAME_SIZE];
        snprintf(name, sizeof name, "%s_accept", srv->name);
        srv->thread = os_thread_init(name, own_thread, srv, 0);
        if (!srv->thread) {
            log_crit(SOCK_SRV_TAG, "os_thread_init %s failed\n", name);
            sock_server_close(srv);
            return nullptr;
        }
    }
    // No listener was bound, so nothing needs closing and the record is just freed.
    if (srv->count == 0) {
        server_free(srv);
        return nullptr;
    }
    return srv;
}

// Runs for each accepted connection. The compare-exchange stores it only into an empty slot and
// then signals the waiting thread; a connection that arrives while the slot is full is closed.
// Once sock_accept_waiter_wait has taken the slot, the next connection fills it again.
int32_t waiter_proc(os_socket s, os_ipaddr *peer, uintptr_t user) {
    auto *w = reinterpret_cast<sock_accept_waiter *>(user);
    os_socket none = nullptr;
    if (!w->sock.compare_exchange_strong(none, s)) {
        sock_close(s); // only the first connection is kept
        return 0;
    }
    pcond_signal(w->ev);
    return 0;
}

} // namespace

// Parses addr as an IP literal, creates a socket of that family, sets TCP listener options, binds,
// and for TCP listens. It writes the real port to conf->port and returns a socket the caller owns.
// Each failure closes the socket, logs it and fills conf->errp.
os_socket sock_bind(int32_t type, const char *addr, int32_t port, uint8_t *family_out,
                    sock_server_conf *conf) noexcept {
    chk_assert(addr && conf, nullptr);
    bool tcp = type == SOCKET_TYPE_TCP;
    if (port < 0 || port > SOCK_PORT_MAX) {
        log_err(SOCK_SRV_TAG, "addr [%s]:%d error\n", addr, port);
        VERR_SET(conf->errp, NET_ERR_PARAM, "addr [%s]:%d error", addr, port);
        return nullptr;
    }
    os_ipaddr a{};
    if (!os_ipaddr_ip_cstr_set(&a, addr, 0)) {
        if (tcp)
            log_err(SOCK_SRV_TAG, "addr [%s]:%d error\n", addr, port);
        else
            log_err(SOCK_SRV_TAG, "addr[%s]:%d error\n", addr, port);
        VERR_SET(conf->errp, NET_ERR_PARAM, tcp ? "addr [%s]:%d error" : "addr[%s]:%d error", addr,
                 port);
        return nullptr;
    }
    os_ipaddr_port_set(&a, (uint16_t)port);
    os_socket s = os_socket_init(tcp ? OS_SOCKET_TCP : OS_SOCKET_UDP, os_ipaddr_family(&a));
    if (!s) {
        int eno = errno;
        LOG2(LOG2_ERR | LOG2_ERRNO, SOCK_SRV_TAG, "socket_init [%s]:%d error: ", addr, port);
        NET_ERR_ERRNO(conf->errp, eno);
        return nullptr;
    }
    if (tcp) set_listener_opts(s, conf->rcvbuf, conf->sndbuf);
    // IPv6 listeners are IPv6 only (the bind sets it), so "0.0.0.0" and "::" share a port.
    if (!os_socket_bind(s, &a)) {
        int eno = errno;
        if (tcp)
            LOG2(LOG2_DBG | LOG2_ERRNO, SOCK_SRV_TAG, "socket_bind %s:%d error: ", addr, port);
        else
            LOG2(LOG2_ERR | LOG2_ERRNO, SOCK_SRV_TAG, "socket_bind port [%s]:%d error: ", addr,
                 port);
        NET_ERR_ERRNO(conf->errp, eno);
        os_socket_exit(s);
        return nullptr;
    }
    if (tcp && !os_socket_listen(s, listen_backlog(conf->backlog))) {
        int eno = errno;
        LOG2(LOG2_ERR | LOG2_ERRNO, SOCK_SRV_TAG, "socket_listen %s:%d error: ", addr, port);
        NET_ERR_ERRNO(conf->errp, eno);
        os_socket_exit(s);
        return nullptr;
    }
    // With port 0 the system picks the port; it is read back so conf->port holds the real value,
    // e.g. 40123, never 0.
    if (port == 0) {
        os_ipaddr local{};
        os_socket_local(s, &local);
        port = os_ipaddr_port(&local);
    }
    conf->port = port;
    if (family_out) *family_out = os_ipaddr_family(&a);
    return s;
}

sock_server *sock_tcp_server_bind(const char *list, int32_t port, sock_server_conf *conf) noexcept {
    chk_assert(conf, nullptr);
    return server_bind(list, port, SOCKET_TYPE_TCP, conf);
}

sock_server *sock_udp_server_bind(const char *list, int32_t port,
                                  sock_udp_server_conf *conf) noexcept {
    chk_assert(conf, nullptr);
    // The UDP settings are copied into a full conf whose other fields stay zero (no backlog,
    // buffers, own thread or work procedure), and the chosen port is copied back.
    sock_server_conf c{};
    c.name = conf->name;
    c.log = conf->log;
    c.callback = conf->callback;
    c.errp = conf->errp;
    c.user = conf->user;
    sock_server *srv = server_bind(list, port, SOCKET_TYPE_UDP, &c);
    conf->port = c.port;
    return srv;
}

// The own thread is stopped first so no accept runs on a listener being closed. Each listener then
// leaves its poller; sock_env_remove returns only once "listen" has applied it, so nothing
// dispatches to the socket when it is closed. A null server returns 0.
int sock_server_close(sock_server *srv) noexcept {
    if (!srv) return 0;
    own_thread_stop(srv);
    for (int32_t i = 0; i < srv->count; i++) {
        const os_poller_object obj{OS_POLLER_OBJECT_SOCKET, os_socket_fd(srv->socks[i]) + 1};
        if (srv->own)
            os_poller_remove(srv->own, &obj);
        else
            sock_env_remove(srv->socks[i]);
        sock_close(srv->socks[i]);
    }
    server_free(srv);
    return 0;
}

int sock_server_free(sock_server *srv) noexcept {
    return sock_server_close(srv);
}

os_socket sock_server_first_sock(const sock_server *srv) noexcept {
    return srv && srv->count > 0 ? srv->socks[0] : nullptr;
}

// Takes up to SOCK_ACCEPT_BATCH connections per readiness, stopping early when accept yields none
// or the server is stopping. With a callback, each connection is handed over on this thread;
// otherwise a thread runs work_proc on it, and its handle is given up at once. If a thread cannot
// start, the connection is closed and the batch ends.
void sock_server_accept(sock_server *srv, os_socket s) noexcept {
    if (!srv->callback) {
        pl_assert_msg(srv->work_proc != nullptr, "srv->work_proc!=NULL");
    }
    // Every path to a listener's connections passes here, so the batch bounds them all.
    for (int32_t taken = 0; taken < SOCK_ACCEPT_BATCH && !srv->stopping.load(); taken++) {
        os_ipaddr peer{};
        os_socket c = os_socket_accept(s, &peer);
        if (!c) return;
        if (srv->callback) {
            srv->callback(c, &peer, srv->user);
            continue;
        }
        char name[WORK_NAME_SIZE];
        snprintf(name, sizeof name, "%s_work", srv->name);
        auto *w = new (std::nothrow) work_start{srv->work_proc, c};
        os_thread *t = w ? os_thread_init(name, work_thread, w, 0) : nullptr;
        if (!t) {
            LOG2(LOG2_ERR | LOG2_ERRNO, SOCK_SRV_TAG, "os_thread_init error: ");
            delete w;
            sock_close(c);
            return;
        }
        os_thread_exit(t);
    }
}

// Makes one IPv4 TCP listener outside the event loop, using buf_size for both buffers; with port 0
// the chosen port is read back before listen when port_out is given.
os_socket sock_server2(const char *addr, int32_t port, int32_t *port_out, int32_t reuse,
                       int32_t buf_size, int32_t backlog) noexcept {
    chk_assert(addr, nullptr);
    os_ipaddr a{};
    if (!os_ipaddr_set(&a, addr, (uint16_t)port, OS_IPADDR_FAMILY_IPV4)) {
        log_err(SOCK_SRV_TAG, "addr [%s]:%d error\n", addr, port);
        return nullptr;
    }
    os_socket s = os_socket_init(OS_SOCKET_TCP, OS_IPADDR_FAMILY_IPV4);
    if (!s) {
        LOG2(LOG2_ERR | LOG2_ERRNO, SOCK_SRV_TAG, "os_socket_init error: ");
        return nullptr;
    }
    set_listener_opts(s, buf_size, buf_size);
    if (!os_socket_bind(s, &a)) {
        LOG2(LOG2_ERR | LOG2_ERRNO, SOCK_SRV_TAG, "os_socket_bind port %d error: ", port);
        os_socket_exit(s);
        return nullptr;
    }
    if (port == 0 && port_out) {
        os_ipaddr local{};
        os_socket_local(s, &local);
        *port_out = os_ipaddr_port(&local);
    }
    if (!os_socket_listen(s, listen_backlog(backlog))) {
        LOG2(LOG2_ERR | LOG2_ERRNO, SOCK_SRV_TAG, "os_socket_listen error: ");
        os_socket_exit(s);
        return nullptr;
    }
    return s;
}

os_socket sock_server_listen(const char *addr, int32_t port, int32_t reuse, int32_t buf_size,
                             int32_t backlog) noexcept {
    return sock_server2(addr, port, nullptr, reuse, buf_size, backlog);
}

sock_accept_waiter *sock_accept_waiter_open(const char *list, int32_t port,
                                            sock_server_conf *conf) noexcept {
    chk_assert(conf, nullptr);
    // The waiter serves as its own server's user word, and waiter_proc replaces any callback or
    // work procedure, so every connection lands in its slot. The chosen port is copied back to the
    // caller's conf.
    auto *w = new (std::nothrow) sock_accept_waiter{};
    if (!w) return nullptr;
    w->ev = pcond_new();
    sock_server_conf c = *conf;
    c.callback = waiter_proc;
    c.work_proc = nullptr;
    c.user = reinterpret_cast<uintptr_t>(w);
    w->srv = w->ev ? sock_tcp_server_bind(list, port, &c) : nullptr;
    conf->port = c.port;
    if (!w->srv) {
        if (w->ev) pcond_free(w->ev);
        delete w;
        return nullptr;
    }
    return w;
}

sock_accept_waiter *sock_accept_waiter_open_range(const char *list, int32_t first, int32_t last,
                                                  sock_server_conf *conf) noexcept {
    // Ports first through last - 1 are tried in order and the first that binds wins, e.g. 5000 and
    // 5003 try 5000, 5001 and 5002. A first of 0 or an empty range lets the system choose.
    if (first == 0 || last < first) return sock_accept_waiter_open(list, 0, conf);
    for (int32_t port = first; port < last; port++)
        if (sock_accept_waiter *w = sock_accept_waiter_open(list, port, conf)) return w;
    return nullptr;
}

os_socket sock_accept_waiter_wait(sock_accept_waiter *w, int32_t n) noexcept {
    chk_assert(w, nullptr);
    // The wait happens only when the slot is empty and n is positive; the exchange then empties
    // the slot, so each connection is returned once, and nullptr means none arrived.
    if (!w->sock.load() && n > 0) pcond_wait(w->ev, n);
    return w->sock.exchange(nullptr);
}

void sock_accept_waiter_close(sock_accept_waiter *w) noexcept {
    if (!w) return;
    sock_server_close(w->srv); // "listen" no longer calls the waiter after this
    // A connection accepted but never taken is closed here; the server was closed first, so none
    // can arrive after this.
    if (os_socket s = w->sock.exchange(nullptr)) sock_close(s);
    pcond_free(w->ev);
    delete w;
}
