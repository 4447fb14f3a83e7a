// Opening device strings through the file driver: real files in a temporary directory,
// query keys, parent directories, error records, ioctls and the device information.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/test_util.h"
#include "libblock/bd_dev.h"
#include "libblock/block.h"
#include "libblock/test_disk.h"

namespace {

using test_util::read_all;
using test_util::temp_dir;
using test_util::write_all;

// Byte i is (7i + i/4096) & 0xFF, so the pattern shifts every 4096 bytes and a read from the wrong
// offset shows. For example, i = 4097 gives (28679 + 1) & 0xFF = 8.
std::string pattern(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    return s;
}

// Opens in the constructor and keeps the error record. It closes only a handle that opened, so an
// early ASSERT return still releases it.
struct file_opened {
    bd_dev *d = nullptr;
    verr_info err{};
    file_opened(const std::string &s, uint32_t flags) { d = bd_open2(s.c_str(), flags, &err); }
    ~file_opened() {
        if (d) bd_close(d);
    }
};

// A file that shrinks under its open handle: a read past its new end returns the bytes that
// are left and records an I/O error.
TEST(BdFile, ReadPastAShrunkFileRecordsAnIoError) {
    temp_dir t;
    const std::string path = t.file("img");
    write_all(path, pattern(100000));
    file_opened h(path, OS_O_RW);
    ASSERT_NE(h.d, nullptr) << verr_info_str(&h.err);
    // After the cut, 60000 bytes remain, so the 20000-byte read at 50000 gets 10000 of them.
    ASSERT_EQ(truncate(path.c_str(), 60000), 0);
    std::string buf(20000, 0);
    EXPECT_EQ(bd_pread(h.d, buf.data(), 20000, 50000), 10000);
    EXPECT_EQ(buf.substr(0, 10000), pattern(100000).substr(50000, 10000));
    EXPECT_EQ(bd_get_last_errno(h.d), VERR_DEV_IO_ERROR);
    EXPECT_NE(std::string(bd_get_last_error_str(h.d)).find("end of file"), std::string::npos);
    // A read starting at 70000, wholly past the new end, returns 0 yet still records the I/O
    // error.
    EXPECT_EQ(bd_pread(h.d, buf.data(), 4096, 70000), 0);
    EXPECT_EQ(bd_get_last_errno(h.d), VERR_DEV_IO_ERROR);
    // Within the file nothing is recorded.
    verr_info_clear(&h.d->errp);
    // The record was cleared first, because the earlier error would otherwise still show here.
    ASSERT_EQ(bd_pread(h.d, buf.data(), 20000, 40000), 20000);
    EXPECT_EQ(bd_get_last_errno(h.d), VERR_OK);
}

TEST(BdFile, PlainPathReadsAndWritesTheFile) {
    temp_dir t;
    const std::string path = t.file("img");
    write_all(path, pattern(10000));
    file_opened h(path, OS_O_RW);
    ASSERT_NE(h.d, nullptr) << verr_info_str(&h.err);
    // A plain path picks the file driver, and a regular file is BD_KIND_FILE with the 512-byte
    // default sector size.
    EXPECT_STREQ(bd_get_drv_name(h.d), "file");
    EXPECT_EQ(bd_get_drv_type(h.d), (int)BDRV_TYPE_FILE);
    EXPECT_EQ(h.d->kind, BD_KIND_FILE);
    EXPECT_EQ(bd_size(h.d), 10000);
    EXPECT_EQ(bd_get_sector_size(h.d), 512);
    EXPECT_EQ(bd_is_file_drv(h.d), 1);
    std::string buf(300, 0);
    ASSERT_EQ(bd_pread(h.d, buf.data(), 300, 4000), 300);
    EXPECT_EQ(buf, pattern(10000).substr(4000, 300));
    ASSERT_EQ(bd_pwrite(h.d, "hello", 5, 9000), 5);
    // Syncs before the file is read directly, so the written bytes are there.
    ASSERT_EQ(bd_sync(h.d), 0);
    std::string want = pattern(10000);
    want.replace(9000, 5, "hello");
    EXPECT_EQ(read_all(path), want);
    // The driver's own position: reads at -1 follow it.
    ASSERT_EQ(bd_set_offset(h.d, 9000), 0);
    char five[5];
    ASSERT_EQ(bd_pread(h.d, five, 5, -1), 5);
    EXPECT_EQ(std::string(five, 5), "hello");
    // The read at -1 advanced the driver's position by the 5 bytes it returned: 9000 + 5.
    EXPECT_EQ(bd_tell(h.d), 9005);
    const char *name = nullptr;
    // The ioctl stores a pointer in name, and it names exactly the path the handle was opened
    // with.
    ASSERT_EQ(bd_ioctl(h.d, BD_IOCTL_GET_NAME, &name, sizeof name), 0);
    EXPECT_EQ(std::string(name), path);
}

TEST(BdFile, QueryIsNotPartOfThePathAndHashIs) {
    temp_dir t;
    write_all(t.file("a"), pattern(8192));
    write_all(t.file("b#c"), pattern(4096));
    // The query sets the sector size but is cut off the file name, so the size is file a's 8192.
    file_opened q(t.file("a") + "?sector_size=4096", OS_O_RO);
    ASSERT_NE(q.d, nullptr) << verr_info_str(&q.err);
    EXPECT_EQ(bd_get_sector_size(q.d), 4096);
    EXPECT_EQ(bd_size(q.d), 8192);
    // '#' stays part of the path; it is not taken as the start of a fragment.
    file_opened h(t.file("b#c"), OS_O_RO);
    ASSERT_NE(h.d, nullptr) << verr_info_str(&h.err);
    EXPECT_EQ(bd_size(h.d), 4096);
    // A sector size outside the list 512 to 4096 does not fail the open; the handle falls back to
    // 512.
    file_opened odd(t.file("a") + "?sector_size=1000", OS_O_RO);
    ASSERT_NE(odd.d, nullptr);
    EXPECT_EQ(odd.d->sector_size, 512u);
}

TEST(BdFile, ParentDirectoriesOnlyWhenCreating) {
    temp_dir t;
    const std::string deep = t.file("x/y/z.img");
    // Without OS_O_CREAT, a path under missing directories fails with ENOENT and carries that
    // system text.
    file_opened rw(deep, OS_O_RW);
    EXPECT_EQ(rw.d, nullptr);
    EXPECT_EQ(rw.err.code, os_verr_get(ENOENT));
    EXPECT_STREQ(rw.err.msg, strerror(ENOENT));
    struct stat st;
    EXPECT_NE(stat(t.file("x").c_str(), &st), 0) << "no directory made without CREAT";
    // The query cannot ask for creation either.
    file_opened q(deep + "?flags=creat,rw", OS_O_RW);
    EXPECT_EQ(q.d, nullptr);
    EXPECT_NE(stat(t.file("x").c_str(), &st), 0);
    // With OS_O_CREAT, the missing x and y directories are made and the new file starts empty.
    file_opened c(deep, OS_O_RW | OS_O_CREAT);
    ASSERT_NE(c.d, nullptr) << verr_info_str(&c.err);
    EXPECT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_EQ(bd_size(c.d), 0);
    ASSERT_EQ(bd_pwrite(c.d, "abc", 3, 0), 3);
    EXPECT_EQ(read_all(deep), "abc");
}

TEST(BdFile, ReadOnlyOpenStaysReadOnly) {
    temp_dir t;
    const std::string path = t.file("ro");
    write_all(path, pattern(4096));
    // The flags passed to the open win over the query, so its rw and trunc are not applied.
    file_opened h(path + "?flags=rw,trunc", OS_O_RO);
    ASSERT_NE(h.d, nullptr) << verr_info_str(&h.err);
    EXPECT_EQ(bd_size(h.d), 4096) << "trunc from the query must not apply";
    // A write through the read-only handle fails with access denied and leaves the file as it was.
    EXPECT_EQ(bd_pwrite(h.d, "x", 1, 0), -1);
    EXPECT_EQ(bd_get_last_errno(h.d), BD_ERR_ACCESS_DENIED);
    EXPECT_EQ(read_all(path), pattern(4096));
}

TEST(BdFile, MissingFileGivesTheSystemError) {
    temp_dir t;
    char text[BD_ERR_TEXT_SIZE] = "";
    // bd_open reports into a caller's text buffer of BD_ERR_TEXT_SIZE bytes.
    EXPECT_EQ(bd_open(t.file("none").c_str(), OS_O_RO, text), nullptr);
    EXPECT_STREQ(text, strerror(ENOENT));
    // A string that is only a query, with no path, is rejected as an invalid parameter.
    EXPECT_EQ(bd_open("?x=1", OS_O_RO, text), nullptr);
    EXPECT_STREQ(text, "Invalid parameter.");
}

TEST(BdFile, IoctlsOfTheFileDriver) {
    temp_dir t;
    const std::string path = t.file("f");
    write_all(path, pattern(20000));
    file_opened h(path, OS_O_RW);
    ASSERT_NE(h.d, nullptr);
    uint32_t m = 99;
    // The file driver overwrites the 99 with 0: it has no compression method.
    EXPECT_EQ(bd_ioctl(h.d, BD_IOCTL_GET_ZMETHOD, &m, sizeof m), 0);
    EXPECT_EQ(m, 0u);
    bd_ktz_info ki{};
    // A plain file has no ktz information, so the call fails and records not-supported.
    EXPECT_EQ(bd_get_ktz_info(h.d, &ki), -1);
    EXPECT_EQ(bd_get_last_errno(h.d), BD_ERR_NOT_SUPPORTED);
    // The unknown code 77 is refused the same way.
    EXPECT_EQ(bd_ioctl(h.d, 77, nullptr, 0), -1);
    EXPECT_EQ(bd_get_last_errno(h.d), BD_ERR_NOT_SUPPORTED);
    // 12 cuts the file at the highest end written.
    ASSERT_EQ(bd_pwrite(h.d, "0123456789", 10, 9990), 10);
    EXPECT_EQ(bd_ioctl(h.d, BD_IOCTL_FLUSH_STATE, nullptr, 0), 0);
    EXPECT_EQ(read_all(path).size(), 10000u);
    // 7 seeks in device terms.
    bd_seek_param sp{0, 100, 0};
    ASSERT_EQ(bd_ioctl(h.d, BD_IOCTL_SEEK, &sp, sizeof sp), 0);
    EXPECT_EQ(sp.result, 100u);
    sp = {0, 0, 2};
    ASSERT_EQ(bd_ioctl(h.d, BD_IOCTL_SEEK, &sp, sizeof sp), 0);
    EXPECT_EQ(sp.result, 10000u);
    // 9 sets the length.
    EXPECT_EQ(bd_ftruncate(h.d, 12345), 0);
    EXPECT_EQ(read_all(path).size(), 12345u);
    uint64_t algs = 0;
    EXPECT_EQ(bd_ioctl(h.d, BD_IOCTL_HASH_ALGS, &algs, sizeof algs), 0);
    EXPECT_EQ(algs, 0x1FFFu);
    verr_info e{};
    // The record still holds the earlier not-supported code after the successful calls that
    // followed it.
    EXPECT_EQ(bd_copy_error(h.d, &e), 0);
    EXPECT_EQ(e.code, BD_ERR_NOT_SUPPORTED);
    // Asking for device information with no buffer is an invalid parameter.
    EXPECT_EQ(bd_ioctl(h.d, BD_IOCTL_DEV_INFO, nullptr, 0), -1);
    EXPECT_EQ(bd_get_last_errno(h.d), BD_ERR_INVALID_PARAM);
}

TEST(BdFile, DeviceInformation) {
    temp_dir t;
    const std::string path = t.file("info");
    write_all(path, pattern(6000));
    file_opened h(path, OS_O_RO);
    ASSERT_NE(h.d, nullptr);
    // The position set here appears as pos in both the plain and the extended information.
    ASSERT_EQ(bd_set_offset(h.d, 700), 0);
    bd_dev_info i{};
    ASSERT_EQ(bd_get_dev_info(h.d, &i), 0);
    EXPECT_EQ(i.kind, BD_KIND_FILE);
    EXPECT_EQ(i.size, 6000u);
    EXPECT_EQ(i.pos, 700u);
    EXPECT_EQ(i.sector_size, 512u);
    bd_dev_info_ex x{};
    ASSERT_EQ(bd_get_dev_info_ex(h.d, &x), 0);
    // A regular file can grow, so its size type is extensible, and bd_extend_test returns 0 for
    // it.
    EXPECT_EQ(x.size_type, (uint32_t)BLOCK_SIZE_EXTENSIBLE);
    EXPECT_STREQ(x.size_type_name, "extensible size type");
    EXPECT_STREQ(x.bd_type, "file");
    EXPECT_EQ(x.pos, 700u);
    uint32_t type = 0;
    ASSERT_EQ(bd_ioctl(h.d, BD_IOCTL_GET_SIZE_TYPE, &type, sizeof type), 0);
    EXPECT_EQ(type, (uint32_t)BLOCK_SIZE_EXTENSIBLE);
    EXPECT_EQ(bd_extend_test(h.d, 0, 100), 0);
}

TEST(BdFile, InfoItemsOfADriverText) {
    // A memory disk of 8192 bytes with 512-byte sectors. With sector_offset=4 the window starts at
    // 4 * 512 = 2048, giving a size of 6144 and vol_start 2048.
    test_disk::reset(8192, 512);
    file_opened h("testdisk://d?sector_offset=4", OS_O_RO | OS_O_BDEV);
    ASSERT_NE(h.d, nullptr) << verr_info_str(&h.err);
    bd_dev_info i{};
    ASSERT_EQ(bd_get_dev_info(h.d, &i), 0);
    EXPECT_STREQ(i.text, "memory disk");
    EXPECT_EQ(i.size, 8192u - 2048u);
    bd_dev_info_ex x{};
    ASSERT_EQ(bd_get_dev_info_ex(h.d, &x), 0);
    EXPECT_STREQ(x.bd_type, "testdisk");
    EXPECT_STREQ(x.info, "memory disk");
    EXPECT_EQ(x.vol_start, 2048u);
    EXPECT_EQ(x.size_type, (uint32_t)BLOCK_SIZE_FIXED);
    EXPECT_STREQ(x.size_type_name, "fixed size type");
}

TEST(BdFile, TimeLimitsReachTheDriver) {
    test_disk::reset(4096, 512);
    file_opened a("testdisk://d", OS_O_RO | OS_O_BDEV);
    ASSERT_NE(a.d, nullptr);
    // The string the driver received is recorded. Without timeouts in the query, the layer adds
    // connect, read and write defaults to it.
    const std::string &s = test_disk::st().opened_str;
    EXPECT_NE(s.find("connect_timeout=6"), std::string::npos) << s;
    EXPECT_NE(s.find("read_timeout=15"), std::string::npos) << s;
    EXPECT_NE(s.find("write_timeout=8"), std::string::npos) << s;
    // A timeout given in the query replaces its default, not joins it: read_timeout=15 is absent.
    file_opened b("testdisk://d?read_timeout=99", OS_O_RO | OS_O_BDEV);
    ASSERT_NE(b.d, nullptr);
    EXPECT_NE(test_disk::st().opened_str.find("read_timeout=99"), std::string::npos);
    EXPECT_EQ(test_disk::st().opened_str.find("read_timeout=15"), std::string::npos);
}

TEST(BdFile, ProbingAndTheDefaultDriver) {
    temp_dir t;
    write_all(t.file("p"), pattern(1024));
    EXPECT_STREQ(bd_probe_drv_name(t.file("p").c_str()), "file");
    EXPECT_EQ(bd_probe_type(t.file("p").c_str()), BDRV_TYPE_FILE);
    test_disk::reset(1024, 512);
    // A "://" scheme selects the driver by its name.
    EXPECT_STREQ(bd_probe_drv_name("testdisk://x"), "testdisk");
    // Without "://" and without BDEV the file driver opens the string directly.
    file_opened plain(t.file("p"), OS_O_RO);
    ASSERT_NE(plain.d, nullptr);
    EXPECT_STREQ(bd_get_drv_name(plain.d), "file");
    // With BDEV the string is probed first, and a plain path still probes as the file driver.
    file_opened probed(t.file("p"), OS_O_RO | OS_O_BDEV);
    ASSERT_NE(probed.d, nullptr);
    EXPECT_STREQ(bd_get_drv_name(probed.d), "file");
}

TEST(BdFile, OpticalImageMarks) {
    temp_dir t;
    std::string iso(40000, 0), udf(40000, 0), none(40000, 0);
    // Each mark goes at byte 32768, sector 16 of 2048-byte sectors: a type byte, five letters,
    // then 1. A zeroed image, a 100-byte file and a missing path all give 0.
    iso.replace(32768, 7,
                std::string("\x01"
                            "CD001\x01",
                            7));
    udf.replace(32768, 7,
                std::string("\x00"
                            "BEA01\x01",
                            7));
    write_all(t.file("iso"), iso);
    write_all(t.file("udf"), udf);
    write_all(t.file("none"), none);
    write_all(t.file("short"), std::string(100, 1));
    EXPECT_EQ(bd_is_optical_image(t.file("iso").c_str()), 1);
    EXPECT_EQ(bd_is_optical_image(t.file("udf").c_str()), 1);
    EXPECT_EQ(bd_is_optical_image(t.file("none").c_str()), 0);
    EXPECT_EQ(bd_is_optical_image(t.file("short").c_str()), 0);
    EXPECT_EQ(bd_is_optical_image(t.file("missing").c_str()), 0);
}

TEST(BdFile, OpticalImageMadeByXorriso) {
    // Skipped when xorriso is not on the command path.
    if (system("command -v xorriso >/dev/null 2>&1") != 0) GTEST_SKIP() << "xorriso not installed";
    temp_dir t;
    write_all(t.file("src/readme"), "x");
    mkdir(t.file("src").c_str(), 0755);
    write_all(t.file("src/readme"), "hello");
    int st = 0;
    // Builds a real image from the src directory, whose exit status must be 0 before the probe.
    test_util::run("xorriso -as mkisofs -quiet -o " + test_util::shq(t.file("a.iso")) + " " +
                       test_util::shq(t.file("src")) + " 2>/dev/null",
                   &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(bd_is_optical_image(t.file("a.iso").c_str()), 1);
}

// A loop device with 4096-byte sectors over an image file: a block-special path is a
// disk-like device sized by the kernel, read and written in whole sectors. Needs root and a
// free loop device; skipped otherwise.
class loop_device {
  public:
    // dev_ stays empty, and the test skips, unless the process is root, losetup exists and it
    // prints a /dev/loop path. --show makes losetup print the device it attached.
    loop_device(const std::string &img, uint32_t sector) {
        if (getuid() != 0 || system("command -v losetup >/dev/null 2>&1") != 0) return;
        int st = 0;
        std::string out = test_util::rtrim(test_util::run("losetup -f --show --sector-size " +
                                                              std::to_string(sector) + " " +
                                                              test_util::shq(img) + " 2>/dev/null",
                                                          &st));
        if (st == 0 && out.rfind("/dev/loop", 0) == 0) dev_ = out;
    }
    // Detaches only a device this object attached.
    ~loop_device() {
        if (!dev_.empty()) test_util::run("losetup -d " + test_util::shq(dev_) + " 2>/dev/null");
    }
    const std::string &dev() const { return dev_; }

  private:
    std::string dev_;
};

TEST(BdFile, LoopDeviceWith4096ByteSectors) {
    temp_dir t;
    const std::string img = t.file("loop.img");
    // 8 << 20 bytes of pattern, which is 2048 sectors of 4096 bytes.
    const std::string data = pattern(8 << 20);
    write_all(img, data);
    loop_device loop(img, 4096);
    if (loop.dev().empty()) GTEST_SKIP() << "no loop device (needs root)";
    std::string want = data;
    {
        file_opened h(loop.dev(), OS_O_RW);
        ASSERT_NE(h.d, nullptr) << verr_info_str(&h.err);
        // A block-special path is a disk sized by the kernel, so its size type is fixed, not
        // extensible.
        EXPECT_EQ(h.d->kind, BD_KIND_DISK);
        EXPECT_EQ(bd_get_sector_size(h.d), 4096);
        EXPECT_EQ(bd_size(h.d), 8 << 20);
        std::string size = test_util::rtrim(test_util::run("blockdev --getsize64 " + loop.dev()));
        EXPECT_EQ(std::to_string(bd_size(h.d)), size);
        uint32_t type = 0;
        ASSERT_EQ(bd_ioctl(h.d, BD_IOCTL_GET_SIZE_TYPE, &type, sizeof type), 0);
        EXPECT_EQ(type, (uint32_t)BLOCK_SIZE_FIXED);
        std::string buf(10000, 0);
        // The range 1000 to 11000 is not sector-aligned, yet only the requested bytes come back.
        ASSERT_EQ(bd_pread(h.d, buf.data(), 10000, 1000), 10000);
        EXPECT_EQ(buf, data.substr(1000, 10000));
        // Partial sectors are read, changed and written back whole.
        ASSERT_EQ(bd_pwrite(h.d, "0123456789", 10, 4090), 10);
        want.replace(4090, 10, "0123456789");
        // The current position, resolved before the sector arithmetic.
        ASSERT_EQ(bd_set_offset(h.d, 8191), 0);
        ASSERT_EQ(bd_pwrite(h.d, "xy", 2, -1), 2);
        want.replace(8191, 2, "xy");
        EXPECT_EQ(bd_tell(h.d), 8193);
        // Nothing past the end of the device.
        EXPECT_EQ(bd_pwrite(h.d, "z", 1, 8 << 20), -1);
        ASSERT_EQ(bd_sync(h.d), 0);
    }
    {
        // sector_offset counts this device's 4096-byte sectors. Handle offset 4095 is therefore
        // device byte 8191, and the 3 bytes read are "xy" and the byte after them.
        file_opened w(loop.dev() + "?sector_offset=1", OS_O_RO);
        ASSERT_NE(w.d, nullptr) << verr_info_str(&w.err);
        EXPECT_EQ(bd_size(w.d), (8 << 20) - 4096);
        std::string buf(3, 0);
        ASSERT_EQ(bd_pread(w.d, buf.data(), 3, 4095), 3);
        EXPECT_EQ(buf, want.substr(8191, 3));
    }
    // Flushes the loop device's buffers so that the image file shows the writes.
    test_util::run("blockdev --flushbufs " + loop.dev());
    EXPECT_EQ(read_all(img), want);
}

TEST(BdHandle, InvalidHandlesAndCode33) {
    // A zeroed bd_dev is not a handle. Each call on it returns -1 or null instead of reaching a
    // driver.
    bd_dev fake{};
    EXPECT_TRUE(bd_is_invalid_handle(&fake));
    char b[8];
    EXPECT_EQ(bd_pread(&fake, b, 8, 0), -1);
    EXPECT_EQ(bd_pwrite(&fake, b, 8, 0), -1);
    EXPECT_EQ(bd_close(&fake), -1);
    EXPECT_EQ(bd_get_last_errno(&fake), -1);
    EXPECT_EQ(bd_get_last_error_str(&fake), nullptr);
    EXPECT_EQ(bd_size(&fake), -1);
    // Code 33 is answered before the handle is looked at: -12 until the cached-image layer
    // is wired in, then its name (the kti driver wires it when the layer starts).
    char name[64];
    bd_kti_name_param p{"/x", name, sizeof name};
    // The wired function is saved and cleared to get the not-implemented answer, swapped for a
    // lambda, then restored. bd_init then must leave one wired, whose name derives from the path.
    auto *wired = bd_kti_cache_name_fn;
    bd_kti_cache_name_fn = nullptr;
    EXPECT_EQ(bd_ioctl(nullptr, BD_IOCTL_KTI_CACHE_NAME, &p, sizeof p), BD_ERR_NOT_IMPLEMENTED);
    bd_kti_cache_name_fn = [](const char *str, char *buf, uint32_t size) noexcept -> int32_t {
        snprintf(buf, size, "cache:%s", str);
        return 0;
    };
    EXPECT_EQ(bd_ioctl(nullptr, BD_IOCTL_KTI_CACHE_NAME, &p, sizeof p), 0);
    EXPECT_STREQ(name, "cache:/x");
    bd_kti_cache_name_fn = wired;
    bd_init();
    ASSERT_NE(bd_kti_cache_name_fn, nullptr);
    EXPECT_EQ(bd_ioctl(nullptr, BD_IOCTL_KTI_CACHE_NAME, &p, sizeof p), 0);
    EXPECT_STREQ(name, "d1bd39c.cache"); // '%x' % zlib.crc32(b"/x")
    // A null handle aborts the process instead of reporting it as invalid.
    EXPECT_DEATH(bd_is_invalid_handle(nullptr), "");
}

TEST(BdHandle, SectorSizeTable) {
    EXPECT_STREQ(bd_sector_size_list(), "512 1024 2048 4096");
    // Indexes 1 to 4 map to 512 through 4096, and 0 and 5 fall outside and give 0. Size type 9
    // gets the error name.
    EXPECT_EQ(bd_sector_size_at(1), 512u);
    EXPECT_EQ(bd_sector_size_at(4), 4096u);
    EXPECT_EQ(bd_sector_size_at(5), 0u);
    EXPECT_EQ(bd_sector_size_at(0), 0u);
    EXPECT_STREQ(bd_size_type_name(9), "error size type");
    EXPECT_STREQ(bd_kind_name(6), "bdev");
    EXPECT_STREQ(bd_kind_name(1), "file");
}

// The open fails with an invalid parameter that names the algorithm but never includes the key.
TEST(BdHandle, CipherWithoutTheCipherLibraryFailsCleanly) {
    temp_dir t;
    write_all(t.file("c"), pattern(4096));
    verr_info err{};
    std::string key(64, 'a');
    EXPECT_EQ(bd_open2((t.file("c") + "?alg=nope&key=" + key).c_str(), OS_O_RO, &err), nullptr);
    EXPECT_EQ(err.code, BD_ERR_INVALID_PARAM);
    EXPECT_STREQ(err.msg, "Unsupported encryption algorithm: nope");
    EXPECT_EQ(std::string(err.msg).find(key), std::string::npos);
}

} // namespace
