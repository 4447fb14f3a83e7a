// Route lookup messages for one address: the request names the destination (and the source and
// interface the answer must go by), and a reply reader that walks the netlink messages within
// the bytes received and believes a route only when it is the one to the very address asked for.

#include "libpal/os/posix/route_msg.h"

#include "libpal/os/posix/netlink_msg.h"

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

static_assert(sizeof(nlmsghdr) == 16, "netlink header");
static_assert(sizeof(rtmsg) == 12, "route message");
static_assert(sizeof(rtattr) == 4, "route attribute");

namespace {

constexpr size_t ROUTE_V4_LEN = 4, ROUTE_V6_LEN = 16;
constexpr uint8_t ROUTE_V4_BITS = 32, ROUTE_V6_BITS = 128;

size_t addr_len(const sock_diag_end &e) {
    return e.v6 ? ROUTE_V6_LEN : ROUTE_V4_LEN;
}

// Appends one attribute at *off; false when it does not fit.
bool put_attr(uint8_t *buf, size_t size, size_t *off, uint16_t type, const void *data, size_t len) {
    const size_t whole = RTA_SPACE(len);
    if (size - *off < whole) return false;
    rtattr a{};
    a.rta_len = (uint16_t)RTA_LENGTH(len);
    a.rta_type = type;
    memset(buf + *off, 0, whole);
    memcpy(buf + *off, &a, sizeof a);
    memcpy(buf + *off + RTA_LENGTH(0), data, len);
    *off += whole;
    return true;
}

// A route message: ROUTE_MSG_FOUND when it is the route to q's destination.
int32_t read_route(const uint8_t *body, size_t len, const route_query &q, route_answer *out) {
    if (len < sizeof(rtmsg)) return ROUTE_MSG_BAD;
    rtmsg m;
    memcpy(&m, body, sizeof m);
    const size_t want = addr_len(q.dst);
    if (m.rtm_family != (q.dst.v6 ? AF_INET6 : AF_INET) ||
        m.rtm_dst_len != (q.dst.v6 ? ROUTE_V6_BITS : ROUTE_V4_BITS))
        return ROUTE_MSG_BAD;
    bool dst_seen = false;
    uint32_t oif = 0;
    for (size_t off = NLMSG_ALIGN(sizeof m); off <= len && len - off >= sizeof(rtattr);) {
        rtattr a;
        memcpy(&a, body + off, sizeof a);
        if (a.rta_len < sizeof a || a.rta_len > len - off) return ROUTE_MSG_BAD;
        const uint8_t *data = body + off + RTA_LENGTH(0);
        const size_t data_len = a.rta_len - RTA_LENGTH(0);
        if (a.rta_type == RTA_DST) {
            if (data_len != want || memcmp(data, q.dst.addr, want) != 0) return ROUTE_MSG_BAD;
            dst_seen = true;
        } else if (a.rta_type == RTA_OIF) {
            if (data_len != sizeof oif) return ROUTE_MSG_BAD;
            memcpy(&oif, data, sizeof oif);
        }
        off += RTA_ALIGN((size_t)a.rta_len);
    }
    // A route that does not name its destination may be another one's.
    if (!dst_seen) return ROUTE_MSG_BAD;
    out->type = m.rtm_type;
    out->oif = oif;
    return ROUTE_MSG_FOUND;
}

} // namespace

size_t route_msg_request(const route_query *q, uint32_t seq, uint8_t *buf, size_t size) noexcept {
    if (!q || !buf || (q->has_src && q->src.v6 != q->dst.v6)) return 0;
    const size_t head = NLMSG_LENGTH(sizeof(rtmsg));
    if (size < head) return 0;
    memset(buf, 0, head);
    rtmsg m{};
    m.rtm_family = q->dst.v6 ? AF_INET6 : AF_INET;
    m.rtm_dst_len = q->dst.v6 ? ROUTE_V6_BITS : ROUTE_V4_BITS;
    m.rtm_src_len = q->has_src ? m.rtm_dst_len : 0;
    memcpy(buf + NLMSG_HDRLEN, &m, sizeof m);
    size_t off = NLMSG_ALIGN(head);
    if (size < off) return 0;
    memset(buf + head, 0, off - head);
    if (!put_attr(buf, size, &off, RTA_DST, q->dst.addr, addr_len(q->dst))) return 0;
    if (q->has_src && !put_attr(buf, size, &off, RTA_SRC, q->src.addr, addr_len(q->src))) return 0;
    if (q->oif && !put_attr(buf, size, &off, RTA_OIF, &q->oif, sizeof q->oif)) return 0;
    nlmsghdr h{};
    h.nlmsg_len = (uint32_t)off;
    h.nlmsg_type = RTM_GETROUTE;
    h.nlmsg_flags = NLM_F_REQUEST; // one route, not a dump of the tables
    h.nlmsg_seq = seq;
    memcpy(buf, &h, sizeof h);
    return off;
}

int32_t route_msg_reply(const uint8_t *buf, size_t len, uint32_t seq, const route_query *q,
                        route_answer *out) noexcept {
    if (!buf || !q || !out) return ROUTE_MSG_BAD;
    size_t off = 0;
    for (netlink_msg m{}; netlink_next_answer(buf, len, &off, seq, &m);) {
        switch (m.type) {
        case RTM_NEWROUTE:
            return read_route(m.body, m.body_len, *q, out);
        case NLMSG_ERROR: {
            int32_t err;
            if (!netlink_error_of(m, &err)) return ROUTE_MSG_BAD;
            // The kernel's words for "no route there" (an unreachable or prohibited one).
            return err == -ENETUNREACH || err == -EHOSTUNREACH || err == -EACCES ? ROUTE_MSG_NONE
                                                                                 : ROUTE_MSG_BAD;
        }
        default:
            break; // NLMSG_NOOP and the like say nothing of the route
        }
    }
    return ROUTE_MSG_BAD;
}
