// Outputs of the logger beyond the console and the ring: the size-capped text file, syslog and
// the binary record path. The logger calls these under its mutex.
#pragma once

#include <cstdint>

struct log2_ctx;

// Text log file.
int32_t log_file_open(log2_ctx *ctx, const char *path) noexcept;
int32_t log_file_set_dir(log2_ctx *ctx, const char *dir) noexcept;
int32_t log_file_set_size(log2_ctx *ctx, int64_t bytes) noexcept;
int32_t log_file_set_max_num(log2_ctx *ctx, int32_t count) noexcept;
int32_t log_file_set_key(log2_ctx *ctx, const char *key) noexcept;
int32_t log_file_set_mode(log2_ctx *ctx, const char *mode) noexcept;
int32_t log_file_write(log2_ctx *ctx, int32_t level, const char *tag, const char *text,
                       int32_t len) noexcept;
const char *log_file_name(log2_ctx *ctx) noexcept;
int32_t log_file_fd(log2_ctx *ctx) noexcept;
void log_file_exit(log2_ctx *ctx) noexcept;

// Syslog client.
int32_t syslog_open(log2_ctx *ctx, const char *url) noexcept;
int32_t syslog_write(log2_ctx *ctx, int32_t level, const char *tag, const char *line,
                     int32_t len) noexcept;
const char *syslog_url(log2_ctx *ctx) noexcept;
void syslog_close(log2_ctx *ctx) noexcept;

// Binary records: the UDP sink and the record readers.
int32_t log_bsv_udp_open(log2_ctx *ctx, const char *url) noexcept;
const char *log_bsv_udp_url(log2_ctx *ctx) noexcept;
void log_bsv_udp_close(log2_ctx *ctx) noexcept;
void log_bsv_udp_settle(log2_ctx *ctx) noexcept;
void log_bsv_record(log2_ctx *ctx, uint32_t flags, const char *tag, const char *file, int32_t line,
                    const char *func, const char *msg) noexcept;
void log_bsv_exit() noexcept;
