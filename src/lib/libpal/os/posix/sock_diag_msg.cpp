// Socket diagnostics messages for one TCP socket: the lookup by exact address and port pair, the
// dump filtered to that pair, and reply readers that walk the netlink messages within the bytes
// received and believe a description only when it names the very pair asked for.

#include "libpal/os/posix/sock_diag_msg.h"

#include "libpal/os/posix/netlink_msg.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

static_assert(sizeof(nlmsghdr) == 16, "netlink header");
static_assert(sizeof(inet_diag_sockid) == 48, "socket id");
static_assert(sizeof(inet_diag_req_v2) == 56, "request for one socket");
static_assert(sizeof(inet_diag_msg) == 72, "socket description");
static_assert(sizeof(nlmsgerr) >= sizeof(int32_t) + sizeof(nlmsghdr), "error message");
static_assert(SOCK_DIAG_REQUEST_SIZE == sizeof(nlmsghdr) + sizeof(inet_diag_req_v2),
              "request size");
static_assert(sizeof(inet_diag_req) == 60, "dump request");
static_assert(sizeof(inet_diag_bc_op) == 4 && sizeof(inet_diag_hostcond) == 8, "filter op");

namespace {

constexpr size_t V4_LEN = 4, V6_LEN = 16;
constexpr uint8_t MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
// Every state: the socket is asked for wherever it is in its life (established, closing, in
// time-wait), so that a closed peer is seen as such rather than as missing.
constexpr uint32_t ALL_STATES = UINT32_MAX;

void put_addr(const sock_diag_end &e, __be32 out[4]) {
    memset(out, 0, V6_LEN);
    memcpy(out, e.addr, e.v6 ? V6_LEN : V4_LEN);
}

// An address of a reply in the form the query uses.
bool get_end(uint8_t family, const __be32 in[4], __be16 port, sock_diag_end *e) {
    *e = {};
    e->port = ntohs(port);
    const auto *b = reinterpret_cast<const uint8_t *>(in);
    if (family == AF_INET) {
        memcpy(e->addr, b, V4_LEN);
        return true;
    }
    if (family != AF_INET6) return false;
    if (memcmp(b, MAPPED_PREFIX, sizeof MAPPED_PREFIX) == 0) {
        memcpy(e->addr, b + sizeof MAPPED_PREFIX, V4_LEN);
        return true;
    }
    e->v6 = true;
    memcpy(e->addr, b, V6_LEN);
    return true;
}

bool same_end(const sock_diag_end &a, const sock_diag_end &b) {
    return a.v6 == b.v6 && a.port == b.port && memcmp(a.addr, b.addr, a.v6 ? V6_LEN : V4_LEN) == 0;
}

// Appends to buf at *off the filter op that holds when a socket's own end (code
// INET_DIAG_BC_S_COND) or remote end (INET_DIAG_BC_D_COND) is exactly e; rest is the length of
// the filter from this op to its end, which a failed op jumps past (the socket is left out).
void put_end_cond(uint8_t code, const sock_diag_end &e, size_t rest, uint8_t *buf, size_t *off) {
    const size_t addr_len = e.v6 ? V6_LEN : V4_LEN;
    inet_diag_bc_op op{};
    op.code = code;
    op.yes = (uint8_t)(sizeof op + sizeof(inet_diag_hostcond) + addr_len);
    op.no = (uint16_t)(rest + sizeof op);
    inet_diag_hostcond c{};
    c.family = e.v6 ? AF_INET6 : AF_INET;
    c.prefix_len = (uint8_t)(addr_len * 8);
    c.port = e.port;
    memcpy(buf + *off, &op, sizeof op);
    memcpy(buf + *off + sizeof op, &c, sizeof c);
    memcpy(buf + *off + sizeof op + sizeof c, e.addr, addr_len);
    *off += op.yes;
}

// A description of one socket: SOCK_DIAG_FOUND when it is the one asked for, SOCK_DIAG_NONE when
// it is another, SOCK_DIAG_BAD when it is cut short or of an unknown family.
int32_t read_description(const uint8_t *body, size_t len, const sock_diag_query &q,
                         sock_diag_owner *out) {
    if (len < sizeof(inet_diag_msg)) return SOCK_DIAG_BAD;
    inet_diag_msg m;
    memcpy(&m, body, sizeof m);
    sock_diag_end local, remote;
    if (!get_end(m.idiag_family, m.id.idiag_src, m.id.idiag_sport, &local) ||
        !get_end(m.idiag_family, m.id.idiag_dst, m.id.idiag_dport, &remote))
        return SOCK_DIAG_BAD;
    if (q.listener) {
        if (m.idiag_state != TCP_LISTEN || local.port != q.local.port) return SOCK_DIAG_NONE;
    } else if (m.idiag_state == TCP_LISTEN || !same_end(local, q.local) ||
               !same_end(remote, q.remote)) {
        // The kernel may answer a pair it has no connection for with a listener on the local end.
        return SOCK_DIAG_NONE;
    }
    out->uid = m.idiag_uid;
    out->inode = m.idiag_inode;
    out->state = m.idiag_state;
    return SOCK_DIAG_FOUND;
}

} // namespace

size_t sock_diag_request(const sock_diag_query *q, uint32_t seq, uint8_t *buf,
                         size_t size) noexcept {
    if (!q || !buf || size < SOCK_DIAG_REQUEST_SIZE ||
        (!q->listener && q->local.v6 != q->remote.v6))
        return 0;
    nlmsghdr h{};
    h.nlmsg_len = (uint32_t)SOCK_DIAG_REQUEST_SIZE;
    h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    h.nlmsg_flags = NLM_F_REQUEST; // one socket, not a dump of the table
    h.nlmsg_seq = seq;
    inet_diag_req_v2 r{};
    r.sdiag_family = q->local.v6 ? AF_INET6 : AF_INET;
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_states = ALL_STATES;
    r.id.idiag_sport = htons(q->local.port);
    put_addr(q->local, r.id.idiag_src);
    // A listener is looked up as a new connection's first packet would be: from no address.
    if (q->listener)
        memset(r.id.idiag_dst, 0, sizeof r.id.idiag_dst);
    else
        put_addr(q->remote, r.id.idiag_dst);
    r.id.idiag_dport = q->listener ? 0 : htons(q->remote.port);
    r.id.idiag_if = q->ifindex;
    r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    memcpy(buf, &h, sizeof h);
    memcpy(buf + sizeof h, &r, sizeof r);
    return SOCK_DIAG_REQUEST_SIZE;
}

int32_t sock_diag_reply(const uint8_t *buf, size_t len, uint32_t seq, const sock_diag_query *q,
                        sock_diag_owner *out) noexcept {
    if (!buf || !q || !out) return SOCK_DIAG_BAD;
    size_t off = 0;
    for (netlink_msg m{}; netlink_next_answer(buf, len, &off, seq, &m);) {
        switch (m.type) {
        case SOCK_DIAG_BY_FAMILY:
            // The one socket asked for, or no usable answer.
            return read_description(m.body, m.body_len, *q, out) == SOCK_DIAG_FOUND
                       ? SOCK_DIAG_FOUND
                       : SOCK_DIAG_BAD;
        case NLMSG_ERROR: {
            int32_t err;
            if (!netlink_error_of(m, &err)) return SOCK_DIAG_BAD;
            return err == -ENOENT ? SOCK_DIAG_NONE : SOCK_DIAG_BAD;
        }
        case NLMSG_DONE:
            return SOCK_DIAG_NONE;
        default:
            break; // NLMSG_NOOP and the like say nothing of the socket
        }
    }
    return SOCK_DIAG_BAD;
}

size_t sock_diag_dump_request(const sock_diag_query *q, uint32_t seq, uint8_t *buf,
                              size_t size) noexcept {
    if (!q || !buf || q->listener || q->local.v6 != q->remote.v6) return 0;
    const size_t cond =
        sizeof(inet_diag_bc_op) + sizeof(inet_diag_hostcond) + (q->local.v6 ? V6_LEN : V4_LEN);
    const size_t filter = 2 * cond;
    const size_t total = NLMSG_LENGTH(sizeof(inet_diag_req)) + NLA_HDRLEN + filter;
    if (size < total || total > SOCK_DIAG_DUMP_REQUEST_MAX) return 0;
    memset(buf, 0, total);
    nlmsghdr h{};
    h.nlmsg_len = (uint32_t)total;
    // The older request of this family dumps the sockets of both address families at once,
    // where SOCK_DIAG_BY_FAMILY takes one: an IPv4 connection's other end may be either.
    h.nlmsg_type = TCPDIAG_GETSOCK;
    h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    h.nlmsg_seq = seq;
    inet_diag_req r{};
    r.idiag_family = q->local.v6 ? AF_INET6 : AF_INET;
    r.idiag_states = ALL_STATES & ~(1u << TCP_LISTEN);
    // The ports narrow the walk before the filter runs.
    r.id.idiag_sport = htons(q->local.port);
    r.id.idiag_dport = htons(q->remote.port);
    r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    nlattr a{};
    a.nla_len = (uint16_t)(NLA_HDRLEN + filter);
    a.nla_type = INET_DIAG_REQ_BYTECODE;
    size_t off = 0;
    memcpy(buf + off, &h, sizeof h);
    off += NLMSG_HDRLEN;
    memcpy(buf + off, &r, sizeof r);
    off += NLMSG_ALIGN(sizeof r);
    memcpy(buf + off, &a, sizeof a);
    off += NLA_HDRLEN;
    put_end_cond(INET_DIAG_BC_S_COND, q->local, filter, buf, &off);
    put_end_cond(INET_DIAG_BC_D_COND, q->remote, cond, buf, &off);
    return total;
}

int32_t sock_diag_dump_reply(const uint8_t *buf, size_t len, uint32_t seq, const sock_diag_query *q,
                             sock_diag_dump *d) noexcept {
    if (!buf || !q || !d || q->listener) return SOCK_DIAG_BAD;
    size_t off = 0;
    for (netlink_msg m{}; netlink_next_answer(buf, len, &off, seq, &m);) {
        // The table changed while it was walked: a socket may have been passed over.
        if (m.flags & NLM_F_DUMP_INTR) return SOCK_DIAG_BAD;
        switch (m.type) {
        case TCPDIAG_GETSOCK: {
            sock_diag_owner o{};
            const int32_t r = read_description(m.body, m.body_len, *q, &o);
            if (r == SOCK_DIAG_BAD) return r;
            if (r != SOCK_DIAG_FOUND) break;
            if (d->matches++ == 0) d->owner = o;
            break;
        }
        case NLMSG_ERROR:
            return SOCK_DIAG_BAD;
        case NLMSG_DONE: {
            // The end carries the dump's status: one that failed (-EINTR, -ENOBUFS, -ENOMEM)
            // may have left the socket out, and an end too short to say is no end.
            int32_t status;
            if (!netlink_error_of(m, &status) || status != 0 || d->matches > 1)
                return SOCK_DIAG_BAD;
            return d->matches == 1 ? SOCK_DIAG_FOUND : SOCK_DIAG_NONE;
        }
        default:
            break; // NLMSG_NOOP and the like say nothing of the socket
        }
    }
    // The walk stops early only at a message cut off by the datagram's end: no answer.
    return len > 0 && off >= len ? SOCK_DIAG_MORE : SOCK_DIAG_BAD;
}
