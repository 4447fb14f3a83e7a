// The command shell in capture mode: ";" splitting, aliases, assignments and the environment,
// the built-in commands, completion and the pipelines (system2 through the real /bin/sh).
#include <unistd.h>

#include <cstdarg>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_atoll.h"
#include "libpal/value/dvar.h"
#include "libsh/le/le.h"
#include "libsh/libsh/libsh.h"
#include "libsh/libsh/libsh_system.h"

using test_util::run;
using test_util::shq;

namespace {

// Capture object: printed text, with a NUL for every end-of-reply mark.
struct cap {
    // Everything the session wrote, in order; cap_end adds one NUL per end-of-reply mark, so tests
    // compare against Z(...) literals that keep those NULs.
    std::string out;
};

// Appends exactly len bytes, so any NULs inside the text are kept, and reports all len bytes as
// taken.
int cap_write(void *obj, const char *text, int32_t len) {
    static_cast<cap *>(obj)->out.append(text, (size_t)len);
    return len;
}

// Formats into an 8192-byte stack buffer; vsnprintf cuts longer output short, and the length
// passed on is strlen of the result, so the text also stops at the first NUL a formatted argument
// puts in it.
int cap_print(void *obj, const char *fmt, ...) {
    char b[8192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    return cap_write(obj, b, (int32_t)strlen(b));
}

// One NUL closes each reply: "echo a ; echo 'b;c'" thus captures "a\n\0b;c\n\0".
int cap_end(void *obj) {
    static_cast<cap *>(obj)->out.push_back('\0');
    return 0;
}

// Each test gets a fresh context and capture from SetUp, but what libsh_init set up (aliases,
// environment, the last line) is shared by the whole suite, so tests remove what they add.
class Shell : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { libsh_init("t>"); }
    // Binds ctx to this fixture's capture object c, which lives as long as ctx does, with the
    // three callbacks above.
    void SetUp() override { libsh_capture_ctx_init(&ctx, &c, cap_print, cap_write, cap_end); }
    // Runs a line on a fresh capture and returns the output.
    std::string exec(const std::string &line, int *rc = nullptr) {
        // Clearing first leaves only this line's output in the returned string.
        c.out.clear();
        int r = libsh_exec_line(&ctx, line.c_str());
        if (rc) *rc = r;
        return c.out;
    }
    // Zeroed before libsh_capture_ctx_init; its exit_flag is read by the quit and help tests.
    libsh_ctx ctx{};
    cap c;
};

// A literal with its embedded NULs.
#define Z(s) std::string(s, sizeof(s) - 1)

// The line splits only at the unquoted ";", so two commands run and two marks appear.
TEST_F(Shell, SemicolonListGivesOneMarkPerCommand) {
    int rc;
    EXPECT_EQ(exec("echo a ; echo 'b;c'", &rc), Z("a\n\0b;c\n\0"));
    EXPECT_EQ(rc, 0);
    // A comment and an assignment write no mark.
    EXPECT_EQ(exec("# nothing; shx=1", &rc), "");
    // envv_get hands back memory the caller releases with os_free, as below.
    char *v = envv_get("shx");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "1");
    os_free(v);
    EXPECT_NE(exec("env").find("shx=1\n"), std::string::npos);
    EXPECT_EQ(exec("unset shx; env").find("shx="), std::string::npos);
    EXPECT_EQ(exec("unset"), Z("unsetenv: Too few arguments\n\0"));
}

// An empty line reruns the last line; after a command that was not found, it gives only a mark, so
// that failing line was not kept for repeating.
TEST_F(Shell, EmptyLineRepeatsTheLastLine) {
    exec("echo again");
    EXPECT_EQ(exec(""), Z("again\n\0"));
    int rc;
    std::string o = exec("nosuchcmd x", &rc);
    EXPECT_EQ(rc, -12);
    EXPECT_EQ(o, Z("command not found: [nosuchcmd]\nType `help` to learn how to use prompt\n\0"));
    EXPECT_EQ(exec(""), Z("\0"));
}

// An unbalanced quote gives -1 with no output and no mark, and the following empty line repeats
// nothing, not even the earlier "echo x".
TEST_F(Shell, UnbalancedQuoteFailsAndForgetsTheLine) {
    exec("echo x");
    int rc;
    EXPECT_EQ(exec("echo 'open", &rc), "");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(exec(""), Z("\0"));
}

// The negative result of "show nosuch" stops the list: "echo never" never prints.
TEST_F(Shell, NegativeResultStopsTheList) {
    int rc;
    std::string o = exec("show nosuch; echo never", &rc);
    EXPECT_EQ(rc, -12);
    EXPECT_EQ(o, Z("error: The show variable 'nosuch' does not exist\n\0"));
}

// The first word is replaced once: "loop1" becomes "loop1 x", whose first word is not expanded
// again and is not a command, so the result is -12.
TEST_F(Shell, AliasesReplaceTheFirstWordOnce) {
    alias_set("hi2", "echo hello");
    alias_set("loop1", "loop1 x"); // looked up once: no recursion
    EXPECT_EQ(exec("hi2 there"), Z("hello there\n\0"));
    int rc;
    exec("loop1", &rc);
    EXPECT_EQ(rc, -12);
    EXPECT_EQ(exec("alias hi2"), Z("hi2=echo hello\n\0"));
    // A missing alias gives 1, not a negative result.
    EXPECT_EQ(exec("alias nope", &rc), Z("nope not found\n\0"));
    EXPECT_EQ(rc, 1);
    exec("alias k9=pwd");
    char *v = alias_get("k9");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "pwd");
    os_free(v);
    exec("unalias k9 hi2 loop1");
    EXPECT_EQ(alias_get("k9"), nullptr);
}

// "ab" and "bx" hash alike, so they share a bucket; reading both back shows colliding entries stay
// apart, while "ba" shows the hash depends on letter order.
TEST(ShellAlias, HashBuckets) {
    EXPECT_EQ(alias_hash("ab"), 31u);
    EXPECT_EQ(alias_hash("bx"), 31u);
    EXPECT_EQ(alias_hash("ba"), 8u);
    alias_set("ab", "echo 1");
    alias_set("bx", "echo 2");
    char *a = alias_get("ab");
    char *b = alias_get("bx");
    EXPECT_STREQ(a, "echo 1");
    EXPECT_STREQ(b, "echo 2");
    os_free(a);
    os_free(b);
    alias_del("ab");
    alias_del("bx");
}

struct echo_case {
    const char *line;
    const char *expect;
};

class ShellEcho : public Shell, public ::testing::WithParamInterface<echo_case> {};

// The last byte is the end-of-reply NUL, which is cut before comparing; "echo -n a b" captures "a
// b\0" and is compared as "a b".
TEST_P(ShellEcho, Prints) {
    std::string o = exec(GetParam().line);
    ASSERT_FALSE(o.empty());
    EXPECT_EQ(o.substr(0, o.size() - 1), GetParam().expect);
}

// "-x" is no known option and is printed as a word, "-E" leaves backslashes as they are, "-n"
// drops the final newline, and "\101" is octal for 'A'.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShellEcho,
    ::testing::Values(echo_case{"echo -n a b", "a b"}, echo_case{"echo -x a b", "-x a b\n"},
                      echo_case{"echo -e 'x\\cy'", "xy"}, echo_case{"echo -e 'a\\101b'", "aAb\n"},
                      echo_case{"echo -e 'end\\\\'", "end\\\n"},
                      echo_case{"echo -E 'a\\tb'", "a\\tb\n"},
                      echo_case{"echo -ne 'x\\ty'", "x\ty"}, echo_case{"echo", "\n"}));

// The escapes that GNU printf's %b shares with echo -e.
TEST_F(Shell, EchoEscapesMatchPrintfB) {
    // The same text goes through echo -en here and through the shell's printf '%b' via run; the
    // outputs, minus the mark, must be equal.
    for (const char *t : {"a\\tb", "x\\ny", "\\\\", "q\\rz", "\\a\\b\\f\\v"}) {
        std::string o = exec(std::string("echo -en ") + shq(t));
        std::string ref = run("printf '%b' " + shq(t));
        EXPECT_EQ(o.substr(0, o.size() - 1), ref) << t;
    }
}

// "help <cmd>" gives name, description and options; "? echo" is the same command as "help echo";
// "call" with no arguments returns -1 yet lists the calls it knows.
TEST_F(Shell, HelpAndUsage) {
    std::string o = exec("help pwd");
    EXPECT_EQ(o, Z("pwd\nPrint working directory\n\t-h Display this help\n\0"));
    o = exec("help nosuch");
    EXPECT_NE(o.find("show      \tShow the status of the program\n"), std::string::npos);
    EXPECT_NE(o.find("e.g. help pwd\n"), std::string::npos);
    EXPECT_EQ(exec("? echo"), exec("help echo"));
    int rc;
    exec("call", &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(exec("call").find("call tlog -- Test All log level output\n"), std::string::npos);
    exec("call nosuch", &rc);
    EXPECT_EQ(rc, -12);
}

// "help <command>" runs the command with "-h": every command then prints its own help with a
// result of 0, and none does its work ("help exit" must not stop the service).
TEST_F(Shell, HelpOfEveryCommandIsItsHelp) {
    // A static local can be reached from the lambda without a capture; reset here so every run
    // starts false.
    static bool exit_ran;
    exit_ran = false;
    libsh_set_exit_proc([] { exit_ran = true; });
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"show", "Show the status of the program\nshow info -- View program running global info\n"},
        {"call", "call application commands\ncall "},
        {"set", "Set public options\n"},
        {"alias", "alias\nDefine or display alias\n\t-h Display this help\n"},
        {"unalias", "unalias\nDelete the alias set by alias\n\t-h Display this help\n"},
        {"env", "env\nDisplay all variables\n\t-h Display this help\n"},
        {"exit", "exit\nExit the service program\n\t-h Display this help\n"},
        {"quit", "quit\nQuit the current session\n\t-h Display this help\n"},
    };
    // Each help must return 0, start with its head (rfind at 0 is a prefix test), and be byte for
    // byte what "<cmd> -h" prints.
    for (const auto &[cmd, head] : cases) {
        int rc = -100;
        std::string o = exec("help " + cmd, &rc);
        EXPECT_EQ(rc, 0) << cmd << ": " << o;
        EXPECT_EQ(o.rfind(head, 0), 0u) << cmd << ": " << o;
        EXPECT_EQ(o.find("does not exist"), std::string::npos) << cmd << ": " << o;
        EXPECT_EQ(exec(cmd + " -h"), o) << cmd;
    }
    // Neither the exit procedure nor the context's exit flag was touched, so "help exit" and "help
    // quit" only printed.
    EXPECT_FALSE(exit_ran);
    EXPECT_EQ(ctx.exit_flag.load(), 0);
    EXPECT_NE(exec("alias").find("si=show info\n"), std::string::npos);
    // Cleared so later tests never call a procedure that sets this test's static.
    libsh_set_exit_proc(nullptr);
}

// "show memory" gives the process's memory, as /proc counts it, and the machine's.
TEST_F(Shell, ShowMemory) {
    // A "\n" is put before the output so every key, the first one too, must begin a line.
    std::string o = exec("sm");
    for (const char *k :
         {"rss=", "rss_peak=", "virtual=", "virtual_peak=", "system_total=", "system_available="})
        EXPECT_NE(("\n" + o).find(std::string("\n") + k), std::string::npos) << k << ": " << o;
    // The resident size as ps sees it, within a factor of two (the shell allocates meanwhile).
    const size_t at = o.find("rss=") + 4;
    // The value runs from just after "rss=" (4 characters) to the end of that line.
    const std::string rss = o.substr(at, o.find('\n', at) - at);
    const uint64_t shown = str_size_parse(rss.c_str());
    // ps reports the resident size in KiB, hence the factor 1024.
    const uint64_t ps = std::stoull(run("ps -o rss= -p " + std::to_string(getpid()))) * 1024;
    // With ps at 10 MiB, any shown size strictly between 5 MiB and 20 MiB passes.
    EXPECT_GT(shown, ps / 2) << rss;
    EXPECT_LT(shown, ps * 2) << rss;
}

TEST_F(Shell, SetLogLevel) {
    int rc;
    exec("set log.level dbg", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(log2_get_level_str(nullptr), "dbg");
    // An unknown level fails with a non-zero result and output that begins "error: ".
    std::string o = exec("set log.level bogus", &rc);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(o.rfind("error: ", 0), 0u) << o;
    exec("set log.level info");
    EXPECT_NE(exec("show dvar").find("log.level=info"), std::string::npos);
    // "set -h" succeeds while "set" with no arguments gives -1.
    exec("set -h", &rc);
    EXPECT_EQ(rc, 0);
    exec("set", &rc);
    EXPECT_EQ(rc, -1);
}

TEST_F(Shell, ShowInfo) {
    // The keys may appear anywhere; cpu_endian must read little, so the test expects a
    // little-endian machine.
    std::string o = exec("si");
    for (const char *k : {"ver=", "ver_date=", "start_time=", "is_root=", "log_level=",
                          "cpu_endian=little\n", "os_info=", "hw_info=", "os_start_time="})
        EXPECT_NE(o.find(k), std::string::npos) << k;
    EXPECT_NE(exec("show").find("show info -- View program running global info\n"),
              std::string::npos);
}

TEST_F(Shell, PwdAndCd) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // pwd prints the same directory getcwd gives, one newline, then one mark.
    EXPECT_EQ(exec("pwd"), std::string(cwd) + "\n" + Z("\0"));
}

TEST_F(Shell, SourceRunsAFile) {
    test_util::temp_dir d;
    std::string f = d.file("cmds");
    test_util::write_all(f, "echo one\necho two; echo three\n");
    // A mark for each command of the file, and a last one for "source" itself.
    EXPECT_EQ(exec("source " + f), Z("one\n\0two\n\0three\n\0\0"));
    int rc;
    // A file that cannot be opened gives -1 and an "open:[" message.
    EXPECT_NE(exec("source " + d.file("none"), &rc).find("open:["), std::string::npos);
    EXPECT_EQ(rc, -1);
}

// What "source" makes of files that run into themselves or are no text: a blank line does
// nothing (at the prompt it repeats the last command, here the "source" itself), nesting past
// the limit fails naming the file, and a NUL byte or an over-long line ends the command with the
// reason instead of running pieces or reading forever.
TEST_F(Shell, SourceOfFilesThatRunIntoThemselves) {
    test_util::temp_dir d;
    const std::string blank = d.file("blank"), self = d.file("self"), twice = d.file("twice"),
                      nul = d.file("nul"), later = d.file("later"), longer = d.file("long"),
                      fits = d.file("fits");
    // Empty and whitespace-only lines run nothing, so only two commands produce output.
    test_util::write_all(blank, "\necho one\n \t\n\necho two\n");
    test_util::write_all(self, "source " + self + "\n");
    // Sourcing itself both within a list and on a line of its own; neither "echo never" may run.
    test_util::write_all(twice,
                         "source " + twice + "; echo never\nsource " + twice + "\necho never\n");
    test_util::write_all(nul, Z("\0echo nul\n"));
    test_util::write_all(later, Z("echo first\nec\0ho second\necho third\n"));
    // "echo " plus LIBSH_CMD_SIZE bytes is 6 bytes past the longest line that fits.
    test_util::write_all(longer, "echo " + std::string(LIBSH_CMD_SIZE, 'x') + "\necho after\n");
    const std::string word(LIBSH_CMD_SIZE - 1 - 5, 'y'); // "echo " and the word: 4095 bytes
    test_util::write_all(fits, "echo " + word);          // and no line end
    const std::string nested =
        "refused: commands nested more than " + std::to_string(LIBSH_NEST_MAX) + " deep\n";
    struct row {
        std::string file;
        int rc;
        std::string out; // whole, or the one line the output must hold once
        bool whole;
    };
    const std::vector<row> rows = {
        {blank, 0, Z("one\n\0two\n\0\0"), true},
        {self, -1, "error: [source " + self + "] " + nested, false},
        {twice, -1, "error: [source " + twice + "] " + nested, false},
        {"/dev/zero", -1, Z("source: [/dev/zero] line 1 holds a NUL byte\n\0"), true},
        {nul, -1, "source: [" + nul + "] line 1 holds a NUL byte\n" + Z("\0"), true},
        {later, -1,
         "first\n" + Z("\0") + "source: [" + later + "] line 2 holds a NUL byte\n" + Z("\0"), true},
        {longer, -1, "source: [" + longer + "] line 1 is longer than 4095 bytes\n" + Z("\0"), true},
        {fits, 0, word + "\n" + Z("\0\0"), true},
    };
    // Rows with whole false only require the nesting refusal to appear exactly once, not once per
    // level.
    for (const row &r : rows) {
        int rc = 0;
        std::string out = exec("source " + r.file, &rc);
        EXPECT_EQ(rc, r.rc) << r.file;
        if (r.whole)
            EXPECT_EQ(out, r.out) << r.file;
        else
            EXPECT_EQ(test_util::count_of(out, r.out), 1u) << r.file << ": " << out;
        // No row may run a command that follows the failure.
        EXPECT_EQ(out.find("never"), std::string::npos) << r.file;
        // Nothing of the refusal stays behind: the next command of the session runs.
        EXPECT_EQ(exec("echo next"), Z("next\n\0")) << r.file;
    }
}

// An alias that reaches itself through "system3" (each level a command run by a command) is
// refused at the same limit.
TEST_F(Shell, AliasReachingItselfThroughSystem3) {
    // Each expansion runs "system3" on a line that starts with system3 again, so only the nesting
    // limit ends it.
    alias_set("system3", "system3 system3");
    int rc = 0;
    std::string out = exec("system3 echo x", &rc);
    alias_del("system3");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(test_util::count_of(out, "refused: commands nested more than"), 1u) << out;
    // With the alias gone, system3 runs its argument normally.
    EXPECT_EQ(exec("system3 'echo abc'", &rc), Z("abc\n\0"));
    EXPECT_EQ(rc, 0);
}

// The nesting limit fits the stack of the threads that run debug shell sessions (the platform's
// default thread stack): a file that sources itself fails there instead of overflowing it.
TEST_F(Shell, NestingLimitFitsASessionThreadStack) {
    test_util::temp_dir d;
    const std::string self = d.file("self");
    test_util::write_all(self, "source " + self + "\n");
    // Carries the context and line into the thread and the result back; j.rc and c.out are read
    // only after the wait returns.
    struct job {
        libsh_ctx *ctx;
        std::string line;
        int rc;
    } j{&ctx, "source " + self, 0};
    os_thread *t = os_thread_init(
        "nest",
        [](void *p) {
            auto *jb = static_cast<job *>(p);
            jb->rc = libsh_exec_line(jb->ctx, jb->line.c_str());
            return 0;
        },
        &j, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(os_thread_wait(t, -1, nullptr), 0);
    os_thread_exit(t);
    EXPECT_EQ(j.rc, -1);
    EXPECT_EQ(test_util::count_of(c.out, "refused: commands nested more than"), 1u) << c.out;
}

// After "unalias -a", "alias" lists nothing and "s info" is not found.
TEST_F(Shell, UnaliasAllThenNothingListed) {
    exec("unalias -a");
    EXPECT_EQ(exec("alias"), Z("\0"));
    int rc;
    exec("s info", &rc);
    EXPECT_EQ(rc, -12);
    libsh_exit();
    // libsh_exit then libsh_init rebuilds the shared state for the tests that follow.
    libsh_init("t>"); // back to the default aliases for the other tests
    EXPECT_NE(exec("alias").find("si=show info\n"), std::string::npos);
}

TEST_F(Shell, System2RunsThroughTheShellIntoTheSession) {
    int rc;
    // The pipeline's output reaches the session as is: "HI" with no newline, then the mark.
    std::string o = exec("system2 \"printf hi | tr a-z A-Z\"", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(o, Z("HI\0"));
    o = exec("system2 false", &rc);
    // The command's exit status becomes the result: false gives 1.
    EXPECT_EQ(rc, 1);
    // Standard error is the session's too.
    o = exec("system2 'ls /nonexistent_ktbd_dir'", &rc);
    EXPECT_NE(o.find("nonexistent_ktbd_dir"), std::string::npos);
    EXPECT_NE(rc, 0);
    char t[4096];
    // The text before an unquoted "|" becomes one quoted argument to a program, while the quoted
    // "|" stays inside grep's argument; an unbalanced quote gives -1.
    ASSERT_EQ(libsh_system2_text("show info | grep 'a|b'", t, sizeof t), 0);
    EXPECT_STREQ(t, "ktsh 'show info' |grep 'a|b' ");
    EXPECT_EQ(libsh_system2_text("echo 'x", t, sizeof t), -1);
}

TEST_F(Shell, System3RunsShellCommandsInProcess) {
    int rc;
    // Only the last stage's output comes back: "def".
    EXPECT_EQ(exec("system3 'echo abc | echo def'", &rc), Z("def\n\0"));
    EXPECT_EQ(rc, 0);
    // A stage that is no shell command makes the whole line fail with -1.
    exec("system3 'echo a | ls'", &rc);
    EXPECT_EQ(rc, -1);
}

TEST_F(Shell, QuitSetsTheExitFlag) {
    // quit writes two marks and sets the context's exit flag to 1.
    EXPECT_EQ(exec("quit"), Z("\0\0"));
    EXPECT_EQ(ctx.exit_flag.load(), 1);
}

TEST(ShellComplete, CommandsShowItemsAndValues) {
    // A plain test, so libsh_init runs here before completing.
    libsh_init("t>");
    auto list = std::make_unique<le_cand_list>();
    auto words = [&](const char *line) {
        // Each call starts from an empty list with count zero, so candidates from the previous
        // call cannot remain.
        memset(list.get(), 0, sizeof *list);
        libsh_complete(line, list.get());
        std::vector<std::string> w;
        for (uint32_t i = 0; i < list->count; i++)
            w.push_back(list->items[i].word);
        return w;
    };
    EXPECT_EQ(words("sh"), std::vector<std::string>{"show"});
    // Matching ignores case, and candidates come in this order.
    EXPECT_EQ(words("S"),
              (std::vector<std::string>{"show", "set", "source", "system2", "system3"}));
    EXPECT_EQ(words("show l"), std::vector<std::string>{"llog"});
    EXPECT_EQ(words("show ").size(), 4u);
    EXPECT_EQ(words("set log"), std::vector<std::string>{"log.level"});
    std::vector<std::string> lv = words("set log.level ");
    EXPECT_NE(std::find(lv.begin(), lv.end(), "dbg"), lv.end());
    EXPECT_EQ(words("set log.level in"), std::vector<std::string>{"info"});
}

TEST(ShellSplit, QuotesAndLimits) {
    char out[8192];
    // Pieces are trimmed and stored NUL-separated: "a\0" takes 2 bytes and "'b;c'\0" 6, so the
    // third starts at offset 8.
    int n = libsh_split_line(" a ; 'b;c' ;\"d;'\" ", out, sizeof out);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(out, "a");
    EXPECT_STREQ(out + 2, "'b;c'");
    EXPECT_STREQ(out + 8, "\"d;'\"");
    EXPECT_EQ(libsh_split_line("a 'b", out, sizeof out), -1);
    std::string many(300, ';');
    // 300 separators give too many pieces, and a 3-byte buffer cannot hold "abc" with its NUL;
    // both give -1.
    EXPECT_EQ(libsh_split_line(many.c_str(), out, sizeof out), -1);
    EXPECT_EQ(libsh_split_line("abc", out, 3), -1);
}

TEST(ShellGetopt, Reentrant) {
    char a0[] = "x", a1[] = "-hv", a2[] = "-o", a3[] = "val", a4[] = "rest";
    char *argv[] = {a0, a1, a2, a3, a4, nullptr};
    libsh_getopt st{};
    std::string seen;
    int c;
    // State lives in st, not in globals: "-hv" yields h then '?' for the unknown v, "-o" takes
    // "val" as its argument, and parsing stops with optind 4 at "rest".
    while ((c = libsh_getopt_next(&st, 5, argv, "ho:")) != -1) {
        seen += (char)c;
        if (c == 'o') seen += st.optarg;
    }
    EXPECT_EQ(seen, "h?oval");
    EXPECT_EQ(st.optind, 4);
}

// Aliases and the environment change under one lock while other sessions read them.
TEST(ShellConcurrency, AliasesAndEnvironment) {
    libsh_init("t>");
    std::vector<std::thread> ts;
    // Four threads, each with its own context and capture and its own alias names, add and remove
    // aliases and variables while listing them.
    for (int t = 0; t < 4; t++)
        ts.emplace_back([t] {
            libsh_ctx ctx{};
            cap c;
            libsh_capture_ctx_init(&ctx, &c, cap_print, cap_write, cap_end);
            for (int i = 0; i < 300; i++) {
                std::string n = "al" + std::to_string(t) + "_" + std::to_string(i % 7);
                libsh_exec_line(&ctx, ("alias " + n + "=echo; v" + n + "=1; " + n + " x").c_str());
                libsh_exec_line(&ctx, ("unalias " + n + "; unset v" + n + "; env; alias").c_str());
                c.out.clear();
            }
        });
    for (auto &t : ts)
        t.join();
    // Each thread removed its own aliases, so none of thread 0's remain; alias_list's string is
    // freed with os_free.
    char *l = alias_list();
    EXPECT_EQ(std::string(l).find("al0_"), std::string::npos);
    os_free(l);
}

} // namespace

#undef Z
