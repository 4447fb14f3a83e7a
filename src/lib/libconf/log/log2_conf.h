// Configuring the process logger from the section "log" of an INI file or text. Kept above
// the logger and the configuration layer: the logger itself does not read configuration.
#pragma once

#include "liblog/log2.h"

// From a file (a relative name is looked for beside the executable first) or from INI text;
// the context configured, or NULL.
log2_ctx *log2_init(const char *path, const char *name) noexcept;
log2_ctx *log2_init_str(const char *text, const char *name) noexcept;
log2_ctx *log2_init_imp(const char *path, const char *type, const char *name,
                        bool from_text) noexcept;
