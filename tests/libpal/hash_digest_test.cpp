// Digests, saved contexts and RC4 against md5sum/sha*sum, openssl, python hashlib, xxhsum and
// RFC 6229.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/test_util.h"
#include "libpal/hash/hash_md5.h"
#include "libpal/hash/hash_sha1.h"
#include "libpal/hash/hash_sha256.h"
#include "libpal/hash/hash_sha512.h"
#include "libpal/hash/rc4.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh.h"

namespace {

using test_util::run;

// Writes lower-case hex with the high nibble first, the form the sum tools and hashlib print, so
// byte 0xAB gives "ab".
std::string digest_hex(const uint8_t *d, size_t n) {
    static const char h[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += h[d[i] >> 4];
        s += h[d[i] & 15];
    }
    return s;
}

// A Mersenne Twister with a fixed seed gives the same bytes on every run, and only the low byte of
// each 32-bit output is kept.
std::vector<uint8_t> digest_random_bytes(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = (uint8_t)g();
    return v;
}

std::vector<uint8_t> digest_read_file(const std::string &path) {
    return test_util::read_bytes(path);
}

// The whole file is read as text. A file that cannot be opened gives an empty string, so a child
// that wrote nothing shows up as a mismatch.
std::string read_text(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The directory comes from mkdtemp and is removed with rm -rf when the object is destroyed. The
// path is single-quoted into the shell command.
struct digest_temp_dir {
    std::string path;
    digest_temp_dir() {
        char t[] = "/tmp/digest_test_XXXXXX";
        path = mkdtemp(t);
    }
    ~digest_temp_dir() { run("rm -rf '" + path + "'"); }
    // The temporary ofstream flushes and closes at the end of the statement, so the file is
    // complete before any command reads it.
    std::string write(const std::string &name, const std::vector<uint8_t> &data) const {
        std::string f = path + "/" + name;
        std::ofstream(f, std::ios::binary)
            .write((const char *)data.data(), (std::streamsize)data.size());
        return f;
    }
};

// One algorithm's calls, so that every test runs over all five.
struct algo {
    // Both hashlib and the macro use this name, the macro to build the type and function names.
    const char *name;
    const char *cli; // command printing the file's digest first
    // The macro leaves this at 0, and algos() fills it in.
    size_t digest_size;
    // Expected number of comma-separated items in the get_ctx text.
    size_t items;
    // Byte size of the context, used to allocate an untyped buffer for it.
    size_t ctx_size;
    void (*init)(void *);
    void (*update)(void *, const void *, size_t);
    void (*final)(void *, uint8_t *);
    int (*get_ctx)(const void *, char *, size_t);
    int (*set_ctx)(void *, const char *);
    void (*oneshot)(const void *, size_t, uint8_t *);
};

// Builds an algo by token pasting: n##_ctx and pl_n_init and the rest. Capture-less lambdas cast
// the void pointers to the real context type, which lets them convert to the plain function
// pointers in algo.
#define ALGO(n, cli, items)                                                                        \
    algo {                                                                                         \
#n, cli, 0u, items, sizeof(n##_ctx),                                                      \
            [](void *c) { pl_##n##_init((n##_ctx *)c); },                                          \
            [](void *c, const void *d, size_t l) { pl_##n##_update((n##_ctx *)c, d, l); },         \
            [](void *c, uint8_t *d) { pl_##n##_final((n##_ctx *)c, d); },                          \
            [](const void *c, char *o, size_t s) {                                                 \
                return pl_##n##_get_ctx((const n##_ctx *)c, o, s);                                 \
            },                                                                                     \
            [](void *c, const char *t) { return pl_##n##_set_ctx((n##_ctx *)c, t); },              \
            [](const void *d, size_t l, uint8_t *o) { pl_##n(d, l, o); }        \
    }

// The sizes array must stay in the same order as the list: md5 16, sha1 20, sha256 32, sha512 64,
// sm3 32. sm3's command passes the file to a hashlib call as argv[1].
std::vector<algo> algos() {
    std::vector<algo> v = {
        ALGO(md5, "md5sum", 70), ALGO(sha1, "sha1sum", 71), ALGO(sha256, "sha256sum", 74),
        ALGO(sha512, "sha512sum", 138),
        ALGO(sm3,
             "/usr/bin/python3 -c \"import hashlib,sys;"
             "print(hashlib.new('sm3',open(sys.argv[1],'rb').read()).hexdigest())\"",
             74)};
    const size_t sizes[] = {16, 20, 32, 64, 32};
    for (size_t i = 0; i < v.size(); i++)
        v[i].digest_size = sizes[i];
    return v;
}

// The file name is single-quoted into the command. Only the first digest_size*2 characters are
// kept, which is the hex digest the tools print before anything else.
std::string cli_digest(const algo &a, const std::string &file) {
    std::string out = run(std::string(a.cli) + " '" + file + "'");
    return out.substr(0, a.digest_size * 2);
}

// The count is commas plus one, so an empty text counts as one item.
size_t count_items(const std::string &t) {
    return (size_t)std::count(t.begin(), t.end(), ',') + 1;
}

} // namespace

// Python's print adds a newline, hence the appended "\n". d has room for 64 bytes, the largest
// digest here.
TEST(Digest, EmptyAndAbcMatchHashlib) {
    for (const algo &a : algos()) {
        for (const char *text : {"", "abc"}) {
            std::string py =
                run(std::string("/usr/bin/python3 -c \"import hashlib;print(hashlib.new('") +
                    a.name + "',b'" + text + "').hexdigest())\"");
            uint8_t d[64];
            a.oneshot(text, strlen(text), d);
            EXPECT_EQ(digest_hex(d, a.digest_size) + "\n", py) << a.name << " [" << text << "]";
        }
    }
}

// The splits sit around 64-byte and 128-byte block edges and at both ends of the data. c2 starts
// filled with 0xAB, so set_ctx must set every field the digest depends on instead of relying on
// zeroed memory.
TEST(Digest, SaveRestoreSplitsMatchCli) {
    digest_temp_dir dir;
    auto data = digest_random_bytes(300000, 5);
    std::string f = dir.write("data", data);
    const size_t splits[] = {0, 1, 63, 64, 65, 127, 128, 129, 1000, 299999, 300000};
    for (const algo &a : algos()) {
        std::string want = cli_digest(a, f);
        // Fails early if the command was missing or printed a digest of the wrong length.
        ASSERT_EQ(want.size(), a.digest_size * 2) << a.name;
        for (size_t split : splits) {
            std::vector<uint8_t> c1(a.ctx_size), c2(a.ctx_size, 0xAB);
            a.init(c1.data());
            a.update(c1.data(), data.data(), split);
            char text[1024];
            ASSERT_EQ(a.get_ctx(c1.data(), text, sizeof(text)), 0);
            EXPECT_EQ(count_items(text), a.items) << a.name;
            ASSERT_EQ(a.set_ctx(c2.data(), text), 0) << a.name << " " << text;
            a.update(c2.data(), data.data() + split, data.size() - split);
            uint8_t d[64];
            a.final(c2.data(), d);
            EXPECT_EQ(digest_hex(d, a.digest_size), want) << a.name << " split " << split;
        }
    }
}

// Pieces of 0 to 299 bytes come from a fixed-seed generator, so zero-length updates also occur.
// The last piece is clipped to what remains.
TEST(Digest, UpdateInPiecesMatchesOneShot) {
    auto data = digest_random_bytes(5000, 9);
    for (const algo &a : algos()) {
        std::vector<uint8_t> c(a.ctx_size);
        a.init(c.data());
        std::mt19937 g(1);
        size_t pos = 0;
        while (pos < data.size()) {
            size_t n = std::min(data.size() - pos, (size_t)(g() % 300));
            a.update(c.data(), data.data() + pos, n);
            pos += n;
        }
        uint8_t d1[64], d2[64];
        a.final(c.data(), d1);
        a.oneshot(data.data(), data.size(), d2);
        EXPECT_EQ(digest_hex(d1, a.digest_size), digest_hex(d2, a.digest_size)) << a.name;
    }
}

// Every malformed text must return -1 and leave the context byte for byte as it was.
TEST(Digest, BadTextsAreRefusedAndKeepTheContext) {
    for (const algo &a : algos()) {
        std::vector<uint8_t> c(a.ctx_size);
        a.init(c.data());
        a.update(c.data(), "hello", 5);
        char good[1024];
        ASSERT_EQ(a.get_ctx(c.data(), good, sizeof(good)), 0);
        std::vector<uint8_t> before = c;
        std::string g = good;
        // fewer drops the last item, more adds one, nonhex replaces the first item with "z", and
        // empty_item empties the first item.
        std::string fewer = g.substr(0, g.rfind(','));
        std::string more = g + ",0";
        std::string nonhex = "z" + g.substr(g.find(','));
        std::string empty_item = "," + g.substr(g.find(',') + 1);
        // A 1 followed by 8 zeros is nine hex digits, too wide for 32 bits. Contexts of 200 bytes
        // or more get 16 zeros instead, too wide for 64 bits.
        std::string wide =
            "1" + std::string(a.ctx_size >= 200 ? 16 : 8, '0') + g.substr(g.find(','));
        // A last item of 0x100 cannot fit in one byte.
        std::string wide_byte = g.substr(0, g.rfind(',')) + ",100";
        for (const std::string &bad : {fewer, more, nonhex, empty_item, wide, wide_byte,
                                       std::string(""), std::string("0x1")}) {
            EXPECT_EQ(a.set_ctx(c.data(), bad.c_str()), -1) << a.name << " [" << bad << "]";
            EXPECT_EQ(c, before) << a.name;
        }
        EXPECT_EQ(a.set_ctx(c.data(), nullptr), -1);
    }
}

TEST(Digest, GetCtxRefusesABufferTooSmall) {
    // A cut text could keep its item count and resume into a wrong digest: nothing is written.
    for (const algo &a : algos()) {
        std::vector<uint8_t> c(a.ctx_size);
        a.init(c.data());
        a.update(c.data(), "some bytes", 10);
        char full[1024];
        ASSERT_EQ(a.get_ctx(c.data(), full, sizeof(full)), 0);
        size_t n = strlen(full);
        // The buffer holds exactly the text and its terminator, so n+1 is the smallest size that
        // succeeds.
        std::vector<char> out(n + 1, 'x');
        EXPECT_EQ(a.get_ctx(c.data(), out.data(), n + 1), 0) << a.name;
        EXPECT_STREQ(out.data(), full);
        // Sizes n, n-1 and 1 all fail, but the first character is still set to NUL so no partial
        // text is left behind.
        for (size_t size : {n, n - 1, (size_t)1}) {
            std::fill(out.begin(), out.end(), 'x');
            EXPECT_EQ(a.get_ctx(c.data(), out.data(), size), -1) << a.name << " " << size;
            EXPECT_EQ(out[0], '\0') << a.name;
        }
        // A size of 0 is refused, and the buffer is not checked because there is no room to write
        // into.
        EXPECT_EQ(a.get_ctx(c.data(), out.data(), 0), -1);
    }
}

TEST(Digest, Md5With69ItemsIsRefused) {
    md5_ctx c;
    pl_md5_init(&c);
    char text[512];
    pl_md5_get_ctx(&c, text, sizeof(text));
    std::string t = text;
    EXPECT_EQ(count_items(t), 70u);
    // Dropping the last item leaves 69.
    t = t.substr(0, t.rfind(','));
    EXPECT_EQ(pl_md5_set_ctx(&c, t.c_str()), -1);
}

// "abc" is 3 bytes, so the bit count item is 24, which is hex 18, and the fill item is 3.
TEST(Digest, Sha256FillMustBeBelowABlock) {
    sha256_ctx c;
    pl_sha256_init(&c);
    pl_sha256_update(&c, "abc", 3);
    char text[512];
    pl_sha256_get_ctx(&c, text, sizeof(text));
    // Items: bit count, 8 state words, fill, 64 bytes. Put 0x40 as the fill.
    std::vector<std::string> items;
    std::stringstream ss(text);
    for (std::string it; std::getline(ss, it, ',');)
        items.push_back(it);
    ASSERT_EQ(items.size(), 74u);
    EXPECT_EQ(items[0], "18");
    EXPECT_EQ(items[9], "3");
    // 0x40 is 64, a whole block, which cannot be a leftover fill.
    items[9] = "40";
    std::string bad;
    for (auto &it : items)
        bad += (bad.empty() ? "" : ",") + it;
    EXPECT_EQ(pl_sha256_set_ctx(&c, bad.c_str()), -1);
    items[9] = "4"; // disagrees with the count
    bad.clear();
    for (auto &it : items)
        bad += (bad.empty() ? "" : ",") + it;
    EXPECT_EQ(pl_sha256_set_ctx(&c, bad.c_str()), -1);
}

// md5 and sha1 contexts are zeroed by final, even after no update at all.
TEST(Digest, FinalWipesAndAbsentDigest) {
    md5_ctx m;
    pl_md5_init(&m);
    pl_md5_update(&m, "abc", 3);
    uint8_t d[64];
    pl_md5_final(&m, d);
    md5_ctx zero_m{};
    EXPECT_EQ(memcmp(&m, &zero_m, sizeof(m)), 0);
    sha1_ctx s1;
    pl_sha1_init(&s1);
    pl_sha1_final(&s1, d);
    sha1_ctx zero_s1{};
    EXPECT_EQ(memcmp(&s1, &zero_s1, sizeof(s1)), 0);
    sha256_ctx s2;
    pl_sha256_init(&s2);
    pl_sha256_final(&s2, nullptr); // pads, writes nothing
    // Empty input padded to one 64-byte block makes the count 512 bits.
    EXPECT_EQ(s2.count, 512u);
    sha512_ctx s5;
    pl_sha512_init(&s5);
    pl_sha512_update(&s5, "abc", 3);
    sha512_ctx before = s5;
    pl_sha512_final(&s5, nullptr); // does not even pad
    // With no digest to write, sha512 leaves the context untouched.
    EXPECT_EQ(memcmp(&s5, &before, sizeof(s5)), 0);
}

TEST(Digest, Md5Helpers) {
    char out[33] = "x";
    // An empty input gives an empty string rather than the hex digest of no bytes.
    EXPECT_STREQ(pl_md5_hex("", out), "");
    EXPECT_STREQ(pl_md5_hex("abc", out), "900150983cd24fb0d6963f7d28e17f72");
    digest_temp_dir dir;
    // Two 0x200000-byte blocks plus a 7-byte tail make the file reader loop more than once and
    // finish on a short read.
    auto data = digest_random_bytes(0x200000 * 2 + 7, 3);
    std::string f = dir.write("m", data);
    ASSERT_EQ(pl_md5_file_hex(f.c_str(), out), 0);
    EXPECT_EQ(std::string(out), run("md5sum '" + f + "'").substr(0, 32));
    uint8_t d[16];
    ASSERT_EQ(pl_md5_file(f.c_str(), d), 0);
    EXPECT_EQ(digest_hex(d, 16), out);
    // Exactly one block: the read after it returns 0.
    data.resize(0x200000);
    f = dir.write("m2", data);
    ASSERT_EQ(pl_md5_file_hex(f.c_str(), out), 0);
    EXPECT_EQ(std::string(out), run("md5sum '" + f + "'").substr(0, 32));
    // A missing file gives -1 and empties the output.
    EXPECT_EQ(pl_md5_file_hex((dir.path + "/none").c_str(), out), -1);
    EXPECT_STREQ(out, "");
}

TEST(Rc4, Rfc6229Vectors) {
    // RFC 6229, 40-bit key 0x0102030405, keystream offsets 0 and 16.
    const uint8_t key40[] = {1, 2, 3, 4, 5};
    rc4_state s;
    rc4_init(&s, key40, sizeof(key40));
    uint8_t zero[32] = {}, ks[32];
    // Encrypting zeros gives the raw keystream.
    rc4_crypt(&s, zero, ks, sizeof(ks));
    EXPECT_EQ(digest_hex(ks, 32), "b2396305f03dc027ccc3524a0a1118a8"
                                  "6982944f18fc82d589c403a47a0d0919");
    // RFC 6229, 128-bit key 0x0102...10, and openssl over a longer stream.
    uint8_t key128[16];
    for (int i = 0; i < 16; i++)
        key128[i] = (uint8_t)(i + 1);
    rc4_init(&s, key128, sizeof(key128));
    rc4_crypt(&s, zero, ks, sizeof(ks));
    EXPECT_EQ(digest_hex(ks, 32), "9ac7cc9a609d1ef7b2932899cde41b97"
                                  "5248c4959014126a6e8a84f11d1a9e1c");
    digest_temp_dir dir;
    auto plain = digest_random_bytes(5000, 77);
    std::string f = dir.write("p", plain);
    // echo $? reports openssl's exit status, so when RC4 is unavailable there the comparison is
    // skipped rather than failed.
    std::string out = run("openssl enc -rc4 -K 0102030405060708090a0b0c0d0e0f10 -nosalt "
                          "-provider legacy -provider default -in '" +
                          f + "' -out '" + f + ".rc4' 2>/dev/null; echo $?");
    if (out == "0\n") {
        std::vector<uint8_t> enc(plain.size());
        rc4_init(&s, key128, sizeof(key128));
        rc4_crypt(&s, plain.data(), enc.data(), plain.size());
        EXPECT_EQ(enc, digest_read_file(f + ".rc4"));
    }
}

TEST(Rc4, InitCryptTwiceRestoresAndIndexesRestart) {
    const char key[] = "secret key";
    auto plain = digest_random_bytes(1000, 1);
    std::vector<uint8_t> enc(plain.size()), dec(plain.size());
    rc4_state s;
    rc4_init(&s, key, strlen(key));
    rc4_crypt(&s, plain.data(), enc.data(), plain.size());
    EXPECT_NE(enc, plain);
    // Re-initialising with the same key gives the same keystream, so applying crypt again
    // decrypts.
    rc4_init(&s, key, strlen(key));
    rc4_crypt(&s, enc.data(), dec.data(), enc.size());
    EXPECT_EQ(dec, plain);
    // In place works too.
    rc4_init(&s, key, strlen(key));
    rc4_crypt(&s, dec.data(), dec.data(), dec.size());
    EXPECT_EQ(dec, enc);
    // A second call continues with the changed permutation but restarted indexes.
    rc4_state a, b;
    rc4_init(&a, key, strlen(key));
    rc4_init(&b, key, strlen(key));
    uint8_t ka[20], kb[20], z[20] = {};
    // Splitting 20 bytes into two calls matches for the first 10 and differs after. The second
    // call reuses the changed permutation with x and y back at 0, and both read 0 after the calls.
    rc4_crypt(&a, z, ka, 10);
    rc4_crypt(&a, z, ka + 10, 10);
    rc4_crypt(&b, z, kb, 20);
    EXPECT_EQ(memcmp(ka, kb, 10), 0);
    EXPECT_NE(memcmp(ka + 10, kb + 10, 10), 0);
    EXPECT_EQ(a.x, 0u);
    EXPECT_EQ(a.y, 0u);
}

// XXH3 across processes: this program re-runs itself in a helper mode selected by environment.
namespace {

// readlink does not add a terminator, so the string is built from the returned length. It is empty
// on failure.
std::string self_exe() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

// Helper mode: KTBD_XXH3_MODE=save hashes the first KTBD_XXH3_LEN bytes of KTBD_XXH3_DATA and
// writes the state text to KTBD_XXH3_OUT; =resume reads the text, hashes the rest and writes
// the digest.
const int xxh3_helper = [] {
    // This runs during static initialisation, before any test. Without KTBD_XXH3_MODE it returns 0
    // and the normal run goes on. Threadsafe death tests re-run this binary, and they pass this
    // check too.
    const char *mode = getenv("KTBD_XXH3_MODE");
    if (!mode) return 0;
    std::vector<uint8_t> data = digest_read_file(getenv("KTBD_XXH3_DATA"));
    size_t len = std::stoul(getenv("KTBD_XXH3_LEN"));
    std::string out_path = getenv("KTBD_XXH3_OUT");
    pl_xxh3_state *st = pl_xxh3_128_new();
    std::string out;
    if (strcmp(mode, "save") == 0) {
        pl_xxh3_128_update(st, data.data(), len);
        std::vector<char> text(PL_XXH3_CTX_TEXT_SIZE);
        // If get_ctx or set_ctx fails, out stays empty and an empty file is written, so the
        // parent's comparison fails.
        if (pl_xxh3_128_get_ctx(st, text.data(), text.size()) == 0) out = text.data();
    } else {
        std::string text = read_text(getenv("KTBD_XXH3_TEXT"));
        if (pl_xxh3_128_set_ctx(st, text.c_str()) == 0) {
            pl_xxh3_128_update(st, data.data() + len, data.size() - len);
            uint8_t d[16];
            pl_xxh3_128_final(st, d);
            out = digest_hex(d, 16);
        }
    }
    pl_xxh3_128_free(st);
    std::ofstream(out_path) << out;
    // _exit ends the child here, skipping the test runner and static destructors.
    _exit(0);
}();

} // namespace

TEST(Xxh3, OneShotAndStreamingMatchXxhsum) {
    digest_temp_dir dir;
    // The sizes lie on either side of 16, 128, 240 and 256 bytes. -H2 selects the 128-bit XXH3 in
    // xxhsum.
    for (size_t n : {0, 1, 16, 128, 129, 240, 241, 256, 257, 1024, 100000}) {
        auto data = digest_random_bytes(n, (uint32_t)n + 1);
        std::string f = dir.write("x", data);
        std::string want = run("xxhsum -H2 '" + f + "' 2>/dev/null").substr(0, 32);
        uint8_t d[16];
        pl_xxh3_128(data.data(), data.size(), d);
        EXPECT_EQ(digest_hex(d, 16), want) << n;
        pl_xxh3_state *st = pl_xxh3_128_new();
        ASSERT_NE(st, nullptr);
        pl_xxh3_128_update(st, data.data(), n / 3);
        // For n of 0 both updates are zero-length.
        pl_xxh3_128_update(st, data.data() + n / 3, n - n / 3);
        pl_xxh3_128_final(st, d);
        EXPECT_EQ(digest_hex(d, 16), want) << n;
        pl_xxh3_128_free(st);
    }
}

TEST(Xxh3, StateTextCrossesProcesses) {
    digest_temp_dir dir;
    auto data = digest_random_bytes(1000000, 42);
    std::string f = dir.write("data", data);
    std::string want = run("xxhsum -H2 '" + f + "' 2>/dev/null").substr(0, 32);
    ASSERT_EQ(want.size(), 32u);
    std::string exe = self_exe();
    // Each split is checked both ways: the child saves and this process resumes, then this process
    // saves and the child resumes.
    for (size_t split : {100, 256, 1000, 1025, 654321}) {
        std::string env = "KTBD_XXH3_DATA='" + f + "' KTBD_XXH3_LEN=" + std::to_string(split);
        // Saved by another process, resumed here.
        std::string text_path = dir.path + "/text";
        // The environment is given as a shell prefix, so only the child sees the mode.
        run(env + " KTBD_XXH3_MODE=save KTBD_XXH3_OUT='" + text_path + "' '" + exe + "'");
        std::string text = read_text(text_path);
        // Two hex characters per byte, so 1152 characters is 576 bytes of state.
        ASSERT_EQ(text.size(), 1152u);
        // The eight bytes at offset 568 must print as zeros, because a pointer value would be
        // meaningless in another process.
        EXPECT_EQ(text.substr(568 * 2, 16), std::string(16, '0')) << "no pointer in the text";
        pl_xxh3_state *st = pl_xxh3_128_new();
        ASSERT_EQ(pl_xxh3_128_set_ctx(st, text.c_str()), 0);
        pl_xxh3_128_update(st, data.data() + split, data.size() - split);
        uint8_t d[16];
        pl_xxh3_128_final(st, d);
        EXPECT_EQ(digest_hex(d, 16), want) << split;

        // Saved here, resumed by another process.
        pl_xxh3_state *mine = pl_xxh3_128_new();
        pl_xxh3_128_update(mine, data.data(), split);
        std::vector<char> buf(PL_XXH3_CTX_TEXT_SIZE);
        ASSERT_EQ(pl_xxh3_128_get_ctx(mine, buf.data(), buf.size()), 0);
        std::ofstream(text_path) << buf.data();
        std::string digest_path = dir.path + "/digest";
        run(env + " KTBD_XXH3_MODE=resume KTBD_XXH3_TEXT='" + text_path + "' KTBD_XXH3_OUT='" +
            digest_path + "' '" + exe + "'");
        EXPECT_EQ(read_text(digest_path), want) << split;
        pl_xxh3_128_free(mine);
        pl_xxh3_128_free(st);
    }
}

TEST(Xxh3, BadTextsAndSmallBuffers) {
    pl_xxh3_state *st = pl_xxh3_128_new();
    ASSERT_NE(st, nullptr);
    pl_xxh3_128_update(st, "hello", 5);
    std::vector<char> text(PL_XXH3_CTX_TEXT_SIZE);
    char small[100];
    // A buffer too small for the text is refused and left holding an empty string.
    EXPECT_EQ(pl_xxh3_128_get_ctx(st, small, sizeof(small)), -1);
    EXPECT_STREQ(small, "");
    ASSERT_EQ(pl_xxh3_128_get_ctx(st, text.data(), text.size()), 0);
    std::string good = text.data();
    // Dropping two characters removes one byte, so the length is wrong.
    EXPECT_EQ(pl_xxh3_128_set_ctx(st, good.substr(2).c_str()), -1);
    std::string nonhex = good;
    nonhex[10] = 'g';
    EXPECT_EQ(pl_xxh3_128_set_ctx(st, nonhex.c_str()), -1);
    // bufferedSize (offset 512) above the 256-byte buffer.
    std::string big_fill = good;
    // The bytes 01 01 00 00 give a size above 256 in either byte order.
    big_fill.replace(512 * 2, 8, "01010000");
    EXPECT_EQ(pl_xxh3_128_set_ctx(st, big_fill.c_str()), -1);
    // nbStripesSoFar (offset 520) beyond a block.
    std::string stripes = good;
    stripes.replace(520 * 2, 16, "ffffffff00000000");
    EXPECT_EQ(pl_xxh3_128_set_ctx(st, stripes.c_str()), -1);
    EXPECT_EQ(pl_xxh3_128_set_ctx(st, nullptr), -1);
    // The state is unchanged by the refusals.
    uint8_t d[16], want[16];
    // Since every refusal kept the state, final must equal the one-shot digest of "hello".
    pl_xxh3_128_final(st, d);
    pl_xxh3_128("hello", 5, want);
    EXPECT_EQ(digest_hex(d, 16), digest_hex(want, 16));
    pl_xxh3_128_free(st);
}

#undef ALGO
