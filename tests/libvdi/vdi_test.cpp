// The VDI reader against images made by qemu-img and qemu-io (dynamic and static), compared
// with qemu-img's own raw conversion; crafted headers and maps; data beyond 4 GiB in a sparse
// file; the write path checked by qemu-img.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>

#include "common/test_util.h"
#include "libpal/os/os_file.h"
#include "libvdi/vdi.h"
#include "libvdi/vdi_ctx.h"
#include "libvdi/vdi_header.h"

namespace {

using test_util::read_all;
using test_util::run;
using test_util::shq;
using test_util::temp_dir;
using test_util::write_all;

constexpr uint32_t MIB = 1024 * 1024;

std::string random_data(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>(rng() & 0xFF);
    // Whole zero blocks, which a dynamic image leaves unallocated.
    for (size_t b = MIB; b + MIB <= n; b += 3 * MIB)
        std::fill(s.begin() + (long)b, s.begin() + (long)(b + MIB), 0);
    return s;
}

int sh(const std::string &cmd) {
    int st = -1;
    std::string out = run(cmd + " 2>&1", &st);
    EXPECT_EQ(st, 0) << cmd << "\n" << out;
    return st;
}

struct vdi_closer {
    void operator()(vdi_file *h) const { vdi_close(h); }
};
using vdi_ptr = std::unique_ptr<vdi_file, vdi_closer>;

vdi_ptr open_ro(const std::string &path, verr_info *err) {
    return vdi_ptr(vdi_open(path.c_str(), OS_O_RO, err));
}

// The whole virtual disk through the reader, in pieces of the given size.
std::string read_whole(vdi_file *h, size_t chunk) {
    std::string out(vdi_size(h), 0);
    EXPECT_EQ(vdi_seek(h, 0, 0), 0);
    for (size_t off = 0; off < out.size(); off += chunk) {
        size_t n = std::min(chunk, out.size() - off);
        EXPECT_EQ(vdi_read(h, out.data() + off, n), (int64_t)n) << "at " << off;
    }
    return out;
}

// The image opens and its whole disk reads as want.
void expect_reads_as(const std::string &img, const std::string &want) {
    verr_info err{};
    vdi_ptr h = open_ro(img, &err);
    ASSERT_TRUE(h) << verr_info_str(&err);
    EXPECT_TRUE(read_whole(h.get(), MIB) == want);
}

uint32_t get32(const std::string &img, size_t at) {
    return vdi_get_le32(reinterpret_cast<const uint8_t *>(img.data() + at));
}
void put32(std::string &img, size_t at, uint32_t v) {
    vdi_put_le32(reinterpret_cast<uint8_t *>(img.data() + at), v);
}

class VdiQemu : public ::testing::TestWithParam<bool> {};

// Raw data converted by qemu-img into a dynamic or static image reads back byte for byte,
// whatever the size and alignment of the reads; qemu-img's own raw conversion agrees.
TEST_P(VdiQemu, ConvertedImageReadsBack) {
    const bool is_static = GetParam();
    temp_dir dir;
    const std::string raw = dir.file("in.raw"), img = dir.file("d.vdi");
    const size_t size = 7 * MIB + 512 * 3; // the last block is partial
    const std::string data = random_data(size, is_static ? 7 : 8);
    write_all(raw, data);
    sh("qemu-img convert -f raw -O vdi " + std::string(is_static ? "-o static=on " : "") +
       shq(raw) + " " + shq(img));
    sh("qemu-img convert -f vdi -O raw " + shq(img) + " " + shq(dir.file("back.raw")));
    const std::string reference = read_all(dir.file("back.raw"));
    ASSERT_EQ(reference.size(), size);

    verr_info err{};
    vdi_ptr h = open_ro(img, &err);
    ASSERT_TRUE(h) << verr_info_str(&err);
    EXPECT_EQ(vdi_size(h.get()), size);
    for (size_t chunk : {(size_t)MIB, (size_t)4096, (size_t)1000003, (size_t)3 * MIB + 17})
        EXPECT_TRUE(read_whole(h.get(), chunk) == reference) << "chunk " << chunk;
    EXPECT_TRUE(reference == data);
}

INSTANTIATE_TEST_SUITE_P(DynamicAndStatic, VdiQemu, ::testing::Values(false, true));

// Patterns written by qemu-io into a fresh dynamic image: data where written, zeros in the
// unallocated blocks, and a read across an allocated and an unallocated block.
TEST(VdiReader, QemuIoPatterns) {
    temp_dir dir;
    const std::string img = dir.file("p.vdi");
    sh("qemu-img create -f vdi " + shq(img) + " 6M");
    sh("qemu-io -f vdi -c 'write -P 0xab 0 64k' -c 'write -P 0xcd 1044480 4096' "
       "-c 'write -P 0x5c 3145000 200000' -c 'write -P 0x11 6290000 1000' " +
       shq(img));
    sh("qemu-img convert -f vdi -O raw " + shq(img) + " " + shq(dir.file("p.raw")));
    const std::string reference = read_all(dir.file("p.raw"));
    verr_info err{};
    vdi_ptr h = open_ro(img, &err);
    ASSERT_TRUE(h) << verr_info_str(&err);
    EXPECT_TRUE(read_whole(h.get(), 65536) == reference);

    // Block 0 allocated, block 1 not: data then zeros.
    std::string buf(8192, 'x');
    ASSERT_EQ(vdi_seek(h.get(), MIB - 4096, 0), (int64_t)(MIB - 4096));
    ASSERT_EQ(vdi_read(h.get(), buf.data(), buf.size()), 8192);
    EXPECT_EQ(buf, std::string(4096, '\xcd') + std::string(4096, '\0'));
    ASSERT_EQ(vdi_seek(h.get(), 65536 - 100, 0), 65436);
    ASSERT_EQ(vdi_read(h.get(), buf.data(), 200), 200);
    EXPECT_EQ(buf.substr(0, 200), std::string(100, '\xab') + std::string(100, '\0'));
    // The position moved past what was read.
    EXPECT_EQ(vdi_seek(h.get(), 0, 1), 65636);
}

TEST(VdiReader, SeekAndTheDiskEnd) {
    temp_dir dir;
    const std::string img = dir.file("e.vdi");
    sh("qemu-img create -f vdi " + shq(img) + " 1536k");
    sh("qemu-io -f vdi -c 'write -P 0x77 1048576 524288' " + shq(img));
    verr_info err{};
    vdi_ptr h = open_ro(img, &err);
    ASSERT_TRUE(h) << verr_info_str(&err);
    const int64_t size = 1536 * 1024;
    EXPECT_EQ(vdi_seek(h.get(), -10, 2), size - 10);
    EXPECT_EQ(vdi_seek(h.get(), 0, 2), -1) << "at the end";
    EXPECT_EQ(vdi_seek(h.get(), -1, 0), -1);
    EXPECT_EQ(vdi_seek(h.get(), INT64_MAX, 1), -1);
    EXPECT_EQ(vdi_seek(h.get(), 0, 7), -1);
    EXPECT_EQ(vdi_seek(h.get(), 0, 1), size - 10) << "failed seeks keep the position";
    // Bytes beyond the disk read as zeros.
    std::string buf(100, 'x');
    ASSERT_EQ(vdi_read(h.get(), buf.data(), buf.size()), 100);
    EXPECT_EQ(buf, std::string(10, '\x77') + std::string(90, '\0'));
}

// A header patched in place of a qemu-made image.
struct patch {
    const char *what;
    size_t at;
    uint32_t value;
};

TEST(VdiReader, RefusedHeaders) {
    temp_dir dir;
    const std::string good = dir.file("g.vdi");
    sh("qemu-img create -f vdi " + shq(good) + " 4M");
    const std::string image = read_all(good);
    const patch cases[] = {
        {"signature", VDI_OFF_SIGNATURE, 0xBEDA1070},
        {"version 1.0", VDI_OFF_VERSION, 0x00010000},
        {"version 2.1", VDI_OFF_VERSION, 0x00020001},
        {"block extra data", VDI_OFF_BLOCK_EXTRA, 512},
        {"block size 0", VDI_OFF_BLOCK_SIZE, 0},
    };
    for (const patch &c : cases) {
        std::string img = image;
        put32(img, c.at, c.value);
        write_all(dir.file("bad.vdi"), img);
        verr_info err{};
        EXPECT_FALSE(open_ro(dir.file("bad.vdi"), &err)) << c.what;
        EXPECT_EQ(err.code, -147) << c.what;
    }
    for (size_t len : {(size_t)0, (size_t)100, (size_t)511}) {
        write_all(dir.file("short.vdi"), image.substr(0, len));
        verr_info err{};
        test_util::log_capture logs;
        EXPECT_FALSE(open_ro(dir.file("short.vdi"), &err)) << len;
        EXPECT_EQ(err.code, -147) << len;
        EXPECT_TRUE(logs.has_text("Unexpected header size or the magic number has lost its "
                                  "magic.\n"));
    }
    verr_info err{};
    test_util::log_capture logs;
    EXPECT_FALSE(open_ro(dir.file("missing.vdi"), &err));
    EXPECT_EQ(err.code, os_verr_get(ENOENT));
    EXPECT_TRUE(logs.any_contains("Error opening file.\n"));
}

// An image that needs another file is refused, naming why: a differencing image made from a
// qemu-img one (type 4, link and parent UUIDs set, blocks 4-7 left to the parent), which
// qemu-img refuses too, and each of its marks alone. qemu-img reads an undo or differencing
// type without UUIDs; the reader refuses every type but normal and fixed.
TEST(VdiReader, ImageThatNeedsAParentRefused) {
    temp_dir dir;
    const std::string raw = dir.file("d.raw"), img = dir.file("p.vdi");
    write_all(raw, random_data(8 * MIB, 11));
    sh("qemu-img convert -f raw -O vdi " + shq(raw) + " " + shq(img));
    const std::string image = read_all(img);
    ASSERT_EQ(get32(image, VDI_OFF_TYPE), (uint32_t)VDI_TYPE_NORMAL);
    const std::string uuid = "\x5a\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff";
    struct pcase {
        const char *what;
        uint32_t type;
        bool link, parent;
        const char *qemu; // what qemu-img says, when it refuses the image
        const char *why;
    } cases[] = {
        {"differencing", VDI_TYPE_DIFF, true, true, "non-NULL link UUID",
         "unsupported VDI image type 4 (differencing): only normal and fixed images are read"},
        {"undo type", VDI_TYPE_UNDO, false, false, nullptr,
         "unsupported VDI image type 3 (undo): only normal and fixed images are read"},
        {"differencing type", VDI_TYPE_DIFF, false, false, nullptr,
         "unsupported VDI image type 4 (differencing): only normal and fixed images are read"},
        {"unknown type", 9, false, false, nullptr,
         "unsupported VDI image type 9: only normal and fixed images are read"},
        {"link UUID", VDI_TYPE_NORMAL, true, false, "non-NULL link UUID",
         "unsupported VDI image: non-null link UUID (it needs a parent image)"},
        {"parent UUID", VDI_TYPE_FIXED, false, true, "non-NULL parent UUID",
         "unsupported VDI image: non-null parent UUID (it needs a parent image)"},
    };
    for (const pcase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string bad = image;
        put32(bad, VDI_OFF_TYPE, c.type);
        if (c.link) bad.replace(VDI_OFF_LINK_UUID, VDI_UUID_SIZE, uuid);
        if (c.parent) bad.replace(VDI_OFF_PARENT_UUID, VDI_UUID_SIZE, uuid);
        if (c.link && c.parent) {
            // The blocks a differencing image leaves to its parent are not allocated in it.
            const uint32_t map = get32(bad, VDI_OFF_BLOCKS);
            for (uint32_t b = 4; b < 8; b++)
                put32(bad, map + 4 * b, VDI_BLOCK_FREE);
        }
        write_all(img, bad);
        int st = 0;
        const std::string out = run("qemu-img info -f vdi " + shq(img) + " 2>&1", &st);
        if (c.qemu) {
            EXPECT_NE(st, 0);
            EXPECT_NE(out.find(c.qemu), std::string::npos) << out;
        }
        verr_info err{};
        test_util::log_capture logs;
        EXPECT_FALSE(open_ro(img, &err));
        EXPECT_EQ(err.code, -147);
        EXPECT_STREQ(err.msg, c.why);
        EXPECT_TRUE(logs.any_contains(c.why));
    }
    write_all(img, image);
    expect_reads_as(img, read_all(raw));
}

// A block mapped past the end of the file (the image cut short after qemu-img wrote it): a read
// of data the file does not hold fails, while the blocks the file holds read as before.
TEST(VdiReader, BlockPastTheFileEndFailsItsRead) {
    temp_dir dir;
    const std::string raw = dir.file("d.raw"), img = dir.file("c.vdi");
    std::string data = random_data(4 * MIB, 13);
    data.replace(MIB, MIB, std::string(MIB, 'y')); // every block allocated
    write_all(raw, data);
    sh("qemu-img convert -f raw -O vdi " + shq(raw) + " " + shq(img));
    const std::string image = read_all(img);
    ASSERT_EQ(get32(image, VDI_OFF_BLOCKS_ALLOCATED), 4u);
    const uint32_t map = get32(image, VDI_OFF_BLOCKS);
    // The block in the file's last place loses its second half, then all of it.
    uint32_t last = 0;
    for (uint32_t b = 0; b < 4; b++)
        if (get32(image, map + 4 * b) == 3) last = b;
    for (uint32_t cut : {MIB / 2, MIB}) {
        SCOPED_TRACE(cut);
        write_all(img, image.substr(0, image.size() - cut));
        verr_info err{};
        vdi_ptr h = open_ro(img, &err);
        ASSERT_TRUE(h) << verr_info_str(&err);
        std::string buf(MIB, 'x');
        for (uint32_t b = 0; b < 4; b++) {
            ASSERT_EQ(vdi_seek(h.get(), (int64_t)b * MIB, 0), (int64_t)b * MIB);
            if (b != last) {
                ASSERT_EQ(vdi_read(h.get(), buf.data(), MIB), (int64_t)MIB) << b;
                EXPECT_TRUE(buf == data.substr((size_t)b * MIB, MIB)) << b;
                continue;
            }
            err = verr_info{};
            EXPECT_EQ(vdi_read(h.get(), buf.data(), MIB), -1) << b;
            EXPECT_EQ(err.code, -147);
            EXPECT_NE(std::string(err.msg).find("lies past the end of the file"), std::string::npos)
                << err.msg;
        }
        // The part of the block the file still holds reads.
        if (cut < MIB) {
            ASSERT_EQ(vdi_seek(h.get(), (int64_t)last * MIB, 0), (int64_t)last * MIB);
            ASSERT_EQ(vdi_read(h.get(), buf.data(), MIB / 2), (int64_t)(MIB / 2));
            EXPECT_TRUE(buf.substr(0, MIB / 2) == data.substr((size_t)last * MIB, MIB / 2));
        }
    }
}

// A map larger than the disk needs is used only as far as the disk goes.
TEST(VdiReader, MapBoundedByTheDisk) {
    temp_dir dir;
    const std::string img = dir.file("m.vdi");
    sh("qemu-img create -f vdi " + shq(img) + " 3M");
    sh("qemu-io -f vdi -c 'write -P 0x21 0 3M' " + shq(img));
    std::string image = read_all(img);
    put32(image, VDI_OFF_BLOCKS_COUNT, 0xFFFFFFFF);
    write_all(img, image);
    verr_info err{};
    vdi_ptr h = open_ro(img, &err);
    ASSERT_TRUE(h) << verr_info_str(&err);
    EXPECT_EQ(h->entries, 3u);
    EXPECT_EQ(h->pages.size(), 1u);
    EXPECT_TRUE(read_whole(h.get(), MIB) == std::string(3 * MIB, '\x21'));
}

// A block count smaller than the disk needs would leave allocated data past the map unread (as
// zeros): the image is refused at open, as qemu-img refuses it.
TEST(VdiReader, ShortBlockCountRefused) {
    temp_dir dir;
    const std::string raw = dir.file("d.raw"), img = dir.file("s.vdi");
    write_all(raw, random_data(4 * MIB, 7).replace(MIB, MIB, std::string(MIB, 'x')));
    sh("qemu-img convert -f raw -O vdi " + shq(raw) + " " + shq(img));
    std::string image = read_all(img);
    ASSERT_EQ(get32(image, VDI_OFF_BLOCKS_COUNT), 4u);
    for (uint32_t count : {1u, 3u}) {
        SCOPED_TRACE(count);
        put32(image, VDI_OFF_BLOCKS_COUNT, count);
        write_all(img, image);
        int st = 0;
        std::string out = run("qemu-img info -f vdi " + shq(img) + " 2>&1", &st);
        EXPECT_NE(st, 0);
        EXPECT_NE(out.find("image bitmap has room for"), std::string::npos) << out;
        verr_info err{};
        test_util::log_capture logs;
        EXPECT_FALSE(open_ro(img, &err));
        EXPECT_EQ(err.code, -147);
        EXPECT_EQ(std::string(err.msg), "VDI disk size 4194304 needs 4 blocks of 1048576 bytes, "
                                        "the image bitmap has room for " +
                                            std::to_string(count));
        EXPECT_TRUE(logs.any_contains("the image bitmap has room for"));
    }
    // The count it needs reads every byte.
    put32(image, VDI_OFF_BLOCKS_COUNT, 4);
    write_all(img, image);
    expect_reads_as(img, read_all(raw));
}

// Map entries: a discarded block reads as zeros, an index past the allocated blocks fails the
// read that reaches it and no other.
TEST(VdiReader, MapEntriesChecked) {
    temp_dir dir;
    const std::string img = dir.file("x.vdi");
    sh("qemu-img create -f vdi " + shq(img) + " 3M");
    sh("qemu-io -f vdi -c 'write -P 0x31 0 3M' " + shq(img));
    std::string image = read_all(img);
    const uint32_t map = get32(image, VDI_OFF_BLOCKS);
    ASSERT_EQ(get32(image, VDI_OFF_BLOCKS_ALLOCATED), 3u);
    put32(image, map + 4, VDI_BLOCK_ZERO);
    put32(image, map + 8, 3);
    write_all(img, image);
    verr_info err{};
    vdi_ptr h = open_ro(img, &err);
    ASSERT_TRUE(h) << verr_info_str(&err);
    std::string buf(MIB, 'x');
    ASSERT_EQ(vdi_read(h.get(), buf.data(), MIB), (int64_t)MIB);
    EXPECT_EQ(buf, std::string(MIB, '\x31'));
    ASSERT_EQ(vdi_read(h.get(), buf.data(), MIB), (int64_t)MIB);
    EXPECT_EQ(buf, std::string(MIB, '\0'));
    EXPECT_EQ(vdi_read(h.get(), buf.data(), 10), -1);
    EXPECT_EQ(err.code, -147);
}

// A map page that cannot be read fails the request and is not kept: once the file is whole
// again the same read succeeds. A page that was read is not read again.
TEST(VdiReader, MapPagesReadOnceAndOnlyWhole) {
    temp_dir dir;
    const std::string img = dir.file("t.vdi");
    // 2000 blocks: two map pages.
    sh("qemu-img create -f vdi " + shq(img) + " 2000M");
    sh("qemu-io -f vdi -c 'write -P 0x41 0 4096' -c 'write -P 0x42 1500M 4096' " + shq(img));
    const std::string image = read_all(img);
    const uint32_t map = get32(image, VDI_OFF_BLOCKS);
    ASSERT_EQ(get32(image, VDI_OFF_BLOCKS_COUNT), 2000u);
    ASSERT_EQ(truncate(img.c_str(), map + VDI_PAGE_BYTES + 100), 0);

    verr_info err{};
    vdi_ptr h = open_ro(img, &err);
    ASSERT_TRUE(h) << verr_info_str(&err);
    char c = 'x';
    ASSERT_EQ(vdi_seek(h.get(), 1500ll * MIB, 0), 1500ll * MIB);
    EXPECT_EQ(vdi_read(h.get(), &c, 1), -1);
    EXPECT_NE(err.code, 0);
    EXPECT_FALSE(h->pages[1]);
    // Page 0 is whole and kept; its block's data was cut off with the file, so its read fails.
    ASSERT_EQ(vdi_seek(h.get(), 0, 0), 0);
    EXPECT_EQ(vdi_read(h.get(), &c, 1), -1);
    EXPECT_TRUE(h->pages[0]);

    write_all(img, image);
    ASSERT_EQ(vdi_seek(h.get(), 1500ll * MIB, 0), 1500ll * MIB);
    EXPECT_EQ(vdi_read(h.get(), &c, 1), 1);
    EXPECT_EQ(c, 0x42);
    // Changing the map on disk now changes nothing: the page is not read again.
    std::string changed = image;
    put32(changed, map + 1500 * 4, VDI_BLOCK_FREE);
    write_all(img, changed);
    ASSERT_EQ(vdi_seek(h.get(), 1500ll * MIB + 1, 0), 1500ll * MIB + 1);
    EXPECT_EQ(vdi_read(h.get(), &c, 1), 1);
    EXPECT_EQ(c, 0x42);
}

// A block whose data lies beyond 4 GiB in the file (a sparse copy of a qemu-made image with
// its block moved far out) is read from its true position.
TEST(VdiReader, DataBeyondFourGiB) {
    temp_dir dir;
    const std::string img = dir.file("far.vdi");
    sh("qemu-img create -f vdi " + shq(img) + " 4M");
    sh("qemu-io -f vdi -c 'write -P 0x61 1M 1M' " + shq(img));
    std::string image = read_all(img);
    const uint32_t map = get32(image, VDI_OFF_BLOCKS);
    const uint32_t data = get32(image, VDI_OFF_DATA);
    ASSERT_EQ(get32(image, map + 4), 0u);
    const uint32_t far = 5000; // 5000 MiB into the data area
    put32(image, map + 4, far);
    put32(image, VDI_OFF_BLOCKS_ALLOCATED, far + 1);
    const std::string block = image.substr(data, MIB);
    write_all(img, image.substr(0, data));
    int fd = ::open(img.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const off_t at = (off_t)data + (off_t)far * MIB;
    ASSERT_EQ(pwrite(fd, block.data(), block.size(), at), (ssize_t)block.size());
    ::close(fd);

    verr_info err{};
    vdi_ptr h = open_ro(img, &err);
    ASSERT_TRUE(h) << verr_info_str(&err);
    EXPECT_TRUE(read_whole(h.get(), 3 * MIB) ==
                std::string(MIB, '\0') + std::string(MIB, '\x61') + std::string(2 * MIB, '\0'));
}

// The write path: new blocks go to the end of the image, the map and header are written back
// at close, and qemu-img finds the image consistent with the expected content.
TEST(VdiReader, WritesAllocateBlocks) {
    temp_dir dir;
    const std::string img = dir.file("w.vdi");
    sh("qemu-img create -f vdi " + shq(img) + " 5M");
    sh("qemu-io -f vdi -c 'write -P 0x01 2M 1M' " + shq(img));
    std::string expect(5 * MIB, '\0');
    std::fill_n(expect.begin() + 2 * MIB, MIB, '\x01');
    verr_info err{};
    vdi_file *h = vdi_open(img.c_str(), OS_O_RW, &err);
    ASSERT_NE(h, nullptr) << verr_info_str(&err);
    const std::string data = random_data(MIB + 5000, 3);
    ASSERT_EQ(vdi_seek(h, 2 * MIB - 2000, 0), (int64_t)(2 * MIB - 2000));
    ASSERT_EQ(vdi_write(h, data.data(), data.size()), (int64_t)data.size());
    expect.replace(2 * MIB - 2000, data.size(), data);
    ASSERT_EQ(vdi_seek(h, -100, 2), (int64_t)(5 * MIB - 100));
    EXPECT_EQ(vdi_write(h, data.data(), 300), 100) << "stops at the disk end";
    expect.replace(5 * MIB - 100, 100, data.substr(0, 100));
    EXPECT_EQ(vdi_close(h), 0);

    sh("qemu-img check -f vdi " + shq(img));
    sh("qemu-img convert -f vdi -O raw " + shq(img) + " " + shq(dir.file("w.raw")));
    EXPECT_TRUE(read_all(dir.file("w.raw")) == expect);
    const std::string image = read_all(img);
    EXPECT_EQ(get32(image, VDI_OFF_BLOCKS_ALLOCATED), 4u);
}

} // namespace
