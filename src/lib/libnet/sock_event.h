// The event loop: one thread "listen" waits on the poller and runs the servers' accept
// callbacks and the data events' procedures. Only that thread changes the poller's table;
// other threads post their inserts and removals and wake it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "libpal/os/os_poller.h"

struct lbuf;
struct os_thread;

// Event types: the first int32 of every record the poller hands back as its user word.
enum : int32_t {
    SOCKET_TYPE_UDP = 1,
    SOCKET_TYPE_TCP = 2,
    SOCKET_TYPE_EVENT = 3,
};

constexpr int32_t SOCK_EVENT_WAIT_MS = 1000;
// Event bit asked for only when the poller supports it (the select-style poller does not).
constexpr uint32_t SOCK_EVENT_EXTRA = 0x10;

typedef int32_t (*sock_event_proc)(os_socket s, uint32_t events, uintptr_t user);
typedef void (*sock_tick_fn)(uintptr_t user);

// A data event (item of the pool "events").
struct sock_event_ctx {
    int32_t type; // SOCKET_TYPE_EVENT
    sock_event_proc proc;
    uintptr_t user;
    os_socket sock;
    uint64_t last_ms; // monotonic ms of the last activity
    uint8_t first_recv;
    std::atomic<uint8_t> del;
};

struct sock_env_timeouts {
    int32_t first_recv_timeout; // ms, 0 off
    int32_t idle_timeout;       // ms, 0 off
    sock_tick_fn tick;
    uintptr_t tick_user;
};

// A change of the poller's table, applied by "listen".
struct sock_event_op {
    bool insert;
    os_socket sock;
    uint32_t events;
    void *record;
    bool *result; // the poster's, valid until the change is applied
};

struct sock_event_env {
    int32_t wait_ms;
    lbuf *events; // data event contexts
    os_poller *poller;
    std::atomic<int32_t> stop;
    os_thread *thread;
    std::atomic<int32_t> first_recv_timeout;
    std::atomic<int32_t> idle_timeout;
    std::atomic<sock_tick_fn> tick;
    std::atomic<uintptr_t> tick_user;
    // Posted table changes: seq counts posts, done counts those applied.
    std::mutex qmx;
    std::condition_variable qcv;
    std::vector<sock_event_op> queue;
    uint64_t seq;
    uint64_t done;
    bool running;        // "listen" applies the queue
    uint32_t listen_tid; // its thread id
};

// Creates the environment and starts "listen" once; later calls return at once.
void sock_env_init() noexcept;
sock_event_env *poller_event_open() noexcept;
// Stops "listen" and joins it; 0.
int poller_event_stop(sock_event_env *env) noexcept;
// Stops and frees the environment; 0. Nothing to do when none was made.
int sock_env_exit() noexcept;
// The process-wide environment, NULL before the first bind.
sock_event_env *sock_env_get() noexcept;
void sock_env_set_timeouts(const sock_env_timeouts *t) noexcept;

// A data event on s; NULL when the poller refused it (s is then closed).
sock_event_ctx *sock_add_event(os_socket s, uint32_t events, sock_event_proc proc,
                               uintptr_t user) noexcept;
// Asks "listen" to delete the event.
void sock_del_event_proc(sock_event_ctx *ctx) noexcept;
// Removes the event's socket from the poller and frees the context (the socket stays).
void sock_del_event(sock_event_env *env, sock_event_ctx *ctx) noexcept;

// Adds a listening socket with its server record as user word (type 1 socket object).
bool os_poller_insert_sock(os_socket s, os_poller *poller, uint32_t events, void *server) noexcept;
// Table changes through "listen": they return once applied, so after a removal "listen" no
// longer dispatches to the socket. Not for use on "listen" itself.
bool sock_env_insert(os_socket s, uint32_t events, void *record) noexcept;
void sock_env_remove(os_socket s) noexcept;
// The poller's wait callback.
void sock_events_callback(os_poller *p, const os_poller_object *obj, uint32_t events,
                          void *record) noexcept;
