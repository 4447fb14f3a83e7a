// The start-up framework.
#include "libpal/tframe/app.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_opt.h"
#include "libpal/os/os_test_hook.h"
#include "libpal/os/pl_assert.h"
#include "libpal/os/posix/os_daemon.h"
#include "libpal/os/posix/os_exe.h"
#include "libpal/os/posix/os_info.h"
#include "libpal/os/posix/os_panic.h"
#include "libpal/libpal.h"

// The option record shared by the framework and the program's option parser; app_exit frees its
// strings and zeroes it.
app_options app_opt;

namespace {

// Written without its terminator (sizeof - 1) to stderr by app_baner in daemon mode.
constexpr char DAEMON_NOTE[] = "daemon startup is complete, press any key to continue\n";

// Logs under module "pal" to the default logger with the caller's file, line and function.
#define APP_LOG(level, ...)                                                                        \
    log2_print(nullptr, (level), "pal", __FILE__, __LINE__, __func__, __VA_ARGS__)

// Records argv for logging. Arguments holding a space are quoted and each is followed by a space,
// so -c "my conf" is stored as -c "my conf". snprintf truncates to app_cmdline's size.
void fill_cmdline(int argc, char **argv) {
    std::string line;
    for (int i = 0; i < argc; i++) {
        if (strchr(argv[i], ' '))
            line += std::string("\"") + argv[i] + "\" ";
        else
            line += std::string(argv[i]) + " ";
    }
    snprintf(g_app.app_cmdline, sizeof g_app.app_cmdline, "%s", line.c_str());
}

std::string app_join(const std::string &dir, const char *name) {
    // An empty dir gives the bare name, and a trailing slash is not doubled.
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

} // namespace

uint32_t app_ver_to_num(const char *ver) noexcept {
    uint32_t num = 0;
    const char *p = ver ? ver : "";
    for (int i = 0; i < 4; i++) {
        // Each part keeps only its low byte and missing parts count as 0. So "1.2" gives
        // 0x01020000, "1.256" gives 0x01000000, and a fifth part is ignored.
        num = (num << 8) | ((uint32_t)atoi(p) & 0xFF);
        p = strchr(p, '.');
        p = p ? p + 1 : "";
    }
    return num;
}

void app_baner() noexcept {
    char banner[APP_BANNER_SIZE];
    snprintf(banner, sizeof banner, "%s-%s-%s v%s (%s) - %s", g_app.app_name, g_app.app_os,
             g_app.app_arch, g_app.app_ver, g_app.app_ver_date, g_app.app_desc);
    // Logged when log_banner or daemon is set; printed to stderr unless quiet.
    if (app_opt.log_banner || app_opt.daemon) {
        APP_LOG(LOG2_DBG, "%s\n", banner);
        if (app_opt.log_cmdline) {
            char os[512];
            os_get_info(os, sizeof os);
            APP_LOG(LOG2_DBG | LOG2_BSV, "cmdline=[%s] os=[%s]\n", g_app.app_cmdline, os);
        }
    }
    if (app_opt.quiet) return;
    fprintf(stderr, "%s\n", banner);
    if (g_app.app_notice) fprintf(stderr, "%s\n", g_app.app_notice);
    if (app_opt.daemon) fwrite(DAEMON_NOTE, 1, sizeof DAEMON_NOTE - 1, stderr);
    fflush(stderr);
}

void app_conf_dump() noexcept {
    if (!g_app.conf_dump_proc) {
        APP_LOG(LOG2_ERR, "g_app.conf_dump_proc = NULL!\n");
        return;
    }
    char *text = g_app.conf_dump_proc();
    // The text from conf_dump_proc is freed here with os_free.
    if (text) printf("%s", text);
    fflush(stdout);
    os_free(text);
}

void app_opt_init(int argc, char **argv) noexcept {
    // The stop signals wait, blocked, until the start is over: a daemon's fork then leaves no
    // thread behind (nor a lock such a thread held), and no stop runs while a one-shot mode or
    // a refused option ends the process.
    os_panic_defer_signals();
    pl_init();
    APP_LOG(LOG2_VERB, "==>");
    log2_set_thread_name("main");
    // The start time and process id in the environment, for the configuration and log file
    // names
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char text[64];
    snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    setenv("proc_start_time", text, 1);
    snprintf(text, sizeof text, "%u", (unsigned)getpid());
    setenv("pid", text, 1);
    // Runs before the command line is recorded or parsed.
    if (g_app.pre_opt_proc) g_app.pre_opt_proc();
    fill_cmdline(argc, argv);
    if (!g_app.opt_set_proc) {
        APP_LOG(LOG2_VERB, "<==");
        return;
    }
    g_app.opt_set_proc(argc, argv);
    APP_LOG(LOG2_VERB, "==>");
    pl_assert(g_app.app_name != NULL);
    pl_assert(g_app.app_desc != NULL);
    pl_assert(g_app.app_ver != NULL);
    pl_assert(g_app.app_ver_date != NULL);
    // A version number the program set itself is kept.
    if (!g_app.app_ver_num) g_app.app_ver_num = app_ver_to_num(g_app.app_ver);

    // The executable's directory
    char exe[APP_PATH_SIZE] = "";
    os_exe_get_dir(exe, sizeof exe);
    // A failed change of directory is only logged; start-up continues.
    if (app_opt.chdir_exe && chdir(exe) != 0)
        APP_LOG(LOG2_ERR | LOG2_ERRNO, "os_chdir(%s) error: ", exe);

    // The configuration path
    char path[APP_PATH_SIZE];
    bool given = app_opt.conf_path && *app_opt.conf_path;
    if (given) {
        snprintf(path, sizeof path, "%s", app_opt.conf_path);
    } else {
        pl_assert(g_app.app_conf_file != NULL);
        // Without -c, the configuration file is looked up next to the executable.
        snprintf(path, sizeof path, "%s", app_join(exe, g_app.app_conf_file).c_str());
    }

    // The logger, then the command line's log options
    if (g_app.log_init_proc) g_app.log_init_proc(path, nullptr);
    if (app_opt.log_file && *app_opt.log_file) {
        log2_ioctl(nullptr, LOG2_CTL_FILE_OPEN, app_opt.log_file, 0);
        log2_ioctl(nullptr, LOG2_CTL_FILE_ON, (const void *)(uintptr_t)1, 0);
    }
    if (app_opt.log_net && *app_opt.log_net) {
        log2_ioctl(nullptr, LOG2_CTL_SYSLOG_OPEN, app_opt.log_net, 0);
        log2_ioctl(nullptr, LOG2_CTL_SYSLOG_ON, (const void *)(uintptr_t)1, 0);
    }
    if (app_opt.log_level && *app_opt.log_level) log2_set_level_str(nullptr, app_opt.log_level);
    // The -e client's output is the replies: its own start-up lines stay off the console
    // unless KT_LOG_SH asks for them.
    if (app_opt.remote_cmd) {
        const char *sh = getenv("KT_LOG_SH");
        // Console output stays on when KT_LOG_SH reads as a non-zero number.
        if (!sh || atoi(sh) == 0)
            log2_ioctl(nullptr, LOG2_CTL_CONSOLE_ON, (const void *)(uintptr_t)0, 0);
    }

    // A missing file leaves the program's compiled defaults
    if (access(path, F_OK) != 0) {
        if (given) APP_LOG(LOG2_WARN, "configuration file [%s] not found\n", path);
        APP_LOG(LOG2_VERB, "Load default %s\n", g_app.app_conf_file ? g_app.app_conf_file : "");
        // Falls back to the bare file name, which is then resolved against the current directory.
        if (g_app.app_conf_file) snprintf(path, sizeof path, "%s", g_app.app_conf_file);
    }
    if (g_app.file_init_proc) g_app.file_init_proc(path);

    // -s values win over the file
    if (app_opt.opt_table) os_opt_apply(app_opt.opt_table);

    app_baner();
    // The one-shot modes exit before init_proc, before daemonizing and with the stop signals still
    // deferred.
    if (app_opt.dump_conf) {
        app_conf_dump();
        exit(0);
    }
    if (app_opt.console_shell) {
        pl_assert(g_app.shell_stdio_loop != NULL);
        g_app.shell_stdio_loop(app_opt.console_shell);
        exit(0);
    }
    if (app_opt.remote_cmd) {
        pl_assert(g_app.shell_connet_cmd != NULL);
        // A client that could not reach the instance, or lost it, says so in its status.
        int rc =
            g_app.shell_connet_cmd(app_opt.connect_addr, app_opt.debug_port, app_opt.remote_cmd);
        exit(rc == 0 ? 0 : 1);
    }
    if (g_app.init_proc) g_app.init_proc();
    // A negative answer from the instance check ends the process with status 1.
    if (g_app.check_instance_proc && g_app.check_instance_proc() < 0) exit(1);
    // Missing root privileges only produce a warning.
    if (app_opt.require_root && !os_is_root())
        APP_LOG(LOG2_WARN, "%s privileges are required to run the program\n", "root");

    // Crash dumps
    if (app_opt.dump_dir && *app_opt.dump_dir && app_opt.dump_dir[0] != '/') {
        std::string full = app_join(exe, app_opt.dump_dir);
        if (full.size() < APP_DUMP_DIR_SIZE) {
            os_free(app_opt.dump_dir);
            app_opt.dump_dir = os_strdup(full.c_str());
        }
    }
    os_painc_set_dump_dir(app_opt.dump_dir, g_app.app_name);

    if (app_opt.daemon) {
        // The console is turned off before the fork, since a daemon has no terminal to write to.
        log2_ioctl(nullptr, LOG2_CTL_CONSOLE_ON, (const void *)(uintptr_t)0, 0);
        os_test_hook_sigterm_at("fork");
        if (app_opt.start_report)
            os_daemonize_wait();
        else
            os_daemonize();
        os_test_hook_sigterm_at("daemon");
        log2_set_thread_name("main");
    }
    // Releases the signals deferred at the start, only once every exit path of start-up is behind.
    os_panic_start_signals();
    APP_LOG(LOG2_VERB, "<==");
}

void app_start_report(int32_t status, const char *text) noexcept {
    os_daemon_report(status, text);
}

int32_t app_exit() noexcept {
    // The hook is cleared before it runs, so a second app_exit does not call it again.
    if (int (*fn)() = g_app.lib_exit_proc) {
        g_app.lib_exit_proc = nullptr;
        fn();
    }
    char **owned[] = {&app_opt.conf_path,    &app_opt.log_level,  &app_opt.log_file,
                      &app_opt.log_net,      &app_opt.remote_cmd, &app_opt.debug_addr,
                      &app_opt.connect_addr, &app_opt.web_addr,   &app_opt.web_user,
                      &app_opt.web_passwd,   &app_opt.dump_dir,   &app_opt.spare};
    for (char **p : owned) {
        os_free(*p);
        *p = nullptr;
    }
    // Zeroes every remaining field, opt_table and the flags included.
    memset(&app_opt, 0, sizeof app_opt);
    log2_set_thread_name(nullptr);
    // Returns pl_exit's status.
    return pl_exit();
}

#undef APP_LOG
