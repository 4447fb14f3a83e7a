// Command helpers over the process calls: a formatted command, output and error text captured
// into allocated or fixed buffers, or written to the debug log.

#include "libpal/os/os_cmd.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libpal/env/os_mem.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"

// A NULL command returns -1 without calling the process layer.
int32_t os_system(const char *cmd) noexcept {
    return cmd ? os_system_eno(cmd) : -1;
}

// The command is formatted into an 8192-byte buffer. A format error, or a text that would not fit,
// returns -1 without running anything, so a cut-off command is never run.
int32_t os_system_fmt(const char *fmt, ...) noexcept {
    char cmd[8192];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(cmd, sizeof(cmd), fmt, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= sizeof(cmd)) return -1;
    return os_system(cmd);
}

int32_t os_system_capture(const char *cmd, int32_t ignored, char **out, char **err) noexcept {
    return os_system_read_argv(cmd, ignored, out, err);
}

// The output is copied into the caller's buffer of *out_len bytes, then *out_len is set to the
// stored length plus one: "ok\n" in a 64-byte buffer gives 4. The error text is trimmed of spaces,
// tabs and line breaks at both ends, so "  not found\n" becomes "not found". Both captured buffers
// are released, and the command's return code is passed back.
int32_t os_system_out(const char *cmd, int32_t ignored, char *out, uint32_t *out_len,
                      char err[4096]) noexcept {
    char *o = nullptr, *e = nullptr;
    int32_t rc = os_system_read_argv(cmd, ignored, &o, &e);
    if (out && out_len && *out_len > 0) {
        str_safecopy(out, *out_len, o ? o : "");
        *out_len = (uint32_t)strlen(out) + 1;
    }
    if (err) {
        const char *s = e ? e : "";
        while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n')
            s++;
        str_safecopy2(err, 4096, s);
        size_t n = strlen(err);
        while (n > 0 && strchr(" \t\r\n", err[n - 1]))
            err[--n] = 0;
    }
    os_free(o);
    os_free(e);
    return rc;
}

// Runs the command and logs it with its return code. Output and error are logged only when
// non-empty, and both buffers are released afterwards.
int32_t os_system_dbg(const char *cmd, int32_t ignored) noexcept {
    char *o = nullptr, *e = nullptr;
    int32_t rc = os_system_read_argv(cmd, ignored, &o, &e);
    log_dbg("pal", "cmd=[%s] ret=%d\n", cmd ? cmd : "", rc);
    if (o && *o) log_dbg("pal", "info=[%s]\n", o);
    if (e && *e) log_dbg("pal", "err=[%s]\n", e);
    os_free(o);
    os_free(e);
    return rc;
}

int32_t os_system_ex(const char *) noexcept {
    return -1;
}
