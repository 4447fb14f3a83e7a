// Replies of the kernel's socket diagnostics built for tests: a description of one TCP socket
// (as a lookup or a dump sends it) and the end of a dump, each a whole netlink message.
#pragma once

#include <arpa/inet.h>
#include <cstddef>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <vector>

#include "common/netlink_reply.h"

#include "libpal/os/posix/sock_diag_msg.h"

namespace test_util {

// How a description writes its addresses: as the socket's family shows them.
enum class diag_form { v4, v4_mapped, v6 };

inline void diag_put(const sock_diag_end &e, diag_form form, __be32 out[4]) {
    auto *b = reinterpret_cast<uint8_t *>(out);
    memset(b, 0, 16);
    if (form == diag_form::v4_mapped) {
        b[10] = b[11] = 0xFF;
        memcpy(b + 12, e.addr, 4);
    } else {
        memcpy(b, e.addr, form == diag_form::v6 ? 16 : 4);
    }
}

// A description of the socket q names, as the kernel sends it for request seq: an answer to a
// lookup (SOCK_DIAG_BY_FAMILY) or a part of a dump (TCPDIAG_GETSOCK).
inline std::vector<uint8_t> diag_description(const sock_diag_query &q, diag_form form, uint32_t seq,
                                             uint32_t uid, uint32_t inode, uint8_t state,
                                             uint16_t type = SOCK_DIAG_BY_FAMILY) {
    nlmsghdr h{};
    h.nlmsg_len = sizeof h + sizeof(inet_diag_msg);
    h.nlmsg_type = type;
    h.nlmsg_seq = seq;
    inet_diag_msg m{};
    m.idiag_family = form == diag_form::v4 ? AF_INET : AF_INET6;
    m.idiag_state = state;
    m.id.idiag_sport = htons(q.local.port);
    m.id.idiag_dport = htons(q.remote.port);
    diag_put(q.local, form, m.id.idiag_src);
    diag_put(q.remote, form, m.id.idiag_dst);
    m.idiag_uid = uid;
    m.idiag_inode = inode;
    std::vector<uint8_t> out(h.nlmsg_len);
    memcpy(out.data(), &h, sizeof h);
    memcpy(out.data() + sizeof h, &m, sizeof m);
    return out;
}

// The end of the dump numbered seq, as the kernel sends it: its body the dump's status, 0 or the
// error that ended it (-EINTR, -ENOBUFS, ...).
inline std::vector<uint8_t> diag_done(uint32_t seq, int32_t status = 0) {
    nlmsghdr h{};
    h.nlmsg_len = sizeof h + sizeof status;
    h.nlmsg_type = NLMSG_DONE;
    h.nlmsg_flags = NLM_F_MULTI;
    h.nlmsg_seq = seq;
    std::vector<uint8_t> out(h.nlmsg_len);
    memcpy(out.data(), &h, sizeof h);
    memcpy(out.data() + sizeof h, &status, sizeof status);
    return out;
}

// The netlink message msg with flags added to its header's (NLM_F_DUMP_INTR: the kernel saw the
// table change while it walked it).
inline std::vector<uint8_t> diag_flagged(std::vector<uint8_t> msg, uint16_t flags) {
    nlmsghdr h;
    memcpy(&h, msg.data(), sizeof h);
    h.nlmsg_flags |= flags;
    memcpy(msg.data(), &h, sizeof h);
    return msg;
}

// The netlink message msg cut to len bytes, its header saying so.
inline std::vector<uint8_t> diag_cut(std::vector<uint8_t> msg, size_t len) {
    nlmsghdr h;
    memcpy(&h, msg.data(), sizeof h);
    h.nlmsg_len = (uint32_t)len;
    memcpy(msg.data(), &h, sizeof h);
    msg.resize(len);
    return msg;
}

// Where the pair's bytes lie in a description (offsets into the netlink message) as form writes
// them: each port's two bytes and each address's meaningful bytes (4 for an IPv4 socket, all 16
// for an IPv6 one, the IPv4-mapped prefix included).
inline std::vector<size_t> diag_pair_bytes(diag_form form) {
    const size_t id = sizeof(nlmsghdr) + offsetof(inet_diag_msg, id);
    std::vector<size_t> at;
    for (size_t port :
         {offsetof(inet_diag_sockid, idiag_sport), offsetof(inet_diag_sockid, idiag_dport)})
        for (size_t i = 0; i < sizeof(__be16); i++)
            at.push_back(id + port + i);
    const size_t addr_len = form == diag_form::v4 ? 4 : 16;
    for (size_t addr :
         {offsetof(inet_diag_sockid, idiag_src), offsetof(inet_diag_sockid, idiag_dst)})
        for (size_t i = 0; i < addr_len; i++)
            at.push_back(id + addr + i);
    return at;
}

// Whether the messages of buf[0..len) answering request seq hold a whole description (type
// type) of exactly q's pair, not listening, that says what o says: the reference a reader's
// found socket is checked against. Written apart from the reader, from the message layout.
inline bool diag_holds(const uint8_t *buf, size_t len, uint32_t seq, uint16_t type,
                       const sock_diag_query &q, const sock_diag_owner &o) {
    auto end_is = [](uint8_t family, const __be32 a[4], __be16 port, const sock_diag_end &e) {
        static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        const auto *b = reinterpret_cast<const uint8_t *>(a);
        if (ntohs(port) != e.port) return false;
        if (family == AF_INET) return !e.v6 && memcmp(b, e.addr, 4) == 0;
        if (family != AF_INET6) return false;
        if (memcmp(b, mapped, sizeof mapped) == 0) return !e.v6 && memcmp(b + 12, e.addr, 4) == 0;
        return e.v6 && memcmp(b, e.addr, 16) == 0;
    };
    for (size_t off = 0; len - off >= sizeof(nlmsghdr);) {
        nlmsghdr h;
        memcpy(&h, buf + off, sizeof h);
        if (h.nlmsg_len < sizeof h || h.nlmsg_len > len - off) return false;
        inet_diag_msg m;
        if (h.nlmsg_seq == seq && h.nlmsg_type == type && h.nlmsg_len - sizeof h >= sizeof m) {
            memcpy(&m, buf + off + sizeof h, sizeof m);
            if (m.idiag_state != TCP_LISTEN &&
                end_is(m.idiag_family, m.id.idiag_src, m.id.idiag_sport, q.local) &&
                end_is(m.idiag_family, m.id.idiag_dst, m.id.idiag_dport, q.remote) &&
                m.idiag_uid == o.uid && m.idiag_inode == o.inode && m.idiag_state == o.state)
                return true;
        }
        off += NLMSG_ALIGN(h.nlmsg_len);
        if (off > len) return false;
    }
    return false;
}

} // namespace test_util
