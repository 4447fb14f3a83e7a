// The route lookup request for one address and the reading of replies: a route is believed only
// when it is the one to the very address asked for, the kernel's "no route" is told apart from
// every other answer, and the result is left alone unless a route is found. The real kernel's
// answers are met in os_socket_test (peers on this host and on another one).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <vector>

#include "common/route_reply.h"
#include "libpal/os/posix/route_msg.h"

using namespace test_util;

namespace {

constexpr uint32_t ROUTE_SEQ = 9;

route_query v4_route() {
    route_query q{};
    const uint8_t dst[4] = {198, 18, 56, 2}, src[4] = {198, 18, 56, 1};
    memcpy(q.dst.addr, dst, 4);
    memcpy(q.src.addr, src, 4);
    q.has_src = true;
    return q;
}

route_query v6_route() {
    route_query q{};
    q.dst.v6 = q.src.v6 = true;
    q.dst.addr[0] = q.src.addr[0] = 0xfe;
    q.dst.addr[1] = q.src.addr[1] = 0x80;
    q.dst.addr[15] = 0xb;
    q.src.addr[15] = 0xa;
    q.has_src = true;
    q.oif = 7;
    return q;
}

// The attributes of a request, by type.
std::vector<std::vector<uint8_t>> request_attrs(const uint8_t *buf, size_t len) {
    std::vector<std::vector<uint8_t>> out(RTA_MAX + 1);
    for (size_t off = NLMSG_ALIGN(NLMSG_LENGTH(sizeof(rtmsg))); off + sizeof(rtattr) <= len;) {
        rtattr a;
        memcpy(&a, buf + off, sizeof a);
        if (a.rta_len < sizeof a || off + a.rta_len > len) break;
        if (a.rta_type <= RTA_MAX)
            out[a.rta_type].assign(buf + off + RTA_LENGTH(0), buf + off + a.rta_len);
        off += RTA_ALIGN(a.rta_len);
    }
    return out;
}

TEST(route_msg, request_names_the_address_its_source_and_interface) {
    for (const route_query &q : {v4_route(), v6_route()}) {
        uint8_t buf[ROUTE_MSG_REQUEST_MAX];
        const size_t n = route_msg_request(&q, ROUTE_SEQ, buf, sizeof buf);
        ASSERT_GT(n, NLMSG_LENGTH(sizeof(rtmsg)));
        nlmsghdr h;
        rtmsg m;
        memcpy(&h, buf, sizeof h);
        memcpy(&m, buf + NLMSG_HDRLEN, sizeof m);
        EXPECT_EQ(h.nlmsg_len, n);
        EXPECT_EQ(h.nlmsg_type, RTM_GETROUTE);
        EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST); // one route, no dump of the tables
        EXPECT_EQ(h.nlmsg_seq, ROUTE_SEQ);
        EXPECT_EQ(m.rtm_family, q.dst.v6 ? AF_INET6 : AF_INET);
        EXPECT_EQ(m.rtm_dst_len, q.dst.v6 ? 128 : 32);
        const size_t len = q.dst.v6 ? 16 : 4;
        auto a = request_attrs(buf, n);
        EXPECT_EQ(a[RTA_DST], std::vector<uint8_t>(q.dst.addr, q.dst.addr + len));
        EXPECT_EQ(a[RTA_SRC], std::vector<uint8_t>(q.src.addr, q.src.addr + len));
        if (q.oif) {
            ASSERT_EQ(a[RTA_OIF].size(), 4u);
            uint32_t oif;
            memcpy(&oif, a[RTA_OIF].data(), 4);
            EXPECT_EQ(oif, q.oif);
        } else {
            EXPECT_TRUE(a[RTA_OIF].empty());
        }
        EXPECT_EQ(route_msg_request(&q, ROUTE_SEQ, buf, NLMSG_LENGTH(sizeof(rtmsg))), 0u);
    }
    route_query mixed = v4_route();
    mixed.src.v6 = true;
    uint8_t buf[ROUTE_MSG_REQUEST_MAX];
    EXPECT_EQ(route_msg_request(&mixed, ROUTE_SEQ, buf, sizeof buf), 0u);
}

TEST(route_msg, reply_is_read_only_for_the_address_asked_for) {
    for (const route_query &q : {v4_route(), v6_route()}) {
        route_answer a{};
        auto ok = route_description(q.dst, ROUTE_SEQ, RTN_ANYCAST, 3);
        ASSERT_EQ(route_msg_reply(ok.data(), ok.size(), ROUTE_SEQ, &q, &a), ROUTE_MSG_FOUND);
        EXPECT_EQ(a.type, RTN_ANYCAST);
        EXPECT_EQ(a.oif, 3u);
        auto none = route_description(q.dst, ROUTE_SEQ, RTN_LOCAL, 0);
        ASSERT_EQ(route_msg_reply(none.data(), none.size(), ROUTE_SEQ, &q, &a), ROUTE_MSG_FOUND);
        EXPECT_EQ(a.oif, 0u);

        const route_answer kept{77, 88};
        struct {
            const char *what;
            std::vector<uint8_t> bytes;
            int32_t result;
        } cases[] = {
            {"no route", netlink_error(ROUTE_SEQ, -ENETUNREACH), ROUTE_MSG_NONE},
            {"unreachable host", netlink_error(ROUTE_SEQ, -EHOSTUNREACH), ROUTE_MSG_NONE},
            {"another error", netlink_error(ROUTE_SEQ, -EINVAL), ROUTE_MSG_BAD},
            {"another request's answer", route_description(q.dst, ROUTE_SEQ + 1, RTN_LOCAL, 1),
             ROUTE_MSG_BAD},
            {"cut short", std::vector<uint8_t>(ok.begin(), ok.end() - 4), ROUTE_MSG_BAD},
            {"nothing", {}, ROUTE_MSG_BAD},
        };
        for (auto &c : cases) {
            route_answer got = kept;
            EXPECT_EQ(route_msg_reply(c.bytes.data(), c.bytes.size(), ROUTE_SEQ, &q, &got),
                      c.result)
                << c.what;
            EXPECT_EQ(got.type, kept.type) << c.what;
            EXPECT_EQ(got.oif, kept.oif) << c.what;
        }
        // The route to another address, or of the other family, is not the one asked for.
        route_query other = q;
        other.dst.addr[q.dst.v6 ? 15 : 3] ^= 1;
        route_answer got = kept;
        EXPECT_EQ(route_msg_reply(ok.data(), ok.size(), ROUTE_SEQ, &other, &got), ROUTE_MSG_BAD);
        other = q.dst.v6 ? v4_route() : v6_route();
        EXPECT_EQ(route_msg_reply(ok.data(), ok.size(), ROUTE_SEQ, &other, &got), ROUTE_MSG_BAD);
        EXPECT_EQ(got.type, kept.type);
    }
}

} // namespace
