/*
 * Tests the process helpers: shell and argv command runners with captured output, job control that
 * ends whole process groups, popen contexts with waits and timeouts, wait-status mapping, resource
 * limits, daemonizing and privilege switches. Many tests fork first, so that changes to limits,
 * signal handlers, credentials or the session stay out of the test process. in_child hands the
 * child's result back as its exit code. Expected values come from outside the code under test
 * where possible: Python's subprocess for exit codes, /proc for descriptors and signal masks, and
 * files the daemon writes for its own state.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sstream>
#include <thread>
#include <atomic>
#include <sys/syscall.h>
#include <vector>
#include <unistd.h>

#include "libpal/env/os_mem.h"
#include "libpal/os/posix/os_daemon.h"
#include "libpal/os/posix/os_pid.h"
#include "libpal/os/posix/os_popen.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/proc_test_util.h"

using namespace proc_test;

namespace {

// Exit results Python's subprocess reports for shell commands (a signal as its number),
// one Python run for all of them.
std::vector<int> python_results(const std::vector<std::string> &cmds) {
    // The script runs each argument with /bin/sh -c and prints one number per line. A negative
    // returncode means a signal ended the command, and it is printed as the positive signal
    // number. For example, "kill -9 $$" gives -9, which is printed as 9.
    std::string py = "import subprocess,sys\n"
                     "for c in sys.argv[1:]:\n"
                     "    r=subprocess.run(['/bin/sh','-c',c]).returncode\n"
                     "    print(-r if r<0 else r)\n";
    // The script and each command go through shq, so the single shell line passes every one of
    // them as one argument.
    std::string line = "python3 -c " + shq(py);
    for (const auto &c : cmds)
        line += " " + shq(c);
    // Numbers are read back in command order. A parse failure stops the loop, and the caller then
    // sees it as a size mismatch.
    std::istringstream in(run(line));
    std::vector<int> r;
    int v;
    while (in >> v)
        r.push_back(v);
    return r;
}

// Owns a text returned by the library and frees it with os_free when the holder is destroyed.
// str() maps null to an empty string.
struct text_holder {
    char *p = nullptr;
    ~text_holder() { os_free(p); }
    std::string str() const { return p ? p : ""; }
};

// Waits for a file to appear with content, waking at each write in its folder, up to a limit.
bool wait_for_file(const std::string &path, int ms) {
    // The condition is checked each time the folder wakes the wait, and a file that exists but is
    // still empty does not count.
    return test_util::wait_file_written(
        path,
        [&] {
            struct stat st;
            return stat(path.c_str(), &st) == 0 && st.st_size > 0;
        },
        -1, ms);
}

} // namespace

TEST(os_system, exit_results_match_python_subprocess) {
    std::vector<std::string> cmds = {
        "exit 0",  "exit 3", "kill -9 $$", "kill -TERM $$", "no_such_command_ktbd_test 2>/dev/null",
        "exit 255"};
    // os_system_eno is compared against Python's mapping of the same commands. The fixed checks
    // afterwards pin the values themselves: the exit code, signal number 9, and 127 for a missing
    // command.
    std::vector<int> expect = python_results(cmds);
    ASSERT_EQ(expect.size(), cmds.size());
    for (size_t i = 0; i < cmds.size(); i++)
        EXPECT_EQ(os_system_eno(cmds[i].c_str()), expect[i]) << cmds[i];
    EXPECT_EQ(os_system_eno("exit 3"), 3);
    EXPECT_EQ(os_system_eno("kill -9 $$"), 9);
    EXPECT_EQ(os_system_eno("no_such_command_ktbd_test 2>/dev/null"), 127);
}

TEST(os_system, raw_status_of_system1) {
    // os_system1 returns the raw wait status, so the test decodes it itself.
    int st = os_system1("exit 4");
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 4);
}

TEST(os_popen, mode_must_be_r_or_w) {
    // Covers an empty mode, a wrong case, extra characters and both letters together. errno is
    // reset before each call so the EINVAL seen comes from that call.
    for (const char *mode : {"rw", "", "R", "r+", "wr"}) {
        errno = 0;
        EXPECT_EQ(os_popen("true", mode), nullptr) << mode;
        EXPECT_EQ(errno, EINVAL) << mode;
        errno = 0;
        EXPECT_EQ(os_popen_argv("true", mode), nullptr) << mode;
        EXPECT_EQ(errno, EINVAL) << mode;
    }
}

TEST(os_system, read_out_and_err_with_result) {
    text_holder out, err;
    // stdout and stderr are captured separately, and the result is the shell's exit code, 5.
    EXPECT_EQ(os_system_read("printf a; printf b >&2; exit 5", 0, &out.p, &err.p), 5);
    EXPECT_EQ(out.str(), "a");
    EXPECT_EQ(err.str(), "b");
}

TEST(os_system, nothing_written_gives_null) {
    // Both pointers start non-null so the test can tell that the call stores null when nothing was
    // written. They are never dereferenced.
    char *out = reinterpret_cast<char *>(1), *err = reinterpret_cast<char *>(1);
    EXPECT_EQ(os_system_read("true", 0, &out, &err), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(err, nullptr);
    // NULL pointers: the texts are dropped.
    EXPECT_EQ(os_system_read("echo x; echo y >&2", 0, nullptr, nullptr), 0);
}

// 204800 bytes go to stderr before any stdout, far more than a Linux pipe holds (64 KiB by
// default). A reader that drained only stdout first would leave the child blocked on stderr, and
// the call would never return.
TEST(os_system, large_error_output_does_not_stall) {
    text_holder out, err;
    EXPECT_EQ(os_system_read("head -c 204800 /dev/zero | tr '\\0' x >&2; head -c 100000 "
                             "/dev/zero | tr '\\0' y",
                             0, &out.p, &err.p),
              0);
    EXPECT_EQ(err.str(), std::string(204800, 'x'));
    EXPECT_EQ(out.str(), std::string(100000, 'y'));
}

TEST(os_system, argv_form_uses_no_shell) {
    text_holder out;
    // The string is split into words without a shell. The quotes group "a b", while ; and $HOME
    // stay literal. printf therefore gets "%s|%s", "a b" and ";echo$HOME", and prints "a
    // b|;echo$HOME".
    EXPECT_EQ(os_system_read_argv("printf %s|%s \"a b\" ;echo$HOME", 0, &out.p, nullptr), 0);
    EXPECT_EQ(out.str(), "a b|;echo$HOME");
}

TEST(os_system, args_vector_is_taken_as_is) {
    // Each element reaches the program unchanged: no splitting, no substitution, and the quotes
    // are kept.
    const char *argv[] = {"printf", "[%s]", "-x y", "$(id)", "a'b\"c", nullptr};
    text_holder out;
    EXPECT_EQ(os_system_read_args(argv, &out.p, nullptr), 0);
    EXPECT_EQ(out.str(), "[-x y][$(id)][a'b\"c]");
}

TEST(os_system, exec_failure_ends_child_with_errno) {
    text_holder out, err;
    // The child's exit code is the errno of the failed exec, which is ENOENT for a missing path.
    EXPECT_EQ(os_system_read_argv("/nonexistent/ktbd_prog", 0, &out.p, &err.p), ENOENT);
    EXPECT_EQ(out.p, nullptr);
}

TEST(os_system, buffered_output_is_written_once) {
    temp_dir td;
    std::string path = td.file("stdout.txt");
    // The child has "X" buffered but not flushed when the command's exec fails. If that failed
    // child flushed stdio on its way out, "X" would reach the file twice.
    pid_t pid = fork();
    if (pid == 0) {
        // 9 marks a failed redirection. The file would then stay empty and the check below fails.
        if (!freopen(path.c_str(), "w", stdout)) _exit(9);
        printf("X");
        os_system_read_argv("/nonexistent/ktbd_prog", 0, nullptr, nullptr);
        fflush(stdout);
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_EQ(read_file(path), "X");
}

// A job leads a process group of its own and reads no input.
TEST(os_system, job_leads_its_own_group) {
    text_holder out;
    // The shell prints its pid and its process group. cat has to end for the call to return 0,
    // which shows the job's input is at end of file.
    EXPECT_EQ(os_system_read_job("echo $$ $(ps -o pgid= -p $$); cat", &out.p, nullptr), 0);
    std::istringstream in(out.str());
    long pid = 0, pgid = -1;
    in >> pid >> pgid;
    EXPECT_EQ(pid, pgid) << out.str();
}

// Ending the jobs ends each listed one with its whole group: SIGTERM, then SIGKILL after the
// grace for one that ignores it. A job started afterwards ends at once, until jobs are allowed
// again.
TEST(os_system, ended_jobs_end_with_their_groups) {
    temp_dir td;
    // Each says when it is ready: the second ignores SIGTERM from then on.
    const std::vector<std::pair<std::string, int>> cmds = {
        {"touch " + td.file("0") + "; sleep 100000 & wait", SIGTERM},
        {"trap '' TERM; touch " + td.file("1") + "; exec sleep 100000", SIGKILL},
    };
    std::vector<std::thread> threads;
    std::vector<int32_t> results(cmds.size(), -100);
    // Atomic because worker threads write it while the main thread polls it. 0 means the thread
    // has not started yet.
    std::vector<std::atomic<pid_t>> tids(cmds.size());
    for (size_t i = 0; i < cmds.size(); i++)
        threads.emplace_back([&, i] {
            tids[i].store(test_util::thread_id());
            results[i] = os_system_read_job(cmds[i].first.c_str(), nullptr, nullptr);
        });
    for (size_t i = 0; i < cmds.size(); i++) {
        // Listed before its output is read.
        while (tids[i].load() == 0)
            std::this_thread::yield();
        // Blocking in poll or ppoll shows the thread is reading the job's output. The ready file
        // then shows the shell has set its trap, so no signal arrives before that.
        EXPECT_TRUE(test_util::wait_in_syscall(tids[i].load(), {SYS_poll, SYS_ppoll}));
        const std::string ready = td.file(std::to_string(i));
        EXPECT_TRUE(
            test_util::wait_file_written(ready, [&] { return access(ready.c_str(), F_OK) == 0; }));
    }
    // The argument is the grace given before SIGKILL. The threads return only once their jobs have
    // ended.
    os_system_end_jobs(200);
    for (auto &t : threads)
        t.join();
    for (size_t i = 0; i < cmds.size(); i++)
        EXPECT_EQ(results[i], cmds[i].second) << cmds[i].first;
    // While jobs are not allowed, a new job is killed at once and reports SIGKILL.
    EXPECT_EQ(os_system_read_job("sleep 100000", nullptr, nullptr), SIGKILL);
    os_system_allow_jobs();
    EXPECT_EQ(os_system_read_job("exit 3", nullptr, nullptr), 3);
}

TEST(os_system, child_sees_no_extra_descriptors) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0); // not close-on-exec on purpose
    // F_DUPFD returns the lowest free descriptor at or above 300, giving a number that must not
    // show up in the listing.
    int high = fcntl(fds[0], F_DUPFD, 300);
    ASSERT_GE(high, 300);
    const char *argv[] = {"ls", "/proc/self/fd", nullptr};
    text_holder out;
    EXPECT_EQ(os_system_read_args(argv, &out.p, nullptr), 0);
    // ls itself opens one descriptor for the listing.
    std::string listing = out.str();
    EXPECT_EQ(listing.find(std::to_string(high)), std::string::npos) << listing;
    // Newlines around the number keep a small descriptor from matching inside a larger one.
    EXPECT_EQ(listing.find("\n" + std::to_string(fds[1]) + "\n"), std::string::npos) << listing;
    close(fds[0]);
    close(fds[1]);
    close(high);
}

TEST(os_system, child_starts_with_no_blocked_signals) {
    // SIGTERM and SIGUSR1 are blocked in this thread, and a child would inherit that mask across
    // fork and exec. grep reads its own SigBlk line, which must be all zeros.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    const char *argv[] = {"grep", "^SigBlk:", "/proc/self/status", nullptr};
    text_holder out;
    int32_t rc = os_system_read_args(argv, &out.p, nullptr);
    // The mask is restored before any check, so a failing check never leaves this thread with
    // signals blocked.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out.str(), "SigBlk:\t0000000000000000\n");
}

TEST(os_popen, write_mode_feeds_stdin) {
    temp_dir td;
    std::string path = td.file("w.txt");
    std::string cmd = "cat > " + shq(path);
    os_popen_ctx *ctx = os_popen(cmd.c_str(), "w");
    ASSERT_NE(ctx, nullptr);
    // ctx->fd is the command's stdin. Closing it gives cat end of file, and setting it to -1
    // leaves the context no descriptor to close again.
    ASSERT_EQ(write(ctx->fd, "hello", 5), 5);
    close(ctx->fd);
    ctx->fd = -1;
    EXPECT_EQ(os_perrno_wait(ctx, 5000), 0);
    EXPECT_EQ(os_pclose(ctx), 0);
    EXPECT_EQ(read_file(path), "hello");
}

TEST(os_popen, running_then_exited) {
    // While sleep runs, the status is 0 and exited stays 0. The wait reaps the command and sets
    // exited to 1.
    os_popen_ctx *ctx = os_popen_argv("sleep 0.3", "r");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(os_perrno_get(ctx), 0);
    EXPECT_EQ(ctx->exited, 0);
    EXPECT_EQ(os_perrno_wait(ctx, 5000), 0);
    EXPECT_EQ(ctx->exited, 1);
    os_pclose(ctx);
}

TEST(os_popen, timed_out_command_is_killed_and_reaped) {
    log_capture cap;
    // The command would outlast the suite: a close that waited for it instead of killing it
    // never returns, and the suite's time limit fails the test.
    os_popen_ctx *ctx = os_popen_argv("sleep 100000", "r");
    ASSERT_NE(ctx, nullptr);
    pid_t pid = ctx->pid;
    // The 20 ms wait fails with -1 and logs the limit. The close that follows kills the command
    // and reaps it.
    EXPECT_EQ(os_perrno_wait(ctx, 20), -1);
    EXPECT_TRUE(cap.any_contains("timeout_ms=20..."));
    EXPECT_EQ(os_pclose(ctx), 0);
    // Reaped: no zombie is left, the pid is gone.
    errno = 0;
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(kill(pid, 0), -1);
}

TEST(os_popen, read_out_collects_everything) {
    // seq's output is checked against an independent run of the same command. err stays null
    // because nothing is written to it.
    os_popen_ctx *ctx = os_popen("seq 1 3000", "r");
    ASSERT_NE(ctx, nullptr);
    text_holder out, err;
    out.p = os_popen_read_out(ctx);
    err.p = os_popen_read_err(ctx);
    EXPECT_EQ(out.str(), run("seq 1 3000"));
    EXPECT_EQ(err.p, nullptr);
    os_pclose(ctx);
}

TEST(os_popen, fd_read_all) {
    int fds[2];
    // With the write end closed, the read sees end of file at once with no data, and gets null
    // just as the invalid descriptor -1 does.
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    EXPECT_EQ(os_fd_read_all(fds[0]), nullptr);
    close(fds[0]);
    EXPECT_EQ(os_fd_read_all(-1), nullptr);
}

TEST(os_system, wait_status_mapping) {
    log_capture cap;
    // The child exits only when told through the pipe, after its continuation was reaped:
    // otherwise waitpid(WCONTINUED) could reap the exit instead.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(go[1]);
        raise(SIGSTOP);
        char c;
        // 7 when the go byte arrives, 9 when the pipe closes without one.
        _exit(read(go[0], &c, 1) == 1 ? 7 : 9);
    }
    close(go[0]);
    int st = 0;
    // WUNTRACED reports the stop, and the mapping returns the stop signal and logs it.
    ASSERT_EQ(waitpid(pid, &st, WUNTRACED), pid);
    EXPECT_EQ(os_waitpid_status_2_eno(pid, st, "t"), SIGSTOP);
    EXPECT_TRUE(cap.any_contains("stop by the"));
    kill(pid, SIGCONT);
    ASSERT_EQ(waitpid(pid, &st, WCONTINUED), pid);
    EXPECT_TRUE(WIFCONTINUED(st));
    // A continuation is neither an exit nor a signal death, so the mapping returns -1 and logs the
    // raw status.
    EXPECT_EQ(os_waitpid_status_2_eno(pid, st, "t"), -1);
    EXPECT_TRUE(cap.any_contains("wait_ret status="));
    ASSERT_EQ(write(go[1], "x", 1), 1);
    close(go[1]);
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_EQ(os_waitpid_status_2_eno(pid, st, "t"), 7);
}

// Runs fn in a child process and returns its exit code (fn's result).
template <typename F> int in_child(F fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int st = 0;
    waitpid(pid, &st, 0);
    // 200 marks a child that did not exit normally, a value outside the codes the lambdas return.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 200;
}

TEST(os_ulimit, falls_back_to_hard_limit) {
    int rc = in_child([] {
        // The soft limit is 256 and the hard limit 512. Unlimited cannot be set, so os_ulimit must
        // leave the soft limit raised to the hard one: 512 and 512.
        struct rlimit rl = {256, 512};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 1;
        // The open-files limit cannot be unlimited on Linux.
        if (os_ulimit(RLIMIT_NOFILE) != 0) return 2;
        getrlimit(RLIMIT_NOFILE, &rl);
        return rl.rlim_cur == 512 && rl.rlim_max == 512 ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
}

TEST(os_ulimit, init_limits_sets_umask) {
    int rc = in_child([] {
        // The umask is set to 0 first, so reading 022 afterwards shows os_init_limits set it.
        // umask(0) both reads and changes the mask, which only matters inside this child.
        umask(0);
        if (os_init_limits() != 0) return 1;
        mode_t m = umask(0);
        struct rlimit rl;
        getrlimit(RLIMIT_FSIZE, &rl);
        if (geteuid() == 0 && rl.rlim_cur != RLIM_INFINITY) return 3;
        return m == 022 ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
}

TEST(os_proc, root_test_and_stubs) {
    EXPECT_EQ(os_is_root(), geteuid() == 0);
    // These are stubs: pidof gives 0, and the name and command line give -1 even for pid 1.
    EXPECT_EQ(os_pidof("init"), 0);
    char buf[64];
    EXPECT_EQ(os_pid_name(1, buf, sizeof buf), -1);
    EXPECT_EQ(os_get_cmdline(1, buf, sizeof buf), -1);
}

TEST(os_proc, fork_child_fail) {
    ASSERT_EQ(os_fork_child_fail(), 0);
    int st = 0;
    // wait reaps any child, so this relies on the failing child being the only one not yet reaped.
    pid_t pid = wait(&st);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
}

TEST(os_proc, ignore_sigpipe) {
    int rc = in_child([] {
        os_ignore_sigpipe();
        struct sigaction sa;
        sigaction(SIGPIPE, nullptr, &sa);
        return sa.sa_handler == SIG_IGN ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

namespace {

// Daemonizes in a child; the daemon writes its descriptors, umask and session to report.
std::string daemon_report(int close_all, const std::string &report) {
    // The test's session is read before the fork, so the daemon can report whether it left that
    // session.
    pid_t test_sid = getsid(0);
    pid_t pid = fork();
    if (pid == 0) {
        int fds[2];
        // The pipe's read end is duplicated to 40, an inherited descriptor that the listing shows
        // unless every inherited one is closed.
        if (pipe(fds) != 0 || dup2(fds[0], 40) < 0) _exit(9);
        g_daemon_close_all_fd = close_all;
        if (os_daemonize() != 0) _exit(8);
        std::string text;
        DIR *d = opendir("/proc/self/fd");
        int dfd = d ? dirfd(d) : -1;
        while (struct dirent *e = d ? readdir(d) : nullptr) {
            // The directory's own descriptor is skipped because it exists only for the listing.
            if (e->d_name[0] == '.' || atoi(e->d_name) == dfd) continue;
            char target[256] = {};
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) < 0) target[0] = 0;
            text += std::string(e->d_name) + "=" + target + "\n";
        }
        if (d) closedir(d);
        mode_t m = umask(0);
        text += "umask=" + std::to_string(m) + "\n";
        text += "new_session=" + std::to_string(getsid(0) != test_sid) + "\n";
        // The report is written to a temporary name and then renamed, so the waiting test never
        // reads half a report.
        std::string tmp = report + ".tmp";
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            if (write(fd, text.data(), text.size()) < 0) {
            }
            close(fd);
            rename(tmp.c_str(), report.c_str());
        }
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // The forked process ends after daemonizing while the daemon keeps running. A failure or a
    // signal gives a message instead of a report.
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "parent exit " + std::to_string(st);
    if (!wait_for_file(report, 30000)) return "no report";
    return read_file(report);
}

} // namespace

TEST(os_daemonize, keeps_other_descriptors_without_close_all) {
    temp_dir td;
    std::string rep = daemon_report(0, td.file("report"));
    EXPECT_NE(rep.find("0=/dev/null\n"), std::string::npos) << rep;
    EXPECT_NE(rep.find("1=/dev/null\n"), std::string::npos) << rep;
    EXPECT_NE(rep.find("2=/dev/null\n"), std::string::npos) << rep;
    EXPECT_NE(rep.find("\n40=pipe:"), std::string::npos) << rep;
    // The umask is printed in decimal: octal 022 is 18.
    EXPECT_NE(rep.find("umask=18\n"), std::string::npos) << rep; // 022
    EXPECT_NE(rep.find("new_session=1\n"), std::string::npos) << rep;
}

TEST(os_daemonize, close_all_closes_inherited_descriptors) {
    temp_dir td;
    std::string rep = daemon_report(1, td.file("report"));
    EXPECT_NE(rep.find("0=/dev/null\n"), std::string::npos) << rep;
    EXPECT_NE(rep.find("2=/dev/null\n"), std::string::npos) << rep;
    // With close_all, descriptor 40 and every pipe are gone. Only stdin and stderr are checked
    // against /dev/null.
    EXPECT_EQ(rep.find("40="), std::string::npos) << rep;
    EXPECT_EQ(rep.find("pipe:"), std::string::npos) << rep;
    EXPECT_NE(rep.find("umask=18\n"), std::string::npos) << rep;
}

namespace {

// The process that starts a daemon with os_daemonize_wait: its exit status and what it wrote on
// standard error. The daemon runs body with the inherited descriptors closed or kept.
template <typename F> std::pair<int, std::string> started_daemon(int close_all, F body) {
    temp_dir td;
    const std::string err = td.file("err");
    pid_t pid = fork();
    if (pid == 0) {
        // The starter's stderr goes to a file so the text it writes can be compared, and the fork
        // keeps the test process itself from daemonizing.
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 2) < 0) _exit(9);
        g_daemon_close_all_fd = close_all;
        if (os_daemonize_wait() != 0) _exit(8);
        body();
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // -1 when the starter did not exit normally.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, read_file(err)};
}

} // namespace

// The starter of a daemon ends with the status the daemon reports, after writing its text; a
// daemon that ends without a report makes it fail. The report goes through a descriptor that
// closing every inherited one keeps; only the first report counts.
TEST(os_daemonize, starter_waits_for_the_report) {
    for (int close_all : {0, 1}) {
        auto r = started_daemon(close_all, [] {
            // Only the first report counts, so the starter ends with 7 and its text. A text
            // without a newline gets one, while "servers: up\n" stays with a single newline.
            os_daemon_report(7, "error: no start");
            os_daemon_report(0, "second");
        });
        EXPECT_EQ(r.first, 7) << close_all;
        EXPECT_EQ(r.second, "error: no start\n") << close_all;
        r = started_daemon(close_all, [] { os_daemon_report(0, "servers: up\n"); });
        EXPECT_EQ(r.first, 0);
        EXPECT_EQ(r.second, "servers: up\n");
        r = started_daemon(close_all, [] {});
        EXPECT_EQ(r.first, 1);
        EXPECT_EQ(r.second, "error: the daemon ended before its start was complete\n");
    }
    // Outside such a daemon a report does nothing.
    os_daemon_report(3, "nobody waits");
}

TEST(os_priv, temporary_drop_and_restore) {
    // Switching ids needs root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    int rc = in_child([] {
        gid_t g = 0;
        // Supplementary groups become {0}. Real ids are 65534, while effective and saved ids stay
        // 0, so a temporary drop takes the real ids and a restore can return to 0.
        if (setgroups(1, &g) != 0 || setresgid(65534, 0, 0) != 0 || setresuid(65534, 0, 0) != 0)
            return 1;
        os_priv_drop(false);
        if (geteuid() != 65534 || getegid() != 65534) return 2;
        os_priv_restore();
        if (geteuid() != 0 || getegid() != 0) return 3;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(os_priv, permanent_drop_cannot_be_undone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    int rc = in_child([] {
        // After a permanent drop, every id is 65534, so neither the effective uid nor the
        // effective gid can return to 0.
        if (setresgid(65534, 0, 0) != 0 || setresuid(65534, 0, 0) != 0) return 1;
        os_priv_drop(true);
        if (geteuid() != 65534 || getuid() != 65534 || getegid() != 65534) return 2;
        if (seteuid(0) == 0 || setegid(0) == 0) return 3;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}
