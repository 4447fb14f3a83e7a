// The drain of refused connections: one thread watches them all with one poller; other threads
// hand sockets over under a lock and wake it.

#include "libdbg/dbg_drain.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "libnet/net_inter.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_poller.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/posix/os_socket.h"

namespace {

constexpr size_t SINK_SIZE = 4096;
// How long the thread waits when it holds no connection (a new one wakes it at once).
constexpr int32_t IDLE_WAIT_MS = 1000;

struct held {
    os_socket s;
    uint64_t until;
    size_t dropped;
    bool done; // the peer closed, failed, or sent the most bytes
};

void close_socket(os_socket s) {
    net_chan nc{};
    nc.type = NET_SOCK_TYPE;
    nc.obj = s;
    net_close(&nc);
}

} // namespace

struct dbg_drain {
    size_t most;
    int32_t ms;
    size_t bytes;
    os_poller *poller;
    os_thread *thread;
    std::mutex mx;
    std::vector<os_socket> incoming; // under mx
    size_t count;                    // incoming and held, under mx
    bool stopping;                   // under mx
    std::map<int32_t, held> live;    // by poller handle; the thread's own
};

namespace {

// Drops what the peer has sent; marks the connection done at its end, an error or the byte limit.
void drop_input(dbg_drain *d, held &h) {
    char sink[SINK_SIZE];
    while (!h.done) {
        errno = 0;
        const int32_t n = os_socket_recv(h.s, sink, sizeof sink);
        if (n > 0) {
            h.dropped += (size_t)n;
            h.done = h.dropped >= d->bytes;
            continue;
        }
        // 0 with errno untouched is the peer's end; EAGAIN or EINTR is nothing more for now.
        h.done = n < 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        return;
    }
}

void on_ready(os_poller *, const os_poller_object *obj, uint32_t, void *user) {
    auto *d = static_cast<dbg_drain *>(user);
    auto it = d->live.find(obj->handle);
    if (it != d->live.end()) drop_input(d, it->second);
}

// Moves the connections handed over into the poller; false once the drain is stopping.
bool take_incoming(dbg_drain *d) {
    std::vector<os_socket> in;
    {
        std::lock_guard<std::mutex> lk(d->mx);
        if (d->stopping) return false;
        in.swap(d->incoming);
    }
    const uint64_t until = os_get_tick_ms() + (uint64_t)d->ms;
    size_t refused = 0;
    for (os_socket s : in) {
        const os_poller_object obj{OS_POLLER_OBJECT_SOCKET, os_socket_fd(s) + 1};
        if (!os_poller_insert(d->poller, &obj, OS_POLLER_EVENT_READ, d)) {
            close_socket(s);
            refused++;
            continue;
        }
        d->live[obj.handle] = {s, until, 0, false};
    }
    if (refused) {
        std::lock_guard<std::mutex> lk(d->mx);
        d->count -= refused;
    }
    return true;
}

// Closes the connections whose drain has ended; the wait until the next one's time runs out.
int32_t close_ended(dbg_drain *d) {
    const uint64_t now = os_get_tick_ms();
    uint64_t next = now + IDLE_WAIT_MS;
    size_t ended = 0;
    for (auto it = d->live.begin(); it != d->live.end();) {
        if (it->second.done || now >= it->second.until) {
            const os_poller_object obj{OS_POLLER_OBJECT_SOCKET, it->first};
            os_poller_remove(d->poller, &obj);
            close_socket(it->second.s);
            it = d->live.erase(it);
            ended++;
            continue;
        }
        if (it->second.until < next) next = it->second.until;
        ++it;
    }
    if (ended) {
        std::lock_guard<std::mutex> lk(d->mx);
        d->count -= ended;
    }
    return (int32_t)(next - now);
}

int drain_thread(void *arg) {
    auto *d = static_cast<dbg_drain *>(arg);
    while (take_incoming(d))
        os_poller_wait(d->poller, on_ready, close_ended(d));
    return 0;
}

} // namespace

dbg_drain *dbg_drain_open(const char *name, size_t most, int32_t ms, size_t bytes) noexcept {
    auto *d = new (std::nothrow) dbg_drain{};
    if (!d) return nullptr;
    d->most = most;
    d->ms = ms;
    d->bytes = bytes;
    d->poller = os_poller_init(0);
    d->thread = d->poller ? os_thread_init(name, drain_thread, d, 0) : nullptr;
    if (d->thread) return d;
    if (d->poller) os_poller_exit(d->poller);
    delete d;
    return nullptr;
}

void dbg_drain_add(dbg_drain *d, os_socket s) noexcept {
    if (!s) return;
    if (d) {
        std::lock_guard<std::mutex> lk(d->mx);
        if (!d->stopping && d->count < d->most) {
            d->incoming.push_back(s);
            d->count++;
            os_poller_spak(d->poller);
            return;
        }
    }
    char sink[SINK_SIZE];
    for (size_t dropped = 0; d && dropped < d->bytes;) {
        const int32_t n = os_socket_recv(s, sink, sizeof sink);
        if (n <= 0) break;
        dropped += (size_t)n;
    }
    close_socket(s);
}

void dbg_drain_close(dbg_drain *d) noexcept {
    if (!d) return;
    {
        std::lock_guard<std::mutex> lk(d->mx);
        d->stopping = true;
    }
    os_poller_kill(d->poller);
    os_thread_wait(d->thread, -1, nullptr);
    os_thread_exit(d->thread);
    for (auto &[handle, h] : d->live)
        close_socket(h.s);
    for (os_socket s : d->incoming)
        close_socket(s);
    os_poller_exit(d->poller);
    delete d;
}
