// Who the peer of a debug server's connection is: the operator (a process of the user running
// the service or of root, on this host), another local account, or a peer on another host; and
// the name its failed logins are counted under.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct os_socket_tag *os_socket;

// What a debug server makes of the peer of an accepted connection.
enum : int32_t {
    DBG_PEER_REFUSED = 0,  // on this host, and not held by the service's user or root
    DBG_PEER_OPERATOR = 1, // on this host, held by a process of the service's user or root
    DBG_PEER_REMOTE = 2,   // on another host: only the web page's login protects the servers
};

struct dbg_peer_id {
    int32_t kind; // DBG_PEER_*
    bool has_uid; // a process holds the peer's socket, and uid is its owner
    uint32_t uid; // the owner of the peer's socket
};

// The size of the text that says why a peer is refused.
constexpr size_t DBG_PEER_WHY_SIZE = 96;
// The size of a login key (dbg_peer_login_key).
constexpr size_t DBG_PEER_KEY_SIZE = 96;

// Judges the peer of the accepted TCP connection s. Every local account can reach this host's
// own addresses, so a connection whose other end this host's socket table holds (however that
// socket is bound) is let in only when a process of the user running the service or of root
// still holds that socket: a socket that its owner has closed (the kernel keeps it a while,
// shown as root's) is nobody's, and so is a peer the kernel says nothing of (a failed, interrupted
// or cut query, a peer not in the table whose connection has a loopback end, comes from an
// address of this host or is no longer established). Only a peer whose socket the table does not
// hold is on another host, and it is not judged here. When the peer is refused,
// why (size bytes) says why for the log.
dbg_peer_id dbg_peer_judge(os_socket s, char *why, size_t size) noexcept;
// dbg_peer_judge for a peer that the kernel's exact lookup of the pair finds (a socket bound to
// no device), in constant time: true with *id (and why) filled; false when only dbg_peer_judge,
// which reads this host's socket table, can judge the peer.
bool dbg_peer_judge_exact(os_socket s, dbg_peer_id *id, char *why, size_t size) noexcept;
// dbg_peer_judge's kind is not DBG_PEER_REFUSED.
bool dbg_peer_is_operator(os_socket s, char *why, size_t size) noexcept;
// The name under which the failed logins of id's peer are counted (out, size bytes): for a peer
// on this host its user ("local uid N", or "local unowned" when no process holds its socket),
// so that one local account's failures never lock another out whatever loopback address it
// uses; for a peer on another host its address text ip. Returns out.
char *dbg_peer_login_key(const dbg_peer_id &id, const char *ip, char *out, size_t size) noexcept;
