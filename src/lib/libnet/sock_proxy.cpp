// Tunnels through proxies: HTTP CONNECT, SOCKS4/4a and SOCKS5 with user name and password.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "libnet/net_err.h"
#include "libnet/sock_cli.h"
#include "libnet/sock_proxy.h"
#include "liblog/log2.h"
#include "libpal/network/ipaddr.h"
#include "libpal/os/posix/addrinfo.h"
#include "libpal/os/pl_assert.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape_uri.h"

namespace {

constexpr const char SOCK_PROXY_TAG[] = "net";
constexpr size_t HTTP_REQUEST_MAX = 4096;
constexpr int32_t HTTP_STATUS_HEAD = 12;  // "HTTP/1.1 200"
constexpr size_t HTTP_HEADER_MAX = 65536; // the answer header may not grow without end
constexpr size_t SOCKS_FIELD_MAX = 255;   // one-byte length fields

enum : uint8_t {
    SOCKS4_VERSION = 4,
    SOCKS4_REPLY_VERSION = 0,
    SOCKS4_GRANTED = 90,
    SOCKS5_VERSION = 5,
    SOCKS5_AUTH_VERSION = 1,
    SOCKS_CMD_CONNECT = 1,
    SOCKS5_METHOD_NONE = 0,
    SOCKS5_METHOD_USER = 2,
    SOCKS5_METHOD_REFUSED = 0xff,
    SOCKS5_ATYP_IPV4 = 1,
    SOCKS5_ATYP_NAME = 3,
    SOCKS5_ATYP_IPV6 = 4,
};

const char *const g_socks5_errors[] = {
    nullptr,
    "General SOCKS server failure!",
    "Connection not allowed by ruleset!",
    "Network unreachable!",
    "Host unreachable!",
    "Connection refused!",
    "TTL (packet time to live) expired!",
    "SOCKS Command not supported!",
    "Address type not supported!",
};

// Names that go into a request line or a name field: no control characters, which could end
// the line and add headers of the caller's choosing.
bool has_ctl(const char *s) noexcept {
    for (; *s; s++)
        if ((unsigned char)*s < 0x20 || *s == 0x7f) return true;
    return false;
}

bool send_all(net_chan *nc, const void *p, size_t n) noexcept {
    return net_sock_write(nc, p, (int32_t)n) == (int32_t)n;
}

} // namespace

// Builds a CONNECT request for host:port, adds Basic credentials when the proxy has a user, and
// sends it. It then reads the 12-byte status head and requires a 2xx code. Last, it reads and
// drops the rest of the answer header up to its empty line, so the next byte on the channel is the
// tunnel's first.
int proxy_http_init(net_chan *nc, const char *host, int32_t port, const net_proxy *px,
                    verr_info *errp) noexcept {
    log_verb(SOCK_PROXY_TAG, "==>\n");
    if (has_ctl(host)) {
        VERR_SET(errp, NET_ERR_PARAM, "proxy target host invalid");
        return -1;
    }
    char line[HTTP_REQUEST_MAX];
    // An IPv6 literal is bracketed so its colons are not read as the port separator, e.g. "::1"
    // and 443 give "CONNECT [::1]:443 HTTP/1.1".
    const char *fmt = str_host_is_ipv6(host) ? "CONNECT [%s]:%d HTTP/1.1\r\nHost: [%s]:%d\r\n"
                                             : "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n";
    int n = snprintf(line, sizeof line, fmt, host, port, host, port);
    // snprintf returns the length it would have written, so n of 4096 or more means the line was
    // cut; such a request is refused rather than sent short.
    if (n < 0 || (size_t)n >= sizeof line) {
        VERR_SET(errp, NET_ERR_PARAM, "proxy request too long");
        return -1;
    }
    std::string req(line, (size_t)n);
    // shown is the copy that goes to the log; it carries the header name but never the encoded
    // credentials.
    std::string shown = req;
    if (*px->user) {
        // Basic credentials are "user:password" in base64; cred and later b64 and req are
        // overwritten with zeros after use, so the plain and encoded secret do not stay in their
        // freed buffers.
        std::string cred = std::string(px->user) + ":" + px->pwd;
        std::string b64(PL_BASE64_ENCODE_LEN(cred.size()), '\0');
        int len = str_base64_encode(cred.data(), cred.size(), b64.data(), b64.size());
        std::fill(cred.begin(), cred.end(), '\0');
        if (len < 0) return -1;
        req += "Proxy-Authorization: Basic " + b64.substr(0, (size_t)len) + "\r\n";
        std::fill(b64.begin(), b64.end(), '\0');
        shown += "Proxy-Authorization: Basic\r\n";
    }
    req += "\r\n";
    shown += "\r\n";
    // The limit is checked again on the whole request, because the credential header can push it
    // past 4096 bytes.
    if (req.size() > HTTP_REQUEST_MAX) {
        VERR_SET(errp, NET_ERR_PARAM, "proxy request too long");
        return -1;
    }
    log_verb(SOCK_PROXY_TAG, "[%s]", shown.c_str());
    bool sent = send_all(nc, req.data(), req.size());
    std::fill(req.begin(), req.end(), '\0');
    if (!sent) {
        VERR_SET(errp, NET_ERR_FAIL, "proxy send error");
        return -1;
    }
    // One byte more than the head, zero-filled, so the received bytes can be printed as a string.
    char head[HTTP_STATUS_HEAD + 1] = {};
    int32_t r = net_sock_read(nc, head, HTTP_STATUS_HEAD);
    log_verb(SOCK_PROXY_TAG, "ret=%d\n", r);
    if (r != HTTP_STATUS_HEAD) {
        log_dbg(SOCK_PROXY_TAG, "net_read ret=%d !=12 error\n", r);
        VERR_SET(errp, NET_ERR_FAIL, "proxy recv len error");
        return -1;
    }
    // In "HTTP/1.1 200" index 9 is the first digit of the status code; only 2xx passes, and a 4xx
    // code (such as 407) is reported as a credentials error.
    if (head[9] != '2') {
        head[11] = 0;
        log_dbg(SOCK_PROXY_TAG, "net_read [%s] buf[9]=%c !=2 error\n", head, head[9]);
        VERR_SET(errp, NET_ERR_FAIL,
                 head[9] == '4' ? "proxy user or pwd error" : "proxy read return error");
        return -1;
    }
    log_verb(SOCK_PROXY_TAG, "read last...\n");
    // The header ends with CR+ LF, then CR* LF. A lone LF ends no line before that.
    int state = 0; // 0 text, 1 after CRs, 2 after a line end, 3 after CRs following a line end
    for (size_t total = HTTP_STATUS_HEAD;; total++) {
        char c;
        // total starts at 12 so the 64 KiB cap counts the status head too. Reading one byte at a
        // time takes nothing past the header's end, which belongs to the tunnel.
        if (total >= HTTP_HEADER_MAX || net_sock_read(nc, &c, 1) != 1) {
            VERR_SET(errp, NET_ERR_FAIL, "proxy read return error");
            return -1;
        }
        // Trace of "\r\n\r\n": CR gives 1, LF gives 2, CR gives 3, LF breaks. "\r\n\n" also ends
        // (1, 2, then LF in state 2). "\n\n" never ends, since LF in state 0 stays 0.
        if (c == '\r') {
            state = state >= 2 ? 3 : 1;
        } else if (c == '\n') {
            if (state >= 2) break;
            state = state == 1 ? 2 : 0;
        } else {
            state = 0;
        }
    }
    log_dbg(SOCK_PROXY_TAG, "proxy init ok!!\n");
    return 0;
}

// Sends a SOCKS4 CONNECT (version 4, command 1, port, IPv4 address, user id, NUL) and expects an
// 8-byte reply with version 0 and code 90 (granted). IPv6 targets are refused because the request
// has room only for four address bytes.
int proxy_sock4_init(net_chan *nc, const char *host, int32_t port, const net_proxy *px,
                     verr_info *errp) noexcept {
    log_verb(SOCK_PROXY_TAG, "==>\n");
    os_ipaddr probe{};
    // probe catches IPv6 literals written without brackets, which str_host_is_ipv6 may not see.
    if (str_host_is_ipv6(host) || os_ipaddr_ip_cstr_set(&probe, host, OS_IPADDR_FAMILY_IPV6)) {
        VERR_SET(errp, NET_ERR_FAIL, "SOCK4 does not support IPv6");
        return -1;
    }
    // IPv4 only: a name whose first answer is IPv6 must still reach the proxy.
    os_ipaddr addr{};
    os_ipaddr_family_set(&addr, OS_IPADDR_FAMILY_IPV4);
    if (!os_addrinfo_addr(host, &addr)) {
        VERR_SET(errp, NET_ERR_PARAM, "addrinfo_addr %s error", host);
        return -1;
    }
    if (os_ipaddr_family(&addr) != OS_IPADDR_FAMILY_IPV4) {
        VERR_SET(errp, NET_ERR_FAIL, "SOCK4 does not support IPv6");
        return -1;
    }
    uint32_t ip = 0; // network order
    memcpy(&ip, os_ipaddr_ipv4(&addr), sizeof ip);
    std::string req;
    req += (char)SOCKS4_VERSION;
    req += (char)SOCKS_CMD_CONNECT;
    // The port goes out big-endian, e.g. 8080 = 0x1F90 gives the bytes 0x1F, 0x90.
    req += (char)((port >> 8) & 0xff);
    req += (char)(port & 0xff);
    bool socks4a = ip == 0xffffffffu;
    if (socks4a) {
        log_verb(SOCK_PROXY_TAG, "use socks4a\n");
        if (has_ctl(host)) {
            VERR_SET(errp, NET_ERR_PARAM, "proxy target host invalid");
            return -1;
        }
        req.append("\0\0\0\1", 4);
    } else {
        log_verb(SOCK_PROXY_TAG, "hostaddr=%x\n", ntohl(ip));
        req.append(reinterpret_cast<const char *>(&ip), 4);
    }
    // The user id field ends with a NUL; an empty user gives just the NUL.
    req += px->user;
    req += '\0';
    if (socks4a) {
        req += host;
        req += '\0';
    }
    uint8_t reply[8] = {};
    int32_t r = -1;
    // The reply is read only when the whole request went out; otherwise r stays -1 and the common
    // error path below reports it.
    if (send_all(nc, req.data(), req.size())) r = net_sock_read(nc, reply, sizeof reply);
    if (r != (int32_t)sizeof reply || reply[0] != SOCKS4_REPLY_VERSION ||
        reply[1] != SOCKS4_GRANTED) {
        log_dbg(SOCK_PROXY_TAG, "ret=%d error\n", r);
        VERR_SET(errp, NET_ERR_FAIL, "proxy read return error");
        return -1;
    }
    return 0;
}

namespace {

// Codes 1 to 8 index the message table; 0 (used for short reads of the bound address) and codes
// above 8 get the generic message with the number.
int socks5_fail(uint8_t code, verr_info *errp) noexcept {
    if (code >= 1 && code <= 8)
        VERR_SET(errp, NET_ERR_FAIL, "%s", g_socks5_errors[code]);
    else
        VERR_SET(errp, NET_ERR_FAIL, "proxy unkown error: %d", code);
    return -1;
}

} // namespace

// Greets the proxy offering no authentication, plus user/password when a user is set, and runs the
// user/password exchange if the proxy picks it. It then sends CONNECT with an IPv4, IPv6 or name
// address and reads the reply and the bound address, leaving the channel at the tunnel's first
// byte.
int proxy_sock5_init(net_chan *nc, const char *host, int32_t port, const net_proxy *px,
                     verr_info *errp) noexcept {
    log_verb(SOCK_PROXY_TAG, "=>\n");
    size_t ulen = strlen(px->user), plen = strlen(px->pwd);
    bool with_user = ulen > 0;
    // Both credential lengths travel in one-byte fields, so 255 is the limit; this is checked
    // before anything is sent.
    if (ulen > SOCKS_FIELD_MAX || plen > SOCKS_FIELD_MAX) {
        VERR_SET(errp, NET_ERR_PARAM, "proxy user name or password longer than 255 bytes");
        return -1;
    }
    const uint8_t hello_none[] = {SOCKS5_VERSION, 1, SOCKS5_METHOD_NONE};
    const uint8_t hello_user[] = {SOCKS5_VERSION, 2, SOCKS5_METHOD_NONE, SOCKS5_METHOD_USER};
    uint8_t ans[2] = {};
    int32_t r = -1;
    if (with_user ? send_all(nc, hello_user, sizeof hello_user)
                  : send_all(nc, hello_none, sizeof hello_none))
        r = net_sock_read(nc, ans, 2);
    // Without a user only method 0 is acceptable; any other choice, even 2, is folded into
    // "refused" so the single test below rejects it.
    if (!with_user && ans[1] != SOCKS5_METHOD_NONE) ans[1] = SOCKS5_METHOD_REFUSED;
    if (r != 2 || ans[0] != SOCKS5_VERSION || ans[1] == SOCKS5_METHOD_REFUSED) {
        log_dbg(SOCK_PROXY_TAG, "nrbytes=%d buf[0]=0x%x buf[1]=0x%x error\n", r, ans[0], ans[1]);
        VERR_SET(errp, NET_ERR_PARAM, "Proxy read return error");
        return -1;
    }
    // The user/password sub-exchange is version 1, then length and bytes of user, then length and
    // bytes of password. A status byte of 0 means accepted; the buffer is zeroed whatever the
    // outcome.
    if (with_user && ans[1] == SOCKS5_METHOD_USER) {
        std::string auth;
        auth += (char)SOCKS5_AUTH_VERSION;
        auth += (char)ulen;
        auth.append(px->user, ulen);
        auth += (char)plen;
        auth.append(px->pwd, plen);
        uint8_t st[2] = {};
        r = send_all(nc, auth.data(), auth.size()) ? net_sock_read(nc, st, 2) : -1;
        std::fill(auth.begin(), auth.end(), '\0');
        if (r != 2 || st[1] != 0) {
            VERR_SET(errp, NET_ERR_PARAM, "Proxy password or user name error");
            return -1;
        }
    } else if (with_user && ans[1] != SOCKS5_METHOD_NONE) {
        VERR_SET(errp, NET_ERR_PARAM, "Proxy password or user name error");
        return -1;
    }
    std::string req;
    req += (char)SOCKS5_VERSION;
    req += (char)SOCKS_CMD_CONNECT;
    req += '\0';
    in_addr v4{};
    os_ipv6 v6{};
    // Address kinds are tried in order: dotted IPv4, then IPv6 text, else a name with a one-byte
    // length, e.g. "example.org" gives type 3, length 11, then the 11 bytes.
    if (inet_pton(AF_INET, host, &v4) == 1) {
        req += (char)SOCKS5_ATYP_IPV4;
        req.append(reinterpret_cast<const char *>(&v4), 4);
    } else if (os_ipv6_cstr_set(&v6, host)) {
        req += (char)SOCKS5_ATYP_IPV6;
        req.append(reinterpret_cast<const char *>(v6.addr), sizeof v6.addr);
    } else {
        size_t hlen = strlen(host);
        // Empty names, names over 255 bytes and names with control bytes are refused before the
        // request is sent.
        if (hlen > SOCKS_FIELD_MAX || hlen == 0 || has_ctl(host)) {
            VERR_SET(errp, NET_ERR_PARAM, "proxy target host invalid");
            return -1;
        }
        req += (char)SOCKS5_ATYP_NAME;
        req += (char)hlen;
        req += host;
    }
    req += (char)((port >> 8) & 0xff);
    req += (char)(port & 0xff);
    // A reply shorter than two bytes leaves the request's command byte in place (code 1).
    uint8_t rep[4] = {SOCKS5_VERSION, SOCKS_CMD_CONNECT, 0, 0};
    r = send_all(nc, req.data(), req.size()) ? net_sock_read(nc, rep, 4) : -1;
    // rep[1] is the reply code, 0 for success. When the send fails, r is -1 and rep[1] keeps its
    // preset 1, so the error reads as a general server failure.
    if (r != 4 || rep[0] != SOCKS5_VERSION || rep[1] != 0) return socks5_fail(rep[1], errp);
    // After the 4-byte head comes the bound address, sized by rep[3]: 4 + 2 port bytes for IPv4,
    // 16 + 2 for IPv6, or a length byte, that many bytes and 2 for a name. It is read and dropped
    // so the tunnel starts clean; an unknown type reads nothing more and still succeeds.
    int32_t rest = 0;
    // 255 name bytes plus 2 port bytes, the longest bound address a one-byte length allows.
    uint8_t bound[SOCKS_FIELD_MAX + 2];
    if (rep[3] == SOCKS5_ATYP_IPV4) {
        rest = 4 + 2;
    } else if (rep[3] == SOCKS5_ATYP_IPV6) {
        rest = 16 + 2;
    } else if (rep[3] == SOCKS5_ATYP_NAME) {
        uint8_t l = 0;
        if (net_sock_read(nc, &l, 1) != 1) return socks5_fail(0, errp);
        rest = l + 2;
    }
    if (rest > 0 && net_sock_read(nc, bound, rest) != rest) return socks5_fail(0, errp);
    return 0;
}

// Connects straight to the proxy, then runs the handshake that matches the proxy type. On success
// it returns the connected socket as a tunnel to host:port; on any failure the socket is closed
// and nullptr is returned with errp filled.
os_socket proxy_tcp_connect(const char *host, int32_t port, const net_conn_opts *opts,
                            verr_info *errp) noexcept {
    log_verb(SOCK_PROXY_TAG, "==>\n");
    chk_assert(host && opts, nullptr);
    // The connect to the proxy itself goes direct, with the caller's limit and abort record.
    auto direct = std::make_unique<net_conn_opts>();
    direct->connect_timeout = opts->connect_timeout;
    direct->buf_size = opts->buf_size;
    direct->nowait = 0;
    direct->abort = opts->abort;
    const net_proxy *px = &opts->proxy;
    // User and password go into the handshake (a header, or fields the proxy may log as lines):
    // refused before anything is sent.
    if (strpbrk(px->user, "\r\n") || strpbrk(px->pwd, "\r\n")) {
        VERR_SET(errp, NET_ERR_PARAM, "proxy user or password holds CR or LF");
        return nullptr;
    }
    os_socket s = sock_tcp_connect(px->host, px->port, direct.get(), errp);
    if (!s) {
        log_dbg(SOCK_PROXY_TAG, "connect proxy server %s:%d failed\n", px->host, px->port);
        return nullptr;
    }
    log_dbg(SOCK_PROXY_TAG, "connect proxy ip=%s port=%d ok!\n", px->host, px->port);
    net_chan nc{};
    nc.obj = s;
    // The handshake's reads and writes are bounded by the connect timeout and honour the same
    // abort record as the connect.
    nc.io_timeout = opts->connect_timeout;
    nc.abort_rec = opts->abort;
    int r;
    switch (px->type) {
    case NET_PROXY_HTTP:
        r = proxy_http_init(&nc, host, port, px, errp);
        break;
    case NET_PROXY_SOCKS4:
        r = proxy_sock4_init(&nc, host, port, px, errp);
        break;
    case NET_PROXY_SOCKS5:
        r = proxy_sock5_init(&nc, host, port, px, errp);
        break;
    default:
        VERR_SET(errp, NET_ERR_FAIL, "Unsupported proxy type=%d", px->type);
        r = -1;
    }
    if (r != 0) {
        sock_close(s);
        return nullptr;
    }
    return s;
}
