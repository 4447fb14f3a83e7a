// The messages of the kernel's socket diagnostics (Linux netlink, NETLINK_SOCK_DIAG) for one TCP
// socket named by its exact address and port pair: the request, and the reading of the reply,
// which comes from outside the process and is checked before anything in it is believed.
#pragma once

#include <cstddef>
#include <cstdint>

// One end of a TCP connection: IPv4 (an IPv4-mapped IPv6 address counts as IPv4) or IPv6.
struct sock_diag_end {
    bool v6;
    uint8_t addr[16]; // the first 4 bytes for IPv4, in network order
    uint16_t port;    // host order
};

// The socket asked for: its own end and the end it is connected to; ifindex is the scope of a
// link-local IPv6 pair, else 0. With listener set, the socket asked for is the one listening
// where a connection to local would go (remote is not used): its bound address may be a
// wildcard, and the family of a dual-stack listener IPv6, so only its port is compared.
struct sock_diag_query {
    sock_diag_end local, remote;
    uint32_t ifindex;
    bool listener;
};

// What the kernel says of that socket.
struct sock_diag_owner {
    uint32_t uid;   // the uid of its owner
    uint32_t inode; // its inode; 0 when no process holds it any more (closed, being torn down)
    uint8_t state;  // its TCP state (1 established ... 11 closing)
};

// The request's size (the netlink header and the request for one socket).
constexpr size_t SOCK_DIAG_REQUEST_SIZE = 72;
// A reply for one socket is one message of about a hundred bytes and its attributes.
constexpr size_t SOCK_DIAG_REPLY_MAX = 8192;

constexpr int32_t SOCK_DIAG_FOUND = 1; // the socket asked for is described
constexpr int32_t SOCK_DIAG_NONE = 0;  // the kernel has no such socket
constexpr int32_t SOCK_DIAG_BAD = -1;  // no usable answer

// Writes the request numbered seq for the socket q names into buf; its size
// (SOCK_DIAG_REQUEST_SIZE), or 0 when size is too small or q is NULL.
size_t sock_diag_request(const sock_diag_query *q, uint32_t seq, uint8_t *buf,
                         size_t size) noexcept;

// Reads len bytes of the kernel's answer to the request numbered seq. SOCK_DIAG_FOUND fills
// *out when a message describes exactly the socket q names (a listening socket or another
// address pair is not it; for a listener query, a listening socket on q's local port);
// SOCK_DIAG_NONE when the kernel says it has no such socket; SOCK_DIAG_BAD for a malformed, foreign
// or failed answer. *out is untouched unless found.
int32_t sock_diag_reply(const uint8_t *buf, size_t len, uint32_t seq, const sock_diag_query *q,
                        sock_diag_owner *out) noexcept;
