// The registry commands ("show", "set", "call"), the shell's show items and test functions, and
// the completion that the line editor calls.
#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/os/os_test_hook.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/posix/os_daemon.h"
#include "libpal/os/posix/os_info.h"
#include "libpal/os/posix/os_proc_fs.h"
#include "libpal/string/str_atoll.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/app.h"
#include "libpal/value/dvar.h"
#include "libpal/value/fvar.h"
#include "libpal/value/rvar.h"
#include "libsh/le/le.h"
#include "libsh/libsh/libsh_internal.h"

#define TAG "mish"

namespace {

// Size of the buffer handed to the test thread as its stack span.
constexpr uint32_t STACK_OVER_DATA = 256;
// Fixed values only printed by stack_over_thread, not measured.
constexpr int32_t STACK_SIZE_SHOWN = 262144;
constexpr int32_t STACK_LEFT_SHOWN = 221184;
// Completion looks at the first four words only; later ones are ignored.
constexpr int COMPLETE_WORDS = 4;
// The first eight commands offered get LE_COLOR_CMD, the rest LE_COLOR_CMD2.
constexpr uint32_t CMD_COLOR_FIRST = 8;
// Help texts of offered commands alternate between these two colors.
constexpr uint32_t HELP_COLOR_A = 7;
constexpr uint32_t HELP_COLOR_B = 8;

// Single-quotes the text through a 1024-byte buffer; when str_quote_single fails it gives the text
// unquoted, and a null text gives an empty one.
std::string quoted(const char *text) {
    char b[1024];
    return str_quote_single(text ? text : "", b, sizeof b) ? b : (text ? text : "");
}

// A heap copy with its NUL, which the show command frees with os_free.
char *heap(const std::string &s) {
    return static_cast<char *>(os_memdup(s.c_str(), s.size() + 1));
}

// key=value lines, one per figure.
char *show_info() {
    char b[512];
    std::string s;
    s += std::string("ver=") + (g_app.app_ver ? g_app.app_ver : "") + "\n";
    s += std::string("ver_date=") + (g_app.app_ver_date ? g_app.app_ver_date : "") + "\n";
    // Milliseconds since the program started, as seconds: 90500 ms gives 90.5.
    double up = (double)(os_get_tick_ms() - g_app.app_start_ms) / 1000.0;
    s += "start_time=" + quoted(str_duration_words(up, b, sizeof b)) + "\n";
    s += "is_root=" + std::to_string(os_is_root() ? 1 : 0) + "\n";
    s += std::string("log_level=") + log2_get_level_str(nullptr) + "\n";
    // A fixed text, not measured.
    s += "cpu_endian=little\n";
    // Zeroed so that a call writing nothing gives an empty value.
    char os[512] = {0};
    os_get_info(os, sizeof os);
    s += "os_info=" + quoted(os) + "\n";
    s += "hw_info=" + quoted(os_machine_id_str()) + "\n";
    // Boot time including suspend.
    timespec ts{};
    // The value written is the time elapsed since boot, as a duration.
    clock_gettime(CLOCK_BOOTTIME, &ts);
    s += "os_start_time=" +
         quoted(str_duration_words((double)ts.tv_sec + ts.tv_nsec / 1e9, b, sizeof b)) + "\n";
    return heap(s);
}

// The process's memory as the kernel counts it (resident and virtual, now and at the peak) and
// the machine's, as size texts.
char *show_memory() {
    struct figure {
        const char *name;
        uint64_t bytes;
    };
    const figure figures[] = {
        {"rss", os_proc_self_mem_bytes("VmRSS")},
        {"rss_peak", os_proc_self_mem_bytes("VmHWM")},
        {"virtual", os_proc_self_mem_bytes("VmSize")},
        {"virtual_peak", os_proc_self_mem_bytes("VmPeak")},
        {"system_total", os_mem_get_total()},
        {"system_available", os_mem_get_free()},
    };
    std::string s;
    for (const figure &f : figures) {
        char b[32];
        // Each figure becomes a size text in a 32-byte buffer.
        s += std::string(f.name) + "=" + str_size_text_buf(f.bytes, 0, b, sizeof b) + "\n";
    }
    return heap(s);
}

char *show_llog() {
    // A heap copy of the last log text, like the other items.
    return heap(log2_get_last_log(nullptr));
}

char *show_dvar() {
    // dvar_mgr_list's text is returned as it is, so it too is freed with os_free by the show
    // command.
    return dvar_mgr_list(libsh_dvars());
}

// The registry gets the address of each entry; the array has static storage.
rvar_item g_items[] = {
    {"info", "View program running global info", show_info},
    {"memory", "View program memory stats", show_memory},
    {"llog", "show last log", show_llog},
    {"dvar", "View program Dynamic variable", show_dvar},
};

#ifndef NDEBUG
// Ends the session through its end callback, then exits the process with 0; it never returns.
int fn_kill(void *session, int, char **) {
    auto *ctx = static_cast<libsh_ctx *>(session);
    log_warn(TAG, "user req exit!!\n");
    ctx->end(ctx->obj);
    exit(0);
}
#endif

// Body of the test thread: it only logs the fixed numbers and returns.
int stack_over_thread(void *) {
    log_dbg(TAG, "stack_size=%d n_size=%d\n", STACK_SIZE_SHOWN, STACK_LEFT_SHOWN);
    log_dbg(TAG, "<==\n");
    return 0;
}

// The session is ended first; the thread then runs on the 256-byte data buffer as its stack, and
// os_thread_exit runs only when the thread was made.
int fn_stack_over(void *session, int, char **) {
    auto *ctx = static_cast<libsh_ctx *>(session);
    log_warn(TAG, "stack_over pass!\n");
    ctx->end(ctx->obj);
    char data[STACK_OVER_DATA] = {0};
    os_span span{data, sizeof data};
    os_thread *t = os_thread_init2("stack_over", stack_over_thread, nullptr, 0, &span);
    if (t) os_thread_exit(t);
    return 0;
}

// One message at each level, the critical one through LOG2 with its flags, then the session is
// ended.
int fn_tlog(void *session, int, char **) {
    auto *ctx = static_cast<libsh_ctx *>(session);
    log_verb(TAG, "log_verb\n");
    log_dbg(TAG, "log_debug\n");
    log_info(TAG, "log_info\n");
    log_noti(TAG, "log_notice\n");
    log_warn(TAG, "log_warn\n");
    log_err(TAG, "log_error\n");
    LOG2(LOG2_CRIT | LOG2_NO_EXIT, TAG, "log_crit2\n");
    ctx->end(ctx->obj);
    return 0;
}

// "kill" ends the process without the stop and the fault injectors crash it: reachable from
// the debug connections, so only in debug builds.
fvar_item g_funcs[] = {
#ifndef NDEBUG
    {"kill", "Execute exit() to exit the process", fn_kill},
#endif
    {"stack_over", "Test thread stack exceeded limit", fn_stack_over},
    {"tlog", "Test All log level output", fn_tlog},
};

// "hold": a wait that no stop ends (the thread sleeps for ever), for the tests of the stop's
// bound, which is what ends it. Registered only when the tests ask for it (KT_TEST_HOOKS=hold).
constexpr const char HOLD_HOOK[] = "hold";
// Length of each sleep; the loop around it never ends.
constexpr int32_t HOLD_SLEEP_MS = 60000;

int fn_hold(void *, int, char **) {
    os_thread_note note("the test function hold, which no stop ends");
    log_warn(TAG, "hold: holds its session for ever\n");
    for (;;)
        os_sleep_ms(HOLD_SLEEP_MS);
}

fvar_item g_hold = {"hold", "Hold this session for ever (tests of the stop's bound)", fn_hold};

// "hold_stdin": the same, holding standard input's stream lock as a read of it that nothing
// ends would (the bound's end must take no lock such a thread holds).
int fn_hold_stdin(void *, int, char **) {
    os_thread_note note("the test function hold_stdin, which no stop ends");
    log_warn(TAG, "hold_stdin: holds standard input's lock and its session for ever\n");
    // The lock is taken and never released, since the loop never ends.
    flockfile(stdin);
    for (;;)
        os_sleep_ms(HOLD_SLEEP_MS);
}

fvar_item g_hold_stdin = {"hold_stdin",
                          "Hold standard input's lock and this session for ever (tests of the "
                          "stop's bound)",
                          fn_hold_stdin};

// Case-insensitive prefix match, where an empty prefix matches every name; the vector is freed
// here, and a null one adds nothing.
void add_matching(str_vector *names, const char *prefix, le_cand_list *list, uint32_t color) {
    if (!names) return;
    size_t len = strlen(prefix);
    for (uint32_t i = 0; i < names->count; i++)
        if (strncasecmp(names->items[i], prefix, len) == 0)
            le_add_candidate(list, names->items[i], color, "", 0);
    str_vector_free(names);
}

} // namespace

// Show items first, then the call functions; the two hold functions only when the test hook is
// set. The result is always 0.
int libsh_reg_items() noexcept {
    for (auto &i : g_items)
        rvar_mgr_add(libsh_rvars(), &i);
    for (auto &f : g_funcs)
        fvar_mgr_add(libsh_fvars(), &f);
    if (os_test_hook(HOLD_HOOK)) {
        fvar_mgr_add(libsh_fvars(), &g_hold);
        fvar_mgr_add(libsh_fvars(), &g_hold_stdin);
    }
    return 0;
}

int libsh_cmd_show(libsh_ctx *ctx, int argc, char **argv) {
    // "-h" (what "help show" runs) is the help, never an item's name.
    if (argc == 2 && strcmp(argv[1], "-h") != 0) {
        // The item's text as new heap memory, or null for an unknown name.
        char *t = rvar_mgr_show(libsh_rvars(), argv[1]);
        if (!t) {
            ctx->print(ctx->obj, "error: The show variable '%s' does not exist\n", argv[1]);
            return LIBSH_ERR_NOT_FOUND;
        }
        // Written as it is rather than through print, so '%' in the text is not read as a format.
        ctx->write(ctx->obj, t, (int32_t)strlen(t));
        os_free(t);
        return 0;
    }
    // Any other argument count shows the usage and the item list, with a result of 0.
    char *h = rvar_mgr_help(libsh_rvars());
    std::string s = h ? h : "";
    os_free(h);
    ctx->print(ctx->obj, "%s\n", libsh_cmd_help("show"));
    ctx->write(ctx->obj, s.c_str(), (int32_t)s.size());
    return 0;
}

int libsh_cmd_set(libsh_ctx *ctx, int argc, char **argv) {
    if (argc == 3) {
        // Zero-filled so the error text is terminated; dvar_mgr_set writes into it on failure.
        std::string err(DVAR_ERR_SIZE, '\0');
        int rc = dvar_mgr_set(libsh_dvars(), argv[1], argv[2], &err[0]);
        if (rc != 0) ctx->print(ctx->obj, "error: %s\n", err.c_str());
        return rc;
    }
    char *h = dvar_mgr_help(libsh_dvars());
    ctx->print(ctx->obj, "%s\n", libsh_cmd_help("set"));
    if (h) ctx->write(ctx->obj, h, (int32_t)strlen(h));
    os_free(h);
    // Only "set -h" gives 0; "set" alone or "set a b c" shows the help and gives -1.
    return (argc == 2 && strcmp(argv[1], "-h") == 0) ? 0 : -1;
}

int libsh_cmd_call(libsh_ctx *ctx, int argc, char **argv) {
    // "-h" (what "help call" runs) asks for the help: a result of 0, as for "set -h".
    const bool help = argc == 2 && strcmp(argv[1], "-h") == 0;
    if (argc >= 2 && !help) {
        // Checked first so that an unknown name prints an error and gives LIBSH_ERR_NOT_FOUND.
        if (!fvar_mgr_exists(libsh_fvars(), argv[1])) {
            ctx->print(ctx->obj, "error: The call func '%s' does not exist\n", argv[1]);
            return LIBSH_ERR_NOT_FOUND;
        }
        return fvar_mgr_call(libsh_fvars(), argv[1], ctx, argc - 2, argv + 1);
    }
    // Bare "call", "call -h" and other arities land here with the function list.
    char *h = fvar_mgr_help(libsh_fvars(), "call");
    ctx->print(ctx->obj, "%s\n", libsh_cmd_help("call"));
    if (h) ctx->write(ctx->obj, h, (int32_t)strlen(h));
    os_free(h);
    return help ? 0 : -1;
}

void libsh_complete_show(char words[][LIBSH_NAME_SIZE], int n, char last, le_cand_list *list) {
    // A first word followed by a space lists every name; a second word being typed filters by it:
    // "show me" offers "memory".
    if (n == 1 && last == ' ')
        add_matching(rvar_mgr_names(libsh_rvars()), "", list, LE_COLOR_VALUE);
    else if (n == 2 && last != ' ')
        add_matching(rvar_mgr_names(libsh_rvars()), words[1], list, LE_COLOR_VALUE);
}

void libsh_complete_call(char words[][LIBSH_NAME_SIZE], int n, char last, le_cand_list *list) {
    if (n == 1 && last == ' ')
        add_matching(fvar_mgr_names(libsh_fvars()), "", list, LE_COLOR_VALUE);
    else if (n == 2 && last != ' ')
        add_matching(fvar_mgr_names(libsh_fvars()), words[1], list, LE_COLOR_VALUE);
}

// Like show and call, then the value: "set x " lists x's range values and "set x v" filters them
// by v.
void libsh_complete_set(char words[][LIBSH_NAME_SIZE], int n, char last, le_cand_list *list) {
    if (n == 1 && last == ' ')
        add_matching(dvar_mgr_names(libsh_dvars()), "", list, LE_COLOR_VALUE);
    else if (n == 2 && last != ' ')
        add_matching(dvar_mgr_names(libsh_dvars()), words[1], list, LE_COLOR_VALUE);
    else if (n == 2 && last == ' ')
        add_matching(dvar_mgr_range_list(libsh_dvars(), words[1]), "", list, LE_COLOR_VALUE);
    else if (n == 3 && last != ' ')
        add_matching(dvar_mgr_range_list(libsh_dvars(), words[1]), words[2], list, LE_COLOR_VALUE);
}

void libsh_complete(const char *line, le_cand_list *list) noexcept {
    if (!line || !list) return;
    // Zeroed, so every copied word is NUL-terminated.
    char words[COMPLETE_WORDS][LIBSH_NAME_SIZE] = {};
    int n = 0;
    // Splits at spaces only; each word is cut to LIBSH_NAME_SIZE - 1 bytes and a fifth word is
    // never read.
    for (const char *p = line; *p && n < COMPLETE_WORDS;) {
        while (*p == ' ')
            p++;
        if (!*p) break;
        size_t k = 0;
        while (*p && *p != ' ') {
            if (k < LIBSH_NAME_SIZE - 1) words[n][k++] = *p;
            p++;
        }
        n++;
    }
    size_t len = strlen(line);
    // Tells "show" (first word still being typed) from "show " (next word begun).
    char last = len ? line[len - 1] : 0;
    const libsh_cmd *cmd = n > 0 ? libsh_find_cmd(words[0]) : nullptr;
    // Command names are offered only while the first word is typed and names no command: "sh"
    // offers every name starting with "sh", while an exact "show" goes to show's completion.
    if (!cmd && n < 2 && last != ' ') {
        const char *prefix = n ? words[0] : "";
        size_t plen = strlen(prefix);
        uint32_t k = 0;
        auto offer = [&](const libsh_cmd &c) {
            if (strncasecmp(c.name, prefix, plen) != 0) return;
            le_add_candidate(list, c.name, k < CMD_COLOR_FIRST ? LE_COLOR_CMD : LE_COLOR_CMD2,
                             c.help, k % 2 ? HELP_COLOR_B : HELP_COLOR_A);
            k++;
        };
        // Application commands are offered before the built-in table, so they take the first
        // colors.
        uint32_t na = 0;
        const libsh_cmd *app = libsh_app_cmds(&na);
        for (uint32_t i = 0; app && i < na; i++)
            offer(app[i]);
        for (uint32_t i = 0; i < libsh_cmd_count; i++)
            offer(libsh_cmd_table[i]);
        return;
    }
    // A known command without a completer, or an unknown one followed by more text, gives no
    // candidates.
    if (cmd && cmd->complete) cmd->complete(words, n, last, list);
}

#undef TAG
