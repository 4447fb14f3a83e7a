// NBD connections: contexts taken from the pool "ctx_buf", one "clisrv" thread per connection
// running the request loop, and the stop that aborts and joins every live connection.

#include "libnbd/cli_mgr.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "liblog/log2.h"
#include "libnbd/nbd_proto.h"
#include "libnbd/nbdsrv.h"
#include "libnet/net_inter.h"
#include "libnet/sock_cli.h"
#include "libpal/env/os_mem.h"
#include "libpal/env/os_time.h"
#include "libpal/memory/lbuf.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/pl_assert.h"

namespace {

constexpr const char TAG[] = "bdsrv";

struct manager {
    std::mutex mx; // pool pointer, running count, stopping
    std::condition_variable cv;
    lbuf *pool = nullptr;
    int32_t running = 0; // connection threads not yet past their end
    bool stopping = false;
    std::atomic<bool> stopped{false};
};

manager &mgr() {
    static manager m;
    return m;
}

lbuf *pool_get() {
    std::lock_guard<std::mutex> lk(mgr().mx);
    return mgr().pool;
}

void thread_done() {
    std::lock_guard<std::mutex> lk(mgr().mx);
    mgr().running--;
    mgr().cv.notify_all();
}

} // namespace

void ctx_item_init_func(void *item, void *user) {
    auto *c = new (item) nbd_client{};
    c->nc.type = NET_SOCK_TYPE;
    c->nc.read_timeout = NBD_CLIENT_READ_TIMEOUT_MS;
    c->buf = static_cast<uint8_t *>(os_malloc(NBD_IO_BUF_INIT));
    c->buf_size = c->buf ? NBD_IO_BUF_INIT : 0;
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
    os_free(c->buf);
    os_free(c->zero_buf);
    c->~nbd_client();
}

int32_t cli_mgr_init() noexcept {
    manager &m = mgr();
    std::lock_guard<std::mutex> lk(m.mx);
    if (m.pool) return 0;
    lbuf_param p{};
    p.name = "ctx_buf";
    p.item_size = sizeof(nbd_client);
    p.init_cb = ctx_item_init_func;
    p.free_cb = ctx_item_exit_func;
    m.pool = lbuf_init(&p);
    if (!m.pool) {
        log_crit(TAG, "lbuf_init error\n");
        return -1;
    }
    m.stopping = false;
    m.stopped.store(false);
    return 0;
}

nbd_client *cli_mgr_new(os_socket s) noexcept {
    lbuf *pool = pool_get();
    if (!pool || !s) return nullptr;
    auto *c = static_cast<nbd_client *>(lbuf_slab_malloc0(pool));
    if (!c) return nullptr;
    if (!c->buf) {
        lbuf_free(pool, c);
        return nullptr;
    }
    c->nc.obj = s;
    return c;
}

int32_t cli_mgr_start(nbd_client *c) noexcept {
    manager &m = mgr();
    lbuf *pool;
    {
        std::lock_guard<std::mutex> lk(m.mx);
        pool = m.pool;
        if (!pool || m.stopping)
            pool = nullptr;
        else
            m.running++;
    }
    if (!pool) {
        if (lbuf *p = pool_get()) lbuf_free(p, c);
        return -1;
    }
    // The thread waits for the pool lock, so its handle is stored before it can end.
    lbuf_lock(pool);
    c->thread = os_thread_init("clisrv", client_thread, c, 0);
    bool ok = c->thread != nullptr;
    lbuf_unlock(pool);
    if (ok) return 0;
    LOG2(LOG2_ERR | LOG2_ERRNO, TAG, "os_thread_init error: ");
    lbuf_free(pool, c);
    thread_done();
    return -1;
}

int client_thread(void *arg) {
    auto *c = static_cast<nbd_client *>(arg);
    lbuf *pool = pool_get();
    lbuf_lock(pool);
    lbuf_unlock(pool);
    log_dbg(TAG, "==>\n");
    c->readonly = nbd_get_readonly();
    if (negotiate(c) == 0) mainloop_threaded(c);
    // A stopper that aborted the channel owns the context; otherwise it is released here.
    lbuf_lock(pool);
    bool stopper_owns = c->nc.abort.load() == NET_ABORT_SERVER;
    if (!stopper_owns) c->closing = 1;
    lbuf_unlock(pool);
    if (!stopper_owns) cli_mgr_free(c);
    log_dbg(TAG, "<==\n");
    thread_done();
    return 0;
}

void cli_mgr_free(nbd_client *c) noexcept {
    log_verb(TAG, "==>\n");
    if (lbuf *pool = pool_get()) lbuf_free(pool, c);
}

uint64_t cli_mgr_count() noexcept {
    lbuf *pool = pool_get();
    return pool ? lbuf_count(pool) : 0;
}

void cli_mgr_exit() noexcept {
    log_dbg(TAG, "==>\n");
    manager &m = mgr();
    lbuf *pool;
    {
        std::lock_guard<std::mutex> lk(m.mx);
        pool = m.pool;
        m.stopping = true;
    }
    if (!pool) {
        m.stopped.store(true);
        return;
    }
    // Claim every live context and end its waits: the abort word fails the next channel call,
    // the shutdown ends a wait at once. The request in progress finishes first.
    std::vector<nbd_client *> claimed;
    lbuf_lock(pool);
    lbuf_iter it;
    lbuf_iter_init(pool, &it);
    while (auto *c = static_cast<nbd_client *>(lbuf_iter_next(&it))) {
        if (c->closing) continue;
        c->nc.abort.store(NET_ABORT_SERVER);
        if (c->nc.obj) os_socket_kill((os_socket)c->nc.obj, 2);
        try {
            claimed.push_back(c);
        } catch (...) {
        }
    }
    lbuf_unlock(pool);
    for (nbd_client *c : claimed) {
        if (c->thread) {
            int r = os_thread_wait(c->thread, NBD_CLIENT_JOIN_MS, nullptr);
            if (r < 0) {
                log_dbg(TAG, "os_thread_wait_kill_exit ret=%d\n", r);
                os_thread_wait(c->thread, -1, nullptr);
            }
        }
        lbuf_free(pool, c);
    }
    {
        std::unique_lock<std::mutex> lk(m.mx);
        m.cv.wait(lk, [&m] { return m.running == 0; });
        m.pool = nullptr;
    }
    lbuf_exit(pool);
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
