// Codec registry: bounds, look-ups, the "none" copy and LZ4 blocks checked against the lz4
// program's legacy frame (magic 02 21 4C 18, then per block a 4-byte LE size and the block).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <lz4.h>

#include "common/test_util.h"
#include "libpack/pack_ex.h"

namespace {

// Builds n bytes by drawing words from the fixed list with a seeded mt19937, so the same seed
// gives the same bytes on every run. About one word in seven is followed by a random byte, so the
// data repeats without being periodic. Output stops at exactly n bytes, cutting a word short if
// needed.
std::vector<uint8_t> sample(size_t n, uint32_t seed) {
    // Text-like data with repeats, so that LZ4 has something to find.
    std::mt19937 rng(seed);
    static const char *words[] = {"block ", "device ", "export ", "nbd ",  "sector ", "cipher ",
                                  "\n",     "0123 ",   "ktbd ",   "read ", "write "};
    std::vector<uint8_t> v;
    v.reserve(n);
    while (v.size() < n) {
        // The 11 is the length of words; adding a word to the list means raising it too.
        const char *w = words[rng() % 11];
        for (const char *p = w; *p && v.size() < n; p++)
            v.push_back((uint8_t)*p);
        if (rng() % 7 == 0 && v.size() < n) v.push_back((uint8_t)(rng() & 0xff));
    }
    return v;
}

// Makes a fresh directory under /tmp with mkdtemp and removes it and its contents in the
// destructor, so files written by a test go away when the test ends.
struct temp_dir {
    std::string path;
    temp_dir() {
        char t[] = "/tmp/pack_test_XXXXXX";
        path = mkdtemp(t);
    }
    // Removal goes through the shell with the path in single quotes.
    ~temp_dir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const char *name) const { return path + "/" + name; }
};

// Opens the file with truncation, so an existing file is replaced by exactly data.
void write_file(const std::string &path, const std::vector<uint8_t> &data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), (std::streamsize)data.size());
}

std::vector<uint8_t> read_file(const std::string &path) {
    return test_util::read_bytes(path);
}

TEST(zcomp, bound) {
    // Results follow LZ4_COMPRESSBOUND, n + n/255 + 16: for 255 that is 255 + 1 + 16 = 272.
    EXPECT_EQ(zcomp_bound(0), 16u);
    EXPECT_EQ(zcomp_bound(255), 272u);
    // 0x7E000000 / 255 = 0x7E7E7E, plus 16 gives 0x7E7E7E8E; this is the largest input that still
    // has a bound.
    EXPECT_EQ(zcomp_bound(0x7E000000), 0x7E7E7E8Eu);
    // One byte past the largest input reports 0 instead of a bound.
    EXPECT_EQ(zcomp_bound(0x7E000001), 0u);
    for (uint32_t n : {0u, 1u, 1000u, 65536u, 4194304u})
        EXPECT_EQ(zcomp_bound(n), (uint32_t)LZ4_COMPRESSBOUND(n));
}

TEST(zcomp, open_by_name_and_id) {
    EXPECT_EQ(zcomp_init(), 0);
    zcomp_ex ctx{};
    strcpy(ctx.method, "LZ4");
    // After a failed open the handle stays null, and pack and unpack on that context return -1.
    EXPECT_EQ(zcomp_open_ex(&ctx), -1); // names compare exactly
    EXPECT_EQ(ctx.handle, nullptr);
    uint8_t buf[64];
    EXPECT_EQ(zcomp_pack_ex(&ctx, "x", 1, buf, sizeof(buf)), -1);
    EXPECT_EQ(zcomp_unpack_ex(&ctx, "x", 1, buf, sizeof(buf)), -1);
    strcpy(ctx.method, "lz4");
    ctx.pack_type = 0;
    ASSERT_EQ(zcomp_open_ex(&ctx), 0);
    EXPECT_EQ(ctx.pack_type, ZCOMP_LZ4);
    ctx.method[0] = 0;
    ctx.pack_type = 0;
    ASSERT_EQ(zcomp_open_ex(&ctx), 0); // reopening closes the lz4 handle first
    EXPECT_EQ(zcomp_id(ctx.handle), ZCOMP_NONE);
    // With method empty, pack_type picks the codec by number: 1 gives LZ4, while 2 fails and
    // leaves the handle null.
    ctx.pack_type = 1;
    ASSERT_EQ(zcomp_open_ex(&ctx), 0);
    EXPECT_EQ(zcomp_id(ctx.handle), ZCOMP_LZ4);
    ctx.pack_type = 2;
    EXPECT_EQ(zcomp_open_ex(&ctx), -1);
    EXPECT_EQ(ctx.handle, nullptr);
    EXPECT_EQ(zcomp_close_ex(&ctx), 0);

    EXPECT_EQ(zcomp_open("zstd"), nullptr);
    EXPECT_EQ(zcomp_open_id(7), nullptr);
    // The second argument may be null.
    zcomp_handle *h = zcomp_open("none", nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zcomp_id(h), 0);
    zcomp_close(h);
}

TEST(zcomp, none_copies) {
    zcomp_ex ctx{};
    strcpy(ctx.method, "none");
    ASSERT_EQ(zcomp_open_ex(&ctx), 0);
    auto src = sample(5000, 1);
    std::vector<uint8_t> z(5000), out(5000);
    // The none codec copies the bytes and returns their count.
    EXPECT_EQ(zcomp_pack_ex(&ctx, src.data(), 5000, z.data(), 5000), 5000);
    EXPECT_EQ(zcomp_unpack_ex(&ctx, z.data(), 5000, out.data(), 5000), 5000);
    EXPECT_EQ(out, src);
    // A source longer than the destination is refused; nothing is written.
    std::vector<uint8_t> small(100, 0xAA);
    EXPECT_EQ(zcomp_pack_ex(&ctx, src.data(), 5000, small.data(), 99), -1);
    EXPECT_EQ(small[0], 0xAA);
    // Unpack applies the same size check as pack.
    EXPECT_EQ(zcomp_unpack_ex(&ctx, src.data(), 5000, small.data(), 99), -1);
    zcomp_close_ex(&ctx);
}

TEST(zcomp, lz4_round_trip_and_failures) {
    zcomp_ex ctx{};
    ctx.pack_type = ZCOMP_LZ4;
    ASSERT_EQ(zcomp_open_ex(&ctx), 0);
    // The sizes include 0: packing an empty source must still give a positive length, which unpack
    // turns back into 0 bytes.
    for (size_t n : {(size_t)0, (size_t)1, (size_t)100, (size_t)65536, (size_t)1000003}) {
        SCOPED_TRACE(n);
        auto src = sample(n, (uint32_t)n);
        // z is sized by zcomp_bound, so pack never runs out of room. out is one byte larger than
        // n, so it is the returned count, not the buffer size, that proves the length.
        std::vector<uint8_t> z(zcomp_bound((uint32_t)n)), out(n + 1);
        int zn = zcomp_pack_ex(&ctx, src.data(), (uint32_t)n, z.data(), (uint32_t)z.size());
        ASSERT_GT(zn, 0);
        int un = zcomp_unpack_ex(&ctx, z.data(), (uint32_t)zn, out.data(), (uint32_t)out.size());
        ASSERT_EQ(un, (int)n);
        out.resize(n);
        EXPECT_EQ(out, src);
    }
    // Random data does not fit a small destination: 0.
    std::vector<uint8_t> rnd(4096);
    std::mt19937 rng(5);
    for (auto &b : rnd)
        b = (uint8_t)rng();
    std::vector<uint8_t> z(100);
    // 4096 random bytes barely shrink, so they need far more than 100 bytes; the codec reports
    // this as 0, not as a negative error.
    EXPECT_EQ(zcomp_pack_ex(&ctx, rnd.data(), 4096, z.data(), 100), 0);
    // Damaged or oversized input gives a negative result.
    auto src = sample(10000, 9);
    std::vector<uint8_t> zz(zcomp_bound(10000)), out(10000);
    int zn = zcomp_pack_ex(&ctx, src.data(), 10000, zz.data(), (uint32_t)zz.size());
    ASSERT_GT(zn, 0);
    // A destination one byte short of the decoded size fails.
    EXPECT_LT(zcomp_unpack_ex(&ctx, zz.data(), (uint32_t)zn, out.data(), 9999), 0);
    // Dropping the last 5 bytes of the block also fails.
    EXPECT_LT(zcomp_unpack_ex(&ctx, zz.data(), (uint32_t)zn - 5, out.data(), 10000), 0);
    zcomp_close_ex(&ctx);
}

TEST(zcomp, lz4_program_reads_our_blocks) {
    temp_dir dir;
    zcomp_ex ctx{};
    ctx.pack_type = ZCOMP_LZ4;
    ASSERT_EQ(zcomp_open_ex(&ctx), 0);
    // Two blocks: a full 8 MiB legacy block, then a short one.
    auto src = sample(8 * 1024 * 1024 + 300000, 11);
    std::vector<uint8_t> frame = {0x02, 0x21, 0x4C, 0x18};
    // Splitting by 8 MiB gives two passes here: 8388608 bytes, then 300000.
    size_t block = 8 * 1024 * 1024;
    std::vector<uint8_t> z(zcomp_bound((uint32_t)block));
    for (size_t off = 0; off < src.size(); off += block) {
        uint32_t n = (uint32_t)std::min(block, src.size() - off);
        int zn = zcomp_pack_ex(&ctx, src.data() + off, n, z.data(), (uint32_t)z.size());
        ASSERT_GT(zn, 0);
        // The block size is written low byte first; for example zn = 0x00012345 gives 45 23 01 00.
        for (int i = 0; i < 4; i++)
            frame.push_back((uint8_t)((uint32_t)zn >> (8 * i)));
        frame.insert(frame.end(), z.begin(), z.begin() + zn);
    }
    write_file(dir.file("ours.lz4"), frame);
    std::string cmd = "lz4 -d -q -c '" + dir.file("ours.lz4") + "' > '" + dir.file("out") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(read_file(dir.file("out")), src);
    zcomp_close_ex(&ctx);
}

TEST(zcomp, we_read_blocks_of_the_lz4_program) {
    temp_dir dir;
    auto src = sample(10 * 1024 * 1024, 12);
    write_file(dir.file("in"), src);
    // -l asks for the legacy format. The 10 MiB input comes out as an 8 MiB block and a 2 MiB
    // block, hence the expected count of 2.
    std::string cmd = "lz4 -l -q -c '" + dir.file("in") + "' > '" + dir.file("in.lz4") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto frame = read_file(dir.file("in.lz4"));
    ASSERT_GE(frame.size(), 8u);
    ASSERT_EQ(memcmp(frame.data(), "\x02\x21\x4C\x18", 4), 0);
    zcomp_ex ctx{};
    strcpy(ctx.method, "lz4");
    ASSERT_EQ(zcomp_open_ex(&ctx), 0);
    // 8 MiB is the largest block the legacy format holds, so buf fits any one block.
    std::vector<uint8_t> out, buf(8 * 1024 * 1024);
    size_t pos = 4;
    int blocks = 0;
    // The loop ends once fewer than four bytes remain for a size field.
    while (pos + 4 <= frame.size()) {
        uint32_t zn = frame[pos] | frame[pos + 1] << 8 | frame[pos + 2] << 16 |
                      (uint32_t)frame[pos + 3] << 24;
        pos += 4;
        // A size pointing past the end of the file stops the test before unpack reads out of
        // bounds.
        ASSERT_LE(pos + zn, frame.size());
        int n = zcomp_unpack_ex(&ctx, frame.data() + pos, zn, buf.data(), (uint32_t)buf.size());
        ASSERT_GT(n, 0);
        out.insert(out.end(), buf.begin(), buf.begin() + n);
        pos += zn;
        blocks++;
    }
    EXPECT_EQ(blocks, 2);
    EXPECT_EQ(out, src);
    zcomp_close_ex(&ctx);
}

TEST(zcomp, aligned_scratch_buffer) {
    zcomp_ex ctx{};
    ctx.pack_type = ZCOMP_LZ4;
    ASSERT_EQ(zcomp_open_ex(&ctx), 0);
    long page = sysconf(_SC_PAGESIZE);
    // Returns a page-aligned, zeroed scratch buffer owned by ctx. A smaller later request returns
    // the same pointer, zeroed again; a larger one gives a buffer of the new size.
    auto *b = static_cast<uint8_t *>(zcomp_alloc_align_pagesize(&ctx, 10000));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ((uintptr_t)b % (uintptr_t)page, 0u);
    EXPECT_EQ(b[0], 0);
    b[0] = 9;
    EXPECT_EQ(zcomp_alloc_align_pagesize(&ctx, 5000), b); // large enough: reused
    EXPECT_EQ(b[0], 0);
    auto *c = zcomp_alloc_align_pagesize(&ctx, 20000);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ctx.buf_size, 20000u);

    auto src = sample(30000, 3);
    std::vector<uint8_t> z(zcomp_bound(30000));
    int zn = zcomp_pack_ex(&ctx, src.data(), 30000, z.data(), (uint32_t)z.size());
    ASSERT_GT(zn, 0);
    void *out = nullptr;
    // Decodes into ctx's aligned scratch buffer, sets out to it and returns 0.
    ASSERT_EQ(zcomp_unpack_ex_align(&ctx, z.data(), (uint32_t)zn, &out, 30000), 0);
    EXPECT_EQ(memcmp(out, src.data(), 30000), 0);
    // Naming 40000 bytes for a block that decodes to 30000 returns -1.
    EXPECT_EQ(zcomp_unpack_ex_align(&ctx, z.data(), (uint32_t)zn, &out, 40000), -1);
    // Closing frees the scratch buffer and resets buf and buf_size.
    zcomp_close_ex(&ctx);
    EXPECT_EQ(ctx.buf, nullptr);
    EXPECT_EQ(ctx.buf_size, 0u);
}

} // namespace
