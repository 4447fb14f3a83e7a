// The command shell: one executor for the console, the debug shell connections and the web
// route "cmd". Lines are split at ";", aliases replace first words, name=value sets the shell's
// own environment, and commands print through their session.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct net_chan;
struct dvar_item;
struct dvar_mgr;
struct rvar_item;
struct fvar_item;
struct le_cand_list;

// Session modes.
enum : int32_t {
    STDIO_MODE = 0,
    NET_MODE = 1,
    CAPTURE_MODE = 2, // the web route "cmd": output into the caller's capture object
    PIPE_MODE = 3,
};

enum : uint32_t {
    LIBSH_CMD_SIZE = 4096,  // a command line
    LIBSH_LINE_SIZE = 8192, // the session loop's line buffer and printed text
    LIBSH_PROMPT_SIZE = 32,
    LIBSH_NAME_SIZE = 256,
    LIBSH_SPLIT_MAX = 256, // ";" parts of one line
    // Commands running inside commands on one thread ("source" of a file that sources another,
    // "system3", an alias of either): deeper nesting is refused. It fits the smallest session
    // stack (a connection thread's) with room to spare.
    LIBSH_NEST_MAX = 32,
    LIBSH_ALIAS_BUCKETS = 39,
    LIBSH_READ_TIMEOUT_MS = 1000,
};

// The thread that a session's "exit" runs the stop on.
constexpr const char LIBSH_STOP_THREAD[] = "sh_stop";

// Results of commands.
enum : int32_t {
    LIBSH_ERR_USAGE = -1,
    LIBSH_ERR_NOT_FOUND = -12,
};

typedef int (*libsh_print_fn)(void *obj, const char *fmt, ...);
typedef int (*libsh_write_fn)(void *obj, const char *text, int32_t len);
typedef int (*libsh_end_fn)(void *obj);

// State of the re-entrant option parser of the commands.
struct libsh_getopt {
    int32_t optind;
    int32_t optopt;
    char *optarg;
    int32_t nextchar;
};

struct libsh_ctx {
    int32_t mode;
    std::atomic<int32_t> exit_flag;
    void *obj; // net_chan for channel sessions, the capture object otherwise
    libsh_print_fn print;
    libsh_write_fn write;
    libsh_end_fn end;
    libsh_getopt opt;
    char last_cmd[LIBSH_CMD_SIZE];
};

struct libsh_cmd {
    const char *name;
    int (*handler)(libsh_ctx *ctx, int argc, char **argv);
    // (words, count, last character of the line, candidates)
    void (*complete)(char words[][LIBSH_NAME_SIZE], int n, char last, le_cand_list *list);
    const char *help;
};

int libsh_init(const char *prompt) noexcept;
int libsh_exit() noexcept;
bool libsh_started() noexcept;
void libsh_set_prompt(const char *prompt) noexcept;

int libsh_reg_dvar(dvar_item *item) noexcept;
// The settable variables of "set" (the web server's "config" and "update" use the same).
dvar_mgr *libsh_dvars() noexcept;
int libsh_reg_rvar(rvar_item *item) noexcept;
int libsh_reg_fvar(fvar_item *item) noexcept;
char *libsh_dvar_json() noexcept;
int libsh_dvar_set(const char *name, const char *value, char *err) noexcept;
void libsh_set_exit_proc(void (*proc)()) noexcept;
// Waits for the threads that "exit" in a debug shell or web session started to run the exit
// procedure (libsh_exit does too): none is then still on its way out.
void libsh_join_stoppers() noexcept;
void libsh_set_app_cmds(const libsh_cmd *table, uint32_t count) noexcept;
// Pipeline start and end hooks of "system3".
void libsh_set_pipe_hooks(void (*start)(), void (*end)()) noexcept;

// Channel sessions: nc is the caller's channel; sock is the os_socket (NET_MODE), the npipe_srv
// (PIPE_MODE) or unused (STDIO_MODE). 0, or -1 for another mode.
int libsh_loop_ctx_init(libsh_ctx *ctx, net_chan *nc, int32_t mode, void *sock) noexcept;
// A capture session: print, write and end go to obj through the caller's functions.
int libsh_capture_ctx_init(libsh_ctx *ctx, void *obj, libsh_print_fn print, libsh_write_fn write,
                           libsh_end_fn end) noexcept;
int libsh_loop_imp(libsh_ctx *ctx) noexcept;
int libsh_console_loop() noexcept;
// Runs the ";"-separated text in the console (then the stop and the process end), or the
// interactive console when text is NULL or empty.
int shell_stdio_loop(const char *text) noexcept;
int libsh_pipe_loop(const char *name) noexcept;
void libsh_pipe_close() noexcept;

// True once the session ended ("exit", "quit") or the service's stop has begun: a loop that
// runs a session, reads a script or runs commands asks it at each turn and ends.
bool libsh_run_ended(const libsh_ctx *ctx) noexcept;
// True once the service's stop has begun (libsh_stop_begin).
bool libsh_stopping() noexcept;

int libsh_exec_line(libsh_ctx *ctx, const char *line) noexcept;
int exec_command2(libsh_ctx *ctx, const char *command) noexcept;
int libsh_run_argv(int argc, char **argv, libsh_ctx *ctx) noexcept;
int libsh_exec_argv_stdio(int argc, char **argv) noexcept;
int libsh_read_line(const char *prompt, char *buf, size_t size) noexcept;
const char *libsh_cmd_help(const char *name) noexcept;
// The completion callback handed to the line editor.
void libsh_complete(const char *line, le_cand_list *list) noexcept;

// Splits a line at ";" outside double and single quotes into at most LIBSH_SPLIT_MAX trimmed
// parts written NUL-separated into out; the count, or -1 for unbalanced quotes, too many parts
// or a line that does not fit. The parser behind libsh_exec_line.
int libsh_split_line(const char *line, char *out, size_t size) noexcept;

// Aliases and the shell's environment are shared by every session and guarded by one lock.
// Values are returned as new texts (os_free), since another session may change them.
int alias_set(const char *name, const char *value) noexcept;
char *alias_get(const char *name) noexcept;
int alias_del(const char *name) noexcept;
void alias_del_all() noexcept;
uint32_t alias_hash(const char *name) noexcept;
// "name=value\n" lines, bucket by bucket (os_free).
char *alias_list() noexcept;
char *envv_get(const char *name) noexcept;
int envv_set(const char *name, const char *value) noexcept;
int envv_unset(const char *name) noexcept;
// "entry\n" lines in order (os_free).
char *envv_list() noexcept;

// Re-entrant getopt over the session's state; -1 at the end of the options.
int libsh_getopt_next(libsh_getopt *st, int argc, char **argv, const char *optstring) noexcept;
