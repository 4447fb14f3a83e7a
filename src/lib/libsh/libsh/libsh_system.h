// Pipelines of the shell: "system2" through the system shell, "system3" inside the process.
#pragma once

#include <cstdint>

struct libsh_ctx;

// Time that the commands of "system2" get to end on SIGTERM before they are killed.
constexpr uint32_t LIBSH_CMD_END_MS = 1000;

// Ends the commands that "system2" runs for any session, with everything they started, and the
// ones started until libsh_allow_commands, and keeps the commands that run commands ("source",
// "system3") from running any more: the service's stop runs it before it waits for the
// sessions.
void libsh_end_commands() noexcept;
// Lets commands run again once the sessions that the stop waits for have ended.
void libsh_allow_commands() noexcept;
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
