// ktbd: serves block devices named by strings to NBD clients, with a debug web server.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ktbd.h"
#include "libblock/bd_dev.h"
#include "libbsv/bsv_log.h"
#include "libconf/log/log2_conf.h"
#include "libdbg/dbgcli.h"
#include "libdbg/dbgsrv.h"
#include "libdbg/http/dbg_http.h"
#include "liblog/log2.h"
#include "liblsblk/lsblk/lsblk.h"
#include "libnbd/cli_mgr.h"
#include "libnbd/nbdsrv.h"
#include "libnet/libnet.h"
#include "libnet/net_inter.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/env/os_time.h"
#include "libpal/libpal.h"
#include "libpal/os/os_test_hook.h"
#include "libpal/network/ipaddr.h"
#include "libpal/tframe/app.h"
#include "libpal/value/dvar.h"
#include "libpal/value/rvar.h"
#include "libsh/libsh/libsh.h"
#include "libsh/libsh/libsh_system.h"
#include "libpal/os/posix/os_exe.h"
#include "libpal/string/str_quote.h"
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#include <cstdarg>
#include <unistd.h>

namespace {

constexpr const char *TAG = "main";

// The start of the servers and a stop's decision to run take turns, so that a stop asked for
// during the start (a signal, an "exit") finds every server started and stops them all, or
// keeps the start from starting any. The stop's own work runs outside: it waits for sessions,
// and a debug shell or web session may be the one that asked for it.
std::mutex g_start_mx;
// Which debug servers the start took on, under g_start_mx: the stop reads these rather than
// the options, which a stop signal may meet still being set.
bool g_web_started = false;
bool g_shell_started = false;
// The end of the stop procedure, which main waits for before the exit.
std::mutex g_stop_mx;
std::condition_variable g_stop_cv;
bool g_stop_done = false;

// Whether the console session runs, and on which thread: the test hook that holds a stop until
// the console has ended (KTBD_HOLD_STOP_HOOK) waits on it.
std::mutex g_console_mx;
std::condition_variable g_console_cv;
bool g_console_runs = false; // under g_console_mx
std::thread::id g_console_thread;

void console_run() {
    {
        std::lock_guard<std::mutex> lock(g_console_mx);
        g_console_runs = true;
        g_console_thread = std::this_thread::get_id();
    }
    libsh_console_loop();
    {
        std::lock_guard<std::mutex> lock(g_console_mx);
        g_console_runs = false;
    }
    g_console_cv.notify_all();
}

// The tests' hold: a stop that another door began waits, before it ends the console, until the
// console has ended by itself (Ctrl-C), so that the console's key meets a stop in progress.
void hold_stop_for_console() {
    if (!os_test_hook(KTBD_HOLD_STOP_HOOK)) return;
    {
        std::lock_guard<std::mutex> lock(g_console_mx);
        if (!g_console_runs || g_console_thread == std::this_thread::get_id()) return;
    }
    log_noti(TAG, "the stop is held until the console ends\n");
    os_thread_note note("the console's end (test hook)");
    std::unique_lock<std::mutex> lock(g_console_mx);
    g_console_cv.wait(lock, [] { return !g_console_runs; });
}

void wait_stop_done() {
    os_thread_note note("the end of the stop");
    std::unique_lock<std::mutex> lock(g_stop_mx);
    g_stop_cv.wait(lock, [] { return g_stop_done; });
}

int ro_set(const char *value, char *err) {
    if (!value || (strcmp(value, "0") != 0 && strcmp(value, "1") != 0)) {
        snprintf(err, DVAR_ERR_SIZE, "invalid value [%s] for nbd_readonly_flag, choices [0|1]",
                 value ? value : "");
        return -1;
    }
    nbd_set_readonly(value[0] == '1');
    return 0;
}

int ro_get(char *out) {
    snprintf(out, DVAR_OUT_SIZE, "%d", nbd_get_readonly());
    return 0;
}

dvar_item g_ro_item = {"nbd_readonly_flag",
                       DVAR_KIND_ENUM,
                       0,
                       "0|1",
                       "NBD exports are read-only (new connections)",
                       ro_set,
                       ro_get,
                       {}};

char *show_config() {
    return ktbd_conf_dump();
}

rvar_item g_config_item = {"config", "The configuration in force", show_config};
rvar_item g_block_item = {"block", "The host's block devices", lsblk_get};

void stop_proc() {
    app_stop_server();
}

int pre_opt() {
    libsh_init(KTBD_PROMPT);
    libsh_reg_dvar(&g_ro_item);
    libsh_reg_rvar(&g_config_item);
    libsh_reg_rvar(&g_block_item);
    alias_set("sb", "show block");
    nbd_list_text_fn.store(lsblk_get);
    libsh_set_exit_proc(stop_proc);
    bsv_reg_log();
    nbd_server_defaults();
    return 0;
}

int check_instance() {
    net_chan nc{};
    std::string url = "tcp://127.0.0.1:" + std::to_string(g_ktbd.nbd_port);
    int rc = ktbd_port_valid(g_ktbd.nbd_port)
                 ? net_open_timeout(&nc, url.c_str(), KTBD_INSTANCE_CHECK_MS)
                 : -1;
    log_verb(TAG, "sock_connect 127.0.0.1:%d sock=%p\n", g_ktbd.nbd_port, nc.obj);
    if (rc == 0) {
        net_close(&nc);
        log_err(TAG, "Can only run one instance\n");
        return -1;
    }
    return 0;
}

int sig_proc(int signo) {
    // SIGHUP (the terminal or the session of a foreground service ended) stops the service as
    // SIGTERM does; a daemon ignores it before it gets here.
    const char *name = signo == SIGINT    ? "SIGINT"
                       : signo == SIGQUIT ? "SIGQUIT"
                       : signo == SIGTERM ? "SIGTERM"
                       : signo == SIGHUP  ? "SIGHUP"
                                          : nullptr;
    if (!name) return -1;
    log_noti(TAG, "%s received: stopping\n", name);
    // Runs on the start-up framework's signal thread: the servers stop here, and the main
    // thread, whose console the stop ends, runs the exit and ends the process with status 0.
    app_stop_server();
    return 0;
}

int lib_exit() {
    libsh_exit();
    // The drivers' exit hooks, and the loaded disk plug-ins released.
    bd_exit();
    libnet_exit();
    log_verb(TAG, "<==\n");
    log2_set_thread_name(nullptr);
    return 0;
}

// The debug shell client of -e: sends the commands to the running instance's debug shell where
// it listens (shell_server_addr; an any-address through its family's loopback) and prints each
// reply.
int shell_connect_cmd(const char *, int port, const char *cmd) {
    return debug_shell_connect_cmd(nullptr, app_opt.debug_addr, port, cmd) == 0 ? 0 : 1;
}

// Capture session of the web route "cmd": printed text, written text and the end mark go to
// a growing text.
int cap_print(void *obj, const char *fmt, ...) {
    char buf[LIBSH_LINE_SIZE];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return n;
    auto *c = (std::pair<dbg_http_out_fn, void *> *)obj;
    c->first(c->second, buf, std::min<size_t>((size_t)n, sizeof buf - 1));
    return n;
}

int cap_write(void *obj, const char *text, int32_t len) {
    auto *c = (std::pair<dbg_http_out_fn, void *> *)obj;
    if (len > 0) c->first(c->second, text, (size_t)len);
    return len;
}

int cap_end(void *obj) {
    auto *c = (std::pair<dbg_http_out_fn, void *> *)obj;
    c->first(c->second, "", 1);
    return 0;
}

int web_exec(const char *line, dbg_http_out_fn out, void *ctx) {
    std::pair<dbg_http_out_fn, void *> cap{out, ctx};
    libsh_ctx sh{};
    libsh_capture_ctx_init(&sh, &cap, cap_print, cap_write, cap_end);
    return libsh_exec_line(&sh, line);
}

// "system2" runs a part of a pipeline that is a command of this shell through this program's
// own debug shell client: "<this program> -q -s debug_server_port=<port> [-s
// debug_server_addr=<where it listens>] -e '<part>'".
void set_pipeline_client(int32_t shell_port) {
    char dir[PATH_MAX];
    if (os_exe_get_dir(dir, sizeof dir) != 0) return;
    std::string exe = std::string(dir) + g_app.app_name;
    std::vector<char> q(exe.size() * 4 + 8);
    if (!str_shell_quote(exe.c_str(), q.data(), q.size())) return;
    // Its own start-up lines at level "err" and above only: its output is the pipeline's.
    std::string prefix = "KT_LOG_LEVEL=err " + std::string(q.data()) +
                         " -q -s debug_server_port=" + std::to_string(shell_port);
    if (app_opt.debug_addr && *app_opt.debug_addr) {
        const std::string kv = std::string("debug_server_addr=") + app_opt.debug_addr;
        std::vector<char> qa(kv.size() * 4 + 8);
        if (!str_shell_quote(kv.c_str(), qa.data(), qa.size())) return;
        prefix += " -s " + std::string(qa.data());
    }
    prefix += " -e";
    libsh_set_sh_client(prefix.c_str());
}

// The address a debug server binds: the configured one, else loopback only.
const char *debug_addr(const char *configured) {
    return configured && *configured ? configured : KTBD_LOOPBACK;
}

// An address as it goes before ":port" (IPv6 in brackets).
std::string host_text(const std::string &addr) {
    return addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
}

// Whether every address of a listening list ("a;b" or "a,b") is a loopback address.
bool loopback_only(const char *list) {
    std::string item;
    bool any = false;
    for (const char *p = list ? list : "";; p++) {
        if (*p && *p != ';' && *p != ',') {
            if (*p != ' ' && *p != '\t') item += *p;
            continue;
        }
        if (!item.empty()) {
            os_ipaddr a;
            if (item != "localhost" &&
                !(os_ipaddr_ip_cstr_set(&a, item.c_str(), 0) && os_ipaddr_ip_is_loopback(&a)))
                return false;
            any = true;
        }
        item.clear();
        if (!*p) break;
    }
    return any;
}

// A debug server reachable from other hosts is protected by less than on loopback: say so.
void warn_exposed(int32_t shell_port) {
    if (dbg_http_port() != 0 && !loopback_only(debug_addr(app_opt.web_addr))) {
        bool login =
            app_opt.web_user && *app_opt.web_user && app_opt.web_passwd && *app_opt.web_passwd;
        if (login)
            log_warn(TAG,
                     "the web page listens on %s, beyond the loopback address: only its login "
                     "(http_server_user, http_server_pwd) protects it\n",
                     debug_addr(app_opt.web_addr));
        else
            log_warn(TAG,
                     "the web page listens on %s, beyond the loopback address, without a login: "
                     "anyone who reaches it runs commands as this service's user (set "
                     "http_server_user and http_server_pwd)\n",
                     debug_addr(app_opt.web_addr));
    }
    if (shell_port != 0 && !loopback_only(debug_addr(app_opt.debug_addr)))
        log_warn(TAG,
                 "the debug shell listens on %s, beyond the loopback address: it has no login, "
                 "and anyone who reaches it from another host runs commands as this service's "
                 "user\n",
                 debug_addr(app_opt.debug_addr));
}

// Why a debug server with this port does not run.
std::string off_reason(int32_t port, int32_t from, const char *file_key) {
    if (port != 0) return "could not start on port " + std::to_string(port) + ", see above";
    if (from == KTBD_FROM_OPTION) return "port 0 given with -s";
    if (from == KTBD_FROM_FILE)
        return std::string("with a settings file a debug server starts only where it gives "
                           "the port: [debug] ") +
               file_key + " in " + g_ktbd.conf_file;
    return "port 0";
}

// The addresses the NBD listener takes: every address, or the one family that could be bound
// and why the other could not (the port held by another program, no IPv6 on the host).
std::string nbd_listen_text() {
    char why[NBD_ERR_TEXT_SIZE] = "";
    const uint32_t families = nbd_server_listening(why, sizeof why);
    if (families == (NBD_LISTEN_IPV4 | NBD_LISTEN_IPV6)) return "every address";
    const bool v4 = families & NBD_LISTEN_IPV4;
    return std::string("every ") + (v4 ? "IPv4" : "IPv6") + " address (" + (v4 ? "IPv6" : "IPv4") +
           " not listening: " + (why[0] ? why : "cannot be bound") + ")";
}

// The exit status of main for the result of the start.
int exit_status(int32_t start_rc) {
    return start_rc < 0 ? KTBD_EXIT_NBD_FAILED : 0;
}

// One line that says what runs where, and why a server does not; in daemon mode the process
// that started the program prints it and ends with the start's status.
void report_servers(int32_t rc, const std::string &nbd, const std::string &web,
                    const std::string &shell) {
    const std::string line = "servers: " + nbd + "; " + web + "; " + shell;
    log_info(TAG, "%s\n", line.c_str());
    app_start_report(exit_status(rc), ((rc < 0 ? "error: " : "") + line).c_str());
}

// Steps 1 to 3 of the start: the debug web server, the debug shell server, the NBD server.
int32_t start_servers() {
    if (app_opt.web_port != 0) {
        if (!ktbd_port_valid(app_opt.web_port)) {
            log_err(TAG, "invalid http_server_port %d\n", app_opt.web_port);
            log_err(TAG, "debug_http_server_init failed\n");
        } else {
            dbg_http_conf c{};
            c.title = KTBD_TITLE;
            c.prompt = KTBD_PROMPT;
            c.user = app_opt.web_user;
            c.passwd = app_opt.web_passwd;
            const char *token = getenv(KTBD_TOKEN_ENV);
            c.token = token && *token ? token : g_ktbd.web_token;
            c.hosts = g_ktbd.web_hosts;
            c.vars = libsh_dvars();
            c.exec = web_exec;
            dbg_http_set_conf(&c);
            if (debug_http_server_init(debug_addr(app_opt.web_addr), app_opt.web_port) != 0)
                log_err(TAG, "debug_http_server_init failed\n");
        }
    }
    const std::string web =
        dbg_http_port() != 0
            ? "web page on http://" + host_text(debug_addr(app_opt.web_addr)) + ":" +
                  std::to_string(dbg_http_port()) + "/"
            : "web page off (" +
                  off_reason(app_opt.web_port, g_ktbd.web_port_from, "http_server_port") + ")";
    int32_t shell_port = 0;
    if (app_opt.debug_port != 0) {
        int32_t port = app_opt.debug_port;
        if (!ktbd_port_valid(port) ||
            debug_shell_server_init(debug_addr(app_opt.debug_addr), &port) != 0)
            log_err(TAG, "debug_shell_server_init failed\n");
        else
            shell_port = port;
    }
    set_pipeline_client(shell_port);
    warn_exposed(shell_port);
    const std::string shell =
        shell_port != 0
            ? "debug shell on " + host_text(debug_addr(app_opt.debug_addr)) + ":" +
                  std::to_string(shell_port)
            : "debug shell off (" +
                  off_reason(app_opt.debug_port, g_ktbd.shell_port_from, "shell_server_port") + ")";
    if (!ktbd_port_valid(g_ktbd.nbd_port)) {
        log_err(TAG, "invalid nbd_server_port %d\n", g_ktbd.nbd_port);
        report_servers(-1, "NBD off (invalid port " + std::to_string(g_ktbd.nbd_port) + ")", web,
                       shell);
        return -1;
    }
    // Disk plug-ins named in section "bd_plugins_load" of the configuration file.
    if (g_ktbd.conf_loaded) {
        bd_init();
        bd_load_conf_plugins(g_ktbd.conf_file);
    }
    nbd_server_set_port(g_ktbd.nbd_port);
    nbd_set_readonly(g_ktbd.nbd_readonly != 0);
    int32_t rc = nbd_start_server();
    report_servers(rc,
                   rc < 0 ? "NBD off (port " + std::to_string(g_ktbd.nbd_port) + " cannot be bound)"
                          : "NBD on port " + std::to_string(g_ktbd.nbd_port) + " of " +
                                nbd_listen_text(),
                   web, shell);
    return rc < 0 ? rc : 0;
}

} // namespace

int32_t app_start_server() noexcept {
    {
        std::lock_guard<std::mutex> lock(g_start_mx);
        if (g_app.app_stopped.load()) return 0;
        g_web_started = app_opt.web_port != 0;
        g_shell_started = app_opt.debug_port != 0;
        if (int32_t rc = start_servers(); rc < 0) return rc;
    }
    os_test_hook_sigterm_at("servers");
    if (!app_opt.daemon && isatty(STDIN_FILENO)) {
        console_run();
        return 0;
    }
    // In daemon mode, and when standard input is no terminal (a service manager, a test), the
    // program waits for its stop, which a signal or a session's "exit" runs on its own thread.
    log_dbg(TAG, "run_as_daemon loop...\n");
    wait_stop_done();
    return 0;
}

int32_t app_stop_server() noexcept {
    bool web, shell;
    {
        std::lock_guard<std::mutex> lock(g_start_mx);
        int expected = 0;
        if (!g_app.app_stopped.compare_exchange_strong(expected, 1)) return 0;
        web = g_web_started;
        shell = g_shell_started;
    }
    ktbd_stop_guard_arm();
    hold_stop_for_console();
    // From here no command, script or session starts, and the console ends (it leaves the
    // terminal as it found it), whichever door the stop came through: main then ends the
    // process once the stop is done.
    libsh_stop_begin();
    {
        os_thread_note note("the stop: NBD clients");
        nbd_stop_server();
        nbd_stop_all();
        nbdsrv_wait_exit();
    }
    {
        // A session's command ("system2 \"sleep 100000\"") would hold its session, and the
        // stop that waits for the sessions, until it ended by itself.
        os_thread_note note("the stop: shell commands");
        libsh_end_commands();
    }
    if (shell) {
        os_thread_note note("the stop: debug shell sessions");
        debug_shell_server_exit();
    }
    if (web) {
        os_thread_note note("the stop: web requests");
        dbg_http_server_stop();
    }
    {
        std::lock_guard<std::mutex> lock(g_stop_mx);
        g_stop_done = true;
    }
    g_stop_cv.notify_all();
    return 0;
}

int main(int argc, char **argv) {
    g_app.app_name = "ktbd";
    g_app.app_ver = "1.2.6.0";
    g_app.app_ver_num = 0x01020600;
    g_app.app_ver_date = "2026-7-14";
    g_app.app_desc = "KOLTE Network Block Device Service";
    g_app.app_notice = "Copyright (c) the ktbd developers";
    g_app.app_conf_file = "ktbd.ini";
    g_app.shell_connet_cmd = shell_connect_cmd;
    g_app.opt_set_proc = ktbd_opt_set;
    g_app.file_init_proc = ktbd_file_init;
    g_app.conf_dump_proc = ktbd_conf_dump;
    g_app.check_instance_proc = check_instance;
    g_app.sig_proc = sig_proc;
    g_app.pre_opt_proc = pre_opt;
    g_app.lib_exit_proc = lib_exit;
    g_app.log_init_proc = log2_init;
    app_opt.require_root = 1;
    app_opt.log_cmdline = 1;
    app_opt.log_banner = 0;
    app_opt.chdir_exe = 1;
    app_opt.debug_port = KTBD_SHELL_PORT_DEF;
    app_opt.web_port = KTBD_WEB_PORT_DEF;
    app_opt.start_report = 1;
    app_opt_init(argc, argv);
    ktbd_stop_guard_start();
    int32_t rc = app_start_server();
    // A start that a stop cut short reports so here (a report already made stays): a daemon's
    // starter ends with the status of a stop signal, the daemon itself with 0 once its stop is
    // done.
    app_start_report(KTBD_EXIT_START_STOPPED, "error: stopped before the start was complete");
    app_stop_server();
    // A stop that another thread runs (a signal, a session's "exit") ends before the exit.
    wait_stop_done();
    ktbd_stop_guard_done();
    app_exit();
    return exit_status(rc);
}
