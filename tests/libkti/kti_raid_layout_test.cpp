// Raw RAID projects against a Python model of their layouts: raid10 as mirror pairs one
// sector per stripe unit, raid6 with Q = sum of 2^k x the stripe's k-th data chunk. The model
// lays out member files from an image; the set must read the image back, and after writes
// through the block layer every member sector, P and Q must be where the model puts them.
#include <gtest/gtest.h>

#include <string>

#include "common/test_util.h"
#include "libblock/bd_dev.h"
#include "libblock/block.h"

using namespace test_util;

namespace {

// The model. argv: build|check dir level layout members chunk_sectors member_sectors.
// build writes image.bin and m<i>.img; check compares the members with image.bin.
const char kModel[] = R"PY(
import os, random, sys
mode, d, level, layout, n, c, dev = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:])
S = 512

def gmul(a, b):
    r = 0
    while b:
        if b & 1: r ^= a
        a <<= 1
        if a & 0x100: a ^= 0x11D
        b >>= 1
    return r

def g_pow(k):
    v = 1
    for _ in range(k): v = gmul(v, 2)
    return v

if level == 10:
    pairs = n // 2
    size = dev * n // 2
    def places(s):
        m = 2 * (s % pairs)
        return [(m, s // pairs), (m + 1, s // pairs)]
else:
    data = n - 2
    size = dev // c * c * data
    def stripe(t):
        # P, Q and the member of each data index of stripe t.
        r, u = t % n, t % (n - 1)
        if layout == 0:
            P, Q = n - 1 - r, (n - r) % n
            mem = [i + 1 if r == 0 else (i if i < P else i + 2) for i in range(data)]
        elif layout == 1:
            P, Q = r, (0 if r == n - 1 else r + 1)
            mem = [i + 1 if r == n - 1 else (i if i < r else i + 2) for i in range(data)]
        elif layout == 3:
            P, Q = r, (r + 1) % n
            mem = [(i + r + 2) % n for i in range(data)]
        else:
            P, Q = n - 1 - r, (n - r) % n
            mem = [(i + P + 2) % n for i in range(data)]
        return P, Q, mem
    def places(s):
        t, i, o = s // (c * data), (s % (c * data)) // c, s % c
        return [(stripe(t)[2][i], t * c + o)]

def sector(img, s): return img[s * S:(s + 1) * S]

if mode == 'build':
    rnd = random.Random(level * 1000 + layout)
    img = bytes(rnd.getrandbits(8) for _ in range(size * S))
    mem = [bytearray(rnd.getrandbits(8) for _ in range(dev * S)) for _ in range(n)]
    for s in range(size):
        for m, ms in places(s):
            mem[m][ms * S:(ms + 1) * S] = sector(img, s)
    open(os.path.join(d, 'image.bin'), 'wb').write(img)
else:
    img = open(os.path.join(d, 'image.bin'), 'rb').read()
    mem = [open(os.path.join(d, 'm%d.img' % i), 'rb').read() for i in range(n)]
    for s in range(size):
        for m, ms in places(s):
            if mem[m][ms * S:(ms + 1) * S] != sector(img, s):
                print('sector %d differs on member %d at %d' % (s, m, ms)); sys.exit(0)

if level == 6:
    for t in range(size // (c * data)):
        P, Q, members = stripe(t)
        for o in range(c):
            ms = t * c + o
            p, q = bytearray(S), bytearray(S)
            for i, m in enumerate(members):
                g = g_pow(i)
                for b, x in enumerate(mem[m][ms * S:(ms + 1) * S]):
                    p[b] ^= x
                    q[b] ^= gmul(g, x)
            if mode == 'build':
                mem[P][ms * S:(ms + 1) * S] = p
                mem[Q][ms * S:(ms + 1) * S] = q
            elif mem[P][ms * S:(ms + 1) * S] != p or mem[Q][ms * S:(ms + 1) * S] != q:
                print('stripe %d sector %d: P or Q differs' % (t, o)); sys.exit(0)

if mode == 'build':
    for i in range(n):
        open(os.path.join(d, 'm%d.img' % i), 'wb').write(mem[i])
print('ok')
)PY";

struct layout_case {
    const char *name;                       // level name of the project
    int level, layout, members, chunk, dev; // chunk and member size in 512-byte sectors
};

std::string model(const std::string &dir, const char *mode, const layout_case &lc) {
    write_all(dir + "/model.py", kModel);
    return rtrim(run(python() + " " + shq(dir + "/model.py") + " " + mode + " " + shq(dir) + " " +
                     std::to_string(lc.level) + " " + std::to_string(lc.layout) + " " +
                     std::to_string(lc.members) + " " + std::to_string(lc.chunk) + " " +
                     std::to_string(lc.dev)));
}

class KtiRawLayout : public ::testing::TestWithParam<layout_case> {};

TEST_P(KtiRawLayout, ReadsAndWritesWhereTheModelPutsThem) {
    const layout_case &lc = GetParam();
    bd_init();
    temp_dir t("ktbd_raw_layout");
    ASSERT_EQ(model(t.path(), "build", lc), "ok");
    std::string proj = "[base]\ntype=raid_raw\n[raid_conf]\ntype=" + std::string(lc.name) +
                       "\nchunk=" + std::to_string(lc.chunk * 512) + "\n[raid_dlist]\n";
    for (int i = 0; i < lc.members; i++)
        proj += std::to_string(i) + "=m" + std::to_string(i) + ".img\n";
    write_all(t.file("set.kti"), proj);
    std::string image = read_all(t.file("image.bin"));

    verr_info err{};
    bd_dev *d = bd_open2(t.file("set.kti").c_str(), OS_O_RW | OS_O_BDEV, &err);
    ASSERT_NE(d, nullptr) << verr_info_str(&err);
    ASSERT_EQ(bd_size(d), static_cast<int64_t>(image.size()));
    // Every byte the set advertises reads back as the model laid it out.
    std::string got(image.size(), '\0');
    const uint32_t piece = 65536;
    for (size_t at = 0; at < image.size(); at += piece) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(piece, image.size() - at));
        ASSERT_EQ(bd_pread(d, got.data() + at, n, static_cast<int64_t>(at)),
                  static_cast<int32_t>(n))
            << "at " << at << ": " << bd_get_last_error_str(d);
    }
    ASSERT_TRUE(got == image) << "first difference at byte "
                              << std::mismatch(got.begin(), got.end(), image.begin()).first -
                                     got.begin();
    // Writes, aligned and not, land where the model puts them, with P and Q to match.
    const struct {
        size_t off, len;
    } writes[] = {{0, 4096},
                  {1000, 7000},
                  {image.size() - 3000, 3000},
                  {image.size() / 2, 512},
                  {20000, 60000}};
    for (const auto &w : writes) {
        std::string data(w.len, '\0');
        for (size_t i = 0; i < w.len; i++)
            data[i] = static_cast<char>((w.off + i) * 7 + 3);
        ASSERT_EQ(
            bd_pwrite(d, data.data(), static_cast<uint32_t>(w.len), static_cast<int64_t>(w.off)),
            static_cast<int32_t>(w.len))
            << bd_get_last_error_str(d);
        image.replace(w.off, w.len, data);
    }
    bd_close(d);
    write_all(t.file("image.bin"), image);
    EXPECT_EQ(model(t.path(), "check", lc), "ok") << lc.name;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, KtiRawLayout,
    ::testing::Values(
        // Four members of 2100 sectors: not whole chunks of 64 sectors.
        layout_case{"raid10", 10, 0, 4, 64, 2100}, layout_case{"raid10", 10, 0, 6, 8, 160},
        layout_case{"raid6_ra", 6, 1, 5, 8, 160}, layout_case{"raid6_la", 6, 0, 5, 8, 160},
        layout_case{"raid6_ls", 6, 2, 6, 8, 96}, layout_case{"raid6_rs", 6, 3, 4, 16, 128}),
    [](const auto &p) {
        return std::string(p.param.name) + "_n" + std::to_string(p.param.members);
    });

} // namespace
