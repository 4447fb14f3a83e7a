// Running a command with its standard output (or input) and standard error on pipes.
#pragma once

#include <cstdint>

// A running command.
struct os_popen_ctx {
    char *cmd;      // owned copy of the command text
    int32_t pid;    // the child's process id
    int32_t fd;     // parent's end of the standard-stream pipe (read for "r", write for "w")
    int32_t err_fd; // read end of the child's standard-error pipe
    int32_t exited; // the child has been reaped
    int32_t result; // exit result once exited
};

// Through "/bin/sh -c": for fixed command texts only, never with outside text spliced in.
os_popen_ctx *os_popen(const char *cmd, const char *mode) noexcept;
// Through "/bin/sh -c", mode "r", as the leader of a process group of its own (so that it can be
// ended with everything it started) that reads no input (/dev/null).
os_popen_ctx *os_popen_group(const char *cmd) noexcept;
// The command's words (quoting rules of the command-line splitter), first one by path search.
os_popen_ctx *os_popen_argv(const char *cmd, const char *mode) noexcept;
// An argument vector as it is (NULL-terminated); argv[0] by path search.
os_popen_ctx *os_popen_args(const char *const *argv, const char *mode) noexcept;
// shell true: cmd through the shell; false: cmd split into words.
os_popen_ctx *os_popen_imp(bool shell, const char *cmd, const char *mode) noexcept;

// Everything the command writes until it closes the stream (os_free), NULL when nothing.
char *os_popen_read_out(os_popen_ctx *ctx) noexcept;
char *os_popen_read_err(os_popen_ctx *ctx) noexcept;
// Reads a descriptor to its end in 4096-byte pieces (os_free), NULL when nothing was read.
char *os_fd_read_all(int32_t fd) noexcept;

// Exit result once ended, 0 while running, -1 on error (non-blocking).
int32_t os_perrno_get(os_popen_ctx *ctx) noexcept;
// Waits up to ms milliseconds for the end; -1 when the command is still running.
int32_t os_perrno_wait(os_popen_ctx *ctx, uint32_t ms) noexcept;
// Closes the pipes, waits up to 1000 ms, kills and reaps a command still running, frees ctx.
int32_t os_pclose(os_popen_ctx *ctx) noexcept;
