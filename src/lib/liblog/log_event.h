// The event file: audit lines appended by several threads, kept below a size limit.
#pragma once

#include <cstdint>
#include <cstdio>

#include "libpal/os/posix/os_own_file.h"

struct mutex;

enum : uint32_t {
    LOG_EVENT_TIME = 1, // each line starts with the local time
};

struct log_event_file_conf {
    int64_t size_limit; // 0: none
    uint32_t flags;
};

struct log_event_file {
    FILE *fp;
    char *path;
    int64_t size_limit;
    int32_t result; // of the last write
    uint32_t flags;
    mutex *mx;
    char refused[OS_OWN_FILE_WHY_SIZE]; // why the file at path was last not taken, "" after an open
};

log_event_file *log_event_file_open(const char *path, const log_event_file_conf *conf) noexcept;
int32_t log_event_file_printf(log_event_file *f, const char *fmt, ...) noexcept
    __attribute__((format(printf, 2, 3)));
int32_t log_event_file_write(log_event_file *f, const char *text, int32_t len) noexcept;
int32_t log_event_file_put(log_event_file *f, const char *text, int32_t len) noexcept;
int32_t log_event_file_result(const log_event_file *f) noexcept;
int32_t log_event_file_close(log_event_file *f) noexcept;
