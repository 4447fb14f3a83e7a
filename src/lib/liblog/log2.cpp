// The logger itself: the process context created once, line building, the last-log ring,
// console and file delivery, the sinks' control requests and the level settings.

#include "liblog/log2.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string_view>
#include <sys/time.h>
#include <unistd.h>

#include "liblog/log2_ctx.h"
#include "liblog/log_burst.h"
#include "liblog/log_sinks.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_mem.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_console.h"

namespace {

std::atomic<log2_ctx *> process_ctx{nullptr};
std::atomic<bool> process_shut_down{false};
std::once_flag process_once;
std::atomic<bool> trace_on{false};
std::atomic<log2_console_fn> console_writer{nullptr};
// Spans of the thread whose messages below critical are left out (log2_thread_mute).
thread_local uint32_t t_muted = 0;
// The peer the thread serves (log2_thread_peer), "" for none.
thread_local char t_peer[LOG2_PEER_SIZE] = "";
// The lines of every peer, one budget per address.
log_burst g_peer_lines{LOG2_PEER_LINES, "lines"};
// Escapes of control characters in messages: the longest (backslash, x, two hex digits), and
// the byte range shown as it is (from the blank up to, not including, DEL).
constexpr size_t LOG2_ESCAPE_MAX = 4;
constexpr unsigned char LOG2_FIRST_PRINTABLE = 0x20;
constexpr unsigned char LOG2_DEL = 0x7f;

// A built line's size, and room for a colour code and the reset around it.
constexpr size_t LOG2_LINE_SIZE = 8192;
constexpr size_t COLOUR_SIZE = 32;

const char *const colour_of_level[] = {nullptr,   nullptr, "[01;07;31m", "[01;31m", "[01;33m",
                                       "[07;37m", nullptr, "[36m",       "[32m"};

log2_ctx *log2_ctx_new() {
    log2_ctx *c = new (std::nothrow) log2_ctx;
    if (!c) return nullptr;
    mutex_init_in_place(&c->mx);
    if (const char *env = getenv("KT_LOG_LEVEL"); env && *env) {
        int32_t lv = log_level_2_int(env);
        if (lv >= 0) {
            c->level = lv;
            c->level_fixed = 1;
        }
    }
    c->console_level = c->level.load();
    c->builder.reserve(256);
    return c;
}

log2_ctx *resolve(log2_ctx *ctx) {
    return ctx ? ctx : log2_get_ctx();
}

// Appends a line to the last-log ring, dropping the oldest whole lines until it fits.
void ring_add(log2_ctx *c, const char *line, size_t len) {
    const size_t cap = sizeof(c->ring) - 1;
    if (len > cap) len = log2_text_cut(line, len, cap);
    while (c->ring_len + len > cap) {
        const char *nl = static_cast<const char *>(memchr(c->ring, '\n', c->ring_len));
        size_t drop = nl ? (size_t)(nl - c->ring) + 1 : c->ring_len;
        memmove(c->ring, c->ring + drop, c->ring_len - drop);
        c->ring_len -= drop;
    }
    memcpy(c->ring + c->ring_len, line, len);
    c->ring_len += len;
    c->ring[c->ring_len] = 0;
}

// Colour codes are for a terminal: a file or a pipe gets the plain text.
bool console_is_terminal(log2_ctx *c) {
    int8_t tty = c->console_tty.load(std::memory_order_relaxed);
    if (tty < 0) {
        tty = os_is_terminal(stderr) ? 1 : 0;
        c->console_tty.store(tty, std::memory_order_relaxed);
    }
    return tty == 1;
}

// One console line in one write, so that lines of several processes or threads sharing the
// stream never interleave inside a line and a line costs one system call.
void log2_console_out(log2_ctx *c, int level, const char *line, size_t len) {
    const char *colour = nullptr;
    if ((c->flags & LOG2_SHOW_COLOUR) && level >= 2 && level <= 8) colour = colour_of_level[level];
    if (colour && !console_is_terminal(c)) colour = nullptr;
    static const char reset[] = "\x1b[0m";
    std::string whole;
    char buf[LOG2_LINE_SIZE + COLOUR_SIZE];
    char *out = buf;
    size_t cl = colour ? strlen(colour) : 0;
    size_t need = (colour ? 1 + cl + sizeof reset - 1 : 0) + len;
    if (need > sizeof buf) {
        // A finished line handed in from outside may be longer than a built one.
        whole.resize(need);
        out = whole.data();
    }
    size_t n = 0;
    if (colour) {
        out[n++] = 0x1B;
        memcpy(out + n, colour, cl);
        n += cl;
    }
    memcpy(out + n, line, len);
    n += len;
    if (colour) {
        memcpy(out + n, reset, sizeof reset - 1);
        n += sizeof reset - 1;
    }
    if (log2_console_fn w = console_writer.load(std::memory_order_acquire)) {
        w(out, n);
        return;
    }
    fwrite(out, 1, n, stderr);
    fflush(stderr);
}

bool ends_process(uint32_t flags) {
    return (flags & (LOG2_LEVEL_MASK | LOG2_NO_EXIT)) == LOG2_CRIT;
}

[[noreturn]] void end_process() {
    fflush(nullptr);
    _exit(1);
}

// Delivers a built line; returns whether the process must end (level 2 without 0x200).
bool output(log2_ctx *c, uint32_t flags, const char *tag, const char *line, int32_t len,
            const char *plain) {
    int level = (int)(flags & LOG2_LEVEL_MASK);
    if (level > c->level.load(std::memory_order_relaxed)) return false;
    if (len < 0) len = (int32_t)strlen(line);
    char tag_text[256];
    snprintf(tag_text, sizeof(tag_text), "%s", tag ? tag : "");
    if (c->high_cb && c->low_cb) (level < 5 ? c->low_cb : c->high_cb)(level, tag_text, line, len);
    if (c->console_on && c->console_level >= level) log2_console_out(c, level, line, (size_t)len);
    if (c->file_on) {
        const char *p = plain ? plain : line;
        log_file_write(c, level, tag_text, p, (int32_t)strlen(p));
    }
    if (c->syslog_on) syslog_write(c, level, tag_text, line, len);
    ring_add(c, line, (size_t)len);
    return ends_process(flags);
}

// True when this thread is already inside the logger (a sink or a callback running); only this
// thread can set the owner to itself, so the test needs no lock.
bool inside_logger(const log2_ctx *c, uint32_t self) {
    return c->busy.load(std::memory_order_acquire) != 0 &&
           c->owner.load(std::memory_order_acquire) == self;
}

// Holds the logger for a message or a change of its sinks or callbacks, marking this thread as
// the owner so that a message raised meanwhile is dropped instead of deadlocking. Does nothing
// when this thread is already inside the logger (a callback reconfiguring it), as the lock is
// held then.
class logger_hold {
  public:
    explicit logger_hold(log2_ctx *c) {
        uint32_t self = os_get_tid();
        if (inside_logger(c, self)) return;
        c_ = c;
        mutex_lock(&c_->mx);
        c_->busy.fetch_add(1);
        c_->owner.store(self);
    }
    ~logger_hold() {
        if (!c_) return;
        c_->owner.store(0);
        c_->busy.fetch_sub(1);
        mutex_unlock(&c_->mx);
    }
    logger_hold(const logger_hold &) = delete;
    logger_hold &operator=(const logger_hold &) = delete;

  private:
    log2_ctx *c_ = nullptr;
};

void append(char *buf, size_t size, size_t &used, const char *s) {
    while (*s && used + 1 < size)
        buf[used++] = *s++;
    buf[used] = 0;
}

} // namespace

size_t log2_text_unit(const char *s, size_t len) noexcept {
    if (len == 0) return 0;
    auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s[0] == '\\' && len >= 2) {
        if (s[1] == 'n' || s[1] == 'r' || s[1] == 't') return 2;
        if (s[1] == 'x' && len >= 4 && isxdigit(at(2)) && isxdigit(at(3))) return 4;
        return 1;
    }
    unsigned char lead = at(0);
    size_t n = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
    if (lead > 0xF4 || n > len) return 1;
    for (size_t i = 1; i < n; i++)
        if ((at(i) & 0xC0) != 0x80) return 1; // not a whole character: a byte on its own
    return n;
}

size_t log2_text_cut(const char *s, size_t len, size_t max) noexcept {
    if (len <= max) return len;
    size_t at = 0;
    while (at < max) {
        size_t n = log2_text_unit(s + at, len - at);
        if (at + n > max) break;
        at += n;
    }
    return at;
}

size_t log2_line_cut(const char *s, size_t len, size_t max, char *out) noexcept {
    if (len <= max) {
        memcpy(out, s, len);
        out[len] = 0;
        return len;
    }
    char mark[48];
    int m = snprintf(mark, sizeof mark, "... (%zu bytes)\n", len);
    size_t keep = log2_text_cut(s, len, max - (size_t)m);
    memcpy(out, s, keep);
    memcpy(out + keep, mark, (size_t)m + 1);
    return keep + (size_t)m;
}

void log2_set_console_writer(log2_console_fn fn) noexcept {
    console_writer.store(fn, std::memory_order_release);
}

log2_ctx *log2_ctx_claim(bool from_text) noexcept {
    log2_ctx *c = log2_get_ctx();
    if (!c) return nullptr;
    if (from_text || !c->configured) {
        c->configured = true;
        return c;
    }
    log2_ctx *n = log2_ctx_new();
    if (n) n->configured = true;
    return n;
}

log2_ctx *log2_get_ctx() noexcept {
    std::call_once(process_once, [] {
        log2_ctx *c = log2_ctx_new();
        // Only the process's own file is where a crash line belongs.
        if (c) c->file.crash_fd = true;
        process_ctx = c;
    });
    return process_ctx.load();
}

bool log_dbg_enabled() noexcept {
    return trace_on.load(std::memory_order_relaxed);
}

void log_dbg_printf(const char *fmt, ...) noexcept {
    if (!trace_on.load(std::memory_order_relaxed)) return;
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    fputs(buf, stderr);
    fflush(stderr);
}

void log2_set_trace(bool on) noexcept {
    trace_on = on;
}

namespace {

// The line's prefix by the display flags: time, thread, file position and function. The
// function part also starts the plain form in the builder.
void build_prefix(log2_ctx *c, uint32_t show, uint32_t self, const char *file, int32_t line,
                  const char *func, char *text, size_t size, size_t &used) {
    char part[512];
    if (show & (LOG2_SHOW_TIME | LOG2_SHOW_TIME_MS)) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        struct tm tm;
        time_t t = tv.tv_sec;
        localtime_r(&t, &tm);
        if (show & LOG2_SHOW_TIME)
            snprintf(part, sizeof(part), "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
        else
            snprintf(part, sizeof(part), "%02d:%02d:%02d.%03d ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                     (int)(tv.tv_usec / 1000));
        append(text, size, used, part);
    }
    if (show & LOG2_SHOW_TID) {
        snprintf(part, sizeof(part), "[%u] ", self);
        append(text, size, used, part);
    }
    if (show & LOG2_SHOW_TID_NAME) {
        char name[256];
        os_thread_name_get(name, sizeof(name));
        snprintf(part, sizeof(part), "[%s] ", name);
        append(text, size, used, part);
    }
    if ((show & (LOG2_SHOW_FILE | LOG2_SHOW_FILE_BASE)) && file) {
        const char *f = file;
        if (show & LOG2_SHOW_FILE_BASE) {
            for (const char *p = file; *p; p++)
                if (*p == '/' || *p == '\\') f = p + 1;
        }
        snprintf(part, sizeof(part), "[%s:%d] ", f, line);
        append(text, size, used, part);
    }
    if (func && (show & LOG2_SHOW_FUNC)) {
        snprintf(part, sizeof(part), "%s(): ", func);
        append(text, size, used, part);
        c->builder.append(part);
    }
}

// Copies a formatted message into out (cut to size), with its control characters shown as
// escapes (\n, \r, \t, \xHH): text from outside (export names, paths, request lines, shell
// lines) reaches messages through their arguments and must neither start a line of its own
// nor steer a terminal. The message's own final line feed stays.
void copy_escaped(const char *in, char *out, size_t size) {
    size_t len = strlen(in);
    bool final_lf = len > 0 && in[len - 1] == '\n';
    if (final_lf) len--;
    size_t room = size - 1 - (final_lf ? 1 : 0), used = 0;
    for (size_t i = 0; i < len; i++) {
        auto ch = static_cast<unsigned char>(in[i]);
        char esc[LOG2_ESCAPE_MAX + 1];
        size_t n = 2;
        esc[0] = '\\';
        if (ch == '\n')
            esc[1] = 'n';
        else if (ch == '\r')
            esc[1] = 'r';
        else if (ch == '\t')
            esc[1] = 't';
        else if (ch < LOG2_FIRST_PRINTABLE || ch == LOG2_DEL)
            n = (size_t)snprintf(esc, sizeof esc, "\\x%02x", ch);
        else {
            // A character of several bytes is copied whole or not at all.
            n = log2_text_unit(in + i, len - i);
            if (used + n > room) break;
            memcpy(out + used, in + i, n);
            used += n;
            i += n - 1;
            continue;
        }
        if (used + n > room) break;
        memcpy(out + used, esc, n);
        used += n;
    }
    if (final_lf) out[used++] = '\n';
    out[used] = 0;
}

// The message text into msg, with the caller's errno text when asked; -1 when it could not be
// formatted, else the formatted length.
int32_t format_message(uint32_t flags, int saved_errno, const char *fmt, va_list ap, char *msg,
                       size_t size) {
    char *formatted = nullptr;
    va_list ap2;
    va_copy(ap2, ap);
    int32_t result = os_vasprintf(&formatted, fmt, ap2);
    va_end(ap2);
    if (result < 0 || !formatted) {
        snprintf(msg, size, "%s", "!!! vasprintf faild not msg !!!");
        result = -1;
    } else {
        copy_escaped(formatted, msg, size);
    }
    os_free(formatted);
    if (flags & LOG2_ERRNO) {
        char et[256];
        os_errno_cstr(saved_errno, et, sizeof(et));
        size_t ml = strlen(msg);
        snprintf(msg + ml, size - ml, "%s\n", et);
    }
    return result;
}

// Builds one message and delivers it to the binary sink and the line sinks; returns whether
// the process must end. Called with the logger held.
bool deliver(log2_ctx *c, uint32_t flags, uint32_t self, const char *tag, const char *file,
             int32_t line, const char *func, const char *msg) {
    c->builder.clear();
    char text[LOG2_LINE_SIZE];
    size_t used = 0;
    text[0] = 0;
    build_prefix(c, c->flags.load(std::memory_order_relaxed), self, file, line, func, text,
                 sizeof(text), used);
    c->builder.append(msg);
    // The message goes in whole units, with room kept for the line feed that ends every line.
    size_t msg_len = strlen(msg);
    if (msg_len > 0 && msg[msg_len - 1] == '\n') msg_len--;
    size_t keep = log2_text_cut(msg, msg_len, sizeof(text) - 2 - used);
    memcpy(text + used, msg, keep);
    used += keep;
    text[used++] = '\n';
    text[used] = 0;

    log_bsv_record(c, flags, tag, file, line, func, msg);
    if (flags & LOG2_BSV_ONLY) return false;
    if (c->builder.empty() || c->builder.back() != '\n') c->builder.push_back('\n');
    return output(c, flags, tag, text, (int32_t)used, c->builder.c_str());
}

constexpr size_t FUNC_NAME_MAX = 128;

// The enclosing function's name in a lambda's signature ("ns::f(int)::<lambda()>" from g++,
// "auto ns::f(int)::(anonymous class)::operator()() const" from clang): "f".
const char *enclosing_func(const char *pretty, char *out, size_t size) {
    std::string_view p(pretty);
    size_t at = std::string_view::npos;
    for (std::string_view mark : {")::<lambda", ")::(anonymous class)", ")::(lambda"})
        at = std::min(at, p.find(mark));
    if (at == std::string_view::npos) return pretty;
    size_t depth = 0, i = at + 1;
    while (i > 0) { // back to the "(" that opens the enclosing function's parameters
        char c = p[--i];
        if (c == ')') depth++;
        if (c == '(' && --depth == 0) break;
    }
    size_t end = i;
    if (end > 0 && p[end - 1] == '>') { // template arguments of the function
        size_t angle = 0;
        while (end > 0) {
            char c = p[--end];
            if (c == '>') angle++;
            if (c == '<' && --angle == 0) break;
        }
    }
    size_t begin = end;
    while (begin > 0 &&
           (isalnum((unsigned char)p[begin - 1]) || p[begin - 1] == '_' || p[begin - 1] == '~'))
        begin--;
    if (begin == end) return pretty;
    snprintf(out, size, "%.*s", (int)(end - begin), p.data() + begin);
    return out;
}

// Says why the log file was not taken, once the logger is free again: on the console and in the
// logger's other outputs, as a line of the service's own that no peer's budget holds. When the
// console does not show that line, the reason goes to standard error all the same.
void say_file_note(log2_ctx *c, const std::string &note) {
    if (note.empty()) return;
    log2_peer_scope own(nullptr);
    const bool shown = c->console_on && c->console_level >= (int32_t)LOG2_ERR &&
                       c->level.load(std::memory_order_relaxed) >= (int32_t)LOG2_ERR && !t_muted &&
                       !c->hook.load(std::memory_order_acquire);
    if (!shown) {
        fprintf(stderr, "%s\n", note.c_str());
        fflush(stderr);
    }
    log2_print(c, LOG2_ERR, "log", __FILE__, __LINE__, __func__, "%s\n", note.c_str());
}

// The file sink's reason not yet said, taken while the logger is held.
std::string take_file_note(log2_ctx *c) {
    return c->file.note.empty() ? std::string() : log_file_take_note(&c->file);
}

// The whole of one message; use_hook is false for a finished message, which skips the hook.
int32_t vprint_imp(log2_ctx *ctx, uint32_t flags, const char *tag, const char *file, int32_t line,
                   const char *func, const char *fmt, va_list ap, bool use_hook) {
    int saved_errno = errno;
    log2_ctx *c = resolve(ctx);
    if (!c || process_shut_down.load(std::memory_order_acquire)) return -1;
    char func_name[FUNC_NAME_MAX];
    if (func && strchr(func, '(')) func = enclosing_func(func, func_name, sizeof func_name);
    if (tag && !*tag) tag = "tag";
    if (!fmt) fmt = "";
    // A muted span is left out of every output, a replacement hook's included.
    if (t_muted && (int)(flags & LOG2_LEVEL_MASK) > LOG2_CRIT) return 0;
    log2_hook_fn hook = use_hook ? c->hook.load(std::memory_order_acquire) : nullptr;
    if (hook) {
        va_list ap2;
        va_copy(ap2, ap);
        hook(flags, tag, file, line, func, saved_errno, fmt, ap2);
        va_end(ap2);
        errno = saved_errno;
        return 0;
    }
    int level = (int)(flags & LOG2_LEVEL_MASK);
    if (level > c->level.load(std::memory_order_relaxed)) return 0;
    uint32_t self = os_get_tid();
    // A message raised by this thread from inside the logger (a sink, a callback) is dropped.
    if (inside_logger(c, self)) return 0;
    // A peer's line takes from its address's budget, once the level is known to write it.
    char more[LOG_BURST_MORE_SIZE] = "";
    if (t_peer[0] && level > (int)LOG2_CRIT &&
        c->level.load(std::memory_order_relaxed) < (int32_t)LOG2_VERB &&
        !log_burst_line(&g_peer_lines, t_peer, more))
        return 0;
    char msg[8192];
    const size_t more_len = strlen(more);
    int32_t result = format_message(flags, saved_errno, fmt, ap, msg, sizeof(msg) - more_len);
    if (more_len) {
        size_t n = strlen(msg);
        const bool lf = n > 0 && msg[n - 1] == '\n';
        snprintf(msg + n - (lf ? 1 : 0), sizeof msg - n + (lf ? 1 : 0), "%s%s", more,
                 lf ? "\n" : "");
    }
    bool must_end;
    std::string note;
    {
        logger_hold hold(c);
        must_end = deliver(c, flags, self, tag, file, line, func, msg);
        note = take_file_note(c);
    }
    if (must_end) end_process();
    say_file_note(c, note);
    errno = saved_errno;
    return result;
}

} // namespace

int32_t log2_vprint(log2_ctx *ctx, uint32_t flags, const char *tag, const char *file, int32_t line,
                    const char *func, const char *fmt, va_list ap) noexcept {
    return vprint_imp(ctx, flags, tag, file, line, func, fmt, ap, true);
}

namespace {
int32_t print_no_hook(log2_ctx *ctx, uint32_t flags, const char *tag, const char *file,
                      int32_t line, const char *func, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int32_t n = vprint_imp(ctx, flags, tag, file, line, func, fmt, ap, false);
    va_end(ap);
    return n;
}
} // namespace

int32_t log2_print(log2_ctx *ctx, uint32_t flags, const char *tag, const char *file, int32_t line,
                   const char *func, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    int32_t n = log2_vprint(ctx, flags, tag, file, line, func, fmt, ap);
    va_end(ap);
    return n;
}

void log2_thread_peer(const char *addr) noexcept {
    snprintf(t_peer, sizeof t_peer, "%s", addr ? addr : "");
}

const char *log2_thread_peer_get() noexcept {
    return t_peer;
}

void log2_say_file_fault(const char *text) noexcept {
    log2_ctx *c = resolve(nullptr);
    if (c && text) say_file_note(c, text);
}

log2_peer_scope::log2_peer_scope(const char *addr) noexcept {
    memcpy(prev, t_peer, sizeof prev);
    log2_thread_peer(addr);
}

log2_peer_scope::~log2_peer_scope() {
    memcpy(t_peer, prev, sizeof prev);
}

void log2_thread_mute(bool on) noexcept {
    if (on)
        t_muted++;
    else if (t_muted)
        t_muted--;
}

int32_t log2_print_str(log2_ctx *ctx, uint32_t flags, const char *tag, const char *file,
                       int32_t line, const char *func, const char *text) noexcept {
    log2_ctx *c = resolve(ctx);
    if (!c || process_shut_down) return -1;
    // A finished message skips the replacement hook (for this call only).
    print_no_hook(c, flags, tag, file, line, func, "%s", text ? text : "");
    return 0;
}

int32_t log2_output(log2_ctx *ctx, uint32_t flags, const char *tag, const char *line, int32_t len,
                    const char *plain) noexcept {
    log2_ctx *c = resolve(ctx);
    if (!c || !line) return -1;
    if (process_shut_down.load(std::memory_order_acquire)) return -1;
    // The sinks and the ring are used under the logger mutex only; a line delivered from inside
    // the logger (a sink, a callback) is dropped like any other nested message.
    if (inside_logger(c, os_get_tid())) return 0;
    bool must_end;
    std::string note;
    {
        logger_hold hold(c);
        must_end = output(c, flags, tag, line, len, plain);
        note = take_file_note(c);
    }
    if (must_end) end_process();
    say_file_note(c, note);
    return 0;
}

int32_t log2_output_text(log2_ctx *ctx, uint32_t flags, const char *tag, const char *text,
                         int32_t len) noexcept {
    return log2_output(ctx, flags, tag, text, len, nullptr);
}

int32_t log2_ioctl(log2_ctx *ctx, int32_t code, const void *arg, int32_t arg_len) noexcept {
    log2_ctx *c = resolve(ctx);
    if (!c) return -1;
    const char *text = static_cast<const char *>(arg);
    int32_t num = (int32_t)(intptr_t)arg;
    switch (code) {
    case LOG2_CTL_SET_LEVEL:
        c->level = num;
        return 0;
    case LOG2_CTL_SET_FLAGS:
        c->flags = (uint32_t)(uintptr_t)arg;
        c->console_tty = -1;
        return 0;
    case LOG2_CTL_SET_LEVEL_NAME: {
        int32_t lv = log_level_2_int(text);
        if (lv < 0) return -1;
        c->level = lv;
        return 0;
    }
    case LOG2_CTL_SET_CONSOLE_LEVEL_NAME: {
        int32_t lv = log_level_2_int(text);
        if (lv < 0) return -1;
        c->console_level = lv;
        return 0;
    }
    case LOG2_CTL_SET_FLAGS_TEXT:
        c->flags = log_flags_2_int(text);
        c->console_tty = -1;
        return 0;
    case LOG2_CTL_SET_HIGH_CB: {
        logger_hold hold(c);
        c->high_cb = reinterpret_cast<log2_level_cb>(const_cast<void *>(arg));
        return 0;
    }
    case LOG2_CTL_SET_LOW_CB: {
        logger_hold hold(c);
        c->low_cb = reinterpret_cast<log2_level_cb>(const_cast<void *>(arg));
        return 0;
    }
    case LOG2_CTL_GET_LEVEL:
        if (arg_len < 4 || !arg) return -1;
        *static_cast<int32_t *>(const_cast<void *>(arg)) = c->level;
        return 0;
    // The sinks are in use by the message in flight: change them under the logger.
    case LOG2_CTL_FILE_OPEN: {
        const bool nested = inside_logger(c, os_get_tid());
        int32_t rc;
        std::string note;
        {
            logger_hold hold(c);
            rc = log_file_open(c, text);
            if (!nested) note = take_file_note(c);
        }
        say_file_note(c, note);
        return rc;
    }
    case LOG2_CTL_FILE_DIR: {
        logger_hold hold(c);
        return log_file_set_dir(c, text);
    }
    case LOG2_CTL_FILE_SIZE: {
        logger_hold hold(c);
        return log_file_set_size(c, (int64_t)(intptr_t)arg);
    }
    case LOG2_CTL_FILE_MAX_NUM: {
        logger_hold hold(c);
        return log_file_set_max_num(c, num);
    }
    case LOG2_CTL_FILE_KEY: {
        logger_hold hold(c);
        return log_file_set_key(c, text);
    }
    case LOG2_CTL_BSV_UDP_OPEN: {
        logger_hold hold(c);
        return log_bsv_udp_open(c, text);
    }
    case LOG2_CTL_SYSLOG_OPEN: {
        logger_hold hold(c);
        return syslog_open(c, text);
    }
    case LOG2_CTL_CONSOLE_ON: {
        int32_t prev = c->console_on;
        c->console_on = num ? 1 : 0;
        c->console_tty = -1;
        return prev;
    }
    case LOG2_CTL_FILE_ON:
        c->file_on = num ? 1 : 0;
        return 0;
    case LOG2_CTL_SYSLOG_ON:
        c->syslog_on = num ? 1 : 0;
        return 0;
    default:
        fprintf(stderr, "Invalid command code=%d\n", code);
        return -1;
    }
}

void log2_fork_prepare(log2_ctx *ctx) noexcept {
    log2_ctx *c = ctx ? ctx : process_ctx.load();
    if (!c) return;
    logger_hold hold(c);
    log_bsv_udp_settle(c);
}

int32_t log2_exit(log2_ctx *ctx) noexcept {
    bool is_process = ctx == nullptr || ctx == process_ctx.load();
    log2_ctx *c = ctx ? ctx : process_ctx.load();
    if (!c) return 0;
    if (is_process) {
        bool expected = false;
        if (!process_shut_down.compare_exchange_strong(expected, true)) return 0;
    }
    {
        logger_hold hold(c);
        log_bsv_udp_close(c);
        syslog_close(c);
        log_file_exit(c);
        c->file_on = 0;
        c->syslog_on = 0;
    }
    if (is_process) {
        log_bsv_exit();
        os_thread_name_exit();
        // Other threads may still be reading the shut-down mark through the context: the process
        // context itself stays allocated until the process ends.
        return 0;
    }
    mutex_destroy_in_place(&c->mx);
    delete c;
    return 0;
}

int32_t log2_set_level(log2_ctx *ctx, int32_t level) noexcept {
    log2_ctx *c = resolve(ctx);
    if (!c) return -1;
    c->level = level;
    c->console_level = level;
    return 0;
}

int32_t log2_set_level_str(log2_ctx *ctx, const char *name) noexcept {
    int32_t lv = log_level_2_int(name);
    if (lv < 0) return -1;
    return log2_set_level(ctx, lv);
}

int32_t log2_get_level(log2_ctx *ctx) noexcept {
    log2_ctx *c = resolve(ctx);
    return c ? c->level.load() : -1;
}

const char *log2_get_level_str(log2_ctx *ctx) noexcept {
    return log_level_2_str(log2_get_level(ctx));
}

std::string log2_get_last_log(log2_ctx *ctx) noexcept {
    log2_ctx *c = resolve(ctx);
    if (!c) return {};
    logger_hold hold(c);
    try {
        return std::string(c->ring, c->ring_len);
    } catch (const std::bad_alloc &) {
        return {};
    }
}

int32_t log2_set_file(log2_ctx *ctx, const char *path) noexcept {
    int32_t rc = log2_ioctl(ctx, LOG2_CTL_FILE_OPEN, path, 0);
    log2_ioctl(ctx, LOG2_CTL_FILE_ON, (const void *)(uintptr_t)1, 0);
    return rc;
}

int32_t log2_set_console(log2_ctx *ctx, int32_t on) noexcept {
    return log2_ioctl(ctx, LOG2_CTL_CONSOLE_ON, (const void *)(intptr_t)on, 0);
}

const char *log2_get_file_name(log2_ctx *ctx) noexcept {
    return log_file_name(resolve(ctx));
}
int32_t log2_get_file_fd(log2_ctx *ctx) noexcept {
    return log_file_fd(resolve(ctx));
}

int32_t log2_busy(log2_ctx *ctx) noexcept {
    log2_ctx *c = resolve(ctx);
    return c ? c->busy.load() : 0;
}

int32_t log2_get_info(log2_ctx *ctx, log2_info *out) noexcept {
    log2_ctx *c = resolve(ctx);
    if (!c || !out) return -1;
    out->level = c->level;
    out->console_level = c->console_level;
    out->flags = c->flags;
    out->level_fixed = c->level_fixed;
    out->console_on = c->console_on;
    out->file_on = c->file_on;
    out->syslog_on = c->syslog_on;
    out->busy = c->busy;
    return 0;
}

void log2_set_hook(log2_ctx *ctx, log2_hook_fn fn) noexcept {
    if (log2_ctx *c = resolve(ctx)) c->hook = fn;
}

void log2_hook_forward(uint32_t flags, const char *tag, const char *file, int32_t line,
                       const char *func, int32_t eno, const char *fmt, va_list ap) noexcept {
    if (flags & LOG2_ERRNO) errno = eno;
    log2_vprint(nullptr, flags, tag, file, line, func, fmt, ap);
}

void log2_hook_printf(uint32_t flags, const char *tag, const char *file, int32_t line,
                      const char *func, int32_t, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    log2_vprint(nullptr, flags, tag, file, line, func, fmt, ap);
    va_end(ap);
}

int32_t log2_set_thread_name(const char *name) noexcept {
    return name ? os_thread_name_set(name) : os_thread_name_del();
}
