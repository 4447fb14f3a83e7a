// Disk plug-ins loaded from stub shared objects built with the tests: the loader's contract
// (entry points, optional sync, failed loads closed again, the host record's size word, one
// load under concurrency), the adapter over kind-0 tables, and the plug-in list of the
// settings file.
#include <gtest/gtest.h>

#include <cerrno>
#include <dlfcn.h>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "libblock/bd_dev.h"
#include "libblock/bd_plug.h"
#include "libblock/block.h"
#include "libblock/c_plug.h"

namespace {

using test_util::log_capture;
using test_util::temp_dir;

std::string plug(const char *name) {
    return std::string(KTBD_PLUGIN_DIR) + "/" + name + ".so";
}

// A control function of a loaded stub, through a reference of the test's own.
template <typename Fn> struct stub_control {
    void *dl;
    Fn fn = nullptr;
    stub_control(const std::string &path, const char *name) {
        dl = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (dl) fn = reinterpret_cast<Fn>(dlsym(dl, name));
    }
    ~stub_control() {
        if (dl) dlclose(dl);
    }
};

bool is_loaded(const std::string &path) {
    void *dl = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (dl) dlclose(dl);
    return dl != nullptr;
}

// A loaded plug-in in the layer's list for the test's lifetime.
struct listed_plugin {
    bdrv *drv;
    explicit listed_plugin(const std::string &path) : drv(libplugin_init(path.c_str())) {
        bd_init();
        if (drv) bd_add_plugin_drv(drv);
    }
    ~listed_plugin() {
        if (!drv) return;
        bd_remove_plugin_drv(drv);
        bd_plugin_free(drv);
    }
};

TEST(BdPlug, LoadsAndServesAGrowingDevice) {
    log_capture logs;
    listed_plugin lp(plug("plug_full"));
    ASSERT_NE(lp.drv, nullptr);
    EXPECT_TRUE(logs.has_text("stub init host size=16\n")) << "the plug-in logs through the host";
    EXPECT_EQ(lp.drv->type, (uint32_t)BDRV_TYPE_PLUGIN);
    EXPECT_STREQ(lp.drv->name, "stubplug");
    ASSERT_NE(lp.drv->exts, nullptr);
    EXPECT_STREQ(lp.drv->exts[0], "stub");
    EXPECT_EQ(lp.drv->open_modes, 0x5u);
    EXPECT_EQ(lp.drv->bdrv_write, comm_plugin_write);
    EXPECT_TRUE(bd_is_plugin_drv(lp.drv));
    EXPECT_EQ(libplugin_init(plug("plug_full").c_str()), lp.drv) << "loaded once";

    EXPECT_STREQ(bd_probe_drv_name("stubplug://1"), "stubplug");
    EXPECT_STREQ(bd_probe_drv_name("stubplug://2"), "stubplug");
    size_t used = 0;
    for (const auto &m : logs.messages())
        used += m.text == "use plugin [" + plug("plug_full") + "] [stubplug]\n";
    EXPECT_EQ(used, 1u) << "logged the first time only";

    verr_info err{};
    bd_dev *d = bd_open2("stubplug://10000", OS_O_RW | OS_O_BDEV, &err);
    ASSERT_NE(d, nullptr) << verr_info_str(&err);
    EXPECT_EQ(d->size, 10000u);
    EXPECT_EQ(d->sector_size, 512u);
    bd_dev_info_ex ex{};
    ASSERT_EQ(bd_ioctl(d, BD_IOCTL_GET_DEV_INFO, &ex, sizeof ex), 0);
    EXPECT_STREQ(ex.bd_type, "stubplug");
    EXPECT_EQ(ex.kind, (uint32_t)BD_KIND_FILE);
    EXPECT_EQ(ex.size_type, (uint32_t)BLOCK_SIZE_EXTENSIBLE);

    char buf[200];
    ASSERT_EQ(bd_pread(d, buf, 26, 26), 26);
    EXPECT_EQ(std::string(buf, 26), "abcdefghijklmnopqrstuvwxyz");
    // A write past the end grows the device, and what was written reads back.
    const std::string tail(150, 'Z');
    ASSERT_EQ(bd_pwrite(d, tail.data(), (uint32_t)tail.size(), 9950), 150);
    EXPECT_EQ(d->size, 10100u);
    ASSERT_EQ(bd_pread(d, buf, 150, 9950), 150);
    EXPECT_EQ(std::string(buf, 150), tail);
    ASSERT_EQ(bd_ioctl(d, BD_IOCTL_GET_DEV_INFO, &ex, sizeof ex), 0);
    EXPECT_EQ(ex.size, 10100u);
    EXPECT_EQ(bd_sync(d), 0);

    // Failures carry the plug-in's errno as a status with its text.
    stub_control<void (*)(int)> fail(plug("plug_full"), "stub_set_fail");
    ASSERT_NE(fail.fn, nullptr);
    fail.fn(ENOSPC);
    EXPECT_EQ(bd_pread(d, buf, 10, 0), -1);
    EXPECT_EQ(bd_get_last_errno(d), os_verr_get(ENOSPC));
    EXPECT_STREQ(bd_get_last_error_str(d), verr2str(os_verr_get(ENOSPC)));
    fail.fn(EACCES);
    EXPECT_EQ(bd_pwrite(d, buf, 10, 0), -1);
    EXPECT_EQ(bd_get_last_errno(d), os_verr_get(EACCES));
    EXPECT_EQ(bd_sync(d), -1);
    EXPECT_EQ(bd_get_last_errno(d), os_verr_get(EACCES));
    fail.fn(0);
    EXPECT_EQ(bd_close(d), 0);

    err = {};
    EXPECT_EQ(bd_open2("stubplug://fail", OS_O_RO | OS_O_BDEV, &err), nullptr);
    EXPECT_EQ(err.code, -1);
    EXPECT_EQ(std::string(err.msg).rfind("stub refuses [stubplug://fail", 0), 0u) << err.msg;
}

TEST(BdPlug, FixedSizeWithoutSync) {
    log_capture logs;
    listed_plugin lp(plug("plug_fixed_nosync"));
    ASSERT_NE(lp.drv, nullptr);
    EXPECT_TRUE(logs.has_text("os_dlsym kt_disk_plug_sync failed\n"));
    verr_info err{};
    bd_dev *d = bd_open2("fixedplug://4096", OS_O_RW | OS_O_BDEV, &err);
    ASSERT_NE(d, nullptr) << verr_info_str(&err);
    EXPECT_EQ(d->kind, (uint32_t)BD_KIND_BDEV);
    EXPECT_EQ(bd_sync(d), -37);
    EXPECT_EQ(bd_get_last_errno(d), -37);
    char buf[512] = {};
    EXPECT_EQ(bd_pwrite(d, buf, sizeof buf, 4096), -1) << "the layer keeps to the device";
    // The adapter itself: beyond the end nothing is written, at the end it is cut.
    logs.clear();
    EXPECT_EQ(d->drv->bdrv_write(d, d->priv, 5000, buf, sizeof buf), 0);
    EXPECT_TRUE(logs.has_text("roffset=5000 > fsize=4096\n"));
    EXPECT_EQ(d->drv->bdrv_write(d, d->priv, 4000, buf, sizeof buf), 96);
    EXPECT_EQ(d->size, 4096u);
    bd_dev_info info{};
    ASSERT_EQ(d->drv->bdrv_ioctl(d, d->priv, BD_IOCTL_DEV_INFO, &info, sizeof info), 0);
    EXPECT_EQ(info.kind, (uint32_t)BD_KIND_BDEV);
    EXPECT_STREQ(info.text, "bd_type=fixedplug");
    for (uint32_t code : {7u, 9u, 12u})
        EXPECT_EQ(bd_ioctl(d, code, nullptr, 0), -37) << code;
    EXPECT_EQ(bd_close(d), 0);
}

// Loads that fail are logged, leave nothing registered and close the shared object again.
TEST(BdPlug, FailedLoads) {
    struct fail_case {
        std::string path;
        std::string logged;
    } cases[] = {
        {plug("no_such_plugin"), "os_dlopen2 [" + plug("no_such_plugin") + "] error: "},
        {plug("plug_no_fixed_entry"), "os_dlsym kt_disk_plug_is_fixed_size failed\n"},
        {plug("plug_new_abi"), "kt_disk_plug_init [" + plug("plug_new_abi") + "] failed: -1\n"},
        {std::string(KTBD_AFF4_DIR) + "/good/libaff4.so",
         "os_dlsym [" + std::string(KTBD_AFF4_DIR) +
             "/good/libaff4.so] kt_disk_plug_name failed\n"},
    };
    for (const fail_case &c : cases) {
        log_capture logs;
        EXPECT_EQ(libplugin_init(c.path.c_str()), nullptr) << c.path;
        EXPECT_TRUE(logs.any_contains(c.logged)) << c.logged;
        EXPECT_FALSE(is_loaded(c.path)) << c.path;
        EXPECT_EQ(libplugin_init(c.path.c_str()), nullptr) << "a failed load stays failed";
    }
    EXPECT_EQ(libplugin_init(""), nullptr);
    EXPECT_EQ(libplugin_init(nullptr), nullptr);
}

// Threads loading the same library at once get one record, and the plug-in's init ran once.
TEST(BdPlug, LoadsOnceUnderConcurrency) {
    const std::string path = plug("plug_once");
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<bdrv *> got(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            got[i] = libplugin_init(path.c_str());
        });
    for (std::thread &t : threads)
        t.join();
    ASSERT_NE(got[0], nullptr);
    for (bdrv *d : got)
        EXPECT_EQ(d, got[0]);
    {
        stub_control<int (*)()> count(path, "stub_init_count");
        ASSERT_NE(count.fn, nullptr);
        EXPECT_EQ(count.fn(), 1);
    }
    bd_plugin_free(got[0]);
    EXPECT_FALSE(is_loaded(path));
}

// The settings file's plug-ins are loaded, listed once however often the file is read, and
// probed before every built-in driver; bd_exit releases them.
TEST(BdPlug, SettingsFileAndExit) {
    temp_dir t;
    const std::string ini = t.file("p.ini");
    test_util::write_all(ini, "[bd_plugins_load]\n1=" + plug("plug_all") + "\n2=" +
                                  plug("no_such_plugin") + "\n3=" + plug("plug_exit") + "\n");
    bd_init();
    EXPECT_STREQ(bd_probe_drv_name("/img/disk.vdi"), "vdi");
    ASSERT_EQ(bd_load_conf_plugins(ini.c_str()), 0);
    ASSERT_EQ(bd_load_conf_plugins(ini.c_str()), 0);
    EXPECT_STREQ(bd_probe_drv_name("/img/disk.vdi"), "allplug");
    EXPECT_STREQ(bd_probe_drv_name("exitplug://1"), "allplug") << "loading order";
    bdrv *all = libplugin_init(plug("plug_all").c_str());
    ASSERT_NE(all, nullptr);
    ASSERT_EQ(bd_remove_plugin_drv(all), 0);
    EXPECT_NE(bd_remove_plugin_drv(all), 0) << "listed once";
    bd_plugin_free(all);
    EXPECT_STREQ(bd_probe_drv_name("exitplug://1"), "exitplug");
    EXPECT_TRUE(is_loaded(plug("plug_exit")));

    EXPECT_EQ(bd_exit(), 0);
    EXPECT_FALSE(is_loaded(plug("plug_exit")));
    EXPECT_EQ(bd_init(), 0);
    EXPECT_STREQ(bd_probe_drv_name("exitplug://1"), "file");
}

} // namespace
