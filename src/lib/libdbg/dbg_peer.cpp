// The peer judgment of the debug servers, from what the kernel says of the peer's socket.

#include "libdbg/dbg_peer.h"

#include <cstdio>

#include "libpal/os/posix/os_peer_owner.h"

namespace {

constexpr uint32_t ROOT_UID = 0;

char *why_or(char *why, size_t *size, char (&none)[DBG_PEER_WHY_SIZE]) {
    if (why && *size > 0) return why;
    *size = sizeof none;
    return none;
}

// The judgment of a peer whose socket the kernel describes as o.
dbg_peer_id judge_found(const sock_diag_owner &o, char *why, size_t size) {
    dbg_peer_id id{DBG_PEER_REFUSED, false, 0};
    if (o.inode == 0) {
        snprintf(why, size, "no process holds the peer's socket (its owner closed it)");
        return id;
    }
    id.has_uid = true;
    id.uid = o.uid;
    if (o.uid == os_user_euid() || o.uid == ROOT_UID) {
        id.kind = DBG_PEER_OPERATOR;
        return id;
    }
    snprintf(why, size, "uid %u is not the service's user", o.uid);
    return id;
}

} // namespace

dbg_peer_id dbg_peer_judge(os_socket s, char *why, size_t size) noexcept {
    char none[DBG_PEER_WHY_SIZE];
    why = why_or(why, &size, none);
    sock_diag_owner o{};
    switch (s ? os_socket_peer_owner(s, &o) : OS_PEER_NO_ANSWER) {
    case OS_PEER_FOUND:
        return judge_found(o, why, size);
    case OS_PEER_NOT_HERE:
        // This host's socket table does not hold the peer's socket: it is on another host.
        return {DBG_PEER_REMOTE, false, 0};
    default:
        snprintf(why, size, "the kernel does not say who holds the peer's socket");
        return {DBG_PEER_REFUSED, false, 0};
    }
}

bool dbg_peer_judge_exact(os_socket s, dbg_peer_id *id, char *why, size_t size) noexcept {
    char none[DBG_PEER_WHY_SIZE];
    why = why_or(why, &size, none);
    sock_diag_owner o{};
    if (!s || !id || os_socket_peer_owner_exact(s, &o) != OS_PEER_FOUND) return false;
    *id = judge_found(o, why, size);
    return true;
}

bool dbg_peer_is_operator(os_socket s, char *why, size_t size) noexcept {
    return dbg_peer_judge(s, why, size).kind != DBG_PEER_REFUSED;
}

char *dbg_peer_login_key(const dbg_peer_id &id, const char *ip, char *out, size_t size) noexcept {
    if (!out || size == 0) return out;
    if (id.kind == DBG_PEER_REMOTE)
        snprintf(out, size, "%s", ip ? ip : "");
    else if (id.has_uid)
        snprintf(out, size, "local uid %u", id.uid);
    else
        snprintf(out, size, "local unowned");
    return out;
}
