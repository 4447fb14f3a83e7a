// The start-up framework through a small program run as a child: configuration precedence,
// one-shot modes, stop and crash signals with their exit statuses, and the logger's sinks as
// configured through the framework.
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "libbsv/bsv_log.h"
#include "libbsv/bsv_net.h"
#include "libpal/os/posix/os_panic.h"
#include "libpal/tframe/app.h"

namespace {

// A running child with its standard output and error read through pipes.
struct child {
    pid_t pid = -1;
    int out = -1, err = -1;
    std::string out_text, err_text;

    explicit child(std::vector<std::string> args) {
        args.insert(args.begin(), KTBD_APP_CHILD);
        int o[2], e[2];
        if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(o[1], 1);
            dup2(e[1], 2);
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(o[1]);
        close(e[1]);
        out = o[0];
        err = e[0];
    }
    ~child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
        if (err >= 0) close(err);
    }
    // Reads standard output until it holds text (or ends), waiting at most a generous limit.
    bool wait_for(const std::string &text) { return wait_in(out, out_text, text, 1); }
    // The same on standard error, until the text is there the given number of times.
    bool wait_for_err(const std::string &text, size_t times = 1) {
        return wait_in(err, err_text, text, times);
    }
    static bool wait_in(int fd, std::string &into, const std::string &text, size_t times) {
        while (test_util::count_of(into, text) < times) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20000) != 1) return false;
            char buf[1024];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return false;
            into.append(buf, (size_t)n);
        }
        return true;
    }
    // Waits for the end; the exit status, or 1000 + the signal.
    int finish() {
        drain(out, out_text);
        drain(err, err_text);
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    }
    static void drain(int fd, std::string &to) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            to.append(buf, (size_t)n);
    }
};

struct udp_peer {
    int fd;
    uint16_t port;
    udp_peer() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr *)&a, sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
    }
    ~udp_peer() { close(fd); }
    std::string recv_one() {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) return "";
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, (size_t)n) : "";
    }
};

} // namespace

TEST(AppStart, ConfigurationPrecedence) {
    test_util::temp_dir dir;
    std::string ini = dir.file("app.ini");
    test_util::write_all(ini, "[child]\nport=6781\nname=fromfile\n");
    struct {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {{"-q", "-c", ini, "-s", "port=0"}, "port=0 name=fromfile file=" + ini},
        {{"-q", "-c", ini}, "port=6781 name=fromfile file=" + ini},
        {{"-q", "-c", ini, "-s", "name=cli"}, "port=6781 name=cli file=" + ini},
        // Without -c and without a file beside the program: the compiled defaults.
        {{"-q"}, "port=1234 name=default file=child.ini"},
    };
    for (auto &c : cases) {
        child ch(c.args);
        ASSERT_EQ(ch.finish(), 0);
        EXPECT_EQ(ch.out_text.substr(0, ch.out_text.find(" ver=")), c.want);
        EXPECT_NE(ch.out_text.find("ver=01020600 os=linux arch=x86_64"), std::string::npos);
    }
    child verbose({"-q", "-l", "verb"});
    ASSERT_EQ(verbose.finish(), 0);
    EXPECT_NE(verbose.err_text.find("Load default child.ini"), std::string::npos);
}

TEST(AppStart, BannerQuietDumpAndRemote) {
    child loud({});
    ASSERT_EQ(loud.finish(), 0);
    EXPECT_NE(loud.err_text.find("ktbd-linux-x86_64 v1.2.6.0 (2026-7-14) - KOLTE Network Block "
                                 "Device Service\nstart-up test program\n"),
              std::string::npos)
        << loud.err_text;
    child quiet({"-q"});
    ASSERT_EQ(quiet.finish(), 0);
    EXPECT_EQ(quiet.err_text.find("ktbd-linux"), std::string::npos);

    child dump({"-q", "-p", "-s", "port=77"});
    EXPECT_EQ(dump.finish(), 0);
    EXPECT_EQ(dump.out_text, "port=77\nname=default\n");

    child remote({"-q", "-e", "show version"});
    EXPECT_EQ(remote.finish(), 0);
    EXPECT_EQ(remote.out_text, "remote addr=(none) port=6781 cmd=[show version]\n");
}

TEST(AppStart, InstanceCheckAndDaemon) {
    child other({"-q", "-I"});
    EXPECT_EQ(other.finish(), 1);
    // The banner and the note come before the process detaches.
    child daemon({"-d", "-x", "print"});
    EXPECT_EQ(daemon.finish(), 0);
    EXPECT_NE(daemon.err_text.find("start-up test program\ndaemon startup is complete, press any "
                                   "key to continue\n"),
              std::string::npos)
        << daemon.err_text;
}

TEST(AppStart, LibraryExitRunsOnce) {
    child ch({"-q", "-x", "exit2"});
    EXPECT_EQ(ch.finish(), 0);
    EXPECT_EQ(ch.out_text, "lib_exits=1\n");
}

TEST(AppSignals, StopSignals) {
    for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
        child ch({"-q", "-x", "wait"});
        ASSERT_TRUE(ch.wait_for("ready\n"));
        kill(ch.pid, sig);
        EXPECT_EQ(ch.finish(), OS_EXIT_STOP_SIGNAL) << sig;
        EXPECT_NE(ch.err_text.find("now exit!!"), std::string::npos) << ch.err_text;
    }
    // A program that handles the stop signal ends in order through its own stop procedure.
    child ch({"-q", "-H", "-x", "wait"});
    ASSERT_TRUE(ch.wait_for("ready\n"));
    kill(ch.pid, SIGTERM);
    EXPECT_EQ(ch.finish(), 0);
    EXPECT_EQ(ch.out_text, "ready\nstopped\nlib_exits=1\n");
}

TEST(AppSignals, OtherSignalsAreLoggedAndPassed) {
    child ch({"-q", "-x", "wait"});
    ASSERT_TRUE(ch.wait_for("ready\n"));
    kill(ch.pid, SIGUSR1);
    // Still running: the stop signal that follows ends it as usual.
    kill(ch.pid, SIGTERM);
    EXPECT_EQ(ch.finish(), OS_EXIT_STOP_SIGNAL);
}

// SIGUSR1 is logged in ordinary code by the signal thread, never inside a signal handler, where
// the logger's allocations and lock could meet those of the interrupted thread (and a
// ThreadSanitizer build reports each such call): no line comes from the main thread (the
// kernel's first choice for a signal it does not block), and the program goes on until its stop
// procedure ends it with status 0.
TEST(AppSignals, UserSignalLoggedBySignalThread) {
    child ch({"-q", "-H", "-x", "wait"});
    ASSERT_TRUE(ch.wait_for("ready\n"));
    const std::string line =
        "os_signal_proc(): signo=" + std::to_string(SIGUSR1) + " [USR1] unprocessed";
    for (size_t i = 1; i <= 2; i++) {
        kill(ch.pid, SIGUSR1);
        ASSERT_TRUE(ch.wait_for_err(line, i)) << ch.err_text;
    }
    const std::string from_main = "[" + std::to_string(ch.pid) + "] " + line;
    kill(ch.pid, SIGTERM);
    EXPECT_EQ(ch.finish(), 0) << ch.err_text;
    EXPECT_EQ(ch.out_text, "ready\nstopped\nlib_exits=1\n");
    EXPECT_EQ(ch.err_text.find(from_main), std::string::npos) << ch.err_text;
    EXPECT_EQ(ch.err_text.find("ThreadSanitizer"), std::string::npos) << ch.err_text;
}

TEST(AppSignals, CrashPath) {
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        child ch({"-q", "-x", "crash"});
        ASSERT_TRUE(ch.wait_for("ready\n"));
        kill(ch.pid, sig);
        EXPECT_EQ(ch.finish(), OS_EXIT_CRASH) << sig;
        EXPECT_NE(ch.err_text.find("Info: os=linux app_arch=x86_64 app_ver=1.2.6.0"),
                  std::string::npos)
            << ch.err_text;
        EXPECT_NE(ch.err_text.find("signo=" + std::to_string(sig) + " ["), std::string::npos);
    }
    child as({"-q", "-x", "assert"});
    EXPECT_EQ(as.finish(), OS_EXIT_CRASH);
    EXPECT_NE(as.err_text.find("assert failed"), std::string::npos) << as.err_text;
}

// A fault from an overflowed stack, on the main thread and on a thread the platform started: the
// crash path runs on a stack of its own, so the crash line is written and the status is the
// crash status (not a death by SIGSEGV with nothing said).
TEST(AppSignals, StackOverflowWritesTheCrashLine) {
    for (const char *mode : {"overflow", "overflow_thread", "overflow_std_thread"}) {
        child ch({"-q", "-x", mode});
        EXPECT_EQ(ch.finish(), OS_EXIT_CRASH) << mode << ": " << ch.err_text;
        EXPECT_NE(ch.err_text.find("signo=" + std::to_string(SIGSEGV) +
                                   " [SEGV] Info: os=linux app_arch=x86_64 app_ver=1.2.6.0\n"),
                  std::string::npos)
            << mode << ": " << ch.err_text;
    }
}

// A crash signal goes to the crash path alone: the program's signal hook (which for a stop signal
// logs and stops servers) is not asked, even one that would take it.
TEST(AppSignals, CrashSignalSkipsTheSignalHook) {
    child ch({"-q", "-x", "crash_hooked"});
    EXPECT_EQ(ch.finish(), OS_EXIT_CRASH) << ch.err_text << ch.out_text;
    EXPECT_EQ(ch.err_text.find("signal hook ran"), std::string::npos) << ch.err_text;
    EXPECT_NE(ch.err_text.find("signo=" + std::to_string(SIGSEGV) + " [SEGV] Info: "),
              std::string::npos)
        << ch.err_text;
}

// A fault while another thread holds the logger's lock: the crash line reaches standard error
// and the log file without the logger, and the process ends instead of waiting for the lock.
TEST(AppSignals, CrashWhileLoggerHeld) {
    test_util::temp_dir dir;
    std::string log = dir.file("crash.log");
    child ch({"-q", "-o", log, "-x", "crash_in_log"});
    const std::string line = "signo=" + std::to_string(SIGSEGV) +
                             " [SEGV] Info: os=linux app_arch=x86_64 app_ver=1.2.6.0\n";
    ASSERT_TRUE(ch.wait_for_err(line)) << ch.err_text;
    EXPECT_EQ(ch.finish(), OS_EXIT_CRASH);
    EXPECT_NE(test_util::read_all(log).find(line), std::string::npos) << test_util::read_all(log);
}

TEST(AppLogging, EverySinkAsConfigured) {
    test_util::temp_dir dir;
    udp_peer syslog_peer, bsv_peer;
    std::string ini = dir.file("app.ini");
    test_util::write_all(
        ini, "[log]\nlevel=info\nfile_dir=" + dir.path() +
                 "\nfile=text.log\nbsvlog=udp://127.0.0.1:" + std::to_string(bsv_peer.port) + "\n");
    child ch({"-q", "-c", ini, "-n", "udp://127.0.0.1:" + std::to_string(syslog_peer.port), "-x",
              "log"});
    EXPECT_EQ(ch.finish(), 0);
    // Console.
    EXPECT_NE(ch.err_text.find("through every sink 42"), std::string::npos) << ch.err_text;
    // Size-capped text file.
    std::string text = test_util::read_all(dir.file("text.log"));
    EXPECT_NE(text.find(" INFO  "), std::string::npos) << text;
    EXPECT_NE(text.find("child main(): through every sink 42\n"), std::string::npos) << text;
    // Syslog.
    std::string line = syslog_peer.recv_one();
    EXPECT_EQ(line.rfind("<14>", 0), 0u) << line;
    EXPECT_NE(line.find("through every sink 42"), std::string::npos) << line;
    // Binary collector.
    std::string got = bsv_peer.recv_one();
    std::vector<uint8_t> pkt(got.begin(), got.end());
    ASSERT_EQ(bsv_parse_net_type(pkt.data(), pkt.size()), 5);
    bsv_net_info info;
    ASSERT_EQ(bsv_parse_net_fields(pkt.data(), pkt.size(), nullptr, &info), 0);
    EXPECT_EQ(info.app_id, 2);
    EXPECT_EQ(info.os_id, 2);
    EXPECT_EQ(info.arch_id, 2);
    EXPECT_EQ(info.ver_id, 0x01020600u);
    bsv_log_fields f;
    ASSERT_EQ(bsv_parse_log_rec(info.data, info.data_len, &f), 0);
    EXPECT_STREQ(f.msg, "through every sink 42\n");

    // A pcap log file instead of the text log.
    test_util::write_all(ini, "[log]\nfile_dir=" + dir.path() + "\nfile=bin.pcap\n");
    child pc({"-q", "-c", ini, "-x", "log"});
    EXPECT_EQ(pc.finish(), 0);
    std::string out = test_util::run("tcpdump -r " + dir.file("bin.pcap") + " -n -X 2>&1");
    EXPECT_NE(out.find("link-type 147"), std::string::npos) << out;
    EXPECT_NE(out.find("UNSUPPORTED"), std::string::npos) << out;
}

TEST(AppProcess, WaitKillAndChildren) {
    EXPECT_EQ(os_is_exit_signal(SIGTERM), 1);
    EXPECT_EQ(os_is_exit_signal(SIGUSR1), 0);
    EXPECT_EQ(os_pid_self(), (int32_t)getpid());
    pid_t quick = fork();
    if (quick == 0) _exit(0);
    int32_t status = -1;
    EXPECT_EQ(os_process_wait(quick, -1, &status), 0);
    EXPECT_EQ(status, 0);

    pid_t slow = fork();
    if (slow == 0) {
        pause();
        _exit(0);
    }
    EXPECT_TRUE(os_process_alive(slow));
    EXPECT_EQ(os_process_wait(slow, 30, &status), -2);
    EXPECT_TRUE(os_process_kill(slow));
    EXPECT_EQ(os_process_wait(slow, -1, &status), 0);
    EXPECT_FALSE(os_process_alive(slow));

    // A process with a child of its own: the child gets SIGTERM.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t parent = fork();
    if (parent == 0) {
        pid_t grandchild = fork();
        if (grandchild == 0) {
            pause();
            _exit(0);
        }
        int st = 0;
        waitpid(grandchild, &st, 0);
        char c = WIFSIGNALED(st) ? (char)WTERMSIG(st) : 0;
        (void)!write(fds[1], &c, 1);
        _exit(0);
    }
    close(fds[1]);
    // Wait until the grandchild exists before asking pgrep for it.
    for (int i = 0; i < 2000; i++) {
        std::string kids = test_util::run("pgrep -P " + std::to_string(parent));
        if (!kids.empty()) break;
        usleep(1000);
    }
    EXPECT_TRUE(os_process_kill_children(parent));
    char sig = 0;
    ASSERT_EQ(read(fds[0], &sig, 1), 1);
    EXPECT_EQ(sig, SIGTERM);
    close(fds[0]);
    waitpid(parent, nullptr, 0);
    EXPECT_FALSE(os_system_power(7));
}
