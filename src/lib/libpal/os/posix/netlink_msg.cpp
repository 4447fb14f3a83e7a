/*
 * Splits a received netlink buffer into messages: each header is copied out, its length is checked
 * against the bytes left, and only messages carrying the requested sequence number are returned.
 */
#include "libpal/os/posix/netlink_msg.h"

#include <cstring>
#include <linux/netlink.h>

static_assert(sizeof(nlmsghdr) == 16, "netlink header");

bool netlink_next_answer(const uint8_t *buf, size_t len, size_t *off, uint32_t seq,
                         netlink_msg *out) noexcept {
    while (*off <= len && len - *off >= sizeof(nlmsghdr)) {
        nlmsghdr h;
        memcpy(&h, buf + *off, sizeof h);
        // A length shorter than the header or past the buffer stops the walk, because the next
        // offset could not be known.
        if (h.nlmsg_len < sizeof h || h.nlmsg_len > len - *off) return false;
        const uint8_t *body = buf + *off + sizeof h;
        *off += NLMSG_ALIGN((size_t)h.nlmsg_len);
        if (h.nlmsg_seq != seq) continue; // not an answer to this request
        *out = {h.nlmsg_type, h.nlmsg_flags, body, h.nlmsg_len - sizeof h};
        return true;
    }
    return false;
}

bool netlink_error_of(const netlink_msg &m, int32_t *err) noexcept {
    if (m.body_len < sizeof *err) return false;
    memcpy(err, m.body, sizeof *err);
    return true;
}
