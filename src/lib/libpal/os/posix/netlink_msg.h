// The walk over the netlink messages of one reply from the kernel, shared by the readers of the
// socket diagnostics' lookup and dump: the bytes come from outside the process, so every length
// is checked before a message is believed.
#pragma once

#include <cstddef>
#include <cstdint>

// One message of a reply: its netlink type and flags (NLM_F_*), and its body, within the bytes
// received.
struct netlink_msg {
    uint16_t type;
    uint16_t flags;
    const uint8_t *body;
    size_t body_len;
};

// Finds, from *off on, the next message of buf[0..len) that answers the request numbered seq,
// fills *out with it, moves *off past it and returns true; false at the end of the bytes or at
// a message whose length does not fit in them.
bool netlink_next_answer(const uint8_t *buf, size_t len, size_t *off, uint32_t seq,
                         netlink_msg *out) noexcept;

// The error number (0 or a negative errno) that an NLMSG_ERROR message, or the status that an
// NLMSG_DONE message, carries; false when its body is too short to hold one.
bool netlink_error_of(const netlink_msg &m, int32_t *err) noexcept;
