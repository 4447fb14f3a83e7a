// The event loop: the "listen" thread and its poller, the queue through which other threads
// post table changes, and the dispatch of accept and data events.

#include "libnet/sock_event.h"

#include <new>

#include "libnet/sock_cli.h"
#include "libnet/sock_srv.h"
#include "liblog/log2.h"
#include "libpal/basic/nothrow.h"
#include "libpal/env/os_time.h"
#include "libpal/memory/lbuf.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/pl_assert.h"

namespace {

constexpr const char SOCK_EVENT_TAG[] = "net";
constexpr int32_t LISTEN_JOIN_MS = 1000;

// g_env and g_poller are atomics, so sock_env_get and sock_del_event_proc read them without this
// lock. g_poller lets a deletion wake the poller without touching the environment.
std::mutex g_env_mx; // creation and end of the environment
std::atomic<sock_event_env *> g_env{nullptr};
std::atomic<os_poller *> g_poller{nullptr};

// The poller handle is the descriptor plus one.
os_poller_object sock_object(os_socket s) noexcept {
    return os_poller_object{OS_POLLER_OBJECT_SOCKET, os_socket_fd(s) + 1};
}

// Applies one table change; on "listen", or anywhere while it does not run.
void apply_op(sock_event_env *env, const sock_event_op &op) noexcept {
    // A removal is always reported as done, whether or not the socket was in the table.
    if (!op.insert) {
        os_poller_object obj = sock_object(op.sock);
        os_poller_remove(env->poller, &obj);
        if (op.result) *op.result = true;
        return;
    }
    bool ok = os_poller_insert_sock(op.sock, env->poller, op.events, op.record);
    if (op.result) *op.result = ok;
}

// Applies everything posted so far and tells the posters.
void drain_queue(sock_event_env *env) noexcept {
    // The queue is swapped out under qmx and applied without it, so posters can queue meanwhile;
    // their ops wait for the next drain.
    std::vector<sock_event_op> ops;
    {
        std::lock_guard<std::mutex> lk(env->qmx);
        ops.swap(env->queue);
    }
    for (auto &op : ops)
        apply_op(env, op);
    // done counts applied ops. A poster whose op got seq 5 is released once done reaches 5, for
    // example 3 before this batch plus 2 in it.
    if (!ops.empty()) {
        std::lock_guard<std::mutex> lk(env->qmx);
        env->done += ops.size();
    }
    // The notify is sent even for an empty batch: after "listen" clears running, this wakes
    // posters waiting for it to end.
    env->qcv.notify_all();
}

bool post(sock_event_env *env, sock_event_op op) noexcept {
    // result lives on the poster's stack; the poster stays in this call until its op is applied,
    // so the queued pointer stays valid.
    bool result = false;
    op.result = &result;
    std::unique_lock<std::mutex> lk(env->qmx);
    if (!env->running) {
        apply_op(env, op); // no dispatch can run meanwhile
        return result;
    }
    // A wait here from "listen" would also never end, since only "listen" advances done.
    if (env->listen_tid == os_get_tid()) {
        // "listen" may be inside a dispatch pass; a change from there would race it.
        log_err(SOCK_EVENT_TAG, "table change from the event loop refused\n");
        return false;
    }
    // If the queue cannot grow, the call fails without waiting.
    if (!nothrow_run([&] { env->queue.push_back(op); })) return false;
    // seq and done both change only under qmx, and ops are applied in queue order, so done >= mine
    // means this op has been applied.
    uint64_t mine = ++env->seq;
    // Wakes the poller so the queue is drained at once rather than after wait_ms.
    os_poller_spak(env->poller);
    env->qcv.wait(lk, [&] { return env->done >= mine || !env->running; });
    if (env->done < mine) { // "listen" ended first: its leftovers are applied here
        lk.unlock();
        drain_queue(env);
    }
    return result;
}

void sock_event_check(sock_event_env *env) noexcept {
    // Both limits are read once per pass; 0 switches that limit off.
    int32_t first = env->first_recv_timeout.load(), idle = env->idle_timeout.load();
    uint64_t now = os_get_tick_ms();
    lbuf_lock(env->events);
    lbuf_iter it;
    lbuf_iter_init(env->events, &it);
    while (auto *ctx = static_cast<sock_event_ctx *>(lbuf_iter_next(&it))) {
        if (ctx->del.load()) {
            log_verb(SOCK_EVENT_TAG, "ectx=%p req_del", (void *)ctx);
        } else if (ctx->first_recv) {
            // The first-receive timer runs from the add. For example, with first 5000 and an add
            // at 10000, the ctx is kept at 14000 and removed from 15000 on.
            if (first == 0 || now - ctx->last_ms < (uint64_t)first) continue;
            log_verb(SOCK_EVENT_TAG, "ectx=%p first_recv_timeout=%d kill", (void *)ctx, first);
        } else {
            if (idle == 0 || now - ctx->last_ms < (uint64_t)idle) continue;
            log_verb(SOCK_EVENT_TAG, "ectx=%p, idle_timeout=%d kill", (void *)ctx, idle);
        }
        // The ctx is taken out of the poller and returned to the pool; its socket is not closed
        // here.
        sock_del_event(env, ctx);
    }
    lbuf_unlock(env->events);
}

int sock_events_thread(void *arg) {
    auto *env = static_cast<sock_event_env *>(arg);
    log_verb(SOCK_EVENT_TAG, "==>\n");
    {
        std::lock_guard<std::mutex> lk(env->qmx);
        // Stored under qmx, so post can spot calls made from this thread.
        env->listen_tid = os_get_tid();
    }
    while (env->stop.load() == 0) {
        // The queue is drained before each wait, and again after it, so changes posted during a
        // dispatch pass are applied before the next pass.
        drain_queue(env);
        int32_t r = os_poller_wait(env->poller, sock_events_callback, env->wait_ms);
        // poller_event_stop sets stop and then kills the poller, so the flag is checked again as
        // soon as the wait returns.
        if (env->stop.load() != 0) break;
        if (r < 0) LOG2(LOG2_DBG | LOG2_ERRNO, SOCK_EVENT_TAG, "os_poller_wait error: ");
        drain_queue(env);
        sock_event_check(env);
        sock_tick_fn tick = env->tick.load();
        if (tick) tick(env->tick_user.load());
    }
    {
        // running is cleared under qmx before the last drain: later posts apply directly, and
        // waiting posters wake and apply any leftovers.
        std::lock_guard<std::mutex> lk(env->qmx);
        env->running = false;
        env->listen_tid = 0;
    }
    drain_queue(env);
    log_verb(SOCK_EVENT_TAG, "<==\n");
    return 0;
}

// Also frees an environment that was only partly built, since each part is checked before it is
// freed.
void env_free(sock_event_env *env) noexcept {
    if (env->events) lbuf_exit(env->events);
    if (env->poller) os_poller_exit(env->poller);
    delete env;
}

} // namespace

sock_event_env *poller_event_open() noexcept {
    auto *env = new (std::nothrow) sock_event_env{};
    if (!env) {
        log_crit(SOCK_EVENT_TAG, "poller_event_open failed\n");
        return nullptr;
    }
    env->wait_ms = SOCK_EVENT_WAIT_MS;
    env->poller = os_poller_init(0);
    if (!env->poller) {
        log_crit(SOCK_EVENT_TAG, "os_poller_init failed\n");
        env_free(env);
        return nullptr;
    }
    os_poller_attach(env->poller);
    lbuf_param lp{};
    lp.name = "events";
    lp.item_size = sizeof(sock_event_ctx);
    env->events = lbuf_init(&lp);
    if (!env->events) {
        log_crit(SOCK_EVENT_TAG, "lbuf_init failed");
        env_free(env);
        return nullptr;
    }
    // running is set before the thread exists; posts made before "listen" starts are queued and
    // drained in its first pass.
    env->running = true;
    env->thread = os_thread_init("listen", sock_events_thread, env, 0);
    if (!env->thread) {
        log_crit(SOCK_EVENT_TAG, "os_thread_init failed");
        env_free(env);
        return nullptr;
    }
    return env;
}

void sock_env_init() noexcept {
    // The unlocked check is the fast path, and the check under the lock makes only one
    // environment. A failure leaves g_env NULL, so the next call tries again.
    if (g_env.load()) return;
    std::lock_guard<std::mutex> lk(g_env_mx);
    if (g_env.load()) return;
    sock_event_env *env = poller_event_open();
    if (!env) return;
    // g_poller is stored before g_env, so anyone who sees the environment can also wake its
    // poller.
    g_poller.store(env->poller);
    g_env.store(env);
}

sock_event_env *sock_env_get() noexcept {
    return g_env.load();
}

int poller_event_stop(sock_event_env *env) noexcept {
    if (!env || !env->thread) return 0;
    env->stop.store(1);
    os_poller_kill(env->poller);
    int32_t result = 0;
    // The first join is limited to LISTEN_JOIN_MS; the thread is then waited for without a limit.
    int r = os_thread_wait(env->thread, LISTEN_JOIN_MS, &result);
    if (r < 0) {
        log_err(SOCK_EVENT_TAG, "os_thread_wait_kill_exit ret=%d error=%d\n", r, result);
        // The poller and the pool are freed after this: the thread must be gone first.
        r = os_thread_wait(env->thread, -1, &result);
    }
    os_thread_exit(env->thread);
    env->thread = nullptr;
    return 0;
}

int sock_env_exit() noexcept {
    log_verb(SOCK_EVENT_TAG, "==>\n");
    std::lock_guard<std::mutex> lk(g_env_mx);
    sock_event_env *env = g_env.load();
    if (env) {
        poller_event_stop(env);
        g_env.store(nullptr);
        g_poller.store(nullptr);
        env_free(env);
    }
    log_verb(SOCK_EVENT_TAG, "<==\n");
    return 0;
}

void sock_env_set_timeouts(const sock_env_timeouts *t) noexcept {
    sock_event_env *env = g_env.load();
    chk_assert_void(t && env);
    env->first_recv_timeout.store(t->first_recv_timeout);
    env->idle_timeout.store(t->idle_timeout);
    // tick_user is stored before tick, and "listen" loads tick first, so a thread that sees the
    // new tick also sees its user.
    env->tick_user.store(t->tick_user);
    env->tick.store(t->tick);
}

bool os_poller_insert_sock(os_socket s, os_poller *poller, uint32_t events, void *server) noexcept {
    chk_assert(s && poller, false);
    os_poller_object obj = sock_object(s);
    return os_poller_insert(poller, &obj, events, server);
}

bool sock_env_insert(os_socket s, uint32_t events, void *record) noexcept {
    sock_event_env *env = g_env.load();
    chk_assert(env && s, false);
    // Blocks until "listen" has applied the insert, and returns its result.
    return post(env, sock_event_op{true, s, events, record, nullptr});
}

void sock_env_remove(os_socket s) noexcept {
    sock_event_env *env = g_env.load();
    if (!env || !s) return;
    post(env, sock_event_op{false, s, 0, nullptr, nullptr});
}

sock_event_ctx *sock_add_event(os_socket s, uint32_t events, sock_event_proc proc,
                               uintptr_t user) noexcept {
    sock_env_init();
    sock_event_env *env = g_env.load();
    chk_assert(env && s && proc, nullptr);
    auto *ctx = static_cast<sock_event_ctx *>(lbuf_slab_malloc0(env->events));
    if (!ctx) return nullptr;
    ctx->type = SOCKET_TYPE_EVENT;
    ctx->proc = proc;
    ctx->user = user;
    ctx->sock = s;
    // These two fields start the first-receive timer that sock_event_check applies.
    ctx->first_recv = 1;
    ctx->last_ms = os_get_tick_ms();
    if (os_poller_support(env->poller, SOCK_EVENT_EXTRA)) events |= SOCK_EVENT_EXTRA;
    // On failure the socket is closed and the ctx is freed, so the caller must not use s again.
    if (!sock_env_insert(s, events, ctx)) {
        sock_close(s);
        lbuf_free(env->events, ctx);
        return nullptr;
    }
    return ctx;
}

void sock_del_event_proc(sock_event_ctx *ctx) noexcept {
    pl_assert(ctx && ctx->type == SOCKET_TYPE_EVENT);
    // This only marks the ctx; the next check pass on "listen" removes it, and the wake makes that
    // pass come at once.
    ctx->del.store(1);
    if (os_poller *p = g_poller.load()) os_poller_spak(p);
}

void sock_del_event(sock_event_env *env, sock_event_ctx *ctx) noexcept {
    pl_assert(env && ctx && ctx->type == SOCKET_TYPE_EVENT);
    os_poller_object obj = sock_object(ctx->sock);
    os_poller_remove(env->poller, &obj);
    // The socket stays open; closing it is left to its owner.
    lbuf_free(env->events, ctx);
}

void sock_events_callback(os_poller *p, const os_poller_object *obj, uint32_t events,
                          void *record) noexcept {
    pl_assert_msg(record != nullptr, "record!=NULL");
    os_socket s = (os_socket)(uintptr_t)obj->handle;
    // The record's first int32_t is its kind, so sock_event_ctx and sock_server must both start
    // with that field.
    switch (*static_cast<int32_t *>(record)) {
    case SOCKET_TYPE_EVENT: {
        auto *ctx = static_cast<sock_event_ctx *>(record);
        // Once any event arrives, the idle limit applies instead of the first-receive limit.
        ctx->first_recv = 0;
        ctx->last_ms = os_get_tick_ms();
        // A negative return marks the ctx for deletion rather than freeing it during dispatch.
        if (ctx->proc(s, events, ctx->user) < 0) sock_del_event_proc(ctx);
        break;
    }
    case SOCKET_TYPE_TCP:
        sock_server_accept(static_cast<sock_server *>(record), s);
        break;
    case SOCKET_TYPE_UDP: {
        auto *srv = static_cast<sock_server *>(record);
        srv->callback(s, nullptr, srv->user);
        break;
    }
    default:
        log_crit(SOCK_EVENT_TAG, "invalid ctx=%p\n", record);
    }
}
