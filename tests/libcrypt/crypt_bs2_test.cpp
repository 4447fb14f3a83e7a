// The sector cipher of block devices: key handling, absolute unit numbers, threaded requests,
// out-of-place writes, and python3-cryptography's XTS decryption (K||K) as the reference.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "libcrypt/aes_core.h"
#include "libcrypt/crypt_bs2.h"
#include "libcrypt/xts_units.h"
#include "libpal/string/str_vector.h"

namespace {

// 64 hex digits, the one length the key decoder accepts.
const char *kKeyHex = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

// A seeded mt19937 gives the same bytes on every run, so a failing case can be repeated; each byte
// keeps the low 8 bits of one output.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = (uint8_t)rng();
    return v;
}

// Deleter for unique_ptr, so a context is closed even when an ASSERT leaves the test early.
struct ctx_closer {
    void operator()(cipher_bs_ctx *c) const { cipher_bs_close(c); }
};
using ctx_ptr = std::unique_ptr<cipher_bs_ctx, ctx_closer>;

// Opens an "aes" context with the given thread argument, decodes the hex key and installs it.
// Failures are reported with EXPECT, so the caller still receives the pointer.
ctx_ptr keyed(uint32_t threads = 0, const char *hex = kKeyHex) {
    ctx_ptr c(cipher_bs_open_threads("aes", threads));
    EXPECT_TRUE(c);
    uint8_t key[CIPHER_BS_KEY_SIZE];
    EXPECT_EQ(CIPHER_KEY_OK, cipher_bs_key_decode(hex, key));
    EXPECT_EQ(0, cipher_bs_setkey(c.get(), key, sizeof key));
    return c;
}

// python3-cryptography deciphers the file unit by unit with the key doubled (K||K), each unit
// tweaked by its absolute number; prints the plaintext's hex.
std::string python_decrypt(const std::vector<uint8_t> &ct, uint64_t offset) {
    test_util::temp_dir dir("ktbd_xts");
    test_util::write_all(dir.file("ct"), std::string(ct.begin(), ct.end()));
    // The key is repeated so that data and tweak key are equal. u is the first unit, offset //
    // 512, and the 512-byte chunk at i is tweaked with u + i // 512, so offset 4096 starts at unit
    // 8.
    std::string code =
        "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
        "k=bytes.fromhex('" +
        std::string(kKeyHex) +
        "')*2\n"
        "d=open('" +
        dir.file("ct") +
        "','rb').read()\n"
        "u=" +
        std::to_string(offset) +
        "//512\n"
        "out=b''\n"
        "for i in range(0,len(d),512):\n"
        "  x=Cipher(algorithms.AES(k),modes.XTS((u+i//512).to_bytes(16,'little'))).decryptor()\n"
        "  out+=x.update(d[i:i+512])+x.finalize()\n"
        "open('" +
        dir.file("pt") + "','wb').write(out)\n";
    // Starts at -1 so that a status which is never set fails the check.
    int st = -1;
    test_util::py(code, &st);
    EXPECT_EQ(0, st);
    return test_util::read_all(dir.file("pt"));
}

TEST(CipherBs, ListAndOpenNames) {
    EXPECT_EQ(std::vector<std::string>{"aes"}, test_util::items(cipher_bs_list()));
    // Names are matched exactly: other letter case, a trailing space and longer names are all
    // refused.
    for (const char *bad : {"AES", "Aes", "", "aes ", "aes-xts", "des"})
        EXPECT_EQ(nullptr, cipher_bs_open(bad)) << bad;
    EXPECT_EQ(nullptr, cipher_bs_open(nullptr));
    ctx_ptr c(cipher_bs_open("aes"));
    ASSERT_TRUE(c);
    EXPECT_EQ(CIPHER_TYPE_AES256_XTS, c->type);
    // A context opened without a thread count still has at least one thread.
    EXPECT_GE(c->thread_count, 1u);
}

TEST(CipherBs, KeyMustBeExactly64HexDigits) {
    struct kcase {
        const char *text;
        int32_t rc;
    } cases[] = {
        {nullptr, CIPHER_KEY_MISSING},
        {"", CIPHER_KEY_MISSING},
        {"00", CIPHER_KEY_BAD_LENGTH},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff", CIPHER_KEY_BAD_LENGTH},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff40",
         CIPHER_KEY_BAD_LENGTH},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"
         "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         CIPHER_KEY_BAD_LENGTH},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dffg", CIPHER_KEY_NOT_HEX},
        {"603deb1015ca71be2b73aef0857d7781 f352c073b6108d72d9810a30914dff4", CIPHER_KEY_NOT_HEX},
        {"603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4", CIPHER_KEY_OK},
        {kKeyHex, CIPHER_KEY_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        uint8_t key[CIPHER_BS_KEY_SIZE];
        // Prefilled with 0xAA so the check below can see a failed decode zero all 32 bytes.
        memset(key, 0xAA, sizeof key);
        EXPECT_EQ(c.rc, cipher_bs_key_decode(c.text, key));
        std::string msg = cipher_bs_key_error(c.rc);
        EXPECT_FALSE(msg.empty());
        if (c.text && *c.text) {
            // The error message must never repeat the key text it was given.
            EXPECT_EQ(std::string::npos, msg.find(c.text));
        }
        if (c.rc == CIPHER_KEY_OK) {
            // The first two digits, "60" in both the lower- and upper-case keys, decode to the
            // first byte.
            EXPECT_EQ(0x60, key[0]);
        } else {
            EXPECT_EQ(std::vector<uint8_t>(sizeof key, 0), std::vector<uint8_t>(key, key + 32));
        }
    }
}

TEST(CipherBs, UnkeyedOrMiskeyedContextRefusesWork) {
    ctx_ptr c(cipher_bs_open_threads("aes", 1));
    ASSERT_TRUE(c);
    std::vector<uint8_t> buf(512, 0), zero(512, 0);
    // No key, no all-zero default: nothing is enciphered.
    EXPECT_EQ(-1, cipher_bs_encrypt(c.get(), 0, buf.data(), buf.size()));
    EXPECT_EQ(-1, cipher_bs_decrypt(c.get(), 0, buf.data(), buf.size()));
    EXPECT_EQ(zero, buf);
    // Only the first byte is 1 and the rest is zero.
    uint8_t key[64] = {1};
    for (size_t len : {0, 16, 31, 33, 64})
        EXPECT_EQ(-1, cipher_bs_setkey(c.get(), key, len)) << len;
    EXPECT_EQ(-1, cipher_bs_setkey(c.get(), nullptr, 32));
    // The refused setkey calls above did not key the context, so encryption is still refused.
    EXPECT_EQ(-1, cipher_bs_encrypt(c.get(), 0, buf.data(), buf.size()));
    EXPECT_EQ(-1, cipher_bs_setkey(nullptr, key, 32));
    EXPECT_EQ(-1, cipher_bs_encrypt(nullptr, 0, buf.data(), buf.size()));
    EXPECT_EQ(0, cipher_bs_setkey(c.get(), key, 32));
    EXPECT_EQ(0, cipher_bs_encrypt(c.get(), 0, buf.data(), buf.size()));
    EXPECT_NE(zero, buf);
}

// Each request is deciphered by python with the absolute unit numbers of its offset:
// offset 0 is unit 0, 4096 unit 8, 1 MiB of 8 units is units 2048 to 2055, and far offsets too.
TEST(CipherBs, PythonDecryptsAtAbsoluteOffsets) {
    // One request: its byte offset, its length and the number of worker threads.
    struct rcase {
        uint64_t offset;
        size_t len;
        uint32_t threads;
    } cases[] = {
        {0, 512, 1},
        {4096, 512, 1},
        {1 << 20, 8 * 512, 1},
        {(1ull << 40) + 512 * 3, 16 * 512, 1},
        {0xffffffffull * 512, 4 * 512, 1}, // the unit number carries past 32 bits
        {1 << 20, 131072, 3},              // threaded, uneven thread count
        {512 * 5, 65536 + 512 * 7, 4},     // threaded, a slice count that does not divide
    };
    // Each case gets its own seed. 131072 bytes are 256 units over 3 threads, and 65536 + 512 * 7
    // = 72704 bytes are 142 units over 4 threads; neither splits evenly.
    uint32_t seed = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.offset);
        SCOPED_TRACE(c.len);
        auto ctx = keyed(c.threads);
        auto pt = random_bytes(c.len, seed++);
        auto buf = pt;
        ASSERT_EQ(0, cipher_bs_encrypt(ctx.get(), c.offset, buf.data(), buf.size()));
        EXPECT_NE(pt, buf);
        EXPECT_EQ(std::string(pt.begin(), pt.end()), python_decrypt(buf, c.offset));
        ASSERT_EQ(0, cipher_bs_decrypt(ctx.get(), c.offset, buf.data(), buf.size()));
        EXPECT_EQ(pt, buf);
    }
}

TEST(CipherBs, SameBytesWhateverTheThreadingAndSlicing) {
    // 7 * 4096 = 28672 bytes, which is unit 56.
    const uint64_t offset = 7 * 4096;
    auto pt = random_bytes(131072, 42);
    auto ctx3 = keyed(3);
    auto ctx1 = keyed(1);
    auto big = pt;
    ASSERT_EQ(0, cipher_bs_encrypt(ctx3.get(), offset, big.data(), big.size()));
    auto pieces = pt;
    // Eight pieces of 16384 bytes, 32 units each, enciphered one by one on one thread at their own
    // offsets, must match one 131072-byte request on three threads.
    for (size_t i = 0; i < 8; i++)
        ASSERT_EQ(
            0, cipher_bs_encrypt(ctx1.get(), offset + i * 16384, pieces.data() + i * 16384, 16384));
    EXPECT_EQ(pieces, big);
    // The unit routine with the key as data and tweak key gives the same bytes.
    uint8_t key[CIPHER_BS_KEY_SIZE];
    ASSERT_EQ(CIPHER_KEY_OK, cipher_bs_key_decode(kKeyHex, key));
    aes_schedule enc;
    aes_schedule_init(&enc);
    ASSERT_EQ(0, aes_key_expand_enc(key, 32, &enc));
    auto units = pt;
    // One schedule serves as both data and tweak key, the same as python's K||K, starting at unit
    // 56.
    xts_encrypt_units(units.data(), units.size(), offset / 512, 0, &enc, &enc,
                      CIPHER_TYPE_AES256_XTS);
    aes_schedule_wipe(&enc);
    EXPECT_EQ(units, big);
    // Threaded decryption restores the data; at another offset it does not.
    auto wrong = big;
    // One unit later every tweak is off by one, so the output is not the plaintext.
    ASSERT_EQ(0, cipher_bs_decrypt(ctx3.get(), offset + 512, wrong.data(), wrong.size()));
    EXPECT_NE(pt, wrong);
    ASSERT_EQ(0, cipher_bs_decrypt(ctx3.get(), offset, big.data(), big.size()));
    EXPECT_EQ(pt, big);
}

TEST(CipherBs, WritesEncipherIntoScratchNeverTheCallersBuffer) {
    auto ctx = keyed(2);
    // One zero buffer reused for several pieces, as write-zeroes does: it stays zero and each
    // piece's output is the encryption of zeros at its own offset.
    std::vector<uint8_t> zero(131072, 0);
    const std::vector<uint8_t> zeros(zero);
    std::vector<std::vector<uint8_t>> outs;
    for (uint64_t piece = 0; piece < 3; piece++) {
        // The scratch buffer is handed out again by later calls, so its bytes are copied into outs
        // before the next piece.
        auto *out = static_cast<uint8_t *>(cipher_bs_scratch(ctx.get(), zero.size()));
        ASSERT_NE(nullptr, out);
        EXPECT_EQ(0u, (uintptr_t)out % CIPHER_BS_SCRATCH_ALIGN);
        ASSERT_EQ(
            0, cipher_bs_encrypt_to(ctx.get(), piece * zero.size(), zero.data(), out, zero.size()));
        EXPECT_EQ(zeros, zero);
        outs.emplace_back(out, out + zero.size());
    }
    for (uint64_t piece = 0; piece < 3; piece++) {
        auto expect = zeros;
        // In-place encryption of zeros at the same offset is the reference for the out-of-place
        // output.
        ASSERT_EQ(0,
                  cipher_bs_encrypt(ctx.get(), piece * zero.size(), expect.data(), expect.size()));
        EXPECT_EQ(expect, outs[piece]);
        auto back = outs[piece];
        // Deciphers out of place from the stored ciphertext into back, whose copied contents are
        // overwritten.
        ASSERT_EQ(0, cipher_bs_decrypt_to(ctx.get(), piece * zero.size(), outs[piece].data(),
                                          back.data(), back.size()));
        EXPECT_EQ(zeros, back);
    }
    // The scratch grows for a longer request and is reused for shorter ones.
    void *small = cipher_bs_scratch(ctx.get(), 4096);
    // A 100-byte request fits in the 4096-byte scratch, so the same pointer comes back.
    EXPECT_EQ(small, cipher_bs_scratch(ctx.get(), 100));
    void *bigger = cipher_bs_scratch(ctx.get(), 1 << 20);
    ASSERT_NE(nullptr, bigger);
    // After growing to 1 MiB, the larger buffer stays in use for smaller requests.
    EXPECT_EQ(bigger, cipher_bs_scratch(ctx.get(), 4096));
}

TEST(CipherBs, KeysDifferingOnlyInLastByteDiffer) {
    // The keys differ only in their last hex digit, so this shows the last key byte takes part in
    // the cipher.
    auto a = keyed(1, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    auto b = keyed(1, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff5");
    std::vector<uint8_t> x(1024, 9), y(1024, 9);
    cipher_bs_encrypt(a.get(), 0, x.data(), x.size());
    cipher_bs_encrypt(b.get(), 0, y.data(), y.size());
    EXPECT_NE(x, y);
}

TEST(CipherBs, CloseToleratesNull) {
    // Closing nullptr must return 0.
    EXPECT_EQ(0, cipher_bs_close(nullptr));
}

} // namespace
