// The image-library driver against images made by Debian's qemu-img, split and ewfacquire,
// and EWF images it writes checked by ewfverify and ewfinfo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "libblock/bd_smif.h"
#include "libblock/bd_smif2.h"
#include "libblock/block.h"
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
    size_t zeros = std::min<size_t>(200000, size / 4);
    std::fill(data.begin() + (long)(size / 3), data.begin() + (long)(size / 3 + zeros), '\0');
    test_util::write_all(path, data);
    return data;
}

struct smif_opened {
    bdrv_smif *s = nullptr;
    smif_dev_state dev{};
    verr_info err{};
    ~smif_opened() {
        if (s) smif_close(s);
    }
};

bool open_img(smif_opened &o, const std::string &str, uint32_t flags, uint32_t sector = 512) {
    o.dev.sector_size = sector;
    o.s = smif_open(str.c_str(), flags, &o.dev, &o.err);
    return o.s != nullptr;
}

// The whole image read through the driver, in pieces that do not divide its size.
std::string read_all(smif_opened &o) {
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
    // Tests that change the loaded set restore it themselves; the libraries stay loaded for
    // the block layer's registration, which loads them only once per process.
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

    smif_opened o;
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
    [](const auto &test_info) {
        return std::string(test_info.param.fmt) + "_" + std::to_string(test_info.index);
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
    smif_opened o;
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
    smif_opened o;
    ASSERT_TRUE(open_img(o, d.file("img.E01"), OS_O_RO, 4096)) << o.err.msg;
    EXPECT_EQ(o.dev.size, data.size());
    EXPECT_EQ(o.dev.sector_size, 512u);
    EXPECT_TRUE(read_all(o) == data);
    // Beyond the end there is nothing, without asking the library.
    char b[16];
    EXPECT_EQ(smif_read(o.s, o.dev.size, (int64_t)o.dev.size, b, sizeof b, &o.err), 0);
}

// Writes data in pieces through the driver; offsets follow each other unless gap is set.
void write_image(smif_opened &o, const std::string &data, size_t piece, bool swap_first = false) {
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
        smif_opened o;
        ASSERT_TRUE(open_img(o, img + q, c.flags, 0)) << o.err.msg;
        char text[128];
        EXPECT_EQ(smif_info(o.s, text, sizeof text), 2u);
        EXPECT_STREQ(text, "bd_type=ewf");
        EXPECT_EQ(o.dev.kind, 2u);
        EXPECT_EQ(o.dev.sector_size, 512u);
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
    smif_opened r;
    ASSERT_TRUE(open_img(r, img, OS_O_RO)) << r.err.msg;
    EXPECT_EQ(r.dev.size, data.size());
    EXPECT_TRUE(read_all(r) == data);
}

INSTANTIATE_TEST_SUITE_P(Modes, SmifEwfWrite,
                         ::testing::Values(ewf_write_case{"rw", OS_O_RW | OS_O_CREAT, nullptr},
                                           ewf_write_case{"wo", OS_O_WO | OS_O_CREAT, "0"},
                                           ewf_write_case{"fast", OS_O_RW | OS_O_CREAT, "1"},
                                           ewf_write_case{"best", OS_O_RW | OS_O_CREAT, "2"}),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

// Replacing an image removes every segment of the old set, so none joins the new one.
TEST_F(SmifDriver, EwfReplaceRemovesOldSegmentSet) {
    if (!have("ewfacquire") || !have("ewfverify")) GTEST_SKIP() << "ewf-tools missing";
    temp_dir d;
    make_random(d.file("old.raw"), DATA_SIZE);
    int st = 0;
    run("ewfacquire -u -q -t " + shq(d.file("img")) + " -S 1MiB -c none " + shq(d.file("old.raw")) +
            " >/dev/null 2>&1",
        &st);
    ASSERT_EQ(st, 0);
    ASSERT_EQ(access(d.file("img.E03").c_str(), F_OK), 0);
    std::string data = make_random(d.file("new.raw"), 256 * 1024);
    {
        smif_opened o;
        ASSERT_TRUE(open_img(o, d.file("img.E01"), OS_O_RW | OS_O_CREAT)) << o.err.msg;
        write_image(o, data, 4096);
        EXPECT_EQ(smif_close(o.s), 0);
        o.s = nullptr;
    }
    EXPECT_NE(access(d.file("img.E02").c_str(), F_OK), 0);
    EXPECT_NE(access(d.file("img.E03").c_str(), F_OK), 0);
    std::string verify = run("ewfverify " + shq(d.file("img.E01")) + " 2>&1", &st);
    EXPECT_EQ(st, 0) << verify;
    smif_opened r;
    ASSERT_TRUE(open_img(r, d.file("img.E01"), OS_O_RO)) << r.err.msg;
    EXPECT_EQ(r.dev.size, data.size());
    EXPECT_TRUE(read_all(r) == data);
}

// Digests are stored only for an image written in order from offset 0: a write that skips
// ahead leaves the image without MD5 (whether or not the library accepts it).
TEST_F(SmifDriver, EwfOutOfOrderWriteStoresNoDigest) {
    if (!have("ewfinfo")) GTEST_SKIP() << "ewf-tools missing";
    temp_dir d;
    std::string data = make_random(d.file("src.raw"), 1024 * 1024);
    std::string img = d.file("gap.E01");
    {
        smif_opened o;
        ASSERT_TRUE(open_img(o, img, OS_O_RW | OS_O_CREAT)) << o.err.msg;
        ASSERT_EQ(smif_write(o.s, 0, data.data(), 65536, &o.err), 65536) << o.err.msg;
        smif_write(o.s, 512 * 1024, data.data() + 512 * 1024, 65536, &o.err);
        smif_close(o.s);
        o.s = nullptr;
    }
    std::string info = run("ewfinfo " + shq(img) + " 2>&1");
    EXPECT_EQ(ewf_line(info, "MD5:"), "") << info;
}

// pack_level accepts 0, 1 and 2 only; anything else fails the open and leaves no handle.
TEST_F(SmifDriver, EwfPackLevelInvalid) {
    temp_dir d;
    for (const char *v : {"3", "x", "-1", "01", "2a"}) {
        test_util::log_capture cap;
        smif_opened o;
        EXPECT_FALSE(open_img(o, d.file("p.E01") + "?pack_level=" + v, OS_O_RW | OS_O_CREAT));
        EXPECT_EQ(o.err.code, -1);
        EXPECT_EQ(std::string(o.err.msg), std::string("url param pack_level=") + v + " invalid");
    }
}

struct access_case {
    const char *file;
    uint32_t flags;
    const char *msg;
    verr code;
};

// Access rules: EWF images are created or read, never resumed or modified; every other
// format is read-only.
TEST_F(SmifDriver, AccessRules) {
    temp_dir d;
    const access_case cases[] = {
        {"a.E01", OS_O_RW | OS_O_CREAT | OS_O_APPEND, "This format does not support resume", -1},
        // Refusals of writing carry the code that lets an opener fall back to reading.
        {"a.E01", OS_O_RW, "Only supports creating and writing files", BD_ERR_WRITE_PROTECT},
        {"a.E01", OS_O_WO, "Only supports creating and writing files", BD_ERR_WRITE_PROTECT},
        {"a.vmdk", OS_O_RW | OS_O_CREAT, "Only read-only operations are supported",
         BD_ERR_WRITE_PROTECT},
        {"a.001", OS_O_WO, "Only read-only operations are supported", BD_ERR_WRITE_PROTECT},
        {"a.qcow2", OS_O_RO | OS_O_WO, "Only read-only operations are supported",
         BD_ERR_WRITE_PROTECT},
    };
    for (const access_case &c : cases) {
        smif_opened o;
        EXPECT_FALSE(open_img(o, d.file(c.file), c.flags)) << c.file;
        EXPECT_EQ(o.err.code, c.code) << c.file << " flags " << c.flags;
        EXPECT_STREQ(o.err.msg, c.msg) << c.file << " flags " << c.flags;
    }
    // Nothing was created by a refused open.
    EXPECT_NE(access(d.file("a.E01").c_str(), F_OK), 0);
}

// A missing image, or a folder named like one, fails before any library sees the name: the
// libraries' globs keep memory of every missing name they are given.
TEST_F(SmifDriver, MissingImageNeverReachesTheLibrary) {
    temp_dir d;
    ASSERT_EQ(mkdir(d.file("dir.000").c_str(), 0700), 0);
    for (const char *name : {"absent.000", "absent.001", "absent.E01", "absent.vmdk", "dir.000"}) {
        test_util::log_capture cap;
        smif_opened o;
        EXPECT_FALSE(open_img(o, d.file(name), OS_O_RO)) << name;
        EXPECT_EQ(o.err.code, -1);
        EXPECT_STREQ(o.err.msg, "File not found.") << name;
        EXPECT_FALSE(cap.any_contains("failed")) << name;
    }
}

// A file that is not the image its name says fails with the library's own text; the
// library's backtrace is logged between dashed lines.
TEST_F(SmifDriver, DamagedImageFailsWithLibraryText) {
    temp_dir d;
    for (const char *name : {"bad.vmdk", "bad.vhdx", "bad.qcow2", "bad.E01"}) {
        test_util::write_all(d.file(name), std::string(4096, 'x'));
        test_util::log_capture cap;
        smif_opened o;
        EXPECT_FALSE(open_img(o, d.file(name), OS_O_RO)) << name;
        EXPECT_EQ(o.err.code, -1);
        EXPECT_NE(o.err.msg[0], 0) << name;
        // The library's text without the name of the call that failed.
        EXPECT_NE(strncmp(o.err.msg, "lib", 3), 0) << o.err.msg;
        EXPECT_TRUE(cap.has_text(std::string(44, '-') + "\n")) << name;
        EXPECT_TRUE(cap.has_text("handle_open failed\n") || cap.has_text("ewf_glob failed\n") ||
                    cap.has_text("handle_glob_open failed\n"))
            << name;
    }
    smif_opened o;
    EXPECT_FALSE(open_img(o, d.file("absent.vhd"), OS_O_RO));
    EXPECT_EQ(o.err.code, -1);
}

TEST_F(SmifDriver, ProbeByExtension) {
    const std::pair<const char *, int> cases[] = {
        {"/img/a.E01", 0},
        {"a.e01", 0},
        {"a.Ex01", 0},
        {"a.s01", 0},
        {"/x/disk.vmdk", 0},
        {"d.VHD", 0},
        {"d.vhdx", 0},
        {"d.000", 0},
        {"d.001", 0},
        {"d.qcow", 0},
        {"d.qcow2", 0},
        {"d.QCOW3", 0},
        {"d.002", -1},
        {"d.raw", -1},
        {"d.E02", -1},
        {"d.vmdk.bak", -1},
        {"/x/a.vmdk?sector_size=512", 0},
        {"http://h/a.vmdk", -1},
        {"ktsd://h/a.E01", -1},
    };
    for (auto [str, want] : cases)
        EXPECT_EQ(bdrv_smif_probe_str(str), want) << str;
}

TEST_F(SmifDriver, ExtensionList) {
    char buf[256];
    EXPECT_STREQ(bd_smif_exts(buf, sizeof buf),
                 ";*.vmdk;*.vhd;*.vhdx;*.s01;*.e01;*.ex01;*.000;*.001;*.qcow;*.qcow2;*.qcow3");
}

// Without any library every matching path fails the same way; a module that is not the
// library it is named after fails the loading and with it every open.
TEST_F(SmifDriver, LibrariesMissingOrInvalid) {
    temp_dir d;
    std::string img = d.file("a.vmdk");
    test_util::write_all(img, "x");
    for (int32_t k = 1; k <= SMIF_KIND_COUNT; k++)
        smif_set_lib_names(k, "libktbd_absent_image_lib.so");
    EXPECT_EQ(libyal_smif_init(), 0);
    char buf[64];
    EXPECT_STREQ(bd_smif_exts(buf, sizeof buf), "");
    for (const char *name : {"a.vmdk", "a.E01", "a.001"}) {
        smif_opened o;
        EXPECT_FALSE(open_img(o, d.file(name), OS_O_RO));
        EXPECT_STREQ(o.err.msg, "libyal drv init failed\n");
    }

    for (int32_t k = 1; k <= SMIF_KIND_COUNT; k++)
        smif_set_lib_names(k, nullptr);
    smif_set_lib_names(SMIF_KIND_VHDI, "libz.so.1");
    {
        test_util::log_capture cap;
        EXPECT_EQ(libyal_smif_init(), -1);
        EXPECT_TRUE(cap.has_text("libvhdi error: Is not a valid module\n ")) << cap.count();
    }
    EXPECT_FALSE(libyal_smif_init_ok());
    smif_opened o;
    EXPECT_FALSE(open_img(o, img, OS_O_RO));
    EXPECT_STREQ(o.err.msg, "libyal init failed\n");

    smif_set_lib_names(SMIF_KIND_VHDI, nullptr);
    {
        test_util::log_capture cap;
        EXPECT_EQ(libyal_smif_init(), 0);
        EXPECT_TRUE(cap.any_contains("libewf ver=20140813"));
    }
    EXPECT_TRUE(libyal_smif_init_ok());
}

// The driver record and its slots as the block layer calls them.
TEST_F(SmifDriver, DriverRecordAndIoctls) {
    if (!have("qemu-img")) GTEST_SKIP() << "qemu-img missing";
    temp_dir d;
    make_random(d.file("src.raw"), 1024 * 1024);
    int st = 0;
    run("qemu-img convert -q -f raw -O vmdk " + shq(d.file("src.raw")) + " " +
            shq(d.file("a.vmdk")),
        &st);
    ASSERT_EQ(st, 0);
    const bdrv *drv = bdrv_smif_get();
    EXPECT_EQ(drv->type, BDRV_TYPE_SMIF);
    EXPECT_STREQ(drv->name, "smif");
    EXPECT_EQ(drv->exts, nullptr);
    EXPECT_NE(drv->bdrv_write, nullptr);
    EXPECT_EQ(drv->bdrv_readz, nullptr);
    EXPECT_EQ(drv->bdrv_probe(d.file("a.vmdk").c_str(), OS_O_RO, nullptr), 0);

    auto dev = std::make_unique<bd_dev>();
    dev->magic = BD_DEV_MAGIC;
    dev->sector_size = 512;
    std::string str = d.file("a.vmdk");
    bdrv_open_args args{0, OS_O_RO, 0, dev.get(), nullptr, str.c_str()};
    void *priv = drv->bdrv_open(str.c_str(), &args);
    ASSERT_NE(priv, nullptr) << dev->errp.msg;
    EXPECT_EQ(dev->kind, BD_KIND_BDEV);
    EXPECT_EQ(dev->size, 1024u * 1024u);
    EXPECT_EQ(drv->bdrv_size(dev.get(), priv), 1024 * 1024);
    std::string ref = test_util::read_all(d.file("src.raw"));
    std::vector<char> buf(4096);
    EXPECT_EQ(drv->bdrv_read(dev.get(), priv, 8192, buf.data(), 4096), 4096);
    EXPECT_EQ(memcmp(buf.data(), ref.data() + 8192, 4096), 0);
    EXPECT_EQ(drv->bdrv_read(dev.get(), priv, 1024 * 1024, buf.data(), 4096), 0);
    EXPECT_EQ(drv->bdrv_write(dev.get(), priv, 0, buf.data(), 512), -1);

    bd_dev_info info{};
    EXPECT_EQ(drv->bdrv_ioctl(dev.get(), priv, BD_IOCTL_DEV_INFO, &info, sizeof info), 0);
    EXPECT_EQ(info.kind, BD_KIND_BDEV);
    EXPECT_STREQ(info.text, "bd_type=vmdk");
    uint32_t method = 7;
    EXPECT_EQ(drv->bdrv_ioctl(dev.get(), priv, BD_IOCTL_GET_ZMETHOD, &method, sizeof method), 0);
    EXPECT_EQ(method, 0u);
    EXPECT_EQ(drv->bdrv_ioctl(dev.get(), priv, BD_IOCTL_FLUSH_STATE, nullptr, 0), 0);
    for (uint32_t code : {(uint32_t)BD_IOCTL_SYNC, (uint32_t)BD_IOCTL_SET_LENGTH, 99u})
        EXPECT_EQ(drv->bdrv_ioctl(dev.get(), priv, code, nullptr, 0), -37) << code;
    EXPECT_EQ(drv->bdrv_close(priv), 0);
}

// Through the block layer: a probed string reaches the driver, reads of any alignment come
// back as qemu-img's raw bytes, and the device information names the library.
class SmifBlockLayer : public SmifDriver {};

TEST_F(SmifBlockLayer, ProbedImageReadsThroughTheLayer) {
    if (!have("qemu-img")) GTEST_SKIP() << "qemu-img missing";
    temp_dir d;
    make_random(d.file("src.raw"), DATA_SIZE);
    int st = 0;
    run("qemu-img convert -q -f raw -O qcow2 " + shq(d.file("src.raw")) + " " +
            shq(d.file("a.qcow2")) + " && qemu-img convert -q -f qcow2 -O raw " +
            shq(d.file("a.qcow2")) + " " + shq(d.file("ref.raw")),
        &st);
    ASSERT_EQ(st, 0);
    std::string ref = test_util::read_all(d.file("ref.raw"));
    verr_info err{};
    bd_dev *dev = bd_open2(d.file("a.qcow2").c_str(), OS_O_RO | OS_O_BDEV, &err);
    ASSERT_NE(dev, nullptr) << verr_info_str(&err);
    EXPECT_STREQ(bd_get_drv_name(dev), "smif");
    EXPECT_EQ(bd_get_drv_type(dev), (int)BDRV_TYPE_SMIF);
    EXPECT_EQ(bd_size(dev), (int64_t)ref.size());
    EXPECT_EQ(bd_get_sector_size(dev), 512);
    const std::pair<int64_t, uint32_t> reads[] = {
        {0, 4096}, {10, 100}, {1023, 2}, {511, 70000}, {(int64_t)ref.size() - 700, 700}};
    std::vector<char> buf(80000);
    for (auto [off, len] : reads) {
        ASSERT_EQ(bd_pread(dev, buf.data(), len, off), (int32_t)len) << off;
        EXPECT_EQ(memcmp(buf.data(), ref.data() + off, len), 0) << off;
    }
    bd_dev_info_ex info{};
    ASSERT_EQ(bd_get_dev_info_ex(dev, &info), 0);
    EXPECT_EQ(info.kind, BD_KIND_BDEV);
    EXPECT_STREQ(info.bd_type, "qcow");
    // Read-only image: the layer refuses writes before the driver sees them.
    EXPECT_LT(bd_pwrite(dev, buf.data(), 512, 0), 0);
    EXPECT_EQ(bd_close(dev), 0);

    // A plain path without BDEV goes to the file driver, as for every other file.
    dev = bd_open2(d.file("a.qcow2").c_str(), OS_O_RO, &err);
    ASSERT_NE(dev, nullptr) << verr_info_str(&err);
    EXPECT_STREQ(bd_get_drv_name(dev), "file");
    bd_close(dev);
}

// An EWF image created through the layer with a query (so the layer leaves the sector size
// to the driver) and written in whole sectors verifies with its stored MD5.
TEST_F(SmifBlockLayer, EwfCreatedThroughTheLayer) {
    if (!have("ewfverify") || !have("ewfinfo")) GTEST_SKIP() << "ewf-tools missing";
    temp_dir d;
    std::string data = make_random(d.file("src.raw"), 1024 * 1024);
    std::string img = d.file("n.E01");
    verr_info err{};
    bd_dev *dev = bd_open2((img + "?case_number=K1&pack_level=1").c_str(),
                           OS_O_WO | OS_O_CREAT | OS_O_BDEV, &err);
    ASSERT_NE(dev, nullptr) << verr_info_str(&err);
    EXPECT_STREQ(bd_get_drv_name(dev), "smif");
    EXPECT_EQ(bd_get_sector_size(dev), 512);
    bd_dev_info_ex info{};
    ASSERT_EQ(bd_get_dev_info_ex(dev, &info), 0);
    EXPECT_EQ(info.kind, BD_KIND_FILE);
    EXPECT_STREQ(info.bd_type, "ewf");
    for (size_t off = 0; off < data.size(); off += 131072)
        ASSERT_EQ(bd_pwrite(dev, data.data() + off, 131072, (int64_t)off), 131072)
            << bd_get_last_error_str(dev);
    EXPECT_EQ(bd_close(dev), 0);
    int st = 0;
    std::string verify = run("ewfverify " + shq(img) + " 2>&1", &st);
    EXPECT_EQ(st, 0) << verify;
    std::string md5 = test_util::rtrim(run("md5sum < " + shq(d.file("src.raw")) + " | cut -c1-32"));
    EXPECT_EQ(ewf_line(verify, "MD5 hash stored in file:"), md5) << verify;
    EXPECT_EQ(ewf_line(run("ewfinfo " + shq(img)), "Case number:"), "K1");
}

} // namespace
