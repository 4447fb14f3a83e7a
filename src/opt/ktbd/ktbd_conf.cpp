// Command line, configuration file, -s table and the configuration dump.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>

#include "ktbd.h"
#include "libconf/conf/conf.h"
#include "libkti/libkti.h"
#include "liblog/log2.h"
#include "libnbd/nbdsrv.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_console.h"
#include "libpal/os/os_file_stat.h"
#include "libpal/os/os_opt.h"
#include "libpal/os/posix/os_daemon.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_quote.h"
#include "libpal/tframe/app.h"
#include "libpwd/libpwd.h"

namespace {

constexpr const char *CONF_TAG = "main";
constexpr const char *OPTSTRING = "+c:o:n:l:dqpiue:vhs:wP";
constexpr const char *USAGE =
    "Usage: ktbd [opt] [arguments] ...\n\t-c [config_file]  set config file\n\t-p dump current "
    "config\n\t-s [list|key=val] Set configuration options\n\t-e [\"cmd;...\"] execute string "
    "'cmd'\n\t-v show version\n\t-q Do not display the startup banner and copyright "
    "message\n\t-d Run as a daemon\n\t-o [log_file]     set output log file\n\t-l [log_level]    "
    "set log level: verb, dbg, info, warn, err\n\t-h display this help\n";
constexpr size_t QUOTE_SIZE = 1024;
constexpr int32_t FILE_MISSING = 2; // os_file_exists: no such file
constexpr int32_t OPT_TEXT = 0;     // an option row of any type but OS_OPT_INT holds a text

os_opt g_opt_table[] = {
    {"nbd_server_port", &g_ktbd.nbd_port, OS_OPT_INT, nullptr},
    {"nbd_readonly_flag", &g_ktbd.nbd_readonly, OS_OPT_INT, nullptr},
    {"http_server_port", &app_opt.web_port, OS_OPT_INT, nullptr},
    {"debug_server_port", &app_opt.debug_port, OS_OPT_INT, nullptr},
    // Where the debug shell listens (shell_server_addr), and so where -e reaches it.
    {"debug_server_addr", &app_opt.debug_addr, OPT_TEXT, nullptr},
    {"daemon_close_all_fd", &g_daemon_close_all_fd, OS_OPT_INT, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A whole decimal integer; false for anything else (empty, letters, trailing text, overflow).
bool parse_int(const char *text, int32_t *out) {
    const char *end = text + strlen(text);
    auto r = std::from_chars(text, end, *out);
    return text != end && r.ec == std::errc() && r.ptr == end;
}

// The ports a setting may hold: the NBD server needs one; 0 turns a debug server off.
struct port_key {
    const char *option; // the -s key
    const char *path;   // the settings file's key
    int32_t low;
};
constexpr port_key PORT_KEYS[] = {
    {"nbd_server_port", "ktbd:nbd_server_port", 1},
    {"http_server_port", "debug:http_server_port", 0},
    {"debug_server_port", "debug:shell_server_port", 0},
};

// A setting that does not parse, or that no server can use, ends the start: running on with
// the value read as 0, another value kept or the server turned off would hide the mistake.
// where: "given with -s" or "in <file>".
[[noreturn]] void refuse_value(const char *key, const char *value, const std::string &where,
                               const std::string &why) {
    log_err(CONF_TAG, "invalid value [%s] for %s %s: %s\n", value, key, where.c_str(), why.c_str());
    fprintf(stderr, "error: invalid value [%s] for %s %s: %s\n", value, key, where.c_str(),
            why.c_str());
    exit(KTBD_EXIT_BAD_SETTING);
}

// The range check of a port setting (key: the -s key or the file's key).
void check_port(const char *key, int32_t v, const char *text, const std::string &where) {
    for (const port_key &p : PORT_KEYS) {
        if (strcmp(key, p.option) != 0 && strcmp(key, p.path) != 0) continue;
        if (v < p.low || v > KTBD_PORT_MAX)
            refuse_value(key, text, where,
                         "out of range (" + std::to_string(p.low) + ".." +
                             std::to_string(KTBD_PORT_MAX) + ")");
    }
}

// "-s key=value": every row of the table is an integer.
void check_kv(const char *kv) {
    const char *eq = strchr(kv, '=');
    if (!eq) return; // the table's own parser reports the syntax
    std::string key(kv, (size_t)(eq - kv));
    for (os_opt *row = g_opt_table; row->key; row++) {
        int32_t v;
        if (key != row->key || row->type != OS_OPT_INT) continue;
        if (!parse_int(eq + 1, &v))
            refuse_value(row->key, eq + 1, "given with -s", "not an integer");
        check_port(row->key, v, eq + 1, "given with -s");
    }
    if (key == "http_server_port") g_ktbd.web_port_from = KTBD_FROM_OPTION;
    if (key == "debug_server_port") g_ktbd.shell_port_from = KTBD_FROM_OPTION;
}

// An integer key of the settings file: def when absent, refused when it does not parse or, for
// a port, lies out of its range.
int32_t file_int(conf_ctx *cf, const char *path, int32_t def, const char *file) {
    const char *text = conf_get_string_by_path(cf, path, nullptr);
    if (!text) return def;
    const std::string where = std::string("in ") + file;
    int32_t v;
    if (!parse_int(text, &v)) refuse_value(path, text, where, "not an integer");
    check_port(path, v, text, where);
    return v;
}

void set_text(char **dst, const char *v) {
    os_free(*dst);
    *dst = os_strdup(v ? v : "");
}

void usage_exit(int status) {
    app_baner();
    fputs(USAGE, stderr);
    exit(status);
}

std::string quoted(const char *v) {
    char buf[QUOTE_SIZE];
    if (!v || !*v) return "''";
    return str_quote_single(v, buf, sizeof buf);
}

} // namespace

ktbd_settings g_ktbd = {KTBD_NBD_PORT_DEF, 1, 0, {}, nullptr, nullptr, KTBD_FROM_DEFAULT,
                        KTBD_FROM_DEFAULT};

bool ktbd_port_valid(int32_t port) noexcept {
    return port >= 1 && port <= KTBD_PORT_MAX;
}

int ktbd_opt_set(int argc, char **argv) {
    app_opt.opt_table = g_opt_table;
    opterr = 0; // our own usage text, not the C library's
    optind = 1;
    int c;
    while ((c = getopt(argc, argv, OPTSTRING)) != -1) {
        switch (c) {
        case 'c':
            set_text(&app_opt.conf_path, optarg);
            break;
        case 'o':
            set_text(&app_opt.log_file, optarg);
            break;
        case 'n':
            set_text(&app_opt.log_net, optarg);
            break;
        case 'l':
            set_text(&app_opt.log_level, optarg);
            break;
        case 'd':
            app_opt.daemon = 1;
            break;
        case 'q':
            app_opt.quiet = 1;
            break;
        case 'p':
            app_opt.dump_conf = 1;
            break;
        case 'e':
            set_text(&app_opt.remote_cmd, optarg);
            break;
        case 'v':
            printf("%s\n", g_app.app_ver);
            fflush(stdout);
            exit(0);
        case 'h':
            usage_exit(0);
            break;
        case 'P':
            exit(ktbd_print_pwd_line());
        case 's':
            if (strcmp(optarg, "list") == 0) {
                fprintf(stderr, "support the following key settings\n");
                for (os_opt *row = g_opt_table; row->key; row++)
                    fprintf(stderr, "%s\n", row->key);
                exit(0);
            }
            check_kv(optarg);
            os_opt_kv_get(g_opt_table, optarg);
            break;
        default:
            usage_exit(1);
        }
    }
    if (optind < argc) usage_exit(1);
    return 0;
}

int ktbd_file_init(const char *path) {
    conf_ctx *cf = conf_load(path);
    if (!cf) {
        // The file is optional: only one that is there and cannot be read is an error.
        if (path && os_file_exists(path) != FILE_MISSING)
            log_err(CONF_TAG, "load [%s] error\n", path);
        else
            log_dbg(CONF_TAG, "load [%s] error\n", path ? path : "");
        return -1;
    }
    g_ktbd.conf_loaded = 1;
    snprintf(g_ktbd.conf_file, sizeof g_ktbd.conf_file, "%s", path);
    g_ktbd.nbd_port = file_int(cf, "ktbd:nbd_server_port", KTBD_NBD_PORT_DEF, path);
    const char *ro = conf_get_string_by_path(cf, "ktbd:nbd_readonly", "true");
    int b = str_parse_bool(ro);
    if (b < 0) {
        log_warn(CONF_TAG, "error: nbd_readonly=%s [true | false]\n", ro);
        b = 1;
    }
    g_ktbd.nbd_readonly = b;
    // Memory held by one kti device whose write cache lives in memory ("wcache=memory");
    // absent or 0 keeps the built-in default.
    kti_set_mem_cache_limit(conf_get_size_by_path(cf, "ktbd:kti_memory_limit", 0));
    if (g_ktbd.shell_port_from != KTBD_FROM_OPTION) g_ktbd.shell_port_from = KTBD_FROM_FILE;
    if (g_ktbd.web_port_from != KTBD_FROM_OPTION) g_ktbd.web_port_from = KTBD_FROM_FILE;
    app_opt.debug_port = file_int(cf, "debug:shell_server_port", 0, path);
    set_text(&app_opt.debug_addr, conf_get_string_by_path(cf, "debug:shell_server_addr", ""));
    app_opt.web_port = file_int(cf, "debug:http_server_port", 0, path);
    set_text(&app_opt.web_addr, conf_get_string_by_path(cf, "debug:http_server_addr", ""));
    set_text(&app_opt.web_user, conf_get_string_by_path(cf, "debug:http_server_user", ""));
    // The password is kept only as its hash text; a clear one still works, with a warning.
    const char *pw = conf_get_string_by_path(cf, "debug:http_server_pwd", "");
    if (*pw && !libpwd_is_hash(pw)) {
        log_warn(CONF_TAG, "debug:http_server_pwd holds a clear password: replace it with the "
                           "line that \"ktbd -P\" prints\n");
        char h[PWD_HASH_SIZE];
        set_text(&app_opt.web_passwd, libpwd_hash_pwd(pw, h, sizeof h));
        explicit_bzero(h, sizeof h);
    } else {
        set_text(&app_opt.web_passwd, pw);
    }
    set_text(&g_ktbd.web_token, conf_get_string_by_path(cf, "debug:http_server_token", ""));
    set_text(&g_ktbd.web_hosts, conf_get_string_by_path(cf, "debug:http_server_hosts", ""));
    set_text(&app_opt.dump_dir, conf_get_string_by_path(cf, "debug:panic_dump_dir", ""));
    conf_free(cf);
    return 0;
}

int ktbd_print_pwd_line() noexcept {
    std::string pw(KTBD_SECRET_MAX, '\0'), again(KTBD_SECRET_MAX, '\0');
    auto wipe = [&] {
        explicit_bzero(pw.data(), pw.size());
        explicit_bzero(again.data(), again.size());
    };
    int32_t n = os_read_secret("Password: ", pw.data(), (int32_t)pw.size());
    if (n < 0) {
        fprintf(stderr, "error: no password read (at most %d characters on one line)\n",
                KTBD_SECRET_MAX - 2);
        wipe();
        return 1;
    }
    if (n == 0) {
        fprintf(stderr, "error: the password is empty\n");
        return 1;
    }
    if (isatty(STDIN_FILENO)) {
        if (os_read_secret("Again: ", again.data(), (int32_t)again.size()) < 0 ||
            strcmp(pw.c_str(), again.c_str()) != 0) {
            fprintf(stderr, "error: the two passwords differ\n");
            wipe();
            return 1;
        }
    }
    char h[PWD_HASH_SIZE];
    libpwd_hash_pwd(pw.c_str(), h, sizeof h);
    wipe();
    fprintf(stderr, "Put this line in the [debug] section of ktbd.ini:\n");
    printf("http_server_pwd = %s\n", h);
    fflush(stdout);
    return 0;
}

char *ktbd_conf_dump() {
    std::string s;
    s += "nbd_server_port=" + std::to_string(g_ktbd.nbd_port) + "\n";
    s += "nbd_server_address=" + quoted(nullptr) + "\n";
    s += "http_server_port=" + std::to_string(app_opt.web_port) + "\n";
    s += "http_server_addr=" + quoted(app_opt.web_addr) + "\n";
    s += "debug_server_port=" + std::to_string(app_opt.debug_port) + "\n";
    s += "debug_server_addr=" + quoted(app_opt.debug_addr) + "\n";
    s += "panic_dump_dir=" + quoted(app_opt.dump_dir) + "\n";
    char *log = log2_conf_dump(nullptr);
    if (log) s += log;
    os_free(log);
    return os_strdup(s.c_str());
}
