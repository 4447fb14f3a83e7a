// The network channel: one byte stream over a TCP or TLS socket, the standard streams, a named
// pipe, a serial line or memory, with sliced waits so that stop requests are seen.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "libpal/comm/verr.h"

struct net_chan;

// Channel types.
enum : int32_t {
    NET_SOCK_TYPE = 0,
    NET_SOCK_TYPE2 = 1, // a socket as well
    NET_STDIO_TYPE = 2,
    NET_PIPE_SRV_TYPE = 3,
    NET_PIPE_CLI_TYPE = 4,
    NET_SERIAL_TYPE = 5,
    NET_MEM_TYPE = 6,
};

// Values of the abort word.
enum : int32_t {
    NET_ABORT_NONE = 0,
    NET_ABORT_SET = 1,    // net_set_abort
    NET_ABORT_SERVER = 2, // stopped by the owning server, which then owns the item
};

// Status codes the channel reports.
enum : int32_t {
    NET_ERR_FAIL = -1,
    NET_ERR_PARAM = -2,
    NET_ERR_NO_MEMORY = -8,
    NET_ERR_CONN_ABORTED = -14,
    NET_ERR_NOT_SUPPORTED = -37,
    NET_ERR_TIMEOUT = -40,
    NET_ERR_TLS_EOF = -52, // the peer closed during the TLS handshake: worth one retry
    NET_ERR_ABORTED = -70,
    NET_ERR_EOF = -452,
    NET_ERR_REFUSED = -461,
};

// An inactivity limit that never ends a wait: only the deadline, if one is set, does.
constexpr int32_t NET_NO_INACTIVITY_LIMIT = INT32_MAX;

// Wait slices: a stop request is seen within one slice.
constexpr int32_t NET_READ_SLICE_MS = 300;
constexpr int32_t NET_WRITE_SLICE_MS = 500;
constexpr int32_t NET_CONNECT_SLICE_MS = 200;

typedef int32_t (*net_read_fn)(net_chan *nc, void *buf, int32_t len);
typedef int32_t (*net_write_fn)(net_chan *nc, const void *buf, int32_t len);

// Caller-owned abort record, polled while a connect or a socket read waits.
struct net_abort {
    std::atomic<int32_t> flag; // non-zero: abort
    // (user word, time limit in ms) -> true to abort; may be NULL.
    bool (*callback)(uintptr_t user, int32_t timeout_ms);
    uintptr_t user;
};

// The channel. Zero-filled by its owner ("net_chan nc{}"); used by one thread at a time, except
// abort and abort_rec, which other threads may set, and the stop of the server that holds it
// (net_chan_stop). Owners append their own fields after it.
struct net_chan {
    int32_t type;
    // os_socket, pipe record, serial descriptor or net_mem; NULL when closed. A stop on another
    // thread reads it: whoever sets or clears it while a stop may look does so under hold
    // (net_chan_attach, net_chan_detach; net_close and the drain do).
    void *obj;
    void *tls; // TLS session of a socket channel, NULL for plain sockets
    // Inactivity limit in ms of every wait, for a read and a write alike: counted from the last
    // byte moved (see deadline_ms for a limit that holds however the bytes come).
    int32_t io_timeout;
    uint32_t chunk; // largest piece per call of net_read_full / net_write_full
    verr_info err;
    uint8_t eof;
    std::atomic<int32_t> abort;
    net_abort *abort_rec;
    net_read_fn read_proc; // TLS hooks (net_ssl_proc_set)
    net_write_fn write_proc;
    // A fixed point in time (os_get_tick_ms) at which every socket read and write ends, however
    // the peer spaces its bytes; 0: none. Set through net_deadline_set.
    uint64_t deadline_ms;
    // The lock of obj against a stop on another thread (see obj): never held across a
    // wait, so that a stop takes it at once.
    std::mutex hold;
};

// The one rule of every server's stop: a connection's handle is set and cleared under its
// channel's hold, and the stop reads it only under that lock, so that it never shuts down a
// descriptor number that the owner has closed and the kernel has given to another socket.
// Sets the channel's type and handle.
void net_chan_attach(net_chan *nc, int32_t type, void *obj) noexcept;
// Takes the handle out of the channel (obj NULL afterwards): the caller closes it.
void *net_chan_detach(net_chan *nc) noexcept;
// A stop from another thread: the abort word set to how (NET_ABORT_SET or NET_ABORT_SERVER) and,
// while the channel still holds a socket, that socket shut down both ways, so that a wait on it
// ends at once.
void net_chan_stop(net_chan *nc, int32_t how) noexcept;

// The channel's deadline: limit_ms from now (0 or less: now). A socket read or write that
// reaches it returns what moved so far, with NET_ERR_TIMEOUT in err; one that starts past it
// moves nothing. Ticks are whole milliseconds cut down, so the deadline has passed only once
// the tick is beyond it: never a little early.
void net_deadline_set(net_chan *nc, int32_t limit_ms) noexcept;
void net_deadline_clear(net_chan *nc) noexcept;
// True once a set deadline has passed.
bool net_deadline_passed(const net_chan *nc) noexcept;

// The channel's time limits (its inactivity limit and its deadline) as they were when the scope
// began, put back when it ends: whoever changes them for a call or a phase does so inside one,
// on every path out.
class net_limits_scope {
  public:
    explicit net_limits_scope(net_chan *nc) noexcept
        : nc_(nc), timeout_(nc->io_timeout), deadline_(nc->deadline_ms) {}
    ~net_limits_scope() {
        nc_->io_timeout = timeout_;
        nc_->deadline_ms = deadline_;
    }
    net_limits_scope(const net_limits_scope &) = delete;
    net_limits_scope &operator=(const net_limits_scope &) = delete;

  private:
    net_chan *nc_;
    int32_t timeout_;
    uint64_t deadline_;
};

// Socket I/O of a channel with sliced waits. Both loop until len bytes moved; a shorter count
// means time-out (-40 in err), end of stream (eof set) or a wait error; -1 on failure.
int32_t net_sock_read(net_chan *nc, void *buf, int32_t len) noexcept;
int32_t net_sock_write(net_chan *nc, const void *buf, int32_t len) noexcept;

// TLS hooks of a channel, and the process-wide defaults used when a channel has none.
void net_ssl_proc_set(net_chan *nc, net_read_fn read_proc, net_write_fn write_proc) noexcept;
void net_ssl_proc_set_default(net_read_fn read_proc, net_write_fn write_proc) noexcept;
int32_t net_ssl_read_proc(net_chan *nc, void *buf, int32_t len) noexcept;
int32_t net_ssl_write_proc(net_chan *nc, const void *buf, int32_t len) noexcept;

// The TLS sessions of channels, registered by the TLS library above this one (it links them in
// wherever it is linked); a channel reaches TLS only through them.
struct net_tls_ops {
    // A client session over the connected channel nc, stored in nc->tls, or NULL; out_code
    // receives NET_ERR_TLS_EOF when the peer closed during the handshake, else NET_ERR_FAIL.
    void *(*connect)(net_chan *nc, const char *cipher, int32_t connect_ms, int32_t *out_code,
                     const char *host);
    // Sends the close notification and frees the session.
    void (*close)(void *session);
    // Frees the process-wide client configuration.
    void (*exit)();
};
void net_tls_register(const net_tls_ops *ops) noexcept;
// The registered calls, or NULL when no TLS library is linked.
const net_tls_ops *net_tls() noexcept;
