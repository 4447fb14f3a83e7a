// What peers hold of the NBD server: places of the connection cap, counted per peer address so
// that one address cannot take every place, the connections still in their handshake, oldest
// first, so that a new connection that finds no place takes the place of a handshake that has
// not finished rather than being refused, and the charges of the request budget, of which one
// address holds at most its share.
#pragma once

#include <cstdint>

struct nbd_client;

// One peer address while it holds any place: its places (conns) and the bytes of the request
// budget its connections hold (budget_held), both under the peer table's one lock. Its
// connections give their charges back before their places, so budget_held is 0 when the last
// place goes and the record with it.
struct nbd_peer {
    uint32_t conns;
    uint64_t budget_held;
};

// What nbd_peer_admit did.
enum : int32_t {
    NBD_ADMIT_REFUSED_CAP = -2,  // every place of the cap is held by a finished handshake
    NBD_ADMIT_REFUSED_PEER = -1, // every place of the address's share is, or the table is full
    NBD_ADMIT_TAKEN = 0,         // a free place
    NBD_ADMIT_REPLACED = 1,      // the place of the oldest unfinished handshake, which is closed
};

// Takes a place for the new connection c (its ip set, its channel open) when the cap and its
// address's share (limit places) have room; else takes over the place of the oldest connection
// of the same address still in its handshake, or at the cap of any address, and stops that one
// (its channel's abort word and a shutdown of its socket). c then holds the place (peer_held,
// peer) and is listed as in its handshake. Runs on the accepting thread only.
int32_t nbd_peer_admit(nbd_client *c, uint32_t limit, uint32_t cap) noexcept;
// c has finished its handshake (either way; called again at its end) and can no longer be
// replaced: called before the answer that lets the client start. False when its place was
// already taken over: c holds none and must end.
bool nbd_peer_handshake_done(nbd_client *c) noexcept;
// Gives back the place c holds, if any (and takes it off the handshake list).
void nbd_peer_give(nbd_client *c) noexcept;
// Places held by every address together.
uint32_t nbd_peer_places() noexcept;
// Charges n bytes of the request budget to c (and to its address, when it holds a place) when
// the budget and the address's share of it have room; false when not. Nobody waits for room.
bool nbd_peer_charge(nbd_client *c, uint64_t n) noexcept;
// Gives back n bytes charged to c.
void nbd_peer_uncharge(nbd_client *c, uint64_t n) noexcept;
