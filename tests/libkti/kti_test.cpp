// The cached-image layer over real files: direct "wcache" devices and projects through the
// block layer, the cache file's byte layout read back by Python's struct and configparser,
// damaged caches, the memory mode, locking, and an NBD export written by nbdcopy.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/bd_opened.h"
#include "common/ended_span.h"
#include "common/test_util.h"
#include "libblock/bd_dev.h"
#include "libblock/block.h"
#include "libkti/fcache.h"
#include "libkti/libkti.h"
#include "libnbd/nbd_test_util.h"
#include "libpal/memory/byte_order.h"

using namespace test_util;

namespace {

constexpr uint32_t kKtiMiB = 1u << 20;
// Three whole blocks and a partial fourth.
constexpr uint64_t kRawSize = 3 * kKtiMiB + 8192;
const char kKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

std::string sha256(const std::string &path) {
    return run("sha256sum " + shq(path) + " | cut -d' ' -f1");
}

uint64_t file_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

// Output of a python3 one-liner given one argument (sys.argv[1]).
std::string py_arg(const std::string &code, const std::string &arg) {
    return rtrim(run(python() + " -c " + shq(code) + " " + shq(arg)));
}

// The default cache name of a device by Python's zlib.
std::string py_crc_name(const std::string &name) {
    return py_arg("import zlib,os,sys; print('%x' % zlib.crc32(os.fsencode(sys.argv[1])))", name);
}

// A raw device file, and the client cache directory (KT_CACHE) inside a fresh directory.
struct fixture {
    temp_dir root{"ktbd_kti"};
    std::string cache_dir = root.file("cache");
    std::string raw = root.file("disk.raw");
    std::string data = pattern(kRawSize, 7);
    fixture() {
        bd_init();
        mkdir(cache_dir.c_str(), 0755);
        write_all(raw, data);
        setenv("KT_CACHE", cache_dir.c_str(), 1);
    }
    ~fixture() { unsetenv("KT_CACHE"); }
    std::string cache(const std::string &name) const { return cache_dir + "/" + name; }
};

} // namespace

TEST(KtiCache, DefaultNameIsZlibCrc32) {
    bd_init();
    for (const std::string name :
         {"", "a", "/tmp/disk.raw?wcache=", "ktsd://host/p?x=1&y=2", "\xff\x01 name with blanks"}) {
        char out[64];
        ASSERT_EQ(kti_cache_name(name.c_str(), out, sizeof out), 0);
        std::string want = py_crc_name(name) + ".cache";
        EXPECT_EQ(out, want) << name;
        // The block layer's ioctl 33 answers with the same name.
        char out2[64] = "";
        ASSERT_EQ(bd_kti_cache_name(name.c_str(), out2, sizeof out2), 0);
        EXPECT_STREQ(out2, out);
    }
    char small[4];
    EXPECT_EQ(kti_cache_name("a", small, sizeof small), -1);
    EXPECT_STREQ(small, "");
}

TEST(KtiCache, ProbeTakesWcacheAndProjects) {
    bd_init();
    EXPECT_STREQ(bd_probe_drv_name("/x/disk.raw?wcache="), "kti");
    EXPECT_STREQ(bd_probe_drv_name("/x/disk.raw?a=1&wcache=c.cache"), "kti");
    EXPECT_STREQ(bd_probe_drv_name("/x/PROJ.KTI"), "kti");
    EXPECT_STRNE(bd_probe_drv_name("/x/disk.raw?wcache_read=1"), "kti");
    EXPECT_STRNE(bd_probe_drv_name("/x/disk.raw"), "kti");
    EXPECT_STRNE(bd_probe_drv_name("/x/wcache.raw"), "kti");
}

// A sub-block write copies its whole block; the raw device never changes; the project beside
// the cache opens it again.
TEST(KtiCache, DirectWriteThenProject) {
    fixture f;
    const std::string raw_sha = sha256(f.raw);
    const std::string dev = f.raw + "?wcache=";
    const std::string base = py_crc_name(dev);
    std::string expect = f.data;
    {
        bd_opened h(dev, OS_O_RW);
        ASSERT_TRUE(h.d) << h.err.msg;
        EXPECT_EQ(bd_size(h.d), (int64_t)kRawSize);
        std::string piece(512, 'X');
        ASSERT_TRUE(h.write(1536, piece));
        expect.replace(1536, 512, piece);
        // The partial last block.
        std::string tail = pattern(4096, 9);
        ASSERT_TRUE(h.write(kRawSize - 4096, tail));
        expect.replace(kRawSize - 4096, 4096, tail);
        EXPECT_EQ(h.read(0, kKtiMiB), expect.substr(0, kKtiMiB));
        EXPECT_EQ(h.read(kKtiMiB, 2 * kKtiMiB), expect.substr(kKtiMiB, 2 * kKtiMiB));
        EXPECT_EQ(h.read(3 * kKtiMiB, 8192), expect.substr(3 * kKtiMiB));
        EXPECT_EQ(bd_sync(h.d), 0);
    }
    EXPECT_EQ(sha256(f.raw), raw_sha);

    // Header and table as Python's struct reads them: blocks 0 and 3 cached, in that order.
    const std::string cache = f.cache(base + ".cache");
    const uint64_t table_end = 24 + 8 * 4;
    std::string layout =
        py_arg("import struct,sys; d=open(sys.argv[1],'rb').read(); "
               "print(struct.unpack_from('<4sHHIIQ',d,0), struct.unpack_from('<4Q',d,24), len(d))",
               cache);
    EXPECT_EQ(layout, "(b'KTI0', 1, 0, 512, 1048576, " + std::to_string(kRawSize) + ") (" +
                          std::to_string(table_end) + ", 0, 0, " +
                          std::to_string(table_end + kKtiMiB) + ") " +
                          std::to_string(table_end + 2 * kKtiMiB));
    // The copy of block 0 holds the raw block with the piece laid over it.
    std::string file = read_all(cache);
    EXPECT_EQ(file.substr(table_end, kKtiMiB), expect.substr(0, kKtiMiB));
    // The last copy: the raw device's bytes, then zeros to the block's end.
    EXPECT_EQ(file.substr(table_end + kKtiMiB, 8192), expect.substr(3 * kKtiMiB));
    EXPECT_EQ(file.substr(table_end + kKtiMiB + 8192), std::string(kKtiMiB - 8192, '\0'));

    // The project as configparser reads it.
    const std::string proj = f.cache(base + ".kti");
    std::string conf =
        py_arg("import configparser,sys; c=configparser.ConfigParser(interpolation=None); "
               "c.read(sys.argv[1]); print(c['base']['type'], "
               "c['cache_wfile']['raw_file'], c['cache_wfile']['cache_file'])",
               proj);
    EXPECT_EQ(conf, "cache_wfile " + f.raw + " " + base + ".cache");

    // Opened again by its project, read-only.
    bd_opened p(proj, OS_O_RO);
    ASSERT_TRUE(p.d) << p.err.msg;
    EXPECT_EQ(p.read(0, kKtiMiB), expect.substr(0, kKtiMiB));
    EXPECT_EQ(p.read(kKtiMiB, kKtiMiB), f.data.substr(kKtiMiB, kKtiMiB));
    EXPECT_EQ(p.read(3 * kKtiMiB, 8192), expect.substr(3 * kKtiMiB));
    p.close();
    EXPECT_EQ(read_all(cache), file) << "a read-only open changed the cache";
}

// A device named relative to the working directory is found again by its project.
TEST(KtiCache, RelativeDeviceNameInTheProject) {
    fixture f;
    {
        // Back to the former working directory however the block ends.
        struct in_dir {
            std::string old = std::filesystem::current_path().string();
            explicit in_dir(const std::string &d) { std::filesystem::current_path(d); }
            ~in_dir() { std::filesystem::current_path(old); }
        } cd(f.root.path());
        bd_opened h("disk.raw?wcache=rel.cache", OS_O_RW);
        ASSERT_TRUE(h.d) << h.err.msg;
        EXPECT_TRUE(h.write(0, std::string(512, 'r')));
    }
    EXPECT_NE(read_all(f.cache("rel.kti")).find("raw_file=" + f.raw + "\n"), std::string::npos)
        << read_all(f.cache("rel.kti"));
    bd_opened p(f.cache("rel.kti"), OS_O_RO);
    ASSERT_TRUE(p.d) << p.err.msg;
    EXPECT_EQ(p.read(0, 1024), std::string(512, 'r') + f.data.substr(512, 512));
}

TEST(KtiCache, WcacheNamesStayInTheCacheDirectory) {
    fixture f;
    const auto before = dir_entries(f.root.path());
    for (const std::string name : {"../evil.cache", "..", ".", "a/b.cache", "%2Ftmp%2Fevil",
                                   "a%5Cb", "/tmp/evil.cache", "evil.kti", "EVIL.KTI", ".kti"}) {
        bd_opened h(f.raw + "?wcache=" + name, OS_O_RW);
        EXPECT_FALSE(h.d) << name;
        EXPECT_EQ(h.err.code, VERR_INVALID_PARAMETER) << name;
    }
    EXPECT_EQ(dir_entries(f.root.path()), before);
    EXPECT_TRUE(dir_entries(f.cache_dir).empty());
    // Variables are not expanded: the name is taken as it stands.
    bd_opened h(f.raw + "?wcache=%25HOME%25.cache", OS_O_RW);
    ASSERT_TRUE(h.d) << h.err.msg;
    ASSERT_TRUE(h.write(0, std::string(512, 'v')));
    EXPECT_TRUE(std::filesystem::exists(f.cache("%HOME%.cache")));
}

TEST(KtiCache, LinksAreNotFollowed) {
    fixture f;
    const std::string victim = f.root.file("victim");
    write_all(victim, "precious");
    // A link where the cache file goes.
    symlink(victim.c_str(), f.cache("l.cache").c_str());
    {
        bd_opened h(f.raw + "?wcache=l.cache", OS_O_RW);
        EXPECT_FALSE(h.d);
    }
    EXPECT_EQ(read_all(victim), "precious");
    // A link where the project goes: the project is not written, the cache still works.
    const std::string victim2 = f.root.file("victim2");
    write_all(victim2, "precious2");
    symlink(victim2.c_str(), f.cache("p.kti").c_str());
    {
        bd_opened h(f.raw + "?wcache=p.cache", OS_O_RW);
        ASSERT_TRUE(h.d) << h.err.msg;
        ASSERT_TRUE(h.write(0, std::string(512, 'p')));
    }
    EXPECT_EQ(read_all(victim2), "precious2");
    EXPECT_GT(file_size(f.cache("p.cache")), 0u);
}

TEST(KtiCache, ReadOnlyOpenWritesNothing) {
    fixture f;
    for (const std::string q : {"?wcache=", "?wcache=r.cache&wcache_read=1"}) {
        bd_opened h(f.raw + q, OS_O_RO);
        ASSERT_TRUE(h.d) << h.err.msg;
        EXPECT_EQ(h.read(kKtiMiB, kKtiMiB), f.data.substr(kKtiMiB, kKtiMiB));
        EXPECT_FALSE(h.write(0, std::string(512, 'w')));
    }
    EXPECT_TRUE(dir_entries(f.cache_dir).empty());
}

TEST(KtiCache, OneWritableHandlePerCacheFile) {
    fixture f;
    const std::string dev = f.raw + "?wcache=lock.cache";
    bd_opened a(dev, OS_O_RW);
    ASSERT_TRUE(a.d) << a.err.msg;
    ASSERT_TRUE(a.write(0, std::string(512, 'a')));
    bd_opened b(dev, OS_O_RW);
    EXPECT_FALSE(b.d);
    EXPECT_EQ(b.err.code, VERR_SHARING_VIOLATION);
    EXPECT_NE(std::string(b.err.msg).find("in use"), std::string::npos) << b.err.msg;
    // Readers are not writers.
    bd_opened r(dev, OS_O_RO);
    ASSERT_TRUE(r.d) << r.err.msg;
    EXPECT_EQ(r.read(0, 512), std::string(512, 'a'));
    a.close();
    bd_opened c(dev, OS_O_RW);
    ASSERT_TRUE(c.d) << c.err.msg;
    EXPECT_EQ(c.read(0, 512), std::string(512, 'a'));
}

TEST(KtiCache, MemoryModeIsCapped) {
    fixture f;
    kti_set_mem_cache_limit(2 * kKtiMiB);
    {
        bd_opened h(f.raw + "?wcache=memory", OS_O_RW);
        ASSERT_TRUE(h.d) << h.err.msg;
        std::string a(4096, 'm');
        ASSERT_TRUE(h.write(4096, a));
        ASSERT_TRUE(h.write(kKtiMiB, a));
        // A third block would pass the limit.
        EXPECT_FALSE(h.write(2 * kKtiMiB, a));
        EXPECT_EQ(bd_get_last_errno(h.d), VERR_DISK_FULL);
        // Blocks already held still take writes.
        ASSERT_TRUE(h.write(kKtiMiB + 8192, a));
        std::string want = f.data.substr(0, 2 * kKtiMiB);
        want.replace(4096, 4096, a);
        want.replace(kKtiMiB, 4096, a);
        want.replace(kKtiMiB + 8192, 4096, a);
        EXPECT_EQ(h.read(0, 2 * kKtiMiB), want);
        EXPECT_EQ(h.read(2 * kKtiMiB, kKtiMiB), f.data.substr(2 * kKtiMiB, kKtiMiB));
        EXPECT_EQ(bd_sync(h.d), 0);
    }
    kti_set_mem_cache_limit(0);
    EXPECT_EQ(kti_get_mem_cache_limit(), (uint64_t)KTI_MEM_CACHE_DEFAULT_LIMIT);
    EXPECT_TRUE(dir_entries(f.cache_dir).empty());
    EXPECT_EQ(read_all(f.raw), f.data);
}

namespace {

// A cache file image: header fields, the table, then the block copies.
std::string cache_image(const char *magic, uint32_t sector, uint32_t block, uint64_t raw_size,
                        const std::vector<uint64_t> &table, size_t data_blocks, bool be = false) {
    std::string s(magic, 4);
    auto put = [&](uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            s += (char)(v >> (8 * (be ? n - 1 - i : i)));
    };
    put(1, 2);
    put(0, 2);
    put(sector, 4);
    put(block, 4);
    put(raw_size, 8);
    for (uint64_t e : table)
        put(e, 8);
    s += std::string(data_blocks * (size_t)block, 'B');
    return s;
}

} // namespace

TEST(KtiCache, DamagedCacheFilesAreRefusedUnchanged) {
    fixture f;
    const uint64_t t_end = 24 + 8 * 4;
    struct row {
        const char *what;
        std::string image;
        verr code;
    } rows[] = {
        {"short head", std::string("KTI0\1\0\0\0", 8), FCACHE_ERR_INVALID_HEAD},
        {"truncated table", cache_image("KTI0", 512, kKtiMiB, kRawSize, {0}, 0),
         FCACHE_ERR_INVALID_HEAD},
        {"unknown magic", cache_image("KTI9", 512, kKtiMiB, kRawSize, {0, 0, 0, 0}, 0),
         VERR_INVALID_MAGIC},
        {"raw size", cache_image("KTI0", 512, kKtiMiB, kRawSize + 512, {0, 0, 0, 0, 0}, 0),
         FCACHE_ERR_SIZE_MISMATCH},
        {"block size 0", cache_image("KTI0", 512, 0, kRawSize, {0, 0, 0, 0}, 0),
         FCACHE_ERR_INVALID_HEAD},
        {"sector size 0", cache_image("KTI0", 0, kKtiMiB, kRawSize, {0, 0, 0, 0}, 0),
         FCACHE_ERR_INVALID_HEAD},
        {"copy past the end", cache_image("KTI0", 512, kKtiMiB, kRawSize, {t_end, 0, 0, 0}, 0),
         FCACHE_ERR_INVALID_HEAD},
        {"copy inside the table", cache_image("KTI0", 512, kKtiMiB, kRawSize, {8, 0, 0, 0}, 1),
         FCACHE_ERR_INVALID_HEAD},
        {"overlapping copies",
         cache_image("KTI0", 512, kKtiMiB, kRawSize, {t_end, t_end + 512, 0, 0}, 2),
         FCACHE_ERR_INVALID_HEAD},
    };
    for (auto &r : rows) {
        const std::string path = f.cache("bad.cache");
        write_all(path, r.image);
        bd_opened h(f.raw + "?wcache=bad.cache", OS_O_RW);
        EXPECT_FALSE(h.d) << r.what;
        EXPECT_EQ(h.err.code, r.code) << r.what << ": " << h.err.msg;
        EXPECT_EQ(read_all(path), r.image) << r.what;
    }
}

// A cache's table of many copies takes long to check with no system call in between: once the
// open it serves has ended the check stops (VERR_CANCELLED, the table left as it was), whether
// it is going through the entries or sorting them; outside such an open the same table checks
// out.
TEST(KtiCache, TableCheckStopsOnceTheOpenHasEnded) {
    struct row {
        const char *what;
        uint64_t copies;
    } rows[] = {
        {"sorting the entries", 60000}, // fewer entries than steps between two asks
        {"going through the entries", 1u << 20},
    };
    constexpr uint32_t block = 512;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const uint64_t data_start = FCACHE_HEAD_SIZE + r.copies * FCACHE_ENTRY_SIZE;
        const uint64_t file_size = data_start + r.copies * block;
        // Copies in the reverse of the file's order, so that sorting them has work to do.
        std::vector<uint8_t> in(r.copies * FCACHE_ENTRY_SIZE);
        for (uint64_t i = 0; i < r.copies; i++)
            store_le64(in.data() + i * FCACHE_ENTRY_SIZE, data_start + (r.copies - 1 - i) * block);
        std::vector<uint64_t> table(r.copies, 7);
        run_in_ended_span([&] {
            EXPECT_EQ(
                fcache_table_decode(in.data(), r.copies, false, block, file_size, table.data()),
                VERR_CANCELLED);
        });
        EXPECT_EQ(table, std::vector<uint64_t>(r.copies, 7));
        ASSERT_EQ(fcache_table_decode(in.data(), r.copies, false, block, file_size, table.data()),
                  0);
        EXPECT_EQ(table.front(), file_size - block);
        EXPECT_EQ(table.back(), data_start);
    }
}

TEST(KtiCache, BigEndianCacheFile) {
    fixture f;
    const uint64_t t_end = 24 + 8 * 4;
    const std::string path = f.cache("be.cache");
    write_all(path, cache_image("KTI1", 512, kKtiMiB, kRawSize, {0, t_end, 0, 0}, 1, true));
    {
        bd_opened h(f.raw + "?wcache=be.cache", OS_O_RW);
        ASSERT_TRUE(h.d) << h.err.msg;
        EXPECT_EQ(h.read(kKtiMiB, kKtiMiB), std::string(kKtiMiB, 'B'));
        EXPECT_EQ(h.read(0, kKtiMiB), f.data.substr(0, kKtiMiB));
        ASSERT_TRUE(h.write(2 * kKtiMiB, std::string(512, 'n')));
    }
    EXPECT_EQ(
        py_arg(
            "import struct,sys; print(struct.unpack_from('>4Q',open(sys.argv[1],'rb').read(),24))",
            path),
        "(0, " + std::to_string(t_end) + ", " + std::to_string(t_end + kKtiMiB) + ", 0)");
}

TEST(KtiCache, RequestsMustBeWholeSectorsInsideTheDevice) {
    fixture f;
    verr_info err{};
    const std::string dev = f.raw + "?wcache=a.cache";
    kti *h = kti_open(dev.c_str(), OS_O_RW, 0, &err, dev.c_str());
    ASSERT_TRUE(h) << err.msg;
    std::vector<char> b(8192);
    struct row {
        size_t len;
        uint64_t off;
    } rows[] = {{100, 0},
                {512, 1},
                {513, 512},
                {512, 4 * (uint64_t)kKtiMiB},
                {8192, 4 * (uint64_t)kKtiMiB - 4096}};
    for (auto &r : rows) {
        err = {};
        EXPECT_EQ(kti_pread(h, b.data(), r.len, r.off), -1) << r.len << "@" << r.off;
        EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
        err = {};
        EXPECT_EQ(kti_pwrite(h, b.data(), r.len, r.off), -1) << r.len << "@" << r.off;
        EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
    }
    EXPECT_EQ(kti_pread(h, b.data(), 512, 0), 512);
    EXPECT_EQ(kti_sector_size(h), 512u);
    EXPECT_EQ(kti_size(h), kRawSize);
    char info[16] = "x";
    EXPECT_EQ(kti_info(h, info, sizeof info), 0);
    EXPECT_STREQ(info, "");
    EXPECT_EQ(kti_close(h), 0);
    // The rejected requests wrote nothing.
    EXPECT_FALSE(std::filesystem::exists(f.cache("a.cache")) && file_size(f.cache("a.cache")) > 0);
}

TEST(KtiCache, ReadsCopyIntoTheCacheUpToTheLimit) {
    fixture f;
    bd_opened h(f.raw + "?wcache=rc.cache&wcache_read=1&wcache_max_size=1M", OS_O_RW);
    ASSERT_TRUE(h.d) << h.err.msg;
    EXPECT_EQ(h.read(0, kKtiMiB), f.data.substr(0, kKtiMiB));
    EXPECT_EQ(h.read(kKtiMiB, kKtiMiB), f.data.substr(kKtiMiB, kKtiMiB));
    h.close();
    const uint64_t t_end = 24 + 8 * 4;
    EXPECT_EQ(file_size(f.cache("rc.cache")), t_end + kKtiMiB);
    EXPECT_EQ(read_all(f.cache("rc.cache")).substr(t_end), f.data.substr(0, kKtiMiB));
}

TEST(KtiCache, ProjectTypes) {
    fixture f;
    const std::string proj = f.root.file("x.kti");
    write_all(proj, "[base]\ntype=foo\n");
    bd_opened h(proj, OS_O_RO);
    EXPECT_FALSE(h.d);
    EXPECT_EQ(h.err.code, VERR_INVALID_PARAMETER);
    EXPECT_STREQ(h.err.msg, "Unsupported type=[foo]");
    bd_opened m(f.root.file("missing.kti"), OS_O_RO);
    EXPECT_FALSE(m.d);
    // A project whose raw device is the project itself ends instead of recursing.
    write_all(proj, "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=x.kti\ncache_file=memory\n");
    bd_opened s(proj, OS_O_RO);
    EXPECT_FALSE(s.d);
    // A relative raw_file is found beside the project; extra query keys reach it.
    write_all(proj,
              "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=disk.raw\ncache_file=memory\n");
    bd_opened r(proj + "?sector_size=512", OS_O_RW);
    ASSERT_TRUE(r.d) << r.err.msg;
    EXPECT_EQ(r.read(kKtiMiB, 4096), f.data.substr(kKtiMiB, 4096));
}

TEST(KtiCache, CipherKeyIsNeitherStoredNorLogged) {
    fixture f;
    // The raw device holds ciphertext.
    const std::string plain = f.data.substr(0, 2 * kKtiMiB);
    {
        verr_info err{};
        bd_dev *w = bd_open2((f.raw + "?alg=aes&key=" + kKey).c_str(), OS_O_RW, &err);
        ASSERT_TRUE(w) << err.msg;
        ASSERT_EQ(bd_pwrite(w, plain.data(), (uint32_t)plain.size(), 0), (int32_t)plain.size());
        bd_close(w);
    }
    const std::string raw_sha = sha256(f.raw);
    int32_t level = log2_get_level(nullptr);
    log2_set_level(nullptr, LOG2_VERB);
    log_capture cap;
    const std::string dev = f.raw + "?wcache=k.cache&alg=aes&key=" + kKey;
    std::string piece(4096, 'k');
    {
        bd_opened h(dev, OS_O_RW);
        ASSERT_TRUE(h.d) << h.err.msg;
        // Deciphered once: the cached device shows the plain text.
        EXPECT_EQ(h.read(kKtiMiB, 4096), plain.substr(kKtiMiB, 4096));
        ASSERT_TRUE(h.write(8192, piece));
        EXPECT_EQ(h.read(8192, 4096), piece);
    }
    log2_set_level(nullptr, level);
    EXPECT_FALSE(cap.any_contains(kKey));
    EXPECT_EQ(sha256(f.raw), raw_sha);
    const std::string proj = read_all(f.cache("k.kti"));
    EXPECT_EQ(proj.find(kKey), std::string::npos) << proj;
    EXPECT_EQ(proj.find("key="), std::string::npos) << proj;
    // The cache holds ciphertext, like the raw device.
    EXPECT_EQ(read_all(f.cache("k.cache")).find(piece), std::string::npos);
    // The key is given again at open.
    bd_opened p(f.cache("k.kti") + "?alg=aes&key=" + kKey, OS_O_RO);
    ASSERT_TRUE(p.d) << p.err.msg;
    EXPECT_EQ(p.read(8192, 4096), piece);
    EXPECT_EQ(p.read(kKtiMiB, 4096), plain.substr(kKtiMiB, 4096));
}

// On a raw device past 4 GiB the copy holds that block's own bytes.
TEST(KtiCache, BlocksBeyondFourGiB) {
    fixture f;
    const std::string big = f.root.file("big.raw");
    const uint64_t size = 5ull << 30, at = (4ull << 30) + 512 * kKtiMiB;
    const std::string block = pattern(kKtiMiB, 3);
    {
        std::ofstream o(big, std::ios::binary);
        o.seekp((std::streamoff)at);
        o.write(block.data(), (std::streamsize)block.size());
    }
    ASSERT_EQ(truncate(big.c_str(), (off_t)size), 0);
    bd_opened h(big + "?wcache=big.cache", OS_O_RW);
    ASSERT_TRUE(h.d) << h.err.msg;
    ASSERT_TRUE(h.write(at + 1536, std::string(512, 'Z')));
    h.close();
    std::string want = block;
    want.replace(1536, 512, std::string(512, 'Z'));
    const uint64_t t_end = 24 + 8 * (size / kKtiMiB);
    std::string file = read_all(f.cache("big.cache"));
    ASSERT_EQ(file.size(), t_end + kKtiMiB);
    EXPECT_EQ(file.substr(t_end), want);
}

// nbdcopy writes through NBD into a cache; the raw file stays as it was and reads return the
// written data.
TEST(KtiCache, NbdcopyThroughAnExport) {
    fixture f;
    const std::string raw_sha = sha256(f.raw);
    const std::string proj = f.root.file("proj/disk.kti");
    ASSERT_EQ(
        kti_create_wcache_proj(proj.c_str(), f.raw.c_str(), f.root.file("proj/disk.cache").c_str()),
        0);
    // The cache file beside the project is written by its name.
    EXPECT_NE(read_all(proj).find("cache_file=disk.cache\n"), std::string::npos);
    EXPECT_EQ(kti_create_wcache_proj(proj.c_str(), "other", "x"), -1)
        << "an existing project was replaced";
    const std::string src = f.root.file("src"), back = f.root.file("back");
    write_all(src, pattern(kRawSize, 11));
    nbd_test::server srv(false);
    ASSERT_TRUE(srv.ok());
    int st = -1;
    std::string out =
        run("nbdcopy --connections=1 " + shq(src) + " " + shq(srv.uri(proj)) + " 2>&1", &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_EQ(sha256(f.raw), raw_sha);
    out = run("nbdcopy --connections=1 " + shq(srv.uri(proj)) + " " + shq(back) + " 2>&1", &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_EQ(sha256(back), sha256(src));
    EXPECT_EQ(sha256(f.raw), raw_sha);
}
