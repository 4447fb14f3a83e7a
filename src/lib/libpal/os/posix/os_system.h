// Commands run to their end: wait statuses turned into exit results, output captured.
#pragma once

#include <cstdint>

// A wait status as a result: the exit code, the terminating signal's number, the stop
// signal's number, or -1 for a continued child. Logs abnormal ends when pid > 0.
int32_t os_waitpid_status_2_eno(int32_t pid, int32_t status, const char *name) noexcept;

// The raw wait status of system(3) for a fixed shell command text; -1 on failure.
int32_t os_system1(const char *cmd) noexcept;
// os_system1 turned into the exit result.
int32_t os_system_eno(const char *cmd) noexcept;

// Runs the command (through the shell, or split into words without one), takes its standard
// output and standard error as new texts (os_free; freed at once when the pointer is NULL)
// and waits up to 1000 ms for its end. The exit result or -1. argc is not used.
int32_t os_system_read(const char *cmd, int32_t argc, char **out, char **err) noexcept;
// A job: os_system_read through the shell, the command leading a process group of its own
// (everything it starts belongs to it) and reading no input. Jobs are listed while their
// output is read, so that a stop can end them.
int32_t os_system_read_job(const char *cmd, char **out, char **err) noexcept;
// Ends the jobs: SIGTERM to each listed group, up to grace_ms for their output to end, then
// SIGKILL to the groups still listed, whose reads of the output end then too (a process that
// left the group and holds its pipes is not waited for). From then on a job is ended as soon as
// it starts, until os_system_allow_jobs.
void os_system_end_jobs(uint32_t grace_ms) noexcept;
void os_system_allow_jobs() noexcept;
int32_t os_system_read_argv(const char *cmd, int32_t argc, char **out, char **err) noexcept;
// The same for an argument vector taken as it is (NULL-terminated).
int32_t os_system_read_args(const char *const *argv, char **out, char **err) noexcept;
