// Pipelines of the shell: "system2" through the system shell, "system3" inside the process.
#pragma once

#include <cstdint>

struct libsh_ctx;

// Time that the commands of "system2" get to end on SIGTERM before they are killed.
constexpr uint32_t LIBSH_CMD_END_MS = 1000;

// The service's stop has begun, for good: no command, script or session starts any more, the
// loops that run sessions, scripts and commands end at their next turn, and the console's input
// ends (a read waiting for it returns as at the end of input), so that the console follows a
// stop from whichever door it came. The stop runs it first.
void libsh_stop_begin() noexcept;
// Ends the commands that "system2" runs for any session, with everything they started, and
// refuses new ones (libsh_stop_begin too): the service's stop runs it before it waits for the
// sessions.
void libsh_end_commands() noexcept;
// The program put in front of a pipeline part that is a command of this shell, so that the
// system shell can run it (default "ktsh"); the part itself follows as one quoted argument.
void libsh_set_sh_client(const char *prefix) noexcept;
// The system-shell text that "system2" runs for text into out; 0, or -1 on a split failure or
// when out is too small.
int libsh_system2_text(const char *text, char *out, uint32_t size) noexcept;
// Runs the in-process pipeline; its output and error as new texts (os_free; NULL when empty).
int libsh_system3(libsh_ctx *ctx, const char *text, char **out, char **err) noexcept;

int libsh_cmd_system2(libsh_ctx *ctx, int argc, char **argv);
int libsh_cmd_system3(libsh_ctx *ctx, int argc, char **argv);
