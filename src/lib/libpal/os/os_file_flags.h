// Open flags as text, and small text helpers of the file layer.
#pragma once

#include <cstdint>

// "rw,sparse.direct" -> RW|SPARSE_W|DIRECT (words separated by ",.-", any case).
uint32_t os_sflag2pf(const char *text) noexcept;
// Names of the set bits joined with "|" ("" for 0).
char *os_file_flag_str(uint32_t flags, char *out, uint32_t size) noexcept;
// Arguments joined by spaces, one with a space inside double quotes, each followed by a space.
char *os_args_to_cmdline(int argc, const char *const *argv, char *out, uint32_t size) noexcept;
// Strict bounded copy returning the destination.
char *os_strcpy_ret(const char *src, char *dst, uint32_t size) noexcept;
