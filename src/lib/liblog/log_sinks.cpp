// The logger's side of its sinks: the context's file, syslog and binary UDP sinks, and the
// binary record path.
#include "liblog/log_sinks.h"

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_type.h"
#include "liblog/log2_ctx.h"

int32_t log_file_open(log2_ctx *ctx, const char *path) noexcept {
    return ctx ? log_file_open(&ctx->file, path) : -1;
}
int32_t log_file_set_dir(log2_ctx *ctx, const char *dir) noexcept {
    return ctx ? log_file_set_dir(&ctx->file, dir) : -1;
}
int32_t log_file_set_size(log2_ctx *ctx, int64_t bytes) noexcept {
    return ctx ? log_file_set_size(&ctx->file, bytes) : -1;
}
int32_t log_file_set_max_num(log2_ctx *ctx, int32_t count) noexcept {
    return ctx ? log_file_set_max_num(&ctx->file, count) : -1;
}
int32_t log_file_set_key(log2_ctx *ctx, const char *key) noexcept {
    return ctx ? log_file_set_key(&ctx->file, key) : -1;
}
int32_t log_file_set_mode(log2_ctx *ctx, const char *mode) noexcept {
    return ctx ? log_file_set_mode(&ctx->file, mode) : -1;
}
int32_t log_file_write(log2_ctx *ctx, int32_t level, const char *tag, const char *text,
                       int32_t len) noexcept {
    return ctx ? log_file_write(&ctx->file, level, tag, text, len) : -1;
}
const char *log_file_name(log2_ctx *ctx) noexcept {
    return ctx ? log_file_name(&ctx->file) : "";
}
int32_t log_file_fd(log2_ctx *ctx) noexcept {
    return ctx ? log_file_fd(&ctx->file) : -1;
}
void log_file_exit(log2_ctx *ctx) noexcept {
    if (ctx) log_file_exit(&ctx->file);
}

int32_t syslog_open(log2_ctx *ctx, const char *url) noexcept {
    if (!ctx) return -1;
    ctx->syslog.ctx = ctx;
    return log_net_open(&ctx->syslog, url);
}
int32_t syslog_write(log2_ctx *ctx, int32_t level, const char *tag, const char *line,
                     int32_t len) noexcept {
    return ctx ? log_net_write(&ctx->syslog, level, tag, line, len) : -1;
}
const char *syslog_url(log2_ctx *ctx) noexcept {
    return ctx ? log_net_url(&ctx->syslog) : "";
}
void syslog_close(log2_ctx *ctx) noexcept {
    if (ctx) log_net_close(&ctx->syslog);
}

int32_t log_bsv_udp_open(log2_ctx *ctx, const char *url) noexcept {
    return ctx ? log_bsv_udp_open(&ctx->bsv, url) : -1;
}
const char *log_bsv_udp_url(log2_ctx *ctx) noexcept {
    return ctx ? log_bsv_udp_url(&ctx->bsv) : "";
}
void log_bsv_udp_close(log2_ctx *ctx) noexcept {
    if (ctx) log_bsv_udp_close(&ctx->bsv);
}

void log_bsv_record(log2_ctx *, uint32_t flags, const char *tag, const char *file, int32_t line,
                    const char *func, const char *msg) noexcept {
    bsv_fanout(flags, tag, file, line, func, msg);
}

void log_bsv_exit() noexcept {
    bsv_types_exit();
}
