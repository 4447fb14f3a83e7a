// The messages of the kernel's route lookup (Linux netlink, NETLINK_ROUTE RTM_GETROUTE) for one
// address: the request, and the reading of the reply, which comes from outside the process and
// is checked before anything in it is believed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/os/posix/sock_diag_msg.h"

// The address a route is asked for (its port is not used); src, when has_src, is the address
// the packets to it leave from; oif, when not 0, the interface they must leave through (the
// scope of a link-local address).
struct route_query {
    sock_diag_end dst;
    sock_diag_end src;
    bool has_src;
    uint32_t oif;
};

// What the kernel says of the route.
struct route_answer {
    uint8_t type; // the kernel's RTN_* type: unicast, local, anycast, broadcast, ...
    uint32_t oif; // the interface the packets leave through; 0 when the answer names none
};

// A request is one netlink header, one route message and three attributes.
constexpr size_t ROUTE_MSG_REQUEST_MAX = 128;
// A reply is one route message of about a hundred bytes and its attributes.
constexpr size_t ROUTE_MSG_REPLY_MAX = 8192;

constexpr int32_t ROUTE_MSG_FOUND = 1; // the route to the address asked for is described
constexpr int32_t ROUTE_MSG_NONE = 0;  // the kernel has no route there (unreachable, ...)
constexpr int32_t ROUTE_MSG_BAD = -1;  // no usable answer

// Writes the request numbered seq for the route q names into buf; its size, or 0 when size is
// too small, q is NULL or its two addresses are of different families.
size_t route_msg_request(const route_query *q, uint32_t seq, uint8_t *buf, size_t size) noexcept;

// Reads len bytes of the kernel's answer to the request numbered seq. ROUTE_MSG_FOUND fills *out
// when a message describes the route to exactly q's destination in q's family; ROUTE_MSG_NONE
// when the kernel answers with an error that says it has no route there; ROUTE_MSG_BAD for a
// malformed, foreign or otherwise failed answer. *out is untouched unless found.
int32_t route_msg_reply(const uint8_t *buf, size_t len, uint32_t seq, const route_query *q,
                        route_answer *out) noexcept;
