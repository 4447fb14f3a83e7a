// The debug shell client: sends ";"-separated commands (or interactive lines) to a running
// instance's debug shell and prints each reply, which ends with one NUL byte.
#pragma once

#include <cstdint>
#include <string>

struct net_chan;

enum : int32_t {
    DBGCLI_IDLE = 0,
    DBGCLI_SENDING = 1,
    DBGCLI_WAITING = 2,
};

constexpr int32_t DBGCLI_REPLY_TIMEOUT_MS = 60000;
constexpr int32_t DBGCLI_CONNECT_TIMEOUT_MS = 2000;
constexpr int32_t DBGCLI_SOCK_BUF = 10240;
constexpr uint32_t DBGCLI_LINE_SIZE = 16384;
// Besides the user the client runs as, the one a debug shell on this host may belong to.
constexpr uint32_t DBGCLI_ROOT_UID = 0;

struct dbgcli_req {
    const char *prompt;
    const char *cmd;    // NULL or "sh": interactive
    int32_t timeout_ms; // 0: DBGCLI_REPLY_TIMEOUT_MS
    int32_t use_editor; // read interactive lines through the line editor
    // Reader of one interactive line (false at the end of input) and writer of one reply.
    bool (*reader)(char *buf, uint32_t size);
    void (*writer)(const char *reply);
    char *reply; // when given, the first reply is copied here and the exchange ends
    uint32_t reply_size;
    int32_t state;
};

// The host a client reaches a debug shell listening on listen through (its listening list, "a,b"
// or "a;b"; NULL or empty: the loopback address): the list's first address, an any-address
// ("0.0.0.0", "::") as its own family's loopback address, "localhost" as 127.0.0.1. The host goes
// into out (size bytes); false when it does not fit.
bool dbgcli_shell_host(const char *listen, char *out, size_t size) noexcept;
// Sends cmd to the debug shell on the named pipe pipe_name when one is named, else on port at the
// host dbgcli_shell_host gives for the shell's listening list listen.
int debug_shell_connect_cmd(const char *pipe_name, const char *listen, int port,
                            const char *cmd) noexcept;
// cmd holds ";"-separated commands, split as the shell splits a line (";" inside quotes stays).
// Each one runs, in order, whatever the ones before gave; the result is 0 when none failed, -1
// when one failed (a negative result, which also stops a ";"-list in the shell), the server
// could not be reached or refused the connection, or the connection ended under a command (a
// reason on standard error). Reply buffer may be NULL: when given, the first reply is copied
// there and the exchange ends.
int dbgcli_exec_cmd(const char *url, const char *cmd, char *reply, uint32_t size) noexcept;
// Connects and runs the exchange. A server on this host whose port is not held by root or by
// the user this client runs as is sent nothing: -1, with who holds it on standard error.
int debug_shell_connet_exec_cmd(const char *host, int port, dbgcli_req *req) noexcept;
int debug_shell_exec_loop(net_chan *nc, dbgcli_req *req) noexcept;

// One reply up to its NUL mark, of any length, carriage returns dropped: 1 with the text, 0
// when nothing came within the channel's limit, -1 on error (a reset connection too) or end of
// stream.
int dbgcli_read_reply(net_chan *nc, std::string *out) noexcept;
