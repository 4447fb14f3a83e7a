// The "aff4" driver over stub AFF4 libraries built with the tests. The library is loaded once
// per process, so each case runs in a child process of this test program whose loader path
// (LD_LIBRARY_PATH) holds a working stub, a stub without AFF4_init, or no library at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "libblock/bd_aff4.h"
#include "libblock/bd_dev.h"
#include "libblock/block.h"

namespace {

using test_util::log_capture;
using test_util::read_all;
using test_util::shq;
using test_util::temp_dir;

constexpr const char *CHILD_ENV = "KTBD_AFF4_CHILD";
constexpr const char *IMAGE_ENV = "KTBD_AFF4_IMAGE";
constexpr uint32_t OPEN_READ = OS_O_RO | OS_O_BDEV;

// Runs one child test with the stub directory on the loader path; its exit status.
int run_child(const std::string &test, const std::string &lib_dir, const std::string &image) {
    std::string cmd = "env LD_LIBRARY_PATH=" + shq(lib_dir) + " " + CHILD_ENV + "=1 " + IMAGE_ENV +
                      "=" + shq(image) + " /proc/self/exe --gtest_filter=BdAff4Child." + test +
                      " 2>&1";
    // popen's shell is the child of this process: /proc/self/exe would name the shell.
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return -1;
    exe[n] = 0;
    cmd.replace(cmd.find("/proc/self/exe"), strlen("/proc/self/exe"), shq(exe));
    int st = -1;
    std::string out = test_util::run(cmd, &st);
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return st;
}

bool in_child() {
    return getenv(CHILD_ENV) != nullptr;
}

TEST(BdAff4, Probe) {
    struct probe_case {
        const char *str;
        int want;
    } cases[] = {
        {"/ev/case.aff4", 0},  {"/ev/CASE.AFF4", 0}, {"file:///ev/a.aff4", 0},
        {"/ev/a.aff4?x=1", 0}, {"/ev/a.aff", -1},    {"http://h/a.aff4", -1},
    };
    for (const probe_case &c : cases)
        EXPECT_EQ(bdrv_aff4_probe(c.str, OS_O_RO, nullptr), c.want) << c.str;
    EXPECT_STREQ(bd_probe_drv_name("/ev/case.aff4"), "aff4");
}

TEST(BdAff4, WithTheLibrary) {
    temp_dir dir;
    const std::string image = dir.file("case.aff4");
    std::mt19937 rng(9);
    std::string data(300032, 0); // whole sectors: the layer reads disk-like devices by sector
    for (char &c : data)
        c = static_cast<char>(rng() & 0xFF);
    test_util::write_all(image, data);
    EXPECT_EQ(run_child("Reads", std::string(KTBD_AFF4_DIR) + "/good", image), 0);
}

TEST(BdAff4, WithoutTheLibrary) {
    temp_dir dir;
    const std::string image = dir.file("case.aff4");
    test_util::write_all(image, "x");
    EXPECT_EQ(run_child("NoLibrary", std::string(KTBD_AFF4_DIR) + "/none", image), 0);
    EXPECT_EQ(run_child("NoInit", std::string(KTBD_AFF4_DIR) + "/noinit", image), 0);
}

// Child: reads through the layer match the file the stub serves; concurrent first opens load
// the library once.
TEST(BdAff4Child, Reads) {
    if (!in_child()) GTEST_SKIP() << "run by BdAff4.WithTheLibrary";
    const std::string image = getenv(IMAGE_ENV);
    const std::string data = read_all(image);
    log_capture logs;
    bd_init(); // once, on the main thread, before the opens race for the library
    constexpr int kThreads = 6;
    std::latch start(kThreads);
    std::vector<bd_dev *> devs(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            verr_info err{};
            devs[i] = bd_open2(image.c_str(), OPEN_READ, &err);
        });
    for (std::thread &t : threads)
        t.join();
    for (bd_dev *d : devs)
        ASSERT_NE(d, nullptr);
    void *dl = dlopen("libaff4.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(dl, nullptr);
    auto count = reinterpret_cast<int (*)()>(dlsym(dl, "aff4_stub_init_count"));
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count(), 1);
    dlclose(dl);
    EXPECT_TRUE(logs.has_text("aff4_version=[stub-1.2]\n"));

    bd_dev *d = devs[0];
    EXPECT_STREQ(bd_get_drv_name(d), "aff4");
    EXPECT_EQ(d->kind, (uint32_t)BD_KIND_BDEV);
    EXPECT_EQ(d->size, data.size());
    bd_dev_info_ex ex{};
    ASSERT_EQ(bd_ioctl(d, BD_IOCTL_GET_DEV_INFO, &ex, sizeof ex), 0);
    EXPECT_STREQ(ex.bd_type, "aff4");
    EXPECT_EQ(bd_get_zmethod(d), 0);
    EXPECT_EQ(bd_ioctl(d, BD_IOCTL_SYNC, nullptr, 0), -37);
    std::string got(data.size(), 0);
    for (size_t off = 0; off < got.size(); off += 70001) {
        uint32_t n = (uint32_t)std::min<size_t>(70001, got.size() - off);
        ASSERT_EQ(bd_pread(d, got.data() + off, n, (int64_t)off), (int32_t)n);
    }
    EXPECT_TRUE(got == data);
    char buf[64];
    EXPECT_EQ(d->drv->bdrv_read(d, d->priv, (int64_t)data.size() - 10, buf, sizeof buf), 10);
    EXPECT_EQ(d->drv->bdrv_read(d, d->priv, (int64_t)data.size(), buf, sizeof buf), 0);
    EXPECT_EQ(d->drv->bdrv_write, nullptr);
    for (bd_dev *x : devs)
        EXPECT_EQ(bd_close(x), 0);

    verr_info err{};
    EXPECT_EQ(bd_open2(image.c_str(), OS_O_RW | OS_O_BDEV, &err), nullptr);
    EXPECT_STREQ(err.msg, "Only read-only operations are supported");
    EXPECT_EQ(err.code, BD_ERR_WRITE_PROTECT);
    err = {};
    EXPECT_EQ(bd_open2((image + ".missing.aff4").c_str(), OPEN_READ, &err), nullptr);
    EXPECT_EQ(err.code, os_verr_get(ENOENT));
    EXPECT_TRUE(logs.any_contains("h=-1 errno=2\n"));
}

// Child: no library on the loader path; every open fails the same way.
TEST(BdAff4Child, NoLibrary) {
    if (!in_child()) GTEST_SKIP() << "run by BdAff4.WithoutTheLibrary";
    const std::string image = getenv(IMAGE_ENV);
    log_capture logs;
    for (int i = 0; i < 2; i++) {
        verr_info err{};
        EXPECT_EQ(bd_open2(image.c_str(), OPEN_READ, &err), nullptr);
        EXPECT_EQ(err.code, -1);
        EXPECT_STREQ(err.msg, "libaff4 init failed\n");
    }
    EXPECT_TRUE(logs.any_contains("os_dlopen2 libaff4.so error: "));
}

// Child: a library without AFF4_init is refused and closed again.
TEST(BdAff4Child, NoInit) {
    if (!in_child()) GTEST_SKIP() << "run by BdAff4.WithoutTheLibrary";
    const std::string image = getenv(IMAGE_ENV);
    log_capture logs;
    verr_info err{};
    EXPECT_EQ(bd_open2(image.c_str(), OPEN_READ, &err), nullptr);
    EXPECT_STREQ(err.msg, "libaff4 init failed\n");
    EXPECT_TRUE(logs.has_text("os_dlsym AFF4_init failed\n"));
    EXPECT_EQ(dlopen("libaff4.so", RTLD_NOW | RTLD_NOLOAD), nullptr);
    err = {};
    EXPECT_EQ(bd_open2(image.c_str(), OPEN_READ, &err), nullptr);
    EXPECT_STREQ(err.msg, "libaff4 init failed\n");
}

} // namespace
