// Signals and the crash path.
#include "libpal/os/posix/os_panic.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "liblog/log2.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/posix/os_daemon.h"
#include "libpal/os/posix/os_dir.h"
#include "libpal/os/posix/os_pid.h"
#include "libpal/os/posix/os_sig_line.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/tframe/app.h"

namespace {

constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Taken by the signal thread with sigwait, so that their handling (which logs, and for the stop
// signals runs the program's stop procedure) is ordinary code instead of a signal handler. SIGHUP
// is among them so that a program can stop in order when its terminal or its session ends.
constexpr int waited_signals[] = {SIGTERM, SIGQUIT, SIGINT, SIGHUP, SIGUSR1};
constexpr int32_t WAIT_STEP_MS = 10;
constexpr mode_t DUMP_DIR_MODE = 0755;
constexpr size_t DUMP_DIR_SIZE = 4096;
// The crash path's own stack: the line is built in a few hundred bytes, and the crash hook runs
// there too.
constexpr size_t CRASH_STACK_SIZE = 65536;

std::atomic<bool> core_dumps{false};
std::atomic<os_panic_hook> crash_hook{nullptr};
char dump_dir[DUMP_DIR_SIZE];
// The log file's descriptor as the logger last published it; -1 when there is none to write to.
std::atomic<int32_t> crash_log_fd{-1};
static_assert(std::atomic<int32_t>::is_always_lock_free, "read inside a signal handler");
static_assert(std::atomic<bool>::is_always_lock_free, "read inside a signal handler");
static_assert(std::atomic<os_panic_hook>::is_always_lock_free, "read inside a signal handler");

// The names of the crash signals from a table of its own: the C library's name lookups are not
// among the calls allowed in a signal handler.
struct crash_signal_name {
    int signo;
    const char *name;
};
constexpr crash_signal_name crash_names[] = {
    {SIGSEGV, "SEGV"}, {SIGBUS, "BUS"}, {SIGILL, "ILL"}, {SIGFPE, "FPE"}, {SIGABRT, "ABRT"}};

// Never destroyed: a process may end with exit() while the thread waits for a signal.
std::thread *signal_thread = nullptr;
std::atomic<bool> signal_thread_stop{false};
std::thread *lost_signal_thread = nullptr; // the record of a thread the fork did not keep
std::atomic<bool> installed{false};
// Set before the install by a program that starts the signal thread itself, once it may fork
// (os_panic_start_signals).
std::atomic<bool> deferred{false};
pid_t signal_thread_pid = 0; // the process that started the signal thread

// One thread's alternate signal stack, mapped with an inaccessible page below it (so that a crash
// path that overflows it ends the process instead of writing over other memory) and given back
// when the thread ends, with the stack the thread had before. The record is trivially
// destructible and a thread key gives the stack back: a thread_local destructor is registered on
// the heap, and a child forked while such a thread runs (a daemon) would hold that record for a
// thread it does not have.
struct crash_stack {
    void *map;
    size_t map_size;
    stack_t before;

    void install();
    void release() {
        if (!map) return;
        sigaltstack(&before, nullptr);
        munmap(map, map_size);
        map = nullptr;
    }
};

thread_local crash_stack thread_crash_stack;
pthread_key_t crash_stack_key;
pthread_once_t crash_stack_key_once = PTHREAD_ONCE_INIT;

void make_crash_stack_key() {
    pthread_key_create(&crash_stack_key,
                       [](void *stack) { static_cast<crash_stack *>(stack)->release(); });
}

void crash_stack::install() {
    stack_t now{};
    if (map || sigaltstack(nullptr, &now) != 0 || !(now.ss_flags & SS_DISABLE)) return;
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    size_t size = std::max<size_t>(CRASH_STACK_SIZE, (size_t)SIGSTKSZ);
    size = (size + page - 1) / page * page;
    void *m = mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) return;
    if (mprotect(m, page, PROT_NONE) != 0) {
        munmap(m, size + page);
        return;
    }
    stack_t alt{};
    alt.ss_sp = static_cast<char *>(m) + page;
    alt.ss_size = size;
    if (sigaltstack(&alt, &before) != 0) {
        munmap(m, size + page);
        return;
    }
    map = m;
    map_size = size + page;
    pthread_once(&crash_stack_key_once, make_crash_stack_key);
    pthread_setspecific(crash_stack_key, this);
}

const char *sig_name(int signo) {
    const char *n = sigabbrev_np(signo);
    return n ? n : "unknown";
}

bool is_crash(int signo) {
    for (int s : crash_signals)
        if (s == signo) return true;
    return false;
}

const char *crash_name(int signo) {
    for (const crash_signal_name &n : crash_names)
        if (n.signo == signo) return n.name;
    return "unknown";
}

// Standard error and the log file get the same line.
void write_crash_text(const os_sig_line &l) {
    os_sig_line_write(&l, STDERR_FILENO);
    int32_t fd = crash_log_fd.load();
    if (fd >= 0 && fd != STDERR_FILENO) os_sig_line_write(&l, fd);
}

// Creates the crash-dump directory and its parents with mkdir(2) alone, on a copy of the path.
void make_dump_dir() {
    char path[DUMP_DIR_SIZE];
    size_t n = 0;
    for (; n + 1 < sizeof path && dump_dir[n]; n++)
        path[n] = dump_dir[n];
    path[n] = 0;
    int failed = 0;
    for (size_t i = 1; i <= n; i++) {
        if (path[i] != '/' && path[i] != 0) continue;
        char keep = path[i];
        path[i] = 0;
        if (mkdir(path, DUMP_DIR_MODE) != 0 && errno != EEXIST) failed = errno;
        path[i] = keep;
    }
    if (!failed) return;
    os_sig_line l{};
    os_sig_line_put(&l, "mkdir [");
    os_sig_line_put(&l, path);
    os_sig_line_put(&l, "] error: errno ");
    os_sig_line_put_int(&l, failed);
    os_sig_line_put(&l, "\n");
    write_crash_text(l);
}

// Runs inside the signal handler, so it keeps to calls allowed there: the one line is built on
// the stack and written with write(2), never through the logger or the allocator, so that a
// fault inside either (whose lock the faulting thread may hold) still ends the process.
[[noreturn]] void crash_path(int signo) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signo, &dfl, nullptr);
    os_sig_line l{};
    os_sig_line_put(&l, "signo=");
    os_sig_line_put_int(&l, signo);
    os_sig_line_put(&l, " [");
    os_sig_line_put(&l, crash_name(signo));
    os_sig_line_put(&l, "] Info: os=linux app_arch=x86_64 app_ver=");
    os_sig_line_put(&l, g_app.app_ver ? g_app.app_ver : "");
    os_sig_line_put(&l, "\n");
    write_crash_text(l);
    if (os_panic_hook h = crash_hook.load()) h(signo);
    if (!core_dumps) _exit(OS_EXIT_CRASH);
    if (dump_dir[0]) make_dump_dir();
    // The default action ends the process with a core file; the signal is never ignored.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signo);
    _exit(OS_EXIT_CRASH);
}

// The handler of the crash signals, the only ones still taken asynchronously: it must not log.
// The program's signal hook is not asked: it logs and stops servers, which a fault inside the
// logger or the allocator would deadlock, and a crash is never handled by going on.
void on_crash_signal(int signo) {
    crash_path(signo);
}

sigset_t waited_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : waited_signals)
        sigaddset(&set, s);
    return set;
}

// The start of the signal thread: whether it has handled the signals that were pending when it
// began (a stop asked for during the program's start).
std::mutex drained_mx;
std::condition_variable drained_cv;
bool drained = true; // under drained_mx

void signal_loop() {
    os_thread_name_set("signal");
    sigset_t set = waited_set();
    const timespec now{0, 0};
    for (int signo; (signo = sigtimedwait(&set, nullptr, &now)) > 0;)
        os_signal_proc(signo);
    {
        std::lock_guard<std::mutex> lk(drained_mx);
        drained = true;
    }
    drained_cv.notify_all();
    while (!signal_thread_stop) {
        int signo = 0;
        if (sigwait(&set, &signo) != 0) continue;
        if (signal_thread_stop) break;
        os_signal_proc(signo);
    }
    os_thread_name_del();
}

void start_signal_thread() {
    signal_thread_stop = false;
    signal_thread_pid = getpid();
    {
        std::lock_guard<std::mutex> lk(drained_mx);
        drained = false;
    }
    try {
        signal_thread = new std::thread(os_std_thread(signal_loop));
    } catch (const std::exception &) { // std::system_error, std::bad_alloc
        {
            std::lock_guard<std::mutex> lk(drained_mx);
            drained = true;
        }
        // Without the thread the waited signals keep their default action.
        sigset_t set = waited_set();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}

// Whether the signal's action is to ignore it (SIGHUP in a daemon, or under nohup): a blocked
// signal is still queued for sigwait, so the signal thread honours the setting itself.
bool is_ignored(int signo) {
    struct sigaction sa {};
    return sigaction(signo, nullptr, &sa) == 0 && !(sa.sa_flags & SA_SIGINFO) &&
           sa.sa_handler == SIG_IGN;
}

// Ends the process with the signal's default action, as if it had never been waited for.
[[noreturn]] void default_action(int signo) {
    fflush(nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signo, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signo);
    _exit(OS_EXIT_STOP_SIGNAL);
}

} // namespace

void os_signal_proc(int signo) noexcept {
    log2_print(nullptr, LOG2_VERB, "pal", __FILE__, __LINE__, __func__, "signo=%d [%s]\n", signo,
               sig_name(signo));
    if (signo == SIGHUP && is_ignored(signo)) return;
    // A crash goes to the crash path alone, whoever reports it.
    if (is_crash(signo)) crash_path(signo);
    if (g_app.sig_proc && g_app.sig_proc(signo) == 0) return;
    // A program that does not take SIGHUP ends by it as it did before the signal was waited for.
    if (signo == SIGHUP) default_action(signo);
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
    sigset_t set = waited_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction sa {};
    sa.sa_handler = on_crash_signal;
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : crash_signals)
        sigaction(s, &sa, nullptr);
    os_panic_thread_stack();
    if (!deferred) start_signal_thread();
}

void os_panic_defer_signals() noexcept {
    deferred = true;
}

void os_panic_thread_stack() noexcept {
    thread_crash_stack.install();
}

void os_panic_start_signals() noexcept {
    if (!installed || (signal_thread && signal_thread_pid == getpid())) return;
    // After a fork the old thread's record names a thread this process does not have: it is
    // neither joined nor destroyed, only set aside.
    lost_signal_thread = signal_thread;
    signal_thread = nullptr;
    start_signal_thread();
    // A stop asked for during the start is handled before the program goes on: it starts no
    // server that the stop would then have to end.
    std::unique_lock<std::mutex> lk(drained_mx);
    drained_cv.wait(lk, [] { return drained; });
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

void os_panic_set_log_fd(int32_t fd) noexcept {
    crash_log_fd = fd;
}

void os_panic_write_line(const os_sig_line *l, uint64_t until_ms) noexcept {
    if (!l) return;
    const int32_t log_fd = crash_log_fd.load();
    const int fds[] = {STDERR_FILENO, log_fd != STDERR_FILENO ? log_fd : -1};
    for (const int fd : fds) {
        if (fd < 0) continue;
        for (size_t off = 0; off < l->len;) {
            const uint64_t now = os_get_tick_ms();
            pollfd p{fd, POLLOUT, 0};
            const int r = now < until_ms
                              ? poll(&p, 1, (int)std::min<uint64_t>(until_ms - now, INT32_MAX))
                              : 0;
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || !(p.revents & POLLOUT)) break;
            const ssize_t n = write(fd, l->text + off, l->len - off);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            off += (size_t)n;
        }
    }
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
