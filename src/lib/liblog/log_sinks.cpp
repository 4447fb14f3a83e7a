// The logger's side of its sinks: the context's file, syslog and binary UDP sinks, and the
// binary record path with the registry of the record and pcap libraries.
#include "liblog/log_sinks.h"

#include <atomic>

#include "liblog/log2_ctx.h"
#include "liblog/log_rec.h"

namespace {

// Both pointers are null until a library registers its calls. Registering null clears them again.
// Being atomic, a registration is seen whole by logging threads.
std::atomic<const log_rec_ops *> g_rec_ops{nullptr};
std::atomic<const log_pcap_ops *> g_pcap_ops{nullptr};

} // namespace

void log_rec_register(const log_rec_ops *ops) noexcept {
    g_rec_ops.store(ops);
}

const log_rec_ops *log_rec() noexcept {
    return g_rec_ops.load();
}

void log_pcap_register(const log_pcap_ops *ops) noexcept {
    g_pcap_ops.store(ops);
}

const log_pcap_ops *log_pcap() noexcept {
    return g_pcap_ops.load();
}

// Each wrapper passes the call on to the sink held in the context. A null context gives -1, or ""
// for the name and URL calls, so log2_conf_dump can quote the result.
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
    // The syslog sink is given a pointer back to its context before it is opened.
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
void log_bsv_udp_settle(log2_ctx *ctx) noexcept {
    if (ctx) log_bsv_udp_settle(&ctx->bsv);
}

// The context is not used. The message is dropped unless a record library has registered its
// calls.
void log_bsv_record(log2_ctx *, uint32_t flags, const char *tag, const char *file, int32_t line,
                    const char *func, const char *msg) noexcept {
    if (const log_rec_ops *rec = log_rec()) rec->fanout(flags, tag, file, line, func, msg);
}

void log_bsv_exit() noexcept {
    // Only a registered record library is asked to free its record types.
    if (const log_rec_ops *rec = log_rec()) rec->exit();
}
