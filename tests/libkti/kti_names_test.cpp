// The names a write cache records in the project beside it, read back as written: cache names
// of any bytes served by the ktbd program to python3-libnbd through the name and through the
// project (a write at the project's offset 0 included), never landing outside the cache
// folder; names a project cannot hold refused before anything is made; and the project's and
// the cache header's writers and readers side by side over hostile values.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/ktbd_child.h"
#include "common/test_util.h"
#include "libkti/fcache.h"
#include "libkti/libkti.h"

using namespace test_util;

namespace {

constexpr uint64_t kNamesDiskBytes = 8ull << 20;
// The variable a cache name names: it points outside the cache folder.
const char kOutsideVar[] = "KTI_NAMES_OUTSIDE";

// The project written beside a cache file: its last extension replaced by ".kti".
std::string project_of(const std::string &cache) {
    const size_t dot = cache.rfind('.');
    return (dot == std::string::npos ? cache : cache.substr(0, dot)) + ".kti";
}

// argv: port, disk image, cache folder, then cache names. For each name: a write through
// "disk.img?wcache=NAME", read back through the name and through the project beside the cache,
// a write through the project at offset 0, read back through the name. One line per name.
const char kNamesClient[] = R"PY(
import nbd, os, random, sys, urllib.parse
port, img, cache = sys.argv[1], sys.argv[2], sys.argv[3]
rnd = random.Random(29)
def conn(n):
    h = nbd.NBD()
    h.set_export_name(n)
    h.connect_tcp('127.0.0.1', port)
    return h
def project(c):
    return (c.rsplit('.', 1)[0] if '.' in c else c) + '.kti'
for c in sys.argv[4:]:
    name = img + '?wcache=' + urllib.parse.quote(c, safe='')
    proj = cache + '/' + project(c)
    a, z = rnd.randbytes(8192), rnd.randbytes(4096)
    h = conn(name)
    h.pwrite(a, 1 << 20)
    h.flush()
    h.shutdown()
    h = conn(name)
    by_name = h.pread(len(a), 1 << 20) == a
    h.shutdown()
    try:
        p = conn(proj)
        by_project = p.pread(len(a), 1 << 20) == a
        p.pwrite(z, 0)
        p.flush()
        p.shutdown()
    except nbd.Error as e:
        by_project = 'refused: %s' % e
    h = conn(name)
    project_write = h.pread(len(z), 0) == z and h.pread(len(a), 1 << 20) == a
    h.shutdown()
    print(repr(c), by_name, by_project, project_write)
)PY";

TEST(KtiCacheNames, EveryNameReadsBackThroughTheNameAndTheProject) {
    temp_dir d("ktbd_kti_names");
    const std::string img = d.file("disk.img"), cache = d.file("cache");
    const std::string outside = d.file("outside");
    write_all(img, std::string(kNamesDiskBytes, 'd'));
    const std::string disk_sha = run("sha256sum < " + shq(img));
    mkdir(outside.c_str(), 0755);
    const std::vector<std::string> names = {
        "a%%b",
        std::string("%") + kOutsideVar + "%z",
        "%NAME%.cache",
        "%HOME%",
        "sp ace.cache",
        "k=v;c#h.cache",
        "it's.cache",
        "say \"hi\".cache",
        "tab\tname.cache",
        "$HOME.cache",
        "\xc3\xa9t\xc3\xa9 \xe2\x82\xac.cache",
    };
    const int port = free_port();
    const auto k =
        start_cache_service(port, cache, d.file("ktbd.log"), {{kOutsideVar, outside + "/"}});
    ASSERT_TRUE(k);
    const std::string script = d.file("client.py");
    write_all(script, kNamesClient);
    std::string cmd = python() + " " + shq(script) + " " + std::to_string(port) + " " + shq(img) +
                      " " + shq(cache);
    std::vector<std::string> want_files;
    std::string expect;
    for (const std::string &n : names) {
        cmd += " " + shq(n);
        want_files.push_back(n);
        want_files.push_back(project_of(n));
        // The name as Python's repr shows it.
        expect += rtrim(run(python() + " -c 'import sys; print(repr(sys.argv[1]))' " + shq(n))) +
                  " True True True\n";
    }
    const std::string out = run(cmd + " 2>&1");
    EXPECT_EQ(out, expect) << read_all(d.file("ktbd.log"));
    std::sort(want_files.begin(), want_files.end());
    EXPECT_EQ(dir_entries(cache), want_files);
    EXPECT_TRUE(dir_entries(outside).empty()) << "a cache file landed outside the cache folder";
    EXPECT_EQ(run("sha256sum < " + shq(img)), disk_sha) << "the raw disk was written";
}

// Names a project cannot hold as they stand (a line break, both quote characters), that the
// file layer would open as another file (blanks or quotes at the edges), or whose project no
// device string could name (a "?" starts the query): refused, naming why, before anything is
// made.
TEST(KtiCacheNames, NamesThatCannotReadBackAreRefused) {
    temp_dir d("ktbd_kti_names");
    const std::string img = d.file("disk.img"), cache = d.file("cache");
    write_all(img, std::string(kNamesDiskBytes, 'd'));
    mkdir(cache.c_str(), 0755);
    const int port = free_port();
    const auto k = start_cache_service(port, cache, d.file("ktbd.log"));
    ASSERT_TRUE(k);
    const struct {
        const char *name;
        const char *why;
    } cases[] = {
        {"line\nbreak.cache", "cannot be recorded in the cache's project"},
        {"cr\rx.cache", "cannot be recorded in the cache's project"},
        {"both'\"quotes.cache", "cannot be recorded in the cache's project"},
        {" lead.cache", "must be a plain file name"},
        {"trail.cache ", "must be a plain file name"},
        {"\"quoted.cache\"", "must be a plain file name"},
        {"'single.cache'", "must be a plain file name"},
        {"a?b.cache", "must be a plain file name"},
        {"end?", "must be a plain file name"},
        {"?", "must be a plain file name"},
    };
    for (const auto &c : cases) {
        const nbd_answer a = nbd_ask(port, img + "?wcache=" + pct_quote(c.name), 60);
        EXPECT_NE(a.text.find(c.why), std::string::npos) << c.name << ": " << a.text;
    }
    EXPECT_TRUE(dir_entries(cache).empty());
}

std::string path_name(const std::string &path) {
    return path.substr(path.rfind('/') + 1);
}

// Values a project can hold, each written by the project's writer and read back by its
// reader unchanged: as raw_file, and as cache_file both beside the project (its name alone)
// and elsewhere (its path; separators in it as the path gives them).
const char *const kHostileValues[] = {
    "a%%b",
    "%HOME%",
    "%NAME%z",
    "${HOME}/x",
    "$HOME",
    "sp ace",
    " lead",
    "trail ",
    " both ",
    "\tTab\t",
    "k=v",
    "=start",
    "semi;colon",
    ";start",
    "hash#mark",
    "#start",
    "it's",
    "say \"hi\"",
    "\"quoted\"",
    "'single'",
    "back\\",
    "\\\\server",
    "[section]",
    "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe",
    "\xff\xfe raw bytes",
    "/tmp/disk.img?vol_idx=2&sector_offset=8&key=%25",
};

TEST(KtiProjectRecord, EveryValueReadsBackAsWritten) {
    temp_dir d("ktbd_kti_record");
    const std::string other = d.file("elsewhere");
    int i = 0;
    for (const char *v : kHostileValues) {
        const std::string proj = d.file("p" + std::to_string(i++) + ".kti");
        // A cache file's name holds no separator (a wcache name cannot): as raw_file only.
        const bool plain = !strpbrk(v, "/\\");
        for (const std::string &cache : {d.file(plain ? v : "c.cache"), other + "/" + v}) {
            std::filesystem::remove(proj);
            ASSERT_EQ(kti_create_wcache_proj(proj.c_str(), v, cache.c_str()), 0)
                << v << ": " << strerror(errno);
            char raw[KTI_NAME_SIZE], got[KTI_CACHE_NAME_SIZE];
            ASSERT_EQ(kti_read_wcache_proj(proj.c_str(), raw, sizeof raw, got, sizeof got), 0)
                << v << ": " << read_all(proj);
            EXPECT_EQ(std::string(raw), v) << read_all(proj);
            EXPECT_EQ(std::string(got), cache.rfind(other, 0) == 0 ? cache : path_name(cache))
                << read_all(proj);
        }
    }
}

// A value with a line break, or with both quote characters, cannot be held: refused, and no
// project is written.
TEST(KtiProjectRecord, ValuesAProjectCannotHoldAreRefused) {
    temp_dir d("ktbd_kti_record");
    const std::string proj = d.file("p.kti");
    for (const char *v : {"line\nbreak", "cr\rx", "both'\"quotes", "end\n"}) {
        errno = 0;
        EXPECT_EQ(kti_create_wcache_proj(proj.c_str(), v, "c.cache"), -1) << v;
        EXPECT_EQ(errno, EINVAL) << v;
        EXPECT_EQ(kti_create_wcache_proj(proj.c_str(), "/tmp/disk.img", v), -1) << v;
        EXPECT_EQ(errno, EINVAL) << v;
        EXPECT_FALSE(std::filesystem::exists(proj)) << v;
    }
    const std::string long_raw(KTI_NAME_SIZE, 'r');
    errno = 0;
    EXPECT_EQ(kti_create_wcache_proj(proj.c_str(), long_raw.c_str(), "c.cache"), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_FALSE(std::filesystem::exists(proj));
}

// The cache header's writer and reader side by side: every field at its edges, in both byte
// orders, reads back as written, and Python's struct reads the same fields from the bytes.
TEST(KtiCacheHeader, EveryFieldReadsBackAsWritten) {
    const uint32_t sectors[] = {512, 4096, 65536};
    const uint32_t blocks[] = {65536, FCACHE_BLOCK_SIZE, FCACHE_MAX_BLOCK_SIZE};
    const uint64_t sizes[] = {0, 1, 0x8000000000000000ull, UINT64_MAX};
    const uint16_t versions[] = {0, 1, 0xFFFF};
    for (bool be : {false, true})
        for (uint32_t ss : sectors)
            for (uint32_t bs : blocks)
                for (uint64_t raw : sizes)
                    for (uint16_t v : versions) {
                        fcache_head h{};
                        memcpy(h.magic, be ? "KTI1" : "KTI0", 4);
                        h.major = v;
                        h.minor = (uint16_t)~v;
                        h.sector_size = ss;
                        h.block_size = bs;
                        h.raw_size = raw;
                        uint8_t buf[FCACHE_HEAD_SIZE];
                        fcache_head_encode(&h, be, buf);
                        fcache_head got{};
                        bool got_be = !be;
                        ASSERT_EQ(fcache_head_decode(buf, &got, &got_be), 0);
                        EXPECT_EQ(got_be, be);
                        EXPECT_EQ(memcmp(got.magic, h.magic, 4), 0);
                        EXPECT_EQ(got.major, h.major);
                        EXPECT_EQ(got.minor, h.minor);
                        EXPECT_EQ(got.sector_size, ss);
                        EXPECT_EQ(got.block_size, bs);
                        EXPECT_EQ(got.raw_size, raw);
                        if (raw != UINT64_MAX || v != 0xFFFF || ss != 65536) continue;
                        // One case per byte order and block size against an outside reader.
                        std::string hex;
                        for (uint8_t b : buf) {
                            char x[3];
                            snprintf(x, sizeof x, "%02x", b);
                            hex += x;
                        }
                        const std::string want = std::to_string(v) + " " +
                                                 std::to_string((uint16_t)~v) + " " +
                                                 std::to_string(ss) + " " + std::to_string(bs) +
                                                 " " + std::to_string(raw);
                        EXPECT_EQ(py(std::string("import struct; print(*struct.unpack('") +
                                     (be ? ">" : "<") + "4xHHIIQ', bytes.fromhex('" + hex + "')))"),
                                  want);
                    }
}

} // namespace
