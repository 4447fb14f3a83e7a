// Start and stop of the platform layer.
#include "libpal/libpal.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "liblog/log2.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/env/os_time.h"
#include "libpal/memory/mem_core.h"
#include "libpal/os/os_init.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/os/pl_file.h"
#include "libpal/os/posix/os_daemon.h"
#include "libpal/os/posix/os_panic.h"
#include "libpal/tframe/app.h"
#include "libpal/vfile/ktfile.h"

namespace {

std::atomic<bool> started{false};
std::atomic<bool> stopped{false};

// This build's names and ids in the binary log tables.
constexpr char APP_OS[] = "linux";
constexpr char APP_ARCH[] = "x86_64";
constexpr uint8_t APP_OS_ID = 2;   // "linux"
constexpr uint8_t APP_ARCH_ID = 2; // "x64"

void platform_hook() {}

void fill_facts() {
    g_app.app_os = APP_OS;
    g_app.app_arch = APP_ARCH;
    g_app.app_os_id = APP_OS_ID;
    g_app.app_arch_id = APP_ARCH_ID;
    g_app.app_machine_id = os_machine_id();
    g_app.app_reserved = 0;
    char host[APP_HOST_SIZE] = "";
    if (gethostname(host, sizeof host) != 0) host[0] = 0;
    host[sizeof host - 1] = 0;
    if (!host[0] || strcmp(host, "(none)") == 0) snprintf(host, sizeof host, "none");
    snprintf(g_app.app_host, sizeof g_app.app_host, "%s", host);
    g_app.app_start_time = os_get_time_sec();
    g_app.app_start_ms = os_get_tick_ms();
    g_app.app_exit_on_signal = 1;
}

} // namespace

int32_t pl_init() noexcept {
    if (started.exchange(true)) return 0;
    // Before anything is opened: a closed standard descriptor would be the next file or socket.
    os_std_fds_fill();
    log2_get_ctx(); // the process logger, with its defaults until the configuration is read
    log2_print(nullptr, LOG2_VERB, "pal", __FILE__, __LINE__, __func__, "==>");
    platform_hook();
    os_set_panic_installer(os_panic_install);
    os_init();
    os_ignore_sigpipe();
    mem_init();
    pl_file_init();
    ktfile_init();
    fill_facts();
    return 0;
}

int32_t pl_exit() noexcept {
    if (!started || stopped.exchange(true)) return 0;
    os_panic_uninstall();
    os_exit();
    os_thread_name_exit();
    log2_exit(nullptr);
    ktfile_exit();
    pl_file_exit();
    return 0;
}
