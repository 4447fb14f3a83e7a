// Netlink answers built for tests that any reader of the kernel's replies meets.
#pragma once

#include <cstring>
#include <linux/netlink.h>
#include <vector>

namespace test_util {

// An error answer (err: a negative errno) to request seq.
inline std::vector<uint8_t> netlink_error(uint32_t seq, int32_t err) {
    nlmsghdr h{};
    h.nlmsg_len = sizeof h + sizeof(nlmsgerr);
    h.nlmsg_type = NLMSG_ERROR;
    h.nlmsg_seq = seq;
    nlmsgerr e{};
    e.error = err;
    std::vector<uint8_t> out(h.nlmsg_len);
    memcpy(out.data(), &h, sizeof h);
    memcpy(out.data() + sizeof h, &e, sizeof e);
    return out;
}

} // namespace test_util
