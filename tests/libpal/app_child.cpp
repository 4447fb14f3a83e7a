// A small program started through the framework, run as a child by the start-up tests.
//   -c path -l level -o file -n url -s key=value -e cmd -d -q -p -H (handle stop signals)
//   -I (another instance runs)
//   -x mode: print (settings), wait (until stopped), crash, assert, exit2, log (one line each
//   level then exit), crash_in_log (a fault while another thread holds the logger), overflow
//   (endless recursion on the main thread), overflow_thread (the same on a platform thread),
//   overflow_std_thread (the same on a std::thread started by the platform), crash_hooked (a
//   crash signal with a signal hook that takes every signal)
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "libconf/conf/conf.h"
#include "libconf/log/log2_conf.h"
#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_opt.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/pl_assert.h"
#include "libpal/tframe/app.h"

namespace {

int32_t port = 1234;
char *name = nullptr;
// Every text name has pointed to: a -s value replaces the pointer without freeing the old one.
char *name_copies[4];
int name_count = 0;
const char *mode = "print";
std::atomic<bool> handle_stop{false}; // read by the signal thread
int lib_exits = 0;
char file_seen[4096] = "";

os_opt options[] = {{"port", &port, OS_OPT_INT, nullptr},
                    {"name", &name, 0, nullptr},
                    {nullptr, nullptr, 0, nullptr}};

char *dup_arg(const char *s) {
    return os_strdup(s);
}

int parse(int argc, char **argv) {
    int c;
    while ((c = getopt(argc, argv, "c:l:o:n:s:e:dqpHIx:")) != -1) {
        switch (c) {
        case 'c':
            app_opt.conf_path = dup_arg(optarg);
            break;
        case 'l':
            app_opt.log_level = dup_arg(optarg);
            break;
        case 'o':
            app_opt.log_file = dup_arg(optarg);
            break;
        case 'n':
            app_opt.log_net = dup_arg(optarg);
            break;
        case 's':
            os_opt_kv_get(options, optarg);
            break;
        case 'e':
            app_opt.remote_cmd = dup_arg(optarg);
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
        case 'H':
            handle_stop = true;
            break;
        case 'I':
            g_app.check_instance_proc = [] { return -1; };
            break;
        case 'x':
            mode = optarg;
            break;
        default:
            return -1;
        }
    }
    return 0;
}

int file_init(const char *path) {
    snprintf(file_seen, sizeof file_seen, "%s", path);
    conf_ctx *conf = conf_load(path);
    if (!conf) return 0;
    port = conf_get_int(conf, "child", "port", port);
    const char *n = conf_get_string(conf, "child", "name", nullptr);
    if (n) {
        name = os_strdup(n);
        name_copies[name_count++] = name;
    }
    conf_free(conf);
    return 0;
}

char *dump() {
    char *out = nullptr;
    os_asprintf(&out, "port=%d\nname=%s\n", (int)port, name ? name : "");
    return out;
}

int on_signal(int signo) {
    if (!handle_stop || (signo != SIGTERM && signo != SIGINT && signo != SIGQUIT)) return -1;
    g_app.app_stopped = 1;
    return 0;
}

int lib_exit() {
    lib_exits++;
    return 0;
}

pthread_t main_thread;

// Runs inside the logger, which holds its lock: the main thread faults meanwhile, and this
// thread never lets the logger go.
void fault_main_inside_logger(int32_t, const char *, const char *, int32_t) {
    pthread_kill(main_thread, SIGSEGV);
    for (;;)
        pause();
}

// Recursion without an end, each level holding a buffer that the next one reads, so that no
// compiler turns it into a loop: it ends only when the stack runs out.
int recurse(volatile char *from) {
    volatile char buf[1024];
    buf[0] = from ? from[0] : 1;
    return recurse(buf) + buf[0];
}

int overflow_thread(void *) {
    return recurse(nullptr);
}

// Takes every signal and says so, as a hook that stops servers would act on one.
int take_every_signal(int signo) {
    char line[64];
    const int n = snprintf(line, sizeof line, "signal hook ran for %d\n", signo);
    if (write(STDERR_FILENO, line, (size_t)n) < 0) return 0;
    return 0;
}

int remote(const char *addr, int p, const char *cmd) {
    printf("remote addr=%s port=%d cmd=[%s]\n", addr ? addr : "(none)", p, cmd);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    name = os_strdup("default");
    name_copies[name_count++] = name;
    g_app.app_name = "ktbd";
    g_app.app_ver = "1.2.6.0";
    g_app.app_ver_date = "2026-7-14";
    g_app.app_desc = "KOLTE Network Block Device Service";
    g_app.app_notice = "start-up test program";
    g_app.app_conf_file = "child.ini";
    g_app.opt_set_proc = parse;
    g_app.file_init_proc = file_init;
    g_app.conf_dump_proc = dump;
    g_app.sig_proc = on_signal;
    g_app.lib_exit_proc = lib_exit;
    g_app.shell_connet_cmd = remote;
    g_app.log_init_proc = log2_init;
    app_opt.opt_table = options;
    app_opt.debug_port = 6781;
    app_opt_init(argc, argv);

    if (strcmp(mode, "print") == 0) {
        printf("port=%d name=%s file=%s ver=%08x os=%s arch=%s\n", (int)port, name, file_seen,
               g_app.app_ver_num, g_app.app_os, g_app.app_arch);
    } else if (strcmp(mode, "wait") == 0) {
        printf("ready\n");
        fflush(stdout);
        while (!g_app.app_stopped)
            os_sleep_ms(10);
        printf("stopped\n");
    } else if (strcmp(mode, "crash") == 0) {
        printf("ready\n");
        fflush(stdout);
        for (;;)
            os_sleep_ms(10); // ended by the test's signal
    } else if (strcmp(mode, "crash_in_log") == 0) {
        main_thread = pthread_self();
        log2_ioctl(nullptr, LOG2_CTL_SET_HIGH_CB,
                   reinterpret_cast<void *>(fault_main_inside_logger), 0);
        log2_ioctl(nullptr, LOG2_CTL_SET_LOW_CB, reinterpret_cast<void *>(fault_main_inside_logger),
                   0);
        std::thread([] {
            log2_print(nullptr, LOG2_WARN, "child", __FILE__, __LINE__, __func__, "holding\n");
        }).detach();
        for (;;)
            os_sleep_ms(10); // ended by the fault
    } else if (strcmp(mode, "overflow") == 0) {
        recurse(nullptr);
    } else if (strcmp(mode, "overflow_thread") == 0) {
        os_thread *t = os_thread_init("deep", overflow_thread, nullptr, 0);
        if (t) os_thread_wait(t, -1, nullptr);
    } else if (strcmp(mode, "overflow_std_thread") == 0) {
        os_std_thread([] { recurse(nullptr); }).join();
    } else if (strcmp(mode, "crash_hooked") == 0) {
        g_app.sig_proc = take_every_signal;
        raise(SIGSEGV);
        printf("went on after the crash signal\n");
    } else if (strcmp(mode, "assert") == 0) {
        pl_assert(port == -12345);
    } else if (strcmp(mode, "exit2") == 0) {
        app_exit();
        app_exit();
        printf("lib_exits=%d\n", lib_exits);
        return 0;
    } else if (strcmp(mode, "log") == 0) {
        log2_print(nullptr, 0x406, "child", __FILE__, __LINE__, __func__, "through every sink %d\n",
                   42);
    }
    fflush(stdout);
    if (name_count && name != name_copies[name_count - 1]) os_free(name);
    for (int i = 0; i < name_count; i++)
        os_free(name_copies[i]);
    app_exit();
    printf("lib_exits=%d\n", lib_exits);
    return 0;
}
