// The application record and option record read by the start-up framework, and the start-up
// and exit calls.
#pragma once

#include <atomic>
#include <cstdint>

struct log2_ctx;
struct os_opt;

constexpr uint32_t APP_CMDLINE_SIZE = 4096;
constexpr uint32_t APP_HOST_SIZE = 128;

struct app_info {
    const char *app_name;
    const char *app_ver;
    const char *app_ver_date;
    const char *app_desc;
    const char *app_notice;
    char app_cmdline[APP_CMDLINE_SIZE];
    const char *app_os;
    const char *app_arch;
    uint64_t app_machine_id;
    uint64_t app_reserved; // bid of binary log packets, 0
    uint64_t app_start_ms; // monotonic
    char app_host[APP_HOST_SIZE];
    int64_t app_start_time; // wall clock, seconds
    uint16_t app_id;        // program id, looked up by the binary log record writer
    uint8_t app_os_id;
    uint8_t app_arch_id;
    uint32_t app_ver_num; // one byte per version part
    const char *app_conf_file;
    std::atomic<int> app_stopped;
    std::atomic<int> app_exit_on_signal;
    // Hooks, each optional unless the framework says otherwise.
    int (*shell_stdio_loop)(int value);
    int (*shell_connet_cmd)(const char *addr, int port, const char *cmd);
    int (*opt_set_proc)(int argc, char **argv);
    int (*file_init_proc)(const char *path);
    char *(*conf_dump_proc)();
    int (*init_proc)();
    int (*check_instance_proc)();
    int (*sig_proc)(int signo); // 0: handled; never asked about a crash signal
    int (*pre_opt_proc)();
    int (*lib_exit_proc)();
    // Configures the logger from the configuration file (libconf's log2_init); without it the
    // logger keeps its defaults and the command line's log options.
    log2_ctx *(*log_init_proc)(const char *path, const char *name);
};

extern app_info g_app;

// The option record: the program's option parser fills it; strings are owned by the record and
// freed by app_exit.
struct app_options {
    os_opt *opt_table; // the -s table
    char *conf_path;   // -c
    char *log_level;   // -l
    char *log_file;    // -o
    char *log_net;     // -n, a syslog URL
    int daemon;        // -d
    int quiet;         // -q
    int dump_conf;     // -p
    int require_root;
    int log_cmdline;
    int log_banner;
    int chdir_exe;
    char *remote_cmd; // -e
    int console_shell;
    int debug_port;
    char *debug_addr;
    char *connect_addr; // where -e connects
    int web_port;
    char *web_addr;
    char *web_user;
    char *web_passwd;
    uint64_t reserved[2];
    char *dump_dir;
    char *spare;
    // Set by a program that reports the end of its start (app_start_report): with -d the
    // process that was started waits for that report and ends with its status.
    int start_report;
};

extern app_options app_opt;

constexpr uint32_t APP_BANNER_SIZE = 256;
constexpr uint32_t APP_PATH_SIZE = 4096;
constexpr uint32_t APP_DUMP_DIR_SIZE = 8192;

// The start-up sequence; returns to the program, or ends the process in a one-shot mode.
void app_opt_init(int argc, char **argv) noexcept;
void app_baner() noexcept;
void app_conf_dump() noexcept;
int32_t app_exit() noexcept;
// The end of the program's start (its servers listen, or they failed): in daemon mode the
// process that started the program writes text on its standard error and ends with status.
// Only the first call counts; in the foreground it does nothing.
void app_start_report(int32_t status, const char *text) noexcept;
// "1.2.6.0" as one byte per part (0x01020600).
uint32_t app_ver_to_num(const char *ver) noexcept;
