// The logger's settings as the text of an INI "log" section.
#include "liblog/log2.h"
#include "liblog/log2_ctx.h"
#include "liblog/log_sinks.h"
#include "libpal/env/os_mem.h"
#include "libpal/string/str_quote.h"

// Uses the given context, or the process context when ctx is null, and returns null when neither
// exists. Each sink's name or URL is single-quoted into its own 4096-byte buffer, and the level is
// written by its short name, so level 7 gives log_level=dbg.
char *log2_conf_dump(log2_ctx *ctx) noexcept {
    log2_ctx *c = ctx ? ctx : log2_get_ctx();
    if (!c) return nullptr;
    char file[4096], sys[4096], bsv[4096];
    str_quote_single(log_file_name(c), file, sizeof(file));
    str_quote_single(syslog_url(c), sys, sizeof(sys));
    str_quote_single(log_bsv_udp_url(c), bsv, sizeof(bsv));
    char *out = nullptr;
    os_asprintf(&out,
                "log_level=%s\nlog_shell_enale_out=%d\nlog_file_enale_out=%d\nlog_file_name=%s\n"
                "log_file_max_size=%d\nlog_syslog_enale_out=%d\nlog_syslog_url=%s\n"
                "log_bsvlog_url=%s\n",
                log_level_2_str(c->level), (int)c->console_on, (int)c->file_on, file,
                (int)c->file.size_cap, (int)c->syslog_on, sys, bsv);
    return out;
}
