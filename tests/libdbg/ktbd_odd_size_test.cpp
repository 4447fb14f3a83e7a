// Exports whose size is not a multiple of the sector size, served by the ktbd program to
// Python libnbd and nbdcopy: every advertised byte reads, unaligned writes land exactly, and
// nothing beyond the end is touched. Memory disks, split raw images and kti caches.
#include <gtest/gtest.h>

#include <string>

#include "common/ktbd_child.h"
#include "common/test_util.h"

using namespace test_util;

namespace odd_size_test {

// argv: port export reference writable. Reads the whole export in unaligned pieces (against
// the reference file unless it is "-"), then, when writable, writes unaligned ranges around
// the end and elsewhere and reads them and everything back. Prints "ok" or what went wrong.
const char kClient[] = R"PY(
import nbd, random, sys
port, name, ref, writable = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == '1'
h = nbd.NBD()
h.set_export_name(name)
try:
    h.connect_tcp('127.0.0.1', port)
    size = h.get_size()
    def read_all():
        out, off = bytearray(), 0
        while off < size:
            n = min(65536 + 37, size - off)
            out += h.pread(n, off)
            off += n
        return out
    img = read_all()
    if ref != '-':
        want = open(ref, 'rb').read()
        if size != len(want):
            print('size %d, file %d' % (size, len(want))); sys.exit(0)
        if img != want:
            print('first difference at %d' % next(i for i in range(size) if img[i] != want[i]))
            sys.exit(0)
    if writable:
        rnd = random.Random(5)
        ranges = [(1000, 100), (size - 100, 100), (size - 700, 700), (size - 1, 1), (511, 2),
                  (12293, 70000), (size - 5000, 4999)]
        ranges += [(rnd.randrange(size - 9000), rnd.randrange(1, 9000)) for _ in range(20)]
        for off, n in ranges:
            data = rnd.randbytes(n)
            h.pwrite(data, off)
            img[off:off + n] = data
        for off, n in ranges:
            if h.pread(n, off) != img[off:off + n]:
                print('read back %d@%d differs' % (n, off)); sys.exit(0)
        if read_all() != img:
            print('whole export differs after the writes'); sys.exit(0)
    h.shutdown()
except nbd.Error as e:
    print('nbd error: %s' % e); sys.exit(0)
print('ok')
)PY";

struct served {
    temp_dir dir{"ktbd_odd"};
    int port = free_port();
    std::unique_ptr<ktbd_child> k;
    explicit served(bool writable) {
        write_all(dir.file("k.ini"), "[ktbd]\nnbd_server_port = " + std::to_string(port) +
                                         "\nnbd_readonly = " + (writable ? "false" : "true") +
                                         "\n");
        k = std::make_unique<ktbd_child>(KTBD_BIN,
                                         std::vector<std::string>{"-q", "-c", dir.file("k.ini")},
                                         dir.file("ktbd.log"));
    }
    std::string log() const { return read_all(dir.file("ktbd.log")); }
    std::string client(const std::string &name, const std::string &ref, bool writable) const {
        write_all(dir.file("client.py"), kClient);
        return rtrim(run(python() + " " + shq(dir.file("client.py")) + " " + std::to_string(port) +
                         " " + shq(name) + " " + shq(ref) + " " + (writable ? "1" : "0") +
                         " 2>&1"));
    }
};

std::string random_file(const std::string &path, size_t n) {
    run("head -c " + std::to_string(n) + " /dev/urandom > " + shq(path));
    return path;
}

TEST(KtbdOddSize, MemoryDiskReadsAndWritesItsLastPartialSector) {
    served s(true);
    ASSERT_TRUE(s.k->wait_port(s.port)) << s.log();
    EXPECT_EQ(s.client("dev://umem_disk?size=1048676", "-", true), "ok") << s.log();
}

TEST(KtbdOddSize, SplitRawImageReadsToItsEnd) {
    served s(false);
    ASSERT_TRUE(s.k->wait_port(s.port)) << s.log();
    const std::string src = random_file(s.dir.file("src.raw"), 3000100);
    run("cd " + shq(s.dir.path()) +
        " && split -d -a 3 --numeric-suffixes=1 -b 1000000 src.raw "
        "disk.");
    const std::string first = s.dir.file("disk.001");
    EXPECT_EQ(s.client(first, src, false), "ok") << s.log();
    int st = -1;
    const std::string back = s.dir.file("back.raw");
    std::string out = run("nbdcopy --connections=1 nbd://127.0.0.1:" + std::to_string(s.port) +
                              "/" + first + " " + shq(back) + " 2>&1",
                          &st);
    ASSERT_EQ(st, 0) << out << s.log();
    EXPECT_TRUE(read_all(back) == read_all(src));
}

TEST(KtbdOddSize, KtiCacheOverAnOddSizedFileTakesUnalignedRequests) {
    temp_dir cache("ktbd_odd_cache");
    setenv("KT_CACHE", cache.path().c_str(), 1);
    served s(true);
    unsetenv("KT_CACHE");
    ASSERT_TRUE(s.k->wait_port(s.port)) << s.log();
    const std::string raw = random_file(s.dir.file("disk.raw"), 1000100);
    const std::string before = read_all(raw);
    for (const char *where : {"memory", "c.cache"}) {
        EXPECT_EQ(s.client(raw + "?wcache=" + where, raw, true), "ok") << where << "\n" << s.log();
        // The cache took the writes; the raw file is as it was.
        EXPECT_TRUE(read_all(raw) == before) << where;
    }
    EXPECT_FALSE(read_all(cache.file("c.cache")).empty());
}

} // namespace odd_size_test
