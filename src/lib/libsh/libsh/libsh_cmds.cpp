// The built-in commands of the shell and their table.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/basic/nothrow.h"
#include "libpal/env/os_mem.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/posix/os_fd_wait.h"
#include "libpal/os/posix/os_info.h"
#include "libpal/string/str_escape2.h"
#include "libsh/libsh/libsh_internal.h"
#include "libsh/libsh/libsh_system.h"

#define TAG "mish"

namespace {

constexpr int32_t RESULT_NOT_FOUND_ITEM = 1;

bool wants_help(libsh_ctx *ctx, int argc, char **argv) {
    int c;
    bool h = false;
    while ((c = libsh_getopt_next(&ctx->opt, argc, argv, "h")) != -1)
        if (c == 'h') h = true;
    return h;
}

// "<name>\n<help text>\n\t-h Display this help\n": what "help <name>" shows of a command that
// takes no other option. True when the command was asked for its help (a lone "-h"), which it
// then must not run.
bool lone_help(libsh_ctx *ctx, int argc, char **argv) {
    if (argc != 2 || strcmp(argv[1], "-h") != 0) return false;
    ctx->print(ctx->obj, "%s\n%s\n\t-h Display this help\n", argv[0], libsh_cmd_help(argv[0]));
    return true;
}

void print_text(libsh_ctx *ctx, char *text) {
    if (text) ctx->write(ctx->obj, text, (int32_t)strlen(text));
    os_free(text);
}

int cmd_pwd(libsh_ctx *ctx, int argc, char **argv) {
    if (wants_help(ctx, argc, argv)) {
        ctx->print(ctx->obj, "pwd\n%s\n\t-h Display this help\n", libsh_cmd_help("pwd"));
        return 0;
    }
    char buf[4096];
    if (!os_getcwd(buf, sizeof buf)) {
        ctx->print(ctx->obj, "os_getcwd err: [%s]\n", strerror(errno));
        return -1;
    }
    ctx->print(ctx->obj, "%s\n", buf);
    return 0;
}

int cmd_alias(libsh_ctx *ctx, int argc, char **argv) {
    if (lone_help(ctx, argc, argv)) return 0;
    if (argc < 2) {
        print_text(ctx, alias_list());
        return 0;
    }
    int rc = 0;
    for (int i = 1; i < argc; i++) {
        const char *eq = strchr(argv[i] + 1, '=');
        if (argv[i][0] && eq) {
            std::string name(argv[i], (size_t)(eq - argv[i]));
            alias_set(name.c_str(), eq + 1);
            continue;
        }
        char *v = alias_get(argv[i]);
        if (v) {
            ctx->print(ctx->obj, "%s=%s\n", argv[i], v);
            os_free(v);
        } else {
            ctx->print(ctx->obj, "%s not found\n", argv[i]);
            rc = RESULT_NOT_FOUND_ITEM;
        }
    }
    return rc;
}

int cmd_unalias(libsh_ctx *ctx, int argc, char **argv) {
    if (lone_help(ctx, argc, argv)) return 0;
    int rc = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-h") == 0) return 0;
        if (strcmp(argv[i], "-a") == 0) {
            alias_del_all();
            return 0;
        }
    }
    for (int i = 1; i < argc; i++)
        if (alias_del(argv[i]) != 0) {
            ctx->print(ctx->obj, "%s not found\n", argv[i]);
            rc = RESULT_NOT_FOUND_ITEM;
        }
    return rc;
}

int cmd_unset(libsh_ctx *ctx, int argc, char **argv) {
    if (wants_help(ctx, argc, argv)) {
        ctx->print(ctx->obj, "unset [var ...]\n%s\n\t-h Display this help\n",
                   libsh_cmd_help("unset"));
        return 0;
    }
    if (argc < 2) {
        ctx->print(ctx->obj, "unsetenv: Too few arguments\n");
        return -1;
    }
    for (int i = 1; i < argc; i++)
        envv_unset(argv[i]);
    return 0;
}

bool echo_option(const char *a) {
    if (a[0] != '-' || !a[1]) return false;
    for (const char *p = a + 1; *p; p++)
        if (!strchr("neEh", *p)) return false;
    return true;
}

int cmd_echo(libsh_ctx *ctx, int argc, char **argv) {
    bool newline = true, escapes = false;
    int i = 1;
    for (; i < argc && echo_option(argv[i]); i++) {
        for (const char *p = argv[i] + 1; *p; p++) {
            if (*p == 'n') newline = false;
            if (*p == 'e') escapes = true;
            if (*p == 'E') escapes = false;
            if (*p == 'h') {
                ctx->print(ctx->obj, "echo [opt] [string|var]...\n%s\n\t-h Display this help\n",
                           libsh_cmd_help("echo"));
                return 1;
            }
        }
    }
    std::string out;
    for (int k = i; k < argc; k++) {
        if (k > i) out += ' ';
        if (!escapes) {
            out += argv[k];
            continue;
        }
        for (const char *p = argv[k]; *p;) {
            if (p[0] == '\\' && p[1] == 'c') {
                newline = false; // printing goes on
                p += 2;
                continue;
            }
            if (p[0] == '\\' && p[1] == 0) {
                out += '\\';
                p++;
                continue;
            }
            if (p[0] == '\\') {
                p++;
                out += (char)str_cescape_get_chr(&p);
                continue;
            }
            out += *p++;
        }
    }
    if (newline) out += '\n';
    ctx->write(ctx->obj, out.data(), (int32_t)out.size());
    return 0;
}

int cmd_env(libsh_ctx *ctx, int argc, char **argv) {
    if (lone_help(ctx, argc, argv)) return 0;
    print_text(ctx, envv_list());
    return 0;
}

// A sourced file, read in pieces whose waits follow the session: a FIFO that nobody writes (yet)
// holds the command only until the session ends or the service stops. On the heap: a script
// that sources scripts nests one of these per level on the session's stack otherwise.
struct source_file {
    libsh_ctx *ctx;
    int fd = -1;
    char buf[4096];
    int32_t len = 0, pos = 0;
    bool ended = false; // the session or the service ended while the file was waited for

    explicit source_file(libsh_ctx *c) : ctx(c) {}
    ~source_file() { os_fd_close(fd); }
    source_file(const source_file &) = delete;
    source_file &operator=(const source_file &) = delete;

    static bool run_ended(void *self) {
        return libsh_run_ended(static_cast<source_file *>(self)->ctx);
    }
    // The next byte, or -1 at the end (ended tells the session's end apart), -2 on an error.
    int next() {
        if (pos == len) {
            const int32_t n = os_fd_read_wait(fd, buf, sizeof buf, run_ended, this);
            if (n == OS_FD_READ_ENDED) ended = true;
            if (n < 0 && n != OS_FD_READ_ENDED) return -2;
            if (n <= 0) return -1;
            len = n;
            pos = 0;
        }
        return (unsigned char)buf[pos++];
    }
};

// One line of a sourced file (its line end dropped) into line: 1, 0 at the end of the file (or
// of the session), or -1 with the reason printed. A line holding a NUL byte or longer than a
// command line is refused, so that a binary file or endless input (/dev/zero) ends the command
// instead of being run in pieces or read forever.
int read_source_line(source_file *f, const char *name, uint32_t no, std::string *line) {
    libsh_ctx *ctx = f->ctx;
    line->clear();
    int c;
    while ((c = f->next()) >= 0) {
        if (c == '\n') return 1;
        if (c == '\0') {
            ctx->print(ctx->obj, "source: [%s] line %u holds a NUL byte\n", name, (unsigned)no);
            return -1;
        }
        if (line->size() >= LIBSH_CMD_SIZE - 1) {
            ctx->print(ctx->obj, "source: [%s] line %u is longer than %u bytes\n", name,
                       (unsigned)no, (unsigned)(LIBSH_CMD_SIZE - 1));
            return -1;
        }
        line->push_back((char)c);
    }
    if (c == -2) {
        ctx->print(ctx->obj, "source: [%s] read error:%s\n", name, strerror(errno));
        return -1;
    }
    // A line cut short by the session's end is not run.
    return line->empty() || f->ended ? 0 : 1;
}

int cmd_source(libsh_ctx *ctx, int argc, char **argv) {
    bool help = argc >= 2 && strcmp(argv[1], "-h") == 0;
    if (argc < 2 || help) {
        ctx->print(ctx->obj, "source [opt] [file]...\n%s\n-h: Display this help\n",
                   libsh_cmd_help("source"));
        return help ? 0 : 1;
    }
    int rc = 0;
    for (int i = 1; i < argc; i++) {
        std::unique_ptr<source_file> held(new (std::nothrow) source_file(ctx));
        if (!held) {
            ctx->print(ctx->obj, "open:[%s] error:%s\n", argv[i], strerror(ENOMEM));
            return -1;
        }
        source_file &f = *held;
        f.fd = os_fd_open_nowait(argv[i]);
        if (f.fd < 0) {
            ctx->print(ctx->obj, "open:[%s] error:%s\n", argv[i], strerror(errno));
            return -1;
        }
        std::string note = std::string("the script ") + argv[i];
        os_thread_note waits(note.c_str());
        std::string line;
        int got;
        for (uint32_t no = 1; (got = read_source_line(&f, argv[i], no, &line)) > 0; no++) {
            // The file ends where its session does ("exit") and at the service's stop, asked at
            // every line: a FIFO fed blank lines never waits.
            if (libsh_run_ended(ctx)) return rc;
            // A blank line does nothing here: at the prompt it repeats the last command, which
            // inside a file would be this "source" again.
            if (line.find_first_not_of(" \t\r\v\f") == std::string::npos) continue;
            rc = libsh_exec_line(ctx, line.c_str());
            if (libsh_nest_refused()) return rc;
        }
        if (got < 0) return -1;
        if (f.ended) return rc;
    }
    return rc;
}

// Holds the stop's thread until "exit" has written its reply mark: the peer gets its answer
// before the stop closes the connection.
struct stop_gate {
    std::mutex mx;
    std::condition_variable cv;
    bool go = false;
};

int stopper(void *arg) {
    std::unique_ptr<stop_gate> gate(static_cast<stop_gate *>(arg));
    {
        std::unique_lock<std::mutex> lk(gate->mx);
        gate->cv.wait(lk, [&] { return gate->go; });
    }
    libsh_run_exit_proc();
    return 0;
}

// The threads that "exit" started to run the stop: joined before the shell is freed, so that
// none is still ending while the program frees what threads use.
std::mutex g_stoppers_mx;
std::vector<os_thread *> g_stoppers; // under g_stoppers_mx

int cmd_exit(libsh_ctx *ctx, int argc, char **argv) {
    // "help exit" asks what it does: it must not stop the service.
    if (lone_help(ctx, argc, argv)) return 0;
    if (ctx->mode == STDIO_MODE) {
        ctx->end(ctx->obj);
        libsh_run_exit_proc();
        ctx->exit_flag.store(1);
        return 0;
    }
    // The stop waits for every session and request, this one included: it runs on a thread of
    // its own, never on this one. Without that thread the service goes on, and says so.
    auto *gate = new (std::nothrow) stop_gate;
    os_thread *t = gate ? os_thread_init(LIBSH_STOP_THREAD, stopper, gate, 0) : nullptr;
    if (!t) {
        const int e = gate ? errno : ENOMEM;
        delete gate;
        ctx->print(ctx->obj, "exit: the stop could not start (%s): the service goes on\n",
                   strerror(e));
        log_err(TAG, "exit: the stop could not start (%s): the service goes on\n", strerror(e));
        return LIBSH_ERR_USAGE;
    }
    ctx->end(ctx->obj);
    {
        // Told under its lock: the thread frees the gate as soon as it sees go.
        std::lock_guard<std::mutex> lk(gate->mx);
        gate->go = true;
        gate->cv.notify_all();
    }
    bool kept = false;
    {
        std::lock_guard<std::mutex> lk(g_stoppers_mx);
        kept = nothrow_or(false, [&] {
            g_stoppers.push_back(t);
            return true;
        });
    }
    // Not kept for the join: the stop ends by itself, and nothing waits for its thread.
    if (!kept) os_thread_exit(t);
    ctx->exit_flag.store(1);
    return 0;
}

int cmd_quit(libsh_ctx *ctx, int argc, char **argv) {
    if (lone_help(ctx, argc, argv)) return 0;
    ctx->end(ctx->obj);
    ctx->exit_flag.store(1);
    return 0;
}

int cmd_help(libsh_ctx *ctx, int argc, char **argv) {
    if (argc >= 2 && libsh_find_cmd(argv[1])) {
        char h[] = "-h";
        char *args[] = {argv[1], h, nullptr};
        ctx->opt = libsh_getopt{};
        return libsh_find_cmd(argv[1])->handler(ctx, 2, args);
    }
    uint32_t n = 0;
    const libsh_cmd *app = libsh_app_cmds(&n);
    for (uint32_t i = 0; app && i < n; i++)
        ctx->print(ctx->obj, "%-10s\t%s\n", app[i].name, app[i].help);
    for (uint32_t i = 0; i < libsh_cmd_count; i++)
        ctx->print(ctx->obj, "%-10s\t%s\n", libsh_cmd_table[i].name, libsh_cmd_table[i].help);
    ctx->print(ctx->obj, "\nFor more information, type 'help command' for each command.\n");
    ctx->print(ctx->obj, "e.g. help pwd\n");
    return 0;
}

} // namespace

void libsh_join_stoppers() noexcept {
    std::vector<os_thread *> ts;
    {
        std::lock_guard<std::mutex> lk(g_stoppers_mx);
        ts.swap(g_stoppers);
    }
    for (os_thread *t : ts) {
        os_thread_wait(t, -1, nullptr);
        os_thread_exit(t);
    }
}

// Not in the table: kept for the directory change that the table leaves out.
int libsh_cmd_cd(libsh_ctx *ctx, int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "-h") == 0) {
        ctx->print(ctx->obj, "cd [directory]\n%s\n\t-h Display this help\n",
                   "Change the working directory");
        return 0;
    }
    if (argc > 2) {
        ctx->print(ctx->obj, "cd: too many arguments\n");
        return -1;
    }
    char *target = nullptr;
    if (argc < 2 || strcmp(argv[1], "--") == 0)
        target = envv_get("HOME");
    else if (strcmp(argv[1], "-") == 0)
        target = envv_get("OLDPWD");
    else
        target = static_cast<char *>(os_memdup(argv[1], strlen(argv[1]) + 1));
    char cwd[4096];
    if (!os_getcwd(cwd, sizeof cwd)) {
        ctx->print(ctx->obj, "getcwd err: [%s]\n", strerror(errno));
        os_free(target);
        return -1;
    }
    if (!target || os_chdir(target) != 0) {
        ctx->print(ctx->obj, "cd: %s err: [%s]\n", target ? target : "", strerror(errno));
        os_free(target);
        return -1;
    }
    os_free(target);
    envv_set("OLDPWD", cwd);
    return 0;
}

int libsh_cmd_show(libsh_ctx *ctx, int argc, char **argv);
int libsh_cmd_set(libsh_ctx *ctx, int argc, char **argv);
int libsh_cmd_call(libsh_ctx *ctx, int argc, char **argv);
void libsh_complete_show(char words[][LIBSH_NAME_SIZE], int n, char last, le_cand_list *list);
void libsh_complete_set(char words[][LIBSH_NAME_SIZE], int n, char last, le_cand_list *list);
void libsh_complete_call(char words[][LIBSH_NAME_SIZE], int n, char last, le_cand_list *list);

const libsh_cmd libsh_cmd_table[] = {
    {"show", libsh_cmd_show, libsh_complete_show, "Show the status of the program"},
    {"set", libsh_cmd_set, libsh_complete_set, "Set public options"},
    {"call", libsh_cmd_call, libsh_complete_call, "call application commands"},
    {"pwd", cmd_pwd, nullptr, "Print working directory"},
    {"alias", cmd_alias, nullptr, "Define or display alias"},
    {"unalias", cmd_unalias, nullptr, "Delete the alias set by alias"},
    {"unset", cmd_unset, nullptr, "Cancel environment variable"},
    {"echo", cmd_echo, nullptr, "Echo the STRING(s) to output"},
    {"env", cmd_env, nullptr, "Display all variables"},
    {"source", cmd_source, nullptr, "Exec commands from file"},
    {"system2", libsh_cmd_system2, nullptr, "Execute a shell command"},
    {"system3", libsh_cmd_system3, nullptr, "Execute a quick shell command"},
    {"exit", cmd_exit, nullptr, "Exit the service program"},
    {"quit", cmd_quit, nullptr, "Quit the current session"},
    {"help", cmd_help, nullptr, "Display this text"},
    {"?", cmd_help, nullptr, "Synonym for `help'"},
};

const uint32_t libsh_cmd_count = sizeof libsh_cmd_table / sizeof libsh_cmd_table[0];

#undef TAG
