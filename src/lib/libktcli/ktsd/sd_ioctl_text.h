// Building the TAB-separated texts of the numbered file and context ioctl requests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "libktcli/ktsd/sd_internal.h"

// A text argument that may be NULL, as text.
inline const char *ktsd_text_or_empty(const char *s) noexcept {
    return s ? s : "";
}

// printf into a string; false only without memory.
bool ktsd_text_printf(std::string *out, const char *format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// The session of handle when code is one of codes; otherwise code -2 recorded and NULL.
ktsd_cli *ktsd_ioctl_ctx(void *handle, int32_t code, std::initializer_list<int32_t> codes) noexcept;

// True when every text may travel unescaped; otherwise code -2 recorded on ctx.
bool ktsd_fields_ok(ktsd_cli *ctx, std::initializer_list<const char *> texts) noexcept;

// The tab escape of text (NULL as empty); false without memory (status 5 recorded).
bool ktsd_escape_field(ktsd_cli *ctx, const char *text, std::string *out) noexcept;
