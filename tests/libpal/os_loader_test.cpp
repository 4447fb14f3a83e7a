/*
 * Tests the helpers that locate the running executable, load shared libraries, read and write
 * environment variables, and parse key=value option tables. Option values passed to os_opt_kv_get
 * wait in pending until os_opt_apply runs. os_opt_kv_set2 sets the target at once, and os_opt_free
 * releases what is still pending.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_test_util.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_env.h"
#include "libpal/os/os_opt.h"
#include "libpal/os/posix/os_dl.h"
#include "libpal/os/posix/os_exe.h"

using file_test::log_capture;

TEST(OsLoader, ExecutableDirectory) {
    char dir[4096];
    // The directory is compared with /proc/self/exe up to and including its last slash. A 2-byte
    // buffer is too small, so the call fails.
    ASSERT_EQ(os_exe_get_dir(dir, sizeof dir), 0);
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    std::string e(exe);
    EXPECT_EQ(std::string(dir), e.substr(0, e.rfind('/') + 1));
    char tiny[2];
    EXPECT_EQ(os_exe_get_dir(tiny, sizeof tiny), -1);

    char conf[4096];
    os_get_conf_path(conf, "ktbd.ini");
    struct stat st;
    std::string conf_dir = std::string(dir) + "conf";
    // The fallback to the executable's directory is only checked when no conf directory exists
    // beside it.
    if (stat(conf_dir.c_str(), &st) != 0) {
        EXPECT_EQ(std::string(conf), std::string(dir) + "ktbd.ini");
    }

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The original directory is restored afterwards so that later tests keep the same working
    // directory.
    ASSERT_EQ(os_chdir_exe_dir(), 0);
    char now[4096];
    ASSERT_NE(getcwd(now, sizeof now), nullptr);
    EXPECT_EQ(std::string(now) + "/", std::string(dir));
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(OsLoader, DynamicLoading) {
    void *h = os_dlopen("libz.so.1");
    ASSERT_NE(h, nullptr) << os_dlerror();
    typedef const char *(*version_fn)();
    auto v = reinterpret_cast<version_fn>(os_dlsym(h, "zlibVersion"));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v()[0], '1');
    // A failed optional look-up leaves a message pending; the unload must not trip over it.
    EXPECT_EQ(os_dlsym(h, "no_such_symbol_here"), nullptr);
    EXPECT_EQ(os_dlclose(h), 0);

    // os_dlopen_sym loads a library and looks up a symbol in one call. A failed os_dlopen2 logs
    // both the library name and the loader error.
    EXPECT_NE(os_dlopen_sym("libz.so.1", "crc32"), nullptr);
    log_capture cap;
    EXPECT_EQ(os_dlopen2("libdoes-not-exist.so"), nullptr);
    EXPECT_TRUE(cap.any_contains("dll=libdoes-not-exist.so"));
    EXPECT_TRUE(cap.any_contains("os_dlopen libdoes-not-exist.so error: "));
    // Null arguments are rejected. os_dlopen logs a chk_assert failure for a null name.
    EXPECT_EQ(os_dlopen(nullptr), nullptr);
    EXPECT_TRUE(cap.any_contains("expr[name]: chk_assert failed"));
    EXPECT_EQ(os_dlclose(nullptr), -1);
    EXPECT_EQ(os_dlsym(nullptr, "x"), nullptr);
}

TEST(OsLoader, Environment) {
    ASSERT_EQ(os_setenv("KTBD_T_A", "42", 1), 0);
    EXPECT_STREQ(os_getenv("KTBD_T_A"), "42");
    // With overwrite 0, an existing value is kept.
    EXPECT_EQ(os_setenv("KTBD_T_A", "43", 0), 0);
    EXPECT_STREQ(os_getenv("KTBD_T_A"), "42");
    EXPECT_EQ(os_getenv_int("KTBD_T_A"), 42);
    ASSERT_EQ(os_setenv_fmt("KTBD_T_B", "%dM", 3), 0);
    EXPECT_STREQ(os_getenv("KTBD_T_B"), "3M");
    // The M suffix scales by 2^20, so "3M" reads as 3 << 20.
    EXPECT_EQ(os_getenv_size("KTBD_T_B"), 3ull << 20);
    std::string longv(400, 'v');
    ASSERT_EQ(os_setenv_fmt("KTBD_T_C", "%s", longv.c_str()), 0);
    // Values from os_setenv_fmt are capped at 255 characters.
    EXPECT_EQ(strlen(os_getenv("KTBD_T_C")), 255u);
    EXPECT_EQ(os_unsetenv("KTBD_T_A"), 0);
    EXPECT_EQ(os_getenv("KTBD_T_A"), nullptr);
    EXPECT_EQ(os_getenv_int("KTBD_T_A"), 0);
    EXPECT_EQ(os_getenv_size("KTBD_T_NONE"), 0u);
    EXPECT_EQ(os_setenv(nullptr, "x", 1), -1);
    os_unsetenv("KTBD_T_B");
    os_unsetenv("KTBD_T_C");
}

TEST(OsLoader, OptionTables) {
    int32_t port = 0;
    char *name = nullptr;
    os_opt table[] = {
        {"port", &port, OS_OPT_INT, nullptr},
        {"name", &name, 0, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    log_capture cap;
    // Keys match regardless of case, and the value waits in pending. A later assignment to the
    // same key replaces it, so 9090 wins when applied.
    EXPECT_EQ(os_opt_kv_get(table, "PORT=8080"), 0);
    EXPECT_STREQ(table[0].pending, "8080");
    EXPECT_EQ(port, 0);
    EXPECT_EQ(os_opt_kv_get(table, "port=9090"), 0);
    EXPECT_EQ(os_opt_kv_get(table, "name=srv one"), 0);
    EXPECT_EQ(os_opt_kv_get(table, "port"), -1);
    EXPECT_TRUE(cap.any_contains("port syntax error Example: k=v"));
    EXPECT_EQ(os_opt_kv_get(table, "colour=red"), -1);
    EXPECT_TRUE(cap.any_contains("unsupported key [colour]"));
    std::string longk(300, 'k');
    // A 300-character key is rejected.
    EXPECT_EQ(os_opt_kv_get(table, (longk + "=1").c_str()), -1);
    os_opt_apply(table);
    EXPECT_EQ(port, 9090);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "srv one");
    os_free(name);
    name = nullptr;
    // os_opt_kv_set2 writes the target immediately without going through pending.
    EXPECT_EQ(os_opt_kv_set2(table, "Name", "direct"), 0);
    EXPECT_STREQ(name, "direct");
    EXPECT_EQ(os_opt_kv_set2(table, "port", "12"), 0);
    EXPECT_EQ(port, 12);
    EXPECT_EQ(os_opt_kv_set2(table, "other", "1"), -1);
    EXPECT_TRUE(cap.any_contains("unsupported key=[other] val=[1]"));
    os_free(name);
    os_opt_free(table);
    EXPECT_EQ(table[0].pending, nullptr);
}

// The key "list" prints every key in the table and exits with status 0.
TEST(OsLoaderDeathTest, ListPrintsKeysAndExits) {
    os_opt table[] = {
        {"alpha", nullptr, 0, nullptr},
        {"beta", nullptr, 0, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    EXPECT_EXIT(os_opt_kv_get(table, "list"), ::testing::ExitedWithCode(0), "");
    testing::internal::CaptureStdout();
    // The forked child inherits the redirected standard output, so the list it prints lands in the
    // parent's capture.
    pid_t pid = fork();
    if (pid == 0) os_opt_kv_get(table, "list");
    int st = 0;
    waitpid(pid, &st, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "support the following key settings\nalpha\nbeta\n");
}
