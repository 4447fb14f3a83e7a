// The VMDK writer driver through the block layer (probing, opening, writing, resuming; the
// images checked by qemu-img), and the comm-plugin adapter over a table of its own.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/test_util.h"
#include "libblock/bd_dev.h"
#include "libblock/bd_vmdk2.h"
#include "libblock/block.h"
#include "libblock/c_plug.h"

namespace {

using test_util::log_capture;
using test_util::read_all;
using test_util::shq;
using test_util::temp_dir;

// Write opens need OS_O_CREAT alongside read-write; VMDK2_OPEN_READ is read-only, and the probe
// refuses read-only flags.
constexpr uint32_t OPEN_WRITE = OS_O_RW | OS_O_CREAT | OS_O_BDEV;
constexpr uint32_t VMDK2_OPEN_READ = OS_O_RO | OS_O_BDEV;

// The bytes come from mt19937 with the given seed, so a failing compare can be reproduced. Every
// third 64 KiB grain from 65536 is then zeroed while a whole grain still fits. For n = 2101248
// this zeroes grains at 65536, 262144, ... 2031616, which is 11 grains, the last one ending
// exactly at 2 MiB.
std::string random_data(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>(rng() & 0xFF);
    // Some zero grains, which the image does not store.
    for (size_t g = 65536; g + 65536 <= n; g += 3 * 65536)
        std::fill(s.begin() + (long)g, s.begin() + (long)g + 65536, 0);
    return s;
}

// Returns only qemu-img's exit status, 0 when the two images hold the same content; the output is
// discarded.
int qemu_compare(const std::string &vmdk, const std::string &raw) {
    int st = -1;
    test_util::run("qemu-img compare -f vmdk -F raw " + shq(vmdk) + " " + shq(raw) + " 2>&1", &st);
    return st;
}

// Returns the exit status of qemu-img check, 0 when it finds the image consistent.
int qemu_check(const std::string &vmdk) {
    int st = -1;
    test_util::run("qemu-img check -f vmdk " + shq(vmdk) + " 2>&1", &st);
    return st;
}

// Writes in ascending order in chunk-sized pieces, clipping the last one. For example, 2101248
// bytes in 100000-byte chunks makes 21 full writes and a final 1248-byte write. The ascending
// order matters because the driver refuses writes below its write offset (see Failures).
void write_through(bd_dev *d, const std::string &data, uint64_t from, uint32_t chunk) {
    for (uint64_t off = from; off < data.size(); off += chunk) {
        uint32_t n = (uint32_t)std::min<uint64_t>(chunk, data.size() - off);
        ASSERT_EQ(bd_pwrite(d, data.data() + off, n, (int64_t)off), (int32_t)n)
            << bd_get_last_error_str(d);
    }
}

TEST(BdVmdk2, Probe) {
    struct probe_case {
        const char *str;
        uint32_t flags;
        int want;
    };
    const probe_case cases[] = {
        {"/data/disk.vmdk", OS_O_RW, 0},
        {"/data/disk.vmdk?fsize=1G", OS_O_RW | OS_O_CREAT, 0},
        {"/data/DISK.VmDk", OS_O_WO, 0},
        {"relative.vmdk?fsize=1M", OS_O_RW, 0},
        {"/data/disk.vmdk", OS_O_RO, -1}, // reading is another driver's job
        {"/data/disk.vmdk", OS_O_RO | OS_O_BDEV, -1},
        {"/data/disk.vmdk.raw", OS_O_RW, -1},
        {"/data/vmdk", OS_O_RW, -1},
        {"/data/disk.vhd", OS_O_RW, -1},
        {"http://host/disk.vmdk", OS_O_RW, -1},
        {"ktp://host/disk.vmdk", OS_O_RW, -1},
    };
    for (const probe_case &c : cases)
        EXPECT_EQ(bdrv_vmdk2_probe(c.str, c.flags, nullptr), c.want) << c.str;
    // The layer's probing picks the driver for writes only.
    ASSERT_EQ(bd_init(), 0);
    const bdrv *w = bd_probe("/data/disk.vmdk?fsize=1M", OPEN_WRITE);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->type, (uint32_t)BDRV_TYPE_VMDK2);
    EXPECT_STREQ(w->name, "vmdk2");
    const bdrv *r = bd_probe("/data/disk.vmdk?fsize=1M", VMDK2_OPEN_READ);
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r->type, (uint32_t)BDRV_TYPE_VMDK2);
}

TEST(BdVmdk2, WriteThroughTheLayer) {
    temp_dir dir;
    const std::string path = dir.file("out.vmdk");
    // The extra 4096 bytes keep the size off a multiple of 65536, so the final write ends partway
    // through a grain.
    const uint64_t fsize = 2 * 1024 * 1024 + 4096;
    std::string data = random_data(fsize, 1);
    verr_info err{};
    bd_dev *d = bd_open2((path + "?fsize=" + std::to_string(fsize) + "&pack_level=6").c_str(),
                         OPEN_WRITE, &err);
    ASSERT_NE(d, nullptr) << verr_info_str(&err);
    EXPECT_STREQ(bd_get_drv_name(d), "vmdk2");
    EXPECT_EQ(bd_get_drv_type(d), (int)BDRV_TYPE_VMDK2);
    // Both info ioctls must agree with this kind: BD_KIND_FILE, and BLOCK_SIZE_EXTENSIBLE as the
    // size type.
    EXPECT_EQ(d->kind, (uint32_t)BD_KIND_FILE); // extensible while being written
    EXPECT_EQ(bd_get_sector_size(d), 512);
    EXPECT_EQ(bd_get_zmethod(d), 0);
    bd_dev_info info{};
    ASSERT_EQ(bd_ioctl(d, BD_IOCTL_DEV_INFO, &info, sizeof info), 0);
    EXPECT_EQ(info.kind, (uint32_t)BD_KIND_FILE);
    bd_dev_info_ex ex{};
    ASSERT_EQ(bd_ioctl(d, BD_IOCTL_GET_DEV_INFO, &ex, sizeof ex), 0);
    EXPECT_STREQ(ex.bd_type, "vmdk2");
    EXPECT_EQ(ex.size_type, (uint32_t)BLOCK_SIZE_EXTENSIBLE);
    // Sync succeeds, but SET_LENGTH is refused with -37, which also becomes the device's last
    // errno.
    EXPECT_EQ(bd_sync(d), 0);
    uint64_t length = fsize;
    EXPECT_EQ(bd_ioctl(d, BD_IOCTL_SET_LENGTH, &length, sizeof length), -37);
    EXPECT_EQ(bd_get_last_errno(d), -37);

    write_through(d, data, 0, 100000);
    char byte;
    EXPECT_EQ(bd_pread(d, &byte, 1, 0), 0); // nothing can be read back
    EXPECT_EQ(bd_close(d), 0);

    // A finished image starts with "KDMV", while one closed before all fsize bytes were written
    // starts with "kdmv" (see SuspendAndResume).
    EXPECT_EQ(read_all(path).substr(0, 4), "KDMV");
    EXPECT_EQ(qemu_check(path), 0);
    const std::string raw = dir.file("out.raw");
    test_util::write_all(raw, data);
    EXPECT_EQ(qemu_compare(path, raw), 0);
}

TEST(BdVmdk2, SuspendAndResume) {
    temp_dir dir;
    const std::string path = dir.file("r.vmdk");
    const uint64_t fsize = 1024 * 1024;
    const std::string dev = path + "?fsize=1M";
    std::string data = random_data(fsize, 2);
    verr_info err{};
    bd_dev *d = bd_open2(dev.c_str(), OPEN_WRITE, &err);
    ASSERT_NE(d, nullptr) << verr_info_str(&err);
    // Only the first 100 KiB are written, in 4 KiB pieces, before the close, which leaves the
    // image unfinished.
    write_through(d, data.substr(0, 100 * 1024), 0, 4096);
    ASSERT_EQ(bd_close(d), 0);
    EXPECT_EQ(read_all(path).substr(0, 4), "kdmv");

    d = bd_open2(dev.c_str(), OPEN_WRITE, &err);
    ASSERT_NE(d, nullptr) << verr_info_str(&err);
    // Writing resumes at 65536, below the 102400 bytes written earlier, so the range from 65536 to
    // 102400 is written again with the same bytes.
    EXPECT_EQ(bd_size(d), 65536); // where the data goes on
    write_through(d, data, 65536, 65536);
    ASSERT_EQ(bd_close(d), 0);

    const std::string raw = dir.file("r.raw");
    test_util::write_all(raw, data);
    EXPECT_EQ(qemu_compare(path, raw), 0);

    // Complete: a fixed-size device that takes no more data and leaves the file alone.
    std::string before = read_all(path);
    d = bd_open2(dev.c_str(), OPEN_WRITE, &err);
    ASSERT_NE(d, nullptr) << verr_info_str(&err);
    // A completed image reopens as BD_KIND_DISK with size fsize, unlike the BD_KIND_FILE it had
    // while being written.
    EXPECT_EQ(d->kind, (uint32_t)BD_KIND_DISK);
    EXPECT_EQ(bd_size(d), (int64_t)fsize);
    log_capture logs;
    EXPECT_EQ(bd_pwrite(d, data.data(), 512, 0), -1);
    EXPECT_EQ(bd_close(d), 0);
    EXPECT_TRUE(read_all(path) == before);

    // Another size does not match the image.
    EXPECT_EQ(bd_open2((path + "?fsize=2M").c_str(), OPEN_WRITE, &err), nullptr);
    EXPECT_STREQ(verr_info_str(&err), "n_fize=2097152 != o_fize=1048576");
}

TEST(BdVmdk2, Failures) {
    temp_dir dir;
    const std::string path = dir.file("f.vmdk");
    verr_info err{};
    // Without fsize, the create open fails with -113.
    EXPECT_EQ(bd_open2(path.c_str(), OPEN_WRITE, &err), nullptr);
    EXPECT_EQ(err.code, -113);
    EXPECT_STREQ(verr_info_str(&err), "Only supports read-only");

    bd_dev *d = bd_open2((path + "?fsize=1M").c_str(), OPEN_WRITE, &err);
    ASSERT_NE(d, nullptr) << verr_info_str(&err);
    std::string block(8192, 'z');
    // The first write at 8192 is accepted and moves w_offset to 16384, its end; a write at 0 is
    // then below that offset.
    ASSERT_EQ(bd_pwrite(d, block.data(), 8192, 8192), 8192);
    log_capture logs;
    EXPECT_EQ(bd_pwrite(d, block.data(), 512, 0), -1);
    // The refusal sets last errno -2 and its message, and the log records pos against w_offset.
    EXPECT_EQ(bd_get_last_errno(d), -2);
    EXPECT_STREQ(bd_get_last_error_str(d), "Only supports tail write data");
    EXPECT_TRUE(logs.has_text("pos=0 < w_offset=16384\n"));
    EXPECT_EQ(bd_close(d), 0);
}

// ---- the adapter over a table of the test's own: a growing memory device ----

struct mem_dev {
    // The stored bytes; mem_pwrite grows them as needed.
    std::string data;
    // The size mem_size reports, set at construction and left unchanged when data grows or
    // shrinks.
    uint64_t size;
    // Set by mem_close so tests can see that the adapter called it.
    bool closed = false;
};
// Set in the fixture's SetUp; mem_open returns it as the handle, since the table's open has no
// other way to reach the fixture.
mem_dev *g_mem;
// The value mem_sync returns, set by Ioctls before each sync.
int32_t g_sync_result;

// A user value of 0 is refused with -10 and "refused"; any other value returns g_mem as the
// handle.
void *mem_open(const char *str, uint32_t flags, uintptr_t user, verr_info *errp, const char *) {
    if (user == 0) {
        VERR_SET(errp, -10, "refused");
        return nullptr;
    }
    return g_mem;
}
int32_t mem_close(void *h) {
    static_cast<mem_dev *>(h)->closed = true;
    // A distinctive value, so the test can see that comm_plugin_close passes on close's result.
    return 7;
}
int32_t mem_info(void *h, char *text, uint32_t size) {
    // Writes "bytes=N"; the adapter appends this after ";info=" in the DEV_INFO text.
    snprintf(text, size, "bytes=%zu", static_cast<mem_dev *>(h)->data.size());
    return 0;
}
uint64_t mem_size(void *h) {
    return static_cast<mem_dev *>(h)->size;
}
uint32_t mem_sector(void *) {
    return 4096;
}
int64_t mem_pread(void *h, void *buf, size_t len, uint64_t off) {
    auto *m = static_cast<mem_dev *>(h);
    // Fails with -5 when the range runs past the stored bytes, which can be fewer than size.
    if (off + len > m->data.size()) return -5;
    memcpy(buf, m->data.data() + off, len);
    return (int64_t)len;
}
int64_t mem_pwrite(void *h, const void *buf, size_t len, uint64_t off) {
    auto *m = static_cast<mem_dev *>(h);
    // Grows data to cover off+len, so a write is never short here; any cut comes from the adapter.
    if (m->data.size() < off + len) m->data.resize(off + len);
    memcpy(m->data.data() + off, buf, len);
    return (int64_t)len;
}
int32_t mem_sync(void *) {
    return g_sync_result;
}

// The adapter reports this name as bd_type in the DEV_INFO text.
bdrv g_mem_drv{.type = 99, .name = "memtab"};

// With with_optional false, info and sync are null, so Ioctls can check the adapter's fallbacks;
// dev_kind is null in both cases.
comm_plugin_ops mem_ops(bool with_optional) {
    return comm_plugin_ops{
        .kind = COMM_PLUGIN_KIND_OPS,
        .drv = &g_mem_drv,
        .open = mem_open,
        .close = mem_close,
        .info = with_optional ? mem_info : nullptr,
        .size = mem_size,
        .sector_size = mem_sector,
        .dev_kind = nullptr,
        .pread = mem_pread,
        .pwrite = mem_pwrite,
        .sync = with_optional ? mem_sync : nullptr,
    };
}

class CommPlugin : public ::testing::Test {
  protected:
    mem_dev mem{std::string(10000, 'a'), 10000};
    bd_dev dev{};
    void SetUp() override { g_mem = &mem; }
    comm_plugin *open(const comm_plugin_ops *ops, uintptr_t user = 1) {
        // The fixture's dev is passed in, and the adapter fills its size, its sector size and
        // errp.
        bdrv_open_args args{user, OS_O_RW, 0, &dev, const_cast<comm_plugin_ops *>(ops), "x"};
        return static_cast<comm_plugin *>(comm_plugin_open("memtab://x", &args));
    }
};

TEST_F(CommPlugin, OpenSetsTheHandle) {
    comm_plugin_ops ops = mem_ops(false);
    // User 0 is refused, and the table's error ends up in dev.errp.
    EXPECT_EQ(open(&ops, 0), nullptr);
    EXPECT_EQ(dev.errp.code, -10);
    EXPECT_STREQ(dev.errp.msg, "refused");

    comm_plugin *p = open(&ops);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->kind, (uint32_t)BD_KIND_BDEV); // no kind function: fixed size
    // At open, the adapter copies the table's size and sector size into dev.
    EXPECT_EQ(dev.size, 10000u);
    EXPECT_EQ(dev.sector_size, 4096u);
    EXPECT_EQ(comm_plugin_size(&dev, p), 10000);
    EXPECT_EQ(comm_plugin_close(p), 7);
    EXPECT_TRUE(mem.closed);
}

TEST_F(CommPlugin, ReadsAndWritesStayInside) {
    comm_plugin_ops ops = mem_ops(false);
    comm_plugin *p = open(&ops);
    ASSERT_NE(p, nullptr);
    char buf[300];
    EXPECT_EQ(comm_plugin_read(&dev, p, 9900, buf, sizeof buf), 100); // cut at the end
    // A read starting exactly at the end returns 0 bytes.
    EXPECT_EQ(comm_plugin_read(&dev, p, 10000, buf, sizeof buf), 0);
    EXPECT_EQ(comm_plugin_write(&dev, p, 9950, "0123456789", 10), 10);
    EXPECT_EQ(mem.data.substr(9950, 10), "0123456789");
    // Writing 10 bytes at 9995 would end at 10005, so it is cut to 5 bytes and the data stays
    // 10000 bytes long.
    EXPECT_EQ(comm_plugin_write(&dev, p, 9995, "0123456789", 10), 5); // cut at the end
    EXPECT_EQ(mem.data.size(), 10000u);
    EXPECT_EQ(comm_plugin_write(&dev, p, 10000, "x", 1), 0);
    log_capture logs;
    // A write starting past the end also returns 0, but unlike a write at the end it logs roffset
    // against fsize.
    EXPECT_EQ(comm_plugin_write(&dev, p, 10001, "x", 1), 0);
    EXPECT_TRUE(logs.has_text("roffset=10001 > fsize=10000\n"));
    // A failing table read is a failed read.
    mem.data.resize(5000);
    // The data is shrunk to 5000 bytes while size stays 10000, so the adapter passes offset 6000
    // on, and mem_pread's -5 comes back as -1.
    EXPECT_EQ(comm_plugin_read(&dev, p, 6000, buf, 10), -1);
    comm_plugin_close(p);
}

TEST_F(CommPlugin, Ioctls) {
    comm_plugin_ops bare = mem_ops(false);
    comm_plugin *p = open(&bare);
    ASSERT_NE(p, nullptr);
    // With no sync function in the table, SYNC returns -37.
    EXPECT_EQ(comm_plugin_ioctl(&dev, p, BD_IOCTL_SYNC, nullptr, 0), -37);
    uint32_t method = 5;
    // method is preset to 5 to show that GET_ZMETHOD overwrites it with 0.
    EXPECT_EQ(comm_plugin_ioctl(&dev, p, BD_IOCTL_GET_ZMETHOD, &method, sizeof method), 0);
    EXPECT_EQ(method, 0u);
    bd_dev_info info{};
    ASSERT_EQ(comm_plugin_ioctl(&dev, p, BD_IOCTL_DEV_INFO, &info, sizeof info), 0);
    EXPECT_EQ(info.kind, (uint32_t)BD_KIND_BDEV);
    // With no info function, the text holds only bd_type.
    EXPECT_STREQ(info.text, "bd_type=memtab");
    // Each of these codes is rejected with -37 and sets "Not supported." in dev.errp.
    for (uint32_t code : {7u, 9u, 12u, 40u}) {
        EXPECT_EQ(comm_plugin_ioctl(&dev, p, code, nullptr, 0), -37) << code;
        EXPECT_STREQ(dev.errp.msg, "Not supported.");
    }
    comm_plugin_close(p);

    comm_plugin_ops full = mem_ops(true);
    p = open(&full);
    ASSERT_NE(p, nullptr);
    g_sync_result = 0;
    EXPECT_EQ(comm_plugin_ioctl(&dev, p, BD_IOCTL_SYNC, nullptr, 0), 0);
    g_sync_result = -4;
    // A nonzero sync result is reported as -1, not passed through as -4.
    EXPECT_EQ(comm_plugin_ioctl(&dev, p, BD_IOCTL_SYNC, nullptr, 0), -1);
    ASSERT_EQ(comm_plugin_ioctl(&dev, p, BD_IOCTL_DEV_INFO, &info, sizeof info), 0);
    // With an info function, the text adds ";info=" followed by that function's output.
    EXPECT_STREQ(info.text, "bd_type=memtab;info=bytes=10000");
    comm_plugin_close(p);
}

} // namespace
