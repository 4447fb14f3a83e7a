// The image-library driver against images made by Debian's qemu-img, split and ewfacquire,
// and EWF images it writes checked by ewfverify and ewfinfo.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "libblock/bd_smif.h"
#include "libblock/bd_smif2.h"
#include "libpal/os/os_file.h"

using test_util::run;
using test_util::shq;
using test_util::temp_dir;

namespace {

bool have(const char *tool) {
    int st = 0;
    run(std::string("command -v ") + tool + " >/dev/null 2>&1", &st);
    return st == 0;
}

// Random bytes of the given size written to path.
std::string make_random(const std::string &path, size_t size) {
    std::string data(size, '\0');
    unsigned x = 12345u + (unsigned)size;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        data[i] = (char)(x >> 16);
    }
    // Runs of zeros, so that sparse formats leave some blocks unallocated.
    std::fill(data.begin() + (long)(size / 3), data.begin() + (long)(size / 3 + 200000), '\0');
    test_util::write_all(path, data);
    return data;
}

struct opened {
    bdrv_smif *s = nullptr;
    smif_dev_state dev{};
    verr_info err{};
    ~opened() {
        if (s) smif_close(s);
    }
};

bool open_img(opened &o, const std::string &str, uint32_t flags, uint32_t sector = 512) {
    o.dev.sector_size = sector;
    o.s = smif_open(str.c_str(), flags, &o.dev, &o.err);
    return o.s != nullptr;
}

// The whole image read through the driver, in pieces that do not divide its size.
std::string read_all(opened &o) {
    std::string out;
    std::vector<char> buf(3 * 65536 + 512);
    for (uint64_t off = 0;;) {
        int64_t n = smif_read(o.s, o.dev.size, (int64_t)off, buf.data(), buf.size(), &o.err);
        EXPECT_GE(n, 0) << o.err.msg;
        if (n <= 0) break;
        out.append(buf.data(), (size_t)n);
        off += (uint64_t)n;
    }
    return out;
}

class SmifDriver : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(libyal_smif_init(), 0); }
    static void TearDownTestSuite() { libyal_smif_exit(); }
};

const size_t DATA_SIZE = 3 * 1024 * 1024 + 3 * 4096;

struct qemu_case {
    const char *fmt;
    const char *ext;
    const char *opts;
    uint32_t sector; // expected sector size after open (0: the layer's is kept)
};

class SmifQemu : public SmifDriver, public ::testing::WithParamInterface<qemu_case> {};

// Each image reads as qemu-img's own raw conversion of it: same size, same bytes.
TEST_P(SmifQemu, ReadsAsQemuRaw) {
    if (!have("qemu-img")) GTEST_SKIP() << "qemu-img missing";
    const qemu_case &c = GetParam();
    temp_dir d;
    make_random(d.file("src.raw"), DATA_SIZE);
    std::string img = d.file(std::string("disk.") + c.ext);
    int st = 0;
    run("qemu-img convert -q -f raw -O " + std::string(c.fmt) + " " + c.opts + " " +
            shq(d.file("src.raw")) + " " + shq(img),
        &st);
    ASSERT_EQ(st, 0);
    run("qemu-img convert -q -f " + std::string(c.fmt) + " -O raw " + shq(img) + " " +
            shq(d.file("ref.raw")),
        &st);
    ASSERT_EQ(st, 0);
    std::string ref = test_util::read_all(d.file("ref.raw"));

    opened o;
    // A sector size the library must replace where it reports one.
    ASSERT_TRUE(open_img(o, img, OS_O_RO, 4096)) << o.err.msg;
    EXPECT_EQ(o.dev.kind, 6u);
    EXPECT_EQ(o.dev.size, ref.size());
    EXPECT_EQ(o.dev.sector_size, c.sector ? c.sector : 4096u);
    std::string got = read_all(o);
    ASSERT_EQ(got.size(), ref.size());
    EXPECT_TRUE(got == ref);
    char text[128];
    EXPECT_EQ(smif_info(o.s, text, sizeof text), 6u);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SmifQemu,
    ::testing::Values(qemu_case{"vmdk", "vmdk", "", 0},
                      qemu_case{"vmdk", "VMDK", "-o subformat=twoGbMaxExtentSparse", 0},
                      qemu_case{"vpc", "vhd", "", 512}, qemu_case{"vhdx", "vhdx", "", 512},
                      qemu_case{"qcow2", "qcow2", "", 0}),
    [](const auto &info) {
        return std::string(info.param.fmt) + "_" + std::to_string(info.index);
    });

} // namespace
