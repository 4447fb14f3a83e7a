// The event file.
#include "liblog/log_event.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "liblog/log2.h"
#include "liblog/logfile.h"
#include "libpal/env/os_mem.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/posix/os_info.h"
#include "libpal/os/posix/os_own_file.h"

namespace {

// Formatted events longer than this are cut to 4095 bytes.
constexpr size_t LOG_EVENT_TEXT_MAX = 4095;

// Succeeds only when every byte is written and the flush succeeds, so each event is in the file
// before the call returns.
bool write_flush(FILE *fp, const char *text, size_t len) {
    return fwrite(text, 1, len, fp) == len && fflush(fp) == 0;
}

// The event file is taken only when it is the service's own (os_fopen_private); otherwise the
// console and the log say why, once for each reason until an open succeeds again.
FILE *open_own(const char *path, char *said, size_t said_size) {
    char why[OS_OWN_FILE_WHY_SIZE];
    FILE *fp = os_fopen_private(path, "a+", why, sizeof why);
    if (fp) {
        if (said) said[0] = '\0';
        return fp;
    }
    // said holds the last reason that was reported, so the same reason is not reported again. A
    // successful open clears it, so the next failure is reported again. With said null, every
    // failure is reported.
    if (said && strcmp(said, why) == 0) return nullptr;
    if (said) snprintf(said, said_size, "%s", why);
    const std::string text = std::string("event file ") + path + " is not written: " + why;
    log2_say_file_fault(text.c_str());
    return nullptr;
}

} // namespace

log_event_file *log_event_file_open(const char *path, const log_event_file_conf *conf) noexcept {
    if (!path) return nullptr;
    // The record starts zeroed, so without conf there is no size limit and no flags, and refused
    // starts empty. If the open, the copy of the path or the mutex fails, everything is freed and
    // null is returned.
    auto *f = static_cast<log_event_file *>(os_malloc0(sizeof(log_event_file)));
    if (!f) return nullptr;
    f->fp = open_own(path, nullptr, 0);
    f->path = os_strdup(path);
    f->mx = mutex_malloc();
    if (!f->fp || !f->path || !f->mx) {
        if (f->fp) fclose(f->fp);
        os_free(f->path);
        mutex_free(f->mx);
        os_free(f);
        return nullptr;
    }
    if (conf) {
        f->size_limit = conf->size_limit;
        f->flags = conf->flags;
    }
    return f;
}

// Expects the caller to hold f->mx, as log_event_file_write does. After a failed write the file is
// closed and reopened once, and the whole text is written again.
int32_t log_event_file_put(log_event_file *f, const char *text, int32_t len) noexcept {
    if (!f->fp) return -1;
    if (!write_flush(f->fp, text, (size_t)len)) {
        fclose(f->fp);
        f->fp = open_own(f->path, f->refused, sizeof f->refused);
        if (!f->fp || !write_flush(f->fp, text, (size_t)len)) return -1;
    }
    if (f->size_limit <= 0) return 0;
    fseeko(f->fp, 0, SEEK_END);
    // Once the file has reached the limit, it is closed and handed to log_file_keep_tail with the
    // limit, then reopened through open_own.
    if (ftello(f->fp) < f->size_limit) return 0;
    fclose(f->fp);
    f->fp = nullptr;
    log_file_keep_tail(f->path, f->size_limit);
    f->fp = open_own(f->path, f->refused, sizeof f->refused);
    return f->fp ? 0 : -1;
}

int32_t log_event_file_write(log_event_file *f, const char *text, int32_t len) noexcept {
    if (!f || !text) return -1;
    // A negative len means the text is measured up to its terminator.
    if (len < 0) len = (int32_t)strlen(text);
    mutex_guard g(f->mx);
    int32_t rc = 0;
    if (f->flags & LOG_EVENT_TIME) {
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        char head[32];
        // The head is 20 bytes: the date, a space, the time and a trailing space. If writing the
        // head fails, the text is not written.
        int n = snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        rc = log_event_file_put(f, head, n);
    }
    if (rc == 0) rc = log_event_file_put(f, text, len);
    // Kept for log_event_file_result, which returns -1 for a null file.
    f->result = rc;
    return rc;
}

int32_t log_event_file_printf(log_event_file *f, const char *fmt, ...) noexcept {
    char text[LOG_EVENT_TEXT_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0) return -1;
    // vsnprintf returns the length the text would have had, so n is clamped to the bytes actually
    // in text.
    if ((size_t)n > LOG_EVENT_TEXT_MAX) n = (int)LOG_EVENT_TEXT_MAX;
    return log_event_file_write(f, text, n);
}

int32_t log_event_file_result(const log_event_file *f) noexcept {
    return f ? f->result : -1;
}

int32_t log_event_file_close(log_event_file *f) noexcept {
    if (!f) return -1;
    if (f->fp) fclose(f->fp);
    os_free(f->path);
    mutex_free(f->mx);
    os_free(f);
    return 0;
}
