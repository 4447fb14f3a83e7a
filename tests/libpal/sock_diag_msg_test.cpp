// The socket diagnostics requests for one TCP socket (a lookup, a filtered dump of the table) and
// the reading of replies: a description is believed only for the very pair asked for, the
// kernel's "no such socket" is told apart from every other answer, and the result is left alone
// unless the socket is found. The real kernel's answers are met in os_socket_test.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <vector>

#include "common/sock_diag_reply.h"
#include "libpal/os/posix/sock_diag_msg.h"

using namespace test_util;

namespace {

// Every request is built with SEQ and every reply is read against it. Messages carrying SEQ + 1
// belong to some other request.
constexpr uint32_t SEQ = 7;

sock_diag_query v4_pair() {
    sock_diag_query q{};
    const uint8_t lo[4] = {127, 0, 0, 1};
    memcpy(q.local.addr, lo, 4);
    memcpy(q.remote.addr, lo, 4);
    q.local.port = 40000;
    q.remote.port = 6781;
    return q;
}

// Both ends are ::1, with a remote port of 6780 that differs from the IPv4 pair's.
sock_diag_query v6_pair() {
    sock_diag_query q{};
    q.local.v6 = q.remote.v6 = true;
    q.local.addr[15] = q.remote.addr[15] = 1; // ::1
    q.local.port = 40000;
    q.remote.port = 6780;
    return q;
}

// Joins two netlink messages into one datagram. The first argument is taken by value, so the
// result is a new buffer.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The request must be exactly SOCK_DIAG_REQUEST_SIZE even when 8 spare bytes are offered.
TEST(sock_diag_msg, request_names_the_pair_exactly) {
    for (const sock_diag_query &q : {v4_pair(), v6_pair()}) {
        uint8_t buf[SOCK_DIAG_REQUEST_SIZE + 8];
        ASSERT_EQ(sock_diag_request(&q, SEQ, buf, sizeof buf), SOCK_DIAG_REQUEST_SIZE);
        nlmsghdr h;
        inet_diag_req_v2 r;
        memcpy(&h, buf, sizeof h);
        memcpy(&r, buf + sizeof h, sizeof r);
        EXPECT_EQ(h.nlmsg_len, SOCK_DIAG_REQUEST_SIZE);
        EXPECT_EQ(h.nlmsg_type, SOCK_DIAG_BY_FAMILY);
        EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST); // one socket, no dump of the table
        EXPECT_EQ(h.nlmsg_seq, SEQ);
        EXPECT_EQ(r.sdiag_family, q.local.v6 ? AF_INET6 : AF_INET);
        EXPECT_EQ(r.sdiag_protocol, IPPROTO_TCP);
        // The socket id holds ports in network byte order, hence ntohs. sport is the local end and
        // dport the remote end.
        EXPECT_EQ(ntohs(r.id.idiag_sport), 40000);
        EXPECT_EQ(ntohs(r.id.idiag_dport), q.remote.port);
        EXPECT_EQ(memcmp(r.id.idiag_src, q.local.addr, q.local.v6 ? 16 : 4), 0);
        // Both cookie halves are INET_DIAG_NOCOOKIE, so the lookup is by addresses and ports alone
        // and not tied to one socket's cookie.
        EXPECT_EQ(r.id.idiag_cookie[0], INET_DIAG_NOCOOKIE);
        EXPECT_EQ(r.id.idiag_cookie[1], INET_DIAG_NOCOOKIE);
        // A buffer one byte short yields 0 rather than a partial request.
        EXPECT_EQ(sock_diag_request(&q, SEQ, buf, SOCK_DIAG_REQUEST_SIZE - 1), 0u);
    }
    // One request carries one family, so a pair whose ends differ in family cannot be asked for
    // and gives 0.
    sock_diag_query mixed = v4_pair();
    mixed.remote.v6 = true;
    uint8_t buf[SOCK_DIAG_REQUEST_SIZE];
    EXPECT_EQ(sock_diag_request(&mixed, SEQ, buf, sizeof buf), 0u);
}

// A listener is asked for as a new connection's first packet finds it: its address and port as
// the local end, no remote end.
TEST(sock_diag_msg, request_for_a_listener) {
    // For a listener, only the local end is sent. Both dport and idiag_dst must stay zero.
    sock_diag_query q = v4_pair();
    q.listener = true;
    uint8_t buf[SOCK_DIAG_REQUEST_SIZE];
    ASSERT_EQ(sock_diag_request(&q, SEQ, buf, sizeof buf), SOCK_DIAG_REQUEST_SIZE);
    inet_diag_req_v2 r;
    memcpy(&r, buf + sizeof(nlmsghdr), sizeof r);
    EXPECT_EQ(ntohs(r.id.idiag_sport), 40000);
    EXPECT_EQ(memcmp(r.id.idiag_src, q.local.addr, 4), 0);
    EXPECT_EQ(r.id.idiag_dport, 0);
    const uint8_t zero[16] = {};
    EXPECT_EQ(memcmp(r.id.idiag_dst, zero, sizeof zero), 0);
}

// Each case is read into an owner pre-filled with 0x5a bytes. A write on any outcome other than
// found therefore shows up as a changed byte.
TEST(sock_diag_msg, replies) {
    const sock_diag_query q4 = v4_pair(), q6 = v6_pair();
    sock_diag_query other_port = q4;
    other_port.remote.port++;
    sock_diag_query other_addr = q4;
    other_addr.local.addr[3] = 2;
    std::vector<uint8_t> described = diag_description(q4, diag_form::v4, SEQ, 1000, 77, 1);
    // A header-only NLMSG_NOOP with our sequence number. The reader must step over it to reach the
    // description behind it.
    std::vector<uint8_t> noop(sizeof(nlmsghdr));
    nlmsghdr nh{};
    nh.nlmsg_len = sizeof nh;
    nh.nlmsg_type = NLMSG_NOOP;
    nh.nlmsg_seq = SEQ;
    memcpy(noop.data(), &nh, sizeof nh);
    std::vector<uint8_t> cut = described;
    cut.resize(cut.size() - 1);
    // A listener query, and the kernel's answer: the listener on every address of the port.
    sock_diag_query listener = q4;
    listener.listener = true;
    // The kernel describes a listener bound to every address with a zero local address and an
    // empty remote end. wildcard6 is the same for an IPv6 listener, which must also answer an IPv4
    // query.
    sock_diag_query wildcard = q4;
    memset(wildcard.local.addr, 0, sizeof wildcard.local.addr);
    wildcard.remote = {};
    sock_diag_query wildcard6 = wildcard;
    wildcard6.local.v6 = wildcard6.remote.v6 = true;
    sock_diag_query listener_other_port = listener;
    listener_other_port.local.port++;
    // Rewrites the first header's nlmsg_len to 4 bytes less than a header plus an inet_diag_msg.
    // The declared length can then no longer hold a description, though every byte is present.
    std::vector<uint8_t> short_len = described;
    uint32_t too_short = sizeof(nlmsghdr) + sizeof(inet_diag_msg) - 4;
    memcpy(short_len.data(), &too_short, sizeof too_short);
    // uid and inode are only checked on SOCK_DIAG_FOUND. A description for SEQ + 1 ahead of ours
    // is skipped. An error for SEQ + 1 with nothing after it leaves no answer and gives BAD.
    // ENOENT alone means none, and any other errno is BAD.
    const struct {
        const char *name;
        const sock_diag_query &q;
        std::vector<uint8_t> reply;
        int32_t result;
        uint32_t uid, inode;
    } cases[] = {
        {"v4", q4, described, SOCK_DIAG_FOUND, 1000, 77},
        {"v4 held by none", q4, diag_description(q4, diag_form::v4, SEQ, 0, 0, 5), SOCK_DIAG_FOUND,
         0, 0},
        {"v4 from an IPv6 socket", q4, diag_description(q4, diag_form::v4_mapped, SEQ, 5, 6, 4),
         SOCK_DIAG_FOUND, 5, 6},
        {"v6", q6, diag_description(q6, diag_form::v6, SEQ, 9, 8, 1), SOCK_DIAG_FOUND, 9, 8},
        {"after a no-op", q4, cat(noop, described), SOCK_DIAG_FOUND, 1000, 77},
        {"after another request's answer", q4,
         cat(diag_description(q4, diag_form::v4, SEQ + 1, 0, 5, 1), described), SOCK_DIAG_FOUND,
         1000, 77},
        {"no such socket", q4, netlink_error(SEQ, -ENOENT), SOCK_DIAG_NONE, 0, 0},
        {"refused", q4, netlink_error(SEQ, -EPERM), SOCK_DIAG_BAD, 0, 0},
        {"another request's error", q4, netlink_error(SEQ + 1, -ENOENT), SOCK_DIAG_BAD, 0, 0},
        {"a listener", q4, diag_description(q4, diag_form::v4, SEQ, 0, 5, TCP_LISTEN),
         SOCK_DIAG_BAD, 0, 0},
        {"another port", other_port, described, SOCK_DIAG_BAD, 0, 0},
        {"another address", other_addr, described, SOCK_DIAG_BAD, 0, 0},
        {"IPv6 asked, IPv4 told", q6, diag_description(q4, diag_form::v4, SEQ, 0, 5, 1),
         SOCK_DIAG_BAD, 0, 0},
        {"listener asked, listener told", listener,
         diag_description(wildcard, diag_form::v4, SEQ, 7, 9, TCP_LISTEN), SOCK_DIAG_FOUND, 7, 9},
        {"listener asked, dual-stack listener told", listener,
         diag_description(wildcard6, diag_form::v6, SEQ, 7, 9, TCP_LISTEN), SOCK_DIAG_FOUND, 7, 9},
        {"listener asked, connection told", listener, described, SOCK_DIAG_BAD, 0, 0},
        {"listener of another port", listener_other_port,
         diag_description(wildcard, diag_form::v4, SEQ, 7, 9, TCP_LISTEN), SOCK_DIAG_BAD, 0, 0},
        {"cut", q4, cut, SOCK_DIAG_BAD, 0, 0},
        {"too short a description", q4, short_len, SOCK_DIAG_BAD, 0, 0},
        {"empty", q4, {}, SOCK_DIAG_BAD, 0, 0},
    };
    // Every case gets a fresh owner, and before holds its 0x5a image for the untouched check.
    for (const auto &c : cases) {
        sock_diag_owner o;
        memset(&o, 0x5a, sizeof o);
        const sock_diag_owner before = o;
        EXPECT_EQ(sock_diag_reply(c.reply.data(), c.reply.size(), SEQ, &c.q, &o), c.result)
            << c.name;
        if (c.result == SOCK_DIAG_FOUND) {
            EXPECT_EQ(o.uid, c.uid) << c.name;
            EXPECT_EQ(o.inode, c.inode) << c.name;
        } else {
            // Compared bytewise, so even padding must be unchanged.
            EXPECT_EQ(memcmp(&o, &before, sizeof o), 0) << c.name;
        }
    }
}

// The dump's request: both families at once, every state but listening, the ports in the socket
// id, and a filter of two ops that holds only for the socket's own end and its remote end exactly
// (each op's "no" jumps past the filter's end, which leaves the socket out).
TEST(sock_diag_msg, dump_request_filters_the_table_to_the_pair) {
    // Each op is followed by a hostcond and the raw address. With the kernel's 4-byte op and
    // 8-byte hostcond, cond is 16 for IPv4 and 28 for IPv6. The IPv4 filter is therefore 32 bytes.
    for (const sock_diag_query &q : {v4_pair(), v6_pair()}) {
        SCOPED_TRACE(q.local.v6 ? "v6" : "v4");
        const size_t addr_len = q.local.v6 ? 16 : 4;
        const size_t cond = sizeof(inet_diag_bc_op) + sizeof(inet_diag_hostcond) + addr_len;
        uint8_t buf[SOCK_DIAG_DUMP_REQUEST_MAX];
        const size_t n = sock_diag_dump_request(&q, SEQ, buf, sizeof buf);
        ASSERT_EQ(n, NLMSG_LENGTH(sizeof(inet_diag_req)) + NLA_HDRLEN + 2 * cond);
        nlmsghdr h;
        inet_diag_req r;
        nlattr a;
        memcpy(&h, buf, sizeof h);
        memcpy(&r, buf + NLMSG_HDRLEN, sizeof r);
        memcpy(&a, buf + NLMSG_LENGTH(sizeof r), sizeof a);
        EXPECT_EQ(h.nlmsg_len, n);
        // The dump uses the older inet_diag_req under TCPDIAG_GETSOCK, not the v2 request of the
        // lookup.
        EXPECT_EQ(h.nlmsg_type, TCPDIAG_GETSOCK);
        EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
        EXPECT_EQ(h.nlmsg_seq, SEQ);
        // The state mask leaves out listeners but keeps established, closing and time-wait
        // sockets, so a pair is still found while it winds down.
        EXPECT_EQ(r.idiag_states & (1u << TCP_LISTEN), 0u);
        for (int st : {TCP_ESTABLISHED, TCP_FIN_WAIT2, TCP_TIME_WAIT, TCP_CLOSE_WAIT})
            EXPECT_NE(r.idiag_states & (1u << st), 0u) << st;
        EXPECT_EQ(ntohs(r.id.idiag_sport), q.local.port);
        EXPECT_EQ(ntohs(r.id.idiag_dport), q.remote.port);
        EXPECT_EQ(a.nla_type, INET_DIAG_REQ_BYTECODE);
        EXPECT_EQ(a.nla_len, NLA_HDRLEN + 2 * cond);
        // f walks the bytecode. Each op's yes is cond, which moves to the next op. Its no is the
        // bytes left plus the op header: for IPv4 the first op's no is 32 + 4 = 36, past the
        // 32-byte filter.
        const uint8_t *f = buf + NLMSG_LENGTH(sizeof r) + NLA_HDRLEN;
        const struct {
            uint8_t code;
            const sock_diag_end &e;
            size_t rest;
        } ops[] = {{INET_DIAG_BC_S_COND, q.local, 2 * cond}, {INET_DIAG_BC_D_COND, q.remote, cond}};
        for (const auto &o : ops) {
            inet_diag_bc_op op;
            inet_diag_hostcond c;
            memcpy(&op, f, sizeof op);
            memcpy(&c, f + sizeof op, sizeof c);
            EXPECT_EQ(op.code, o.code);
            EXPECT_EQ(op.yes, cond);
            EXPECT_EQ(op.no, o.rest + sizeof op);
            EXPECT_EQ(c.family, q.local.v6 ? AF_INET6 : AF_INET);
            EXPECT_EQ(c.prefix_len, addr_len * 8);
            // The hostcond port is compared without ntohs: here the port is in host order, unlike
            // the socket id's ports.
            EXPECT_EQ(c.port, o.e.port);
            EXPECT_EQ(memcmp(f + sizeof op + sizeof c, o.e.addr, addr_len), 0);
            f += cond;
        }
        // One byte short of the full dump request yields 0.
        EXPECT_EQ(sock_diag_dump_request(&q, SEQ, buf, n - 1), 0u);
    }
    uint8_t buf[SOCK_DIAG_DUMP_REQUEST_MAX];
    sock_diag_query mixed = v4_pair();
    // The dump is refused for mixed families, for a listener query and for a null query. All three
    // return 0.
    mixed.remote = v6_pair().remote;
    EXPECT_EQ(sock_diag_dump_request(&mixed, SEQ, buf, sizeof buf), 0u);
    sock_diag_query listener = v4_pair();
    listener.listener = true;
    EXPECT_EQ(sock_diag_dump_request(&listener, SEQ, buf, sizeof buf), 0u);
    EXPECT_EQ(sock_diag_dump_request(nullptr, SEQ, buf, sizeof buf), 0u);
}

// A dump's reply read datagram after datagram: the socket is found only once the dump has ended
// with exactly one description of the pair; other pairs, listeners and other requests' messages
// are passed over; an error, a cut message or two sockets with the pair is no answer.
TEST(sock_diag_msg, dump_replies) {
    // Replies are read by datagram into a sock_diag_dump that carries state between calls. Each
    // case starts from a zeroed one.
    const sock_diag_query q4 = v4_pair(), q6 = v6_pair();
    sock_diag_query other = q4;
    other.local.port++;
    // These descriptions carry TCPDIAG_GETSOCK, the dump's message type. A plain diag_description
    // of the lookup's type is passed over, as the "a lookup's answer" case shows.
    auto desc = [](const sock_diag_query &q, diag_form form, uint32_t uid, uint32_t inode,
                   uint8_t state, uint32_t seq = SEQ) {
        return diag_description(q, form, seq, uid, inode, state, TCPDIAG_GETSOCK);
    };
    const std::vector<uint8_t> mine = desc(q4, diag_form::v4, 1000, 77, TCP_ESTABLISHED),
                               done = diag_done(SEQ);
    std::vector<uint8_t> cut = mine;
    cut.resize(cut.size() - 1);
    // A mismatched family here gives NONE, not BAD as in the lookup, because other dump entries
    // are skipped. Any NLM_F_DUMP_INTR flag, even on another pair's description, makes the whole
    // answer BAD.
    const struct {
        const char *name;
        const sock_diag_query &q;
        std::vector<std::vector<uint8_t>> datagrams;
        int32_t result; // of the last datagram; the ones before it say SOCK_DIAG_MORE
        uint32_t uid, inode;
    } cases[] = {
        {"v4", q4, {cat(mine, done)}, SOCK_DIAG_FOUND, 1000, 77},
        {"v4, the end apart", q4, {mine, done}, SOCK_DIAG_FOUND, 1000, 77},
        {"v4 from an IPv6 socket",
         q4,
         {cat(desc(q4, diag_form::v4_mapped, 5, 6, TCP_FIN_WAIT2), done)},
         SOCK_DIAG_FOUND,
         5,
         6},
        {"in time-wait",
         q4,
         {cat(desc(q4, diag_form::v4, 0, 0, TCP_TIME_WAIT), done)},
         SOCK_DIAG_FOUND,
         0,
         0},
        {"v6", q6, {desc(q6, diag_form::v6, 9, 8, TCP_ESTABLISHED), done}, SOCK_DIAG_FOUND, 9, 8},
        {"none", q4, {done}, SOCK_DIAG_NONE, 0, 0},
        {"another pair",
         q4,
         {cat(desc(other, diag_form::v4, 1, 2, TCP_ESTABLISHED), done)},
         SOCK_DIAG_NONE,
         0,
         0},
        {"a listener",
         q4,
         {cat(desc(q4, diag_form::v4, 1, 2, TCP_LISTEN), done)},
         SOCK_DIAG_NONE,
         0,
         0},
        {"another request's",
         q4,
         {cat(desc(q4, diag_form::v4, 1, 2, TCP_ESTABLISHED, SEQ + 1), done)},
         SOCK_DIAG_NONE,
         0,
         0},
        {"a lookup's answer",
         q4,
         {cat(diag_description(q4, diag_form::v4, SEQ, 1, 2, TCP_ESTABLISHED), done)},
         SOCK_DIAG_NONE,
         0,
         0},
        {"two sockets with the pair",
         q4,
         {mine, cat(desc(q4, diag_form::v4, 0, 3, TCP_ESTABLISHED), done)},
         SOCK_DIAG_BAD,
         0,
         0},
        {"an error", q4, {mine, netlink_error(SEQ, -ENOENT)}, SOCK_DIAG_BAD, 0, 0},
        // A dump that failed or was interrupted may have passed over the socket.
        {"ended by EINTR", q4, {diag_done(SEQ, -EINTR)}, SOCK_DIAG_BAD, 0, 0},
        {"ended by ENOBUFS", q4, {mine, diag_done(SEQ, -ENOBUFS)}, SOCK_DIAG_BAD, 0, 0},
        {"ended by ENOMEM", q4, {cat(mine, diag_done(SEQ, -ENOMEM))}, SOCK_DIAG_BAD, 0, 0},
        {"end marked interrupted",
         q4,
         {diag_flagged(diag_done(SEQ), NLM_F_DUMP_INTR)},
         SOCK_DIAG_BAD,
         0,
         0},
        {"description marked interrupted",
         q4,
         {cat(diag_flagged(desc(other, diag_form::v4, 1, 2, TCP_ESTABLISHED), NLM_F_DUMP_INTR),
              done)},
         SOCK_DIAG_BAD,
         0,
         0},
        {"end too short to say", q4, {diag_cut(done, sizeof(nlmsghdr))}, SOCK_DIAG_BAD, 0, 0},
        {"cut", q4, {cut}, SOCK_DIAG_BAD, 0, 0},
        {"empty", q4, {{}}, SOCK_DIAG_BAD, 0, 0},
        {"IPv6 asked, IPv4 told", q6, {cat(mine, done)}, SOCK_DIAG_NONE, 0, 0},
    };
    // Datagrams are fed in order. r starts as SOCK_DIAG_MORE, and only the last call's result is
    // compared to the expected one.
    for (const auto &c : cases) {
        sock_diag_dump d{};
        int32_t r = SOCK_DIAG_MORE;
        for (size_t i = 0; i < c.datagrams.size(); i++) {
            r = sock_diag_dump_reply(c.datagrams[i].data(), c.datagrams[i].size(), SEQ, &c.q, &d);
            if (i + 1 < c.datagrams.size()) {
                EXPECT_EQ(r, SOCK_DIAG_MORE) << c.name << " " << i;
            }
        }
        EXPECT_EQ(r, c.result) << c.name;
        // The owner is only checked when found. Other outcomes make no claim about d.
        if (r == SOCK_DIAG_FOUND) {
            EXPECT_EQ(d.owner.uid, c.uid) << c.name;
            EXPECT_EQ(d.owner.inode, c.inode) << c.name;
        }
    }
}

} // namespace
