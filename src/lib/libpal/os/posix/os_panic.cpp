// Signals and the crash path.
#include "libpal/os/posix/os_panic.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "liblog/log2.h"
#include "libpal/env/os_time.h"
#include "libpal/os/posix/os_daemon.h"
#include "libpal/os/posix/os_dir.h"
#include "libpal/os/posix/os_pid.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/tframe/app.h"

namespace {

constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int stop_signals[] = {SIGTERM, SIGQUIT, SIGINT};
constexpr int32_t WAIT_STEP_MS = 10;

std::atomic<bool> core_dumps{false};
std::atomic<os_panic_hook> crash_hook{nullptr};
char dump_dir[4096];

// Never destroyed: a process may end with exit() while the thread waits for a signal.
std::thread *signal_thread = nullptr;
std::atomic<bool> signal_thread_stop{false};
std::thread *lost_signal_thread = nullptr; // the record of a thread the fork did not keep
std::atomic<bool> installed{false};
pid_t signal_thread_pid = 0; // the process that started the signal thread

const char *sig_name(int signo) {
    const char *n = sigabbrev_np(signo);
    return n ? n : "unknown";
}

bool is_crash(int signo) {
    for (int s : crash_signals)
        if (s == signo) return true;
    return false;
}

[[noreturn]] void crash_path(int signo) {
    signal(signo, SIG_DFL);
    log2_print(nullptr, LOG2_CRIT | LOG2_NO_EXIT | LOG2_BSV_ONLY, "pal", __FILE__, __LINE__,
               __func__, "[%s]", log2_get_last_log(nullptr));
    log2_print(nullptr, LOG2_CRIT | LOG2_NO_EXIT | LOG2_BSV, "pal", __FILE__, __LINE__, __func__,
               "signo=%d [%s]\n", signo, sig_name(signo));
    log2_print(nullptr, LOG2_CRIT | LOG2_NO_EXIT, "pal", __FILE__, __LINE__, __func__,
               "Info: os=%s app_arch=%s app_ver=%s\n", "linux", "x86_64",
               g_app.app_ver ? g_app.app_ver : "");
    if (os_panic_hook h = crash_hook.load()) h(signo);
    if (!core_dumps) _exit(OS_EXIT_CRASH);
    if (dump_dir[0] && os_mkdirs(dump_dir) != 0)
        log2_print(nullptr, LOG2_DBG | LOG2_ERRNO, "pal", __FILE__, __LINE__, __func__,
                   "mkdir [%s] error:", dump_dir);
    // The default action ends the process with a core file; the signal is never ignored.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signo);
    _exit(OS_EXIT_CRASH);
}

void on_signal(int signo) {
    int saved = errno;
    os_signal_proc(signo);
    errno = saved;
}

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : stop_signals)
        sigaddset(&set, s);
    return set;
}

void signal_loop() {
    sigset_t set = stop_set();
    while (!signal_thread_stop) {
        int signo = 0;
        if (sigwait(&set, &signo) != 0) continue;
        if (signal_thread_stop) break;
        os_signal_proc(signo);
    }
}

void start_signal_thread() {
    signal_thread_stop = false;
    signal_thread_pid = getpid();
    try {
        signal_thread = new std::thread(signal_loop);
    } catch (const std::exception &) { // std::system_error, std::bad_alloc
        // Without the thread the stop signals keep their default action.
        sigset_t set = stop_set();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}

} // namespace

void os_signal_proc(int signo) noexcept {
    log2_print(nullptr, LOG2_VERB, "pal", __FILE__, __LINE__, __func__, "signo=%d [%s]\n", signo,
               sig_name(signo));
    if (g_app.sig_proc && g_app.sig_proc(signo) == 0) return;
    if (is_crash(signo)) crash_path(signo);
    if (os_is_exit_signal(signo)) {
        if (!g_app.app_exit_on_signal) return;
        log2_print(nullptr, LOG2_WARN, "pal", __FILE__, __LINE__, __func__,
                   "signo=%d [%s] now exit!!", signo, sig_name(signo));
        fflush(nullptr);
        _exit(OS_EXIT_STOP_SIGNAL);
    }
    if (signo == SIGCHLD) {
        int st;
        while (waitpid(-1, &st, WNOHANG) > 0) {
        }
        return;
    }
    log2_print(nullptr, LOG2_WARN, "pal", __FILE__, __LINE__, __func__,
               "signo=%d [%s] unprocessed\n", signo, sig_name(signo));
}

void os_panic_install() noexcept {
    bool expected = false;
    if (!installed.compare_exchange_strong(expected, true)) return;
    sigset_t set = stop_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : crash_signals)
        sigaction(s, &sa, nullptr);
    sigaction(SIGUSR1, &sa, nullptr);
    start_signal_thread();
}

void os_panic_after_fork() noexcept {
    if (!installed || signal_thread_pid == getpid()) return;
    // The fork kept only the calling thread. The old thread's record names a thread this process
    // does not have: it is neither joined nor destroyed, only set aside.
    lost_signal_thread = signal_thread;
    signal_thread = nullptr;
    start_signal_thread();
}

void os_panic_uninstall() noexcept {
    if (!installed.exchange(false)) return;
    if (signal_thread && signal_thread->joinable()) {
        signal_thread_stop = true;
        pthread_kill(signal_thread->native_handle(), SIGTERM);
        signal_thread->join();
        delete signal_thread;
        signal_thread = nullptr;
    }
}

int32_t os_panic_init_core_dump() noexcept {
    rlimit r{RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &r) != 0) {
        log2_print(nullptr, LOG2_ERR | LOG2_ERRNO, "pal", __FILE__, __LINE__, __func__,
                   "setrlimit error: ");
        return -1;
    }
    core_dumps = true;
    return 0;
}

int32_t os_painc_set_dump_dir(const char *dir, const char *app_name) noexcept {
    log2_print(nullptr, LOG2_VERB, "pal", __FILE__, __LINE__, __func__, "[%s][%s]==>\n",
               dir ? dir : "", app_name ? app_name : "");
    if (!os_is_root()) return -1;
    if (dir && *dir) {
        snprintf(dump_dir, sizeof dump_dir, "%s", dir);
        os_panic_init_core_dump();
        os_dir_remove_old(dir, "*.core", OS_CORE_KEEP);
    }
    return 0;
}

void os_panic_set_hook(os_panic_hook fn) noexcept {
    crash_hook = fn;
}

int32_t os_is_exit_signal(int signo) noexcept {
    return signo == SIGINT || signo == SIGQUIT || signo == SIGTERM ? 1 : 0;
}

int32_t os_pid_self() noexcept {
    return (int32_t)getpid();
}

bool os_process_kill(int32_t pid) noexcept {
    return pid > 0 && kill(pid, SIGKILL) == 0;
}
bool os_process_alive(int32_t pid) noexcept {
    return pid > 0 && kill(pid, 0) == 0;
}

bool os_process_kill_children(int32_t pid) noexcept {
    char cmd[64];
    // Only the number goes into the command line; -r skips kill when there are no children.
    snprintf(cmd, sizeof cmd, "pgrep -P %u | xargs -r kill -TERM", (unsigned)pid);
    os_system1(cmd);
    return true;
}

int32_t os_process_wait(int32_t pid, int32_t timeout_ms, int32_t *status) noexcept {
    uint64_t start = os_get_tick_ms();
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r < 0) return -1;
        if (r == pid) {
            if (status) *status = os_waitpid_status_2_eno(pid, st, "");
            return 0;
        }
        if (timeout_ms >= 0 && os_get_tick_ms() - start >= (uint64_t)timeout_ms) return -2;
        os_sleep_ms(WAIT_STEP_MS);
    }
}

bool os_system_power(int32_t index) noexcept {
    static const char *const commands[] = {"halt", "poweroff", "reboot"};
    if (index < 0 || index > 2) return false;
    return os_system1(commands[index]) == 0;
}
