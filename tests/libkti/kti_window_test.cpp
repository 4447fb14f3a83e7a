// Write caches over a window of a disk that sfdisk partitioned (a partition, vol_idx, or a start
// offset, sector_offset) and the project written beside each cache: served by the ktbd program
// to python3-libnbd and nbdinfo, the project alone serves what the windowed name served, with
// its key also a ciphered window; a project whose window cannot be found any more is refused
// naming it, and a name's own window is laid over the whole cache.
#include <cstdlib>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>

#include "common/bd_opened.h"
#include "common/ktbd_child.h"
#include "common/test_util.h"
#include "libblock/block.h"

using namespace test_util;

namespace {

constexpr uint64_t kDiskBytes = 64ull << 20;
// The cipher query of the ciphered disks.
const char kCipher[] =
    "alg=aes&key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// A 64 MiB disk of random bytes with a partition table of the sfdisk label ("dos" an MBR,
// "gpt" a GPT): partition 1 (16 MiB) at 1 MiB, partition 2 the rest, as sfdisk writes them.
bool make_disk(const std::string &img, const std::string &label = "dos") {
    int st = -1;
    run(python() + " -c " +
            shq("import random,sys; open(sys.argv[1],'wb').write(random.Random(3).randbytes(" +
                std::to_string(kDiskBytes) + "))") +
            " " + shq(img),
        &st);
    if (st != 0) return false;
    run("printf 'label: " + label +
            "\\nstart=2048,size=32768\\nstart=34816\\n' | sfdisk -q --no-reread " + shq(img) +
            " >/dev/null 2>&1",
        &st);
    return st == 0;
}

// Start and size in bytes of partition n (1-based) as sfdisk -J lists it.
std::pair<uint64_t, uint64_t> sfdisk_part(const std::string &img, int n) {
    std::string out = run("sfdisk -J " + shq(img) + " | " + python() + " -c " +
                          shq("import json,sys; p=json.load(sys.stdin)['partitiontable']"
                              "['partitions'][" +
                              std::to_string(n - 1) + "]; print(p['start']*512, p['size']*512)"));
    uint64_t start = 0, size = 0;
    if (sscanf(out.c_str(), "%lu %lu", &start, &size) != 2) return {0, 0};
    return {start, size};
}

struct window_case {
    const char *query;
    // The window in bytes, from sfdisk's listing of the disk.
    std::pair<uint64_t, uint64_t> (*window)(const std::string &img);
};

const window_case kWindows[] = {
    {"vol_idx=2", [](const std::string &img) { return sfdisk_part(img, 2); }},
    {"sector_offset=2048",
     [](const std::string &) {
         return std::pair<uint64_t, uint64_t>{1 << 20, kDiskBytes - (1 << 20)};
     }},
};

std::string window_name(const ::testing::TestParamInfo<window_case> &i) {
    std::string s = i.param.query;
    return s.substr(0, s.find('='));
}

// Shown by the window's query.
void PrintTo(const window_case &c, std::ostream *os) {
    *os << c.query;
}

// argv: port, windowed name, project, disk image, window start. Writes through the windowed
// name, then reads and writes through the project alone, then reads through the windowed name
// again; prints one line per check.
const char kClient[] = R"PY(
import nbd, random, sys
port, name, proj, img, start = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
rnd = random.Random(11)
def conn(n):
    h = nbd.NBD()
    h.set_export_name(n)
    h.connect_tcp('127.0.0.1', port)
    return h
def raw_at(off, n):
    with open(img, 'rb') as f:
        f.seek(start + off)
        return f.read(n)
h = conn(name)
size = h.get_size()
pieces = [(0, rnd.randbytes(4 << 20)), (size - 65536, rnd.randbytes(65536)),
          ((9 << 20) + 1000, rnd.randbytes(3000))]
for off, b in pieces:
    h.pwrite(b, off)
h.flush()
h.shutdown()
print('window size', size)
p = conn(proj)
print('project size', p.get_size())
print('acknowledged bytes at their offsets', all(p.pread(len(b), off) == b for off, b in pieces))
print('unwritten bytes are the window\'s', p.pread(1 << 20, 5 << 20) == raw_at(5 << 20, 1 << 20))
z = rnd.randbytes(4096)
p.pwrite(z, 0)
p.flush()
p.shutdown()
try:
    h = conn(name)
except nbd.Error as e:
    print('windowed name opens again: %s' % e)
    sys.exit(0)
print('windowed name opens again')
print('project offset 0 at window offset 0', h.pread(4096, 0) == z)
print('the rest kept', h.pread((4 << 20) - 4096, 4096) == pieces[0][1][4096:] and
      all(h.pread(len(b), off) == b for off, b in pieces[1:]))
h.shutdown()
)PY";

class KtiProjectWindow : public ::testing::TestWithParam<window_case> {};

TEST_P(KtiProjectWindow, TheProjectAloneServesTheWindowedNamesExport) {
    const window_case &c = GetParam();
    temp_dir d("ktbd_kti_window");
    const std::string img = d.file("disk.img"), cache = d.file("cache");
    ASSERT_TRUE(make_disk(img));
    const auto [start, size] = c.window(img);
    ASSERT_GT(size, 16u << 20);
    const std::string disk_sha = run("sha256sum < " + shq(img));
    const int port = free_port();
    const auto k = start_cache_service(port, cache, d.file("ktbd.log"));
    ASSERT_TRUE(k);
    const std::string name = img + "?" + c.query + "&wcache=w.cache";
    const std::string proj = cache + "/w.kti";
    std::string out =
        run_python_script(d.file("client.py"), kClient,
                          {std::to_string(port), name, proj, img, std::to_string(start)});
    const std::string n = std::to_string(size);
    EXPECT_EQ(out, "window size " + n + "\nproject size " + n +
                       "\nacknowledged bytes at their offsets True"
                       "\nunwritten bytes are the window's True"
                       "\nwindowed name opens again"
                       "\nproject offset 0 at window offset 0 True"
                       "\nthe rest kept True\n")
        << read_all(d.file("ktbd.log"));
    // nbdinfo sees the project as large as the window.
    int st = -1;
    out = run("nbdinfo --size " + shq(nbd_uri(port, proj)) + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(rtrim(out), n);
    EXPECT_EQ(run("sha256sum < " + shq(img)), disk_sha) << "the raw disk was written";
}

INSTANTIATE_TEST_SUITE_P(Windows, KtiProjectWindow, ::testing::ValuesIn(kWindows), window_name);

// A ciphered window: the cache holds ciphertext numbered by the sectors of the whole device,
// and the project opened with the key alone deciphers the same window as the name that made
// it; a memory cache put in front of the project with the window vol_idx=0 is the whole
// device, deciphered.
class KtiCipheredProjectWindow : public ::testing::TestWithParam<window_case> {};

TEST_P(KtiCipheredProjectWindow, TheProjectWithItsKeyServesTheWindowDeciphered) {
    const window_case &c = GetParam();
    temp_dir d("ktbd_kti_window");
    const std::string plain = d.file("plain.img"), img = d.file("disk.img");
    const std::string cache = d.file("cache");
    ASSERT_TRUE(make_disk(plain));
    const auto [start, size] = c.window(plain);
    const std::string cipher = kCipher;
    bd_init();
    {
        // The disk ciphered: its table reads only through the key.
        write_all(img, std::string(kDiskBytes, '\0'));
        bd_opened w(img + "?" + cipher, OS_O_RW);
        ASSERT_TRUE(w.d) << w.err.msg;
        ASSERT_TRUE(w.write(0, read_range(plain, 0, 1 << 20)));
    }
    const std::string a(8192, 'a'), b(4096, 'b');
    setenv("KT_CACHE", cache.c_str(), 1);
    {
        bd_opened w(img + "?" + c.query + "&" + cipher + "&wcache=w.cache", OS_O_RW);
        ASSERT_TRUE(w.d) << w.err.msg;
        EXPECT_EQ(bd_size(w.d), (int64_t)size);
        ASSERT_TRUE(w.write(0, a));
        ASSERT_TRUE(w.write(size - 4096, b));
    }
    unsetenv("KT_CACHE");
    {
        bd_opened p(cache + "/w.kti?" + cipher, OS_O_RW);
        ASSERT_TRUE(p.d) << p.err.msg;
        EXPECT_EQ(bd_size(p.d), (int64_t)size);
        EXPECT_TRUE(p.read(0, 8192) == a);
        EXPECT_TRUE(p.read(size - 4096, 4096) == b);
    }
    // A memory cache in front of the project, with a window of its own: the whole device.
    bd_opened m(cache + "/w.kti?vol_idx=0&" + cipher + "&wcache=memory", OS_O_RW);
    ASSERT_TRUE(m.d) << m.err.msg;
    EXPECT_EQ(bd_size(m.d), (int64_t)kDiskBytes);
    EXPECT_TRUE(m.read(start, 8192) == a);
    EXPECT_TRUE(m.read(0, 512) == read_range(plain, 0, 512));
}

INSTANTIATE_TEST_SUITE_P(Windows, KtiCipheredProjectWindow, ::testing::ValuesIn(kWindows),
                         window_name);

// A project's name that gives a window of its own lays it over the whole cache; a project
// whose recorded partition is gone from its cache (its table overwritten, as a write at the
// project's offset 0 did when the window was dropped) is refused naming the window, never
// served as the whole disk.
TEST(KtiProjectWindow, ANamesWindowHoldsAndAMissingWindowIsRefused) {
    temp_dir d("ktbd_kti_window");
    const std::string img = d.file("disk.img"), cache = d.file("cache");
    ASSERT_TRUE(make_disk(img));
    const auto [start, size] = sfdisk_part(img, 2);
    const std::string disk = read_all(img);
    bd_init();
    setenv("KT_CACHE", cache.c_str(), 1);
    const std::string piece(1 << 20, 'W');
    {
        bd_opened w(img + "?vol_idx=2&wcache=w.cache", OS_O_RW);
        ASSERT_TRUE(w.d) << w.err.msg;
        ASSERT_TRUE(w.write(0, piece));
        ASSERT_EQ(bd_sync(w.d), 0);
    }
    unsetenv("KT_CACHE");
    const std::string proj = cache + "/w.kti";
    {
        bd_opened p(proj + "?vol_idx=2", OS_O_RO);
        ASSERT_TRUE(p.d) << p.err.msg;
        EXPECT_EQ(bd_size(p.d), (int64_t)size);
        EXPECT_TRUE(p.read(0, 1 << 20) == piece);
    }
    {
        bd_opened whole(proj + "?vol_idx=0", OS_O_RW);
        ASSERT_TRUE(whole.d) << whole.err.msg;
        EXPECT_EQ(bd_size(whole.d), (int64_t)kDiskBytes);
        EXPECT_TRUE(whole.read(start, 1 << 20) == piece);
        EXPECT_TRUE(whole.read(0, 512) == disk.substr(0, 512));
        // The table in the cache overwritten, as a write at the project's offset 0 did.
        ASSERT_TRUE(whole.write(0, std::string(512, '\0')));
    }
    bd_opened p(proj, OS_O_RO);
    EXPECT_EQ(p.d, nullptr) << "served with a size of " << (p.d ? bd_size(p.d) : 0);
    EXPECT_NE(std::string(p.err.msg).find("vol_idx=2"), std::string::npos) << p.err.msg;
    EXPECT_TRUE(read_all(img) == disk) << "the raw disk was written";
}

// The opens of a file's reads that inotify reported on in (each read opens it once).
int opens_seen(int in) {
    int opens = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;)
        for (char *e = buf; e < buf + n; e += sizeof(inotify_event) + ((inotify_event *)e)->len)
            opens += (((inotify_event *)e)->mask & IN_OPEN) != 0;
    return opens;
}

// A project whose cache recorded a window is read once per open: the step that finds the
// window, the open of the whole device its table is read from and the driver's open share one
// reading, alone and under a memory cache of the name's own.
TEST(KtiProjectWindow, AWindowedProjectIsReadOncePerOpen) {
    temp_dir d("ktbd_kti_window");
    const std::string img = d.file("disk.img"), cache = d.file("cache");
    ASSERT_TRUE(make_disk(img));
    const uint64_t size = sfdisk_part(img, 2).second;
    const int port = free_port();
    const auto k = start_cache_service(port, cache, d.file("ktbd.log"));
    ASSERT_TRUE(k);
    ASSERT_EQ(nbd_ask(port, img + "?vol_idx=2&wcache=w.cache", 60).text, std::to_string(size))
        << read_all(d.file("ktbd.log"));
    const std::string proj = cache + "/w.kti";
    const int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(in, 0);
    // Closes are watched too: inotify folds an event into the same one before it, unread.
    ASSERT_GE(inotify_add_watch(in, proj.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
    for (const std::string name : {proj, proj + "?wcache=memory"}) {
        EXPECT_EQ(nbd_ask(port, name, 60).text, std::to_string(size))
            << read_all(d.file("ktbd.log"));
        // The opens happened before the answer; their events are queued by now.
        EXPECT_EQ(opens_seen(in), 1) << name;
    }
    close(in);
}

// A write cache put in front of a windowed project (one made by "disk.img?vol_idx=2"): a
// window the name gives is laid over the whole device of that project's cache, as the project's
// own name with that window serves it; a name that gives none serves the project's recorded
// window. With a file cache, the project written beside it serves the same again, alone and
// under a memory cache of its own. A ciphered disk is read through the key at every name: the
// windows are found in its deciphered tables.
struct nested_case {
    const char *label;       // sfdisk's label of the base disk
    const char *window;      // the name's window ("" none)
    bool file_cache;         // a cache file, else wcache=memory
    bool cipher = false;     // the base disk ciphered, every name giving the key
    const char *format = ""; // the base disk converted to "vdi" (qemu-img) or "ktz", else raw
};

std::string nested_case_name(const ::testing::TestParamInfo<nested_case> &i) {
    std::string w = i.param.window[0] ? i.param.window : "none";
    for (char &c : w)
        if (c == '=' || c == '_') c = 'X';
    return std::string(i.param.label) + "_" + w + (i.param.file_cache ? "_file" : "_memory") +
           (i.param.cipher ? "_ciphered" : "") +
           (i.param.format[0] ? std::string("_") + i.param.format : "");
}

void PrintTo(const nested_case &c, std::ostream *os) {
    *os << c.label << " " << c.window << (c.file_cache ? " file" : " memory")
        << (c.cipher ? " ciphered" : "") << " " << c.format;
}

// argv: port, the disk's plain bytes, first name (a windowed cache over the disk), whole-device
// offset of the first name's window, name over the first one's project, its window's start and
// size, the project written beside the name's cache ("" none, else with its query). Every read
// is compared with a model of the whole device the caches hold.
const char kNestedClient[] = R"PY(
import nbd, random, sys
port, img, first, first_at = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
name, start, size, proj = sys.argv[5], int(sys.argv[6]), int(sys.argv[7]), sys.argv[8]
rnd = random.Random(17)
dev = bytearray(open(img, 'rb').read())
def conn(n):
    h = nbd.NBD()
    h.set_export_name(n)
    h.connect_tcp('127.0.0.1', port)
    return h
def same(h, model):
    step = 4 << 20
    return all(h.pread(min(step, size - o), o) == bytes(model[start + o:start + min(size, o + step)])
               for o in range(0, size, step))
h = conn(first)
a = rnd.randbytes(4096)
h.pwrite(a, 0)
h.flush()
h.shutdown()
dev[first_at:first_at + 4096] = a
h = conn(name)
print('size', h.get_size())
print('reads its window', same(h, dev))
mine = bytearray(dev)
b = rnd.randbytes(8192)
at = (size // 2) & ~4095
h.pwrite(b, at)
h.flush()
mine[start + at:start + at + len(b)] = b
print('reads its write', same(h, mine))
h.shutdown()
if proj:
    p = conn(proj)
    print('project size', p.get_size())
    print('project reads the window', same(p, mine))
    z = rnd.randbytes(4096)
    p.pwrite(z, 0)
    p.flush()
    p.shutdown()
    mine[start:start + 4096] = z
    h = conn(name)
    print('name reads the project\'s write', same(h, mine))
    h.shutdown()
    m = conn(proj + '&wcache=memory')
    print('project under a memory cache size', m.get_size())
    print('project under a memory cache reads the window', same(m, mine))
    m.shutdown()
)PY";

class KtiCacheOverWindowedProject : public ::testing::TestWithParam<nested_case> {};

TEST_P(KtiCacheOverWindowedProject, TheNamesWindowIsLaidOverTheWholeDevice) {
    const nested_case &c = GetParam();
    temp_dir d("ktbd_kti_window");
    const std::string plain = d.file("plain.img"), cache = d.file("cache");
    const std::string fmt = c.format;
    const std::string img = c.cipher      ? d.file("disk.img")
                            : fmt.empty() ? plain
                                          : d.file("disk." + fmt);
    ASSERT_TRUE(make_disk(plain, c.label));
    const auto p1 = sfdisk_part(plain, 1), p2 = sfdisk_part(plain, 2);
    const std::string key = c.cipher ? "&" + std::string(kCipher) : "";
    if (c.cipher) {
        bd_init();
        write_all(img, std::string(kDiskBytes, '\0'));
        bd_opened w(img + "?" + kCipher, OS_O_RW);
        ASSERT_TRUE(w.d) << w.err.msg;
        for (uint64_t at = 0; at < kDiskBytes; at += 4 << 20)
            ASSERT_TRUE(w.write(at, read_range(plain, at, 4 << 20)));
    }
    if (!fmt.empty()) {
        int st = -1;
        const std::string out =
            run((fmt == "vdi" ? "qemu-img convert -f raw -O vdi "
                              : std::string(KTBD_BUILD_DIR) + "/bench/ktz_make ") +
                    shq(plain) + " " + shq(img) + " 2>&1",
                &st);
        ASSERT_EQ(st, 0) << out;
    }
    ASSERT_GT(p1.second, 0u);
    ASSERT_GT(p2.second, 0u);
    const std::string w = c.window;
    using range = std::pair<uint64_t, uint64_t>;
    const range window = w.empty()          ? p2
                         : w == "vol_idx=0" ? range{0, kDiskBytes}
                         : w == "vol_idx=1" ? p1
                                            : range{1 << 20, kDiskBytes - (1 << 20)};
    const std::string disk_sha = run("sha256sum < " + shq(img));
    const int port = free_port();
    const auto k = start_cache_service(port, cache, d.file("ktbd.log"));
    ASSERT_TRUE(k);
    const std::string first = img + "?vol_idx=2" + key + "&wcache=c0.cache";
    const std::string name = cache + "/c0.kti?" + (w.empty() ? "" : w + "&") +
                             "wcache=" + (c.file_cache ? "c1.cache" : "memory") + key;
    const std::string proj =
        c.file_cache ? cache + "/c1.kti?" + key.substr(key.empty() ? 0 : 1) : "";
    std::string out =
        run_python_script(d.file("client.py"), kNestedClient,
                          {std::to_string(port), plain, first, std::to_string(p2.first), name,
                           std::to_string(window.first), std::to_string(window.second), proj});
    std::string want =
        "size " + std::to_string(window.second) + "\nreads its window True\nreads its write True\n";
    if (c.file_cache)
        want += "project size " + std::to_string(window.second) +
                "\nproject reads the window True\nname reads the project's write True\n"
                "project under a memory cache size " +
                std::to_string(window.second) +
                "\nproject under a memory cache reads the window True\n";
    EXPECT_EQ(out, want) << read_all(d.file("ktbd.log"));
    EXPECT_EQ(run("sha256sum < " + shq(img)), disk_sha) << "the raw disk was written";
}

const nested_case kNestedCases[] = {
    {"dos", "", false},
    {"dos", "vol_idx=0", false},
    {"dos", "vol_idx=1", false},
    {"dos", "sector_offset=2048", false},
    {"dos", "", true},
    {"dos", "vol_idx=0", true},
    {"dos", "vol_idx=1", true},
    {"dos", "sector_offset=2048", true},
    {"gpt", "", false},
    {"gpt", "vol_idx=0", false},
    {"gpt", "vol_idx=1", false},
    {"gpt", "sector_offset=2048", false},
    {"gpt", "", true},
    {"gpt", "vol_idx=0", true},
    {"gpt", "vol_idx=1", true},
    {"gpt", "sector_offset=2048", true},
    {"dos", "", false, true},
    {"dos", "", true, true},
    {"dos", "vol_idx=1", true, true},
    {"gpt", "sector_offset=2048", true, true},
    {"gpt", "", true, true},
    {"dos", "vol_idx=1", true, false, "vdi"},
    {"gpt", "", true, false, "vdi"},
    {"dos", "sector_offset=2048", true, false, "ktz"},
    {"dos", "vol_idx=0", false, false, "ktz"},
};

INSTANTIATE_TEST_SUITE_P(Names, KtiCacheOverWindowedProject, ::testing::ValuesIn(kNestedCases),
                         nested_case_name);

// argv: port, disk image, the window's start, the first name, the second name, the project
// the first one wrote, the second name's unit and window as a query. The two names serve the same
// window of one cache in different sector sizes, and so does the project, alone and with the second
// name's window and unit; every read is compared with a model of the whole device.
const char kUnitsClient[] = R"PY(
import nbd, random, sys
port, img, start, first, second = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
proj, unit = sys.argv[6], sys.argv[7]
rnd = random.Random(23)
dev = bytearray(open(img, 'rb').read())
size = len(dev) - start
def conn(n):
    h = nbd.NBD()
    h.set_export_name(n)
    h.connect_tcp('127.0.0.1', port)
    return h
def same(h):
    step = 4 << 20
    return all(h.pread(min(step, size - o), o) == bytes(dev[start + o:start + min(size, o + step)])
               for o in range(0, size, step))
def write(h, off):
    b = rnd.randbytes(8192)
    h.pwrite(b, off)
    h.flush()
    dev[start + off:start + off + len(b)] = b
for n, at in ((first, 65536), (second, 131072), (first, 196608)):
    h = conn(n)
    print('size', h.get_size(), 'reads the window', same(h))
    write(h, at)
    print('reads its write', same(h))
    h.shutdown()
for n in (proj, proj + '?' + unit):
    p = conn(n)
    print('project size', p.get_size(), 'reads the window', same(p))
    p.shutdown()
h = conn(second)
print('size', h.get_size(), 'reads the window', same(h))
h.shutdown()
)PY";

// One cache named through two names that start at the same byte in different sector units:
// each is served in its own unit, in either order of first writer.
class KtiCacheSectorUnits : public ::testing::TestWithParam<bool> {};

TEST_P(KtiCacheSectorUnits, EachNameCountsItsWindowInItsOwnUnit) {
    temp_dir d("ktbd_kti_window");
    const std::string img = d.file("disk.img"), cache = d.file("cache");
    ASSERT_TRUE(make_disk(img));
    const std::string disk_sha = run("sha256sum < " + shq(img));
    const int port = free_port();
    const auto k = start_cache_service(port, cache, d.file("ktbd.log"));
    ASSERT_TRUE(k);
    std::string first = img + "?sector_size=4096&sector_offset=256&wcache=c1.cache";
    std::string second = img + "?sector_offset=2048&wcache=c1.cache";
    std::string unit = "sector_size=512&sector_offset=2048";
    if (!GetParam()) {
        std::swap(first, second);
        unit = "sector_size=4096&sector_offset=256";
    }
    std::string out = run_python_script(d.file("client.py"), kUnitsClient,
                                        {std::to_string(port), img, std::to_string(1 << 20), first,
                                         second, cache + "/c1.kti", unit});
    const std::string line =
        "size " + std::to_string(kDiskBytes - (1 << 20)) + " reads the window True\n";
    EXPECT_EQ(out, line + "reads its write True\n" + line + "reads its write True\n" + line +
                       "reads its write True\nproject " + line + "project " + line + line)
        << read_all(d.file("ktbd.log"));
    EXPECT_EQ(run("sha256sum < " + shq(img)), disk_sha) << "the raw disk was written";
}

INSTANTIATE_TEST_SUITE_P(Orders, KtiCacheSectorUnits, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "Sectors4096First" : "Sectors512First";
                         });

// argv: port, disk image, the maker's name, the name over its project, the window's start and
// size (0 0 when the name is refused). Writes through the maker at offsets 0 and 1 MiB + 4096,
// then reads the name's whole window against a model of the device, and writes through it at
// its offsets 0 and 512, which the maker then reads (a memory cache's writes gone with it). One
// line per check.
const char kUnitNameClient[] = R"PY(
import nbd, random, sys
port, img, maker, name = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
start, size = int(sys.argv[5]), int(sys.argv[6])
rnd = random.Random(31)
dev = bytearray(open(img, 'rb').read())
def conn(n):
    h = nbd.NBD()
    h.set_export_name(n)
    h.connect_tcp('127.0.0.1', port)
    return h
def same(h):
    step = 4 << 20
    return all(h.pread(min(step, size - o), o) == bytes(dev[start + o:start + min(size, o + step)])
               for o in range(0, size, step))
h = conn(maker)
mstart = start if size else 1 << 20
for off in (0, (1 << 20) + 4096):
    b = rnd.randbytes(4096)
    h.pwrite(b, off)
    dev[mstart + off:mstart + off + len(b)] = b
h.flush()
h.shutdown()
try:
    h = conn(name)
except nbd.Error:
    print('refused')
    sys.exit(0)
print('size', h.get_size(), 'reads the window', same(h))
# A memory cache's writes end with its connection.
kept = bytes(dev[start:start + 1024]) if 'wcache=memory' in name else None
for off in (0, 512):
    b = rnd.randbytes(512)
    h.pwrite(b, off)
    dev[start + off:start + off + len(b)] = b
h.flush()
print('reads its writes', same(h))
h.shutdown()
h = conn(maker)
print('the maker reads them', h.pread(1024, start - mstart) == (kept or bytes(dev[start:start + 1024])))
h.shutdown()
)PY";

// A project's name that gives a sector size but no window: the window the project recorded
// stays where it was recorded (in the unit its raw_file gives, else in the raw device's own,
// which the cache's header keeps), counted again in the name's unit when its start divides
// into it; a window that cannot be counted in the name's unit (a partition, a start between
// its sectors) is refused naming the name's sector_size.
struct unit_name_case {
    const char *maker; // the query of the name that made the cache
    const char *name;  // the query over its project
    uint64_t start;    // the window's start in bytes (0 with refused)
    bool refused;
};

const unit_name_case kUnitNames[] = {
    {"sector_size=4096&sector_offset=256", "sector_size=512", 1 << 20, false},
    {"sector_size=4096&sector_offset=256", "sector_size=512&wcache=memory", 1 << 20, false},
    {"sector_size=512&sector_offset=2048", "sector_size=4096", 1 << 20, false},
    {"sector_size=512&sector_offset=2056", "sector_size=4096&wcache=memory", (1 << 20) + 4096,
     false},
    {"sector_size=4096&sector_offset=256", "sector_size=4096", 1 << 20, false},
    {"vol_idx=0", "sector_size=4096", 0, false},
    {"sector_size=512&sector_offset=2049", "sector_size=4096", 0, true},
    {"sector_offset=2048", "sector_size=4096", 1 << 20, false},
    {"vol_idx=2", "sector_size=512", 17 << 20, false},
    {"vol_idx=2", "sector_size=4096", 0, true},
    {"sector_size=512&vol_idx=2", "sector_size=4096", 0, true},
    {"sector_size=512&vol_idx=2", "sector_size=4096&wcache=memory", 0, true},
};

class KtiProjectNameUnit : public ::testing::TestWithParam<unit_name_case> {};

void PrintTo(const unit_name_case &c, std::ostream *os) {
    *os << c.maker << " then " << c.name;
}

TEST_P(KtiProjectNameUnit, TheRecordedWindowStaysWhereItWasRecorded) {
    const unit_name_case &c = GetParam();
    temp_dir d("ktbd_kti_window");
    const std::string img = d.file("disk.img"), cache = d.file("cache");
    ASSERT_TRUE(make_disk(img));
    const std::string disk_sha = run("sha256sum < " + shq(img));
    const int port = free_port();
    const auto k = start_cache_service(port, cache, d.file("ktbd.log"));
    ASSERT_TRUE(k);
    const std::string maker = img + "?" + c.maker + "&wcache=c0.cache";
    const std::string name = cache + "/c0.kti?" + c.name;
    const uint64_t size = c.refused ? 0 : kDiskBytes - c.start;
    std::string out = run_python_script(
        d.file("client.py"), kUnitNameClient,
        {std::to_string(port), img, maker, name, std::to_string(c.start), std::to_string(size)});
    if (c.refused) {
        EXPECT_EQ(out, "refused\n") << read_all(d.file("ktbd.log"));
        const nbd_answer a = nbd_ask(port, name, 60);
        EXPECT_NE(a.text.find("sector_size=4096"), std::string::npos) << a.text;
    } else {
        EXPECT_EQ(out, "size " + std::to_string(size) +
                           " reads the window True\nreads its writes True\nthe maker reads them "
                           "True\n")
            << read_all(d.file("ktbd.log"));
    }
    EXPECT_EQ(run("sha256sum < " + shq(img)), disk_sha) << "the raw disk was written";
}

INSTANTIATE_TEST_SUITE_P(Units, KtiProjectNameUnit, ::testing::ValuesIn(kUnitNames),
                         [](const ::testing::TestParamInfo<unit_name_case> &i) {
                             return "Case" + std::to_string(i.index);
                         });

} // namespace
