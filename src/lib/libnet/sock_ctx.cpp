// TCP server contexts: an item from the pool per accepted connection, its thread started and
// released, and the stop that aborts, shuts down and joins every live connection.

#include "libnet/sock_ctx.h"

#include <algorithm>
#include <new>

#include "libnet/net_inter.h"
#include "libnet/sock_cli.h"
#include "liblog/log2.h"
#include "libpal/memory/lbuf.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr const char SOCK_CTX_TAG[] = "net";

int conn_thread(void *arg) {
    auto *item = static_cast<sock_tcp_ctx_item *>(arg);
    sock_tcp_ctx *ctx = item->ctx;
    // The starter holds the pool lock until the handle is stored in the item.
    lbuf_lock(ctx->pool);
    lbuf_unlock(ctx->pool);
    int32_t r = ctx->thread_proc(item);
    // The item may be gone now; only the context is touched.
    std::lock_guard<std::mutex> lk(ctx->mx);
    ctx->running--;
    ctx->cv.notify_all();
    return r;
}

void release_item(sock_tcp_ctx *ctx, sock_tcp_ctx_item *item) noexcept {
    if (ctx->close_proc) ctx->close_proc(item);
    net_close(&item->nc);
    if (item->thread) os_thread_exit(item->thread);
    item->thread = nullptr;
    lbuf_free(ctx->pool, item);
}

} // namespace

sock_tcp_ctx *sock_tcp_ctx_init(const sock_tcp_ctx_param *param) noexcept {
    chk_assert(param && param->item_size >= sizeof(sock_tcp_ctx_item) && param->thread_proc,
               nullptr);
    auto *ctx = new (std::nothrow) sock_tcp_ctx{};
    if (!ctx) {
        log_crit(SOCK_CTX_TAG, "os_list_init error\n");
        return nullptr;
    }
    lbuf_param lp{};
    lp.name = param->pool_name ? param->pool_name : "sock_ctx";
    lp.item_size = param->item_size;
    lp.init_cb = param->item_init;
    lp.free_cb = param->item_exit;
    ctx->pool = lbuf_init(&lp);
    if (!ctx->pool) {
        log_crit(SOCK_CTX_TAG, "os_fixed_pool_init error\n");
        delete ctx;
        return nullptr;
    }
    str_safecopy2(ctx->name, sizeof ctx->name, param->name ? param->name : "");
    ctx->item_size = param->item_size;
    ctx->close_proc = param->close_proc;
    ctx->thread_proc = param->thread_proc;
    // A larger default (KT_THREAD_STACK_SIZE) is kept: the owner's size is the least it needs.
    if (param->stack_size)
        ctx->stack_size = std::max(param->stack_size, os_thread_stack_size_def());
    return ctx;
}

sock_tcp_ctx_item *sock_tcp_ctx_item_new(sock_tcp_ctx *ctx, os_socket s) noexcept {
    chk_assert(ctx && s, nullptr);
    auto *item = static_cast<sock_tcp_ctx_item *>(lbuf_slab_malloc0(ctx->pool));
    if (!item) return nullptr;
    // The item is in the pool, where a stop's walk finds it, from here on.
    net_chan_attach(&item->nc, NET_SOCK_TYPE, s);
    item->ctx = ctx;
    return item;
}

int sock_tcp_ctx_thread(sock_tcp_ctx *ctx, sock_tcp_ctx_item *item) noexcept {
    chk_assert(ctx && item, -1);
    {
        std::lock_guard<std::mutex> lk(ctx->mx);
        if (ctx->stopping) return -1;
        ctx->running++;
    }
    lbuf_lock(ctx->pool);
    item->thread = os_thread_init(ctx->name, conn_thread, item, ctx->stack_size);
    bool ok = item->thread != nullptr;
    lbuf_unlock(ctx->pool);
    if (ok) return 0;
    LOG2(LOG2_ERR | LOG2_ERRNO, SOCK_CTX_TAG, "os_thread_init error: ");
    std::lock_guard<std::mutex> lk(ctx->mx);
    ctx->running--;
    ctx->cv.notify_all();
    return -1;
}

sock_tcp_ctx_item *sock_tcp_ctx_open(sock_tcp_ctx *ctx, os_socket s) noexcept {
    sock_tcp_ctx_item *item = sock_tcp_ctx_item_new(ctx, s);
    if (!item) {
        sock_close(s);
        return nullptr;
    }
    if (sock_tcp_ctx_thread(ctx, item) != 0) {
        // Neither the item nor the socket may leak when the thread cannot start.
        release_item(ctx, item);
        return nullptr;
    }
    return item;
}

void sock_tcp_ctx_item_free(sock_tcp_ctx *ctx, sock_tcp_ctx_item *item) noexcept {
    chk_assert_void(ctx && item);
    release_item(ctx, item);
}

bool sock_tcp_ctx_keep(sock_tcp_ctx *ctx, sock_tcp_ctx_item *item) noexcept {
    chk_assert(ctx && item, false);
    lbuf_lock(ctx->pool);
    const bool mine = item->closing || item->nc.abort.load() != NET_ABORT_SERVER;
    if (mine) item->closing = 1; // the stop walk leaves it alone from now on
    lbuf_unlock(ctx->pool);
    return mine;
}

void sock_tcp_ctx_close_conn(sock_tcp_ctx *ctx, sock_tcp_ctx_item *item) noexcept {
    chk_assert_void(ctx && item);
    lbuf_lock(ctx->pool);
    bool stopping = item->nc.abort.load() == NET_ABORT_SERVER;
    if (!stopping) item->closing = 1; // the stop walk leaves it alone from now on
    lbuf_unlock(ctx->pool);
    if (stopping) return;
    release_item(ctx, item);
}

void sock_tcp_ctx_exit(sock_tcp_ctx *ctx) noexcept {
    if (!ctx) return;
    {
        std::lock_guard<std::mutex> lk(ctx->mx);
        ctx->stopping = true;
    }
    // Claim every live item under the pool lock and end its waits: the abort word makes them
    // fail at the next slice, the shutdown at once. The claimed items are linked through their
    // own field, in the pool's order.
    sock_tcp_ctx_item *claimed = nullptr, **tail = &claimed;
    lbuf_lock(ctx->pool);
    lbuf_iter it;
    lbuf_iter_init(ctx->pool, &it);
    while (auto *item = static_cast<sock_tcp_ctx_item *>(lbuf_iter_next(&it))) {
        if (item->closing) continue;
        net_chan_stop(&item->nc, NET_ABORT_SERVER);
        item->next_claimed = nullptr;
        *tail = item;
        tail = &item->next_claimed;
    }
    lbuf_unlock(ctx->pool);
    while (sock_tcp_ctx_item *item = claimed) {
        claimed = item->next_claimed;
        if (item->thread) {
            int r = os_thread_wait(item->thread, SOCK_CTX_JOIN_MS, nullptr);
            if (r < 0) {
                log_dbg(SOCK_CTX_TAG, "os_thread_wait_kill_exit ret=%d\n", r);
                // The item is freed below: its thread must be gone first.
                os_thread_wait(item->thread, -1, nullptr);
            }
        }
        release_item(ctx, item);
    }
    // Threads that claimed their own items finish releasing them.
    {
        std::unique_lock<std::mutex> lk(ctx->mx);
        ctx->cv.wait(lk, [ctx] { return ctx->running == 0; });
    }
    lbuf_exit(ctx->pool);
    delete ctx;
}

uint64_t sock_tcp_ctx_count(sock_tcp_ctx *ctx) noexcept {
    chk_assert(ctx, 0);
    return lbuf_count(ctx->pool);
}
