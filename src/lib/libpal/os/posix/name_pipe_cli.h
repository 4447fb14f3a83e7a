// Client end of a named-pipe pair (see name_pipe_srv.h).
#pragma once

#include <cstdint>

struct npipe_cli {
    int32_t fd0; // write end of "_0"
    int32_t fd1; // read end of "_1"
};

// Opens "_0" for writing (waiting for the server's reader), then "_1" for reading; NULL on
// failure.
npipe_cli *os_name_pipe_cli_open(const char *name) noexcept;
// A server that left is reported once as end of stream (0); later reads give -1 (ENOTCONN).
int32_t os_name_pipe_cli_read(npipe_cli *cli, void *buf, uint32_t len) noexcept;
int32_t os_name_pipe_cli_write(npipe_cli *cli, const void *buf, uint32_t len) noexcept;
int32_t os_name_pipe_cli_close(npipe_cli *cli) noexcept;
