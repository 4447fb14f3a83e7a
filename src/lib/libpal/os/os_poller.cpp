// The poller on poll(): entries and pollfd array kept sorted by descriptor, the wake-up pair,
// fair dispatch of ready objects, the single-socket wait and whole-buffer sends and receives.

#include "libpal/os/os_poller.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

#include "libpal/env/os_mem.h"
#include "libpal/env/os_time.h"
#include "libpal/os/pl_assert.h"

namespace {

struct poller_entry {
    int32_t fd;
    void *user;
    uint32_t events;
};

struct poller_event {
    int32_t fd;
    void *user;
    uint32_t events; // ready bits plus the entry's one-shot bit
};

} // namespace

// Readiness is polled with poll(), so descriptors of any value can be watched; the entry list
// and the pollfd array run in parallel, sorted by descriptor.
struct os_poller {
    int32_t priv;
    uint16_t type;
    uint16_t support;
    void (*exit)(os_poller *p);
    void (*kill)(os_poller *p);
    void (*spak)(os_poller *p);
    int32_t (*wait)(os_poller *p, os_poller_func func, int32_t timeout_ms);
    bool (*insert)(os_poller *p, const os_poller_object *obj, uint32_t events, void *user);
    bool (*remove)(os_poller *p, const os_poller_object *obj);
    bool (*modify)(os_poller *p, const os_poller_object *obj, uint32_t events, void *user);
    void (*attach)(os_poller *p);
    os_socket pair_send;
    os_socket pair_recv;
    int32_t max_fd;
    uint32_t count;               // watched objects, always the number of entries
    poller_entry *list;           // OS_POLLER_OBJECT_MAX entries, allocated on first insert
    struct pollfd *pfds;          // parallel to list
    std::atomic<uint32_t> killed; // a "k" that did not fit into the full pair
    bool event_overflow_logged;
    // After a pass with more ready objects than the event list holds, the next walk starts at
    // the first one left over, so that low descriptors cannot starve the others.
    int32_t resume_fd;
    poller_event events[OS_POLLER_EVENT_MAX];
};

namespace {

short poll_bits(uint32_t events) {
    short b = 0;
    if (events & OS_POLLER_EVENT_READ) b |= POLLIN;
    if (events & OS_POLLER_EVENT_WRITE) b |= POLLOUT;
    return b;
}

uint32_t find_index(const os_poller *p, int32_t fd) {
    const poller_entry *begin = p->list;
    const poller_entry *end = begin + p->count;
    const poller_entry *it =
        std::lower_bound(begin, end, fd, [](const poller_entry &e, int32_t v) { return e.fd < v; });
    return (uint32_t)(it - p->list);
}

bool has_entry(const os_poller *p, int32_t fd, uint32_t *at) {
    if (!p->list) return false;
    uint32_t i = find_index(p, fd);
    if (at) *at = i;
    return i < p->count && p->list[i].fd == fd;
}

bool poll_insert(os_poller *poller, const os_poller_object *obj, uint32_t events, void *user) {
    int32_t fd = obj->handle - 1;
    if (fd < 0) return false;
    if (!poller->list) {
        poller->list =
            static_cast<poller_entry *>(os_calloc(OS_POLLER_OBJECT_MAX, sizeof(poller_entry)));
        poller->pfds =
            static_cast<struct pollfd *>(os_calloc(OS_POLLER_OBJECT_MAX, sizeof(struct pollfd)));
        if (!poller->list || !poller->pfds) {
            os_free(poller->list);
            os_free(poller->pfds);
            poller->list = nullptr;
            poller->pfds = nullptr;
        }
        chk_assert(poller->list, false);
    }
    uint32_t i = 0;
    if (has_entry(poller, fd, &i)) {
        poller->list[i].user = user;
        poller->list[i].events = events;
        poller->pfds[i].events = poll_bits(events);
        return true;
    }
    if (poller->count >= OS_POLLER_OBJECT_MAX) return false;
    std::move_backward(poller->list + i, poller->list + poller->count,
                       poller->list + poller->count + 1);
    std::move_backward(poller->pfds + i, poller->pfds + poller->count,
                       poller->pfds + poller->count + 1);
    poller->list[i] = poller_entry{fd, user, events};
    poller->pfds[i] = pollfd{fd, poll_bits(events), 0};
    poller->count++;
    if (fd > poller->max_fd) poller->max_fd = fd;
    return true;
}

bool remove_fd(os_poller *poller, int32_t fd) {
    uint32_t i = 0;
    if (!has_entry(poller, fd, &i)) return false;
    std::move(poller->list + i + 1, poller->list + poller->count, poller->list + i);
    std::move(poller->pfds + i + 1, poller->pfds + poller->count, poller->pfds + i);
    poller->count--;
    return true;
}

bool poll_remove(os_poller *poller, const os_poller_object *obj) {
    return remove_fd(poller, obj->handle - 1);
}

bool poll_modify(os_poller *poller, const os_poller_object *obj, uint32_t events, void *user) {
    uint32_t i = 0;
    if (!has_entry(poller, obj->handle - 1, &i)) return false;
    poller->list[i].user = user;
    poller->list[i].events = events;
    poller->pfds[i].events = poll_bits(events);
    return true;
}

// The pair is non-blocking: a full pair already holds wake-ups, so a byte that does not fit
// still wakes the wait; false tells the caller it was not stored.
bool send_wake(os_poller *poller, char byte) {
    if (!poller->pair_send) return false;
    return os_socket_send(poller->pair_send, &byte, 1) == 1;
}

void poll_kill(os_poller *poller) {
    // Only a "k" that could not be queued is kept in the word: setting it as well as sending
    // the byte would make one kill end two waits.
    if (!send_wake(poller, 'k')) poller->killed.store(1, std::memory_order_release);
}

void poll_spak(os_poller *poller) {
    send_wake(poller, 'p');
}

void close_pair(os_poller *poller) {
    if (poller->pair_recv) {
        remove_fd(poller, os_socket_fd(poller->pair_recv));
        os_socket_exit(poller->pair_recv);
    }
    if (poller->pair_send) os_socket_exit(poller->pair_send);
    poller->pair_recv = poller->pair_send = nullptr;
}

bool make_pair(os_poller *poller, const char *who) {
    os_socket pair[2] = {nullptr, nullptr};
    if (!os_socket_pair(OS_SOCKET_TCP, pair)) {
        LOG2(LOG2_ERR | LOG2_ERRNO, "pal", "%s: os_socket_pair error: ", who);
        if (pair[0]) os_socket_exit(pair[0]);
        if (pair[1]) os_socket_exit(pair[1]);
        return false;
    }
    poller->pair_send = pair[0];
    poller->pair_recv = pair[1];
    os_poller_object obj{OS_POLLER_OBJECT_SOCKET, os_socket_fd(pair[1]) + 1};
    if (!poll_insert(poller, &obj, OS_POLLER_EVENT_READ, nullptr)) {
        LOG2(LOG2_ERR | LOG2_ERRNO, "pal", "%s: os_poller_select_insert error: ", who);
        close_pair(poller);
        return false;
    }
    return true;
}

void poll_exit(os_poller *poller) {
    poll_kill(poller);
    close_pair(poller);
    os_free(poller->list);
    os_free(poller->pfds);
    poller->~os_poller();
    os_free(poller);
}

void poll_attach(os_poller *) {}

// Reads every pending wake-up byte. 1 "k" seen, 0 only "p", -1 the receive failed.
int drain_pair(os_poller *poller) {
    char buf[64];
    int result = 0;
    for (;;) {
        ssize_t n = recv(os_socket_fd(poller->pair_recv), buf, sizeof(buf), 0);
        if (n > 0) {
            for (ssize_t i = 0; i < n; i++)
                if (buf[i] == 'k') result = 1;
            if ((size_t)n < sizeof(buf)) break;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 && errno == EINTR) continue;
        LOG2(LOG2_ERR | LOG2_ERRNO, "pal", "recv ret=%d error: ", (int)n);
        return -1;
    }
    return result;
}

int32_t poll_wait(os_poller *poller, os_poller_func func, int32_t timeout_ms) {
    uint64_t deadline = timeout_ms >= 0 ? os_get_tick_ms() + (uint64_t)timeout_ms : 0;
    int32_t delivered = 0;
    bool woken = false;
    for (;;) {
        if (delivered > 0) return delivered;
        if (poller->killed.exchange(0, std::memory_order_acq_rel)) return -1;
        if (woken) return 0;
        int to = -1;
        if (timeout_ms >= 0) {
            uint64_t now = os_get_tick_ms();
            if (now >= deadline) return 0;
            to = (int)std::min<uint64_t>(deadline - now, INT32_MAX);
        }
        int r = poll(poller->pfds, poller->count, to);
        if (r == 0) return 0;
        if (r < 0) return errno == EINTR ? 0 : -1;

        int32_t walk = 0;
        uint32_t eventn = 0;
        int32_t wake_fd = poller->pair_recv ? os_socket_fd(poller->pair_recv) : -1;
        uint32_t first = poller->resume_fd >= 0 ? find_index(poller, poller->resume_fd) : 0;
        if (first >= poller->count) first = 0;
        poller->resume_fd = -1;
        for (uint32_t k = 0; k < poller->count; k++) {
            uint32_t i = first + k < poller->count ? first + k : first + k - poller->count;
            const poller_entry &e = poller->list[i];
            short rev = poller->pfds[i].revents;
            chk_assert_msg(e.fd >= 0, "fd >= 0", -1);
            if (rev == 0) continue;
            if (e.fd == wake_fd) {
                int drained = drain_pair(poller);
                if (drained == 1) {
                    poller->killed.store(0, std::memory_order_release);
                    walk = -1;
                    break;
                }
                if (drained == 0) {
                    woken = true;
                    continue;
                }
                // The pair broke: build a new one.
                close_pair(poller);
                if (make_pair(poller, "os_poller_reset_pair")) return 0;
                walk = -1;
                break;
            }
            uint32_t ev = 0;
            if ((e.events & OS_POLLER_EVENT_READ) &&
                (rev & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
                ev |= OS_POLLER_EVENT_READ;
            if ((e.events & OS_POLLER_EVENT_WRITE) && (rev & (POLLOUT | POLLERR | POLLNVAL)))
                ev |= OS_POLLER_EVENT_WRITE;
            if (rev & POLLNVAL) {
                ev |= OS_POLLER_EVENT_ERROR;
            } else if (rev & POLLERR) {
                // A pending socket error always shows as POLLERR, so only then is it read.
                int err = 0;
                socklen_t l = sizeof(err);
                if (getsockopt(e.fd, SOL_SOCKET, SO_ERROR, &err, &l) == 0 && err != 0)
                    ev |= OS_POLLER_EVENT_ERROR;
            }
            if (ev == 0) continue;
            if (eventn >= OS_POLLER_EVENT_MAX) {
                // Left for the next pass, where poll reports it again.
                if (poller->resume_fd < 0) poller->resume_fd = e.fd;
                if (!poller->event_overflow_logged) {
                    poller->event_overflow_logged = true;
                    PL_ASSERT_REPORT("pal", "chk_assert", "eventn < pl_arrayn(poller_events)");
                }
                continue;
            }
            poller->events[eventn++] =
                poller_event{e.fd, e.user, ev | (e.events & OS_POLLER_EVENT_ONESHOT)};
        }

        for (uint32_t j = 0; j < eventn; j++) {
            const poller_event &pe = poller->events[j];
            // An earlier callback of this pass may have removed (and closed) the object.
            uint32_t at = 0;
            if (!has_entry(poller, pe.fd, &at) || poller->list[at].user != pe.user) continue;
            if (pe.events & OS_POLLER_EVENT_ONESHOT) remove_fd(poller, pe.fd);
            os_poller_object obj{OS_POLLER_OBJECT_SOCKET, pe.fd + 1};
            func(poller, &obj, pe.events & ~OS_POLLER_EVENT_ONESHOT, pe.user);
            delivered++;
        }
        if (walk < 0) return -1;
    }
}

} // namespace

os_poller *os_poller_init(int32_t priv) noexcept {
    auto *poller = static_cast<os_poller *>(os_malloc0(sizeof(os_poller)));
    chk_assert(poller, nullptr);
    new (poller) os_poller{};
    poller->priv = priv;
    poller->type = OS_POLLER_TYPE_SELECT;
    poller->support = OS_POLLER_EVENT_READ | OS_POLLER_EVENT_WRITE | OS_POLLER_EVENT_ONESHOT;
    poller->exit = poll_exit;
    poller->kill = poll_kill;
    poller->spak = poll_spak;
    poller->wait = poll_wait;
    poller->insert = poll_insert;
    poller->remove = poll_remove;
    poller->modify = poll_modify;
    poller->attach = poll_attach;
    poller->max_fd = -1;
    poller->resume_fd = -1;
    if (!make_pair(poller, "os_poller_init")) {
        os_free(poller->list);
        os_free(poller->pfds);
        poller->~os_poller();
        os_free(poller);
        chk_note_msg("poller");
        return nullptr;
    }
    return poller;
}

void os_poller_exit(os_poller *poller) noexcept {
    chk_assert_void(poller && poller->exit);
    poller->exit(poller);
}

void os_poller_kill(os_poller *poller) noexcept {
    chk_assert_void(poller && poller->kill);
    poller->kill(poller);
}

void os_poller_spak(os_poller *poller) noexcept {
    chk_assert_void(poller && poller->spak);
    poller->spak(poller);
}

int32_t os_poller_priv(const os_poller *poller) noexcept {
    chk_assert(poller, 0);
    return poller->priv;
}

uint16_t os_poller_type(const os_poller *poller) noexcept {
    chk_assert(poller, 0);
    return poller->type;
}

bool os_poller_support(const os_poller *poller, uint32_t events) noexcept {
    chk_assert(poller, false);
    return (events & poller->support) == events;
}

bool os_poller_insert(os_poller *poller, const os_poller_object *object, uint32_t events,
                      void *user) noexcept {
    chk_assert(poller && poller->insert && object, false);
    chk_assert(object->type != OS_POLLER_OBJECT_PROC, false);
    return poller->insert(poller, object, events, user);
}

bool os_poller_modify(os_poller *poller, const os_poller_object *object, uint32_t events,
                      void *user) noexcept {
    chk_assert(poller && poller->modify && object, false);
    chk_assert(object->type != OS_POLLER_OBJECT_PROC, false);
    return poller->modify(poller, object, events, user);
}

bool os_poller_remove(os_poller *poller, const os_poller_object *object) noexcept {
    chk_assert(poller && poller->remove && object, false);
    chk_assert(object->type != OS_POLLER_OBJECT_PROC, false);
    return poller->remove(poller, object);
}

int32_t os_poller_wait(os_poller *poller, os_poller_func func, int32_t timeout_ms) noexcept {
    chk_assert(poller && poller->wait && func, -1);
    return poller->wait(poller, func, timeout_ms);
}

void os_poller_attach(os_poller *poller) noexcept {
    chk_assert_void(poller && poller->attach);
    poller->attach(poller);
}

uint32_t os_poller_count(const os_poller *poller) noexcept {
    chk_assert(poller, 0);
    return poller->count;
}

int32_t os_socket_wait(int32_t handle, uint32_t events, int32_t timeout_ms) noexcept {
    int32_t sock = handle;
    chk_assert(sock, -1);
    int fd = handle - 1;
    chk_assert(fd >= 0, -1);
    struct pollfd pfd {
        fd, poll_bits(events), 0
    };
    int r = poll(&pfd, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (r < 0) {
        if (errno == EINTR) return 0;
        chk_assert(r >= 0, -1);
    }
    // A pending socket error (a refused connect among them) always raises POLLERR, so the
    // error is read only then; a time-out has none to report.
    if (r == 0) return 0;
    if (pfd.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    if (pfd.revents & POLLERR) {
        int err = 0;
        socklen_t l = sizeof(err);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l) != 0) return -1;
        if (err != 0) {
            errno = err;
            return -1;
        }
    }
    int32_t ready = 0;
    if ((events & OS_POLLER_EVENT_READ) && (pfd.revents & (POLLIN | POLLHUP | POLLERR)))
        ready |= OS_POLLER_EVENT_READ;
    // A hung-up socket counts as writable, so that the next send reports the failure instead
    // of the wait looking like a time-out.
    if ((events & OS_POLLER_EVENT_WRITE) && (pfd.revents & (POLLOUT | POLLERR | POLLHUP)))
        ready |= OS_POLLER_EVENT_WRITE;
    return ready;
}

namespace {

// A wait without limit that a signal interrupted is no answer: wait again, so that a signal
// handled during a transfer does not count as the peer moving nothing.
int32_t wait_ready(os_socket s, uint32_t events) {
    for (;;) {
        errno = 0;
        int32_t r = os_socket_wait(os_socket_fd(s) + 1, events, -1);
        if (r != 0 || errno != EINTR) return r;
    }
}

} // namespace

bool os_socket_recv_all(os_socket s, void *buf, uint32_t len) noexcept {
    chk_assert(s && (buf || len == 0), false);
    auto *p = static_cast<uint8_t *>(buf);
    uint32_t done = 0;
    bool waited = false;
    while (done < len) {
        int32_t n = os_socket_recv(s, p + done, len - done);
        if (n < 0) return false;
        if (n == 0) {
            if (waited) return false;
            waited = true;
            if (wait_ready(s, OS_POLLER_EVENT_READ) < 0) return false;
            continue;
        }
        waited = false;
        done += (uint32_t)n;
    }
    return true;
}

bool os_socket_send_all(os_socket s, const void *buf, uint32_t len) noexcept {
    chk_assert(s && (buf || len == 0), false);
    auto *p = static_cast<const uint8_t *>(buf);
    uint32_t done = 0;
    bool waited = false;
    while (done < len) {
        int32_t n = os_socket_send(s, p + done, len - done);
        if (n < 0) return false;
        if (n == 0) {
            if (waited) return false;
            waited = true;
            if (wait_ready(s, OS_POLLER_EVENT_WRITE) < 0) return false;
            continue;
        }
        waited = false;
        done += (uint32_t)n;
    }
    return true;
}

#undef CHK_TEXT
