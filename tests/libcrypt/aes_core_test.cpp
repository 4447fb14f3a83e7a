// AES core against the FIPS-197 appendix C examples, and the XTS unit routine against the
// IEEE 1619 XTS-AES-256 vectors (separate data and tweak keys).
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "libcrypt/aes_core.h"
#include "libcrypt/xts_units.h"

namespace {

// Turns each pair of hex digits into one byte. A trailing odd digit is dropped by the i + 1 < size
// bound, and std::stoi throws on a pair with no hex digit.
std::vector<uint8_t> unhex(const std::string &h) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
    return v;
}

// Lower-case digits, so the result compares directly with the lower-case vectors below.
std::string hex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// One key with its expected ciphertext. The table lists every key twice, once with its size in
// bytes and once in bits, and both forms must be accepted.
struct fips_case {
    const char *key;
    uint32_t key_size; // as passed: bytes or bits
    const char *ct;
};

// FIPS-197 C.1, C.2, C.3: plaintext 00112233445566778899aabbccddeeff, key 000102...
const fips_case kFips[] = {
    {"000102030405060708090a0b0c0d0e0f", 16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f", 128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", 24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", 192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 32,
     "8ea2b7ca516745bfeafc49904b496089"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 256,
     "8ea2b7ca516745bfeafc49904b496089"},
};

TEST(AesCore, Fips197Examples) {
    const auto pt = unhex("00112233445566778899aabbccddeeff");
    for (const auto &c : kFips) {
        SCOPED_TRACE(c.key_size);
        auto key = unhex(c.key);
        aes_schedule enc, dec;
        aes_schedule_init(&enc);
        aes_schedule_init(&dec);
        ASSERT_EQ(0, aes_key_expand_enc(key.data(), c.key_size, &enc));
        ASSERT_EQ(0, aes_key_expand_dec(key.data(), c.key_size, &dec));
        // Rounds follow key bits / 32 + 6: 16 bytes give 128 / 32 + 6 = 10, 24 bytes give 12, 32
        // bytes give 14, whichever unit key_size used.
        EXPECT_EQ(key.size() * 8 / 32 + 6, enc.rounds);
        uint8_t out[16], back[16];
        aes_block_enc(pt.data(), out, &enc);
        EXPECT_EQ(c.ct, hex(out, 16));
        aes_block_dec(out, back, &dec);
        EXPECT_EQ(0, memcmp(back, pt.data(), 16));
        aes_schedule_wipe(&enc);
        aes_schedule_wipe(&dec);
        // Wiping is expected to zero the round count as well as the keys.
        EXPECT_EQ(0u, enc.rounds);
    }
}

TEST(AesCore, RefusesOtherKeySizes) {
    uint8_t key[64] = {};
    aes_schedule s;
    aes_schedule_init(&s);
    // Only 16, 24 and 32 and their bit counts 128, 192 and 256 are valid. Near misses, 0 and 512
    // must all return 1 and leave rounds at 0, even though the same schedule is reused for every
    // attempt.
    for (uint32_t size : {0u, 1u, 15u, 17u, 20u, 31u, 33u, 64u, 512u}) {
        EXPECT_EQ(1, aes_key_expand_enc(key, size, &s)) << size;
        EXPECT_EQ(1, aes_key_expand_dec(key, size, &s)) << size;
        EXPECT_EQ(0u, s.rounds);
    }
    aes_schedule_wipe(&s);
}

TEST(AesCore, TypedBlockHelpers) {
    // kFips[4] holds the 32-byte key; it is expanded here with its size given in bits.
    auto key = unhex(kFips[4].key);
    aes_schedule enc, dec;
    aes_schedule_init(&enc);
    aes_schedule_init(&dec);
    ASSERT_EQ(0, aes_key_expand_enc(key.data(), 256, &enc));
    ASSERT_EQ(0, aes_key_expand_dec(key.data(), 256, &dec));
    auto pt = unhex("00112233445566778899aabbccddeeff");
    std::vector<uint8_t> blocks;
    // Three copies of one plaintext block. The helpers encipher each block on its own, so every
    // copy must come out as the same FIPS ciphertext.
    for (int i = 0; i < 3; i++)
        blocks.insert(blocks.end(), pt.begin(), pt.end());
    auto orig = blocks;
    cipher_aes_encrypt_blocks(0, blocks.data(), 3, &enc); // unknown type: untouched
    EXPECT_EQ(orig, blocks);
    cipher_aes_encrypt_blocks(CIPHER_TYPE_AES256_XTS, blocks.data(), 3, &enc);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(kFips[4].ct, hex(blocks.data() + 16 * i, 16));
    // Only the middle block is deciphered first, so the full decipher below runs over it a second
    // time.
    cipher_aes_decrypt_block(CIPHER_TYPE_AES256_XTS, blocks.data() + 16, &dec);
    EXPECT_EQ(0, memcmp(blocks.data() + 16, pt.data(), 16));
    cipher_aes_decrypt_blocks(CIPHER_TYPE_AES256_XTS, blocks.data(), 3, &dec);
    EXPECT_NE(orig, blocks); // the middle block was deciphered twice
    aes_schedule_wipe(&enc);
    aes_schedule_wipe(&dec);
}

// IEEE 1619 keys of the XTS-AES-256 vectors 10 to 14.
const char *kKey1 = "2718281828459045235360287471352662497757247093699959574966967627";
const char *kKey2 = "3141592653589793238462643383279502884197169399375105820974944592";
// Vector 10: data unit 0xff, plaintext 00..ff twice.
const char *kV10 =
    "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b5d31e276f8fe4a8d66b317f9ac68"
    "3f44680a86ac35adfc3345befecb4bb188fd5776926c49a3095eb108fd1098baec70aaa66999a72a82f27d848b21"
    "d4a741b0c5cd4d5fff9dac89aeba122961d03a757123e9870f8acf1000020887891429ca2a3e7a7d7df7b1035516"
    "5c8b9a6d0a7de8b062c4500dc4cd120c0f7418dae3d0b5781c34803fa75421c790dfe1de1834f280d7667b327f6c"
    "8cd7557e12ac3a0f93ec05c52e0493ef31a12d3d9260f79a289d6a379bc70c50841473d1a8cc81ec583e9645e07b"
    "8d9670655ba5bbcfecc6dc3966380ad8fecb17b6ba02469a020a84e18e8f84252070c13e9f1f289be54fbc481457"
    "778f616015e1327a02b140f1505eb309326d68378f8374595c849d84f4c333ec4423885143cb47bd71c5edae9be6"
    "9a2ffeceb1bec9de244fbe15992b11b77c040f12bd8f6a975a44a0f90c29a9abc3d4d893927284c58754cce29452"
    "9f8614dcd2aba991925fedc4ae74ffac6e333b93eb4aff0479da9a410e4450e0dd7ae4c6e2910900575da401fc07"
    "059f645e8b7e9bfdef33943054ff84011493c27b3429eaedb4ed5376441a77ed43851ad77f16f541dfd269d50d6a"
    "5f14fb0aab1cbb4c1550be97f7ab4066193c4caa773dad38014bd2092fa755c824bb5e54c4f36ffda9fcea70b9c6"
    "e693e148c151";

// Fixture with separate key schedules: the data key is expanded for both directions and the tweak
// key for encryption only, since XTS enciphers the tweak when deciphering too. The plaintext is
// 512 bytes, 0 to 255 twice, because the uint8_t cast wraps at 256.
class XtsUnits : public ::testing::Test {
  protected:
    void SetUp() override {
        auto k1 = unhex(kKey1), k2 = unhex(kKey2);
        for (aes_schedule *s : {&data_enc, &data_dec, &tweak})
            aes_schedule_init(s);
        ASSERT_EQ(0, aes_key_expand_enc(k1.data(), 32, &data_enc));
        ASSERT_EQ(0, aes_key_expand_dec(k1.data(), 32, &data_dec));
        ASSERT_EQ(0, aes_key_expand_enc(k2.data(), 32, &tweak));
        for (int i = 0; i < 512; i++)
            pt.push_back((uint8_t)i);
    }
    // Wipes all three schedules after each test.
    void TearDown() override {
        for (aes_schedule *s : {&data_enc, &data_dec, &tweak})
            aes_schedule_wipe(s);
    }
    aes_schedule data_enc, data_dec, tweak;
    std::vector<uint8_t> pt;
};

TEST_F(XtsUnits, IeeeVector10) {
    auto buf = pt;
    // The whole 512-byte buffer is one data unit numbered 0xff, starting at its block 0.
    EXPECT_EQ(0, xts_encrypt_units(buf.data(), buf.size(), 0xff, 0, &data_enc, &tweak,
                                   CIPHER_TYPE_AES256_XTS));
    EXPECT_EQ(kV10, hex(buf.data(), buf.size()));
    // Deciphering uses the data key's decryption schedule but the same encryption schedule of the
    // tweak key.
    EXPECT_EQ(0, xts_decrypt_units(buf.data(), buf.size(), 0xff, 0, &data_dec, &tweak,
                                   CIPHER_TYPE_AES256_XTS));
    EXPECT_EQ(pt, buf);
}

// Vectors 11 to 14 use the same keys and plaintext with data units 0xffff to 0xffffffffff;
// python3-cryptography's XTS (two different keys) is the reference for their bytes.
TEST_F(XtsUnits, IeeeVectors11To14AgainstPython) {
    // python's AES XTS takes a 64-byte key whose first half is the data key and second half the
    // tweak key. Its tweak is the unit number as 16 little-endian bytes, which is how the script
    // below builds both from kKey1, kKey2 and unit.
    const uint64_t units[] = {0xffffull, 0xffffffull, 0xffffffffull, 0xffffffffffull};
    for (uint64_t unit : units) {
        SCOPED_TRACE(unit);
        auto buf = pt;
        xts_encrypt_units(buf.data(), buf.size(), unit, 0, &data_enc, &tweak,
                          CIPHER_TYPE_AES256_XTS);
        std::string code =
            "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
            "k=bytes.fromhex('" +
            std::string(kKey1) + kKey2 +
            "')\n"
            "e=Cipher(algorithms.AES(k),modes.XTS((" +
            std::to_string(unit) +
            ").to_bytes(16,'little'))).encryptor()\n"
            "print((e.update(bytes(i%256 for i in range(512)))+e.finalize()).hex())\n";
        // test_util::py is expected to return the hex the script prints for the 512-byte
        // ciphertext.
        EXPECT_EQ(test_util::py(code), hex(buf.data(), buf.size()));
        xts_decrypt_units(buf.data(), buf.size(), unit, 0, &data_dec, &tweak,
                          CIPHER_TYPE_AES256_XTS);
        EXPECT_EQ(pt, buf);
    }
}

// The fourth argument is the block index within the unit where the buffer starts. Enciphering from
// block first must give the same bytes as that part of a whole encryption, so the tweak has to be
// advanced over the skipped blocks.
TEST_F(XtsUnits, FirstBlockSkipsButAdvancesTheTweak) {
    std::vector<uint8_t> two(pt);
    two.insert(two.end(), pt.begin(), pt.end());
    auto whole = two;
    xts_encrypt_units(whole.data(), whole.size(), 7, 0, &data_enc, &tweak, CIPHER_TYPE_AES256_XTS);
    // A unit holds 512 / 16 = 32 blocks, so first = 31 leaves one block of unit 7 before all of
    // unit 8, checking the step into the next unit as well.
    for (uint32_t first : {1u, 5u, 31u}) {
        SCOPED_TRACE(first);
        std::vector<uint8_t> part(two.begin() + first * 16, two.end());
        xts_encrypt_units(part.data(), part.size(), 7, first, &data_enc, &tweak,
                          CIPHER_TYPE_AES256_XTS);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + first * 16));
    }
}

TEST_F(XtsUnits, PartialTrailingBlockAndCarryAcrossUnits) {
    // 3 units and 20 bytes: the last 4 bytes are not a whole block and stay as they are; the
    // unit number carries past 2^32.
    std::vector<uint8_t> buf(3 * 512 + 20);
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = (uint8_t)(i * 7);
    auto orig = buf;
    // The 1556 bytes are units 0xffffffff, 0x100000000 and 0x100000001, then 20 bytes of unit
    // 0x100000002, of which only the first 16 form a block.
    xts_encrypt_units(buf.data(), buf.size(), 0xffffffffull, 0, &data_enc, &tweak,
                      CIPHER_TYPE_AES256_XTS);
    EXPECT_TRUE(std::equal(buf.end() - 4, buf.end(), orig.end() - 4));
    // Unit by unit gives the same bytes.
    auto single = orig;
    for (uint64_t u = 0; u < 3; u++)
        xts_encrypt_units(single.data() + u * 512, 512, 0xffffffffull + u, 0, &data_enc, &tweak,
                          CIPHER_TYPE_AES256_XTS);
    // 0xffffffff + 3 = 0x100000002, the unit the 20-byte tail falls in when counting from the
    // start of the whole buffer.
    xts_encrypt_units(single.data() + 3 * 512, 20, 0x100000002ull, 0, &data_enc, &tweak,
                      CIPHER_TYPE_AES256_XTS);
    EXPECT_EQ(single, buf);
    xts_decrypt_units(buf.data(), buf.size(), 0xffffffffull, 0, &data_dec, &tweak,
                      CIPHER_TYPE_AES256_XTS);
    EXPECT_EQ(orig, buf);
    // Other types leave the data alone.
    xts_encrypt_units(buf.data(), buf.size(), 0, 0, &data_enc, &tweak, 2);
    EXPECT_EQ(orig, buf);
}

} // namespace
