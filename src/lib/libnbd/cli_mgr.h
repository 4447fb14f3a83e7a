// NBD connections: the per-connection context, the pool "ctx_buf" that holds them, the
// connection thread "clisrv" with its request loop, and the stop of every connection.
#pragma once

#include <cstdint>

#include "libnet/net_chan.h"
#include "libnet/sock_ctx.h"
#include "libpal/os/posix/os_socket.h"
#include "libpal/os/posix/os_wake.h"

struct bd_dev;
struct nbd_peer;
struct os_thread;

// A connection that ends stops sending and then reads and drops what its peer still sends, for
// at most NBD_DRAIN_MS in all and NBD_DRAIN_MAX bytes, before it closes, so that the replies it
// sent reach the peer whole. It gives its place back first, and its thread and context end:
// the server's drain ("nbd_drain", one thread) holds the socket, at most NBD_MAX_CLIENTS at
// once (the others close at once), and closes them all at the stop. A client that ends with
// NBD_CMD_DISC and has sent nothing after it is closed at once.
constexpr int32_t NBD_DRAIN_MS = 2000;
constexpr uint64_t NBD_DRAIN_MAX = 64ull << 20;
constexpr size_t NBD_PEER_TEXT_SIZE = 80;
constexpr int32_t NBD_WAIT_EXIT_TRIES = 10;
constexpr int32_t NBD_WAIT_EXIT_MS = 200;
// The stack of a connection thread, which opens the export its client names: opens made inside
// opens reach BD_OPEN_DEPTH_MAX deep (libblock/bd_thread_io.h). The deepest such open measured
// 81 KiB in the release build and 113 KiB under AddressSanitizer (a jbod project naming itself
// through a partition window, or a set naming itself; about 1 KiB and 4 KiB of it per level;
// under ThreadSanitizer 59 KiB beside the runtime's own thread state, which it adds to every
// stack), so 512 KiB leaves four times the deepest. KT_THREAD_STACK_SIZE may give more, never
// less.
constexpr uint32_t NBD_CONN_STACK_SIZE = 512u << 10;

// The per-connection context, an item of the pool "ctx_buf" of the NBD server's connection
// context (libnet's TCP server context): the channel, thread handle and stop state come first.
struct nbd_client : sock_tcp_ctx_item {
    uint32_t cflags;    // client flags of the handshake
    uint32_t opt_flags; // NBD_OPT_FLAG_NO_ZEROES when the client asked for no padding
    int32_t readonly;   // copied from the server's flag at thread start
    char *name;         // export name, owned
    bd_dev *dev;        // open export, or NULL
    // I/O buffer: taken when transmission starts, grown to the request or piece in hand; a
    // read's piece of NBD_READ_PIECE is charged to the request budget (buf_charged) and serves
    // the connection's reads and writes until it falls idle (or its payload stops coming).
    uint8_t *buf;
    uint32_t buf_size;
    uint32_t buf_charged;
    int64_t size; // export size
    char ip[NBD_PEER_TEXT_SIZE];
    // ip holds one of its address's places (given back when the context is released), whose
    // record is peer, and the charges of its buffer count against that record: all of it under
    // the peer table's lock (nbd_peers).
    uint8_t peer_held;
    nbd_peer *peer;
    // On the peer table's list of connections in their handshake, oldest first.
    uint8_t in_handshake;
    // A newer connection took over its place while it was in its handshake: it ends.
    uint8_t replaced;
    nbd_client *hs_prev;
    nbd_client *hs_next;
    // The export name as logs show it (secrets masked, cut: log_name_shown), owned.
    char *name_shown;
    // Its routine lines (traces, the open and close of its export) are left out: its address
    // had its few connections logged in this interval (nbd_connection_logged).
    uint8_t quiet;
    // The open export could be opened for reading only: served read-only.
    uint8_t dev_readonly;
    // The open's abort record (its user word), which the block layer hands to every device the
    // open opens, inside it too (a partition table, RAID members, a cache's raw device), and
    // which they keep for their I/O: while an open runs it follows the channel's abort word and
    // the handshake's deadline, so a stop or the deadline ends an open that waits on a silent
    // server; afterwards it follows the abort word during a read request and a read of a device
    // opened read-only, and the client's end during a read request (conn_ended in nbdsrv.cpp).
    net_abort open_abort;
    // When the client's socket was last looked at for its end (os_get_tick_ms), and whether a
    // read request is in progress (only a read request ends with its client).
    uint64_t peer_checked_ms;
    uint8_t reading;
    // What wakes the connection's thread out of a system call while it opens its export or
    // reads it (os_wake.h): the stop, the handshake's deadline, the client's end.
    os_wake_ask wake;
};

// Frees the I/O buffer and returns its charge to the request budget.
void nbd_buf_release(nbd_client *client) noexcept;
// Writes exactly n bytes to the connection's channel within its limit; false when they did not
// all go.
bool nbd_send_all(nbd_client *client, const void *p, uint32_t n) noexcept;

// The body of thread "clisrv".
int client_thread(void *arg);
// The request loop; returns when the connection ends: 0 after NBD_CMD_DISC, else -1.
int32_t mainloop_threaded(nbd_client *client) noexcept;

// The connection context: pool, threads and the one stop path are libnet's TCP server
// context; a stop joins each connection thread (SOCK_CTX_JOIN_MS at first, then until the
// request in progress finishes: it is never cancelled).
int32_t cli_mgr_init() noexcept;
// A context whose channel owns s, or NULL (s is then the caller's).
nbd_client *cli_mgr_new(os_socket s) noexcept;
// Starts the context's thread; 0, or -1 (the context is then released, socket closed), also
// once a stop has begun.
int32_t cli_mgr_start(nbd_client *client) noexcept;
void cli_mgr_free(nbd_client *client) noexcept;
uint64_t cli_mgr_count() noexcept;
// Contexts taken and not yet released, read without a lock (for the connection cap).
uint32_t cli_mgr_live() noexcept;
void cli_mgr_exit() noexcept;
// Set when cli_mgr_exit has finished.
bool cli_mgr_stopped() noexcept;

// Pool callbacks.
void ctx_item_init_func(void *item, void *user);
void ctx_item_exit_func(void *item, void *user);

// Stops the listener, then every connection.
void nbd_stop_all() noexcept;
// 0 once the connections are stopped, -1 after 10 waits of 200 ms.
int32_t nbdsrv_wait_exit() noexcept;
