// The image-library driver against images made by Debian's qemu-img, split and ewfacquire,
// and EWF images it writes checked by ewfverify and ewfinfo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <unistd.h>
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

void PrintTo(const qemu_case &c, std::ostream *os) {
    *os << c.fmt << " ." << c.ext;
}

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

// A split raw set (.001, .002, ...) reads as one image and keeps the layer's sector size.
TEST_F(SmifDriver, SplitRawSet) {
    if (!have("split")) GTEST_SKIP() << "split missing";
    temp_dir d;
    std::string data = make_random(d.file("src.raw"), DATA_SIZE);
    int st = 0;
    run("cd " + shq(d.path()) + " && split -d -a 3 --numeric-suffixes=1 -b 1000000 src.raw disk.",
        &st);
    ASSERT_EQ(st, 0);
    ASSERT_EQ(access(d.file("disk.004").c_str(), F_OK), 0);
    opened o;
    ASSERT_TRUE(open_img(o, d.file("disk.001"), OS_O_RO, 4096)) << o.err.msg;
    EXPECT_EQ(o.dev.size, data.size());
    EXPECT_EQ(o.dev.sector_size, 4096u);
    EXPECT_TRUE(read_all(o) == data);
}

// An EWF set made by ewfacquire in several segments reads back as its source.
TEST_F(SmifDriver, EwfAcquiredSetReads) {
    if (!have("ewfacquire")) GTEST_SKIP() << "ewf-tools missing";
    temp_dir d;
    std::string data = make_random(d.file("src.raw"), DATA_SIZE);
    int st = 0;
    run("ewfacquire -u -q -t " + shq(d.file("img")) + " -S 1MiB -c fast -P 512 " +
            shq(d.file("src.raw")) + " >/dev/null 2>&1",
        &st);
    ASSERT_EQ(st, 0);
    ASSERT_EQ(access(d.file("img.E02").c_str(), F_OK), 0);
    opened o;
    ASSERT_TRUE(open_img(o, d.file("img.E01"), OS_O_RO, 4096)) << o.err.msg;
    EXPECT_EQ(o.dev.size, data.size());
    EXPECT_EQ(o.dev.sector_size, 512u);
    EXPECT_TRUE(read_all(o) == data);
    // Beyond the end there is nothing, without asking the library.
    char b[16];
    EXPECT_EQ(smif_read(o.s, o.dev.size, (int64_t)o.dev.size, b, sizeof b, &o.err), 0);
}

// Writes data in pieces through the driver; offsets follow each other unless gap is set.
void write_image(opened &o, const std::string &data, size_t piece, bool swap_first = false) {
    std::vector<std::pair<size_t, size_t>> parts;
    for (size_t off = 0; off < data.size(); off += piece)
        parts.emplace_back(off, std::min(piece, data.size() - off));
    if (swap_first && parts.size() > 1) std::swap(parts[0], parts[1]);
    for (auto [off, n] : parts)
        ASSERT_EQ(smif_write(o.s, (int64_t)off, data.data() + off, n, &o.err), (int64_t)n)
            << o.err.msg;
}

std::string ewf_line(const std::string &info, const std::string &label) {
    size_t p = info.find(label);
    if (p == std::string::npos) return "";
    p += label.size();
    size_t e = info.find('\n', p);
    std::string v = info.substr(p, e - p);
    size_t b = v.find_first_not_of(" \t");
    return b == std::string::npos ? "" : v.substr(b);
}

struct ewf_write_case {
    const char *name;
    uint32_t flags;
    const char *pack_level; // nullptr: not in the query
};

void PrintTo(const ewf_write_case &c, std::ostream *os) {
    *os << c.name;
}

class SmifEwfWrite : public SmifDriver, public ::testing::WithParamInterface<ewf_write_case> {};

// A new EWF image with header values from the query; ewfverify recomputes the stored MD5,
// which equals md5sum of the data, and ewfinfo shows the header values.
TEST_P(SmifEwfWrite, VerifiedByEwfTools) {
    if (!have("ewfverify") || !have("ewfinfo")) GTEST_SKIP() << "ewf-tools missing";
    const ewf_write_case &c = GetParam();
    temp_dir d;
    std::string data = make_random(d.file("src.raw"), DATA_SIZE);
    std::string q = "?case_number=C%2042&evidence_number=EV7&description=disk%20one"
                    "&examiner=Ann&ewf_notes=some%20notes&acquiry_os_ver=Debian%2012"
                    "&acquiry_soft_ver=ktbd%201&username=u&password=secret";
    if (c.pack_level) q += std::string("&pack_level=") + c.pack_level;
    std::string img = d.file("out.E01");
    {
        opened o;
        ASSERT_TRUE(open_img(o, img + q, c.flags, 0)) << o.err.msg;
        char text[128];
        EXPECT_EQ(smif_info(o.s, text, sizeof text), 2u);
        EXPECT_STREQ(text, "bd_type=ewf");
        write_image(o, data, 65536 + 512);
        EXPECT_EQ(smif_close(o.s), 0);
        o.s = nullptr;
    }
    int st = 0;
    std::string verify = run("ewfverify " + shq(img) + " 2>&1", &st);
    EXPECT_EQ(st, 0) << verify;
    std::string md5 = test_util::rtrim(run("md5sum < " + shq(d.file("src.raw")) + " | cut -c1-32"));
    EXPECT_EQ(ewf_line(verify, "MD5 hash stored in file:"), md5) << verify;
    EXPECT_EQ(ewf_line(verify, "MD5 hash calculated over data:"), md5) << verify;
    std::string info = run("ewfinfo " + shq(img) + " 2>&1", &st);
    EXPECT_EQ(st, 0) << info;
    EXPECT_EQ(ewf_line(info, "Case number:"), "C 42") << info;
    EXPECT_EQ(ewf_line(info, "Evidence number:"), "EV7") << info;
    EXPECT_EQ(ewf_line(info, "Description:"), "disk one") << info;
    EXPECT_EQ(ewf_line(info, "Examiner name:"), "Ann") << info;
    EXPECT_EQ(ewf_line(info, "Notes:"), "some notes") << info;
    EXPECT_EQ(ewf_line(info, "MD5:"), md5) << info;
    EXPECT_EQ(info.find("secret"), std::string::npos);

    // The image reads back through the driver.
    opened r;
    ASSERT_TRUE(open_img(r, img, OS_O_RO)) << r.err.msg;
    EXPECT_EQ(r.dev.size, data.size());
    EXPECT_TRUE(read_all(r) == data);
}

INSTANTIATE_TEST_SUITE_P(Modes, SmifEwfWrite,
                         ::testing::Values(ewf_write_case{"rw", OS_O_RW | OS_O_CREAT, nullptr},
                                           ewf_write_case{"wo", OS_O_WO | OS_O_CREAT, "0"},
                                           ewf_write_case{"fast", OS_O_RW | OS_O_CREAT, "1"},
                                           ewf_write_case{"best", OS_O_RW | OS_O_CREAT, "2"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
