// Client settings: directory choice, environment, defaults, file mode, time limits of URLs.
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "libktcli/client/kt_conf.h"
#include "libpal/os/posix/os_exe.h"
#include "libpal/utils/url_parser.h"

namespace {

// Reads the executable's directory into a fixed buffer. The tests append file names directly, so
// they rely on the text ending in a separator.
std::string exe_dir() {
    char dir[4096];
    EXPECT_EQ(0, os_exe_get_dir(dir, sizeof dir));
    return dir;
}

// Returns the permission bits as octal digits, such as "600". The newline that stat prints is
// trimmed so the result compares equal to a literal.
std::string mode_of(const std::string &path) {
    return test_util::rtrim(test_util::run("stat -c %a " + test_util::shq(path)));
}

// Each test starts with no chosen directory and none of the variables set, and leaves the same.
class KtConf : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char *v : {"KT_ENV_CONF_DIR", "KT_CACHE", "KT_PROXY_FILE"})
            unsetenv(v);
        kt_conf_env_reset();
        // Saved so TearDown can come back here, because several tests chdir into temporary
        // directories that are removed after the test.
        ASSERT_NE(nullptr, getcwd(cwd_, sizeof cwd_));
    }
    void TearDown() override {
        // Restores the working directory before the temporary directories are removed.
        EXPECT_EQ(0, chdir(cwd_));
        for (const char *v : {"KT_ENV_CONF_DIR", "KT_CACHE", "KT_PROXY_FILE"})
            unsetenv(v);
        // The chosen directory is reset after the variables are cleared, so neither the choice nor
        // the environment carries over to the next test.
        kt_conf_env_reset();
    }
    test_util::temp_dir dir_{"ktcli_conf"};
    char cwd_[4096];
};

TEST_F(KtConf, WithoutSettingsTheExecutablesDirectoryIsUsed) {
    test_util::temp_dir empty("ktcli_empty");
    ASSERT_EQ(0, chdir(empty.path().c_str()));
    // With no file in the working directory and no variable set, the choice falls to the
    // executable's directory. The proxy path is published in KT_PROXY_FILE, while KT_CACHE stays
    // unset.
    EXPECT_EQ(0, kt_conf_init_env());
    EXPECT_EQ(exe_dir() + "kt_client.ini", kt_conf_get_file());
    EXPECT_EQ(exe_dir() + "kt_proxy.ini", kt_conf_get_proxy_file());
    ASSERT_NE(nullptr, getenv("KT_PROXY_FILE"));
    EXPECT_EQ(exe_dir() + "kt_proxy.ini", getenv("KT_PROXY_FILE"));
    EXPECT_EQ(nullptr, getenv("KT_CACHE"));
    // A second call keeps the choice.
    setenv("KT_ENV_CONF_DIR", dir_.path().c_str(), 1);
    test_util::write_all(dir_.file("kt_client.ini"), "[conf]\n");
    // KT_ENV_CONF_DIR now names a directory that holds the file, yet the first choice stands. Only
    // kt_conf_env_reset clears it.
    EXPECT_EQ(0, kt_conf_init_env());
    EXPECT_EQ(exe_dir() + "kt_client.ini", kt_conf_get_file());
}

TEST_F(KtConf, ChoiceOrderEnvThenWorkingDirectory) {
    test_util::temp_dir env_dir("ktcli_env"), work("ktcli_work");
    test_util::write_all(work.file("kt_client.ini"), "[conf]\n");
    ASSERT_EQ(0, chdir(work.path().c_str()));
    // KT_ENV_CONF_DIR without the file: the working directory's file wins.
    setenv("KT_ENV_CONF_DIR", env_dir.path().c_str(), 1);
    kt_conf_init_env();
    EXPECT_EQ(work.file("kt_client.ini"), kt_conf_get_file());
    // With the file there, KT_ENV_CONF_DIR wins; a directory of that name does not count.
    kt_conf_env_reset();
    ASSERT_EQ(0, mkdir(env_dir.file("kt_client.ini").c_str(), 0700));
    kt_conf_init_env();
    EXPECT_EQ(work.file("kt_client.ini"), kt_conf_get_file());
    kt_conf_env_reset();
    ASSERT_EQ(0, rmdir(env_dir.file("kt_client.ini").c_str()));
    // cache_dir holds a doubled separator and a trailing slash so that the cleaning can be seen.
    test_util::write_all(env_dir.file("kt_client.ini"), "[conf]\ncache_dir=/srv/cache//x/\n");
    kt_conf_init_env();
    EXPECT_EQ(env_dir.file("kt_client.ini"), kt_conf_get_file());
    // The proxy file is expected beside the chosen settings file.
    EXPECT_EQ(env_dir.file("kt_proxy.ini"), std::string(getenv("KT_PROXY_FILE")));
    // cache_dir of the file is published (cleaned as a path).
    ASSERT_NE(nullptr, getenv("KT_CACHE"));
    char cache[4096];
    EXPECT_EQ(0, kt_conf_get_cache_dir(cache, sizeof cache));
    // The cache getter answers with the same text that was published in KT_CACHE.
    EXPECT_EQ(std::string(getenv("KT_CACHE")), cache);
    EXPECT_EQ(std::string::npos, std::string(cache).find("//"));
}

TEST_F(KtConf, SettingsWritableByOthersAreNotTaken) {
    test_util::write_all(dir_.file("kt_client.ini"), "[conf]\n");
    // Mode 0666 lets others write the file. The working-directory candidate is rejected with a
    // "skipped" log line, and the choice falls to the executable's directory.
    ASSERT_EQ(0, chmod(dir_.file("kt_client.ini").c_str(), 0666));
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
    test_util::log_capture log;
    kt_conf_init_env();
    EXPECT_EQ(exe_dir() + "kt_client.ini", kt_conf_get_file());
    EXPECT_TRUE(log.any_contains("skipped"));
}

TEST_F(KtConf, SetPathPrefersTheGuiFile) {
    kt_conf_set_path(dir_.path().c_str());
    EXPECT_EQ(dir_.file("kt_client.ini"), kt_conf_get_file());
    ASSERT_NE(nullptr, getenv("KT_CACHE")); // set even when empty
    test_util::write_all(dir_.file("ktdk-gui-user.ini"), "[conf]\n");
    kt_conf_set_path(dir_.path().c_str());
    EXPECT_EQ(dir_.file("ktdk-gui-user.ini"), kt_conf_get_file());
    // KT_ENV_CONF_DIR beats the given path.
    test_util::temp_dir other("ktcli_other");
    setenv("KT_ENV_CONF_DIR", other.path().c_str(), 1);
    kt_conf_set_path(dir_.path().c_str());
    EXPECT_EQ(other.file("kt_client.ini"), kt_conf_get_file());
    EXPECT_EQ(other.file("kt_proxy.ini"), kt_conf_get_proxy_file());
}

TEST_F(KtConf, DefaultsTimeLimitsAndConfigparser) {
    // Points the settings at dir_, which has no kt_client.ini yet, so every read below falls back.
    kt_set_conf_env(dir_.path().c_str());
    // No file: the defaults.
    EXPECT_EQ(6, kt_conf_get_int("connect_timeout"));
    EXPECT_EQ(15, kt_conf_get_int("read_timeout"));
    EXPECT_EQ(8, kt_conf_get_int("write_timeout"));
    // A name with no built-in default reads as 0, and a string reads as empty text with success.
    EXPECT_EQ(0, kt_conf_get_int("other"));
    char out[256];
    EXPECT_EQ(0, kt_conf_get_str("anything", out, sizeof out));
    EXPECT_STREQ("", out);
    // Written here, read by configparser; written by configparser, read here.
    EXPECT_EQ(0, kt_conf_set_int("read_timeout", 42));
    EXPECT_EQ(0, kt_conf_set_str("note", "a b/c"));
    // The first write creates the file readable and writable by the owner only.
    EXPECT_EQ("600", mode_of(dir_.file("kt_client.ini")));
    std::string file = dir_.file("kt_client.ini");
    // The utf-8-sig encoding lets configparser read the file whether or not it starts with a byte
    // order mark.
    EXPECT_EQ("42|a b/c", test_util::py("import configparser\n"
                                        "c=configparser.RawConfigParser()\n"
                                        "c.read('" +
                                        file +
                                        "', encoding='utf-8-sig')\n"
                                        "print(c['conf']['read_timeout']+'|'+c['conf']['note'])"));
    // configparser rewrites the whole file, so read_timeout disappears and falls back to 15 below.
    test_util::py("import configparser\n"
                  "c=configparser.RawConfigParser()\n"
                  "c['conf']={'connect_timeout':'3','write_timeout':'99','dir':'/a//b/'}\n"
                  "c.write(open('" +
                  file + "','w'))");
    EXPECT_EQ(3, kt_conf_get_int("connect_timeout"));
    EXPECT_EQ(15, kt_conf_get_int("read_timeout"));
    EXPECT_EQ(99, kt_conf_get_int("write_timeout"));
    EXPECT_EQ(0, kt_conf_get_str("dir", out, sizeof out));
    EXPECT_STREQ("/a/b/", out); // runs of separators collapsed
}

TEST_F(KtConf, SettingsFileIsCreatedAndKeptOwnerOnly) {
    kt_set_conf_env(dir_.path().c_str());
    std::string file = dir_.file("kt_client.ini");
    EXPECT_EQ(0, kt_conf_set_int("connect_timeout", 7));
    EXPECT_EQ("600", mode_of(file));
    ASSERT_EQ(0, chmod(file.c_str(), 0644));
    // The looser 0644 set by hand is narrowed back to 0600 by the next write, not only when the
    // file is created.
    EXPECT_EQ(0, kt_conf_set_int("connect_timeout", 9));
    EXPECT_EQ("600", mode_of(file));
    EXPECT_EQ(9, kt_conf_get_int("connect_timeout"));
}

TEST_F(KtConf, UnwritableSettingsFail) {
    // A directory under /proc cannot be created, so the first write cannot make the file. It
    // returns -1 and logs the format checked below.
    kt_set_conf_env("/proc/ktbd_no_such_dir");
    test_util::log_capture log;
    EXPECT_EQ(-1, kt_conf_set_int("read_timeout", 1));
    EXPECT_TRUE(log.has_fmt("conf_create_load [%s] fail\n"));
}

TEST_F(KtConf, CacheDirectory) {
    kt_set_conf_env(dir_.path().c_str());
    char out[4096];
    EXPECT_EQ(0, kt_conf_get_cache_dir(out, sizeof out));
    // With KT_CACHE unset and no cache_dir in the file, the answer is var/cache/ under the
    // executable's directory.
    EXPECT_EQ(exe_dir() + "var/cache/", out);
    setenv("KT_CACHE", "/var/tmp/ktc", 1);
    EXPECT_EQ(0, kt_conf_get_cache_dir(out, sizeof out));
    EXPECT_STREQ("/var/tmp/ktc", out);
    // The string getter for cache_dir gives the same answer as the dedicated cache getter.
    EXPECT_EQ(0, kt_conf_get_str("cache_dir", out, sizeof out));
    EXPECT_STREQ("/var/tmp/ktc", out);
    // Set at run time: answered from then on, saved, and the environment left alone.
    EXPECT_EQ(0, kt_conf_set_str("cache_dir", "/srv/kt cache"));
    EXPECT_STREQ("/var/tmp/ktc", getenv("KT_CACHE"));
    EXPECT_EQ(0, kt_conf_get_cache_dir(out, sizeof out));
    EXPECT_STREQ("/srv/kt cache", out);
    EXPECT_EQ(0, kt_conf_get_str("cache_dir", out, sizeof out));
    EXPECT_STREQ("/srv/kt cache", out);
    EXPECT_NE(std::string::npos,
              test_util::read_all(dir_.file("kt_client.ini")).find("/srv/kt cache"));
    char tiny[4];
    // A 4-byte buffer cannot hold "/srv/kt cache" with its NUL, so the call fails instead of
    // returning a shortened path.
    EXPECT_EQ(-1, kt_conf_get_cache_dir(tiny, sizeof tiny));
}

TEST_F(KtConf, UrlTimeLimitsAreAddedWhenAbsent) {
    kt_set_conf_env(dir_.path().c_str());
    // Only write_timeout is in the file, so connect and read use their defaults of 6 and 15.
    test_util::write_all(dir_.file("kt_client.ini"), "[conf]\nwrite_timeout=30\n");
    struct ucase {
        const char *in;
        const char *connect, *read, *write;
    } cases[] = {
        {"ktp://h/p", "6", "15", "30"},
        {"ktp://h/p?read_timeout=3", "6", "3", "30"},
        {"https://h/x?a=1&connect_timeout=1&write_timeout=2", "1", "15", "2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        char url[URL_BUF_SIZE];
        snprintf(url, sizeof url, "%s", c.in);
        EXPECT_EQ(0, kt_conf_add_url_timeouts(url));
        // parse_qs lists every value of a key, so the "1:" counts in the expected text show that
        // no key was added twice.
        std::string q = test_util::py("from urllib.parse import urlsplit, parse_qs\n"
                                      "q=parse_qs(urlsplit('" +
                                      std::string(url) +
                                      "').query)\n"
                                      "print(','.join(str(len(q[k]))+':'+q[k][0] for k in "
                                      "('connect_timeout','read_timeout','write_timeout')))");
        EXPECT_EQ(std::string("1:") + c.connect + ",1:" + c.read + ",1:" + c.write, q);
    }
}

} // namespace
