// Refusal of this process's own connections by the debug shell and web servers.

#include "libdbg/dbg_own_conn.h"

#include "liblog/log2.h"
#include "libnet/sock_cli.h"
#include "libpal/os/posix/os_own_conn.h"

bool dbg_refuse_own_conn(os_socket s, const os_ipaddr *peer, const char *server) noexcept {
    if (!os_own_conn_is_own(peer)) return false;
    char text[OS_IPADDR_CSTR_MAXN] = "";
    os_ipaddr_cstr(peer, text, sizeof text);
    // A client decides how often this comes (each URL export naming this service's own page):
    // the line takes from the budget of the connection's address like its other lines.
    char addr[OS_IPADDR_CSTR_MAXN] = ""; // without its port
    os_ipaddr_ip_cstr(peer, addr, sizeof addr);
    log2_peer_scope scope(addr);
    log_warn("dbg", "%s: connection from %s refused: this service opened it itself\n", server,
             text);
    sock_close(s);
    return true;
}
