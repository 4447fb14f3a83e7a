// Daemon start, resource limits, the root test and temporary privilege drops.
#pragma once

#include <cstdint>

// Text of a daemon's start report, its end included: with the status it stays within one
// atomic pipe write.
constexpr uint32_t OS_DAEMON_TEXT_SIZE = 3072;

// Set from the daemon_close_all_fd setting: the daemon closes every inherited descriptor.
extern int32_t g_daemon_close_all_fd;

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (as a service manager may
// start a program), so that no file or socket the program opens later takes their place and
// receives what is written to standard output or error.
void os_std_fds_fill() noexcept;
// Detaches from the terminal and session; the parents end inside the call with status 0.
// Returns 0 in the daemon, -1 when a fork fails.
int32_t os_daemonize() noexcept;
// The same, but the calling process does not end before the daemon has told how its start
// ended (os_daemon_report): it writes the report's text on its standard error and ends with the
// report's status; a daemon that ends without a report makes it say so and end with status 1.
// SIGTERM, SIGINT and SIGQUIT sent to the waiting process are passed on to the daemon; one
// taken before the daemon's id came is the daemon's before this call returns there. Call it
// before any thread starts: the daemon has only the calling thread, and no lock another thread
// held at the fork.
int32_t os_daemonize_wait() noexcept;
// In a daemon of os_daemonize_wait: hands the start's exit status and a text (a line or empty)
// to the waiting process. Only the first call counts; elsewhere nothing happens.
void os_daemon_report(int32_t status, const char *text) noexcept;

// What a daemon hands its starter over their pipe, in one write.
struct os_daemon_start_msg {
    int32_t status;
    char text[OS_DAEMON_TEXT_SIZE];
};
static_assert(sizeof(os_daemon_start_msg) == 4 + OS_DAEMON_TEXT_SIZE);
// Raises a limit (RLIMIT_*) to unlimited, else to its hard limit.
int32_t os_ulimit(int32_t resource) noexcept;
// Open-files and file-size limits raised, file-creation mask 022.
int32_t os_init_limits() noexcept;
void os_ignore_sigpipe() noexcept;
bool os_is_root() noexcept;
// Effective ids become the real ones; permanently, or until os_priv_restore. Failures abort.
void os_priv_drop(bool permanent) noexcept;
void os_priv_restore() noexcept;
// 0 in the parent, -1 when fork fails; the child reports "execl failed" and ends with 1.
int32_t os_fork_child_fail() noexcept;
