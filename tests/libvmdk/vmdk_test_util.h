// Helpers of the VMDK writer tests: device strings, test data, and the reference readers
// (qemu-img and the libvmdk Python bindings).
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "libvmdk/vmdk.h"

namespace vmdk_test {

inline std::string dev(const std::string &path, uint64_t fsize, const std::string &extra = "") {
    return path + "?fsize=" + std::to_string(fsize) + extra;
}

// Random bytes with some all-zero grains and some zero runs inside grains.
inline std::string make_data(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string d(n, '\0');
    for (size_t i = 0; i < n; i++)
        d[i] = (char)(rng() & 0xFF);
    const size_t grain = 65536;
    for (size_t g = 0; g * grain < n; g++) {
        if (g % 3 == 1) memset(&d[g * grain], 0, std::min(grain, n - g * grain));
        if (g % 4 == 2 && g * grain + 5000 < n) memset(&d[g * grain + 1000], 0, 4000);
    }
    return d;
}

// Writes data in chunks of the given sizes, cycling through them.
inline void write_all(vmdk_ctx *h, const std::string &data, uint64_t start,
                      const std::vector<size_t> &chunks) {
    uint64_t off = start;
    size_t i = 0;
    while (off < data.size()) {
        size_t n = std::min<uint64_t>(chunks[i++ % chunks.size()], data.size() - off);
        ASSERT_EQ(vmdk_pwrite(h, data.data() + off, n, off), (int64_t)n) << "offset " << off;
        off += n;
    }
}

inline uint32_t le32(const std::string &b, size_t off) {
    uint32_t v;
    memcpy(&v, b.data() + off, 4);
    return v;
}
inline uint64_t le64(const std::string &b, size_t off) {
    uint64_t v;
    memcpy(&v, b.data() + off, 8);
    return v;
}

inline int qemu_check(const std::string &path, std::string *out = nullptr) {
    int st = -1;
    std::string o = test_util::run("qemu-img check -f vmdk " + test_util::shq(path) + " 2>&1", &st);
    if (out) *out = o;
    return st;
}

inline int qemu_compare(const std::string &vmdk, const std::string &raw) {
    int st = -1;
    test_util::run("qemu-img compare -f vmdk -F raw " + test_util::shq(vmdk) + " " +
                       test_util::shq(raw) + " 2>&1",
                   &st);
    return st;
}

// The image's data as qemu-img reads it.
inline std::string qemu_raw(const std::string &vmdk) {
    std::string out = vmdk + ".qemu.raw";
    int st = -1;
    test_util::run("qemu-img convert -f vmdk -O raw " + test_util::shq(vmdk) + " " +
                       test_util::shq(out) + " 2>&1",
                   &st);
    EXPECT_EQ(st, 0);
    return test_util::read_all(out);
}

// The image's data as the libvmdk Python bindings read it.
inline std::string pyvmdk_raw(const std::string &vmdk) {
    std::string out = vmdk + ".py.raw";
    const char *code = "import sys, pyvmdk\n"
                       "h = pyvmdk.handle()\n"
                       "h.open(sys.argv[1])\n"
                       "h.open_extent_data_files()\n"
                       "open(sys.argv[2], 'wb').write(h.read_buffer(h.get_media_size()))\n";
    int st = -1;
    test_util::run(test_util::python() + " -c " + test_util::shq(code) + " " +
                       test_util::shq(vmdk) + " " + test_util::shq(out) + " 2>&1",
                   &st);
    EXPECT_EQ(st, 0);
    return test_util::read_all(out);
}

// Walks the grain tables with Python's struct and zlib: every stored grain's marker names the
// grain's first sector and the exact length of a zlib stream that inflates to the grain, grains
// lie in ascending order after the tables, and the end-of-stream sector follows the last one.
// "ok", or what is wrong.
inline std::string python_layout_check(const std::string &vmdk) {
    const char *code =
        "import sys, struct, zlib\n"
        "b = open(sys.argv[1], 'rb').read()\n"
        "cap, gs, do, ds, n, rgd, gd, over = struct.unpack_from('<QQQQIQQQ', b, 12)\n"
        "grains = -(-cap // gs); tables = -(-grains // n)\n"
        "assert gd == 1 + ds, 'directory sector'\n"
        "dirs = -(-tables * 4 // 512); assert over == gd + dirs + tables * n * 4 // 512, "
        "'overhead'\n"
        "last = over\n"
        "for g in range(grains):\n"
        "    t = struct.unpack_from('<I', b, gd * 512 + (g // n) * 4)[0]\n"
        "    s = struct.unpack_from('<I', b, t * 512 + (g % n) * 4)[0]\n"
        "    if s == 0: continue\n"
        "    assert s == last, 'grain %d at %d, expected %d' % (g, s, last)\n"
        "    lba, size = struct.unpack_from('<QI', b, s * 512)\n"
        "    assert lba == g * gs, 'grain %d marker lba %d' % (g, lba)\n"
        "    d = zlib.decompressobj(); out = d.decompress(b[s * 512 + 12:s * 512 + 12 + size])\n"
        "    assert d.eof and not d.unused_data, 'grain %d stream length' % g\n"
        "    want = gs * 512 if g < grains - 1 or cap % gs == 0 else (cap % gs) * 512\n"
        "    assert len(out) == want, 'grain %d inflates to %d' % (g, len(out))\n"
        "    last = s + -(-(12 + size) // 512)\n"
        "assert len(b) == (last + 1) * 512 and b[-512:] == bytes(512), 'end of stream'\n"
        "print('ok')\n";
    return test_util::rtrim(test_util::run(test_util::python() + " -c " + test_util::shq(code) +
                                           " " + test_util::shq(vmdk) + " 2>&1"));
}

} // namespace vmdk_test
