// The drain: one thread watches every connection handed over with one poller; other threads
// hand sockets over under a lock and wake it.

#include "libnet/net_drain.h"

#include <algorithm>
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

// What one read takes off a connection.
constexpr size_t DRAIN_PIECE = 4096;
// How long the thread waits when it holds no connection (a new one wakes it at once).
constexpr int32_t DRAIN_IDLE_WAIT_MS = 1000;

struct drain_conn {
    os_socket s;
    uint64_t until; // tick at which it is closed
    uint64_t dropped;
    bool done; // the peer closed, failed, or sent the most bytes
};

void drain_close_socket(os_socket s) {
    net_chan nc{};
    nc.type = NET_SOCK_TYPE;
    nc.obj = s;
    net_close(&nc);
}

// Closes what the channel holds (its TLS session and socket) through a copy: its abort word is
// left alone, since its owner's stop may be using it to tell who releases the channel.
void drain_close_chan(net_chan *nc) {
    net_chan held{};
    held.type = nc->type;
    held.obj = net_chan_detach(nc);
    held.tls = nc->tls;
    nc->tls = nullptr;
    nc->read_proc = nullptr;
    nc->write_proc = nullptr;
    net_close(&held);
}

// Drops what the peer has sent so far, up to the bound: the bytes dropped are added to *dropped;
// true when the connection is done with (its end, an error or the bound).
bool drop_pending(os_socket s, uint64_t bound, uint64_t *dropped) {
    char sink[DRAIN_PIECE];
    while (*dropped < bound) {
        errno = 0;
        const auto want = (uint32_t)std::min<uint64_t>(sizeof sink, bound - *dropped);
        const int32_t n = os_socket_recv(s, sink, want);
        if (n > 0) {
            *dropped += (uint64_t)n;
            continue;
        }
        // 0 with errno untouched is the peer's end; EAGAIN or EINTR is nothing more for now.
        return n < 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    return true;
}

} // namespace

struct net_drain {
    size_t most;
    int32_t ms;
    uint64_t bytes;
    os_poller *poller;
    os_thread *thread;
    std::mutex mx;
    std::vector<drain_conn> incoming;   // under mx
    size_t count;                       // incoming and held, under mx
    bool stopping;                      // under mx
    std::map<int32_t, drain_conn> live; // by poller handle; the thread's own
};

namespace {

void drain_on_ready(os_poller *, const os_poller_object *obj, uint32_t, void *user) {
    auto *d = static_cast<net_drain *>(user);
    auto it = d->live.find(obj->handle);
    if (it != d->live.end() && !it->second.done)
        it->second.done = drop_pending(it->second.s, d->bytes, &it->second.dropped);
}

// Moves the connections handed over into the poller; false once the drain is stopping.
bool drain_take_incoming(net_drain *d) {
    std::vector<drain_conn> in;
    {
        std::lock_guard<std::mutex> lk(d->mx);
        if (d->stopping) return false;
        in.swap(d->incoming);
    }
    size_t refused = 0;
    for (const drain_conn &c : in) {
        const os_poller_object obj{OS_POLLER_OBJECT_SOCKET, os_socket_fd(c.s) + 1};
        if (!os_poller_insert(d->poller, &obj, OS_POLLER_EVENT_READ, d)) {
            drain_close_socket(c.s);
            refused++;
            continue;
        }
        d->live[obj.handle] = c;
    }
    if (refused) {
        std::lock_guard<std::mutex> lk(d->mx);
        d->count -= refused;
    }
    return true;
}

// Closes the connections whose drain has ended; the wait until the next one's time runs out.
int32_t drain_close_ended(net_drain *d) {
    const uint64_t now = os_get_tick_ms();
    uint64_t next = now + DRAIN_IDLE_WAIT_MS;
    size_t ended = 0;
    for (auto it = d->live.begin(); it != d->live.end();) {
        // Ticks are whole milliseconds cut down: the time has passed once the tick is beyond it.
        if (it->second.done || now > it->second.until) {
            const os_poller_object obj{OS_POLLER_OBJECT_SOCKET, it->first};
            os_poller_remove(d->poller, &obj);
            drain_close_socket(it->second.s);
            it = d->live.erase(it);
            ended++;
            continue;
        }
        next = std::min(next, it->second.until + 1);
        ++it;
    }
    if (ended) {
        std::lock_guard<std::mutex> lk(d->mx);
        d->count -= ended;
    }
    return (int32_t)(next - now);
}

int drain_thread(void *arg) {
    auto *d = static_cast<net_drain *>(arg);
    while (drain_take_incoming(d))
        os_poller_wait(d->poller, drain_on_ready, drain_close_ended(d));
    return 0;
}

} // namespace

net_drain *net_drain_open(const char *name, size_t most, int32_t ms, uint64_t bytes) noexcept {
    auto *d = new (std::nothrow) net_drain{};
    if (!d) return nullptr;
    d->most = most;
    d->ms = std::max<int32_t>(ms, 0);
    d->bytes = bytes;
    d->poller = os_poller_init(0);
    d->thread = d->poller ? os_thread_init(name, drain_thread, d, 0) : nullptr;
    if (d->thread) return d;
    if (d->poller) os_poller_exit(d->poller);
    delete d;
    return nullptr;
}

void net_drain_add(net_drain *d, net_chan *nc) noexcept {
    if (!nc || !nc->obj) return;
    if (nc->type != NET_SOCK_TYPE || nc->tls) {
        drain_close_chan(nc);
        return;
    }
    const auto s = static_cast<os_socket>(nc->obj);
    net_shutdown(nc, NET_SHUT_WR);
    // The drain's reads must never wait: the thread serves every connection it holds.
    const bool nonblocking = os_socket_ctrl(s, OS_SOCKET_CTRL_SET_BLOCK, 0);
    if (d && nonblocking && nc->abort.load() == NET_ABORT_NONE) {
        std::lock_guard<std::mutex> lk(d->mx);
        if (!d->stopping && d->count < d->most) {
            d->incoming.push_back({s, os_get_tick_ms() + (uint64_t)d->ms, 0, false});
            d->count++;
            // The drain's now: out of the reach of its owner's stop.
            net_chan_detach(nc);
            os_poller_spak(d->poller);
            return;
        }
    }
    uint64_t dropped = 0;
    if (d && nonblocking) drop_pending(s, d->bytes, &dropped);
    drain_close_chan(nc);
}

size_t net_drain_count(net_drain *d) noexcept {
    if (!d) return 0;
    std::lock_guard<std::mutex> lk(d->mx);
    return d->count;
}

void net_drain_close(net_drain *d) noexcept {
    if (!d) return;
    {
        std::lock_guard<std::mutex> lk(d->mx);
        d->stopping = true;
    }
    os_poller_kill(d->poller);
    os_thread_wait(d->thread, -1, nullptr);
    os_thread_exit(d->thread);
    for (auto &[handle, c] : d->live)
        drain_close_socket(c.s);
    for (const drain_conn &c : d->incoming)
        drain_close_socket(c.s);
    os_poller_exit(d->poller);
    delete d;
}
