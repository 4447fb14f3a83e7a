// Connections per peer address, so that one address cannot take every place of the NBD
// server's connection cap.
#pragma once

#include <cstdint>

// Takes a place for the address text ip when it holds fewer than limit; false when it already
// holds limit places (or the table cannot grow).
bool nbd_peer_take(const char *ip, uint32_t limit) noexcept;
// Gives back a place nbd_peer_take took for ip.
void nbd_peer_give(const char *ip) noexcept;
