// Connections per peer address: a count per address text, kept while the address holds any.

#include "libnbd/nbd_peers.h"

#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

namespace {

struct peer_table {
    std::mutex mx;
    std::unordered_map<std::string, uint32_t> held;
};

peer_table &peers() {
    static peer_table t;
    return t;
}

} // namespace

bool nbd_peer_take(const char *ip, uint32_t limit) noexcept {
    peer_table &t = peers();
    std::lock_guard<std::mutex> lk(t.mx);
    try {
        uint32_t &n = t.held[ip ? ip : ""];
        if (n >= limit) return false;
        n++;
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

void nbd_peer_give(const char *ip) noexcept {
    peer_table &t = peers();
    std::lock_guard<std::mutex> lk(t.mx);
    try {
        auto it = t.held.find(ip ? ip : "");
        if (it != t.held.end() && --it->second == 0) t.held.erase(it);
    } catch (const std::bad_alloc &) {
        // The key's copy could not be made: the place stays taken.
    }
}
