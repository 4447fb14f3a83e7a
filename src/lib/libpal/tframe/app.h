// The application record and option record read by the start-up framework, and the start-up
// and exit calls.
#pragma once

#include <atomic>
#include <cstdint>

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
    int (*sig_proc)(int signo); // 0: handled
    int (*pre_opt_proc)();
    int (*lib_exit_proc)();
};

extern app_info g_app;
