// TCP server context: each accepted connection gets a pooled item (a channel on the accepted
// socket, the thread handle, a pointer back here, then the owner's part) and a thread of its
// own. Stopping the context stops every connection cooperatively.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "libnet/net_chan.h"
#include "libpal/os/posix/os_socket.h"

struct lbuf;
struct os_thread;
struct sock_tcp_ctx;

constexpr size_t SOCK_CTX_NAME_SIZE = 256;
// Limit of the first join of each connection thread at a stop.
constexpr int32_t SOCK_CTX_JOIN_MS = 1000;

struct sock_tcp_ctx_item {
    net_chan nc; // obj: the accepted socket
    os_thread *thread;
    sock_tcp_ctx *ctx;
    uint8_t closing; // claimed by its own thread's end (under the pool lock)
    // The stop's list of the items it claimed (linked under the pool lock, so that claiming
    // never allocates and no claimed connection is left unjoined).
    sock_tcp_ctx_item *next_claimed;
    // the owner's part follows
};

typedef void (*sock_ctx_close_fn)(sock_tcp_ctx_item *item);
typedef int32_t (*sock_ctx_thread_fn)(sock_tcp_ctx_item *item);
// Pool item callbacks (item, NULL): run when an item is taken (after it is zero-filled) and when
// it is returned.
typedef void (*sock_ctx_item_fn)(void *item, void *user);

struct sock_tcp_ctx_param {
    const char *name;   // also the name of every connection thread
    uint32_t item_size; // at least sizeof(sock_tcp_ctx_item)
    sock_ctx_close_fn close_proc;
    sock_ctx_thread_fn thread_proc;
    // Optional: the pool's name ("sock_ctx" when NULL) and its item callbacks.
    const char *pool_name;
    sock_ctx_item_fn item_init;
    sock_ctx_item_fn item_exit;
    // Optional: the least stack of each connection thread (0: the default one).
    uint32_t stack_size;
};

struct sock_tcp_ctx {
    char name[SOCK_CTX_NAME_SIZE];
    uint32_t item_size;
    sock_ctx_close_fn close_proc;
    sock_ctx_thread_fn thread_proc;
    uint32_t stack_size; // 0: the default
    lbuf *pool;          // "sock_ctx" unless the owner names it
    // Connection threads that have not yet left their start routine, and whether a stop has
    // begun (no thread starts after that).
    std::mutex mx;
    std::condition_variable cv;
    int32_t running;
    bool stopping;
};

sock_tcp_ctx *sock_tcp_ctx_init(const sock_tcp_ctx_param *param) noexcept;
// An item for s with its thread started; NULL (s closed) when either fails.
sock_tcp_ctx_item *sock_tcp_ctx_open(sock_tcp_ctx *ctx, os_socket s) noexcept;
sock_tcp_ctx_item *sock_tcp_ctx_item_new(sock_tcp_ctx *ctx, os_socket s) noexcept;
// 0, or -1 when the thread cannot start or a stop has begun (the item is then the caller's to
// release).
int sock_tcp_ctx_thread(sock_tcp_ctx *ctx, sock_tcp_ctx_item *item) noexcept;
// Releases an item: close_proc, channel closed, thread handle released, item returned.
void sock_tcp_ctx_item_free(sock_tcp_ctx *ctx, sock_tcp_ctx_item *item) noexcept;
// Called by a connection thread that is about to give its channel's socket away (or close it)
// before its end: true when the item is now out of a stop's reach (no stop touches its channel;
// the thread still ends with sock_tcp_ctx_close_conn), false when a stop already owns it (the
// channel is the stop's to close).
bool sock_tcp_ctx_keep(sock_tcp_ctx *ctx, sock_tcp_ctx_item *item) noexcept;
// Called by a connection thread at its end: close_proc, channel closed, item released; nothing
// when a stop already owns the item.
void sock_tcp_ctx_close_conn(sock_tcp_ctx *ctx, sock_tcp_ctx_item *item) noexcept;
// Stops every connection (abort word 2, socket shut down), joins the threads, closes the
// channels, frees the pool and the context.
void sock_tcp_ctx_exit(sock_tcp_ctx *ctx) noexcept;
uint64_t sock_tcp_ctx_count(sock_tcp_ctx *ctx) noexcept;
