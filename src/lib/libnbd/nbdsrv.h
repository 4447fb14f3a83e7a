// The NBD server: its settings, the listener on the shared event loop, the accept callback,
// the fixed-newstyle handshake with its options, and opening the export a client names.
#pragma once

#include <atomic>
#include <cstdint>

#include "libnbd/cli_mgr.h"
#include "libnbd/nbd_proto.h"
#include "libpal/network/ipaddr.h"

constexpr int32_t NBD_DEFAULT_PORT = 10809;
constexpr size_t NBD_ERR_TEXT_SIZE = 4096;
constexpr size_t NBD_ADDR_SIZE = 256;
constexpr size_t NBD_ALLOW_SIZE = 4096;

// Open flags of an export: RO|POPEN|BDEV and RW|POPEN|BDEV.
constexpr uint32_t NBD_OPEN_RO = 0x8081;
constexpr uint32_t NBD_OPEN_RW = 0x8084;

// What one peer may hold. A connection must finish its option haggling within the handshake
// limit (time the server spends opening an export does not count); beyond the connection cap,
// or beyond 1 / NBD_PEER_SHARE of it for one peer address, a new connection takes the place of
// the oldest connection of its address (at the cap: of any address) still in its handshake,
// and is closed at once only when every such place is held by a finished handshake (idle
// connections after the handshake have no time limit: a kernel client may stay idle for hours).
// 512 places per address leave room for many machines booting through one NAT address, and
// three quarters of the places to the others. A read's reply and a write's payload pass
// through the connection's buffer in pieces, one piece at a time as the peer takes or sends
// them, so that a peer that stops holds no more than one piece of memory and nothing others
// wait for. A write's pieces are NBD_WRITE_PIECE at most; a read longer than
// NBD_SMALL_REQUEST_MAX goes out in pieces of NBD_READ_PIECE drawn from the process-wide
// request budget, of which one address holds at most 1 / NBD_PEER_SHARE (and at least one
// largest request), and in pieces of NBD_SMALL_REQUEST_MAX outside it while it has no room.
constexpr int32_t NBD_HANDSHAKE_LIMIT_MS = 10000;
constexpr uint32_t NBD_MAX_CLIENTS = 2048;
constexpr uint32_t NBD_PEER_SHARE = 4;
constexpr uint64_t NBD_REQUEST_BUDGET = 256ull << 20;
constexpr uint32_t NBD_SMALL_REQUEST_MAX = 128u << 10;
constexpr uint32_t NBD_WRITE_PIECE = NBD_SMALL_REQUEST_MAX;
constexpr uint32_t NBD_READ_PIECE = 1u << 20;
// Pieces after the first of a request end on multiples of this (the largest sector size), so
// that a device is never given a piece that splits a sector the request did not split.
constexpr uint32_t NBD_PIECE_ALIGN = 4096;
static_assert(NBD_WRITE_PIECE % NBD_PIECE_ALIGN == 0 && NBD_READ_PIECE % NBD_PIECE_ALIGN == 0 &&
                  NBD_SMALL_REQUEST_MAX % NBD_PIECE_ALIGN == 0,
              "pieces keep whole sectors");
static_assert(NBD_READ_PIECE > NBD_SMALL_REQUEST_MAX && NBD_READ_PIECE <= NBD_MAX_REQUEST_LEN,
              "a read piece is charged to the budget");
// A budgeted buffer goes back once its connection has sent nothing for this long; any buffer
// goes back when the connection stays idle for its whole read limit.
constexpr int32_t NBD_BUDGET_IDLE_MS = 200;
// In transmission a peer that reads its reply slowly, or sends a request slowly, keeps its
// connection as long as TCP keeps it: the channel's limit without any progress is only a last
// resort, longer than TCP's own back-off (its retransmissions stall up to two minutes each).
// A peer that is gone is found by keep-alive probes: after NBD_KEEPALIVE_IDLE_S seconds of
// silence, NBD_KEEPALIVE_PROBES probes NBD_KEEPALIVE_INTERVAL_S seconds apart.
constexpr int32_t NBD_STALL_LIMIT_MS = 5 * 60 * 1000;
// While a request waits on a device's server (a URL, a remote file), the connection's own
// socket is looked at no more often than this to see whether its client has gone.
constexpr int32_t NBD_PEER_CHECK_MS = 200;
constexpr int32_t NBD_KEEPALIVE_IDLE_S = 60;
constexpr int32_t NBD_KEEPALIVE_INTERVAL_S = 10;
constexpr int32_t NBD_KEEPALIVE_PROBES = 6;
static_assert(NBD_REQUEST_BUDGET >= NBD_MAX_REQUEST_LEN, "one largest request fits the budget");

// Settings: listen address (empty: every address), port, read-only flag (1). Written at start
// up; the read-only flag may change later and reaches new connections only.
void nbd_server_defaults() noexcept;
void nbd_server_set_addr(const char *addr) noexcept;
void nbd_server_set_port(int32_t port) noexcept;
int32_t nbd_server_get_port() noexcept; // after a start: the port bound
void nbd_set_readonly(int32_t on) noexcept;
int32_t nbd_get_readonly() noexcept;
// The limits above, reset by nbd_server_defaults; a new value reaches new connections (the
// budget: new buffers). 0 keeps the default; the budget is at least one largest request.
void nbd_server_set_handshake_limit(int32_t ms) noexcept;
int32_t nbd_server_handshake_limit() noexcept;
void nbd_server_set_max_clients(uint32_t count) noexcept;
uint32_t nbd_server_max_clients() noexcept;
// The places one peer address may hold: the cap / NBD_PEER_SHARE, at least 1.
uint32_t nbd_server_max_clients_per_peer() noexcept;
void nbd_server_set_request_budget(uint64_t bytes) noexcept;
// What one peer address may hold of the budget: the budget / NBD_PEER_SHARE, at least one
// largest request.
uint64_t nbd_server_request_budget_per_peer() noexcept;
// Pieces charged to the budget that connections have mapped since the process started: a
// connection keeps its piece across its requests, so it maps one again only after it gave it
// back (idle, or for a larger one).
uint64_t nbd_server_piece_maps() noexcept;
void nbd_server_set_stall_limit(int32_t ms) noexcept;
int32_t nbd_server_stall_limit() noexcept;
// How long a connection may send nothing before its budgeted buffer goes back
// (NBD_BUDGET_IDLE_MS).
void nbd_server_set_budget_idle_limit(int32_t ms) noexcept;
int32_t nbd_server_budget_idle_limit() noexcept;
// Optional allow-lists ("|"-separated glob patterns; empty allows everything): export names a
// client may open, and peer addresses (the IP text) that may connect.
void nbd_server_set_export_allow(const char *patterns) noexcept;
void nbd_server_set_client_allow(const char *patterns) noexcept;
bool nbd_export_allowed(const char *name) noexcept;
bool nbd_client_allowed(const char *ip) noexcept;

// The device-list text for NBD_OPT_LIST (dev[N].name=[...] lines, heap, freed with os_free),
// set by the device lister when it is built; NULL (or a NULL text) answers an empty list.
typedef char *(*nbd_list_fn)() noexcept;
extern std::atomic<nbd_list_fn> nbd_list_text_fn;

int32_t nbd_start_server() noexcept;
// The address families the running listener takes (0 when none runs), and in why (may be NULL)
// the reason a family is missing when the listener is on every address, as the bind failed.
enum : uint32_t {
    NBD_LISTEN_IPV4 = 0x1,
    NBD_LISTEN_IPV6 = 0x2,
};
uint32_t nbd_server_listening(char *why, size_t why_size) noexcept;
int32_t nbd_stop_server() noexcept;
int32_t accept_proc(os_socket s, os_ipaddr *peer, uintptr_t user);

int32_t negotiate(nbd_client *client) noexcept;
// Opens client->name; 0 with client->dev and client->size set, -1 with err (4096 bytes) set.
int32_t block_open_file(nbd_client *client, char *err) noexcept;
void block_close_file(nbd_client *client) noexcept;
int32_t send_export_info(nbd_client *client, bool padding) noexcept;
// data may be NULL; len < 0: the length of the text data.
int32_t send_option_reply(nbd_client *client, uint32_t opt, uint32_t type, int32_t len,
                          const void *data) noexcept;
int32_t skip_option_data(nbd_client *client) noexcept;
int32_t skip_bytes(nbd_client *client, uint64_t count, uint8_t *buf) noexcept;
