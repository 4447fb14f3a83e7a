// The process-wide logger: one call with a level, a module tag and the source place.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct log2_ctx;

// Call flags of log2_print: low byte the level (2 crit .. 8 verb).
enum : uint32_t {
    // Levels, in the low byte.
    LOG2_CRIT = 2,
    LOG2_ERR = 3,
    LOG2_WARN = 4,
    LOG2_NOTI = 5,
    LOG2_INFO = 6,
    LOG2_DBG = 7,
    LOG2_VERB = 8,
    LOG2_LEVEL_MASK = 0xFF,
    LOG2_ERRNO = 0x100,   // append the text of the caller's errno
    LOG2_NO_EXIT = 0x200, // a level-2 message does not end the process
    LOG2_BSV = 0x400,     // also send the binary record to the binary UDP sink
    LOG2_BSV_ONLY = 0x800 // binary record only, no text output
};

// Display flags of a context.
enum : uint32_t {
    LOG2_SHOW_TID = 0x01,
    LOG2_SHOW_TIME = 0x02,
    LOG2_SHOW_FUNC = 0x04,
    LOG2_SHOW_FILE = 0x08,
    LOG2_SHOW_FILE_BASE = 0x10,
    LOG2_SHOW_COLOUR = 0x20,
    LOG2_SHOW_TIME_MS = 0x40,
    LOG2_SHOW_TID_NAME = 0x80,
};

typedef void (*log2_level_cb)(int32_t level, const char *tag, const char *line, int32_t len);
typedef void (*log2_hook_fn)(uint32_t flags, const char *tag, const char *file, int32_t line,
                             const char *func, int32_t eno, const char *fmt, va_list ap);

typedef log2_hook_fn log2_hook; // the replacement hook's shape

struct log2_info {
    int32_t level;
    int32_t console_level;
    uint32_t flags;
    uint8_t level_fixed;
    uint8_t console_on;
    uint8_t file_on;
    uint8_t syslog_on;
    int32_t busy;
};

int32_t log2_print(log2_ctx *ctx, uint32_t flags, const char *tag, const char *file, int32_t line,
                   const char *func, const char *fmt, ...) noexcept
    __attribute__((format(printf, 7, 8)));
int32_t log2_vprint(log2_ctx *ctx, uint32_t flags, const char *tag, const char *file, int32_t line,
                    const char *func, const char *fmt, va_list ap) noexcept;
int32_t log2_print_str(log2_ctx *ctx, uint32_t flags, const char *tag, const char *file,
                       int32_t line, const char *func, const char *text) noexcept;
int32_t log2_output(log2_ctx *ctx, uint32_t flags, const char *tag, const char *line, int32_t len,
                    const char *plain) noexcept;
int32_t log2_output_text(log2_ctx *ctx, uint32_t flags, const char *tag, const char *text,
                         int32_t len) noexcept;

// Log text is cut only between whole units, so that a cut line neither ends inside the escape
// of a control character ("\\n", "\\x1b") nor splits a UTF-8 character. The length of the unit
// that starts s (at most len): an escape, a whole UTF-8 character, else one byte.
size_t log2_text_unit(const char *s, size_t len) noexcept;
// The longest start of the log text s (len bytes) that ends on a unit and is at most max bytes.
size_t log2_text_cut(const char *s, size_t len, size_t max) noexcept;

// Writes each console line in place of the logger (which writes it to standard error), with the
// logger held; NULL gives the console back to the logger. The line editor sets it, to clear its
// input line before a log line and draw it again after.
typedef void (*log2_console_fn)(const char *text, size_t len);
void log2_set_console_writer(log2_console_fn fn) noexcept;

// Control codes of log2_ioctl (the argument each takes).
enum : int32_t {
    LOG2_CTL_SET_LEVEL = 1,              // level (number)
    LOG2_CTL_SET_FLAGS = 2,              // display flags (number)
    LOG2_CTL_SET_LEVEL_NAME = 3,         // level (name)
    LOG2_CTL_SET_CONSOLE_LEVEL_NAME = 4, // console level (name)
    LOG2_CTL_SET_FLAGS_TEXT = 5,         // display flags (tag list)
    LOG2_CTL_SET_HIGH_CB = 6,            // callback for important lines
    LOG2_CTL_SET_LOW_CB = 7,             // callback for the other lines
    LOG2_CTL_GET_LEVEL = 8,              // level into an int32_t
    LOG2_CTL_FILE_OPEN = 20,             // log file path
    LOG2_CTL_FILE_DIR = 21,              // folder of relative log file paths
    LOG2_CTL_FILE_SIZE = 22,             // size limit of the log file (number)
    LOG2_CTL_FILE_MAX_NUM = 23,          // number of kept files
    LOG2_CTL_FILE_KEY = 24,              // key of the log file
    LOG2_CTL_BSV_UDP_OPEN = 30,          // URL of the binary UDP sink
    LOG2_CTL_SYSLOG_OPEN = 31,           // URL of the syslog sink
    LOG2_CTL_CONSOLE_ON = 40,            // console output on/off; the old setting
    LOG2_CTL_FILE_ON = 42,               // file output on/off
    LOG2_CTL_SYSLOG_ON = 43,             // syslog output on/off
};
// Control codes: numeric arguments travel as (const void *)(uintptr_t)value.
int32_t log2_ioctl(log2_ctx *ctx, int32_t code, const void *arg, int32_t arg_len) noexcept;

log2_ctx *log2_get_ctx() noexcept;
int32_t log2_exit(log2_ctx *ctx) noexcept;
// Before a fork: returns once no thread of the logger runs (a sink's opener has ended), so that
// the child, which has only the calling thread, finds no sink waiting for one it lacks.
void log2_fork_prepare(log2_ctx *ctx) noexcept;

int32_t log2_set_level(log2_ctx *ctx, int32_t level) noexcept;
int32_t log2_set_level_str(log2_ctx *ctx, const char *name) noexcept;
int32_t log2_get_level(log2_ctx *ctx) noexcept;
const char *log2_get_level_str(log2_ctx *ctx) noexcept;
int32_t log_level_2_int(const char *name) noexcept;
const char *log_level_2_str(int32_t level) noexcept;
int32_t log_prefix_2_int(const char *name) noexcept;
const char *log_level_2_prefix(int32_t level) noexcept;
const char *log_level_2_web(int32_t level) noexcept;
const char *log_level_2_syslog(int32_t level) noexcept;
void log_level_tables_sort() noexcept;
uint32_t log_flags_2_int(const char *tags) noexcept;
extern const char log2_level_range[];
const char *log2_level_list() noexcept;

// A copy of the last-log ring, taken under the logger's lock (other threads add lines to it).
std::string log2_get_last_log(log2_ctx *ctx) noexcept;
int32_t log2_set_file(log2_ctx *ctx, const char *path) noexcept;
int32_t log2_set_console(log2_ctx *ctx, int32_t on) noexcept;
const char *log2_get_file_name(log2_ctx *ctx) noexcept;
int32_t log2_get_file_fd(log2_ctx *ctx) noexcept;
int32_t log2_busy(log2_ctx *ctx) noexcept;
int32_t log2_get_info(log2_ctx *ctx, log2_info *out) noexcept;
char *log2_conf_dump(log2_ctx *ctx) noexcept;

void log2_set_hook(log2_ctx *ctx, log2_hook_fn fn) noexcept;
void log2_hook_forward(uint32_t flags, const char *tag, const char *file, int32_t line,
                       const char *func, int32_t eno, const char *fmt, va_list ap) noexcept;
void log2_hook_printf(uint32_t flags, const char *tag, const char *file, int32_t line,
                      const char *func, int32_t eno, const char *fmt, ...) noexcept;
int32_t log2_set_thread_name(const char *name) noexcept;

// Leaves out the calling thread's messages below critical while on (calls nest): for a span
// whose lines a peer decides (the block layer opening a name a client gave, as often as the
// client asks) once that peer has had its share of lines.
void log2_thread_mute(bool on) noexcept;
// log2_thread_mute for the life of a scope, when on.
struct log2_muted_scope {
    explicit log2_muted_scope(bool mute) noexcept : on(mute) {
        if (on) log2_thread_mute(true);
    }
    ~log2_muted_scope() {
        if (on) log2_thread_mute(false);
    }
    log2_muted_scope(const log2_muted_scope &) = delete;
    log2_muted_scope &operator=(const log2_muted_scope &) = delete;
    const bool on;
};

// The lines a thread writes for a peer it serves (an NBD connection, a web request, a debug
// shell connection), at every logger level but the most verbose and every line level but
// critical, share one budget per peer address: LOG2_PEER_LINES every LOG_BURST_EVERY_MS, the
// rest counted and the count added to a later line of that address ("(N more lines since the
// last line)") or, once its time has passed, of any address. Only a line of a level the logger
// writes takes from the budget or carries a count. Lines of a thread without a peer (start,
// stop, the devices' own errors) are not held.
constexpr uint32_t LOG2_PEER_LINES = 100;
constexpr size_t LOG2_PEER_SIZE = 96;
// The peer the calling thread serves from now on (its address, cut to LOG2_PEER_SIZE - 1
// bytes); NULL or "" for none.
void log2_thread_peer(const char *addr) noexcept;
// The calling thread's peer ("" for none).
const char *log2_thread_peer_get() noexcept;
// log2_thread_peer for the life of a scope; the thread's former peer comes back at its end.
struct log2_peer_scope {
    explicit log2_peer_scope(const char *addr) noexcept;
    ~log2_peer_scope();
    log2_peer_scope(const log2_peer_scope &) = delete;
    log2_peer_scope &operator=(const log2_peer_scope &) = delete;
    char prev[LOG2_PEER_SIZE];
};

// Says why one of the service's own files at a name the operator gave (a log file) is not
// written: a line of the service's own at the error level, which no peer's budget holds, also on
// standard error when the console does not show it. text has no final line feed.
void log2_say_file_fault(const char *text) noexcept;

// The longest line of the log file, its head included: a longer one is cut between whole units
// and ends with "... (N bytes)", N the length of the whole line.
constexpr size_t LOG2_LINE_MAX = 2048;
// The line s (len bytes, ending in a line feed) cut to at most max bytes with that mark, into
// out (room for max + 1 bytes); its length. max is at least 64.
size_t log2_line_cut(const char *s, size_t len, size_t max, char *out) noexcept;

int32_t log2_level_pick(bool cond, bool failed, int32_t a, int32_t b) noexcept;
int32_t log2_level_by_time(bool timed, bool failed, uint64_t *start, int32_t a, int32_t b) noexcept;

void log_dbg_printf(const char *fmt, ...) noexcept __attribute__((format(printf, 1, 2)));
bool log_dbg_enabled() noexcept;

// Shorthands for the calling place; fmt must be a literal (outside text goes through "%s").
// The function a log line names: inside a lambda, whose own name is "operator()", its whole
// signature, from which the logger takes the name of the enclosing function.
constexpr const char *log2_func_name(const char *func, const char *pretty) noexcept {
    return std::string_view(func) == "operator()" ? pretty : func;
}
#define LOG2(flags, tag, ...)                                                                      \
    log2_print(nullptr, (flags), (tag), __FILE__, __LINE__,                                        \
               log2_func_name(__func__, __PRETTY_FUNCTION__), __VA_ARGS__)
#define log_crit(tag, ...) LOG2(LOG2_CRIT, tag, __VA_ARGS__)
#define log_err(tag, ...) LOG2(LOG2_ERR, tag, __VA_ARGS__)
#define log_warn(tag, ...) LOG2(LOG2_WARN, tag, __VA_ARGS__)
#define log_noti(tag, ...) LOG2(LOG2_NOTI, tag, __VA_ARGS__)
#define log_info(tag, ...) LOG2(LOG2_INFO, tag, __VA_ARGS__)
#define log_dbg(tag, ...) LOG2(LOG2_DBG, tag, __VA_ARGS__)
#define log_verb(tag, ...) LOG2(LOG2_VERB, tag, __VA_ARGS__)
// Function entry and exit traces.
#define log_enter(tag) LOG2(LOG2_VERB, tag, "==>\n")
#define log_leave(tag) LOG2(LOG2_VERB, tag, "<==\n")

// Trace of the logger's own configuration steps (KT_LOG_DBG or the key "debug").
void log2_set_trace(bool on) noexcept;
