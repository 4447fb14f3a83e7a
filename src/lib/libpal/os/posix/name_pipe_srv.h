// Named-pipe pairs: a local server and client talk through two fifos, "N_0" (requests, client to
// server) and "N_1" (replies, server to client), kept in a directory private to the process's
// user.
#pragma once

#include <cstdint>

enum : uint32_t { OS_NAME_PIPE_PATH_MAX = 4096 };

// The pipe directory: made 0700 on first use and refused unless it is a real directory owned by
// the process's user with no rights for others. Returns NULL when it cannot be used.
const char *os_name_pipe_dir() noexcept;
// Uses another directory (it must meet the same checks); NULL returns to the default.
void os_name_pipe_set_dir(const char *dir) noexcept;
// "<dir>/<name>_<which>" into out; false when the name is unusable or the path does not fit.
bool os_name_pipe_path(const char *name, int which, char *out, uint32_t size) noexcept;

struct npipe_srv {
    char *path0; // requests
    char *path1; // replies
    int32_t fd0; // read end of "_0", -1 before the first client
    int32_t fd1; // write end of "_1", -1 before the first client
    // The last client left. Both descriptors stay open until the next client is there, so a
    // client arriving meanwhile never meets a fifo without its other end.
    bool left;
};

// Creates both fifos (mode 0600; an existing fifo of the user stays): the server end with no
// client yet, or NULL.
npipe_srv *os_name_pipe_srv_open(const char *name) noexcept;
// True when a client is connected, else waits at most timeout_ms (-1: no limit) for one.
bool os_name_pipe_srv_connect(npipe_srv *srv, int32_t timeout_ms) noexcept;
// Waits without limit for a client: 0 or -1.
int32_t os_name_pipe_srv_wait_connect(npipe_srv *srv) noexcept;
// read of the request fifo. A client that left is reported once as end of stream (0) and the
// server end is then free for the next client; reads without a client give -1 (ENOTCONN).
int32_t os_name_pipe_srv_read(npipe_srv *srv, void *buf, uint32_t len) noexcept;
int32_t os_name_pipe_srv_write(npipe_srv *srv, const void *buf, uint32_t len) noexcept;
int32_t os_name_pipe_srv_check(npipe_srv *srv) noexcept; // 0
int32_t os_name_pipe_srv_flush(npipe_srv *srv) noexcept; // -1: not provided
// Closes the descriptors and frees the record; the fifos stay.
int32_t os_name_pipe_srv_close(npipe_srv *srv) noexcept;
