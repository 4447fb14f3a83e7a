// Reads and writes through the block layer on a disk-like device: head, middle and tail
// pieces against a plain byte-array model, the number of driver calls, volume windows,
// read-only handles and the position of -1 requests.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "libblock/bd_dev.h"
#include "libblock/block.h"
#include "libblock/test_disk.h"

namespace {

struct handle {
    bd_dev *d = nullptr;
    verr_info err{};
    explicit handle(const std::string &s, uint32_t flags = OS_O_RW | OS_O_BDEV) {
        d = bd_open2(s.c_str(), flags, &err);
    }
    ~handle() {
        if (d) bd_close(d);
    }
};

// The pieces the layer must ask for, computed from the request alone.
std::vector<test_disk::call> expected_reads(uint64_t abs, uint32_t len, uint32_t s) {
    // Splits the byte range starting at abs into at most three driver calls: the whole sector
    // holding a misaligned head, one call covering every full sector after it, and a whole sector
    // for any tail. Example with abs=700, len=1000, s=512: head=188, so 512 bytes are read at 512
    // and 324 of them are used, leaving 676; then 512 at 1024, leaving 164; then a tail of 512 at
    // 1536.
    std::vector<test_disk::call> v;
    uint64_t head = abs % s, at = abs - head;
    uint32_t rem = len;
    if (head) {
        v.push_back({'r', (int64_t)at, s});
        // The head sector can hold the whole request. With abs=10 and len=100, n=100 and rem
        // becomes 0, so only one call is expected, as the edge-case test checks.
        uint32_t n = std::min<uint64_t>(s - head, rem);
        rem -= n;
        at += s;
    }
    if (rem >= s) {
        // The middle is rounded down to whole sectors so that `at` stays aligned for the tail.
        uint32_t m = rem - rem % s;
        v.push_back({'r', (int64_t)at, m});
        rem -= m;
        at += m;
    }
    // The tail is always read as a full sector, even when only rem bytes of it are wanted.
    if (rem) v.push_back({'r', (int64_t)at, s});
    return v;
}

TEST(BdIo, ReadPiecesMatchModelAcrossSectorSizes) {
    // The fixed seed makes every failing offset and length reproducible from the printed values.
    std::mt19937_64 rng(12);
    for (uint32_t s : {512u, 1024u, 2048u, 4096u}) {
        const size_t size = 64 * 4096;
        test_disk::reset(size, s);
        // The copy is taken before the handle is opened, and reads never change the disk, so it
        // serves as the model for every iteration.
        const std::vector<uint8_t> model = test_disk::st().data;
        handle h("testdisk://d?sector_size=" + std::to_string(s));
        ASSERT_NE(h.d, nullptr) << verr_info_str(&h.err);
        ASSERT_EQ(h.d->sector_size, s);
        for (int i = 0; i < 300; i++) {
            uint64_t off = rng() % size;
            // Requests span up to about four sectors and never pass the end of the disk. len may
            // be 0; then no driver call is expected.
            uint32_t len = static_cast<uint32_t>(rng() % std::min<uint64_t>(3 * s + 7, size - off));
            if (i < 4) { // the corners: aligned, one byte, a whole middle, head plus tail
                // Traced for s=512 when i=3: off=256 and len=515, so 512 bytes are read at 0 (256
                // used), then the remaining 259 come from a 512-byte read at 512.
                off = (i == 0) ? 0 : (i == 1 ? s - 1 : (i == 2 ? s : s / 2));
                len = (i == 0) ? s : (i == 1 ? 1 : (i == 2 ? 2 * s : s + 3));
            }
            // The extra 0xEE byte sits just past the request, so copying a full head or tail
            // sector into the caller's buffer would be caught.
            std::vector<uint8_t> buf(len + 1, 0xEE);
            test_disk::st().calls.clear();
            ASSERT_EQ(bd_pread(h.d, buf.data(), len, (int64_t)off), (int32_t)len);
            EXPECT_EQ(0, memcmp(buf.data(), model.data() + off, len)) << s << " " << off;
            EXPECT_EQ(buf[len], 0xEE) << "wrote past the caller's buffer";
            auto exp = len ? expected_reads(off, len, s) : std::vector<test_disk::call>{};
            auto &got = test_disk::st().calls;
            ASSERT_EQ(got.size(), exp.size()) << s << " " << off << " " << len;
            // However long the request, a read never needs more than a head, a middle and a tail.
            EXPECT_LE(got.size(), 3u);
            for (size_t k = 0; k < exp.size(); k++) {
                EXPECT_EQ(got[k].op, 'r');
                EXPECT_EQ(got[k].off, exp[k].off);
                EXPECT_EQ(got[k].len, exp[k].len);
            }
        }
    }
}

TEST(BdIo, EdgeCasesOfTheLayer) {
    test_disk::reset(8192, 512);
    handle h("testdisk://d?sector_size=512");
    ASSERT_NE(h.d, nullptr);
    char buf[1024];
    auto &calls = test_disk::st().calls;
    calls.clear();
    // Bytes 10 to 109 lie inside sector 0, so one 512-byte head read at 0 serves the request.
    ASSERT_EQ(bd_pread(h.d, buf, 100, 10), 100);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].off, 0);
    EXPECT_EQ(calls[0].len, 512u);
    EXPECT_EQ(0, memcmp(buf, test_disk::st().data.data() + 10, 100));
    calls.clear();
    // The request is aligned at both ends, so it is one middle call with no head or tail.
    ASSERT_EQ(bd_pread(h.d, buf, 1024, 512), 1024);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].off, 512);
    EXPECT_EQ(calls[0].len, 1024u);
    calls.clear();
    buf[0] = 'x';
    // Byte 1023 is the last byte of sector 1. A one-byte write therefore reads that sector at 512,
    // patches it and writes the whole 512 bytes back, in that order.
    ASSERT_EQ(bd_pwrite(h.d, buf, 1, 1023), 1);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, 'r');
    EXPECT_EQ(calls[0].off, 512);
    EXPECT_EQ(calls[1].op, 'w');
    EXPECT_EQ(calls[1].off, 512);
    EXPECT_EQ(calls[1].len, 512u);
    EXPECT_EQ(test_disk::st().data[1023], 'x');
}

TEST(BdIo, WritesChangeOnlyTheirRangeWithAtMostFiveCalls) {
    std::mt19937_64 rng(34);
    // The random writes are checked against both small and large sectors.
    for (uint32_t s : {512u, 4096u}) {
        const size_t size = 32 * 4096;
        test_disk::reset(size, s);
        // The model gets each write applied by hand. Comparing the whole disk against it proves
        // that bytes outside the written range are untouched.
        std::vector<uint8_t> model = test_disk::st().data;
        handle h("testdisk://d?sector_size=" + std::to_string(s));
        ASSERT_NE(h.d, nullptr);
        for (int i = 0; i < 200; i++) {
            uint64_t off = rng() % size;
            uint32_t len = static_cast<uint32_t>(rng() % std::min<uint64_t>(3 * s + 5, size - off));
            std::vector<uint8_t> buf(len);
            for (auto &b : buf)
                b = static_cast<uint8_t>(rng());
            test_disk::st().calls.clear();
            ASSERT_EQ(bd_pwrite(h.d, buf.data(), len, (int64_t)off), (int32_t)len);
            // Five is the worst case: a head read and write, one middle write, then a tail read
            // and write.
            EXPECT_LE(test_disk::st().calls.size(), 5u);
            std::copy(buf.begin(), buf.end(), model.begin() + (ptrdiff_t)off);
            ASSERT_EQ(test_disk::st().data, model) << s << " " << off << " " << len;
        }
    }
}

TEST(BdIo, ShortAndFailingPiecesReportTheirPlace) {
    // fail_after and short_after choose which driver call, counted from zero, fails outright or
    // returns short. The rows put -1 where that fault is not wanted. The expected texts show a
    // short piece returning half of what was asked, for example exp=1024 got=512.
    struct row {
        bool write;
        int64_t off;
        uint32_t len;
        int fail_after, short_after;
        const char *text;
    } rows[] = {
        {false, 10, 100, -1, 0, "head read failed: offset=0 exp=512 got=256"},
        {false, 512, 1024, -1, 0, "middle read failed: offset=512 exp=1024 got=512"},
        {false, 10, 1000, -1, 1, "tail read failed: offset=512 exp=512 got=256"},
        {true, 10, 100, -1, 0, "head r-m-w read failed: offset=0 exp=512 got=256"},
        {true, 10, 100, -1, 1, "head r-m-w write failed: offset=0 exp=512 got=256"},
        {true, 0, 1024, -1, 0, "middle write failed: offset=0 exp=1024 got=512"},
        {true, 0, 600, -1, 1, "tail r-m-w read failed: offset=512 exp=512 got=256"},
        {true, 0, 600, -1, 2, "tail r-m-w write failed: offset=512 exp=512 got=256"},
        {false, 10, 100, 0, -1, "test disk failure"},
    };
    // Each row gets a fresh disk and handle, so fault counters and error text never carry over
    // between rows.
    for (const row &r : rows) {
        test_disk::reset(8192, 512);
        handle h("testdisk://d?sector_size=512");
        ASSERT_NE(h.d, nullptr);
        test_disk::st().fail_after = r.fail_after;
        test_disk::st().short_after = r.short_after;
        std::vector<uint8_t> buf(r.len, 1);
        int32_t got = r.write ? bd_pwrite(h.d, buf.data(), r.len, r.off)
                              : bd_pread(h.d, buf.data(), r.len, r.off);
        EXPECT_EQ(got, -1) << r.text;
        EXPECT_STREQ(bd_get_last_error_str(h.d), r.text);
        // A piece that came back short is an I/O error on reading, no room on writing.
        const bool read_piece = std::string(r.text).find("read failed") != std::string::npos;
        const verr short_code = read_piece ? VERR_DEV_IO_ERROR : VERR_DISK_FULL;
        // An outright driver failure is expected as -35 in place of the short-piece codes.
        EXPECT_EQ(bd_get_last_errno(h.d), r.fail_after == 0 ? -35 : short_code) << r.text;
    }
}

TEST(BdIo, VolumeWindowTranslatesAndBounds) {
    // The disk is 2 MiB. A sector_offset of 2048 at 512 bytes per sector starts the window at 1
    // MiB and leaves 1 MiB for the volume.
    test_disk::reset(1 << 21, 512);
    // A window from sector 2048 (byte 1 MiB) to the end of the disk.
    handle h("testdisk://d?sector_size=512&sector_offset=2048");
    ASSERT_NE(h.d, nullptr) << verr_info_str(&h.err);
    EXPECT_EQ(h.d->vol_start, 1u << 20);
    EXPECT_EQ(bd_size(h.d), 1 << 20);
    char buf[600];
    test_disk::st().calls.clear();
    ASSERT_EQ(bd_pread(h.d, buf, 512, 0), 512);
    // Volume offset 0 reaches the driver as device offset 1 MiB.
    EXPECT_EQ(test_disk::st().calls.at(0).off, 1 << 20);
    EXPECT_EQ(0, memcmp(buf, test_disk::st().data.data() + (1 << 20), 512));
    // Nothing past the window's end, even when the end is reached in the middle.
    EXPECT_EQ(bd_pread(h.d, buf, 600, (1 << 20) - 512), -1);
    EXPECT_EQ(bd_get_last_errno(h.d), BD_ERR_INVALID_PARAM);
    EXPECT_EQ(bd_pwrite(h.d, buf, 1, 1 << 20), -1);
    // Adding the window start to INT64_MAX must not wrap into a valid offset. A zero-length
    // request exactly at the end succeeds with 0.
    EXPECT_EQ(bd_pread(h.d, buf, 1, INT64_MAX), -1);
    EXPECT_EQ(bd_pread(h.d, buf, 0, 1 << 20), 0);
    bd_volume v;
    ASSERT_EQ(bd_get_volume(h.d, &v), 0);
    EXPECT_EQ(v.start, 1u << 20);
    EXPECT_EQ(v.size, 1u << 20);
    // Device length changes and packed extents are in device terms: refused in a window.
    uint64_t len = 4096;
    EXPECT_EQ(bd_ioctl(h.d, BD_IOCTL_SET_LENGTH, &len, sizeof len), -1);
    // The refused length change leaves the underlying disk at its full 2 MiB.
    EXPECT_EQ(test_disk::st().data.size(), 1u << 21);
}

TEST(BdIo, SectorOffsetAtOrPastTheEndFails) {
    // 8192 bytes at 512 per sector is 16 sectors. The values tried are exactly at the end, one
    // past it, negative, and far too large, and each gets the same error code and message.
    test_disk::reset(8192, 512);
    for (const char *q : {"16", "17", "-1", "99999999999999999"}) {
        verr_info err{};
        bd_dev *d =
            bd_open2((std::string("testdisk://d?sector_size=512&sector_offset=") + q).c_str(),
                     OS_O_RO | OS_O_BDEV, &err);
        EXPECT_EQ(d, nullptr) << q;
        if (d) bd_close(d);
        EXPECT_EQ(err.code, BD_ERR_INVALID_PARAM) << q;
        EXPECT_NE(std::string(err.msg).find("exceeds device size (16 sectors)"), std::string::npos)
            << err.msg;
    }
    // An offset of 0 is accepted and the volume then covers the whole disk.
    handle whole("testdisk://d?sector_offset=0", OS_O_RO | OS_O_BDEV);
    ASSERT_NE(whole.d, nullptr);
    EXPECT_EQ(bd_size(whole.d), 8192);
}

TEST(BdIo, ReadOnlyHandleRefusesWritesAndTheFlagsQueryCannotWiden) {
    test_disk::reset(4096, 512);
    // A read-only caller stays read-only even when the query asks for rw or creat. The flags
    // recorded by the driver at open carry no write or create bit.
    for (const char *s : {"testdisk://d", "testdisk://d?flags=rw", "testdisk://d?flags=rw,creat"}) {
        handle h(s, OS_O_RO | OS_O_BDEV);
        ASSERT_NE(h.d, nullptr) << s;
        EXPECT_EQ(test_disk::st().opened_flags & (OS_O_RW | OS_O_WO | OS_O_CREAT), 0u) << s;
        char buf[512] = {1};
        test_disk::st().calls.clear();
        EXPECT_EQ(bd_pwrite(h.d, buf, 512, 0), -1);
        EXPECT_EQ(bd_get_last_errno(h.d), BD_ERR_ACCESS_DENIED);
        EXPECT_EQ(bd_pwrite_imp(h.d, buf, 512, 0), -1);
        uint64_t len = 0;
        EXPECT_EQ(bd_ftruncate(h.d, len), -1);
        EXPECT_EQ(bd_get_last_errno(h.d), BD_ERR_ACCESS_DENIED);
        // Writes and truncation are refused before any driver call, so none is logged and the disk
        // keeps its size.
        EXPECT_TRUE(test_disk::st().calls.empty());
        EXPECT_EQ(test_disk::st().data.size(), 4096u);
    }
    // Flags that add no access pass through; a read-write caller may repeat its own access.
    handle rw("testdisk://d?flags=rw,direct", OS_O_RW | OS_O_BDEV);
    ASSERT_NE(rw.d, nullptr);
    // Here direct reaches the driver along with the caller's own rw.
    EXPECT_EQ(test_disk::st().opened_flags & (OS_O_RW | OS_O_DIRECT), OS_O_RW | OS_O_DIRECT);
}

TEST(BdIo, CurrentPositionIsResolvedBeforeSectorArithmetic) {
    // A seekable disk-like device: -1 means the driver's position.
    test_disk::reset(8192, 512, BD_KIND_DISK, true);
    handle h("testdisk://d?sector_size=512");
    ASSERT_NE(h.d, nullptr);
    ASSERT_EQ(bd_set_offset(h.d, 1000), 0);
    EXPECT_EQ(test_disk::st().pos, 1000u);
    char buf[100];
    test_disk::st().calls.clear();
    ASSERT_EQ(bd_pread(h.d, buf, 100, -1), 100);
    EXPECT_EQ(0, memcmp(buf, test_disk::st().data.data() + 1000, 100));
    // The position 1000 is resolved first. Bytes 1000 to 1099 lie in sector 1, so the single head
    // read starts at 512.
    EXPECT_EQ(test_disk::st().calls.at(0).off, 512);
    EXPECT_EQ(test_disk::st().pos, 1100u) << "the position moves past what was read";
    EXPECT_EQ(bd_tell(h.d), 1100);
    memset(buf, 'z', sizeof buf);
    std::vector<uint8_t> before = test_disk::st().data;
    // A current-position write of 10 bytes lands at 1100. The whole disk is compared, so nothing
    // else changed, and the position then moves to 1110.
    ASSERT_EQ(bd_write_cur(h.d, buf, 10), 10);
    std::fill(before.begin() + 1100, before.begin() + 1110, 'z');
    EXPECT_EQ(test_disk::st().data, before);
    EXPECT_EQ(test_disk::st().pos, 1110u);
}

TEST(BdIo, NonSeekableCurrentPositionUsesTheHandleOffset) {
    // A non-seekable file-kind device has its position kept in the handle, which the seek calls
    // move.
    test_disk::reset(8192, 512, BD_KIND_FILE, false);
    handle h("testdisk://d");
    ASSERT_NE(h.d, nullptr);
    ASSERT_EQ(bd_seek2(h.d, 300, 0), 300);
    char buf[50];
    ASSERT_EQ(bd_read_cur(h.d, buf, 50), 50);
    EXPECT_EQ(0, memcmp(buf, test_disk::st().data.data() + 300, 50));
    EXPECT_EQ(bd_tell(h.d), 350);
    // Whence 1 is relative to the position (350 - 50 = 300) and whence 2 to the end. Seeking past
    // the end, below zero, or with whence 3 is refused.
    EXPECT_EQ(bd_seek2(h.d, -50, 1), 300);
    EXPECT_EQ(bd_seek2(h.d, 0, 2), 8192);
    EXPECT_EQ(bd_seek2(h.d, 1, 2), -1);
    EXPECT_EQ(bd_seek2(h.d, -1, 0), -1);
    EXPECT_EQ(bd_seek2(h.d, 0, 3), -1);
    EXPECT_EQ(bd_set_offset(h.d, -1), -1);
    EXPECT_EQ(bd_get_last_errno(h.d), BD_ERR_INVALID_PARAM);
}

TEST(BdIo, ReadBufGoesSectorBySector) {
    test_disk::reset(16384, 4096, BD_KIND_FILE);
    handle h("testdisk://d?sector_size=4096", OS_O_RO | OS_O_BDEV);
    ASSERT_NE(h.d, nullptr);
    std::vector<uint8_t> buf(5000);
    test_disk::st().calls.clear();
    // With 4096-byte sectors, bytes 100 to 5099 span sectors 0 and 1, so there are exactly two
    // driver calls and the second is at 4096.
    ASSERT_EQ(bd_pread_buf(h.d, buf.data(), 5000, 100), 5000);
    EXPECT_EQ(0, memcmp(buf.data(), test_disk::st().data.data() + 100, 5000));
    ASSERT_EQ(test_disk::st().calls.size(), 2u);
    EXPECT_EQ(test_disk::st().calls[1].off, 4096);
    // Unlike bd_pread, this path does not accept -1 as the current position.
    EXPECT_EQ(bd_pread_buf(h.d, buf.data(), 10, -1), -1);
    EXPECT_EQ(bd_get_last_errno(h.d), BD_ERR_INVALID_PARAM);
    // Reading past the end of the data fails rather than inventing bytes.
    EXPECT_EQ(bd_pread_buf(h.d, buf.data(), 5000, 16000), -1);
}

} // namespace

namespace {

TEST(BdIo, SectorSizeZeroReadsAs512) {
    // A disk reporting sector size 0 is seen as 512 by all three queries below.
    test_disk::reset(8192, 0);
    handle h("testdisk://d", OS_O_RO | OS_O_BDEV);
    ASSERT_NE(h.d, nullptr) << verr_info_str(&h.err);
    EXPECT_EQ(bd_get_sector_size(h.d), 512);
    EXPECT_EQ(h.d->sector_size, 512u);
    bd_dev_info_ex x{};
    ASSERT_EQ(bd_get_dev_info_ex(h.d, &x), 0);
    EXPECT_EQ(x.sector_size, 512u);
}

// A driver of the kernel-memory type: such devices take no cipher.
int kmem_probe(const char *s, uint32_t, void *) {
    return strncmp(s, "kmemtest://", 11) ? 1 : 0;
}

TEST(BdIo, KernelMemoryDisksRefuseEncryption) {
    test_disk::reset(4096);
    // The driver is a copy of the test disk's driver with a changed type and name. It is static so
    // the address handed to bd_add_plugin_drv stays valid after the test returns, and the flag
    // keeps a repeated run from registering it twice.
    static bdrv kmem = *test_disk::drv();
    kmem.type = BDRV_TYPE_KMEM;
    kmem.name = "kmemtest";
    kmem.bdrv_probe = kmem_probe;
    static bool added = false;
    if (!added) bd_add_plugin_drv(&kmem);
    added = true;
    verr_info err{};
    std::string key(64, '1');
    // Giving alg and key makes this an encrypted open, which this driver type refuses with a fixed
    // message. The same scheme without them opens normally.
    EXPECT_EQ(bd_open2(("kmemtest://m?alg=aes&key=" + key).c_str(), OS_O_RO, &err), nullptr);
    EXPECT_STREQ(err.msg, "KMEM_DISK Unsupported encryption");
    EXPECT_EQ(err.code, BD_ERR_INVALID_PARAM);
    handle plain("kmemtest://m", OS_O_RO);
    ASSERT_NE(plain.d, nullptr);
    EXPECT_EQ(bd_get_drv_type(plain.d), (int)BDRV_TYPE_KMEM);
}

} // namespace
