/*
 * Tests the logging library's configuration loader. Each test feeds INI text or a file path to
 * log2_init_str or log2_init, then checks the resulting level, flags, file output and the text
 * from log2_conf_dump. Loader traces and errors go to stderr, which the tests capture around the
 * init call. The level is shared through the default context (nullptr), so tests that change it or
 * the trace set it back before returning.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "libconf/log/log2_conf.h"
#include "liblog/log2.h"
#include "libpal/env/os_mem.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {
// Reads a whole file into a string. A file that cannot be opened yields an empty string, so the
// checks below fail and print that empty content.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
} // namespace

TEST(Log2Conf, KeysOfTheLogSection) {
    char dir[] = "/tmp/log2confXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // With the trace on, every key is traced, but the key only as whether one is set.
    std::string text = std::string("[log]\ndebug=1\nlevel=info\nflags=time|func\nfile_dir=") + dir +
                       "\nfile=app.log\nfile_size=4K\nkey=do-not-print\n";
    CaptureStderr();
    log2_ctx *ctx = log2_init_str(text.c_str(), nullptr);
    ASSERT_NE(ctx, nullptr);
    log2_info info{};
    log2_get_info(ctx, &info);
    // level=info is expected to map to 6, the same number passed below for the info message that
    // must reach the file.
    EXPECT_EQ(info.level, 6);
    EXPECT_EQ(info.flags, 0x26u);
    EXPECT_EQ(info.file_on, 1);
    log2_print(ctx, 6, "t", "f", 1, "myfunc", "into the file %d\n", 42);
    // Level 7 is above the configured 6, so this line must not be written; the tail check below
    // would see it otherwise.
    log2_print(ctx, 7, "t", "f", 1, "myfunc", "debug is filtered\n");
    std::string err = GetCapturedStderr();
    // The trace was turned on by debug=1 and is switched off right after the capture so later
    // tests are not traced.
    log2_set_trace(false);
    EXPECT_NE(err.find("log.level=info\n"), std::string::npos);
    EXPECT_NE(err.find("log.key=(set)\n"), std::string::npos);
    EXPECT_EQ(err.find("do-not-print"), std::string::npos);
    std::string logged = slurp(std::string(dir) + "/app.log");
    // "YYYY-MM-DD hh:mm:ss.uuuuuu INFO  <pid> --- [<thread>] t myfunc(): into the file 42"
    EXPECT_EQ(logged.size() > 27 ? logged.substr(26, 7) : logged, " INFO  ") << logged;
    EXPECT_NE(logged.find(" INFO  " + std::to_string(getpid()) + " --- ["), std::string::npos);
    const std::string tail = "] t myfunc(): into the file 42\n";
    EXPECT_EQ(logged.size() > tail.size() ? logged.substr(logged.size() - tail.size()) : logged,
              tail);
    // No cipher is installed, so the configured key is reported as not applied.
    EXPECT_NE(err.find("log_file_set_key: the log key cannot be applied"), std::string::npos);
    char *dump = log2_conf_dump(ctx);
    ASSERT_NE(dump, nullptr);
    std::string d = dump;
    os_free(dump);
    EXPECT_NE(d.find("log_level=info\n"), std::string::npos);
    EXPECT_NE(d.find("log_file_enale_out=1\n"), std::string::npos);
    EXPECT_NE(d.find("log_file_max_size=4096\n"), std::string::npos);
    EXPECT_NE(d.find(std::string("log_file_name=") + dir + "/app.log\n"), std::string::npos);
    EXPECT_EQ(d.find("do-not-print"), std::string::npos);
    // File output is switched off before the log file and its directory are removed.
    log2_ioctl(ctx, LOG2_CTL_FILE_ON, (const void *)(uintptr_t)0, 0);
    unlink((std::string(dir) + "/app.log").c_str());
    rmdir(dir);
}

TEST(Log2Conf, FileSizeBelowMinimumIsRefused) {
    CaptureStderr();
    log2_ctx *ctx = log2_init_str("[log]\nfile_size=2047\n", nullptr);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("log2_ioctl log.file_size=2047 (must>=2048 error)"), std::string::npos);
    char *dump = log2_conf_dump(ctx);
    // The refused 2047 must not show up as the configured size.
    EXPECT_EQ(std::string(dump).find("log_file_max_size=2047\n"), std::string::npos);
    os_free(dump);
    // This second init is expected to update the context dumped above; 2048, exactly the minimum,
    // is accepted.
    log2_init_str("[log]\nfile_size=2048\n", nullptr);
    dump = log2_conf_dump(ctx);
    EXPECT_NE(std::string(dump).find("log_file_max_size=2048\n"), std::string::npos);
    os_free(dump);
}

TEST(Log2Conf, InvalidLevelKeepsLevelAndNamedSection) {
    // Sets a known level so that the rejected value can be seen leaving it unchanged.
    log2_set_level(nullptr, 7);
    CaptureStderr();
    log2_init_str("[log]\nlevel=loud\n[log_web]\nlevel=err\n", nullptr);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("error: invalid level [loud]"), std::string::npos);
    EXPECT_EQ(log2_get_level(nullptr), 7);
    // With the name "web", the [log_web] section's level=err (3) is expected to win over [log]'s
    // info.
    log2_init_str("[log]\nlevel=info\n[log_web]\nlevel=err\n", "web");
    EXPECT_EQ(log2_get_level(nullptr), 3);
    log2_set_level(nullptr, 7);
}

TEST(Log2Conf, EnvironmentLevelWinsOverFile) {
    // The threadsafe style runs the child from a fresh start of the test binary, and setenv
    // happens only inside the child, so KT_LOG_LEVEL never reaches the other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code is 0 only when the environment's err (3) replaced the file's verb.
    EXPECT_EXIT(
        {
            setenv("KT_LOG_LEVEL", "err", 1);
            log2_ctx *ctx = log2_init_str("[log]\nlevel=verb\n", nullptr);
            exit(log2_get_level(ctx) == 3 ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Log2Conf, MissingFileLeavesDefaults) {
    log2_ctx *ctx = log2_init("/nonexistent/dir/ktbd.ini", nullptr);
    EXPECT_NE(ctx, nullptr);
    // The default context is not handed to log2_exit; only a separate one is freed.
    if (ctx != log2_get_ctx()) log2_exit(ctx);
}
