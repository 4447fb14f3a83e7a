// The debug shell server: every accepted connection runs one network-mode shell session on a
// thread of its own ("netsh_srv"); a named pipe can serve one pipe-mode session instead.
#pragma once

#include <cstdint>

// Kinds of dbgsrv_handle.
enum : int32_t {
    DBGSRV_TCP = 0,
    DBGSRV_PIPE = 1,
};

constexpr const char DBGSRV_DEFAULT_ADDR[] = "127.0.0.1";
constexpr int32_t DBGSRV_PIPE_JOIN_MS = 1000;

struct dbgsrv_handle;

// Listens on addr (the loopback address when NULL or empty) and *port (0: a free port, written
// back). 0, or -1 when nothing binds.
int debug_shell_server_init(const char *addr, int32_t *port) noexcept;
void debug_shell_server_exit() noexcept;

// "tcp://host:port" or "pipe://./name"; the handle or NULL.
dbgsrv_handle *dbgsrv_open(const char *url) noexcept;
int dbgsrv_close(dbgsrv_handle *h) noexcept;
// The port a TCP handle is bound to, 0 otherwise.
int32_t dbgsrv_port(const dbgsrv_handle *h) noexcept;
