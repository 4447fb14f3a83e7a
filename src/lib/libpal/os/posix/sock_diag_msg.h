// The messages of the kernel's socket diagnostics (Linux netlink, NETLINK_SOCK_DIAG) for the TCP
// socket with an exact address and port pair: the lookup of one socket, the dump of the table
// filtered to the pair, and the reading of their replies, which come from outside the process
// and are checked before anything in them is believed.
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
constexpr int32_t SOCK_DIAG_MORE = 2;  // a dump goes on in the next datagram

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

// The largest dump request (an IPv6 pair); an IPv4 pair's is shorter.
constexpr size_t SOCK_DIAG_DUMP_REQUEST_MAX = 136;
// The largest datagram the kernel sends for a dump.
constexpr size_t SOCK_DIAG_DUMP_DATAGRAM_MAX = 32768;

// Writes the request numbered seq for a dump of the table filtered in the kernel to the sockets
// whose own end is q's local and whose remote end q's remote, whatever their state, bound device
// or family (an IPv4 pair also matches an IPv6 socket's IPv4-mapped one): one query finds the
// socket however it is bound. Its size, or 0 when size is too small, q is NULL, a listener query
// or a pair of two families.
size_t sock_diag_dump_request(const sock_diag_query *q, uint32_t seq, uint8_t *buf,
                              size_t size) noexcept;

// What the datagrams of a dump's reply have said so far; zero-filled before the first.
struct sock_diag_dump {
    uint32_t matches;      // descriptions of the pair asked for
    sock_diag_owner owner; // the first of them
};

// Reads one datagram (len bytes) of the kernel's answer to the dump request numbered seq into
// *d. SOCK_DIAG_MORE while the dump has not ended; at its end SOCK_DIAG_FOUND (d->owner
// describes the one socket with q's pair) or SOCK_DIAG_NONE (no socket has it). SOCK_DIAG_BAD
// for a malformed or failed answer (an error, an end with a failed status, a message marked
// interrupted: the walk may have missed sockets), and for more than one socket with the pair
// (sockets bound to different devices), since which of them is the connection's other end is not
// known.
// Descriptions of other pairs or of listeners are not the socket asked for and are passed over.
int32_t sock_diag_dump_reply(const uint8_t *buf, size_t len, uint32_t seq, const sock_diag_query *q,
                             sock_diag_dump *d) noexcept;
