#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "common/test_util.h"
#include "liblog/log2.h"
#include "liblog/log_burst.h"
#include "liblog/log_sinks.h"
#include "libpal/env/os_time.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Every test starts from a plain, known display and level state of the process logger.
class Log2 : public testing::Test {
  protected:
    void SetUp() override {
        log2_ioctl(nullptr, LOG2_CTL_SET_FLAGS, (const void *)(uintptr_t)0,
                   0); // no prefixes, no colour
        log2_set_level(nullptr, 7);
        log2_set_console(nullptr, 1);
        log2_ioctl(nullptr, LOG2_CTL_SET_HIGH_CB, nullptr, 0);
        log2_ioctl(nullptr, LOG2_CTL_SET_LOW_CB, nullptr, 0);
    }
};

std::vector<std::string> seen_lines;
void record_cb(int32_t level, const char *tag, const char *line, int32_t len) {
    seen_lines.push_back(std::to_string(level) + ":" + tag + ":" + std::string(line, len));
    // Logging from inside the logger is dropped instead of deadlocking.
    log_err("cb", "nested %d\n", 1);
}

} // namespace

TEST_F(Log2, LevelFilterAndResult) {
    CaptureStderr();
    EXPECT_EQ(log2_print(nullptr, 6, "t", __FILE__, __LINE__, __func__, "hello %d\n", 5), 8);
    EXPECT_EQ(log2_print(nullptr, 8, "t", __FILE__, __LINE__, __func__, "hidden\n"), 0);
    std::string out = GetCapturedStderr();
    EXPECT_EQ(out, "hello 5\n");
}

TEST_F(Log2, PrefixesAndColour) {
    log2_ioctl(nullptr, LOG2_CTL_SET_FLAGS,
               (const void *)(uintptr_t)(LOG2_SHOW_FUNC | LOG2_SHOW_FILE_BASE | LOG2_SHOW_TID), 0);
    CaptureStderr();
    log2_print(nullptr, 4, "t", "src/lib/x/y.cpp", 12, "fn", "msg");
    std::string out = GetCapturedStderr();
    EXPECT_EQ(out, "[" + std::to_string(gettid()) + "] [y.cpp:12] fn(): msg\n");
    // Standard error is a file here: no colour codes even when they are asked for.
    log2_ioctl(nullptr, LOG2_CTL_SET_FLAGS, (const void *)(uintptr_t)LOG2_SHOW_COLOUR, 0);
    CaptureStderr();
    log2_print(nullptr, 3, "t", "f", 1, "fn", "red\n");
    log2_print(nullptr, 6, "t", "f", 1, "fn", "plain\n");
    out = GetCapturedStderr();
    EXPECT_EQ(out, "red\nplain\n");
}

namespace {

// Standard error moved onto another descriptor for the object's life.
class stderr_on {
  public:
    explicit stderr_on(int fd) : saved_(dup(STDERR_FILENO)) {
        fflush(stderr);
        dup2(fd, STDERR_FILENO);
        // The logger asks again whether its console is a terminal.
        log2_set_console(nullptr, 1);
    }
    ~stderr_on() {
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        log2_set_console(nullptr, 1);
    }
    stderr_on(const stderr_on &) = delete;
    stderr_on &operator=(const stderr_on &) = delete;

  private:
    int saved_;
};

// Everything readable now on a descriptor set non-blocking.
std::string drain(int fd) {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        all.append(buf, (size_t)n);
    return all;
}

} // namespace

// Console lines are coloured on a terminal only, and each line goes out in one write: a pipe in
// packet mode gives back each write as one packet, so a line split over several writes shows.
TEST_F(Log2, ColourOnlyOnATerminalAndOneWritePerLine) {
    const uint32_t flags = LOG2_SHOW_COLOUR | LOG2_SHOW_FUNC;
    log2_ioctl(nullptr, LOG2_CTL_SET_FLAGS, (const void *)(uintptr_t)flags, 0);
    const struct {
        int level;
        const char *text, *colour;
    } lines[] = {{3, "an error\n", "\x1b[01;31m"},
                 {4, "a warning\n", "\x1b[01;33m"},
                 {7, "a debug line\n", "\x1b[36m"},
                 {6, "an info line\n", nullptr}};
    int p[2];
    ASSERT_EQ(pipe2(p, O_DIRECT | O_NONBLOCK), 0);
    std::vector<std::string> packets;
    {
        stderr_on on(p[1]);
        for (const auto &l : lines) {
            log2_print(nullptr, (uint32_t)l.level, "t", "f", 1, "fn", "%s", l.text);
            char buf[4096];
            ssize_t n;
            while ((n = read(p[0], buf, sizeof buf)) > 0)
                packets.emplace_back(buf, (size_t)n);
        }
    }
    ASSERT_EQ(packets.size(), std::size(lines));
    for (size_t i = 0; i < std::size(lines); i++)
        EXPECT_EQ(packets[i], std::string("fn(): ") + lines[i].text);
    close(p[0]);
    close(p[1]);

    int m = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(m, 0);
    ASSERT_EQ(grantpt(m), 0);
    ASSERT_EQ(unlockpt(m), 0);
    int slave = open(ptsname(m), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    cfmakeraw(&t); // the bytes as written, no "\n" to "\r\n"
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    fcntl(m, F_SETFL, O_NONBLOCK);
    std::string want;
    {
        stderr_on on(slave);
        for (const auto &l : lines) {
            log2_print(nullptr, (uint32_t)l.level, "t", "f", 1, "fn", "%s", l.text);
            want += l.colour ? std::string(l.colour) + "fn(): " + l.text + "\x1b[0m"
                             : std::string("fn(): ") + l.text;
        }
    }
    std::string got;
    for (int i = 0; i < 1000 && got.size() < want.size(); i++) {
        pollfd pf{m, POLLIN, 0};
        if (poll(&pf, 1, 10000) <= 0) break;
        got += drain(m);
    }
    EXPECT_EQ(got, want);
    close(slave);
    close(m);
}

TEST_F(Log2, FlagTags) {
    EXPECT_EQ(log_flags_2_int("time|func"), 0x26u);
    EXPECT_EQ(log_flags_2_int("no_colour|file"), 0x18u);
    EXPECT_EQ(log_flags_2_int("time|time_ms|tid_name"), 0xE0u);
    CaptureStderr();
    EXPECT_EQ(log_flags_2_int("tid|bogus"), 0x21u);
    EXPECT_NE(GetCapturedStderr().find("Invalid tags: [bogus]"), std::string::npos);
}

TEST_F(Log2, LevelNames) {
    EXPECT_EQ(log_level_2_int("verb"), 8);
    EXPECT_EQ(log_level_2_int("crit"), 2);
    EXPECT_STREQ(log_level_2_str(5), "noti");
    EXPECT_STREQ(log_level_2_prefix(3), "ERROR");
    EXPECT_STREQ(log_level_2_web(5), "warning");
    EXPECT_STREQ(log_level_2_syslog(8), "debug");
    EXPECT_STREQ(log_level_2_syslog(3), "error");
    EXPECT_EQ(log_level_2_syslog(9), nullptr);
    EXPECT_STREQ(log_level_2_str(1), "unkown(1)");
    EXPECT_STREQ(
        log2_level_list(),
        "log.verb=8\nlog.dbg=7\nlog.info=6\nlog.noti=5\nlog.warn=4\nlog.err=3\nlog.crit=2");
    CaptureStderr();
    EXPECT_EQ(log2_set_level_str(nullptr, "loud"), -1);
    EXPECT_NE(GetCapturedStderr().find("error: invalid level [loud]"), std::string::npos);
    EXPECT_EQ(log2_get_level(nullptr), 7);
    EXPECT_EQ(log2_set_level_str(nullptr, "warn"), 0);
    EXPECT_STREQ(log2_get_level_str(nullptr), "warn");
    int32_t lv = 0;
    EXPECT_EQ(log2_ioctl(nullptr, LOG2_CTL_GET_LEVEL, &lv, 4), 0);
    EXPECT_EQ(lv, 4);
    EXPECT_EQ(log2_ioctl(nullptr, LOG2_CTL_GET_LEVEL, &lv, 2), -1);
    CaptureStderr();
    EXPECT_EQ(log2_ioctl(nullptr, 99, nullptr, 0), -1);
    EXPECT_NE(GetCapturedStderr().find("Invalid command code=99"), std::string::npos);
}

TEST_F(Log2, ErrnoAppendedAndPreserved) {
    CaptureStderr();
    errno = ENOENT;
    log2_print(nullptr, 4, "t", "f", 1, "fn", "open failed: ");
    EXPECT_EQ(errno, ENOENT);
    log2_print(nullptr, 4 | LOG2_ERRNO, "t", "f", 1, "fn", "open failed: ");
    EXPECT_EQ(errno, ENOENT);
    std::string out = GetCapturedStderr();
    EXPECT_EQ(out, std::string("open failed: \nopen failed: ") + strerror(ENOENT) + "\n");
}

TEST_F(Log2, BinaryOnlyMakesNoTextAndNoRing) {
    log2_print(nullptr, 6, "t", "f", 1, "fn", "marker-before\n");
    std::string ring_before = log2_get_last_log(nullptr);
    CaptureStderr();
    EXPECT_GE(log2_print(nullptr, 0x806, "t", "f", 1, "fn", "binary only\n"), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(ring_before, log2_get_last_log(nullptr));
}

TEST_F(Log2, CallbacksAndReentryDropped) {
    seen_lines.clear();
    log2_ioctl(nullptr, LOG2_CTL_SET_HIGH_CB, (const void *)record_cb, 0);
    CaptureStderr();
    log2_print(nullptr, 6, "hi", "f", 1, "fn", "a\n");
    EXPECT_TRUE(seen_lines.empty()); // only one callback installed: neither runs
    log2_ioctl(nullptr, LOG2_CTL_SET_LOW_CB, (const void *)record_cb, 0);
    log2_print(nullptr, 6, "hi", "f", 1, "fn", "b\n");
    log2_print(nullptr, 3, "", "f", 1, "fn", "c\n");
    std::string out = GetCapturedStderr();
    ASSERT_EQ(seen_lines.size(), 2u);
    EXPECT_EQ(seen_lines[0], "6:hi:b\n");
    EXPECT_EQ(seen_lines[1], "3:tag:c\n");
    EXPECT_EQ(out, "a\nb\nc\n"); // the nested messages never appear
    EXPECT_EQ(log2_busy(nullptr), 0);
}

TEST_F(Log2, LongLineCutAndNewlineAdded) {
    std::string big(10000, 'x');
    CaptureStderr();
    log2_print(nullptr, 6, "t", "f", 1, "fn", "%s", big.c_str());
    std::string out = GetCapturedStderr();
    EXPECT_EQ(out.size(), 8191u);
    EXPECT_EQ(out.back(), '\n');
    CaptureStderr();
    log2_print(nullptr, 6, "t", "f", 1, "fn", "no newline");
    EXPECT_EQ(GetCapturedStderr(), "no newline\n");
}

// Text from outside reaches messages through their arguments: its control characters are
// shown escaped, so it can neither start a line of its own nor steer a terminal; the
// message's own final line feed stays.
TEST_F(Log2, ControlCharactersInMessagesEscaped) {
    struct row {
        const char *arg;
        const char *expect;
    } rows[] = {
        {"data.img\nFAKE LOG LINE", "open [data.img\\nFAKE LOG LINE]\n"},
        {"a\rb\tc", "open [a\\rb\\tc]\n"},
        {"\x1b[31mred\x7f", "open [\\x1b[31mred\\x7f]\n"},
        {"\x01\x1f", "open [\\x01\\x1f]\n"},
        {"caf\xc3\xa9 \\ \"q\"", "open [caf\xc3\xa9 \\ \"q\"]\n"},
        {"end\n\n", "open [end\\n\\n]\n"},
    };
    for (const row &r : rows) {
        CaptureStderr();
        log2_print(nullptr, 6, "t", "f", 1, "fn", "open [%s]\n", r.arg);
        EXPECT_EQ(GetCapturedStderr(), r.expect);
    }
    CaptureStderr();
    log2_print(nullptr, 6, "t", "f", 1, "fn", "%s", "trailing\n");
    EXPECT_EQ(GetCapturedStderr(), "trailing\n");
}

// A line longer than the logger's line is cut between whole escapes and characters, wherever
// the limit falls inside one of them, and still ends with its line feed.
TEST_F(Log2, LongLinesCutBetweenWholeEscapesAndCharacters) {
    constexpr size_t BODY_MAX = 8190; // 8192 bytes with the line feed and the NUL
    struct row {
        std::string raw, shown; // one unit of the message and its escaped form
    } rows[] = {{"\x01", "\\x01"},
                {"\n", "\\n"},
                {"\xe4\xb8\xad", "\xe4\xb8\xad"},
                {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}};
    for (const row &r : rows) {
        for (size_t lead = BODY_MAX - 4; lead <= BODY_MAX; lead++) {
            std::string msg(lead, 'a');
            std::vector<std::string> units(lead, "a");
            for (int i = 0; i < 3; i++) {
                msg += r.raw;
                units.push_back(r.shown);
            }
            msg += "tail";
            CaptureStderr();
            log2_print(nullptr, 6, "t", "f", 1, "fn", "%s\n", msg.c_str());
            std::string out = GetCapturedStderr();
            EXPECT_EQ(out, test_util::whole_units(units, BODY_MAX) + "\n")
                << r.shown << " after " << lead;
        }
    }
}

TEST_F(Log2, RingKeepsWholeNewestLines) {
    CaptureStderr();
    for (int i = 0; i < 200; i++)
        log2_print(nullptr, 6, "t", "f", 1, "fn", "line number %03d\n", i);
    GetCapturedStderr();
    std::string ring = log2_get_last_log(nullptr);
    EXPECT_LE(ring.size(), 1024u);
    EXPECT_EQ(ring.rfind("line number ", 0), 0u);
    EXPECT_NE(ring.find("line number 199\n"), std::string::npos);
    EXPECT_EQ(ring.back(), '\n');
}

TEST_F(Log2, HookReplacesOutput) {
    static std::string hooked;
    log2_set_hook(nullptr, [](uint32_t flags, const char *tag, const char *, int32_t, const char *,
                              int32_t, const char *fmt, va_list ap) {
        char b[128];
        vsnprintf(b, sizeof(b), fmt, ap);
        hooked = std::string(tag) + "|" + b + "|" + std::to_string(flags);
    });
    CaptureStderr();
    EXPECT_EQ(log2_print(nullptr, 8, "h", "f", 1, "fn", "v=%d", 3), 0);
    log2_set_hook(nullptr, nullptr);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(hooked, "h|v=3|8");
}

// A muted span of a thread leaves out its messages below critical, nested spans included;
// other threads and the lines after the span are logged as before.
TEST_F(Log2, MutedSpanLeavesOutTheThreadsLines) {
    CaptureStderr();
    {
        log2_muted_scope outer(true);
        {
            log2_muted_scope inner(true);
            log_err("t", "inner\n");
        }
        log_err("t", "outer %d\n", 1);
        log2_print(nullptr, LOG2_CRIT | LOG2_NO_EXIT, "t", __FILE__, __LINE__, __func__, "crit\n");
        std::thread other([] { log_info("t", "other thread\n"); });
        other.join();
        log2_muted_scope off(false);
        log_warn("t", "still muted\n");
    }
    log_err("t", "after\n");
    EXPECT_EQ(GetCapturedStderr(), "crit\nother thread\nafter\n");
}

// A finished message skips the hook for its own call only: the hook stays installed for every
// other message, also while several threads deliver finished messages at once.
TEST_F(Log2, FinishedMessagesLeaveTheHookInstalled) {
    static std::atomic<int> hooked{0};
    hooked = 0;
    log2_ioctl(nullptr, LOG2_CTL_SET_FLAGS, (const void *)(uintptr_t)0, 0);
    log2_set_console(nullptr, 0);
    log2_set_hook(nullptr, [](uint32_t, const char *, const char *, int32_t, const char *, int32_t,
                              const char *, va_list) { hooked++; });
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([] {
            for (int i = 0; i < 300; i++)
                EXPECT_EQ(log2_print_str(nullptr, 6, "t", "f", 1, "fn", "finished\n"), 0);
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(hooked.load(), 0);
    log2_print(nullptr, 6, "t", "f", 1, "fn", "through the hook\n");
    EXPECT_EQ(hooked.load(), 1);
    log2_set_hook(nullptr, nullptr);
    log2_set_console(nullptr, 1);
}

// Lines delivered ready-built share the ring with ordinary messages without tearing it.
TEST_F(Log2, BuiltLinesAndMessagesFromManyThreads) {
    log2_set_console(nullptr, 0);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([t] {
            for (int i = 0; i < 300; i++) {
                if (t % 2)
                    log2_output_text(nullptr, 6, "t", "built line of text\n", -1);
                else
                    log2_print(nullptr, 6, "t", "f", 1, "fn", "printed %03d\n", i);
            }
        });
    for (auto &t : ts)
        t.join();
    log2_set_console(nullptr, 1);
    std::string ring = log2_get_last_log(nullptr);
    ASSERT_FALSE(ring.empty());
    EXPECT_LE(ring.size(), 1023u);
    for (size_t s = 0; s < ring.size();) {
        size_t e = ring.find('\n', s);
        ASSERT_NE(e, std::string::npos);
        std::string l = ring.substr(s, e - s);
        EXPECT_TRUE(l == "built line of text" || l.rfind("printed ", 0) == 0) << l;
        s = e + 1;
    }
}

// Reopening the log file waits for the message being written, so no line goes to a closed file.
// Lines written while the file is switched back and forth each arrive whole, exactly once, in
// one of the two files (appending, so that a reopening keeps what was written).
TEST_F(Log2, ReopeningTheFileWhileThreadsLog) {
    test_util::temp_dir dir("log2_reopen");
    std::string a = dir.file("a.log"), b = dir.file("b.log");
    log2_set_console(nullptr, 0);
    ASSERT_EQ(log_file_set_mode(log2_get_ctx(), "a"), 0);
    ASSERT_EQ(log2_set_file(nullptr, a.c_str()), 0);
    constexpr int kThreads = 3, kLines = 2000;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([t, &running] {
            for (int i = 0; i < kLines; i++)
                log2_print(nullptr, 6, "t", "f", 1, "fn", "T%d-%05d-END\n", t, i);
            running--;
        });
    for (int i = 0; i < 200 || running.load() > 0; i++)
        EXPECT_EQ(log2_ioctl(nullptr, LOG2_CTL_FILE_OPEN, i % 2 ? a.c_str() : b.c_str(), 0), 0);
    for (auto &t : ts)
        t.join();
    log2_ioctl(nullptr, LOG2_CTL_FILE_ON, (const void *)(uintptr_t)0, 0);
    log_file_set_mode(log2_get_ctx(), "w");
    log2_set_console(nullptr, 1);
    std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLines));
    // The file sink puts its time and thread prefix before each message.
    std::regex whole("(.* )?T([0-9])-([0-9]{5})-END");
    for (const std::string &path : {a, b}) {
        std::istringstream in(test_util::read_all(path));
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, whole)) << "[" << line << "]";
            int t = std::stoi(m[2]), n = std::stoi(m[3]);
            ASSERT_LT(t, kThreads);
            ASSERT_LT(n, kLines);
            seen[t][n]++;
        }
    }
    for (int t = 0; t < kThreads; t++)
        for (int n = 0; n < kLines; n++)
            EXPECT_EQ(seen[t][n], 1) << t << " " << n;
}

TEST_F(Log2, ConsoleLevelAndSwitch) {
    CaptureStderr();
    log2_ioctl(nullptr, LOG2_CTL_SET_CONSOLE_LEVEL_NAME, "err", 0);
    log2_print(nullptr, 4, "t", "f", 1, "fn", "warn hidden on console\n");
    log2_print(nullptr, 3, "t", "f", 1, "fn", "err shown\n");
    EXPECT_EQ(log2_set_console(nullptr, 0), 1);
    log2_print(nullptr, 3, "t", "f", 1, "fn", "console off\n");
    EXPECT_EQ(log2_set_console(nullptr, 1), 0);
    EXPECT_EQ(GetCapturedStderr(), "err shown\n");
    EXPECT_NE(std::string(log2_get_last_log(nullptr)).find("console off"), std::string::npos);
}

TEST_F(Log2, ConcurrentLinesNeverInterleave) {
    CaptureStderr();
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([t] {
            for (int i = 0; i < 200; i++)
                log2_print(nullptr, 6, "t", "f", 1, "fn", "T%d-%03d-END\n", t, i);
        });
    for (auto &t : ts)
        t.join();
    std::string out = GetCapturedStderr();
    size_t lines = 0, pos = 0;
    while ((pos = out.find('\n', pos)) != std::string::npos) {
        lines++;
        pos++;
    }
    EXPECT_EQ(lines, 800u);
    for (size_t s = 0; s < out.size();) {
        size_t e = out.find('\n', s);
        std::string l = out.substr(s, e - s);
        ASSERT_EQ(l.size(), 10u) << l;
        ASSERT_EQ(l.substr(7), "END");
        s = e + 1;
    }
}

using Log2Death = Log2;

TEST_F(Log2Death, CriticalEndsProcessUnlessMarked) {
    EXPECT_EXIT(log2_print(nullptr, 2, "t", "f", 1, "fn", "fatal here\n"),
                testing::ExitedWithCode(1), "fatal here");
    // Only 0x200 keeps the process: the errno text (0x100) and the binary copy (0x400) do not.
    EXPECT_EXIT(log2_print(nullptr, 0x102, "t", "f", 1, "fn", "with errno: "),
                testing::ExitedWithCode(1), "with errno: ");
    EXPECT_EXIT(log2_print(nullptr, 0x402, "t", "f", 1, "fn", "with binary\n"),
                testing::ExitedWithCode(1), "with binary");
    EXPECT_EXIT(
        {
            log2_print(nullptr, 0x202, "t", "f", 1, "fn", "kept\n");
            log2_print(nullptr, 0x302, "t", "f", 1, "fn", "kept too: ");
            log2_print(nullptr, 0x802, "t", "f", 1, "fn", "binary\n");
            exit(7);
        },
        testing::ExitedWithCode(7), "kept\nkept too: ");
}

TEST(Log2Env, LevelFromEnvironmentIsFixed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("KT_LOG_LEVEL", "err", 1);
            log2_info info{};
            log2_get_info(nullptr, &info);
            exit(info.level == 3 && info.level_fixed ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

// The lines a thread writes for a peer share the peer address's budget: the lines past it are
// left out (a level the logger does not write takes nothing from it), a critical line always
// goes out, another address has a budget of its own, a thread without a peer none at all, and at
// the most verbose level nothing is held. The thread's former peer comes back when a scope ends.
TEST_F(Log2, PeerLinesShareTheirAddressBudget) {
    auto count = [](const std::string &out, const std::string &what) {
        size_t n = 0;
        for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1))
            n++;
        return n;
    };
    // Addresses of their own on each run (the budgets stay for the interval).
    static int runs = 0;
    const std::string a = "192.0.2." + std::to_string(2 * runs),
                      b = "192.0.2." + std::to_string(2 * runs + 1);
    runs++;
    CaptureStderr();
    // The budget's interval begins with the first line: the lines past the budget are left out
    // when they come within it, as they do unless the machine is very slow.
    const uint64_t started = os_get_tick_ms();
    uint64_t elapsed = 0;
    {
        log2_peer_scope outer(a.c_str());
        for (uint32_t i = 0; i < LOG2_PEER_LINES + 50; i++) {
            log2_print(nullptr, 7, "t", "f", 1, "fn", "peer line %u\n", i);
            log2_print(nullptr, 8, "t", "f", 1, "fn", "not written %u\n", i);
        }
        log2_print(nullptr, LOG2_CRIT | LOG2_NO_EXIT, "t", "f", 1, "fn", "critical\n");
        {
            log2_peer_scope inner(b.c_str());
            EXPECT_EQ(log2_thread_peer_get(), b);
            log2_print(nullptr, 7, "t", "f", 1, "fn", "another peer\n");
        }
        EXPECT_EQ(log2_thread_peer_get(), a);
        log2_print(nullptr, 7, "t", "f", 1, "fn", "past the budget\n");
        elapsed = os_get_tick_ms() - started;
        log2_set_level(nullptr, LOG2_VERB);
        log2_print(nullptr, 7, "t", "f", 1, "fn", "at the most verbose level\n");
        log2_set_level(nullptr, 7);
    }
    EXPECT_STREQ(log2_thread_peer_get(), "");
    log2_print(nullptr, 7, "t", "f", 1, "fn", "no peer\n");
    const std::string out = GetCapturedStderr();
    if (elapsed < LOG_BURST_EVERY_MS) {
        EXPECT_EQ(count(out, "peer line "), LOG2_PEER_LINES);
        EXPECT_EQ(count(out, "past the budget"), 0u);
    } else {
        EXPECT_GE(count(out, "peer line "), LOG2_PEER_LINES);
        EXPECT_LE(count(out, "peer line ") + count(out, "past the budget"),
                  LOG2_PEER_LINES * (elapsed / LOG_BURST_EVERY_MS + 1))
            << elapsed << " ms";
    }
    EXPECT_EQ(count(out, "not written"), 0u);
    EXPECT_EQ(count(out, "critical\n"), 1u);
    EXPECT_EQ(count(out, "another peer\n"), 1u);
    EXPECT_EQ(count(out, "at the most verbose level\n"), 1u);
    EXPECT_EQ(count(out, "no peer\n"), 1u);
}
