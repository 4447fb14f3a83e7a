// Line execution: ";" splitting outside quotes, aliases, name=value assignments, argv splitting
// and the command tables.
#include <atomic>
#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libpal/env/os_thread_name.h"
#include "libnet/net_chan.h"
#include "libpal/env/os_mem.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_tools.h"
#include "libsh/libsh/libsh_internal.h"

#define TAG "mish"

namespace {

constexpr size_t ASSIGN_PART_MAX = 255;

// Commands that run commands nest on the session's thread, each level on its stack: a script
// that sources itself (or an alias that reaches itself through "system3") would nest until the
// stack overflows. Past LIBSH_NEST_MAX levels the command is refused, and every command of the
// thread after it until the outermost one returns, so that a script that reaches itself twice
// per line does not run 2^LIBSH_NEST_MAX times either.
thread_local uint32_t nest_depth = 0;
thread_local bool nest_refused = false;

// Set once the service's stop has begun (libsh_stop_begin), for good: no command starts after
// it, and a command that runs commands ("source", "system3") runs no more of them.
std::atomic<bool> g_stopping{false};

struct nest_level {
    nest_level() { nest_depth++; }
    ~nest_level() {
        if (--nest_depth == 0) nest_refused = false;
    }
    nest_level(const nest_level &) = delete;
    nest_level &operator=(const nest_level &) = delete;
};

void trim(std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n\v\f");
    size_t e = s.find_last_not_of(" \t\r\n\v\f");
    s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// name=value: a name of 1..255 characters without blanks or tabs, a value of 1..255 characters
// without "=".
bool is_assignment(const char *cmd, std::string *name, std::string *value) {
    const char *eq = strchr(cmd, '=');
    if (!eq || eq == cmd) return false;
    size_t nlen = (size_t)(eq - cmd);
    const char *v = eq + 1;
    size_t vlen = strlen(v);
    if (nlen > ASSIGN_PART_MAX || vlen == 0 || vlen > ASSIGN_PART_MAX) return false;
    if (strpbrk(v, "=")) return false;
    for (size_t i = 0; i < nlen; i++)
        if (cmd[i] == ' ' || cmd[i] == '\t') return false;
    name->assign(cmd, nlen);
    value->assign(v, vlen);
    return true;
}

} // namespace

int libsh_split_line(const char *line, char *out, size_t size) noexcept {
    if (!line || !out || size == 0) return -1;
    char quote = 0;
    std::string part;
    std::string all;
    int n = 0;
    auto flush = [&]() {
        trim(part);
        all += part;
        all += '\0';
        part.clear();
        n++;
    };
    for (const char *p = line; *p; p++) {
        if (quote) {
            if (*p == quote) quote = 0;
        } else if (*p == '"' || *p == '\'') {
            quote = *p;
        } else if (*p == ';') {
            flush();
            if (n >= (int)LIBSH_SPLIT_MAX) return -1;
            continue;
        }
        part += *p;
    }
    if (quote) return -1;
    flush();
    if (n > (int)LIBSH_SPLIT_MAX || all.size() + 1 > size) return -1;
    memcpy(out, all.data(), all.size());
    out[all.size()] = 0;
    return n;
}

const libsh_cmd *libsh_find_cmd(const char *name) noexcept {
    if (!name) return nullptr;
    for (uint32_t i = 0; i < libsh_cmd_count; i++)
        if (strcmp(libsh_cmd_table[i].name, name) == 0) return &libsh_cmd_table[i];
    uint32_t n = 0;
    const libsh_cmd *app = libsh_app_cmds(&n);
    for (uint32_t i = 0; app && i < n; i++)
        if (strcmp(app[i].name, name) == 0) return &app[i];
    return nullptr;
}

const char *libsh_cmd_help(const char *name) noexcept {
    const libsh_cmd *c = libsh_find_cmd(name);
    return c ? c->help : "get cmd help failed";
}

int libsh_run_argv(int argc, char **argv, libsh_ctx *ctx) noexcept {
    if (argc < 1 || !argv || !argv[0] || !ctx) return -1;
    const libsh_cmd *c = libsh_find_cmd(argv[0]);
    if (!c) {
        ctx->print(ctx->obj, "command not found: [%s]\n", argv[0]);
        ctx->print(ctx->obj, "Type `help` to learn how to use prompt\n");
        ctx->last_cmd[0] = 0;
        return LIBSH_ERR_NOT_FOUND;
    }
    ctx->opt = libsh_getopt{};
    return c->handler(ctx, argc, argv);
}

bool libsh_nest_refused() noexcept {
    return nest_refused;
}

void libsh_mark_stop() noexcept {
    g_stopping.store(true);
}

bool libsh_stopping() noexcept {
    return g_stopping.load();
}

bool libsh_run_ended(const libsh_ctx *ctx) noexcept {
    return ctx->exit_flag.load() != 0 || g_stopping.load();
}

int exec_command2(libsh_ctx *ctx, const char *command) noexcept {
    if (!ctx || !command) return -1;
    std::string cmd = command;
    trim(cmd);
    if (!cmd.empty() && cmd[0] == '#') return 0;
    // Nothing runs after the session ended, nor once the service's stop has begun: a command
    // started then would hold the stop that waits for its session.
    if (ctx->exit_flag.load() != 0) return -1;
    if (g_stopping.load()) {
        ctx->print(ctx->obj, "error: [%s] not run: the service is stopping\n", cmd.c_str());
        ctx->end(ctx->obj);
        return -1;
    }
    if (nest_refused || nest_depth >= LIBSH_NEST_MAX) {
        if (!nest_refused)
            ctx->print(ctx->obj, "error: [%s] refused: commands nested more than %u deep\n",
                       cmd.c_str(), (unsigned)LIBSH_NEST_MAX);
        nest_refused = true;
        ctx->end(ctx->obj);
        return -1;
    }
    nest_level level;
    char name[LIBSH_NAME_SIZE];
    str_cmd_get_name(cmd.c_str(), name, sizeof name);
    if (char *value = alias_get(name)) {
        // On the heap: this frame is one of each nesting level.
        std::string replaced(LIBSH_CMD_SIZE, '\0');
        str_cmd_replace_name(cmd.c_str(), value, &replaced[0], replaced.size());
        os_free(value);
        cmd = replaced.c_str();
        str_cmd_get_name(cmd.c_str(), name, sizeof name);
    }
    std::string aname, avalue;
    if (is_assignment(cmd.c_str(), &aname, &avalue)) {
        envv_set(aname.c_str(), avalue.c_str());
        return 0;
    }
    uint32_t nslots = 0;
    char **argv = str_cmd_split_argv(cmd.c_str(), &nslots);
    if (!argv) return -1;
    int argc = nslots > 0 ? (int)nslots - 1 : 0;
    log_verb(TAG, "cmd=[%s] func=[%s]\n", cmd.c_str(), name);
    int rc;
    if (argc < 1) {
        rc = 0;
    } else {
        // What this thread waits on, should the service's stop pass its bound meanwhile.
        const std::string what = std::string("command ") + name;
        os_thread_note note(what.c_str());
        rc = libsh_run_argv(argc, argv, ctx);
    }
    ctx->end(ctx->obj);
    os_free(argv);
    return rc;
}

int libsh_exec_line(libsh_ctx *ctx, const char *line) noexcept {
    if (!ctx || !line) return -1;
    std::string l(line, strnlen(line, LIBSH_CMD_SIZE - 1));
    trim(l);
    if (l.empty()) {
        if (!ctx->last_cmd[0]) {
            ctx->end(ctx->obj);
            return 0;
        }
        l = ctx->last_cmd;
    }
    std::string parts(LIBSH_CMD_SIZE + LIBSH_SPLIT_MAX + 1, '\0');
    int n = libsh_split_line(l.c_str(), &parts[0], parts.size());
    if (n < 0) {
        ctx->last_cmd[0] = 0;
        return -1;
    }
    snprintf(ctx->last_cmd, sizeof ctx->last_cmd, "%s", l.c_str());
    int rc = 0;
    const char *p = parts.c_str();
    for (int i = 0; i < n; i++) {
        rc = exec_command2(ctx, p);
        if (rc < 0) break;
        p += strlen(p) + 1;
    }
    return rc;
}

int libsh_exec_argv_stdio(int argc, char **argv) noexcept {
    libsh_ctx ctx{};
    net_chan nc{};
    nc.type = NET_STDIO_TYPE;
    libsh_loop_ctx_init(&ctx, &nc, STDIO_MODE, nullptr);
    return libsh_run_argv(argc, argv, &ctx);
}

int libsh_getopt_next(libsh_getopt *st, int argc, char **argv, const char *optstring) noexcept {
    if (!st || !argv || !optstring) return -1;
    if (st->optind == 0) {
        st->optind = 1;
        st->nextchar = 0;
    }
    st->optarg = nullptr;
    if (st->nextchar == 0) {
        if (st->optind >= argc || !argv[st->optind] || argv[st->optind][0] != '-' ||
            argv[st->optind][1] == 0)
            return -1;
        if (strcmp(argv[st->optind], "--") == 0) {
            st->optind++;
            return -1;
        }
        st->nextchar = 1;
    }
    const char *arg = argv[st->optind];
    char c = arg[st->nextchar++];
    const char *optc = strchr(optstring, c);
    bool last = arg[st->nextchar] == 0;
    if (!optc || c == ':') {
        st->optopt = c;
        if (last) {
            st->optind++;
            st->nextchar = 0;
        }
        return '?';
    }
    if (optc[1] == ':') {
        if (!last) {
            st->optarg = const_cast<char *>(arg + st->nextchar);
        } else if (st->optind + 1 < argc) {
            st->optarg = argv[++st->optind];
        } else {
            st->optopt = c;
            st->optind++;
            st->nextchar = 0;
            return '?';
        }
        st->optind++;
        st->nextchar = 0;
        return c;
    }
    if (last) {
        st->optind++;
        st->nextchar = 0;
    }
    return c;
}

#undef TAG
