// Daemon start, resource limits, the root test and temporary privilege drops.
#pragma once

#include <cstdint>

// Set from the daemon_close_all_fd setting: the daemon closes every inherited descriptor.
extern int32_t g_daemon_close_all_fd;

// Detaches from the terminal and session; the parents end inside the call with status 0.
int32_t os_daemonize() noexcept;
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
