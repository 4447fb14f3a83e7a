// NBD connections: contexts taken from the pool "ctx_buf", one "clisrv" thread per connection
// running the request loop, and the stop that aborts and joins every live connection.

#include "libnbd/cli_mgr.h"

#include <atomic>
#include <mutex>
#include <new>

#include "liblog/log2.h"
#include "libnbd/nbd_peers.h"
#include "libnbd/nbd_proto.h"
#include "libnbd/nbd_refusals.h"
#include "libnbd/nbdsrv.h"
#include "libnet/net_drain.h"
#include "libnet/net_inter.h"
#include "libnet/sock_cli.h"
#include "libpal/os/posix/os_peer_file.h"
#include "libpal/env/os_mem.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_poller.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/pl_assert.h"

namespace {

constexpr const char TAG[] = "bdsrv";
constexpr const char THREAD_NAME[] = "clisrv";
constexpr const char POOL_NAME[] = "ctx_buf";
constexpr const char DRAIN_THREAD[] = "nbd_drain";

struct manager {
    std::mutex mx; // the context and drain pointers
    sock_tcp_ctx *ctx = nullptr;
    // Ended connections, held without a place or a thread; closed after every connection
    // thread has been joined at the stop.
    net_drain *drain = nullptr;
    std::atomic<bool> stopped{false};
    std::atomic<uint32_t> live{0};
};

manager &mgr() {
    static manager m;
    return m;
}

sock_tcp_ctx *ctx_get() {
    std::lock_guard<std::mutex> lk(mgr().mx);
    return mgr().ctx;
}

// The export is closed before the channel, so a client that sees the connection end can open
// it again at once.
void client_close(sock_tcp_ctx_item *item) {
    block_close_file(static_cast<nbd_client *>(item));
}

int32_t client_proc(sock_tcp_ctx_item *item) {
    // Every file this thread opens by name is one its client named, or one named in a file the
    // client named (a project, a descriptor): each meets the file layer's judge.
    os_peer_files_scope client_files;
    return client_thread(static_cast<nbd_client *>(item));
}

// The end of a connection whose export and buffer are given back. A client that ended with
// NBD_CMD_DISC and sent nothing after it has read what it wanted: closing at once costs it
// nothing. Any other peer may still be sending requests, and a close with bytes unread would
// reset the connection and throw away replies it has not read yet: the server's drain shows it
// the end first and takes the socket, so that the thread and its context end now. The drain
// full (a flood of ending connections) closes at once too.
void end_connection(nbd_client *c, bool disconnected) {
    if (disconnected && os_socket_wait((int32_t)(uintptr_t)c->nc.obj, OS_POLLER_EVENT_READ, 0) == 0)
        return;
    // The stop joins every connection thread before it closes the drain.
    net_drain *d;
    {
        std::lock_guard<std::mutex> lk(mgr().mx);
        d = mgr().drain;
    }
    net_drain_add(d, &c->nc);
}

} // namespace

void ctx_item_init_func(void *item, void *user) {
    auto *c = new (item) nbd_client{};
    c->nc.type = NET_SOCK_TYPE;
    c->nc.io_timeout = NBD_HANDSHAKE_LIMIT_MS;
    // The I/O buffer waits for transmission: a connection in its handshake holds none.
    mgr().live.fetch_add(1);
}

void ctx_item_exit_func(void *item, void *user) {
    auto *c = static_cast<nbd_client *>(item);
    block_close_file(c);
    if (c->thread) os_thread_exit(c->thread);
    c->thread = nullptr;
    if (c->nc.obj) net_close(&c->nc);
    c->nc.obj = nullptr;
    os_free(c->name);
    os_free(c->name_shown);
    nbd_buf_release(c);
    nbd_peer_give(c);
    c->~nbd_client();
    mgr().live.fetch_sub(1);
}

int32_t cli_mgr_init() noexcept {
    manager &m = mgr();
    std::lock_guard<std::mutex> lk(m.mx);
    if (m.ctx) return 0;
    sock_tcp_ctx_param p{};
    p.name = THREAD_NAME;
    p.item_size = sizeof(nbd_client);
    p.close_proc = client_close;
    p.thread_proc = client_proc;
    p.pool_name = POOL_NAME;
    p.item_init = ctx_item_init_func;
    p.item_exit = ctx_item_exit_func;
    p.stack_size = NBD_CONN_STACK_SIZE;
    m.ctx = sock_tcp_ctx_init(&p);
    if (!m.ctx) {
        log_crit(TAG, "lbuf_init error\n");
        return -1;
    }
    m.drain = net_drain_open(DRAIN_THREAD, NBD_MAX_CLIENTS, NBD_DRAIN_MS, NBD_DRAIN_MAX);
    if (!m.drain) {
        sock_tcp_ctx_exit(m.ctx);
        m.ctx = nullptr;
        log_crit(TAG, "drain not started\n");
        return -1;
    }
    m.stopped.store(false);
    return 0;
}

nbd_client *cli_mgr_new(os_socket s) noexcept {
    sock_tcp_ctx *ctx = ctx_get();
    if (!ctx || !s) return nullptr;
    return static_cast<nbd_client *>(sock_tcp_ctx_item_new(ctx, s));
}

int32_t cli_mgr_start(nbd_client *c) noexcept {
    if (sock_tcp_ctx_thread(c->ctx, c) == 0) return 0;
    sock_tcp_ctx_item_free(c->ctx, c);
    return -1;
}

int client_thread(void *arg) {
    auto *c = static_cast<nbd_client *>(arg);
    // Every line of this connection is its peer's: the logger holds them to the address's share.
    log2_peer_scope peer(c->ip);
    nbd_conn_log(c, LOG2_DBG, TAG, "==>\n");
    c->readonly = nbd_get_readonly();
    // A connection whose place a newer one took over while it was in its handshake ends.
    const bool go = negotiate(c) == 0;
    const bool disconnected = nbd_peer_handshake_done(c) && go && mainloop_threaded(c) == 0;
    // The export is free, the buffer's charge and the place back before the peer can see the
    // end: a peer that goes on sending after it holds none of them.
    block_close_file(c);
    nbd_buf_release(c);
    nbd_peer_give(c);
    // The socket goes to the drain only while no stop can touch the channel; a stop that has
    // claimed the connection closes it itself.
    if (sock_tcp_ctx_keep(c->ctx, c)) end_connection(c, disconnected);
    // Released here unless a stop has claimed the context, which then releases it.
    const bool quiet = c->quiet;
    sock_tcp_ctx_close_conn(c->ctx, c);
    if (!quiet) log_dbg(TAG, "<==\n");
    return 0;
}

void cli_mgr_free(nbd_client *c) noexcept {
    log_verb(TAG, "==>\n");
    sock_tcp_ctx_item_free(c->ctx, c);
}

uint64_t cli_mgr_count() noexcept {
    std::lock_guard<std::mutex> lk(mgr().mx);
    return mgr().ctx ? sock_tcp_ctx_count(mgr().ctx) : 0;
}

uint32_t cli_mgr_live() noexcept {
    return mgr().live.load();
}

void cli_mgr_exit() noexcept {
    log_dbg(TAG, "==>\n");
    manager &m = mgr();
    sock_tcp_ctx *ctx;
    {
        std::lock_guard<std::mutex> lk(m.mx);
        ctx = m.ctx;
        m.ctx = nullptr;
    }
    // Every connection is stopped and joined, its context released, the pool freed; then what
    // the drain holds is closed at once.
    sock_tcp_ctx_exit(ctx);
    net_drain *d;
    {
        std::lock_guard<std::mutex> lk(m.mx);
        d = m.drain;
        m.drain = nullptr;
    }
    net_drain_close(d);
    m.stopped.store(true);
    log_dbg(TAG, "<==\n");
}

bool cli_mgr_stopped() noexcept {
    return mgr().stopped.load();
}

void nbd_stop_all() noexcept {
    nbd_stop_server();
    cli_mgr_exit();
}

int32_t nbdsrv_wait_exit() noexcept {
    for (int i = 0; i < NBD_WAIT_EXIT_TRIES; i++) {
        if (cli_mgr_stopped()) return 0;
        os_sleep_ms(NBD_WAIT_EXIT_MS);
    }
    log_dbg(TAG, "wait timeout\n");
    return -1;
}
