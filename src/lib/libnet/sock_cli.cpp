// Client sockets: TCP connect with its time limit and abort checks, through a proxy when one
// is set; UDP sockets; and the send, receive and close calls on both.

#include "libnet/sock_cli.h"

#include <cerrno>

#include "libnet/net_err.h"
#include "liblog/log2.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_poller.h"
#include "libpal/os/posix/addrinfo.h"
#include "libpal/os/pl_assert.h"

namespace {

constexpr const char SOCK_CLI_TAG[] = "net";

// Socket options of a new client socket: buffer sizes only when asked for (a fixed size
// switches off the kernel's own sizing), and no delay for small requests.
void set_client_opts(os_socket s, int32_t buf_size) noexcept {
    // When buf_size is 0 both buffer sizes are left to the system; a failed option is only logged
    // and the socket is still used.
    if (buf_size != 0) {
        if (!os_socket_ctrl(s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, (uintptr_t)buf_size))
            log_warn(SOCK_CLI_TAG, "OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", buf_size);
        if (!os_socket_ctrl(s, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, (uintptr_t)buf_size))
            log_warn(SOCK_CLI_TAG, "OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", buf_size);
    }
    if (!os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_NODELAY, (uintptr_t)1))
        log_warn(SOCK_CLI_TAG, "OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");
}

// Waits for a connect in progress; true when connected, else errp is filled.
bool connect_wait(os_socket s, const os_ipaddr *addr, const net_conn_opts *opts,
                  verr_info *errp) noexcept {
    // With opts NULL the limit is NET_CONNECT_TIMEOUT_DEF_MS (6000 ms) and abort is NULL.
    int32_t limit = opts ? opts->connect_timeout : NET_CONNECT_TIMEOUT_DEF_MS;
    net_abort *abort = opts ? opts->abort : nullptr;
    // The start is taken once, so the limit covers every retry of the outer loop and every wait
    // slice together.
    uint64_t start = os_get_tick_ms();
    char text[OS_IPADDR_CSTR_MAXN];
    // The address text is formatted once, for the error logs below.
    os_ipaddr_cstr(addr, text, sizeof text);
    for (;;) {
        // Here 1 means connected and below 0 means failed. Any other value means the connect is
        // still in progress: it is waited for below, and then connect is called again to learn how
        // it ended.
        int r = os_socket_connect(s, addr);
        if (r == 1) return true;
        if (r < 0) {
            int eno = errno;
            LOG2(LOG2_ERR | LOG2_ERRNO, SOCK_CLI_TAG, "os_socket_connect %s error: ", text);
            NET_ERR_ERRNO(errp, eno);
            return false;
        }
        for (;;) {
            // The unsigned difference is read as signed. For example, with start 1000 and limit
            // 6000, a tick of 7000 gives 6000 >= 6000, which is a timeout. Both checks come before
            // each slice, so a limit or an abort is seen within NET_CONNECT_SLICE_MS.
            if ((int64_t)(os_get_tick_ms() - start) >= limit) {
                VERR_SET(errp, NET_ERR_TIMEOUT, "connection timeout");
                return false;
            }
            if (net_abort_check(abort, limit)) {
                VERR_SET(errp, NET_ERR_CONN_ABORTED, "connection aborted");
                return false;
            }
            // The wait is for writability, for at most one slice. A result of 0 means the slice
            // ran out, and the limit and abort are checked again; a result above 0 goes back to
            // the outer loop, which calls connect again.
            int32_t w =
                os_socket_wait(os_socket_fd(s) + 1, OS_POLLER_EVENT_WRITE, NET_CONNECT_SLICE_MS);
            if (w == 0) continue;
            if (w > 0) break;
            int eno = errno;
            // A refusal is reported without an error log; any other wait failure is logged with
            // its errno.
            if (os_verr_get(eno) == NET_ERR_REFUSED) {
                VERR_SET(errp, NET_ERR_REFUSED, "connection refused");
            } else {
                LOG2(LOG2_ERR | LOG2_ERRNO, SOCK_CLI_TAG, "os_socket_wait %s error: ", text);
                NET_ERR_ERRNO(errp, eno);
            }
            return false;
        }
    }
}

} // namespace

os_socket sock_tcp_connect(const char *host, int32_t port, const net_conn_opts *opts,
                           verr_info *errp) noexcept {
    chk_assert(host, nullptr);
    // A proxied connect goes wholly through proxy_tcp_connect; nothing below, such as buffer sizes
    // or nowait, applies to it.
    if (opts && opts->proxy.type != NET_PROXY_NONE)
        return proxy_tcp_connect(host, port, opts, errp);
    os_ipaddr addr{};
    // A host that does not resolve is reported as NET_ERR_PARAM, not as a socket error.
    if (!os_addrinfo_addr(host, &addr)) {
        VERR_SET(errp, NET_ERR_PARAM, "addrinfo_addr %s failed", host);
        return nullptr;
    }
    os_ipaddr_port_set(&addr, (uint16_t)port);
    os_socket s = os_socket_init(OS_SOCKET_TCP, os_ipaddr_family(&addr));
    if (!s) {
        // errno is saved before logging, since the logging call may change it.
        int eno = errno;
        LOG2(LOG2_ERR | LOG2_ERRNO, SOCK_CLI_TAG, "os_socket_init failed: ");
        NET_ERR_ERRNO(errp, eno);
        return nullptr;
    }
    set_client_opts(s, opts ? opts->buf_size : 0);
    // With nowait a connect still in progress is returned as made; the caller must wait for
    // writability itself before using the socket.
    if (opts && opts->nowait) {
        if (os_socket_connect(s, &addr) < 0) {
            NET_ERR_ERRNO(errp, errno);
            os_socket_exit(s);
            return nullptr;
        }
        return s;
    }
    // On any failure the socket is freed here, so the caller only ever gets NULL.
    if (!connect_wait(s, &addr, opts, errp)) {
        os_socket_exit(s);
        return nullptr;
    }
    return s;
}

os_socket sock_udp_open(const char *host, int32_t port, verr_info *errp) noexcept {
    chk_assert(host, nullptr);
    os_ipaddr addr{};
    if (!os_addrinfo_addr(host, &addr)) {
        VERR_SET(errp, NET_ERR_PARAM, "addrinfo_addr %s failed", host);
        return nullptr;
    }
    os_ipaddr_port_set(&addr, (uint16_t)port);
    os_socket s = os_socket_init(OS_SOCKET_UDP, os_ipaddr_family(&addr));
    if (!s) {
        NET_ERR_ERRNO(errp, errno);
        return nullptr;
    }
    // A datagram connect completes at once: it only fixes the peer.
    if (os_socket_connect(s, &addr) != 1) {
        NET_ERR_ERRNO(errp, errno);
        os_socket_exit(s);
        return nullptr;
    }
    return s;
}

int sock_close(os_socket s) noexcept {
    // A NULL socket is a no-op that still returns 0.
    if (!s) return 0;
    // 2 shuts down both directions before the socket is freed.
    os_socket_kill(s, 2);
    os_socket_exit(s);
    return 0;
}

int sock_shutdown(os_socket s, int32_t how) noexcept {
    // Returns -1 for a NULL socket as well as for a failed shutdown.
    return s && os_socket_kill(s, how) ? 0 : -1;
}

// These four calls pass the os_socket results through unchanged.
int32_t sock_send(os_socket s, const void *buf, uint32_t len) noexcept {
    return os_socket_send(s, buf, len);
}

int32_t sock_recv(os_socket s, void *buf, uint32_t len) noexcept {
    return os_socket_recv(s, buf, len);
}

int32_t sock_urecv(os_socket s, os_ipaddr *from, void *buf, uint32_t len) noexcept {
    return os_socket_urecv(s, from, buf, len);
}

int32_t sock_usend(os_socket s, const os_ipaddr *to, const void *buf, uint32_t len) noexcept {
    return os_socket_usend(s, to, buf, len);
}
