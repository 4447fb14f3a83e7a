// The whole output of a command, kept in memory. The command text runs through "/bin/sh -c":
// callers pass only texts they compose themselves, never outside input (see ktopen_cmd).
#include <cstring>

#include "libpal/env/os_mem.h"
#include "libpal/os/posix/os_popen.h"
#include "libpal/vfile/ktfile_imp.h"

namespace {

// Holds the captured output and a read position into it; pos stays within [0, len], so len - pos
// in cmd_read never wraps.
struct cmd_file {
    char *out;
    size_t len;
    int64_t pos;
};

// The command runs to completion here: all of its output is read before the handle is returned,
// and the open flags are ignored.
void *cmd_open(void *, const char *cmd, uint32_t) {
    auto *c = static_cast<cmd_file *>(os_malloc0(sizeof(cmd_file)));
    if (!c) return nullptr;
    os_popen_ctx *p = os_popen(cmd, "r");
    if (!p) {
        os_free(c);
        return nullptr;
    }
    c->out = os_popen_read_out(p);
    // Falls back to the error output only when standard output gave nothing.
    if (!c->out) c->out = os_popen_read_err(p);
    os_pclose(p);
    // With no output at all, out stays null and len is 0, so every read returns 0.
    c->len = c->out ? strlen(c->out) : 0;
    return c;
}

int32_t cmd_close(void *h) {
    auto *c = static_cast<cmd_file *>(h);
    os_free(c->out);
    os_free(c);
    return 0;
}

int64_t cmd_size(void *h) {
    return (int64_t) static_cast<cmd_file *>(h)->len;
}

int64_t cmd_seek(void *h, int64_t off, int32_t whence) {
    auto *c = static_cast<cmd_file *>(h);
    // Whence 0, 1 and 2 count from the start, the current position and the end, and any other
    // value gives a base of -1. With len 10, seek(-3, 2) gives 7, while seek(5, 2) gives 15 and is
    // refused.
    int64_t base = whence == 0 ? 0 : whence == 1 ? c->pos : whence == 2 ? (int64_t)c->len : -1;
    int64_t r;
    if (base < 0 || __builtin_add_overflow(base, off, &r) || r < 0 || r > (int64_t)c->len) {
        os_verr_set(VERR_INVALID_PARAMETER);
        return -1;
    }
    return c->pos = r;
}

int64_t cmd_read(void *h, void *buf, size_t len) {
    auto *c = static_cast<cmd_file *>(h);
    size_t left = c->len - (size_t)c->pos;
    size_t n = len < left ? len : left;
    // When n is 0 the copy is skipped, so a null out is never read.
    if (n) memcpy(buf, c->out + c->pos, n);
    c->pos += (int64_t)n;
    return (int64_t)n;
}

} // namespace

const ktfile_drv kt_drv_cmd = {
    .open = cmd_open,
    .close = cmd_close,
    .size = cmd_size,
    .seek = cmd_seek,
    .read = cmd_read,
};
