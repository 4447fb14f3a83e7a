// The driver registry (plug-in list from the settings file, probing order) and what the open
// path logs: device strings never carry their secrets into a log line.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "libblock/bd_dev.h"
#include "libblock/block.h"
#include "libblock/test_disk.h"

namespace {

using test_util::temp_dir;
using test_util::write_all;

// Every text logged while it lives, from any thread: the cipher's workers log too.
class mt_log_capture {
  public:
    mt_log_capture() {
        std::lock_guard<std::mutex> g(mu());
        texts().clear();
        log2_set_hook(nullptr, hook);
    }
    ~mt_log_capture() { log2_set_hook(nullptr, nullptr); }
    bool any_contains(const std::string &needle) {
        std::lock_guard<std::mutex> g(mu());
        for (const std::string &t : texts())
            if (t.find(needle) != std::string::npos) return true;
        return false;
    }

  private:
    static std::mutex &mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string> &texts() {
        static std::vector<std::string> v;
        return v;
    }
    static void hook(uint32_t, const char *, const char *, int32_t, const char *, int32_t,
                     const char *fmt, va_list ap) {
        char buf[8192];
        vsnprintf(buf, sizeof buf, fmt, ap);
        std::lock_guard<std::mutex> g(mu());
        texts().push_back(buf);
    }
};

TEST(BdRegistry, PluginListFromTheSettingsFile) {
    temp_dir t;
    write_all(t.file("p.ini"), "[bd_plugins_load]\n1=/opt/a.so\nx=/opt/skip.so\n2=/opt/b.so\n");
    test_util::log_capture cap;
    EXPECT_EQ(bd_load_conf_plugins(t.file("p.ini").c_str()), 0);
    EXPECT_TRUE(cap.has_text("bd_plug_list=[/opt/a.so|/opt/b.so]\n"));
    EXPECT_EQ(bd_load_conf_plugins(t.file("none.ini").c_str()), -1);
}

TEST(BdRegistry, PluginsAreProbedBeforeBuiltInDrivers) {
    test_disk::reset(4096);
    EXPECT_STREQ(bd_probe_drv_name("testdisk://a"), "testdisk");
    EXPECT_EQ(bd_probe_type("testdisk://a"), 100u);
    // Nothing else takes a plain path: the file driver is the last resort.
    EXPECT_STREQ(bd_probe_drv_name("/no/such/path"), "file");
    const bdrv *d = bd_probe("/x", OS_O_RO);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->type, BDRV_TYPE_FILE);
    EXPECT_EQ(bd_init(), 0) << "a second start does nothing";
}

TEST(BdRegistry, SecretsStayOutOfLogs) {
    temp_dir t;
    const std::string key = "5ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2";
    mt_log_capture cap;
    for (const std::string &s :
         {t.file("missing") + "?alg=aes&key=" + key, t.file("missing") + "?vol_idx=2&key=" + key,
          t.file("d/missing") + "?alg=aes&key=" + key + "&flags=rw"}) {
        char err[BD_ERR_TEXT_SIZE] = "";
        EXPECT_EQ(bd_open(s.c_str(), OS_O_RW, err), nullptr);
        EXPECT_EQ(std::string(err).find(key), std::string::npos) << err;
    }
    EXPECT_FALSE(cap.any_contains(key));
    EXPECT_FALSE(cap.any_contains("5ec2e7"));
}

TEST(BdRegistry, VolumeIndexWithoutAReaderOrOutOfRange) {
    temp_dir t;
    write_all(t.file("v"), std::string(65536, 0));
    verr_info err{};
    bd_dev *d = bd_open2((t.file("v") + "?vol_idx=5").c_str(), OS_O_RO, &err);
    EXPECT_EQ(d, nullptr);
    if (d) bd_close(d);
    // Either no partition reader is built, or the blank image holds one volume.
    EXPECT_TRUE(
        err.code == BD_ERR_NOT_IMPLEMENTED ||
        (err.code == BD_ERR_INVALID_PARAM && std::string(err.msg) == "vol_idx=5 valid values: 1-1"))
        << err.code << " " << err.msg;
    // vol_idx=0 is the whole device.
    d = bd_open2((t.file("v") + "?vol_idx=0").c_str(), OS_O_RO, &err);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(bd_size(d), 65536);
    bd_close(d);
}

} // namespace
