// Replies of the kernel's route lookup built for tests: a route to one address, as one netlink
// message with its destination and (when not 0) its interface.
#pragma once

#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <vector>

#include "common/netlink_reply.h"

#include "libpal/os/posix/route_msg.h"

namespace test_util {

inline void route_attr(std::vector<uint8_t> &out, uint16_t type, const void *data, size_t len) {
    rtattr a{};
    a.rta_len = (uint16_t)RTA_LENGTH(len);
    a.rta_type = type;
    const size_t at = out.size();
    out.resize(at + RTA_SPACE(len));
    memcpy(out.data() + at, &a, sizeof a);
    memcpy(out.data() + at + RTA_LENGTH(0), data, len);
}

// The route of the given type to dst through the interface oif (none when 0), as the kernel sends
// it for request seq.
inline std::vector<uint8_t> route_description(const sock_diag_end &dst, uint32_t seq, uint8_t type,
                                              uint32_t oif) {
    std::vector<uint8_t> out(NLMSG_ALIGN(NLMSG_LENGTH(sizeof(rtmsg))));
    rtmsg m{};
    m.rtm_family = dst.v6 ? AF_INET6 : AF_INET;
    m.rtm_dst_len = dst.v6 ? 128 : 32;
    m.rtm_table = RT_TABLE_MAIN;
    m.rtm_type = type;
    memcpy(out.data() + NLMSG_HDRLEN, &m, sizeof m);
    route_attr(out, RTA_TABLE, "\xfe\0\0\0", 4);
    route_attr(out, RTA_DST, dst.addr, dst.v6 ? 16 : 4);
    if (oif) route_attr(out, RTA_OIF, &oif, sizeof oif);
    nlmsghdr h{};
    h.nlmsg_len = (uint32_t)out.size();
    h.nlmsg_type = RTM_NEWROUTE;
    h.nlmsg_seq = seq;
    memcpy(out.data(), &h, sizeof h);
    return out;
}

} // namespace test_util
