// The line editor driven through a pseudo-terminal: the child process reads lines with the
// editor on the terminal's slave side, the test types exact key sequences on the master side
// and checks the lines returned and the bytes drawn on the screen.
#include <poll.h>
#include <signal.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "liblog/log2.h"
#include "libsh/le/le.h"

namespace {

constexpr const char *PROMPT = "P$ ";
constexpr int WAIT_MS = 20000;
int g_result_fd = -1;

void complete_cb(const char *line, le_cand_list *list) {
    static const char *const words[][2] = {{"show", "Show the status"},
                                           {"set", "Set options"},
                                           {"system2", "Run a command"},
                                           {"stat1", "First"},
                                           {"stat2", "Second"}};
    size_t len = strlen(line);
    if (strchr(line, ' ')) return;
    for (auto &w : words)
        if (strncasecmp(w[0], line, len) == 0) le_add_candidate(list, w[0], LE_COLOR_CMD, w[1], 7);
}

void on_interrupt() {
    const char m[] = "STOP\n";
    (void)!write(g_result_fd, m, sizeof m - 1);
}

struct session {
    pid_t pid = -1;
    int master = -1;
    int results = -1;
    std::string screen;
    std::string got;

    // Starts a child that reads n lines; each result goes to the pipe as "R:<line>\n" or "N\n".
    // before runs in the child ahead of the first line.
    void start(int n, const char *term = "xterm", uint32_t prompt_color = 0,
               const std::function<void()> &before = {}) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        winsize ws{};
        ws.ws_row = 24;
        ws.ws_col = 80;
        pid = forkpty(&master, nullptr, nullptr, &ws);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(p[0]);
            g_result_fd = p[1];
            setenv("TERM", term, 1);
            le_paging(false);
            le_set_prompt_color(prompt_color);
            le_set_completion(complete_cb);
            le_set_interrupt_proc(on_interrupt);
            if (before) before();
            for (int i = 0; i < n; i++) {
                char buf[LE_LINE_SIZE];
                std::string r =
                    le_readline(PROMPT, buf, sizeof buf) ? "R:" + std::string(buf) + "\n" : "N\n";
                (void)!write(p[1], r.data(), r.size());
            }
            std::string h = "H:" + std::to_string(le_history_count()) + "\n";
            (void)!write(p[1], h.data(), h.size());
            _exit(0);
        }
        close(p[1]);
        results = p[0];
    }

    // Reads what is available from both sides, waiting up to the limit for more.
    bool pump_until(const std::function<bool()> &done) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            pollfd f[2] = {{master, POLLIN, 0}, {results, POLLIN, 0}};
            if (poll(f, 2, 100) <= 0) continue;
            char b[4096];
            if (f[0].revents & (POLLIN | POLLHUP)) {
                ssize_t n = read(master, b, sizeof b);
                if (n > 0) screen.append(b, (size_t)n);
            }
            if (f[1].revents & (POLLIN | POLLHUP)) {
                ssize_t n = read(results, b, sizeof b);
                if (n > 0) got.append(b, (size_t)n);
                if (n == 0 && done()) return true;
                if (n == 0) return done();
            }
        }
        return true;
    }

    size_t count(const std::string &hay, const std::string &s) {
        size_t n = 0;
        for (size_t p = hay.find(s); p != std::string::npos; p = hay.find(s, p + 1))
            n++;
        return n;
    }

    // Types the keys of line k (from 1) once the editor reads that line: after the result of
    // line k - 1 came back and the terminal is in raw mode again (a pty master reports the
    // terminal's settings). Keys typed before would meet the cooked line discipline.
    void type_at_prompt(size_t k, const std::string &keys, bool raw = true) {
        if (k > 1) {
            ASSERT_TRUE(pump_until([&] { return count(got, "\n") >= k - 1; })) << got;
        }
        if (raw) {
            ASSERT_TRUE(pump_until([&] {
                termios t{};
                return tcgetattr(master, &t) == 0 && !(t.c_lflag & ICANON);
            })) << screen;
        }
        ASSERT_EQ(write(master, keys.data(), keys.size()), (ssize_t)keys.size());
    }

    std::vector<std::string> finish(int *status) {
        if (!pump_until([&] { return got.find("H:") != std::string::npos; })) kill(pid, SIGKILL);
        int st = 0;
        waitpid(pid, &st, 0);
        *status = st;
        close(master);
        close(results);
        std::vector<std::string> lines;
        size_t b = 0;
        for (size_t e = got.find('\n'); e != std::string::npos; b = e + 1, e = got.find('\n', b))
            lines.push_back(got.substr(b, e - b));
        return lines;
    }
};

struct key_case {
    const char *name;
    std::vector<std::string> keys; // one entry per line read
    std::vector<std::string> expect;
};

const std::string ESC = "\033";

class LineEditorKeys : public ::testing::TestWithParam<key_case> {};

TEST_P(LineEditorKeys, TypesToLines) {
    const key_case &c = GetParam();
    session s;
    s.start((int)c.keys.size());
    for (size_t i = 0; i < c.keys.size(); i++)
        s.type_at_prompt(i + 1, c.keys[i]);
    int st;
    std::vector<std::string> lines = s.finish(&st);
    ASSERT_TRUE(WIFEXITED(st)) << s.screen;
    ASSERT_GE(lines.size(), c.expect.size()) << s.got;
    for (size_t i = 0; i < c.expect.size(); i++)
        EXPECT_EQ(lines[i], c.expect[i]) << c.name << " line " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Keys, LineEditorKeys,
    ::testing::Values(
        key_case{"insert_move", {"hello" + ESC + "[D" + ESC + "[DX\x01[\x05]\r"}, {"R:[helXlo]"}},
        key_case{"backspace_delete", {"abcd\x7f\x02\x02\x04\r"}, {"R:ac"}},
        key_case{"home_end_keys", {"mid" + ESC + "[Hx" + ESC + "[Fy\r"}, {"R:xmidy"}},
        key_case{"cut_paste_end", {"one two\x02\x02\x02\x0b\x01\x19\r"}, {"R:twoone"}},
        key_case{"cut_to_start", {"abc def\x02\x02\x15\x05\x19\r"}, {"R:efabc d"}},
        key_case{"ctrl_w", {"git commit -m\x17\r"}, {"R:git commit"}},
        key_case{
            "word_moves", {"aa bb cc" + ESC + "b" + ESC + "bX" + ESC + "fY\r"}, {"R:aa XbbY cc"}},
        key_case{"ctrl_arrows", {"aa bb" + ESC + "[1;5DZ\r"}, {"R:aa Zbb"}},
        key_case{"cut_word_left", {"aa bb" + ESC + "\x7f" + "\r"}, {"R:aa"}},
        key_case{"cut_word_right", {"aa bb\x01" + ESC + "d\r"}, {"R: bb"}},
        key_case{"upper_word", {"abc def\x01" + ESC + "u\r"}, {"R:ABC def"}},
        key_case{"capitalise", {"abc def\x01" + ESC + "f" + ESC + "c\r"}, {"R:abc Def"}},
        key_case{"transpose", {"ab\x02\x14\r"}, {"R:ba"}},
        key_case{"transpose_end", {"abc\x14\r"}, {"R:acb"}},
        key_case{"delete_space", {"a    b\x02\x02" + ESC + "\\\r"}, {"R:ab"}},
        key_case{"ctrl_x_cut_line", {"gone\x18kept\r"}, {"R:kept"}},
        key_case{"revert",
                 {"x\r", "\x10"
                         "abc" +
                             ESC + "ry\r"},
                 {"R:x", "R:y"}},
        key_case{"ctrl_g_aborts", {"abc\x07"}, {"N"}}, key_case{"ctrl_d_empty", {"\x04"}, {"N"}},
        key_case{"trailing_blank_removed", {"ls  \r"}, {"R:ls "}},
        key_case{"history_up",
                 {"one\r", "two\r", "two\r", ESC + "[A" + ESC + "[A\r"},
                 {"R:one", "R:two", "R:two", "R:one", "H:3"}},
        key_case{"history_ctrl_p_n", {"a1\r", "b2\r", "\x10\x10\x0e\r"}, {"R:a1", "R:b2", "R:b2"}},
        key_case{"history_first_and_back",
                 {"a1\r", "b2\r", "typed" + ESC + "<" + ESC + ">\r"},
                 {"R:a1", "R:b2", "R:typed"}},
        key_case{
            "history_keeps_no_history_word", {"history\r", "x\r"}, {"R:history", "R:x", "H:1"}},
        key_case{"complete_single", {"sh\t\r"}, {"R:show"}},
        key_case{"complete_common_prefix", {"st\t2\r"}, {"R:stat2"}},
        key_case{"complete_case", {"SH\t\r"}, {"R:show"}},
        key_case{"search_history",
                 {"alpha one\r", "beta two\r",
                  "\x12"
                  "tw\r\r\r"},
                 {"R:alpha one", "R:beta two", "R:beta two"}},
        key_case{"search_exclude",
                 {"alpha one\r", "alpha two\r",
                  "\x12"
                  "alpha -two\r\r\r"},
                 {"R:alpha one", "R:alpha two", "R:alpha one"}},
        key_case{
            "search_invalid_id", {"a\r", "b\r", "keep\x12\r9\r\r"}, {"R:a", "R:b", "R:keep"}}));

TEST(LineEditor, CompletionListsWithHelp) {
    session s;
    s.start(1);
    s.type_at_prompt(1, "s" + ESC + "?");
    ASSERT_TRUE(s.pump_until([&] { return s.screen.find("Run a command") != std::string::npos; }));
    ASSERT_EQ(write(s.master, "\x07", 1), 1);
    int st;
    auto lines = s.finish(&st);
    // One candidate per line: the word in its colour padded to the longest word plus 4.
    EXPECT_NE(s.screen.find("\033[93mshow\033[m       \033[36mShow the status"), std::string::npos)
        << s.screen;
    EXPECT_NE(s.screen.find("\033[93msystem2\033[m    "), std::string::npos);
    EXPECT_EQ(lines[0], "N");
}

TEST(LineEditor, PromptColourAndRedrawBytes) {
    session s;
    s.start(1, "xterm", LE_COLOR_PROMPT);
    s.type_at_prompt(1, "ab\x02");
    ASSERT_TRUE(s.pump_until([&] { return s.screen.find("ab\r\033[4C") != std::string::npos; }))
        << s.screen;
    ASSERT_EQ(write(s.master, "\r", 1), 1);
    int st;
    auto lines = s.finish(&st);
    // The prompt in bright green (SGR 92), then the text; the cursor goes back by column.
    EXPECT_NE(s.screen.find("\r\033[J\033[92mP$ \033[mab"), std::string::npos) << s.screen;
    EXPECT_EQ(lines[0], "R:ab");
}

TEST(LineEditor, WrappedLineMovesUpAndDown) {
    session s;
    s.start(1);
    std::string text(100, 'x'); // 3 + 100 characters on 80 columns: two screen lines
    s.type_at_prompt(1, text + "\x01" + ESC + "[BY" + ESC + "[AZ\r");
    int st;
    auto lines = s.finish(&st);
    std::string want = text;
    want.insert(80, "Y");
    want.insert(1, "Z"); // down a screen line from 0 to 80, then up from 81 to 1
    EXPECT_EQ(lines[0], "R:" + want);
}

TEST(LineEditor, DumbTerminalReadsPlainLines) {
    session s;
    s.start(2, "dumb");
    s.type_at_prompt(1, "abc\r", false);
    int st;
    // End of input on the terminal: no line.
    s.type_at_prompt(2, "\x04", false);
    auto lines = s.finish(&st);
    ASSERT_EQ(lines.size(), 3u) << s.got;
    EXPECT_EQ(lines[0], "R:abc");
    EXPECT_EQ(lines[1], "N");
    EXPECT_EQ(lines[2], "H:0");
}

// The stop's wake-up (le_stop_input from another thread) ends a read waiting for the terminal in
// every mode: the editor's keys and the plain line of a dumb terminal, which is read without
// the C library's stream (a read there could not be ended, and would hold the stream's lock).
TEST(LineEditor, StopInputEndsTheReadInEveryTerminalMode) {
    for (const char *term : {"xterm", "dumb"}) {
        SCOPED_TRACE(term);
        int stop[2];
        ASSERT_EQ(pipe(stop), 0);
        session s;
        s.start(1, term, 0, [&] {
            std::thread([fd = stop[0]] {
                char b;
                if (read(fd, &b, 1) == 1) le_stop_input();
            }).detach();
        });
        // The editor reads once its terminal is raw, the plain line once its prompt is out.
        if (strcmp(term, "dumb") == 0) {
            ASSERT_TRUE(s.pump_until([&] { return s.screen.find(PROMPT) != std::string::npos; }))
                << s.screen;
        } else {
            ASSERT_TRUE(s.pump_until([&] {
                termios t{};
                return tcgetattr(s.master, &t) == 0 && !(t.c_lflag & ICANON);
            })) << s.screen;
        }
        ASSERT_EQ(write(stop[1], "x", 1), 1);
        int st;
        auto lines = s.finish(&st);
        close(stop[0]);
        close(stop[1]);
        ASSERT_EQ(lines.size(), 2u) << s.got;
        EXPECT_EQ(lines[0], "N");
        EXPECT_EQ(lines[1], "H:0");
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
}

// Ctrl-C runs the program's procedure (its stop) and ends the input, as its end would: the read
// gives no line, a later read returns none at once, and the program goes on to end by itself
// (no exit from inside the editor).
TEST(LineEditor, CtrlCRunsTheStopThenEndsTheInput) {
    session s;
    s.start(2);
    s.type_at_prompt(1, "abc\x03");
    int st;
    auto lines = s.finish(&st);
    EXPECT_EQ(lines, (std::vector<std::string>{"STOP", "N", "N", "H:0"})) << s.got;
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(LineEditor, HistoryClearAndKeyboardDebug) {
    session s;
    s.start(3);
    s.type_at_prompt(1, "one\r");
    s.type_at_prompt(2, ESC + "[13~y");
    ASSERT_TRUE(
        s.pump_until([&] { return s.screen.find("History are cleared!") != std::string::npos; }));
    ASSERT_EQ(write(s.master,
                    "\x1e"
                    "A\x03"
                    "z\r",
                    6),
              6);
    s.type_at_prompt(3, "\x07");
    int st;
    auto lines = s.finish(&st);
    EXPECT_NE(s.screen.find("Enter keyboard debug mode, <Ctrl-C> to exit debug"),
              std::string::npos);
    EXPECT_NE(s.screen.find(" 65 0x41 (A)"), std::string::npos) << s.screen;
    EXPECT_EQ(lines[1], "R:z");
    EXPECT_EQ(lines.back(), "H:1"); // "one" cleared, "z" added
}

// A log line from another thread while a line is typed goes above the input line: the line
// is cleared first, and the prompt and the text typed so far are drawn again after it.
TEST(LineEditor, LogLineRedrawsThePromptAndText) {
    int trigger[2];
    ASSERT_EQ(pipe(trigger), 0);
    session s;
    s.start(1, "xterm", 0, [&] {
        close(trigger[1]);
        log2_ioctl(nullptr, LOG2_CTL_SET_FLAGS, (const void *)(uintptr_t)0, 0); // no prefixes
        std::thread([fd = trigger[0]] {
            char b;
            while (read(fd, &b, 1) == 1)
                log2_print(nullptr, LOG2_ERR, "t", __FILE__, __LINE__, __func__, "LOGGED line %c\n",
                           b);
        }).detach();
    });
    close(trigger[0]);
    s.type_at_prompt(1, "abc");
    ASSERT_TRUE(s.pump_until([&] { return s.screen.find("P$ abc") != std::string::npos; }))
        << s.screen;
    ASSERT_EQ(write(trigger[1], "1", 1), 1);
    ASSERT_TRUE(s.pump_until([&] {
        size_t at = s.screen.find("LOGGED line 1");
        return at != std::string::npos && s.screen.find("P$ abc", at) != std::string::npos;
    })) << s.screen;
    ASSERT_EQ(write(s.master, "d\r", 2), 2);
    int st;
    auto lines = s.finish(&st);
    close(trigger[1]);
    size_t logged = s.screen.find("LOGGED line 1");
    // The input line was cleared before the log line, which starts a screen line of its own.
    EXPECT_EQ(s.screen.substr(logged - 4, 4), "\r\033[J") << s.screen;
    // After it: the prompt and the text again, then what was typed next.
    const std::string after = "LOGGED line 1\r\n\r\033[JP$ abc";
    EXPECT_EQ(s.screen.substr(logged, after.size()), after) << s.screen;
    EXPECT_EQ(lines[0], "R:abcd");
}

// Keys at the pause of a paged listing are read whole: a function key stops the listing and
// leaves nothing of its sequence in the line.
TEST(LineEditor, FunctionKeyAtThePagerPause) {
    for (const std::string &key : {ESC + "OQ", ESC + "[2~", ESC + "[A", std::string("q")}) {
        session s;
        s.start(1, "xterm", 0, [] { le_paging(true); });
        s.type_at_prompt(1, ESC + "OP"); // F1: the help, longer than the screen
        ASSERT_TRUE(s.pump_until([&] {
            return s.screen.find("*** Press <Space> or <Enter> to continue") != std::string::npos;
        })) << s.screen;
        ASSERT_EQ(write(s.master, key.data(), key.size()), (ssize_t)key.size());
        ASSERT_EQ(write(s.master, "x\r", 2), 2);
        int st;
        auto lines = s.finish(&st);
        ASSERT_FALSE(lines.empty()) << s.got;
        EXPECT_EQ(lines[0], "R:x") << "key " << key.substr(1);
    }
}

} // namespace

TEST(LineEditorHistory, SaveLoadAndRing) {
    le_history_clear();
    for (int i = 0; i < 300; i++)
        le_history_add(("line" + std::to_string(i)).c_str());
    EXPECT_EQ(le_history_count(), 256u);
    EXPECT_STREQ(le_history_get(0), "line44");
    EXPECT_STREQ(le_history_get(255), "line299");
    char path[] = "/tmp/le_hist_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(le_history_save(path), 0);
    le_history_clear();
    EXPECT_EQ(le_history_count(), 0u);
    ASSERT_EQ(le_history_load(path), 0);
    EXPECT_EQ(le_history_count(), 256u);
    EXPECT_STREQ(le_history_get(10), "line54");
    unlink(path);
    EXPECT_EQ(le_history_load("/nonexistent/x"), -1);
    le_history_clear();
}
