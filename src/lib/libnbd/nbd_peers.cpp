// Connections per peer address, the list of connections still in their handshake in the order
// they were accepted, and the request budget charged to the connections and their addresses,
// under one lock.

#include "libnbd/nbd_peers.h"

#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "libnbd/cli_mgr.h"
#include "libnbd/nbdsrv.h"
#include "libnet/net_chan.h"
#include "libpal/os/pl_assert.h"
#include "libpal/os/posix/os_socket.h"

namespace {

struct peer_table {
    std::mutex mx;
    // Node-based: a peer's record stays where it is while others come and go, so that a
    // connection may keep a pointer to its own.
    std::unordered_map<std::string, nbd_peer> held;
    uint32_t total = 0;
    // Connections in their handshake, oldest first (linked through the clients).
    nbd_client *hs_head = nullptr;
    nbd_client *hs_tail = nullptr;
    // The request budget: bytes of read pieces longer than NBD_SMALL_REQUEST_MAX held by every
    // connection together (used), and by each address (nbd_peer::budget_held), which holds at
    // most its share of it.
    uint64_t budget_limit = NBD_REQUEST_BUDGET;
    uint64_t budget_used = 0;
};

peer_table &peers() {
    static peer_table t;
    return t;
}

void hs_unlink(peer_table &t, nbd_client *c) {
    if (!c->in_handshake) return;
    (c->hs_prev ? c->hs_prev->hs_next : t.hs_head) = c->hs_next;
    (c->hs_next ? c->hs_next->hs_prev : t.hs_tail) = c->hs_prev;
    c->hs_prev = c->hs_next = nullptr;
    c->in_handshake = 0;
}

void hs_append(peer_table &t, nbd_client *c) {
    c->hs_prev = t.hs_tail;
    c->hs_next = nullptr;
    (t.hs_tail ? t.hs_tail->hs_next : t.hs_head) = c;
    t.hs_tail = c;
    c->in_handshake = 1;
}

// Gives back c's place (under the lock).
void give_locked(peer_table &t, nbd_client *c) {
    hs_unlink(t, c);
    if (!c->peer_held) return;
    c->peer_held = 0;
    t.total--;
    // Only a connection in transmission uses its peer record, never one that gave its place.
    if (--c->peer->conns == 0) {
        // A charge left here would be counted against the budget for ever.
        if (c->peer->budget_held != 0)
            chk_note_tag_msg("bdsrv", "a peer's last place went before its charges");
        try {
            t.held.erase(c->ip);
        } catch (const std::bad_alloc &) {
            // The key's copy could not be made: the empty record stays until it is used again.
        }
    }
    c->peer = nullptr;
}

// The oldest connection in its handshake from ip (any address when ip is NULL).
nbd_client *oldest_in_handshake(peer_table &t, const char *ip) {
    for (nbd_client *c = t.hs_head; c; c = c->hs_next)
        if (!ip || std::char_traits<char>::compare(c->ip, ip, sizeof c->ip) == 0) return c;
    return nullptr;
}

// One address's share of a budget of limit bytes (limit >= NBD_MAX_REQUEST_LEN).
uint64_t peer_share(uint64_t limit) {
    const uint64_t share = limit / NBD_PEER_SHARE;
    return share < NBD_MAX_REQUEST_LEN ? NBD_MAX_REQUEST_LEN : share;
}

} // namespace

int32_t nbd_peer_admit(nbd_client *c, uint32_t limit, uint32_t cap) noexcept {
    peer_table &t = peers();
    std::lock_guard<std::mutex> lk(t.mx);
    decltype(t.held)::iterator it;
    try {
        it = t.held.try_emplace(c->ip).first;
    } catch (const std::bad_alloc &) {
        return NBD_ADMIT_REFUSED_PEER;
    }
    nbd_peer *p = &it->second;
    const bool peer_full = p->conns >= limit;
    const bool cap_full = t.total >= cap;
    int32_t result = NBD_ADMIT_TAKEN;
    // Counted before any place is given back: the connection that gives way may be the last
    // other one of this address, whose record would otherwise go with it.
    p->conns++;
    if (peer_full || cap_full) {
        // The same address's oldest half-open connection first; at the cap alone, the oldest of
        // any address (a handshake of a working client takes milliseconds, so it is not the
        // oldest).
        nbd_client *victim = oldest_in_handshake(t, c->ip);
        if (!victim && !peer_full) victim = oldest_in_handshake(t, nullptr);
        if (!victim) {
            if (--p->conns == 0) t.held.erase(it);
            return peer_full ? NBD_ADMIT_REFUSED_PEER : NBD_ADMIT_REFUSED_CAP;
        }
        // Its thread takes it off the list before its socket is closed, so the socket is
        // still its own here.
        net_chan_stop(&victim->nc, NET_ABORT_SET);
        give_locked(t, victim);
        victim->replaced = 1;
        result = NBD_ADMIT_REPLACED;
    }
    t.total++;
    c->peer = p;
    c->peer_held = 1;
    hs_append(t, c);
    return result;
}

bool nbd_peer_handshake_done(nbd_client *c) noexcept {
    peer_table &t = peers();
    std::lock_guard<std::mutex> lk(t.mx);
    hs_unlink(t, c);
    return !c->replaced;
}

void nbd_peer_give(nbd_client *c) noexcept {
    peer_table &t = peers();
    std::lock_guard<std::mutex> lk(t.mx);
    give_locked(t, c);
}

uint32_t nbd_peer_places() noexcept {
    peer_table &t = peers();
    std::lock_guard<std::mutex> lk(t.mx);
    return t.total;
}

bool nbd_peer_charge(nbd_client *c, uint64_t n) noexcept {
    peer_table &t = peers();
    std::lock_guard<std::mutex> lk(t.mx);
    // A connection without a place (one the server did not accept itself) counts in the total.
    nbd_peer *p = c->peer_held ? c->peer : nullptr;
    if (t.budget_used + n > t.budget_limit ||
        (p && p->budget_held + n > peer_share(t.budget_limit)))
        return false;
    t.budget_used += n;
    if (p) p->budget_held += n;
    return true;
}

void nbd_peer_uncharge(nbd_client *c, uint64_t n) noexcept {
    if (!n) return;
    peer_table &t = peers();
    std::lock_guard<std::mutex> lk(t.mx);
    t.budget_used -= n;
    if (c->peer_held) c->peer->budget_held -= n;
}

uint64_t nbd_server_request_budget_per_peer() noexcept {
    peer_table &t = peers();
    std::lock_guard<std::mutex> lk(t.mx);
    return peer_share(t.budget_limit);
}

void nbd_server_set_request_budget(uint64_t bytes) noexcept {
    if (!bytes) bytes = NBD_REQUEST_BUDGET;
    if (bytes < NBD_MAX_REQUEST_LEN) bytes = NBD_MAX_REQUEST_LEN;
    peer_table &t = peers();
    std::lock_guard<std::mutex> lk(t.mx);
    t.budget_limit = bytes;
}
