// The shell's start and stop, its sessions, the session loop and the output of channel sessions.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "liblog/log2.h"
#include "liblog/log2_dvar.h"
#include "libnet/net_chan.h"
#include "libnet/net_inter.h"
#include "libpal/env/os_mem.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_console.h"
#include "libpal/os/posix/name_pipe_srv.h"
#include "libpal/string/str_tools.h"
#include "libpal/tframe/app.h"
#include "libpal/value/dvar.h"
#include "libpal/value/fvar.h"
#include "libpal/value/rvar.h"
#include "libsh/le/le.h"
#include "libsh/libsh/libsh_internal.h"

#define TAG "mish"

namespace {

constexpr int32_t CONSOLE_HINT_DELAY_MS = 300;
constexpr int32_t STOP_POLL_MS = 100;

std::atomic<bool> g_started{false};
std::mutex g_init_mx;
char g_prompt[LIBSH_PROMPT_SIZE] = ">";
dvar_mgr *g_dvars = nullptr;
rvar_mgr *g_rvars = nullptr;
fvar_mgr *g_fvars = nullptr;
void (*g_exit_proc)() = nullptr;
void (*g_pipe_start)() = nullptr;
void (*g_pipe_end)() = nullptr;
const libsh_cmd *g_app_cmds = nullptr;
uint32_t g_app_count = 0;
std::string g_console_text; // the console's command text (";"-separated), consumed in turn
bool g_console_text_set = false;
npipe_srv *g_pipe = nullptr;

// Ctrl-C in the console's editor asks the one stop (which returns at once when another door's
// stop runs); the console then ends, and the program ends once the stop is done.
void on_interrupt() {
    libsh_run_exit_proc();
}

int chan_write(void *obj, const char *text, int32_t len) {
    auto *nc = static_cast<net_chan *>(obj);
    if (!nc || !text || len <= 0) return 0;
    std::string s;
    s.reserve((size_t)len + 16);
    for (int32_t i = 0; i < len; i++) {
        if (text[i] == '\n') s += '\r';
        s += text[i];
    }
    while (!s.empty() && strchr(" \t\v\f", s.back()))
        s.pop_back();
    return net_write(nc, s.data(), (int32_t)s.size());
}

int chan_print(void *obj, const char *fmt, ...) {
    char text[LIBSH_LINE_SIZE];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0) return -1;
    return chan_write(obj, text, (int32_t)strlen(text));
}

int chan_end(void *obj) {
    return net_write_end(static_cast<net_chan *>(obj));
}

// The console's end of a reply: a reader of redirected output gets the mark, a person's screen
// does not (a terminal would show the NUL byte as a stray character).
int console_end(void *obj) {
    return os_is_terminal(stdout) ? 0 : chan_end(obj);
}

const char *mode_name(int32_t mode) {
    switch (mode) {
    case STDIO_MODE:
        return "STDIO_MODE ==>\n";
    case NET_MODE:
        return "NET_MODE ==>\n";
    default:
        return "PIPE_MODE ==>\n";
    }
}

// The next item of the console's command text, or false when it is used up.
bool next_console_item(char *line, size_t size) {
    while (!g_console_text.empty()) {
        size_t e = g_console_text.find(';');
        std::string item = g_console_text.substr(0, e);
        g_console_text = e == std::string::npos ? "" : g_console_text.substr(e + 1);
        snprintf(line, size, "%s", item.c_str());
        return true;
    }
    return false;
}

} // namespace

dvar_mgr *libsh_dvars() noexcept {
    return g_dvars;
}
rvar_mgr *libsh_rvars() noexcept {
    return g_rvars;
}
fvar_mgr *libsh_fvars() noexcept {
    return g_fvars;
}

const libsh_cmd *libsh_app_cmds(uint32_t *count) noexcept {
    *count = g_app_count;
    return g_app_cmds;
}

void libsh_run_exit_proc() noexcept {
    if (g_exit_proc) g_exit_proc();
}

void libsh_pipe_hooks(void (**start)(), void (**end)()) noexcept {
    *start = g_pipe_start;
    *end = g_pipe_end;
}

int libsh_init(const char *prompt) noexcept {
    log_enter(TAG);
    std::lock_guard<std::mutex> lk(g_init_mx);
    if (g_started.load()) return 0;
    libsh_set_prompt(prompt);
    if (libsh_envv_init() != 0) log_err(TAG, "strdup error\n");
    le_set_completion(libsh_complete);
    le_set_prompt_color(LE_COLOR_PROMPT);
    le_set_interrupt_proc(on_interrupt);
    libsh_alias_init();
    g_dvars = dvar_mgr_new();
    if (!g_dvars) log_crit(TAG, "malloc failed\n");
    g_rvars = rvar_mgr_new();
    if (!g_rvars) log_crit(TAG, "malloc failed\n");
    g_fvars = fvar_mgr_new();
    if (!g_fvars) log_crit(TAG, "malloc failed\n");
    log2_add_dvar(g_dvars);
    libsh_reg_items();
    g_started.store(true);
    return 0;
}

int libsh_exit() noexcept {
    log_enter(TAG);
    // A stop that a session's "exit" ran on a thread of its own has ended (the program waits
    // for it) but its thread may still be on its way out.
    libsh_join_stoppers();
    std::lock_guard<std::mutex> lk(g_init_mx);
    if (!g_started.load()) return 0;
    alias_del_all();
    libsh_envv_free();
    dvar_mgr_free(g_dvars);
    rvar_mgr_free(g_rvars);
    fvar_mgr_free(g_fvars);
    g_dvars = nullptr;
    g_rvars = nullptr;
    g_fvars = nullptr;
    g_started.store(false);
    log_leave(TAG);
    return 0;
}

bool libsh_started() noexcept {
    return g_started.load();
}

void libsh_set_prompt(const char *prompt) noexcept {
    snprintf(g_prompt, sizeof g_prompt, "%s", prompt ? prompt : ">");
}

int libsh_reg_dvar(dvar_item *item) noexcept {
    return dvar_mgr_add(g_dvars, item);
}
int libsh_reg_rvar(rvar_item *item) noexcept {
    return rvar_mgr_add(g_rvars, item);
}
int libsh_reg_fvar(fvar_item *item) noexcept {
    return fvar_mgr_add(g_fvars, item);
}
char *libsh_dvar_json() noexcept {
    return dvar_mgr_list_json(g_dvars);
}

int libsh_dvar_set(const char *name, const char *value, char *err) noexcept {
    return dvar_mgr_set(g_dvars, name, value, err);
}

void libsh_set_exit_proc(void (*proc)()) noexcept {
    g_exit_proc = proc;
}

void libsh_set_app_cmds(const libsh_cmd *table, uint32_t count) noexcept {
    g_app_cmds = table;
    g_app_count = count;
}

void libsh_set_pipe_hooks(void (*start)(), void (*end)()) noexcept {
    g_pipe_start = start;
    g_pipe_end = end;
}

int libsh_loop_ctx_init(libsh_ctx *ctx, net_chan *nc, int32_t mode, void *sock) noexcept {
    if (!ctx || !nc) return -1;
    switch (mode) {
    // A connection's channel may be in its server's reach already (a stop reads it).
    case NET_MODE:
        net_chan_attach(nc, NET_SOCK_TYPE, sock);
        break;
    case PIPE_MODE:
        net_chan_attach(nc, NET_PIPE_SRV_TYPE, sock);
        break;
    case STDIO_MODE:
        nc->type = NET_STDIO_TYPE;
        if (!g_console_text_set) {
            os_sleep_ms(CONSOLE_HINT_DELAY_MS);
            fputs("\nType `help` to learn how to use prompt\n", stdout);
            fflush(stdout);
        }
        break;
    default:
        log_err(TAG, "mode=%d invalid\n", mode);
        return -1;
    }
    nc->io_timeout = LIBSH_READ_TIMEOUT_MS;
    ctx->mode = mode;
    ctx->exit_flag.store(0);
    ctx->obj = nc;
    ctx->print = chan_print;
    ctx->write = chan_write;
    ctx->end = mode == STDIO_MODE ? console_end : chan_end;
    return 0;
}

int libsh_capture_ctx_init(libsh_ctx *ctx, void *obj, libsh_print_fn print, libsh_write_fn write,
                           libsh_end_fn end) noexcept {
    if (!ctx || !print || !write || !end) return -1;
    ctx->mode = CAPTURE_MODE;
    ctx->exit_flag.store(0);
    ctx->obj = obj;
    ctx->print = print;
    ctx->write = write;
    ctx->end = end;
    ctx->last_cmd[0] = 0;
    return 0;
}

int libsh_loop_imp(libsh_ctx *ctx) noexcept {
    if (!ctx || ctx->mode == CAPTURE_MODE || ctx->mode < 0 || ctx->mode > PIPE_MODE) return -1;
    log_verb(TAG, "%s", mode_name(ctx->mode));
    auto *nc = static_cast<net_chan *>(ctx->obj);
    std::string buf(LIBSH_LINE_SIZE, '\0');
    // Each turn asks whether the session or the service ended: a stop from any door ends the
    // console as it ends the debug shell's sessions.
    while (!libsh_run_ended(ctx)) {
        char *line = &buf[0];
        memset(line, 0, LIBSH_LINE_SIZE);
        int32_t ret;
        if (ctx->mode == STDIO_MODE) {
            if (!g_prompt[0]) libsh_set_prompt(">");
            if (g_console_text_set) {
                if (!next_console_item(line, LIBSH_LINE_SIZE)) {
                    // The caller ends the process once the loop has returned.
                    libsh_run_exit_proc();
                    break;
                }
                ret = (int32_t)strlen(line);
            } else {
                ret = libsh_read_line(g_prompt, line, LIBSH_LINE_SIZE);
                if (ret == 0 && le_input_ended()) {
                    // Nothing more will come: wait for the stop instead of asking again.
                    while (!g_app.app_stopped.load() && !ctx->exit_flag.load())
                        os_sleep_ms(STOP_POLL_MS);
                    break;
                }
            }
        } else {
            ret = net_read_line(nc, line, LIBSH_LINE_SIZE - 1);
            if (ret == 0 && nc->eof) ret = -1;
        }
        if (ret > 0 && line[0]) log_verb(TAG, "ret=%d cmd=[%s]\n", ret, line);
        if (ret < 0) {
            log_verb(TAG, "gets return failed break\n");
            break;
        }
        if (ret == 0) continue;
        str_trim(line);
        if (ctx->mode == STDIO_MODE && strcmp(line, "q") == 0) strcpy(line, "e");
        libsh_exec_line(ctx, line);
        if (ctx->exit_flag.load()) {
            log_verb(TAG, "ctx.exit_flag break\n");
            break;
        }
    }
    // A network session's channel belongs to its connection context, which closes it when the
    // item is released (a server stop may be shutting the same socket down at this moment).
    if (ctx->mode != NET_MODE) net_close(nc);
    return 0;
}

int libsh_console_loop() noexcept {
    libsh_ctx ctx{};
    net_chan nc{};
    if (libsh_loop_ctx_init(&ctx, &nc, STDIO_MODE, nullptr) != 0) return -1;
    // Long listings of the console (the editor's help, the history, search results) stop at
    // each screenful.
    le_paging(true);
    return libsh_loop_imp(&ctx);
}

int shell_stdio_loop(const char *text) noexcept {
    if (text && *text) {
        g_console_text = text;
        g_console_text_set = true;
    }
    return libsh_console_loop();
}

int libsh_pipe_loop(const char *name) noexcept {
    g_pipe = os_name_pipe_srv_open(name);
    if (!g_pipe) {
        log2_print(nullptr, LOG2_ERR | LOG2_ERRNO, TAG, __FILE__, __LINE__, __func__,
                   "os_name_pipe_srv_open [%s] error: ", name ? name : "");
        return -1;
    }
    libsh_ctx ctx{};
    net_chan nc{};
    libsh_loop_ctx_init(&ctx, &nc, PIPE_MODE, g_pipe);
    int rc = libsh_loop_imp(&ctx);
    return rc;
}

void libsh_pipe_close() noexcept {
    if (g_pipe) os_name_pipe_srv_close(g_pipe);
    g_pipe = nullptr;
}

int libsh_read_line(const char *prompt, char *buf, size_t size) noexcept {
    if (!g_started.load()) libsh_init(nullptr);
    if (!le_readline(prompt, buf, size)) return 0;
    return (int)strlen(buf);
}

#undef TAG
