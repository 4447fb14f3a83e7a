// Commands with captured output, as the diagnostics and the shell use them.
#pragma once

#include <cstdint>

// Through "/bin/sh -c": only for fixed command texts, never for text from outside.
int32_t os_system(const char *cmd) noexcept;
int32_t os_system_fmt(const char *fmt, ...) noexcept __attribute__((format(printf, 1, 2)));
// Without a shell: the words of cmd become the arguments. Output and error as new texts.
int32_t os_system_capture(const char *cmd, int32_t ignored, char **out, char **err) noexcept;
int32_t os_system_out(const char *cmd, int32_t ignored, char *out, uint32_t *out_len,
                      char err[4096]) noexcept;
int32_t os_system_dbg(const char *cmd, int32_t ignored) noexcept;
// Forwards to a POSIX-layer routine that this platform does not provide: always -1.
int32_t os_system_ex(const char *cmd) noexcept;
