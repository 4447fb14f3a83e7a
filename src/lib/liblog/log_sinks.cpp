// Text log file, syslog target and binary record path as the logger sees them.
#include "liblog/log_sinks.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "liblog/log2_ctx.h"

int32_t log_file_open(log2_ctx *ctx, const char *path) noexcept {
    if (!ctx || !path || !*path) return -1;
    std::string full = path;
    if (path[0] != '/' && !ctx->file.dir.empty()) full = ctx->file.dir + "/" + path;
    FILE *fp = fopen(full.c_str(), ctx->file.mode == "a" ? "ae" : "we");
    if (!fp) return -1;
    if (ctx->file.fp) fclose(ctx->file.fp);
    ctx->file.fp = fp;
    ctx->file.path = full;
    ctx->file.written = 0;
    return 0;
}

int32_t log_file_set_dir(log2_ctx *ctx, const char *dir) noexcept {
    if (!ctx || !dir) return -1;
    ctx->file.dir = dir;
    return 0;
}

int32_t log_file_set_size(log2_ctx *ctx, int64_t bytes) noexcept {
    if (!ctx) return -1;
    ctx->file.size_cap = bytes < 1024 ? 1024 : bytes;
    return 0;
}

int32_t log_file_set_max_num(log2_ctx *ctx, int32_t count) noexcept {
    if (!ctx) return -1;
    ctx->file.max_num = count;
    return 0;
}

int32_t log_file_set_key(log2_ctx *ctx, const char *key) noexcept {
    if (!ctx || !key) return -1;
    ctx->file.key = key;
    return 0;
}

int32_t log_file_set_mode(log2_ctx *ctx, const char *mode) noexcept {
    if (!ctx || !mode) return -1;
    ctx->file.mode = mode;
    return 0;
}

int32_t log_file_write(log2_ctx *ctx, int32_t, const char *, const char *text,
                       int32_t len) noexcept {
    if (!ctx || !ctx->file.fp || !text) return -1;
    if (len < 0) len = (int32_t)strlen(text);
    // At the cap the file starts over, so it never grows past it.
    if (ctx->file.written + len > ctx->file.size_cap) {
        if (ftruncate(fileno(ctx->file.fp), 0) == 0) rewind(ctx->file.fp);
        ctx->file.written = 0;
    }
    size_t n = fwrite(text, 1, (size_t)len, ctx->file.fp);
    fflush(ctx->file.fp);
    ctx->file.written += (int64_t)n;
    return n == (size_t)len ? (int32_t)n : -1;
}

const char *log_file_name(log2_ctx *ctx) noexcept {
    return ctx ? ctx->file.path.c_str() : "";
}

int32_t log_file_fd(log2_ctx *ctx) noexcept {
    return ctx && ctx->file.fp ? fileno(ctx->file.fp) : -1;
}

void log_file_exit(log2_ctx *ctx) noexcept {
    if (ctx && ctx->file.fp) {
        fclose(ctx->file.fp);
        ctx->file.fp = nullptr;
    }
}

int32_t syslog_open(log2_ctx *ctx, const char *url) noexcept {
    if (!ctx || !url) return -1;
    ctx->syslog.url = url;
    ctx->syslog.owner = ctx;
    return 0;
}

// Network delivery of syslog lines and binary records is not wired yet: they are dropped.
int32_t syslog_write(log2_ctx *, int32_t, const char *, const char *, int32_t) noexcept {
    return 0;
}

const char *syslog_url(log2_ctx *ctx) noexcept {
    return ctx ? ctx->syslog.url.c_str() : "";
}
void syslog_close(log2_ctx *) noexcept {}

int32_t log_bsv_udp_open(log2_ctx *ctx, const char *url) noexcept {
    if (!ctx || !url) return -1;
    ctx->bsv.url = url;
    return 0;
}

const char *log_bsv_udp_url(log2_ctx *ctx) noexcept {
    return ctx ? ctx->bsv.url.c_str() : "";
}
void log_bsv_udp_close(log2_ctx *) noexcept {}
void log_bsv_record(log2_ctx *, uint32_t, const char *, const char *, int32_t, const char *,
                    const char *) noexcept {}
void log_bsv_exit() noexcept {}
