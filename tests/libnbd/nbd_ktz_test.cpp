// Compressed ktz images served to real NBD clients: nbdcopy and qemu-img read them back to the
// raw bytes they were made from, over several connections at once, with the image's index in
// each of its forms. Writes through NBD never change an image: an export keeps the size it had
// at the handshake, and an image takes data only at its end.
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "libktz/libktz.h"
#include "libnbd/nbd_test_util.h"
#include "libpal/os/os_file.h"

using namespace test_util;
using namespace nbd_test;

namespace {

// Mostly compressible text with runs of random bytes, so both stored and packed blocks occur.
std::string image_data(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        bool noisy = (i / 65536) % 3 == 1;
        s[i] =
            noisy ? static_cast<char>(rng() & 0xFF) : "ktbd ktz image "[(i / 5 + rng() % 2) % 15];
    }
    return s;
}

enum class index_form { side_file, tail_record };

// Writes data as a new image in block-sized appends; with tail_record the side file is turned
// into the image's tail index, which needs a sealed image (a short last block).
void make_ktz(const std::string &path, const std::string &data, uint32_t block_len,
              index_form form) {
    write_all(path, "");
    verr_info e{};
    ktz *h = ktz_open(path.c_str(), OS_O_RW | OS_O_CREAT, &e);
    ASSERT_NE(h, nullptr) << e.msg;
    ASSERT_EQ(ktz_set_block_len(h, block_len), 0);
    for (size_t off = 0; off < data.size(); off += block_len) {
        auto n = static_cast<uint32_t>(std::min<size_t>(block_len, data.size() - off));
        ASSERT_EQ(ktz_pwrite(h, -1, data.data() + off, n), static_cast<int32_t>(n)) << e.msg;
    }
    if (form == index_form::tail_record) {
        ASSERT_EQ(ktz_woff_cache_write_to_file(h), 0) << e.msg;
    }
    ASSERT_EQ(ktz_close(h), 0);
}

std::string sha256(const std::string &path) {
    return run("sha256sum < " + shq(path));
}

struct ktz_case {
    const char *name;
    size_t size;
    uint32_t block_len;
    index_form form;
};

class NbdKtz : public ::testing::TestWithParam<ktz_case> {};

TEST_P(NbdKtz, NbdcopyAndQemuImgReadTheRawBytesBack) {
    const ktz_case c = GetParam();
    temp_dir d("ktbd_nbdktz");
    std::string raw = d.file("src.raw"), img = d.file("disk.ktz"), back = d.file("back.raw");
    std::string data = image_data(c.size, static_cast<uint32_t>(c.size));
    write_all(raw, data);
    make_ktz(img, data, c.block_len, c.form);
    server srv(true);
    ASSERT_TRUE(srv.ok());
    int st = -1;
    std::string out = run("nbdcopy --connections=4 --requests=8 --request-size=1048576 " +
                              shq(srv.uri(img)) + " " + shq(back) + " 2>&1",
                          &st);
    ASSERT_EQ(st, 0) << out;
    out = run("cmp " + shq(raw) + " " + shq(back) + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    // qemu-img reads in its own request sizes and order.
    out =
        run("qemu-img compare -f raw -F raw " + shq(raw) + " " + shq(srv.uri(img)) + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Images, NbdKtz,
    ::testing::Values(
        // A short last block seals the image; the side file holds the index.
        ktz_case{"sealed_side_file", (9 << 20) + 4097, 65536, index_form::side_file},
        // The index moved into the tail record, the side file gone.
        ktz_case{"sealed_tail_record", (9 << 20) + 511, 131072, index_form::tail_record},
        // Whole blocks only: an image still open for appends.
        ktz_case{"growing", 6 << 20, 65536, index_form::side_file},
        // Blocks smaller than the client's requests.
        ktz_case{"small_blocks", (3 << 20) + 100, 4096, index_form::side_file}),
    [](const ::testing::TestParamInfo<ktz_case> &i) { return std::string(i.param.name); });

// A writable server serves images read-only, flagged in the handshake: an image takes data
// only at its end, which no NBD write can reach. Neither the image nor its side file changes.
TEST(NbdKtzWrite, ServedReadOnlyByAWritableServer) {
    temp_dir d("ktbd_nbdktz");
    server srv(false);
    ASSERT_TRUE(srv.ok());
    // A sealed image (a short last block) and one still open for appends.
    for (size_t n : {size_t{(2 << 20) + 123}, size_t{2 << 20}}) {
        SCOPED_TRACE(n);
        std::string img = d.file("disk.ktz"), other = d.file("other.raw");
        std::remove((img + "_off").c_str());
        std::string data = image_data(n, 5);
        make_ktz(img, data, 65536, index_form::side_file);
        make_pattern_file(other, n, 9);
        const std::string before = sha256(img);
        ASSERT_TRUE(std::ifstream(img + "_off").good()); // the index the writer keeps
        const std::string side_before = sha256(img + "_off");
        int st = -1;
        std::string out = py("import nbd\nh = nbd.NBD()\nh.connect_uri('" + srv.uri(img) +
                                 "')\nprint(h.is_read_only(), h.can_flush(), h.can_fua())",
                             &st);
        ASSERT_EQ(st, 0) << out;
        EXPECT_EQ(out, "True False False");
        out = run("nbdcopy " + shq(other) + " " + shq(srv.uri(img)) + " 2>&1", &st);
        EXPECT_NE(st, 0) << out;
        out = run("qemu-io -f raw -c 'write -P 0x5a 0 4096' " + shq(srv.uri(img)) + " 2>&1", &st);
        // qemu-io cannot open a read-only export for writing.
        EXPECT_NE(out.find("can't open"), std::string::npos) << out;
        EXPECT_EQ(out.find("wrote"), std::string::npos) << out;
        EXPECT_EQ(sha256(img), before);
        EXPECT_EQ(sha256(img + "_off"), side_before);
        // The image still reads back whole.
        std::string back = d.file("back.raw");
        out = run("nbdcopy " + shq(srv.uri(img)) + " " + shq(back) + " 2>&1", &st);
        ASSERT_EQ(st, 0) << out;
        EXPECT_EQ(read_all(back), data);
    }
}

// A damaged image is a device that fails: a read through a record whose length word is damaged
// is answered EIO (as python3-libnbd reports it), at the record itself and at a block past it
// (whose walk crosses it), and the connection goes on serving.
TEST(NbdKtzDamaged, ReadOfADamagedRecordIsAnIoError) {
    constexpr uint32_t kBlock = 65536;
    constexpr uint64_t kFirstRecord = 64; // after the image's header
    temp_dir d("ktbd_nbdktz");
    const std::string img = d.file("damaged.ktz");
    make_ktz(img, image_data(4 * kBlock + 123, 11), kBlock, index_form::tail_record);
    // The first record's length word, far above any block's, reads the same in either byte
    // order.
    {
        std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp((std::streamoff)kFirstRecord);
        f.write("\x10\x10\x10\x10", 4);
        ASSERT_TRUE(f.good());
    }
    server srv(true);
    ASSERT_TRUE(srv.ok());
    int st = -1;
    const std::string out = py("import errno, nbd\n"
                               "h = nbd.NBD()\n"
                               "h.connect_uri('" +
                                   srv.uri(img) +
                                   "')\n"
                                   "for off in (0, " +
                                   std::to_string(3 * kBlock) +
                                   "):\n"
                                   "    try:\n"
                                   "        h.pread(4096, off)\n"
                                   "        print('read')\n"
                                   "    except nbd.Error as e:\n"
                                   "        print(errno.errorcode.get(e.errno, e.errno))\n",
                               &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_EQ(out, "EIO\nEIO");
}

} // namespace
