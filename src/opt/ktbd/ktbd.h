// The service's settings and its start and stop of the servers.
#pragma once

#include <cstdint>

constexpr int32_t KTBD_NBD_PORT_DEF = 10809;
constexpr int32_t KTBD_SHELL_PORT_DEF = 6781;
constexpr int32_t KTBD_WEB_PORT_DEF = 6780;
constexpr int32_t KTBD_PORT_MAX = 65535;
constexpr int32_t KTBD_INSTANCE_CHECK_MS = 1000;
constexpr int KTBD_EXIT_NBD_FAILED = 255; // the NBD listener could not be bound
constexpr int KTBD_EXIT_BAD_SETTING = 1;  // a setting that does not parse or is out of range
// The one bound of a stop: one not done within it (a wait that nothing the stop does can end)
// logs every thread still running and ends the process with KTBD_EXIT_STOP_FORCED, without
// freeing what those threads use.
constexpr int32_t KTBD_STOP_BOUND_MS = 30000;
// The test hook word that shortens the bound: "stop_bound_ms=<ms>" in KT_TEST_HOOKS.
constexpr const char KTBD_STOP_BOUND_HOOK[] = "stop_bound_ms";
constexpr int KTBD_EXIT_STOP_FORCED = 252;
// What the process that started a daemon ends with when a stop came before the servers
// listened: the status of a stop signal.
constexpr int KTBD_EXIT_START_STOPPED = 253;
// The test hook word that holds a stop begun elsewhere until the console has ended by itself.
constexpr const char KTBD_HOLD_STOP_HOOK[] = "hold_stop_for_console";
constexpr const char *KTBD_LOOPBACK = "127.0.0.1";
constexpr const char *KTBD_TITLE = "KTBD Web Debug Tool";
constexpr const char *KTBD_PROMPT = "ktbd>";
constexpr const char *KTBD_TOKEN_ENV = "KTBD_WEB_TOKEN";
constexpr int32_t KTBD_SECRET_MAX = 1024; // a password read by -P

// Process-wide settings (written during start-up by the main thread).
struct ktbd_settings {
    int32_t nbd_port;
    int32_t nbd_readonly;
    int32_t conf_loaded;  // a configuration file was read
    char conf_file[4096]; // its path: the disk plug-ins it lists load when serving starts
    char *web_token;      // page token of the debug web server ("debug:http_server_token")
    char *web_hosts;      // names the web server answers to besides addresses and localhost
    // Where the debug servers' ports came from (KTBD_FROM_*), for the start-up summary.
    int32_t web_port_from;
    int32_t shell_port_from;
};
enum : int32_t { KTBD_FROM_DEFAULT = 0, KTBD_FROM_FILE = 1, KTBD_FROM_OPTION = 2 };
extern ktbd_settings g_ktbd;

int ktbd_opt_set(int argc, char **argv);
int ktbd_file_init(const char *path);
char *ktbd_conf_dump();
// -P: reads a password (from the terminal without echo, else one line of standard input) and
// prints the line that sets it in ktbd.ini; the exit status.
int ktbd_print_pwd_line() noexcept;
int32_t app_start_server() noexcept;
int32_t app_stop_server() noexcept;
// The stop's bound (KTBD_STOP_BOUND_MS): its guard thread starts with the service, a stop arms
// it as it begins, and the end of the stop (all it waits for) disarms it and joins the thread.
void ktbd_stop_guard_start() noexcept;
void ktbd_stop_guard_arm() noexcept;
void ktbd_stop_guard_done() noexcept;
// 1 when the port lies in 1..65535.
bool ktbd_port_valid(int32_t port) noexcept;
